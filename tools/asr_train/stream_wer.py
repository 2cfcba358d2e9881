#!/usr/bin/python3
"""Word errors of held-out recordings through the streaming recogniser, next to the offline
transcription of the same files: each file is run by synth-asr-stream (the default streaming
configuration, pushed in pieces as a microphone delivers them) with the bundles of a models
folder.

    /usr/bin/python3 tools/asr_train/stream_wer.py BUILD_DIR MODELS_FOLDER [--rate HZ] [--channels N]
        [--piece-ms MS] [--preset default|streaming] [--log FILE] MANIFEST.jsonl...

--rate and --channels convert each recording with sox (into a temporary folder) before it is
pushed; the offline transcription hears the converted file too. --log writes every file's
offline text, updates and streamed text.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402
from transducer import word_errors  # noqa: E402


def line_after(output, prefix):
    return next(line for line in output.splitlines() if line.startswith(prefix))[len(prefix):]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("models")
    parser.add_argument("manifests", nargs="+")
    parser.add_argument("--rate", type=int)
    parser.add_argument("--channels", type=int)
    parser.add_argument("--piece-ms", type=float, default=100.0)
    parser.add_argument("--log")
    parser.add_argument("--preset", choices=["default", "streaming"], default="default")
    args = parser.parse_args()
    program = os.path.join(args.build, "tools", "StreamingDictate", "synth-asr-stream")
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    log = open(args.log, "w") if args.log else None
    with tempfile.TemporaryDirectory() as scratch:
        for manifest in args.manifests:
            records = train.load_manifest(os.path.dirname(manifest), os.path.basename(manifest)[:-len(".jsonl")])
            total = offline_errors = stream_errors = skipped = 0
            for record in records:
                if record["duration"] < 1.0:
                    skipped += 1  # the offline path takes at least a second of audio
                    continue
                path = record["path"]
                if args.rate or args.channels:
                    converted = os.path.join(scratch, "pushed.wav")
                    subprocess.run(["sox", path, "-b", "32", "-e", "floating-point", converted]
                                   + (["rate", "-v", str(args.rate)] if args.rate else [])
                                   + (["channels", str(args.channels)] if args.channels else []), check=True)
                    path = converted
                output = subprocess.run([program, path, args.models, str(args.piece_ms), args.preset], check=True,
                                        capture_output=True, text=True, env=environment).stdout
                reference = [w.lower() for w in record["words"]]
                offline = line_after(output, "offline:").lower().split()
                streamed = line_after(output, "stream:").lower().split()
                offline_errors += word_errors(reference, offline)
                stream_errors += word_errors(reference, streamed)
                total += len(reference)
                if log:
                    log.write(json.dumps({"path": record["path"], "reference": " ".join(reference),
                                          "offline_errors": word_errors(reference, offline),
                                          "stream_errors": word_errors(reference, streamed)}) + "\n")
                    log.write(output + "\n")
                    log.flush()
            print(json.dumps({"set": os.path.basename(manifest), "recordings": len(records) - skipped,
                              "words": total, "offline_errors": offline_errors, "stream_errors": stream_errors,
                              "offline_wer": round(offline_errors / max(1, total), 4),
                              "stream_wer": round(stream_errors / max(1, total), 4)}), flush=True)


if __name__ == "__main__":
    main()
