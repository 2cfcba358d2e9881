"""The request loop of a numpy reference a benchmark keeps running beside its own rounds
(bench/NumpyReference.hpp): `serve(compute)` calls `compute()` once as a warm-up and prints
"ready", then answers each input line "round N" with the processor seconds per call of N calls
(N defaults to 1), and "write OUTPUT.f32" with "written" once OUTPUT holds the last result as
raw float32 values."""
import sys
import time

import numpy as np


def serve(compute):
    result = compute()
    print("ready", flush=True)
    for line in sys.stdin:
        request = line.strip()
        if request.split()[0:1] == ["round"]:
            count = int(request.split()[1]) if len(request.split()) > 1 else 1
            start = time.process_time()
            for _ in range(count):
                result = compute()
            print(repr((time.process_time() - start) / count), flush=True)
        elif request.startswith("write "):
            np.asarray(result).astype(np.float32).tofile(request[len("write "):])
            print("written", flush=True)
        else:
            print("error: expected round N or write OUTPUT", flush=True)
