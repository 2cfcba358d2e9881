#!/usr/bin/python3
"""Data recipe for the small recogniser: random sentences over the closed vocabulary,
spoken by espeak-ng in several voices, speeds and pitches, resampled to 16 kHz mono by sox.

Each sentence is written as a 16-bit WAV with a manifest line holding its words and the
start of each word in seconds, as espeak-ng reports it through its word events.
Held-out sentences (the "test" split) are drawn first from their own generator and never
appear in the training split.

    /usr/bin/python3 tools/asr_train/make_data.py OUT_DIR [--train N] [--test N] [--jobs J]
"""
import argparse
import ctypes
import json
import os
import random
import subprocess
import sys
from multiprocessing import Pool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import words as vocab  # noqa: E402

SEED = 22
SAMPLE_RATE = 16000
VOICES = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd",
          "en-gb-x-gbcwmd", "en-us"]
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+f1", "+f2", "+f3", "+f4", "+f5", "+klatt", "+klatt2"]


def sentence(rng):
    """A random dictation-like word sequence: plain words with spoken punctuation and fillers."""
    plain = [w for w in vocab.WORDS]
    count = rng.randint(3, 11)
    out = []
    for index in range(count):
        if index > 0 and rng.random() < 0.08:
            out.append(rng.choice(vocab.FILLERS))
        out.append(rng.choice(plain))
        if 0 < index < count - 1 and rng.random() < 0.1:
            out.append("comma")
    ending = rng.random()
    if ending < 0.35:
        out.append("period")
    elif ending < 0.5:
        out += ["question", "mark"]
    elif ending < 0.6:
        out += ["new", "line"]
    if rng.random() < 0.08:
        out.insert(0, rng.choice(vocab.FILLERS))
    return out


class Speaker:
    """espeak-ng through its library, for the word events (start of each word in the audio)."""

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                    ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                    ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                                         ctypes.POINTER(Speaker.Event))
        self.rate = self.lib.espeak_Initialize(2, 0, None, 0)  # synchronous output
        self.callback = callback_type(self._collect)
        self.lib.espeak_SetSynthCallback(self.callback)

    def _collect(self, wav, count, events):
        if count > 0:
            self.audio.extend(wav[:count])
        index = 0
        while events[index].type != 0:
            event = events[index]
            if event.type == 1:  # word
                self.events.append((event.text_position, event.sample))
            index += 1
        return 0

    def speak(self, text, voice, rate, pitch, pitch_range):
        self.audio, self.events = [], []
        if self.lib.espeak_SetVoiceByName(voice.encode()) != 0:
            raise RuntimeError("voice " + voice)
        self.lib.espeak_SetParameter(1, rate, 0)
        self.lib.espeak_SetParameter(3, pitch, 0)
        self.lib.espeak_SetParameter(4, pitch_range, 0)
        data = text.encode()
        self.lib.espeak_Synth(data, len(data) + 1, 0, 1, 0, 1, None, None)
        self.lib.espeak_Synchronize()
        return self.audio, self.events


_speaker = None


def render(job):
    global _speaker
    if _speaker is None:
        _speaker = Speaker()
    path, words, voice, rate, pitch, pitch_range, lead, tail, gain = job
    text = " ".join(words)
    audio, events = _speaker.speak(text, voice, rate, pitch, pitch_range)
    # Events carry the 1-based character position of their word; keep one per word.
    offsets, position = {}, 1
    for index, word in enumerate(words):
        offsets[position] = index
        position += len(word) + 1
    found = {}
    for text_position, sample in events:
        if text_position in offsets and offsets[text_position] not in found:
            found[offsets[text_position]] = sample
    if len(found) != len(words):
        return None
    events = [(None, found[index]) for index in range(len(words))]
    source_rate = _speaker.rate
    raw = (ctypes.c_short * len(audio))(*audio)
    subprocess.run(["sox", "-q", "-t", "raw", "-r", str(source_rate), "-e", "signed", "-b", "16", "-c", "1", "-",
                    "-r", str(SAMPLE_RATE), "-b", "16", path, "vol", "%.3f" % gain, "pad", "%.3f" % lead,
                    "%.3f" % tail], input=bytes(raw), check=True)
    starts = [round(lead + sample / source_rate, 4) for _, sample in events]
    duration = lead + len(audio) / source_rate + tail
    return {"path": os.path.basename(path), "words": words, "starts": starts, "voice": voice, "rate": rate,
            "pitch": pitch, "duration": round(duration, 4)}


def reuse_or_render(job):
    """A sentence already rendered by an earlier, smaller run of this recipe is kept as it is."""
    path = job[0]
    record = _rendered.get(os.path.basename(path))
    if record is not None and os.path.exists(path):
        return record
    return render(job)


_rendered = {}


def jobs_for(split, count, rng, out, taken):
    jobs = []
    while len(jobs) < count:
        words = sentence(rng)
        key = " ".join(words)
        if key in taken:
            continue
        taken.add(key)
        voice = rng.choice(VOICES) + rng.choice(VARIANTS)
        jobs.append((os.path.join(out, split, "%s-%05d.wav" % (split, len(jobs))), words, voice,
                     rng.randint(120, 230), rng.randint(20, 80), rng.randint(20, 80), rng.uniform(0.05, 0.5),
                     rng.uniform(0.1, 0.5), rng.uniform(0.3, 1.0)))
    return jobs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--train", type=int, default=60000)
    parser.add_argument("--test", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    taken = set()
    for split, count, seed in (("test", args.test, SEED + 1), ("train", args.train, SEED)):
        os.makedirs(os.path.join(args.out, split), exist_ok=True)
        jobs = jobs_for(split, count, random.Random(seed), args.out, taken)
        manifest_path = os.path.join(args.out, split + ".jsonl")
        # The recipe draws the same sentences first whatever the count, so a larger run into the
        # folder of a smaller one only renders the new sentences.
        _rendered.clear()
        if os.path.exists(manifest_path):
            with open(manifest_path) as previous:
                for line in previous:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue
                    _rendered[record["path"]] = record
        with Pool(args.jobs) as pool, open(manifest_path + ".new", "w") as manifest:
            for record in pool.imap(reuse_or_render, jobs, chunksize=16):
                if record is not None:
                    manifest.write(json.dumps(record) + "\n")
        os.replace(manifest_path + ".new", manifest_path)
        print(split, "done", flush=True)


if __name__ == "__main__":
    main()
