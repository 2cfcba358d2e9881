#!/usr/bin/python3
"""PyTorch's forward times for the four networks of the committed weights, as the engine
runs them (15 s of audio for preprocessor and encoder, one step for decoder and joint).
Prints one JSON object: network -> [min, median, max] milliseconds over the rounds.

    /usr/bin/python3 tools/asr_train/time_torch.py WEIGHTS [--threads N] [--rounds R]

With --serve it stays running for a benchmark that alternates its own rounds with these:
it prints "ready", then answers each line "NETWORK COUNT" read from its input with the
processor seconds (every thread of this process) per forward pass over COUNT passes.
"""
import argparse
import json
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as M  # noqa: E402
import weights_file  # noqa: E402


def timed(function, rounds):
    function()  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(1000.0 * (time.perf_counter() - start))
    return [min(times), statistics.median(times), max(times)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("weights")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--serve", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    header, tensors = weights_file.read(args.weights)
    net = M.Recogniser(len(header["words"]), header["sizes"])
    net.load_state_dict(tensors)
    net.eval()
    generator = torch.Generator().manual_seed(0)
    audio = torch.randn(1, M.MAX_SAMPLES, generator=generator) * 0.1
    length = torch.tensor([M.MAX_SAMPLES // 1280 * 1280])
    with torch.no_grad():
        mel, mel_length = net.preprocessor(audio, length)
        encoded, _ = net.encoder(mel, mel_length)
        state = (torch.zeros(2, 1, M.DECODER_WIDTH), torch.zeros(2, 1, M.DECODER_WIDTH))
        token = torch.tensor([[3]])
        output, _ = net.decoder(token, state)
        frame, step = encoded[0, 5], output[0, 0]
        forwards = {
            "preprocessor": lambda: net.preprocessor(audio, length),
            "encoder": lambda: net.encoder(mel, mel_length),
            "decoder": lambda: net.decoder(token, state),
            "joint": lambda: net.joint.decide(frame, step),
        }
        if args.serve:
            serve(forwards)
            return
        results = {
            "preprocessor": timed(forwards["preprocessor"], args.rounds),
            "encoder": timed(forwards["encoder"], args.rounds),
            "decoder": timed(forwards["decoder"], args.rounds * 20),
            "joint": timed(forwards["joint"], args.rounds * 20),
        }
    print(json.dumps(results))


def serve(forwards):
    for function in forwards.values():
        function()  # warm-up
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if len(words) != 2 or words[0] not in forwards:
            print("error: expected NETWORK COUNT, got " + line.strip(), flush=True)
            continue
        function, count = forwards[words[0]], max(1, int(words[1]))
        start = time.process_time()
        for _ in range(count):
            function()
        print(repr((time.process_time() - start) / count), flush=True)


if __name__ == "__main__":
    main()
