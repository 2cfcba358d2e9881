#!/usr/bin/python3
"""Word error rates of saved weights, for choosing which to commit.

The choice is made on recordings the tests never read: the held-out sentences of the test split
after the first 60 ("lone"; the tests read their own 60 sentences, committed since the first
weights), the "select" half of each condition's held-out set (make_data.py --sets: "late",
"pauses", "natural"), and the training split's progress sentences ("dev"). PyTorch's greedy
search reads one window, so the long recordings are measured through the engine instead
(engine_wer.py).

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/asr_train/evaluate.py DATA_DIR CHECKPOINT...
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as M  # noqa: E402
import train  # noqa: E402
import weights_file  # noqa: E402

TEST_FIXTURE_COUNT = 60


def load(path):
    """A training checkpoint (.pt) or a committed weights file."""
    if path.endswith(".pt"):
        saved = torch.load(path)
        words, sizes, state, step = saved["words"], saved["sizes"], saved["model"], saved.get("steps", saved.get("step"))
    else:
        header, state = weights_file.read(path)
        words, sizes, step = header["words"], header["sizes"], header.get("steps")
    net = M.Recogniser(len(words), sizes)
    net.load_state_dict(state)
    return net, words, step


def main():
    data, checkpoints = sys.argv[1], sys.argv[2:]
    torch.set_num_threads(1)
    sets = {"lone": train.load_manifest(data, "test")[TEST_FIXTURE_COUNT:]}
    for name in ("late", "pauses", "natural"):
        sets[name] = train.load_manifest(os.path.join(data, "sets"), name + "-select")
    sets["dev"] = train.load_manifest(data, "train")[:train.DEV_COUNT]
    for path in checkpoints:
        net, words, step = load(path)
        ids_of = {word: index for index, word in enumerate(words)}
        rates = {}
        for name, records in sets.items():
            # Sentences with words the weights do not know count them as errors.
            known = [r for r in records if all(w in ids_of for w in r["words"])]
            rate = train.evaluate(net, known, words, ids_of, len(words))[0] if known else float("nan")
            unknown = sum(1 for r in records for w in r["words"] if w not in ids_of)
            total = sum(len(r["words"]) for r in records)
            known_total = sum(len(r["words"]) for r in known)
            rates[name] = (rate * known_total + sum(len(r["words"]) for r in records if r not in known)) / total \
                if unknown else rate
        print(json.dumps({"checkpoint": path, "step": step, **{n: round(r, 4) for n, r in rates.items()}}),
              flush=True)


if __name__ == "__main__":
    main()
