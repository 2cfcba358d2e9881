#!/usr/bin/python3
"""Test fixtures of the small recogniser, from the held-out split and the committed weights.

- heldout/*.flac and heldout.json: held-out sentences (16 kHz FLAC), their words and the start
  of each word as espeak-ng reported it.
- dictation-sample.flac and .json: one sentence with a filler and a spoken comma, as a
  user would dictate it, for the README's "Try it" command.
- parity.bin: inputs and PyTorch's outputs of the four networks on one held-out sentence, in
  the weights file's container (a JSON line naming float32 tensors, then their bytes), for the
  interpreter to match.

    /usr/bin/python3 tools/asr_train/make_fixtures.py DATA_DIR WEIGHTS FIXTURE_DIR [--count N]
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


def write_sample(fixtures):
    """The "Try it" sentence: espeak-ng's default American voice at an ordinary pace."""
    import make_data
    path = os.path.join(fixtures, "dictation-sample.wav")
    record = make_data.render((path, SAMPLE_WORDS, "en-us", 160, 50, 50, 0.3, 0.5, 0.8))
    subprocess.run(["sox", "-q", path, "-C", "8", path[:-4] + ".flac"], check=True)
    os.remove(path)
    with open(os.path.join(fixtures, "dictation-sample.json"), "w") as handle:
        json.dump({"file": "dictation-sample.flac", "words": record["words"], "starts": record["starts"]}, handle)
        handle.write("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("weights")
    parser.add_argument("fixtures")
    parser.add_argument("--count", type=int, default=60)
    args = parser.parse_args()
    header, net = load_model(args.weights)
    ids_of = {word: index for index, word in enumerate(header["words"])}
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
    write_sample(args.fixtures)
    audio = train.read_wav(records[0]["path"])
    write_tensors(os.path.join(args.fixtures, "parity.bin"), parity(net, audio, records[0]["words"], ids_of))
    print("fixtures written to", args.fixtures)


if __name__ == "__main__":
    main()
