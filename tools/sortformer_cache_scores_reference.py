#!/usr/bin/python3
"""Speaker-cache scores of the streaming diarizer's cache compression, in numpy, for the
state updater's test table.

Usage: /usr/bin/python3 tools/sortformer_cache_scores_reference.py
Prints the scores (frame-major, 4 speakers per frame) of the fixed prediction table below
with the probability floor 0.25: score(f, s) = ln(max(p, t)) - v(f, s) + sum_s' v(f, s') + ln 2,
v = ln(1 - min(max(p, 0), 1 - t)), all in float32.
"""
import numpy as np

THRESHOLD = np.float32(0.25)
LN2 = np.float32(0.6931472)
PREDICTIONS = np.array([[0.9, 0.1, 0.25, 0.8],
                        [0.0, 0.6, 1.0, 0.3]], dtype=np.float32)

u = np.log(np.maximum(PREDICTIONS, THRESHOLD))
v = np.log1p(-np.minimum(np.maximum(PREDICTIONS, np.float32(0)), np.float32(1) - THRESHOLD))
scores = (u - v + LN2) + v.sum(axis=1, keepdims=True)
for row in scores.astype(np.float32):
    print(", ".join(f"{x:.7g}f" for x in row))
