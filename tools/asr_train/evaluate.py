#!/usr/bin/python3
"""Word error rates of saved weights, for choosing which to commit.

The choice is made on sentences the tests never read: the held-out sentences after the tests'
first 60 ("select") and the training split's progress sentences ("dev"). The tests' own 60
("tests") are printed too, but choosing by them would make the tests' figure optimistic.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/asr_train/evaluate.py DATA_DIR CHECKPOINT...
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as M  # noqa: E402
import train  # noqa: E402

TEST_FIXTURE_COUNT = 60


def main():
    data, checkpoints = sys.argv[1], sys.argv[2:]
    torch.set_num_threads(1)
    held_out = train.load_manifest(data, "test")
    dev = train.load_manifest(data, "train")[:train.DEV_COUNT]
    sets = {"select": held_out[TEST_FIXTURE_COUNT:], "dev": dev, "tests": held_out[:TEST_FIXTURE_COUNT]}
    for path in checkpoints:
        saved = torch.load(path)
        words = saved["words"]
        net = M.Recogniser(len(words), saved["sizes"])
        net.load_state_dict(saved["model"])
        ids_of = {word: index for index, word in enumerate(words)}
        rates = {name: train.evaluate(net, records, words, ids_of, len(words))[0] for name, records in sets.items()}
        print(json.dumps({"checkpoint": path, "step": saved.get("steps", saved.get("step")),
                          **{name: round(rate, 4) for name, rate in rates.items()}}), flush=True)


if __name__ == "__main__":
    main()
