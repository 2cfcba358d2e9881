#!/usr/bin/python3
"""The Whisper-style log-mel spectrogram in numpy (double precision), as a reference.

Usage:
  /usr/bin/python3 tools/whisper_mel_reference.py fixture FOLDER
      Writes FOLDER/whisper_mel_audio.f32 (seeded test audio, raw little-endian float32 at
      16 kHz) and FOLDER/whisper_mel_expected.f32 (its 128 x frames spectrogram, row-major).
  OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/whisper_mel_reference.py serve INPUT.f32
      Stays running for a benchmark that alternates its own rounds with these
      (bench/WhisperMelBench.cpp): computes the spectrogram of INPUT once as a warm-up and
      prints "ready", then answers each input line "round N" with the processor seconds per
      computation of N computations (N defaults to 1), and "write OUTPUT.f32" with "written"
      once OUTPUT holds the last one.

Formula: frames of 400 samples every 160 (floor(n / 160) frames, zeros past the end, no
centring), periodic Hann window, power spectrum, 128 triangular mel filters (HTK mel scale,
0 to 8000 Hz, each scaled by 2 / its width in Hz), log10 of max(value, 1e-10), a floor 8 below
the largest value, then (x + 4) / 4.
"""
import os
import sys

import numpy as np

import numpy_peer

N_FFT, HOP, N_MELS, SR = 400, 160, 128, 16000


def filterbank():
    bins = SR * np.arange(N_FFT // 2 + 1) / N_FFT
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    points = hz(mel(0.0) + (mel(8000.0) - mel(0.0)) * np.arange(N_MELS + 2) / (N_MELS + 1))
    widths = np.diff(points)
    rising = (bins[None, :] - points[:-2, None]) / widths[:-1, None]
    falling = (points[2:, None] - bins[None, :]) / widths[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    return weights * (2.0 / (points[2:] - points[:-2]))[:, None]


WINDOW = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT))


def log_mel(x, bank):
    frames = len(x) // HOP
    if frames == 0:
        return np.zeros((N_MELS, 0))
    padded = np.zeros(frames * HOP + N_FFT)
    padded[:len(x)] = x
    view = np.lib.stride_tricks.as_strided(padded, shape=(frames, N_FFT), strides=(HOP * 8, 8))
    spectrum = np.fft.rfft(view * WINDOW, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    mel = np.log10(np.maximum(bank @ power.T, 1e-10))
    mel = np.maximum(mel, mel.max() - 8.0)
    return (mel + 4.0) / 4.0


def fixture(folder):
    rng = np.random.default_rng(30)
    n = 4800  # 0.3 s: 30 frames
    t = np.arange(n) / SR
    x = 0.3 * np.sin(2 * np.pi * (300 + 2000 * t) * t) + 0.02 * rng.standard_normal(n)
    x[3200:] *= 0.001  # a quiet tail, partly under the floor
    x = x.astype(np.float32)
    x.tofile(os.path.join(folder, "whisper_mel_audio.f32"))
    log_mel(x.astype(np.float64), filterbank()).astype(np.float32).tofile(
        os.path.join(folder, "whisper_mel_expected.f32"))


def serve(source):
    x = np.fromfile(source, dtype=np.float32).astype(np.float64)
    bank = filterbank()
    numpy_peer.serve(lambda: log_mel(x, bank))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "fixture":
        fixture(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
