#!/usr/bin/python3
"""Word errors of held-out recordings through the streaming recogniser replayed in torch
(stream_replay.py: the engine's windows, the decoder state carried as the engine carries it,
the repeated beginning of each window removed as the engine removes it), with the tokens each
window gave. Needs no build: measures weights files and checkpoints alike.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/asr_train/stream_replay_wer.py WEIGHTS MANIFEST.jsonl \\
        [--preset streaming|default] [--carry full|token|none]
"""
import argparse
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import stream_replay  # noqa: E402
import train  # noqa: E402
from transducer import word_errors  # noqa: E402

# The engine's removal of a window's repeated beginning (its streaming entry's settings).
MAX_OVERLAP = 12
PREVIOUS_SEARCHED = 15
BOUNDARY_SEARCH = 20


def without_repeat(previous, current):
    """`current` less the beginning that repeats the end of the accepted `previous` tokens: a
    boundary token equal to the last accepted one, then the longest exact suffix-prefix overlap
    (2 to 12 tokens), failing that the longest run of the last 15 accepted tokens found among
    the first 20 new ones, with everything before it."""
    rest = list(current)
    if previous and rest and previous[-1] == rest[0] and rest[0] in stream_replay.PROJECTION_RESET_TOKENS:
        rest = rest[1:]
    longest = min(len(rest), MAX_OVERLAP, PREVIOUS_SEARCHED, len(previous))
    if len(previous) < 2 or longest < 2:
        return rest
    for k in range(longest, 1, -1):
        if previous[-k:] == rest[:k]:
            return rest[k:]
    first = max(0, len(previous) - PREVIOUS_SEARCHED)
    for k in range(longest, 1, -1):
        for s in range(first, len(previous) - k + 1):
            for c in range(min(len(rest) - k + 1, BOUNDARY_SEARCH)):
                if previous[s:s + k] == rest[c:c + k]:
                    return rest[c + k:]
    return rest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("weights")
    parser.add_argument("manifest")
    parser.add_argument("--preset", choices=sorted(stream_replay.PRESETS), default="streaming")
    parser.add_argument("--carry", choices=["full", "token", "none"], default="full")
    args = parser.parse_args()
    torch.set_num_threads(1)
    net, words, step = evaluate.load(args.weights)
    net.eval()
    records = train.load_manifest(os.path.dirname(args.manifest), os.path.basename(args.manifest)[:-len(".jsonl")])
    total = errors = 0
    with torch.no_grad():
        for record in records:
            samples = train.read_wav(record["path"])
            accepted, per_window = [], []
            for _, _, _, _, emitted in stream_replay.replay(net, samples, args.preset, args.carry):
                tokens = [token for token, _ in emitted]
                per_window.append(len(tokens))
                accepted += without_repeat(accepted, tokens)
            reference = [word.lower() for word in record["words"]]
            found = word_errors(reference, [words[token].lower() for token in accepted if token < len(words)])
            total += len(reference)
            errors += found
            print("%s: %d words, %d errors, tokens per window %s" % (
                os.path.basename(record["path"]), len(reference), found, per_window), flush=True)
    print(json.dumps({"weights": args.weights, "step": step, "carry": args.carry, "words": total, "errors": errors,
                      "wer": round(errors / max(1, total), 4)}))


if __name__ == "__main__":
    main()
