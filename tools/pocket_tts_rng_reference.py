#!/usr/bin/python3
"""Reference draws of the PocketTTS seeded generator (SplitMix64 seeding, xoshiro256**,
unbiased closed-range float draws, Box-Muller noise in single precision), written
independently of the C++ code for its test.

Usage: /usr/bin/python3 tools/pocket_tts_rng_reference.py > Tests/Sources/Sonvale/TTS/PocketTTS/Fixtures/seeded-rng.json
"""
import json
import sys

import numpy as np

MASK = (1 << 64) - 1


def splitmix_state(seed):
    x, words = seed, []
    for _ in range(4):
        x = (x + 0x9E3779B97F4A7C15) & MASK
        z = x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        words.append(z ^ (z >> 31))
    return words


def rotl(value, count):
    return ((value << count) | (value >> (64 - count))) & MASK


class Generator:
    def __init__(self, seed):
        self.s = splitmix_state(seed)

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (rotl((s1 * 5) & MASK, 7) * 9) & MASK
        t = (s1 << 17) & MASK
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def uniform(self, lower):
        upper = (1 << 24) + 1
        m = (self.next() & 0xFFFFFFFF) * upper
        if (m & 0xFFFFFFFF) < upper:
            threshold = ((1 << 32) - upper) % upper
            while (m & 0xFFFFFFFF) < threshold:
                m = (self.next() & 0xFFFFFFFF) * upper
        r = m >> 32
        return np.float32(np.float32(r) * np.float32(2.0 ** -24) + np.float32(lower))

    def noise(self, count, temperature):
        scale = np.sqrt(np.float32(temperature))
        two_pi = np.frombuffer(bytes.fromhex("DA0FC940"), dtype="<f4")[0]
        values = []
        for _ in range(count):
            u1 = self.uniform(np.finfo(np.float32).smallest_subnormal)
            u2 = self.uniform(0.0)
            radius = np.sqrt(np.float32(-2.0) * np.log(u1))
            values.append(float(scale * (radius * np.cos(two_pi * u2))))
        return values


def hexes(values):
    return [f"0x{value:016X}" for value in values]


reference = {"seeds": []}
for seed in (0, 42, 0xFFFFFFFFFFFFFFFF):
    generator = Generator(seed)
    entry = {"seed": f"0x{seed:016X}", "state": hexes(generator.s),
             "next": hexes(generator.next() for _ in range(6))}
    generator = Generator(seed)
    entry["uniform0"] = [float(generator.uniform(0.0)) for _ in range(6)]
    generator = Generator(seed)
    entry["noise07"] = generator.noise(32, 0.7)
    reference["seeds"].append(entry)
json.dump(reference, sys.stdout, indent=1)
sys.stdout.write("\n")
