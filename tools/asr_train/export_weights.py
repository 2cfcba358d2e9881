#!/usr/bin/python3
"""Writes a training checkpoint as the committed weights file (weights_file.py).

    /usr/bin/python3 tools/asr_train/export_weights.py RUN_DIR/final.pt tools/asr_train/trained/SynthAsr.weights
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import weights_file  # noqa: E402


def main():
    source, target = sys.argv[1], sys.argv[2]
    saved = torch.load(source)
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    weights_file.write(target, saved["model"], saved["words"], saved["sizes"], saved.get("steps", saved.get("step")))
    print("wrote", target, os.path.getsize(target), "bytes")


if __name__ == "__main__":
    main()
