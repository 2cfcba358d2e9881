#!/usr/bin/python3
"""Test fixtures of the small recogniser, from the held-out split and the committed weights.

- heldout/*.flac and heldout.json: held-out sentences (16 kHz FLAC), their words and the start
  of each word as espeak-ng reported it.
- dictation-sample.flac and .json: one sentence with a filler and a spoken comma, as a
  user would dictate it: 2 s of low noise before the speech and a pause after the comma (the
  sample of scripts/try-dictation and of the real-desktop dictation scene).
- conditions/<condition>/*.flac and conditions.json: the held-out sets of each dictation
  condition (make_data.py --sets, their "tests" half): late start, pauses, long recordings,
  natural sentences in a voice and at speeds training never used.
- parity.bin: inputs and PyTorch's outputs of the four networks on one held-out sentence, in
  the weights file's container (a JSON line naming float32 tensors, then their bytes), for the
  interpreter to match.

    /usr/bin/python3 tools/asr_train/make_fixtures.py DATA_DIR WEIGHTS FIXTURE_DIR [--count N] [--keep-heldout]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model as M  # noqa: E402
import train  # noqa: E402
import weights_file  # noqa: E402


def load_model(path):
    header, tensors = weights_file.read(path)
    net = M.Recogniser(len(header["words"]), header["sizes"])
    net.load_state_dict(tensors)
    net.eval()
    return header, net


def read_flac(path):
    """A FLAC fixture's samples, exactly as the 16-bit file they were made from."""
    raw = subprocess.run(["sox", "-q", path, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def write_tensors(path, tensors):
    table, chunks, offset = [], [], 0
    for name, value in tensors:
        array = np.ascontiguousarray(np.asarray(value, dtype=np.float32))
        data = array.astype("<f4").tobytes()
        table.append({"name": name, "shape": list(array.shape), "offset": offset, "bytes": len(data)})
        chunks.append(data)
        offset += len(data)
    with open(path, "wb") as handle:
        handle.write(json.dumps({"format": 1, "tensors": table}, separators=(",", ":")).encode() + b"\n")
        for data in chunks:
            handle.write(data)


def parity(net, audio, words_of_sentence, ids_of):
    """The four networks run exactly as the engine feeds them, on one sentence."""
    frames = -(-len(audio) // train.SAMPLES_PER_FRAME)
    audio_length = frames * train.SAMPLES_PER_FRAME
    signal = torch.zeros(1, M.MAX_SAMPLES)
    signal[0, :len(audio)] = torch.from_numpy(audio)
    # The audio itself is heldout/00.flac, padded by the test as the engine pads it.
    out = [("audio_length", np.array([audio_length], dtype=np.float32))]
    with torch.no_grad():
        mel, mel_length = net.preprocessor(signal, torch.tensor([audio_length]))
        encoded, encoder_length = net.encoder(mel, mel_length)
        out += [("mel", mel.numpy()), ("mel_length", mel_length.float().numpy()),
                # Only the frames of real audio: the rest never reach the decoder.
                ("encoder_valid", encoded[:, :int(encoder_length[0])].transpose(1, 2).numpy()),
                ("encoder_length", encoder_length.float().numpy())]
        # Decoder: the blank start, then the sentence's first words, each step from the last state.
        blank = net.joint.vocabulary_size
        state = (torch.zeros(2, 1, M.DECODER_WIDTH), torch.zeros(2, 1, M.DECODER_WIDTH))
        sequence = [M.BLANK_ID] + [ids_of[w] for w in words_of_sentence[:3]]
        decoder_outputs = []
        for step, token in enumerate(sequence):
            # Step k starts from the state step k-1 returned (zeros for the first).
            output, state = net.decoder(torch.tensor([[token]]), state)
            out += [("decoder%d.targets" % step, np.array([[token]], dtype=np.float32)),
                    ("decoder%d.decoder" % step, output[0].T[None].numpy()),
                    ("decoder%d.h_out" % step, state[0].numpy()), ("decoder%d.c_out" % step, state[1].numpy())]
            decoder_outputs.append(output[0, 0])
        # Joint: every valid frame against the first decoder output and a few against the later ones.
        cases = [(t, 0) for t in range(int(encoder_length[0]))] + [(t, u) for u in range(1, len(sequence))
                                                                    for t in range(0, int(encoder_length[0]), 7)]
        # Each row: encoder frame, decoder step (inputs taken from the tensors above), token id,
        # token probability, duration bin.
        decisions = []
        for t, u in cases:
            token, probability, duration = net.joint.decide(encoded[0, t], decoder_outputs[u])
            decisions.append([t, u, token, probability, duration])
        del blank
        out += [("joint.cases", np.array(decisions, dtype=np.float64))]
    return out


SAMPLE_WORDS = "um please send the report today comma thanks period".split()
SAMPLE_LEAD_IN = 2.0
SAMPLE_PAUSE = 1.2  # before "thanks"


def write_sample(fixtures):
    """The "Try it" sentence: espeak-ng's default American voice at 170 words a minute, after a
    lead-in of low noise and with a pause in the middle, as a user dictates."""
    import random

    import conditions
    import make_data
    path = os.path.join(fixtures, "dictation-sample.wav")
    record = make_data.render((path, SAMPLE_WORDS, "en-us", 170, 50, 50, 0.0, 0.5, 0.8))
    spoken = (train.read_wav(path), record["words"], record["starts"])
    spoken = conditions.pause_at(spoken, SAMPLE_WORDS.index("thanks"), SAMPLE_PAUSE)
    audio, words, starts = conditions.join([spoken], [], lead=SAMPLE_LEAD_IN)
    audio = audio + conditions.floor_noise(len(audio), random.Random(3))
    make_data.write_wav(path, audio)
    subprocess.run(["sox", "-q", path, "-C", "8", path[:-4] + ".flac"], check=True)
    os.remove(path)
    with open(os.path.join(fixtures, "dictation-sample.json"), "w") as handle:
        json.dump({"file": "dictation-sample.flac", "words": words, "starts": [round(s, 4) for s in starts]}, handle)
        handle.write("\n")


CONDITIONS = ("late", "pauses", "long", "natural")


def write_conditions(data, fixtures):
    """The "tests" half of each condition's held-out set, as FLAC with one manifest."""
    manifest = {}
    for name in CONDITIONS:
        folder = os.path.join(fixtures, "conditions", name)
        os.makedirs(folder, exist_ok=True)
        entries = []
        for record in train.load_manifest(os.path.join(data, "sets"), name + "-tests"):
            file = "conditions/%s/%s.flac" % (name, os.path.basename(record["path"])[:-4])
            subprocess.run(["sox", "-q", record["path"], "-C", "8", os.path.join(fixtures, file)], check=True)
            entries.append({"file": file, "words": record["words"], "starts": record["starts"],
                            "duration": record["duration"]})
        manifest[name] = entries
    with open(os.path.join(fixtures, "conditions.json"), "w") as handle:
        json.dump(manifest, handle, indent=1)
        handle.write("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("weights")
    parser.add_argument("fixtures")
    parser.add_argument("--count", type=int, default=60)
    parser.add_argument("--keep-heldout", action="store_true",
                        help="keep the committed lone held-out sentences (heldout/) and take the parity input from them")
    args = parser.parse_args()
    header, net = load_model(args.weights)
    ids_of = {word: index for index, word in enumerate(header["words"])}
    if args.keep_heldout:
        with open(os.path.join(args.fixtures, "heldout.json")) as handle:
            first = json.load(handle)[0]
        audio = read_flac(os.path.join(args.fixtures, first["file"]))
        first_words = first["words"]
    else:
        records = train.load_manifest(args.data, "test")[:args.count]
        os.makedirs(os.path.join(args.fixtures, "heldout"), exist_ok=True)
        manifest = []
        for index, record in enumerate(records):
            name = "heldout/%02d.flac" % index
            subprocess.run(["sox", "-q", record["path"], "-C", "8", os.path.join(args.fixtures, name)], check=True)
            manifest.append({"file": name, "words": record["words"], "starts": record["starts"],
                             "voice": record["voice"], "rate": record["rate"], "pitch": record["pitch"]})
        with open(os.path.join(args.fixtures, "heldout.json"), "w") as handle:
            json.dump(manifest, handle, indent=1)
            handle.write("\n")
        audio = train.read_wav(records[0]["path"])
        first_words = records[0]["words"]
    write_sample(args.fixtures)
    write_conditions(args.data, args.fixtures)
    write_tensors(os.path.join(args.fixtures, "parity.bin"), parity(net, audio, first_words, ids_of))
    print("fixtures written to", args.fixtures)


if __name__ == "__main__":
    main()
