#!/usr/bin/python3
"""Times centroid linkage by scipy and by fastcluster's stored-vector variant, for the
linkage benchmark (bench/CentroidLinkageBench.cpp), on the points the benchmark writes.

Usage: /usr/bin/python3 tools/centroid_linkage_bench.py POINTS.f64 N D ROUNDS
Prints two lines: "scipy" and "fastcluster", each followed by the CPU seconds of every round
and, last, the growth of the process's peak resident memory in kB during that library's
first round. A missing library prints nothing for it.
"""
import resource
import sys
import time

import numpy as np

path, n, d, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
points = np.fromfile(path, dtype="<f8").reshape(n, d)


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def measure(name, function):
    before = peak_kb()
    times = []
    for _ in range(rounds):
        start = time.process_time()
        function(points)
        times.append(time.process_time() - start)
        if len(times) == 1:
            grown = peak_kb() - before
    print(name, " ".join(f"{t:.6f}" for t in times), grown, flush=True)


# fastcluster first: scipy's full distance matrix would raise the peak it is measured against.
try:
    import fastcluster
    measure("fastcluster", lambda x: fastcluster.linkage_vector(x, method="centroid"))
except ImportError:
    pass
try:
    from scipy.cluster.hierarchy import linkage
    measure("scipy", lambda x: linkage(x, method="centroid"))
except ImportError:
    pass
