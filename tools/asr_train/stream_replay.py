#!/usr/bin/python3
"""Replays the streaming recogniser's windows of one recording in torch, with the decoder
state carried from window to window as the engine carries it (LSTM state, last token, cached
prediction output, frame overshoot), and compares every window's tokens and frames with the
engine's (synth-asr-stream ... windows). Tells whether a streaming result comes from the
engine or from the network.

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/asr_train/stream_replay.py WEIGHTS AUDIO.wav \\
        [--preset streaming|default] [--engine WINDOWS.txt] [--carry full|token|none]

--carry token keeps the last token but zeroes the LSTM state and the cached output between
windows; none starts every window afresh (both for comparison only: the engine carries all).
"""
import argparse
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import model as M  # noqa: E402
import train  # noqa: E402

FRAME = 1280
CONTINUATION_START_FRAME = 25
MAX_SYMBOLS_PER_STEP = 10
MAX_TOKENS_PER_WINDOW = 150
CONSECUTIVE_BLANK_LIMIT = 5
PROJECTION_RESET_TOKENS = (7883, 7952, 7948)
PRESETS = {"default": (15.0, 10.0, 2.0), "streaming": (11.0, 2.0, 2.0)}


def windows(total, chunk, left, right):
    """(start, end, is_last) of every window the recogniser cuts from `total` samples."""
    centre = 0
    while centre + chunk + right <= total:
        yield max(0, centre - left), centre + chunk + right, False
        centre += chunk
    while centre < total:
        end = min(total, centre + chunk)
        yield max(0, centre - left), end, end >= total
        centre = end


class State:
    def __init__(self):
        self.lstm = None            # (h, c), None for zeroed
        self.last_token = None
        self.prediction = None      # cached prediction-network output
        self.time_jump = None


class Decoder:
    def __init__(self, net):
        self.net = net
        self.blank = M.BLANK_ID

    def predict(self, token, state):
        output, state.lstm = self.net.decoder(torch.tensor([[token]]), state.lstm)
        return output[0, 0]

    def joint(self, encoded, frame, prediction):
        return self.net.joint.decide(encoded[frame], prediction)

    def decode(self, encoded, encoder_length, original_length, state, is_last, context=0, offset=0):
        """The engine's token-and-duration search over one pass, `state` read and advanced."""
        if encoder_length < 2:
            return []
        if state.time_jump is None:
            t = context
        elif state.time_jump == 0 and context == 0:
            t = CONTINUATION_START_FRAME
        else:
            t = max(0, state.time_jump + context)
        frame_count = min(math.ceil(original_length / FRAME), encoder_length)
        if t >= frame_count:
            return []
        frame_at = lambda time: min(frame_count - 1, time)  # noqa: E731
        if state.last_token is None and state.prediction is None:
            state.lstm = None
            state.prediction = self.predict(self.blank, state)

        def projection(token):
            return state.prediction if state.prediction is not None else self.predict(token, state)

        emitted = []

        def emit(token, frame):
            emitted.append((token, frame + offset))
            state.prediction = self.predict(token, state)

        emitted_count, symbols_on_frame, last_emission, last_token = 0, 0, -1, state.last_token
        time_after = t
        while t < frame_count:
            current = projection(self.blank if last_token is None else last_token)
            token, _, bin_ = self.joint(encoded, frame_at(t), current)
            duration = M.DURATIONS[bin_]
            if token == self.blank:
                duration = max(1, duration)
            elif duration == 0 and t == last_emission and symbols_on_frame > 0:
                duration = 1
            while token == self.blank and t + duration < frame_count:
                t += duration
                token, _, bin_ = self.joint(encoded, frame_at(t), current)  # the network does not run
                duration = max(1, M.DURATIONS[bin_]) if token == self.blank else M.DURATIONS[bin_]
            if t + duration >= frame_count:
                t += duration
                time_after = t
                break
            emitted_count += 1
            if emitted_count > MAX_TOKENS_PER_WINDOW:
                time_after = t + duration
                break
            emit(token, t)
            last_token = token
            force = False
            if t == last_emission:
                symbols_on_frame += 1
                if symbols_on_frame >= MAX_SYMBOLS_PER_STEP:
                    force = True
                else:
                    t += duration
            else:
                symbols_on_frame, last_emission = 1, t
                t += duration
            if force:
                symbols_on_frame, last_emission = 0, -1
                t = min(frame_count - 1, t + duration + 1)
            time_after = t
        if is_last:
            flush, blanks = time_after, 0
            feed = self.blank if last_token is None else last_token
            last_readable = encoder_length - 1
            for step in range(MAX_SYMBOLS_PER_STEP):
                if blanks >= CONSECUTIVE_BLANK_LIMIT:
                    break
                prediction = projection(feed)
                frame = [min(last_readable, flush), min(last_readable, frame_count - 1),
                         min(last_readable, max(0, frame_count - 2))][step % 3]
                token, _, bin_ = self.joint(encoded, frame, prediction)
                if token != self.blank:
                    emit(token, min(frame_count - 1, flush))
                    blanks, feed = 0, token
                else:
                    blanks += 1
                flush = min(frame_count, flush + max(1, M.DURATIONS[bin_]))
            state.prediction = None
        state.last_token = last_token
        if last_token in PROJECTION_RESET_TOKENS:
            state.prediction = None
        state.time_jump = None if is_last else time_after - frame_count
        return emitted


def encode(net, samples, original_length):
    padded = torch.zeros(1, max(M.MAX_SAMPLES, len(samples)))
    padded[0, :len(samples)] = torch.from_numpy(samples)
    features, mel_length = net.preprocessor(padded, torch.tensor([original_length]))
    encoded, frames = net.encoder(features, mel_length)
    return encoded[0], int(frames[0])


def replay(net, samples, preset="streaming", carry="full"):
    """(index, start, end, is_last, emitted) of every window of the recording, decoded as the
    engine decodes it (carry "full"), or with less carried for comparison."""
    chunk, left, right = (int(seconds * M.SAMPLE_RATE) for seconds in PRESETS[preset])
    decoder, state, heard = Decoder(net), State(), False
    for index, (start, end, is_last) in enumerate(windows(len(samples), chunk, left, right)):
        if carry == "none":
            state = State()
        elif carry == "token":
            state.lstm, state.prediction = None, None
        if end - start > M.MAX_SAMPLES:
            sys.exit("window %d is longer than the model input: not replayed" % index)
        count = end - start
        frames = math.ceil(count / FRAME)
        length = frames * FRAME if not heard and frames * FRAME <= M.MAX_SAMPLES else count
        encoded, encoder_length = encode(net, samples[start:end], length)
        emitted = decoder.decode(encoded, encoder_length, length, state, is_last)
        heard = heard or bool(emitted)
        yield index, start, end, is_last, emitted


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("weights")
    parser.add_argument("audio")
    parser.add_argument("--preset", choices=sorted(PRESETS), default="streaming")
    parser.add_argument("--engine", help="synth-asr-stream's windows output for the same recording and preset")
    parser.add_argument("--carry", choices=["full", "token", "none"], default="full")
    args = parser.parse_args()
    torch.set_num_threads(1)
    net, words, _ = evaluate.load(args.weights)
    net.eval()
    samples = train.read_wav(args.audio)
    engine = []
    if args.engine:
        with open(args.engine) as handle:
            engine = [line.split(":", 1)[1].split() for line in handle if line.startswith("window ")]
    differing, text = 0, []
    with torch.no_grad():
        for index, start, end, is_last, emitted in replay(net, samples, args.preset, args.carry):
            ours = ["%d@%d" % pair for pair in emitted]
            text += [words[token] for token, _ in emitted if token < len(words)]
            same = ""
            if index < len(engine):
                same = "same" if engine[index] == ours else "DIFFERENT"
                differing += same == "DIFFERENT"
            print("window %d [%d, %d) %s tokens %d, first frame %s %s" % (
                index, start, end, "last" if is_last else "", len(emitted),
                emitted[0][1] if emitted else "-", same))
            if same == "DIFFERENT":
                print("  torch:  " + " ".join(ours))
                print("  engine: " + " ".join(engine[index]))
    print("windows differing from the engine: %d" % differing if engine else "")
    print("text (no duplicate removal): " + " ".join(text))


if __name__ == "__main__":
    main()
