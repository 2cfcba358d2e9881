#!/usr/bin/python3
"""Recordings as people dictate, composed from the utterance pool of make_data.py.

Conditions (each a 16 kHz recording with its words and the start of every word):
- "lone": one sentence, 0.05 to 0.5 s of silence before and 0.1 to 0.5 s after;
- "late": 1 to 10 s of silence or low noise before the speech;
- "pauses": 8 to 14 s with one or two pauses of 0.5 to 2 s between utterances;
- "several": several sentences back to back, up to the whole 15 s window;
- "long": 40 to 90 s of several sentences (the engine's chunked path), held-out sets only.
A low noise floor (white noise 50 to 70 dB below full scale) lies under some recordings.
"""
import math
import os
import random
import wave

import numpy as np

SAMPLE_RATE = 16000
WINDOW_SECONDS = 15.0
CONDITIONS = ("lone", "late", "pauses", "several", "long")
TRAINING_MIX = {"lone": 0.3, "late": 0.2, "pauses": 0.25, "several": 0.25}


def read_wav(path):
    with wave.open(path, "rb") as handle:
        assert handle.getframerate() == SAMPLE_RATE and handle.getnchannels() == 1 and handle.getsampwidth() == 2
        data = handle.readframes(handle.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def write_wav(path, audio):
    data = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2").tobytes()
    with wave.open(path, "wb") as handle:
        handle.setnchannels(1)
        handle.setsampwidth(2)
        handle.setframerate(SAMPLE_RATE)
        handle.writeframes(data)


class Recording:
    def __init__(self):
        self.parts = []  # (offset seconds, record)
        self.length = 0.0

    def add_silence(self, seconds):
        self.length += max(0.0, seconds)

    def end_with_silence(self, seconds, limit):
        """Trailing silence, cut so that a recording meant for one window stays inside it."""
        self.add_silence(seconds if limit is None else min(seconds, limit - 0.02 - self.length))

    def add(self, record):
        self.parts.append((self.length, record))
        self.length += record["duration"]

    def words(self):
        return [w for _, r in self.parts for w in r["words"]]

    def starts(self):
        return [round(offset + s, 4) for offset, r in self.parts for s in r["starts"]]

    def ends(self):
        """Where each utterance's speech ends, per word (the end of the utterance it belongs to)."""
        return [round(offset + r["duration"], 4) for offset, r in self.parts for _ in r["words"]]

    def audio(self, rng, noise=None):
        samples = int(math.ceil(self.length * SAMPLE_RATE))
        out = np.zeros(samples, dtype=np.float32)
        for offset, record in self.parts:
            clip = read_wav(record["file"])
            start = int(round(offset * SAMPLE_RATE))
            end = min(samples, start + len(clip))
            out[start:end] += clip[:end - start]
        if noise is None:
            noise = rng.random() < 0.3
        if noise:
            level = 10 ** (-rng.uniform(50, 70) / 20)
            out += np.random.default_rng(rng.randrange(1 << 30)).standard_normal(samples).astype(np.float32) * level
        return out


def _pick(pool, rng, longest):
    for _ in range(12):
        record = rng.choice(pool)
        if record["duration"] <= longest:
            return record
    return None


def compose(condition, pool, rng, window=WINDOW_SECONDS):
    """One recording of the condition from random utterances of the pool."""
    rec = Recording()
    if condition == "lone":
        rec.add_silence(rng.uniform(0.05, 0.5))
        rec.add(_pick(pool, rng, window - 1.0) or min(pool, key=lambda r: r["duration"]))
        rec.end_with_silence(rng.uniform(0.1, 0.5), window)
        return rec
    if condition == "late":
        rec.add_silence(rng.uniform(1.0, 10.0))
        first = _pick(pool, rng, window - rec.length - 0.3)
        if first is None:
            rec = Recording()
            rec.add_silence(1.0)
            first = min(pool, key=lambda r: r["duration"])
        rec.add(first)
        rec.end_with_silence(rng.uniform(0.1, 0.5), window)
        return rec
    if condition == "pauses":
        target = rng.uniform(8.0, 14.0) if window <= WINDOW_SECONDS else window
        rec.add_silence(rng.uniform(0.05, 0.8))
        pauses = rng.choice((1, 2))
        for index in range(pauses + 1):
            room = target - rec.length - 0.2
            record = _pick(pool, rng, room)
            if record is None:
                break
            if index > 0:
                gap = rng.uniform(0.5, 2.0)
                if rec.length + gap + record["duration"] > target:
                    break
                rec.add_silence(gap)
            rec.add(record)
        rec.end_with_silence(rng.uniform(0.1, 0.5), window)
        return rec
    if condition in ("several", "long"):
        target = rng.uniform(40.0, 90.0) if condition == "long" else rng.uniform(6.0, window - 0.3)
        rec.add_silence(rng.uniform(0.05, 0.5))
        while True:
            gap = rng.uniform(0.15, 0.6) if rec.parts else 0.0
            record = _pick(pool, rng, target - rec.length - gap - 0.2)
            if record is None:
                break
            rec.add_silence(gap)
            rec.add(record)
        if not rec.parts:
            rec.add(min(pool, key=lambda r: r["duration"]))
        rec.end_with_silence(rng.uniform(0.1, 0.5), None if condition == "long" else window)
        return rec
    raise ValueError("unknown condition " + condition)


def training_condition(rng):
    draw, total = rng.random(), 0.0
    for condition, share in TRAINING_MIX.items():
        total += share
        if draw < total:
            return condition
    return "lone"


def attach_files(records, data_dir, split):
    for record in records:
        record["file"] = os.path.join(data_dir, split, record["path"])
    return records


def held_out_sets(pool, count, seed=5353):
    """Deterministic recordings of every condition from the held-out pool: {condition: [Recording]}."""
    sets = {}
    for index, condition in enumerate(CONDITIONS):
        rng = random.Random(seed + index)
        n = max(1, count // 5) if condition == "long" else count
        sets[condition] = [compose(condition, pool, rng) for _ in range(n)]
    return sets
