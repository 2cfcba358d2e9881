#!/usr/bin/python3
"""The voice detection network run by PyTorch on the weights of the converted bundle, as a
peer the VAD benchmark (bench/VadBench.cpp) times in the same run: the same arithmetic per
4096-sample chunk (64 samples of context carried over, the last chunk padded with its last
sample), the LSTM state carried from chunk to chunk, one thread.

    /usr/bin/python3 tools/vad_torch_peer.py BUNDLE AUDIO.f32

It prints "ready", then answers each input line "round" with the processor seconds of one
pass over the whole audio and the sum of the chunks' speech probabilities.
"""
import re
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F


def blobs(path):
    data = open(path, "rb").read()
    count = struct.unpack_from("<I", data, 0)[0]
    record, found = 64, []
    for _ in range(count):
        size, offset = struct.unpack_from("<QQ", data, record + 8)
        found.append(data[offset:offset + size])
        record = (offset + size + 63) // 64 * 64
    return found


def decoder_bias(bundle):
    """The decoder's one bias, written inline in the program text (not in weight.bin)."""
    text = open(bundle + "/model.mil").read()
    found = re.search(r"decoder_logits = linear\(bias = tensor<fp32, \[1\]>\(\[([^\]]+)\]\)", text)
    if not found:
        sys.exit("vad_torch_peer.py: the program has no decoder bias where the converter writes it")
    return float(found.group(1))


def floats(blob, shape):
    return torch.from_numpy(np.frombuffer(blob, dtype="<f4").copy().reshape(shape))


def ifoz_to_ifgo(tensor):
    i, f, o, z = tensor.chunk(4, 0)
    return torch.cat([i, f, z, o], 0)


class Network:
    def __init__(self, bundle):
        b = blobs(bundle + "/weights/weight.bin")
        self.index = torch.from_numpy(np.frombuffer(b[0], dtype="<i4").astype(np.int64))
        self.basis = floats(b[1], (258, 1, 256))
        channels, self.strides = [129, 128, 64, 64, 128], [1, 2, 2, 1]
        self.weights = [floats(b[2 + 2 * k], (channels[k + 1], channels[k], 3)) for k in range(4)]
        self.biases = [floats(b[3 + 2 * k], (channels[k + 1],)) for k in range(4)]
        self.lstm = torch.nn.LSTM(128, 128)
        with torch.no_grad():
            self.lstm.weight_ih_l0.copy_(ifoz_to_ifgo(floats(b[10], (512, 128))))
            self.lstm.weight_hh_l0.copy_(ifoz_to_ifgo(floats(b[11], (512, 128))))
            self.lstm.bias_ih_l0.copy_(ifoz_to_ifgo(floats(b[12], (512,))))
            self.lstm.bias_hh_l0.zero_()
        self.decoder = floats(b[13], (1, 128))
        self.decoder_bias = decoder_bias(bundle)

    def chunk(self, samples, state):
        frames = samples[self.index].view(8, 1, 640)
        spectrum = F.conv1d(frames, self.basis, stride=128)
        x = torch.sqrt(spectrum[:, :129] ** 2 + spectrum[:, 129:] ** 2)
        for weight, bias, stride in zip(self.weights, self.biases, self.strides):
            x = F.relu(F.conv1d(x, weight, bias, stride=stride, padding=1))
        sequence, state = self.lstm(x.reshape(8, 1, 128), state)
        logits = F.relu(sequence.reshape(8, 128)) @ self.decoder.t() + self.decoder_bias
        return torch.sigmoid(logits).max().item(), state


def main():
    torch.set_num_threads(1)
    network = Network(sys.argv[1])
    audio = torch.from_numpy(np.fromfile(sys.argv[2], dtype="<f4"))

    def one_pass():
        samples = torch.zeros(4160)
        state = (torch.zeros(1, 1, 128), torch.zeros(1, 1, 128))
        total = 0.0
        for begin in range(0, len(audio), 4096):
            piece = audio[begin:begin + 4096]
            samples = torch.cat([samples[-64:], piece, piece[-1:].expand(4096 - len(piece))])
            probability, state = network.chunk(samples, state)
            total += probability
        return total

    with torch.no_grad():
        one_pass()  # warm-up
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() != "round":
                print("error: expected round", flush=True)
                continue
            start = time.process_time()
            total = one_pass()
            print(f"{time.process_time() - start!r} {total!r}", flush=True)


if __name__ == "__main__":
    main()
