#!/usr/bin/python3
"""Data recipe of the open-vocabulary recogniser: a pool of single utterances spoken by
espeak-ng, and the subword vocabulary.

- OUT/pieces.model, pieces.vocab: SentencePiece unigram vocabulary (spm_train, fixed seed)
  over the training sentences and a fixed sample of the word list.
- OUT/train/*.wav, train.jsonl: training utterances: every training sentence of text.py, then
  runs of 2 to 9 words drawn from the word list (so that rare words are heard and spelled),
  alternating, in the training voices at 110 to 240 words a minute. Each manifest line holds
  the words, the start of each word (espeak-ng's word events) and the voice.
- OUT/test/*.wav, test.jsonl: held-out sentences (another source: text.py's held-out fortune
  files) in voices training never uses, from their own seed.
- OUT/names/*.wav, names.jsonl: held-out sentences with a rare name or term in them, for
  vocabulary boosting, in the held-out voices (see names.py).

Utterances are rendered without leading or trailing silence of their own beyond espeak-ng's;
conditions.py composes them into recordings (late start, pauses, several sentences, long
recordings). A larger --train into the folder of a smaller run renders only the new items;
the same command always gives the same items.

    /usr/bin/python3 tools/asr_open/make_data.py OUT [--train N] [--test N] [--jobs J]
"""
import argparse
import json
import os
import random
import subprocess
import sys
from multiprocessing import Pool

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import names as rare  # noqa: E402
import text  # noqa: E402



def _closed_recipe():
    """The first recogniser's recipe, for its espeak-ng speaker with word events."""
    import importlib.util
    sys.path.insert(1, os.path.join(HERE, "..", "asr_train"))
    found = importlib.util.spec_from_file_location("closed_make_data", os.path.join(HERE, "..", "asr_train",
                                                                                  "make_data.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_closed = _closed_recipe()
Speaker = _closed.Speaker
word_event_samples = _closed.word_event_samples

SEED = 53
SAMPLE_RATE = 16000
VOCABULARY_SIZE = 1024
TRAIN_VOICES = ["en-us", "en", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-us"]
TRAIN_VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+f1", "+f2", "+f3", "+f5", "+klatt", "+klatt2",
                  "+klatt3", "+adam", "+linda", "+steph", "+john", "+robert", "+paul", "+belinda", "+edward",
                  "+max", "+travis", "+zac", "+anika", "+Andy", "+Annie", "+Alex", "+Michael"]
# Never heard in training: the held-out sets are spoken by these.
TEST_VOICES = ["en-us", "en", "en-gb-x-rp", "en-gb-scotland"]
TEST_VARIANTS = ["+m7", "+f4", "+david", "+benjamin", "+caleb", "+grandma", "+quincy", "+shelby"]


def train_spm(out, sentences, words):
    model = os.path.join(out, "pieces.model")
    if os.path.exists(model):
        return model
    corpus = os.path.join(out, "pieces-text.txt")
    sample = random.Random(SEED).sample(words, 20000)
    with open(corpus, "w") as handle:
        for sentence in sentences:
            handle.write(" ".join(sentence) + "\n")
        for word in sample:
            handle.write(word.lower() + "\n")
    subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(out, "pieces"),
                    "--vocab_size=%d" % VOCABULARY_SIZE, "--model_type=unigram", "--character_coverage=1.0",
                    "--bos_id=-1", "--eos_id=-1", "--unk_id=0", "--num_threads=1", "--random_seed=%d" % SEED,
                    "--minloglevel=1"], check=True)
    return model


def render(job):
    path, words, voice, rate, pitch, pitch_range, gain = job
    speaker = render.speaker = getattr(render, "speaker", None) or Speaker()
    spoken = " ".join(words)
    audio, events = speaker.speak(spoken, voice, rate, pitch, pitch_range)
    found, _ = word_event_samples(words, events)
    if len(found) != len(words) or not audio:
        return None
    import ctypes
    raw = (ctypes.c_short * len(audio))(*audio)
    subprocess.run(["sox", "-q", "-t", "raw", "-r", str(speaker.rate), "-e", "signed", "-b", "16", "-c", "1", "-",
                    "-r", str(SAMPLE_RATE), "-b", "16", path, "vol", "%.3f" % gain], input=bytes(raw), check=True)
    starts = [round(found[index] / speaker.rate, 4) for index in range(len(words))]
    return {"path": os.path.basename(path), "words": words, "starts": starts, "voice": voice, "rate": rate,
            "duration": round(len(audio) / speaker.rate, 4)}


_rendered = {}


def reuse_or_render(job):
    record = _rendered.get(os.path.basename(job[0]))
    if record is not None and record["words"] == job[1] and os.path.exists(job[0]):
        return record
    return render(job)


def voice_job(path, words, rng, voices, variants):
    return (path, words, rng.choice(voices) + rng.choice(variants), rng.randint(110, 240), rng.randint(20, 80),
            rng.randint(20, 80), rng.uniform(0.3, 1.0))


def train_jobs(out, count, sentences, words):
    rng = random.Random(SEED)
    order = sentences[:]
    rng.shuffle(order)
    common = [w.lower() for w in words]
    jobs = []
    for index in range(count):
        # Sentences and word runs alternate; once the sentences are used up they come round
        # again in new voices.
        if index % 2 == 0:
            spoken = order[(index // 2) % len(order)]
        else:
            spoken = [rng.choice(common) for _ in range(rng.randint(2, 9))]
        jobs.append(voice_job(os.path.join(out, "train", "train-%06d.wav" % index), spoken, rng, TRAIN_VOICES,
                              TRAIN_VARIANTS))
    return jobs


def test_jobs(out, count, held_out):
    rng = random.Random(SEED + 1)
    order = held_out[:]
    rng.shuffle(order)
    return [voice_job(os.path.join(out, "test", "test-%05d.wav" % index), order[index], rng, TEST_VOICES,
                      TEST_VARIANTS) for index in range(min(count, len(order)))]


def name_jobs(out, held_out):
    rng = random.Random(SEED + 2)
    return [voice_job(os.path.join(out, "names", "names-%05d.wav" % index), words, rng, TEST_VOICES, TEST_VARIANTS)
            for index, words in enumerate(rare.sentences(held_out))]


def run(out, split, jobs, workers):
    os.makedirs(os.path.join(out, split), exist_ok=True)
    manifest_path = os.path.join(out, split + ".jsonl")
    _rendered.clear()
    _rendered.update(_closed.rendered_records(manifest_path))
    with Pool(workers) as pool, open(manifest_path + ".new", "w") as manifest:
        for record in pool.imap(reuse_or_render, jobs, chunksize=8):
            if record is not None:
                manifest.write(json.dumps(record) + "\n")
                manifest.flush()
    os.replace(manifest_path + ".new", manifest_path)
    print(split, "done", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--train", type=int, default=40000)
    parser.add_argument("--test", type=int, default=600)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--splits", default="test,names,train")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    sentences, held_out = text.corpus()
    words = text.word_list()
    train_spm(args.out, sentences, words)
    for split in args.splits.split(","):
        if split == "test":
            jobs = test_jobs(args.out, args.test, held_out)
        elif split == "names":
            jobs = name_jobs(args.out, held_out)
        else:
            jobs = train_jobs(args.out, args.train, sentences, words)
        run(args.out, split, jobs, args.jobs)


if __name__ == "__main__":
    main()
