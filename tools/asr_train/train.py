#!/usr/bin/python3
"""Trains the small token-and-duration recogniser on the synthesised sentences of make_data.py.

The loss is a token-and-duration cross-entropy over the decoding lattice with the word
alignment espeak-ng reports: a word is emitted on the encoder frame where it starts, and
every lattice cell near the path learns what the decoder must do there (blank and how many
frames to skip until the next word starts, or the pending word and the skip to the word
after it). Cells off the path are trained too, so a decode that lands a frame late still
finds its way.

Each training window is composed from the rendered sentences as conditions.py describes (a
sentence alone, a late start, pauses, several sentences, a chunk of a long recording, a
streaming window that continues from a carried decoder state), in the shares of --kinds. A
carried window's prediction network first runs over the words spoken before the window; only
the window's own words are trained. --init starts from a committed weights file, growing the
vocabulary when words.py has more words than the file (the trained rows keep their ids).

    OPENBLAS_NUM_THREADS=1 /usr/bin/python3 tools/asr_train/train.py DATA_DIR OUT_DIR --steps N [--threads T]
"""
import argparse
import json
import math
import os
import random
import sys
import time
import wave

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions  # noqa: E402
import model as M  # noqa: E402
from schedule import warmup_cosine  # noqa: E402
from transducer import lattice_losses, sampled_cells, word_errors  # noqa: E402,F401 (word_errors: engine_wer.py reads it here)
import weights_file  # noqa: E402
import words as vocab  # noqa: E402

SEED = 22
FRAME_SECONDS = M.HOP * M.SUBSAMPLING / M.SAMPLE_RATE
SAMPLES_PER_FRAME = M.HOP * M.SUBSAMPLING
DEV_COUNT = 120
# Longest composed window: whole encoder frames that fit the model's 15 s input.
LONGEST_SAMPLES = (M.MAX_SAMPLES // SAMPLES_PER_FRAME) * SAMPLES_PER_FRAME - SAMPLES_PER_FRAME


def read_wav(path):
    with wave.open(path, "rb") as handle:
        assert handle.getframerate() == M.SAMPLE_RATE and handle.getnchannels() == 1 and handle.getsampwidth() == 2
        data = handle.readframes(handle.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def load_manifest(data_dir, split):
    records = []
    path = os.path.join(data_dir, split + ".jsonl")
    # While the recipe renders a larger split, its growing manifest is the newer one.
    if os.path.exists(path + ".new") and (not os.path.exists(path) or
                                          os.path.getsize(path + ".new") > os.path.getsize(path)):
        path += ".new"
    with open(path) as handle:
        for line in handle:
            # The recipe may still be writing: its last line can be cut short.
            if line.endswith("\n"):
                records.append(json.loads(line))
    for record in records:
        record["path"] = os.path.join(data_dir, split, record["path"])
    return records


def emission_frames(starts, frames):
    """Encoder frame of each word's start, kept in order and inside the audio."""
    out, previous = [], 0
    for start in starts:
        frame = min(max(int(round(start / FRAME_SECONDS)), previous), frames - 2)
        out.append(frame)
        previous = frame
    return out


class Batch:
    pass


def utterance_of(record):
    return read_wav(record["path"]), record["words"], record["starts"]


def perturb_speed(audio, starts, factor, longest):
    """The audio played factor times as fast: tempo and pitch move together, as another voice
    would speak it. Nothing comes out longer than `longest` samples."""
    factor = max(factor, len(audio) / longest)
    length = min(longest, max(1, int(len(audio) / factor)))
    out = np.interp(np.arange(length) * factor, np.arange(len(audio)), audio).astype(np.float32)
    return out, [start / factor for start in starts]


def make_batch(records, ids_of, blank_class, rng, augment, speed_share=0.0, level_share=0.0):
    """A batch of manifest records (files) or of composed utterances (audio, words, starts, and for
    a carried window the words before it)."""
    examples = [utterance_of(r) if isinstance(r, dict) else r for r in records]
    contexts = [list(example[3]) if len(example) > 3 else [] for example in examples]
    examples = [example[:3] for example in examples]
    if augment and speed_share > 0:
        # Whole encoder frames: the batch is padded to them, and the encoder takes a window's worth.
        longest_perturbed = M.MAX_SAMPLES // SAMPLES_PER_FRAME * SAMPLES_PER_FRAME
        sped = []
        for audio, words, starts in examples:
            if rng.random() < speed_share:
                audio, starts = perturb_speed(audio, starts, rng.uniform(0.88, 1.12), longest_perturbed)
            sped.append((audio, words, starts))
        examples = sped
    records = [{"words": words, "starts": starts, "context": context}
               for (_, words, starts), context in zip(examples, contexts)]
    audios, frame_counts = [], []
    for audio, _, _ in examples:
        if augment and rng.random() < 0.5:
            snr = rng.uniform(15, 45)
            # The speech's power, not the window's: a window may be mostly silence.
            loud = audio[np.abs(audio) > 1e-3]
            power = float(np.mean(loud ** 2)) + 1e-9 if len(loud) else 1e-9
            audio = audio + np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(audio)).astype(
                np.float32) * math.sqrt(power / 10 ** (snr / 10))
        if augment and level_share > 0 and rng.random() < level_share:
            audio = M.level_perturbed(audio, rng)  # after the noise, which moves with it
        frames = -(-len(audio) // SAMPLES_PER_FRAME)
        audios.append(audio)
        frame_counts.append(frames)
    longest = max(frame_counts) * SAMPLES_PER_FRAME
    batch = Batch()
    batch.records = records
    batch.audio = torch.zeros(len(records), longest)
    for index, audio in enumerate(audios):
        batch.audio[index, :len(audio)] = torch.from_numpy(audio)
    batch.audio_length = torch.tensor([f * SAMPLES_PER_FRAME for f in frame_counts])
    batch.frames = frame_counts
    longest_words = max(len(r["context"]) + len(r["words"]) for r in records)
    batch.decoder_input = torch.full((len(records), longest_words + 1), blank_class, dtype=torch.long)
    cells = []
    batch.ids, batch.emits = [], []
    for b, record in enumerate(records):
        ids = [ids_of[w] for w in record["words"]]
        emits = emission_frames(record["starts"], frame_counts[b])
        batch.ids.append(ids)
        batch.emits.append(emits)
        # The prediction network reads the carried words first, as the state carried into a
        # streaming window has; the lattice starts after them, so they carry no loss.
        carried = [ids_of[w] for w in record["context"]]
        if carried or ids:
            batch.decoder_input[b, 1:len(carried) + len(ids) + 1] = torch.tensor(carried + ids)
        row_cells = sampled_cells(b, ids, emits, frame_counts[b], blank_class, rng, 3)
        cells += [(row, t, u + len(carried), token, duration) for row, t, u, token, duration in row_cells]
    cell_tensor = torch.tensor(cells, dtype=torch.long)
    batch.cell_b, batch.cell_t, batch.cell_u, batch.token, batch.duration = cell_tensor.unbind(1)
    return batch


def parse_kinds(text):
    shares = {}
    for part in text.split(","):
        name, share = part.split(":")
        if name not in conditions.KINDS:
            raise ValueError("unknown kind " + name)
        shares[name] = float(share)
    return shares


def composed_batches(records, batch_size, rng, shares):
    """Endless batches of composed windows, grouped by length so that padding stays small."""
    names, weights = list(shares), [shares[name] for name in shares]

    def draw():
        return utterance_of(rng.choice(records))

    while True:
        group = []
        for _ in range(batch_size * 8):
            example = conditions.training_example(rng.choices(names, weights)[0], draw, rng)
            if len(example[0]) > LONGEST_SAMPLES:
                example = conditions.crop(example, 0, LONGEST_SAMPLES)
            if example[1]:
                group.append(example)
        group.sort(key=lambda example: len(example[0]))
        chunks = [group[i:i + batch_size] for i in range(0, len(group), batch_size)]
        rng.shuffle(chunks)
        yield from chunks


def dev_windows(dev, kinds=("lone", "late", "pauses", "several", "chunk")):
    """Fixed progress windows per condition, composed from the progress sentences."""
    out = {}
    for kind in kinds:
        rng = random.Random(SEED + len(kind))
        examples = []
        for _ in range(24):
            example = conditions.training_example(kind, lambda: utterance_of(rng.choice(dev)), rng)
            if len(example[0]) > LONGEST_SAMPLES:
                example = conditions.crop(example, 0, LONGEST_SAMPLES)
            if example[1]:
                examples.append(example)
        out[kind] = examples
    return out


def init_from_weights(net, path, words):
    """Loads a committed weights file; rows of words it lacks start small, the blank and
    duration rows move behind the new words."""
    header, tensors = weights_file.read(path)
    trained = dict(M.SIZES, **header["sizes"])
    if trained["model_dim"] != net.sizes["model_dim"]:
        # A wider encoder starts computing what the narrower weights computed.
        tensors = M.widen_encoder(tensors, trained, dict(net.sizes, blocks=trained["blocks"]), SEED)
        print("encoder widened from %d to %d" % (trained["model_dim"], net.sizes["model_dim"]), flush=True)
    old_words = header["words"]
    if words[:len(old_words)] != old_words:
        raise ValueError("the weights' vocabulary is not a prefix of words.py's")
    old, new = len(old_words), len(words)
    state = net.state_dict()
    generator = torch.Generator().manual_seed(SEED)
    for name, value in tensors.items():
        target = state[name]
        if value.shape == target.shape:
            state[name] = value
            continue
        grown = target.clone()
        if name == "decoder.embed.weight":
            grown[:old] = value[:old]
            grown[new] = value[old]
            grown[old:new] = torch.randn(new - old, value.shape[1], generator=generator) * value[:old].std()
        elif name in ("joint.out.weight", "joint.out.bias"):
            grown[:old] = value[:old]
            grown[new:] = value[old:]
            # A new word starts as the mean of the trained words, lowered: never chosen over a
            # trained decision until training raises it, yet near enough to learn quickly.
            grown[old:new] = value[:old].mean(0) - (0.0 if name == "joint.out.weight" else 5.0)
        else:
            raise ValueError("cannot grow " + name)
        state[name] = grown
    net.load_state_dict(state)
    print("started from %s (step %s): %d words, now %d" % (path, header.get("steps"), old, new), flush=True)
    M.grow_blocks(net, header["sizes"]["blocks"])
    return header.get("steps") or 0


def batches(records, batch_size, rng):
    order = records[:]
    rng.shuffle(order)
    for start in range(0, len(order), batch_size * 16):
        group = sorted(order[start:start + batch_size * 16], key=lambda r: r["duration"])
        chunks = [group[i:i + batch_size] for i in range(0, len(group), batch_size)]
        rng.shuffle(chunks)
        yield from chunks


def mask_features(mel, frame_counts, rng, bands, width):
    """Masks of the normalised features (set to their mean, 0) for training: two runs of up to
    `bands` mel bands across the whole window, and about one run of up to `width` feature frames a
    second of each row's speech span. Time masks stay short: a window's words are trained on the
    frames where they start, and a masked short word would teach the network to make one up."""
    for row in range(mel.shape[0]):
        for _ in range(2):
            size = rng.randrange(bands + 1)
            start = rng.randrange(mel.shape[1] - size + 1)
            mel[row, start:start + size, :] = 0
        length = min(mel.shape[2], frame_counts[row] * M.SUBSAMPLING)
        for _ in range(length // 100):
            size = rng.randrange(width + 1)
            start = rng.randrange(max(1, length - size))
            mel[row, :, start:start + size] = 0
    return mel


def loss_of(net, batch, token_weight=1.0, augment=None):
    with torch.no_grad():
        mel = net.preprocessor.log_mel_fast(batch.audio)
        if augment:
            mel = mask_features(mel, batch.frames, *augment)
    encoded, _ = net.encoder(mel, M.mel_frames(batch.audio_length))
    return lattice_losses(net, encoded, batch, token_weight)


def greedy_decode(net, encoded, frames, max_symbols=10, context=()):
    """The engine's token-and-duration search for one utterance (no final-chunk flush), its
    decoder state carried over the `context` tokens first."""
    blank = net.joint.vocabulary_size
    encoder_projected = net.joint.encoder_in(encoded)
    state = None
    output, state = net.decoder(torch.tensor([[blank] + list(context)]), state)
    output = output[:, -1:]
    decoder_projected = net.joint.decoder_in(output[0, 0])
    t, emitted, symbols_on_frame, last_frame = 0, [], 0, -1
    while t < frames:
        tokens, durations = net.joint.logits(encoder_projected[t], decoder_projected)
        token, duration = int(tokens.argmax()), int(durations.argmax())
        if token == blank:
            duration = max(1, duration)
        elif duration == 0 and t == last_frame and symbols_on_frame > 0:
            duration = 1
        while token == blank and t + duration < frames:
            t += duration
            tokens, durations = net.joint.logits(encoder_projected[t], decoder_projected)
            token, duration = int(tokens.argmax()), int(durations.argmax())
            duration = max(1, duration) if token == blank else duration
        if t + duration >= frames:
            break
        emitted.append((token, t))
        output, state = net.decoder(torch.tensor([[token]]), state)
        decoder_projected = net.joint.decoder_in(output[0, 0])
        if t == last_frame:
            symbols_on_frame += 1
            if symbols_on_frame >= max_symbols:
                symbols_on_frame, last_frame = 0, -1
                t = min(frames - 1, t + duration + 1)
            else:
                t += duration
        else:
            symbols_on_frame, last_frame = 1, t
            t += duration
    return emitted


def evaluate(net, records, words, ids_of, blank_class):
    net.eval()
    errors = total = 0
    offsets = []
    with torch.no_grad():
        for start in range(0, len(records), 16):
            group = records[start:start + 16]
            batch = make_batch(group, ids_of, blank_class, random.Random(0), False)
            mel = net.preprocessor.log_mel_fast(batch.audio)
            encoded, _ = net.encoder(mel, M.mel_frames(batch.audio_length))
            for b, record in enumerate(batch.records):
                context = [ids_of[w] for w in record["context"]]
                emitted = greedy_decode(net, encoded[b], batch.frames[b], context=context)
                hypothesis = [words[token] for token, _ in emitted]
                errors += word_errors(record["words"], hypothesis)
                total += len(record["words"])
                if hypothesis == record["words"]:
                    offsets += [abs(frame * FRAME_SECONDS - s) for (_, frame), s in zip(emitted, record["starts"])]
    net.train()
    return errors / max(1, total), (max(offsets) if offsets else float("nan")), (
        float(np.mean(offsets)) if offsets else float("nan"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, default=0, help="optimiser steps (the schedule's length)")
    parser.add_argument("--budget-seconds", type=float, default=0,
                        help="instead of --steps: measure the first 50 steps and fit the schedule into this time")
    parser.add_argument("--batch", type=int, default=24)
    parser.add_argument("--lr", type=float, default=1.5e-3)
    parser.add_argument("--threads", type=int, default=3)
    parser.add_argument("--eval-every", type=int, default=500)
    parser.add_argument("--resume", action="store_true", help="continue from OUT_DIR/checkpoint.pt")
    parser.add_argument("--planned-before", type=int, default=100000,
                        help="with --resume and --budget-seconds: the schedule length until the budget is fitted")
    parser.add_argument("--token-weight", type=float, default=1.0,
                        help="weight of the cells whose target is a word, against blank cells")
    parser.add_argument("--rewarm", action="store_true",
                        help="with --resume: a new schedule from the resumed step, short warm-up to --lr then cosine")
    parser.add_argument("--sizes", default="{}", help="encoder sizes as JSON, over model.SIZES")
    parser.add_argument("--init", help="a committed weights file to start from (not with --resume)")
    parser.add_argument("--kinds", default="",
                        help="shares of composed windows, e.g. lone:1,late:1,pauses:1,several:1,chunk:1 "
                             "(none: every sentence alone, as first trained)")
    parser.add_argument("--feature-masks", default="",
                        help="BANDS,FRAMES: feature masks while training (two runs of up to BANDS mel bands, "
                             "about one run of up to FRAMES feature frames a second)")
    parser.add_argument("--speed-perturb", type=float, default=0.0,
                        help="share of training utterances played 0.88 to 1.12 times as fast")
    parser.add_argument("--level-perturb", type=float, default=0.0,
                        help="share of training windows whose level moves (model.LEVEL_RANGE_DB)")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = random.Random(SEED)
    masking = None
    if args.feature_masks:
        bands, frames = (int(value) for value in args.feature_masks.split(","))
        masking = (rng, bands, frames)
    np.random.seed(SEED)
    os.makedirs(args.out, exist_ok=True)

    words = vocab.vocabulary()
    ids_of = {word: index for index, word in enumerate(words)}
    blank_class = len(words)
    # The first sentences of the training split are kept aside to watch progress.
    records = load_manifest(args.data, "train")
    train, dev = records[DEV_COUNT:], records[:DEV_COUNT]

    sizes = dict(M.SIZES, **json.loads(args.sizes))
    net = M.Recogniser(len(words), sizes)
    if args.init:
        # The feature normalisation comes with the weights.
        init_from_weights(net, args.init, words)
    else:
        chosen = random.Random(SEED).sample(train, min(300, len(train)))
        net.preprocessor.fit_statistics(read_wav(record["path"]) for record in chosen)
    shares = parse_kinds(args.kinds) if args.kinds else None
    dev_sets = {"lone": dev}
    if shares:
        # The carried windows are watched only where they are trained, so the other runs print as before.
        dev_sets = dev_windows(dev, [kind for kind in conditions.KINDS if kind != "carried" or kind in shares])
    optimiser = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-3)
    if args.steps <= 0 and args.budget_seconds <= 0:
        parser.error("give --steps or --budget-seconds")
    planned = args.steps if args.steps > 0 else args.planned_before
    # The schedule's shape is kept in the checkpoint: a run that was rewarmed (or started from
    # weights, with its shorter warm-up) resumes on its own schedule, not on the plain one.
    schedule = {"warmup": 100 if args.init else 300, "start": 0, "base_rate": args.lr, "lr": args.lr,
                "rewarm": False}

    def learning_rate(step):
        if schedule["rewarm"]:
            # A new cosine from the resumed step; the factor scales the optimiser's recorded base rate.
            scale = schedule["lr"] / schedule["base_rate"]
            return scale * warmup_cosine(step, 100, planned, schedule["start"])
        return warmup_cosine(step, schedule["warmup"], planned)

    scheduler = torch.optim.lr_scheduler.LambdaLR(optimiser, learning_rate)
    step = 0
    checkpoint_path = os.path.join(args.out, "checkpoint.pt")
    if args.resume and os.path.exists(checkpoint_path):
        saved = torch.load(checkpoint_path)
        net.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        scheduler.load_state_dict(saved["scheduler"])
        step = saved["step"]
        rng.setstate(saved["rng"])
        if args.rewarm:
            schedule.update(start=step, base_rate=scheduler.base_lrs[0], lr=args.lr, rewarm=True)
        elif "schedule" in saved:
            schedule.update(saved["schedule"])
        print("resumed at step %d (schedule %s)" % (step, json.dumps(schedule)), flush=True)

    def save():
        state = {"model": net.state_dict(), "optimiser": optimiser.state_dict(), "scheduler": scheduler.state_dict(),
                 "step": step, "rng": rng.getstate(), "words": words, "sizes": sizes, "schedule": schedule}
        torch.save(state, checkpoint_path + ".tmp")
        os.replace(checkpoint_path + ".tmp", checkpoint_path)

    began = time.time()
    first_step = step
    window = []
    net.train()
    while step < planned:
        # Reread each pass: the recipe may still be adding sentences when training starts.
        train = load_manifest(args.data, "train")[DEV_COUNT:]
        print("pass over %d sentences" % len(train), flush=True)
        if shares:
            # A "pass" of composed windows: as many windows as there are sentences, a batch at a time.
            source = composed_batches(train, args.batch, rng, shares)
            groups = (next(source) for _ in range(max(1, len(train) // args.batch)))
        else:
            groups = batches(train, args.batch, rng)
        for group in groups:
            batch = make_batch(group, ids_of, blank_class, rng, True, args.speed_perturb, args.level_perturb)
            token_loss, duration_loss, accuracy = loss_of(net, batch, args.token_weight, masking)
            loss = token_loss + duration_loss
            optimiser.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            optimiser.step()
            scheduler.step()
            step += 1
            window.append((float(token_loss), float(duration_loss), float(accuracy)))
            if step % 25 == 0:
                mean = np.mean(window, axis=0)
                window = []
                print("step %d  %.0fs  lr %.2e  token %.4f  duration %.4f  token-acc %.3f" % (
                    step, time.time() - began, scheduler.get_last_lr()[0], *mean), flush=True)
            if step % 200 == 0:
                save()
            if step == first_step + 50 and args.steps <= 0:
                planned = step + int((args.budget_seconds - (time.time() - began)) / ((time.time() - began) / 50))
                print("schedule fitted to the budget: %d steps (reproduce with --steps %d)" % (planned, planned),
                      flush=True)
            if step % args.eval_every == 0 or step == planned:
                for kind, examples in dev_sets.items():
                    wer, worst, mean_offset = evaluate(net, examples, words, ids_of, blank_class)
                    print("eval step %d  dev %s WER %.4f  timing mean %.3fs max %.3fs" % (
                        step, kind, wer, mean_offset, worst), flush=True)
                # Every evaluated step is kept, so the final choice can be the best one rather than the last.
                torch.save({"model": net.state_dict(), "words": words, "steps": step, "sizes": sizes},
                           os.path.join(args.out, "evaluated-%d.pt" % step))
            if step >= planned:
                break
    save()
    torch.save({"model": net.state_dict(), "words": words, "steps": step, "sizes": sizes}, os.path.join(args.out, "final.pt"))
    print("done in %.0fs" % (time.time() - began), flush=True)


if __name__ == "__main__":
    main()
