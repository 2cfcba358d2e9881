#!/usr/bin/python3
"""The streaming log-mel features (band-major, centred frames) in numpy, for the benchmark.

Usage: OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/nemo_mel_reference.py serve INPUT.f32
INPUT holds raw little-endian float32 samples at 16 kHz. The script stays running for a
benchmark that alternates its own rounds with these (bench/NeMoMelBench.cpp): it computes the
features once as a warm-up and prints "ready", then answers each input line "round N" with the
processor seconds per computation of N computations of the features of the samples in memory
(N defaults to 1), and a line
"write OUTPUT.f32" with "written" once OUTPUT holds the last round's 128 x frames values.
"""
import sys

import numpy as np

import numpy_peer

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


def serve(source):
    x = np.fromfile(source, dtype=np.float32)
    bank, win = filterbank(), window()
    numpy_peer.serve(lambda: log_mel(x, bank, win))


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit(__doc__)
    serve(sys.argv[2])


if __name__ == "__main__":
    main()
