#!/usr/bin/python3
"""Trains the open-vocabulary recogniser (network.py) on recordings that conditions.py composes
from the utterance pool of make_data.py.

Token-and-duration cross-entropy over the decoding lattice as for the first recogniser
(tools/asr_train/train.py), on subword pieces: a word's pieces are emitted at frames spread
over the word in proportion to their letters (pieces of a short word share its frame, with a
duration of 0 between them); plus the CTC loss of the CTC head, which needs no alignment.
Checkpoints every 100 steps (OUT/checkpoint.pt, resumable with --resume) and weights of every
evaluated step (OUT/evaluated-N.pt).

    OPENBLAS_NUM_THREADS=1 nice -n 10 /usr/bin/python3 tools/asr_open/train.py DATA OUT --steps N [--resume]
"""
import argparse
import json
import math
import os
import random
import sys
import time

import numpy as np
import sentencepiece
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import conditions as C  # noqa: E402
import network  # noqa: E402


def first_recogniser_module(name):
    """A module of the first recogniser's recipe (tools/asr_train), loaded from its file: some of
    its names (conditions, train) are this recipe's too."""
    import importlib.util
    found = importlib.util.spec_from_file_location("closed_" + name, os.path.join(HERE, "..", "asr_train", name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# The lattice targets and word errors, and the learning-rate schedule, of the first recipe.
_transducer = first_recogniser_module("transducer")
word_errors = _transducer.word_errors  # evaluate.py reads it here
warmup_cosine = first_recogniser_module("schedule").warmup_cosine

M = network.M
SEED = 53
FRAME_SECONDS = M.HOP * M.SUBSAMPLING / M.SAMPLE_RATE
SAMPLES_PER_FRAME = M.HOP * M.SUBSAMPLING
PROGRESS_COUNT = 60
SECONDS_PER_LETTER = 0.075


def load_manifest(data_dir, split):
    """The split's utterances; while the recipe is still writing, its lines so far count too."""
    records, seen = [], set()
    for name in (split + ".jsonl", split + ".jsonl.new"):
        path = os.path.join(data_dir, name)
        if not os.path.exists(path):
            continue
        with open(path) as handle:
            for line in handle:
                if not line.endswith("\n"):
                    continue
                record = json.loads(line)
                if record["path"] not in seen:
                    seen.add(record["path"])
                    records.append(record)
    return C.attach_files(records, data_dir, split)


class Pieces:
    def __init__(self, data_dir):
        self.sp = sentencepiece.SentencePieceProcessor(model_file=os.path.join(data_dir, "pieces.model"))
        self.pieces = [self.sp.id_to_piece(i) for i in range(self.sp.get_piece_size())]
        self.cache = {}

    def of_word(self, word):
        ids = self.cache.get(word)
        if ids is None:
            ids = self.cache[word] = self.sp.encode(word)
        return ids

    def text(self, ids):
        return "".join(self.pieces[i] for i in ids).replace("\u2581", " ").strip()


def piece_emissions(recording, pieces, frames):
    """(piece ids, emission frame of each) for a composed recording."""
    ids, emits = [], []
    words, starts, ends = recording.words(), recording.starts(), recording.ends()
    rates = [r["rate"] for _, r in recording.parts for _ in r["words"]]
    previous = 0
    for index, word in enumerate(words):
        word_ids = pieces.of_word(word)
        following = starts[index + 1] if index + 1 < len(words) and starts[index + 1] < ends[index] else ends[index]
        span = min(following - starts[index], SECONDS_PER_LETTER * len(word) * 175.0 / rates[index])
        letters = 0
        for piece in word_ids:
            at = starts[index] + 0.85 * span * letters / max(1, len(word))
            frame = min(max(int(at / FRAME_SECONDS), previous), frames - 2)
            ids.append(piece)
            emits.append(frame)
            previous = frame
            letters += len(pieces.pieces[piece].lstrip("\u2581"))
    return ids, emits


class Batch:
    pass


def make_batch(recordings, pieces, blank_class, rng, augment):
    audios = [r.audio(rng) if augment else r.audio(rng, noise=False) for r in recordings]
    frame_counts = []
    for index, audio in enumerate(audios):
        if augment and rng.random() < 0.3:
            audios[index] = audio = M.level_perturbed(audio, rng)
        if augment and rng.random() < 0.3:
            snr = rng.uniform(15, 45)
            power = float(np.mean(audio ** 2)) + 1e-9
            audios[index] = audio + np.random.default_rng(rng.randrange(1 << 30)).standard_normal(len(audio)).astype(
                np.float32) * math.sqrt(power / 10 ** (snr / 10))
        frame_counts.append(-(-len(audio) // SAMPLES_PER_FRAME))
    # The engine's window holds 240000 samples (188 encoder frames); the last frame is partial.
    longest = min(max(frame_counts) * SAMPLES_PER_FRAME, M.MAX_SAMPLES)
    batch = Batch()
    batch.audio = torch.zeros(len(recordings), longest)
    for index, audio in enumerate(audios):
        batch.audio[index, :len(audio)] = torch.from_numpy(audio[:longest])
    batch.audio_length = torch.tensor([min(f * SAMPLES_PER_FRAME, M.MAX_SAMPLES) for f in frame_counts])
    batch.frames = frame_counts
    batch.ids, batch.emits, cells = [], [], []
    for b, recording in enumerate(recordings):
        ids, emits = piece_emissions(recording, pieces, frame_counts[b])
        batch.ids.append(ids)
        batch.emits.append(emits)
        cells += _transducer.sampled_cells(b, ids, emits, frame_counts[b], blank_class, rng, 2)
    longest_ids = max(len(i) for i in batch.ids)
    batch.decoder_input = torch.full((len(recordings), longest_ids + 1), blank_class, dtype=torch.long)
    batch.targets = torch.zeros(len(recordings), max(1, longest_ids), dtype=torch.long)
    for b, ids in enumerate(batch.ids):
        batch.decoder_input[b, 1:len(ids) + 1] = torch.tensor(ids)
        batch.targets[b, :len(ids)] = torch.tensor(ids)
    batch.target_lengths = torch.tensor([len(i) for i in batch.ids])
    cell_tensor = torch.tensor(cells, dtype=torch.long)
    batch.cell_b, batch.cell_t, batch.cell_u, batch.token, batch.duration = cell_tensor.unbind(1)
    return batch


def ctc_emission_frames(log_probs, ids, blank):
    """The first frame of each piece on the CTC head's most likely path through ids (Viterbi over
    log_probs [T, V+1]), or None when no path of T frames holds them."""
    frames, count = log_probs.shape[0], len(ids)
    if count == 0:
        return []
    labels = np.full(2 * count + 1, blank)
    labels[1::2] = ids
    states = len(labels)
    skip = np.zeros(states, bool)
    skip[3::2] = np.asarray(ids[1:]) != np.asarray(ids[:-1])
    unreachable = -1e30
    best = np.full(states, unreachable)
    best[0], best[1] = log_probs[0, blank], log_probs[0, ids[0]]
    back = np.zeros((frames, states), np.int8)
    padding = np.full(2, unreachable)
    for t in range(1, frames):
        shifted = np.concatenate((padding, best))
        moves = np.stack((best, shifted[1:-1], np.where(skip, shifted[:-2], unreachable)))
        choice = moves.argmax(0)
        best = moves[choice, np.arange(states)] + log_probs[t, labels]
        back[t] = choice
    state = states - 1 if states == 1 or best[-1] >= best[-2] else states - 2
    if best[state] < unreachable / 2:
        return None
    first = [0] * count
    for t in range(frames - 1, -1, -1):
        if state % 2 == 1:
            first[state // 2] = t
        state -= back[t, state]
    return first


def realign(batch, log_probs, frames, blank_class, rng, slack=(2, 4)):
    """Moves each piece's emission frame to where the CTC head places it (within slack frames
    before or after the letter-proportional frame, in order), and draws the lattice cells again."""
    cells = []
    for b, (ids, prior) in enumerate(zip(batch.ids, batch.emits)):
        count = int(frames[b])
        aligned = ctc_emission_frames(log_probs[b, :count].numpy(), ids, blank_class)
        emits, previous = [], 0
        for index, frame in enumerate(aligned if aligned is not None else prior):
            frame = min(max(frame, prior[index] - slack[0]), prior[index] + slack[1])
            frame = min(max(frame, previous), count - 2)
            emits.append(frame)
            previous = frame
        cells += _transducer.sampled_cells(b, ids, emits, count, blank_class, rng, 2)
    cell_tensor = torch.tensor(cells, dtype=torch.long)
    batch.cell_b, batch.cell_t, batch.cell_u, batch.token, batch.duration = cell_tensor.unbind(1)


def loss_of(net, batch, token_weight, align_rng=None):
    """The losses of a batch; with align_rng, the lattice targets follow the CTC head's alignment."""
    with torch.no_grad():
        mel = net.preprocessor.log_mel_fast(batch.audio)
    encoded, frames = net.encoder(mel, M.mel_frames(batch.audio_length))
    blank = net.joint.vocabulary_size
    log_probs = F.log_softmax(net.ctc(encoded), dim=-1)  # [B, T, V+1]
    if align_rng is not None:
        realign(batch, log_probs.detach(), frames, blank, align_rng)
    token_loss, duration_loss, accuracy = _transducer.lattice_losses(net, encoded, batch, token_weight)
    ctc_loss = F.ctc_loss(log_probs.transpose(0, 1), batch.targets, frames, batch.target_lengths, blank=blank,
                          reduction="mean", zero_infinity=True)
    return token_loss, duration_loss, ctc_loss, accuracy


def greedy_decode(net, encoded, frames, max_symbols=10):
    """The engine's token-and-duration search for one recording of at most one window."""
    blank = net.joint.vocabulary_size
    encoder_projected = net.joint.encoder_in(encoded)
    output, state = net.decoder(torch.tensor([[blank]]), None)
    decoder_projected = net.joint.decoder_in(output[0, 0])
    t, emitted, symbols_on_frame, last_frame = 0, [], 0, -1
    while t < frames:
        tokens, durations = net.joint.logits(encoder_projected[t], decoder_projected)
        token, duration = int(tokens.argmax()), int(durations.argmax())
        if token == blank:
            t += max(1, duration)
            continue
        emitted.append(token)
        output, state = net.decoder(torch.tensor([[token]]), state)
        decoder_projected = net.joint.decoder_in(output[0, 0])
        if t == last_frame:
            symbols_on_frame += 1
        else:
            symbols_on_frame, last_frame = 1, t
        if symbols_on_frame >= max_symbols:
            symbols_on_frame, last_frame = 0, -1
            duration = max(1, duration)
        t += duration
    return emitted


def ctc_greedy(net, encoded, frames):
    best = net.ctc(encoded[:frames]).argmax(-1).tolist()
    blank = net.joint.vocabulary_size
    out, previous = [], blank
    for token in best:
        if token != blank and token != previous:
            out.append(token)
        previous = token
    return out


def evaluate(net, recordings, pieces, show=0):
    """(TDT word error rate, CTC word error rate) of PyTorch's greedy searches."""
    net.eval()
    errors = ctc_errors = total = 0
    with torch.no_grad():
        for start in range(0, len(recordings), 8):
            group = recordings[start:start + 8]
            batch = make_batch(group, pieces, net.joint.vocabulary_size, random.Random(0), False)
            mel = net.preprocessor.log_mel_fast(batch.audio)
            encoded, frames = net.encoder(mel, M.mel_frames(batch.audio_length))
            for b, recording in enumerate(group):
                reference = recording.words()
                hypothesis = pieces.text(greedy_decode(net, encoded[b], int(frames[b]))).split()
                errors += word_errors(reference, hypothesis)
                ctc_errors += word_errors(reference, pieces.text(ctc_greedy(net, encoded[b], int(frames[b]))).split())
                total += len(reference)
                if start + b < show:
                    print("  ref: %s\n  hyp: %s" % (" ".join(reference), " ".join(hypothesis)), flush=True)
    net.train()
    return errors / max(1, total), ctc_errors / max(1, total)


def progress_set(data_dir):
    """Recordings the progress figures read: the last held-out utterances, lone and late
    (the engine's evaluation, evaluate.py, reads the others)."""
    pool = load_manifest(data_dir, "test")[-PROGRESS_COUNT:]
    rng = random.Random(SEED + 7)
    return [C.compose(c, pool, rng) for c in ("lone", "late", "several") for _ in range(PROGRESS_COUNT // 3)]


def read_weights(path):
    """(header, tensors) of a weights file, through the first recogniser's reader."""
    return first_recogniser_module("weights_file").read(path)


# What --encoder-from takes of the first recogniser's weights.
ENCODER_PARTS = ("preprocessor.", "encoder.", "joint.encoder_in.")


def load_deeper(net, tensors, trained, sizes, parts=("",)):
    """Loads weights of the sizes `trained` into `net` of the sizes `sizes`, whose encoder may be
    deeper (only "blocks" may be larger: the blocks the weights lack begin as the identity). Every
    tensor of `net` under the name prefixes `parts` must come from the weights, but for new blocks."""
    if dict(trained, blocks=sizes["blocks"]) != sizes or trained["blocks"] > sizes["blocks"]:
        sys.exit("the weights have the sizes %s; give them with --sizes (only \"blocks\" may be larger)"
                 % json.dumps(trained))
    missing, unexpected = net.load_state_dict(tensors, strict=False)
    if unexpected or any(name.startswith(parts) and not name.startswith("encoder.blocks.") for name in missing):
        sys.exit("the weights do not fit the network: missing %s, unexpected %s" % (missing, unexpected))
    network.M.grow_blocks(net, trained["blocks"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("out")
    parser.add_argument("--steps", type=int, required=True, help="the schedule's length in optimiser steps")
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--warmup", type=int, default=500)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--eval-every", type=int, default=500)
    parser.add_argument("--ctc-weight", type=float, default=0.5)
    parser.add_argument("--token-weight", type=float, default=2.0)
    parser.add_argument("--align", choices=("letters", "ctc"), default="letters",
                        help="where the lattice targets emit a piece: spread over its word by letters, or where "
                             "the CTC head's most likely path puts it (near the letters' frame)")
    parser.add_argument("--resume", action="store_true", help="continue from OUT/checkpoint.pt")
    parser.add_argument("--init-from", default="",
                        help="start from a committed weights file (export_weights.py) at its step, with a fresh "
                             "optimiser and a rewarmed schedule: how a new machine resumes")
    parser.add_argument("--encoder-from", default="",
                        help="a new run whose preprocessor and encoder start as those of the first recogniser's "
                             "weights (tools/asr_train), which learnt the same voices' sounds; the decoder, joint "
                             "and CTC head over the pieces start afresh")
    parser.add_argument("--rewarm", action="store_true",
                        help="with --resume: a new schedule from the resumed step (100-step warm-up to --lr, cosine)")
    parser.add_argument("--sizes", default="{}", help="encoder sizes as JSON, over network.SIZES")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(SEED)
    rng = random.Random(SEED)
    os.makedirs(args.out, exist_ok=True)
    pieces = Pieces(args.data)
    vocabulary = len(pieces.pieces)
    sizes = dict(network.SIZES, **json.loads(args.sizes))
    net = network.OpenRecogniser(vocabulary, sizes)
    pool = load_manifest(args.data, "train")
    chosen = random.Random(SEED).sample(pool, min(300, len(pool)))
    net.preprocessor.fit_statistics(C.read_wav(record["file"]) for record in chosen)
    optimiser = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-3)
    schedule = {"start": 0, "planned": args.steps, "rewarm": False}

    def learning_rate(step):
        if schedule["rewarm"]:
            return warmup_cosine(step, 100, schedule["planned"], schedule["start"])
        return warmup_cosine(step, args.warmup, schedule["planned"])

    scheduler = torch.optim.lr_scheduler.LambdaLR(optimiser, learning_rate)
    step = 0
    checkpoint_path = os.path.join(args.out, "checkpoint.pt")
    if args.resume and os.path.exists(checkpoint_path):
        saved = torch.load(checkpoint_path)
        net.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        step = saved["step"]
        rng.setstate(saved["rng"])
        if args.rewarm:
            schedule.update(start=step, rewarm=True)
        elif "schedule" in saved:
            # A run that was rewarmed or started from weights goes on along its own schedule (to
            # this command's --steps); on the plain one it would drop to a fraction of its rate.
            schedule.update(start=saved["schedule"]["start"], rewarm=saved["schedule"]["rewarm"])
        for group in optimiser.param_groups:
            group["initial_lr"] = args.lr
        scheduler = torch.optim.lr_scheduler.LambdaLR(optimiser, learning_rate, last_epoch=step - 1)
        print("resumed at step %d (schedule %s)" % (step, json.dumps(schedule)), flush=True)
    elif args.init_from:
        header, tensors = read_weights(args.init_from)
        if header["pieces"] != pieces.pieces:
            sys.exit("the weights were trained over other pieces than DATA/pieces.model")
        load_deeper(net, tensors, dict(header["sizes"]), sizes)
        step = header["steps"]
        schedule.update(start=step, rewarm=True)
        for group in optimiser.param_groups:
            group["initial_lr"] = args.lr
        scheduler = torch.optim.lr_scheduler.LambdaLR(optimiser, learning_rate, last_epoch=step - 1)
        print("started from %s at step %d" % (args.init_from, step), flush=True)
    elif args.encoder_from:
        header, tensors = read_weights(args.encoder_from)
        trained = dict(network.M.SIZES, **header["sizes"])
        # The feature normalisation comes with the encoder that learnt on it.
        taken = {name: value for name, value in tensors.items() if name.startswith(ENCODER_PARTS)}
        load_deeper(net, taken, trained, sizes, ENCODER_PARTS)
        print("encoder from %s (%d blocks)" % (args.encoder_from, trained["blocks"]), flush=True)

    def weights():
        return {"model": net.state_dict(), "pieces": pieces.pieces, "steps": step, "sizes": sizes}

    def save():
        state = dict(weights(), optimiser=optimiser.state_dict(), step=step, rng=rng.getstate(), schedule=schedule)
        torch.save(state, checkpoint_path + ".tmp")
        os.replace(checkpoint_path + ".tmp", checkpoint_path)

    progress = progress_set(args.data)
    began, window = time.time(), []
    net.train()
    while step < args.steps:
        if step % 200 == 0:
            pool = load_manifest(args.data, "train")  # the recipe may still be adding utterances
        group = [C.compose(C.training_condition(rng), pool, rng) for _ in range(args.batch)]
        batch = make_batch(group, pieces, vocabulary, rng, True)
        token_loss, duration_loss, ctc_loss, accuracy = loss_of(net, batch, args.token_weight,
                                                                rng if args.align == "ctc" else None)
        loss = token_loss + duration_loss + args.ctc_weight * ctc_loss
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        optimiser.step()
        scheduler.step()
        step += 1
        window.append((float(token_loss), float(duration_loss), float(ctc_loss), float(accuracy)))
        if step % 25 == 0:
            mean = np.mean(window, axis=0)
            window = []
            print("step %d  %.0fs  pool %d  lr %.2e  token %.4f  duration %.4f  ctc %.4f  token-acc %.3f" % (
                step, time.time() - began, len(pool), scheduler.get_last_lr()[0], *mean), flush=True)
        if step % 100 == 0:
            save()
        if step % args.eval_every == 0 or step == args.steps:
            wer, ctc_wer = evaluate(net, progress, pieces, show=2)
            print("eval step %d  progress WER %.4f  CTC WER %.4f" % (step, wer, ctc_wer), flush=True)
            torch.save(weights(), os.path.join(args.out, "evaluated-%d.pt" % step))
    save()
    print("done in %.0fs" % (time.time() - began), flush=True)


if __name__ == "__main__":
    main()
