#!/usr/bin/python3
"""Writes the PLDA parameter fixture of the offline diarizer's tests.

plda-parameters.json holds psi as the model hub ships it: 128 little-endian float32 values,
base64 in lines of 76 characters, beside keys the reader must ignore. psi-values.txt holds
the same values, one per line with nine significant digits (enough to read back every
float32 exactly), for the test to compare against.

Run with Debian's python3 (numpy): /usr/bin/python3 tools/offline_plda_psi_fixture.py
"""
import base64
import json
import pathlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE.parent / "Tests/Sources/Sonvale/Diarizer/Offline/Extraction/Fixtures"

rng = np.random.default_rng(20261214)
psi = rng.uniform(0.01, 40.0, size=128).astype("<f4")

document = {
    "format": "plda",
    "tensors": {
        "mean": {"dtype": "float32", "shape": [2], "data_base64": base64.b64encode(np.zeros(2, "<f4").tobytes()).decode()},
        "psi": {
            "dtype": "float32",
            "shape": [128],
            "data_base64": base64.encodebytes(psi.tobytes()).decode(),
        },
    },
}
OUT.mkdir(parents=True, exist_ok=True)
(OUT / "plda-parameters.json").write_text(json.dumps(document, indent=1) + "\n")
(OUT / "psi-values.txt").write_text("".join(f"{float(v):.9g}\n" for v in psi))
