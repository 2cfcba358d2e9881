#!/usr/bin/python3
"""Centroid linkage of points read from a file, by scipy, for the linkage routine's test.

Usage: /usr/bin/python3 tools/centroid_linkage_reference.py POINTS.f64 N D
POINTS.f64 holds N × D little-endian doubles, row-major. Writes the (N − 1) × 4 linkage
matrix to standard output, one row per line, every value with 17 significant digits.
Exits with status 3 when scipy is missing, so the calling test can skip.
"""
import sys

try:
    import numpy as np
    from scipy.cluster.hierarchy import linkage
except ImportError:
    sys.exit(3)

path, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
points = np.fromfile(path, dtype="<f8").reshape(n, d)
for row in linkage(points, method="centroid", metric="euclidean"):
    print(" ".join(f"{value:.17g}" for value in row))
