#!/usr/bin/python3
"""Data recipe for the small recogniser: random word sequences and natural dictation sentences
over the closed vocabulary, spoken by espeak-ng in several voices, speeds and pitches,
resampled to 16 kHz mono by sox.

Each sentence is written as a 16-bit WAV with a manifest line holding its words and the
start of each word in seconds, as espeak-ng reports it through its word events. Training
composes its windows from these sentences (conditions.py: late starts, pauses, several
sentences, chunks of long recordings). Held-out sentences (the "test" split) are drawn first
from their own generator and never appear in the training split; the held-out sets of each
condition (sets/) are composed from sentences of generators of their own.

    /usr/bin/python3 tools/asr_train/make_data.py OUT_DIR [--train N] [--test N] [--jobs J] [--sets]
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
import conditions  # noqa: E402
import natural  # noqa: E402
import words as vocab  # noqa: E402

SEED = 22
SAMPLE_RATE = 16000
VOICES = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd",
          "en-gb-x-gbcwmd", "en-us"]
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+f1", "+f2", "+f3", "+f4", "+f5", "+klatt", "+klatt2"]
# Further espeak-ng voice variants that sound like people (the robotic, whispering and croaking
# ones are left out). Training sentences draw from them too, through a generator of their own,
# so that the sentences, and the held-out sets that keep clear of them, stay as they were.
MORE_VARIANTS = ["+m6", "+m7", "+m8", "+Alex", "+Alicia", "+Andrea", "+Andy", "+Annie", "+AnxiousAndy", "+Denis",
                 "+Diogo", "+Gene", "+Gene2", "+Henrique", "+Hugo", "+Jacky", "+Lee", "+Marco", "+Mario", "+Michael",
                 "+Mike", "+Mr serious", "+Nguyen", "+adam", "+anika", "+announcer", "+antonio", "+aunty",
                 "+belinda", "+benjamin", "+boris", "+caleb", "+david", "+ed", "+edward", "+edward2", "+gustave",
                 "+grandma", "+grandpa", "+iven", "+iven2", "+iven3", "+iven4", "+john", "+kaukovalta", "+linda",
                 "+marcelo", "+max", "+michel", "+miguel", "+norbert", "+pablo", "+paul", "+pedro", "+quincy",
                 "+rob", "+robert", "+sandro", "+shelby", "+steph", "+steph2", "+steph3", "+travis", "+victor",
                 "+zac", "+klatt3", "+klatt4", "+klatt5", "+klatt6"]
# A voice and speeds no training sentence uses, for one held-out set.
UNSEEN_VOICE = "en-us-nyc"
UNSEEN_RATES = (100, 115)
# What espeak-ng is given for a word when that differs from the word: a filler is said on its
# own, with the pause after it that a hesitation has, so "uh" never sounds like the article "a".
# People also say a filler on the run, between two words: training hears a share of them so.
SPOKEN = {"uh": "uh,", "um": "um,"}


SALAD_WORDS = [w for w in vocab.WORDS if w not in vocab.CONTEXT_ONLY]
SALAD_ADDED = [w for w in vocab.ADDED if w not in vocab.CONTEXT_ONLY and w not in set(vocab.WORDS)]


def sentence(rng):
    """A random dictation-like word sequence: plain words with spoken punctuation and fillers."""
    # The words added later are drawn a little more often, so they are heard enough.
    plain = SALAD_WORDS + SALAD_ADDED * 2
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


def word_event_samples(words, events):
    """({word index: sample of its first event}, each word's 1-based character position) for
    words spoken joined by single spaces: an event carries the character position of its word."""
    offsets, position = {}, 1
    for index, word in enumerate(words):
        offsets[position] = index
        position += len(word) + 1
    found = {}
    for text_position, sample in events:
        if text_position in offsets and offsets[text_position] not in found:
            found[offsets[text_position]] = sample
    return found, sorted(offsets)


def render(job):
    global _speaker
    if _speaker is None:
        _speaker = Speaker()
    path, words, voice, rate, pitch, pitch_range, lead, tail, gain = job[:9]
    bare_fillers = len(job) > 9 and job[9]
    spoken = words if bare_fillers else [SPOKEN.get(word, word) for word in words]
    text = " ".join(spoken)
    audio, events = _speaker.speak(text, voice, rate, pitch, pitch_range)
    found, starts_of_text = word_event_samples(spoken, events)
    # espeak-ng speaks some short words with the next one as one event ("in the", "for the"):
    # such a word's start is placed between its neighbours' in proportion to the characters.
    # Sentences that lose their first or last word's event, or many, are dropped.
    if 0 not in found or len(words) - 1 not in found or len(found) < 0.7 * len(words):
        return None
    for index in range(len(words)):
        if index not in found:
            before = max(k for k in found if k < index)
            after = min(k for k in found if k > index)
            share = (starts_of_text[index] - starts_of_text[before]) / (starts_of_text[after] - starts_of_text[before])
            found[index] = int(found[before] + share * (found[after] - found[before]))
    events = [(None, found[index]) for index in range(len(words))]
    source_rate = _speaker.rate
    raw = (ctypes.c_short * len(audio))(*audio)
    subprocess.run(["sox", "-q", "-t", "raw", "-r", str(source_rate), "-e", "signed", "-b", "16", "-c", "1", "-",
                    "-r", str(SAMPLE_RATE), "-b", "16", path, "vol", "%.3f" % gain, "pad", "%.3f" % lead,
                    "%.3f" % tail], input=bytes(raw), check=True)
    starts = [round(lead + sample / source_rate, 4) for _, sample in events]
    duration = lead + len(audio) / source_rate + tail
    record = {"path": os.path.basename(path), "words": words, "starts": starts, "voice": voice, "rate": rate,
              "pitch": pitch, "duration": round(duration, 4)}
    if bare_fillers:
        record["bare_fillers"] = True
    return record


def reuse_or_render(job):
    """A sentence already rendered by an earlier, smaller run of this recipe is kept as it is."""
    path = job[0]
    record = _rendered.get(os.path.basename(path))
    if record is not None and os.path.exists(path):
        return record
    return render(job)


_rendered = {}


def rendered_records(manifest_path):
    """The records an earlier run wrote to the manifest, by file name (none if there is no
    manifest yet); a line cut short by an interrupted run is passed over."""
    records = {}
    if os.path.exists(manifest_path):
        with open(manifest_path) as previous:
            for line in previous:
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                records[record["path"]] = record
    return records


def utterance_words(rng, natural_share):
    return natural.sentence(rng) if rng.random() < natural_share else sentence(rng)


def speech_job(path, words, rng, unseen=False):
    if unseen:
        voice, rate = UNSEEN_VOICE + rng.choice(VARIANTS), rng.randint(*UNSEEN_RATES)
    else:
        voice, rate = rng.choice(VOICES) + rng.choice(VARIANTS), rng.randint(120, 230)
    return (path, words, voice, rate, rng.randint(20, 80), rng.randint(20, 80), rng.uniform(0.05, 0.5),
            rng.uniform(0.1, 0.5), rng.uniform(0.3, 1.0))


def jobs_for(split, count, rng, out, taken, natural_share=0.5, more_voices=0.0, bare_fillers=0.0):
    """The split's jobs. With more_voices, that share of them is spoken with a variant of
    MORE_VARIANTS instead, drawn from a generator of the split's own: the sentences are the same.
    With bare_fillers, that share of the sentences with a filler say it without the hesitation's
    pause (a generator of its own too)."""
    voices = random.Random("%s-voices" % split)
    fillers = random.Random("%s-fillers" % split)
    jobs = []
    while len(jobs) < count:
        words = utterance_words(rng, natural_share)
        key = " ".join(words)
        if key in taken:
            continue
        taken.add(key)
        job = speech_job(os.path.join(out, split, "%s-%05d.wav" % (split, len(jobs))), words, rng)
        if voices.random() < more_voices:
            base = job[2].split("+")[0]
            job = (job[0], job[1], base + voices.choice(MORE_VARIANTS)) + job[3:]
        if any(word in SPOKEN for word in words) and fillers.random() < bare_fillers:
            job = job + (True,)
        jobs.append(job)
    return jobs


def read_wav(path):
    import wave
    import numpy as np
    with wave.open(path, "rb") as handle:
        data = handle.readframes(handle.getnframes())
    return np.frombuffer(data, dtype="<i2").astype("float32") / 32768.0


def write_wav(path, audio):
    import wave
    import numpy as np
    with wave.open(path, "wb") as handle:
        handle.setnchannels(1)
        handle.setsampwidth(2)
        handle.setframerate(SAMPLE_RATE)
        handle.writeframes((np.clip(audio, -1, 1 - 1 / 32768) * 32768).round().astype("<i2").tobytes())


# Held-out sets of each condition: (name, seed, count, natural share, unseen voice). "tests" sets
# are what the engine's test reads; "select" sets choose the weights to commit and are never in
# the tests. Each set draws its sentences from a generator of its own. "select2" is a larger
# second choosing half, composed later (`--sets --purpose select2`) when the first two disagreed;
# it alone has lone sentences of its own (the others read the test split for them).
SET_SEEDS = {"tests": 1100, "select": 2100, "select2": 3100}
SET_COUNTS = {"late": (30, 40, 60), "pauses": (30, 40, 60), "long": (5, 4, 8), "natural": (40, 40, 60),
              "lone": (0, 0, 150)}


def build_set(out, name, purpose, count, seed, taken):
    rng = random.Random(seed)
    folder = os.path.join(out, "sets", "%s-%s" % (name, purpose))
    os.makedirs(folder, exist_ok=True)
    scratch = os.path.join(folder, "scratch.wav")

    def draw(unseen=False, natural_share=0.5):
        while True:
            words = utterance_words(rng, natural_share)
            key = " ".join(words)
            if key in taken:
                continue
            taken.add(key)
            job = list(speech_job(scratch, words, rng, unseen))
            job[6], job[7] = rng.uniform(0.0, 0.1), rng.uniform(0.05, 0.2)  # the set places its own silence
            record = render(tuple(job))
            if record is not None:
                return read_wav(scratch), record["words"], record["starts"]

    records = []
    while len(records) < count:
        if name == "late":
            example = conditions.late_start(draw(), rng, 1.0, 10.0)
        elif name == "pauses":
            example = conditions.pauses_utterance(draw, rng, 8.0, 14.0, rng.choice([1, 2]))
            if example is None:
                continue
        elif name == "long":
            example = conditions.long_recording(draw, rng, rng.uniform(46.0, 90.0))
        elif name == "lone":
            example = draw()
        else:  # natural sentences, alone, in a voice and at speeds training never used
            example = draw(unseen=True, natural_share=1.0)
        audio, words, starts = example
        path = "%02d.wav" % len(records)
        write_wav(os.path.join(folder, path), audio)
        records.append({"path": path, "words": words, "starts": [round(s, 4) for s in starts],
                        "duration": round(len(audio) / SAMPLE_RATE, 4)})
    os.remove(scratch)
    with open(folder + ".jsonl", "w") as manifest:
        for record in records:
            manifest.write(json.dumps(record) + "\n")
    print("set", name, purpose, "done", flush=True)


def held_out_runs(out):
    """The word sequences of the held-out sets already composed in OUT, indexed by their first
    three words: a training split drawn larger after the sets were composed may draw a sentence
    that one of them speaks, which would then be heard in training."""
    index = {}
    folder = os.path.join(out, "sets")
    if not os.path.isdir(folder):
        return index
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jsonl"):
            continue
        with open(os.path.join(folder, name)) as handle:
            for line in handle:
                words = json.loads(line)["words"]
                for position in range(len(words)):
                    index.setdefault(tuple(words[position:position + 3]), []).append((words, position))
    return index


def spoken_in_held_out(words, index):
    for held, position in index.get(tuple(words[:3]), ()):
        if held[position:position + len(words)] == words:
            return True
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--train", type=int, default=60000)
    parser.add_argument("--test", type=int, default=200)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--sets", action="store_true", help="only the held-out sets of each condition")
    parser.add_argument("--purpose", choices=sorted(SET_SEEDS),
                        help="with --sets: only this purpose's sets (default: tests and select)")
    parser.add_argument("--more-voices", type=float, default=0.0,
                        help="share of training sentences spoken with a variant of MORE_VARIANTS")
    parser.add_argument("--bare-fillers", type=float, default=0.0,
                        help="share of training sentences with a filler that say it without a pause")
    args = parser.parse_args()
    # Sentences no training or held-out draw may repeat: the held-out sentences the tests have
    # read since the first weights.
    taken = set()
    fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Tests", "Sources", "Sonvale",
                           "ASR", "TrainedModel", "Fixtures", "heldout.json")
    if os.path.exists(fixture):
        with open(fixture) as handle:
            taken.update(" ".join(entry["words"]) for entry in json.load(handle))
    if args.sets:
        # The sets keep clear of every sentence of the test and training splits of this size.
        for split, count, seed in (("test", args.test, SEED + 1), ("train", args.train, SEED)):
            jobs_for(split, count, random.Random(seed), args.out, taken)
        purposes = [args.purpose] if args.purpose else ["tests", "select"]
        if args.purpose:
            # Sets composed before keep their sentences to themselves.
            for runs in held_out_runs(args.out).values():
                taken.update(" ".join(words) for words, _ in runs)
        for purpose in purposes:
            column = list(SET_SEEDS).index(purpose)
            for index, (name, counts) in enumerate(SET_COUNTS.items()):
                if counts[column]:
                    build_set(args.out, name, purpose, counts[column], SET_SEEDS[purpose] + index, taken)
        return
    for split, count, seed in (("test", args.test, SEED + 1), ("train", args.train, SEED)):
        os.makedirs(os.path.join(args.out, split), exist_ok=True)
        jobs = jobs_for(split, count, random.Random(seed), args.out, taken,
                        more_voices=args.more_voices if split == "train" else 0.0,
                        bare_fillers=args.bare_fillers if split == "train" else 0.0)
        manifest_path = os.path.join(args.out, split + ".jsonl")
        # The recipe draws the same sentences first whatever the count, so a larger run into the
        # folder of a smaller one only renders the new sentences.
        held_out = held_out_runs(args.out) if split == "train" else {}
        _rendered.clear()
        _rendered.update(rendered_records(manifest_path))
        with Pool(args.jobs) as pool, open(manifest_path + ".new", "w") as manifest:
            for record in pool.imap(reuse_or_render, jobs, chunksize=16):
                if record is not None and not spoken_in_held_out(record["words"], held_out):
                    manifest.write(json.dumps(record) + "\n")
        os.replace(manifest_path + ".new", manifest_path)
        print(split, "done", flush=True)


if __name__ == "__main__":
    main()
