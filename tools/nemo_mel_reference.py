#!/usr/bin/python3
"""The streaming log-mel features (band-major, centred frames) in numpy, for the benchmark.

Usage: /usr/bin/python3 tools/nemo_mel_reference.py INPUT.f32 OUTPUT.f32 ROUNDS
INPUT holds raw little-endian float32 samples at 16 kHz. The features of every round are
computed from the samples in memory; OUTPUT receives the last round's 128 x frames values.
Prints one line: the seconds of each round, separated by spaces (file input/output excluded).
"""
import sys
import time

import numpy as np

N_FFT, HOP, WIN, N_MELS, SR = 512, 160, 400, 128, 16000
PREEMPH, GUARD = np.float32(0.97), np.float32(2.0 ** -24)


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float32)
    return np.where(f < 1000.0, f / np.float32(66.666664),
                    np.float32(15.000001) + np.log(np.maximum(f, 1e-6) / np.float32(1000.0)) / np.float32(0.068751775))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float32)
    return np.where(m >= 15.000001, np.float32(1000.0) * np.exp((m - np.float32(15.000001)) * np.float32(0.068751775)),
                    m * np.float32(66.666664)).astype(np.float32)


def filterbank():
    mel_max = hz_to_mel(8000.0)
    hz = mel_to_hz(np.arange(N_MELS + 2, dtype=np.float32) * mel_max / np.float32(N_MELS + 1))
    f = (np.float32(SR) * np.arange(N_FFT // 2 + 1, dtype=np.float32)) / np.float32(N_FFT)
    left, centre, right = hz[:-2, None], hz[1:-1, None], hz[2:, None]
    scale = np.float32(2.0) / (right - left)
    rising = np.where((f >= left) & (f < centre), scale * (f - left) / (centre - left), 0)
    falling = np.where((f >= centre) & (f <= right), scale * (right - f) / (right - centre), 0)
    return (rising + falling).astype(np.float32)


def window():
    k = np.arange(WIN, dtype=np.float32)
    w = np.zeros(N_FFT, dtype=np.float32)
    w[56:56 + WIN] = np.float32(0.5) * (np.float32(1.0) - np.cos((k * np.float32(6.283185)) / np.float32(WIN - 1)))
    return w


def log_mel(x, bank, win, last=0.0):
    # `last` is the sample before x[0], for the preemphasis of a stream cut into pieces.
    n = len(x)
    frames = (n + 112) // HOP + 1
    padded = np.zeros(n + N_FFT + HOP, dtype=np.float32)  # a hop of extra zeros keeps the last view in range
    padded[256] = x[0] - PREEMPH * np.float32(last)
    padded[257:256 + n] = x[1:] - PREEMPH * x[:-1]
    view = np.lib.stride_tricks.as_strided(padded, shape=(frames, N_FFT), strides=(HOP * 4, 4))
    spectrum = np.fft.rfft(view * win, axis=1)
    power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)
    return np.log(bank @ power.T + GUARD)


def main():
    source, target, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    x = np.fromfile(source, dtype=np.float32)
    bank, win = filterbank(), window()
    times, result = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        result = log_mel(x, bank, win)
        times.append(time.perf_counter() - start)
    result.astype(np.float32).tofile(target)
    print(" ".join(f"{t:.6f}" for t in times))


if __name__ == "__main__":
    main()
