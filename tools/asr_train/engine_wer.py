#!/usr/bin/python3
"""Word error rate of held-out recordings through the engine: each file is transcribed by
synth-asr-dictate (AsrManager on the file; longer than 15 s, through the chunked path) with the
bundles of a models folder.

    /usr/bin/python3 tools/asr_train/engine_wer.py BUILD_DIR MODELS_FOLDER MANIFEST.jsonl...

MODELS_FOLDER holds the v3 cache folder (build/SynthAsr/Models for the committed weights;
`build/tools/SynthAsrExport/synth-asr-export WEIGHTS FOLDER` writes one for other weights).
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402


def main():
    build, models, manifests = sys.argv[1], sys.argv[2], sys.argv[3:]
    program = os.path.join(build, "tools", "TryDictation", "synth-asr-dictate")
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    for manifest in manifests:
        records = train.load_manifest(os.path.dirname(manifest), os.path.basename(manifest)[:-len(".jsonl")])
        errors = total = skipped = 0
        for record in records:
            if record["duration"] < 1.0:
                skipped += 1  # the engine takes at least a second of audio
                continue
            run = subprocess.run([program, record["path"], models], capture_output=True, text=True, env=environment)
            if run.returncode != 0:
                sys.exit("%s failed on %s (status %d): %s" % (program, record["path"], run.returncode, run.stderr.strip()))
            output = run.stdout
            heard = next(line for line in output.splitlines() if line.startswith("heard:"))[len("heard:"):]
            # Case aside: the references spell "I'm" as written.
            errors += train.word_errors([w.lower() for w in record["words"]], heard.lower().split())
            total += len(record["words"])
        print(json.dumps({"set": manifest, "recordings": len(records) - skipped, "words": total, "errors": errors,
                          "wer": round(errors / max(1, total), 4)}), flush=True)


if __name__ == "__main__":
    main()
