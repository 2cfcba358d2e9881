#!/usr/bin/python3
"""Held-out evaluation of the open-vocabulary recogniser through the engine (AsrManager, via
build/tools/TranscribeList/open-asr-transcribe on the bundles the build exported from the
committed weights).

- Word error rate per dictation condition (conditions.py) on recordings composed from the
  held-out utterances (held-out text, voices training never uses), the last utterances, which
  training watches for progress, left out. Long recordings go through the engine's chunked path.
- Vocabulary boosting: the boosting sentences (names.py) without and with the custom vocabulary
  (names.terms(), one term a line): the share of sentences whose term comes out right, and on the
  "lone" held-out recordings, which hold no term, the share of sentences the vocabulary changes.

    /usr/bin/python3 tools/asr_open/evaluate.py DATA EVAL_DIR [--count N] [--build build]

Recordings are written once into EVAL_DIR (the same command gives the same recordings).
"""
import argparse
import json
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import conditions as C  # noqa: E402
import names  # noqa: E402
import train  # noqa: E402

SEED = 5353


def words_of(text):
    return [w for w in re.sub(r"[^a-z' ]", " ", text.lower()).split() if w.strip("'")]


def write_set(folder, recordings, seed):
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, "manifest.jsonl")
    if os.path.exists(manifest):
        with open(manifest) as handle:
            return [json.loads(line) for line in handle]
    rng = random.Random(seed)
    entries = []
    for index, recording in enumerate(recordings):
        path = os.path.join(folder, "%03d.wav" % index)
        C.write_wav(path, recording.audio(rng, noise=False))
        entries.append({"file": path, "words": recording.words(), "starts": recording.starts(),
                        "seconds": round(recording.length, 3)})
    with open(manifest + ".tmp", "w") as handle:
        for entry in entries:
            handle.write(json.dumps(entry) + "\n")
    os.replace(manifest + ".tmp", manifest)
    return entries


def transcribe(build, files, vocabulary=None):
    command = [os.path.join(build, "tools", "TranscribeList", "open-asr-transcribe")]
    if vocabulary:
        command += ["--vocabulary", vocabulary]
    environment = dict(os.environ, OPENBLAS_NUM_THREADS=os.environ.get("OPENBLAS_NUM_THREADS", "1"))
    output = subprocess.run(command + ["-"], input="\n".join(files) + "\n", capture_output=True, text=True,
                            check=True, env=environment).stdout
    results = {}
    for line in output.splitlines():
        record = json.loads(line)
        results[record["file"]] = record
    return results


def word_error_rate(entries, results):
    errors = total = 0
    for entry in entries:
        errors += train.word_errors(entry["words"], words_of(results[entry["file"]]["text"]))
        total += len(entry["words"])
    return errors, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=100, help="recordings per condition (a fifth for long ones)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--skip-boosting", action="store_true")
    args = parser.parse_args()

    pool = train.load_manifest(args.data, "test")[:-train.PROGRESS_COUNT]
    report = {}
    sets = {}
    for index, condition in enumerate(C.CONDITIONS):
        rng = random.Random(SEED + index)
        count = max(1, args.count // 5) if condition == "long" else args.count
        entries = write_set(os.path.join(args.out, condition), [C.compose(condition, pool, rng) for _ in range(count)],
                            SEED + 10 + index)
        sets[condition] = entries
        results = transcribe(args.build, [e["file"] for e in entries])
        errors, total = word_error_rate(entries, results)
        report[condition] = {"recordings": len(entries), "words": total, "errors": errors,
                             "wer_percent": round(100.0 * errors / max(1, total), 2)}
        print(json.dumps({"condition": condition, **report[condition]}), flush=True)
        for entry in entries[:2]:
            print("   ref: " + " ".join(entry["words"]) + "\n   hyp: " + results[entry["file"]]["text"], flush=True)
        sets[condition + ".results"] = results

    if not args.skip_boosting:
        terms = names.terms()
        vocabulary = os.path.join(args.out, "terms.txt")
        with open(vocabulary, "w") as handle:
            handle.write("\n".join(terms) + "\n")
        lower = {t.lower() for t in terms}
        name_pool = train.load_manifest(args.data, "names")
        rng = random.Random(SEED + 50)
        recordings = [C.compose("lone", [record], rng) for record in name_pool]
        entries = write_set(os.path.join(args.out, "names"), recordings, SEED + 60)
        plain = transcribe(args.build, [e["file"] for e in entries])
        boosted = transcribe(args.build, [e["file"] for e in entries], vocabulary)

        def right(entry, results):
            term = next(w for w in entry["words"] if w in lower)
            return term in words_of(results[entry["file"]]["text"])

        without = sum(right(e, plain) for e in entries)
        with_vocabulary = sum(right(e, boosted) for e in entries)
        lone = sets["lone"]
        lone_boosted = transcribe(args.build, [e["file"] for e in lone], vocabulary)
        changed = sum(words_of(sets["lone.results"][e["file"]]["text"]) != words_of(lone_boosted[e["file"]]["text"])
                      for e in lone)
        report["boosting"] = {"sentences": len(entries), "terms": len(terms),
                              "right_without_percent": round(100.0 * without / max(1, len(entries)), 2),
                              "right_with_percent": round(100.0 * with_vocabulary / max(1, len(entries)), 2),
                              "sentences_without_terms": len(lone),
                              "changed_percent": round(100.0 * changed / max(1, len(lone)), 2)}
        print(json.dumps({"boosting": report["boosting"]}), flush=True)
    with open(os.path.join(args.out, "report.json"), "w") as handle:
        json.dump(report, handle, indent=1)


if __name__ == "__main__":
    main()
