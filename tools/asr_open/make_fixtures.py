#!/usr/bin/python3
"""Test fixtures of the open-vocabulary recogniser: a few held-out recordings per condition and
boosting sentences, as 16 kHz FLAC with their words, and the custom vocabulary of the boosting
set. The recordings are composed from the held-out pool exactly as evaluate.py composes them
(other seeds), so the test reads the same kind of speech the README's figures come from.

    /usr/bin/python3 tools/asr_open/make_fixtures.py DATA Tests/Sources/Sonvale/ASR/OpenVocabulary/Fixtures
"""
import json
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import conditions as C  # noqa: E402
import names  # noqa: E402
import train  # noqa: E402

SEED = 5390
COUNTS = {"lone": 12, "late": 4, "pauses": 4}
BOOSTING_SENTENCES = 40


def write_flac(audio, path):
    with tempfile.TemporaryDirectory() as folder:
        wav = os.path.join(folder, "audio.wav")
        C.write_wav(wav, audio)
        subprocess.run(["sox", "-q", wav, "-C", "8", path], check=True)


def main():
    data, fixtures = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(fixtures, "heldout"), exist_ok=True)
    pool = train.load_manifest(data, "test")[:-train.PROGRESS_COUNT]
    rng = random.Random(SEED)
    entries = []
    for condition, count in COUNTS.items():
        for index in range(count):
            recording = C.compose(condition, pool, rng)
            name = "heldout/%s-%02d.flac" % (condition, index)
            write_flac(recording.audio(rng, noise=False), os.path.join(fixtures, name))
            entries.append({"file": name, "condition": condition, "words": recording.words()})
    name_pool = train.load_manifest(data, "names")
    terms = names.terms()
    lower = {t.lower(): t for t in terms}
    for index, record in enumerate(random.Random(SEED + 1).sample(name_pool, BOOSTING_SENTENCES)):
        recording = C.compose("lone", [record], rng)
        name = "heldout/term-%02d.flac" % index
        write_flac(recording.audio(rng, noise=False), os.path.join(fixtures, name))
        term = next(lower[w] for w in record["words"] if w in lower)
        entries.append({"file": name, "condition": "term", "words": recording.words(), "term": term})
    with open(os.path.join(fixtures, "heldout.json"), "w") as handle:
        json.dump(entries, handle, indent=1)
    with open(os.path.join(fixtures, "terms.txt"), "w") as handle:
        handle.write("\n".join(terms) + "\n")
    print("wrote", len(entries), "recordings to", fixtures)


if __name__ == "__main__":
    main()
