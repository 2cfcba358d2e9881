#!/usr/bin/python3
"""Averages the weights of several saved steps of one run (the end of a decay wanders around a
minimum; the mean of a few late steps usually lies nearer to it than any one of them).

    /usr/bin/python3 tools/asr_train/average.py OUT.pt RUN/evaluated-A.pt RUN/evaluated-B.pt ...

It serves the open-vocabulary recogniser's runs (tools/asr_open) as well.
"""
import sys

import torch


def main():
    target, sources = sys.argv[1], sys.argv[2:]
    saved = [torch.load(path) for path in sources]
    first = saved[0]
    model = {}
    for name, value in first["model"].items():
        if value.is_floating_point():
            model[name] = sum(s["model"][name] for s in saved) / len(saved)
        else:
            model[name] = value
    steps = max(s.get("steps", s.get("step")) for s in saved)
    # Whatever else a step carries (its words or pieces, its sizes) comes from the first, so
    # both recognisers' evaluated steps average alike.
    averaged = {key: value for key, value in first.items() if key not in ("model", "optimiser", "rng")}
    averaged.update(model=model, steps=steps, averaged=[s.get("steps", s.get("step")) for s in saved])
    torch.save(averaged, target)
    print("averaged", len(saved), "steps into", target)


if __name__ == "__main__":
    main()
