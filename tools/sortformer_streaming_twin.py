#!/usr/bin/python3
"""PyTorch twin of a small streaming-diarizer network, run the way the streaming diarizer runs
it over a whole recording.

The network keeps the diarizer's model contract (inputs "chunk" [1, 112, 128], "spkcache"
[1, 188, 512], "fifo" [1, 40, 512] and their int32 lengths; outputs "speaker_preds",
"chunk_pre_encoder_embs_out", "chunk_pre_encoder_lengths_out") with small inner widths: a
pre-encoder that projects the mel bands and folds every 8 mel frames into one 512-wide
embedding, then a transformer block with clipped relative positions over the valid speaker
cache, FIFO and chunk frames (gathered to the front, the rest masked), and sigmoid speaker
heads. Weights and the recording come from the seeded generator of mil_ops_reference.py in
the order the C++ test draws them (nothing but the results is committed).

Around the network the twin follows the diarizer: the recording's log-mel frames
(nemo_mel_reference.py), chunks of 6 core frames with 1 frame of left and 7 of right
context, the core embeddings appended to the FIFO, the oldest FIFO frames moved into the
speaker cache on overflow (with the running mean of silent frames), and the cache compressed
back to 188 frames by its scores when it overflows. The recording is long enough for two
compressions. It is diarized as a whole recording (its mel frames computed at once); the
diarizer streamed in pieces of any size must give the same results, since every mel frame it
converts sees the samples of the whole stream around it.

    /usr/bin/python3 tools/sortformer_streaming_twin.py

writes Tests/Sources/Sonvale/Diarizer/Sortformer/Fixtures/streaming_twin.txt in the case
format of mil_ops_reference.py ("case <label> twin", "out ...", "end") and prints the
smallest margin of every decision the cache makes (probability thresholds, score ranks), so
that a rounding difference between the twin and the engine cannot flip one unnoticed.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mil_ops_reference import Fixture, Lcg, t  # noqa: E402
from nemo_mel_reference import filterbank, log_mel, window  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "Tests", "Sources", "Sonvale", "Diarizer", "Sortformer", "Fixtures")

torch.set_default_dtype(torch.float32)

# The default preset's geometry (what the model bundle "SortformerV2.mlmodelc" is built for).
SUB, MELS, EMB, SPK = 8, 128, 512, 4
CHUNK_LEN, LEFT, RIGHT, FIFO_LEN, CACHE_LEN, UPDATE_PERIOD, SIL_PER_SPK = 6, 1, 7, 40, 188, 31, 3
CHUNK_MEL = (CHUNK_LEN + LEFT + RIGHT) * SUB  # 112
CHUNK_FRAMES = CHUNK_MEL // SUB  # 14
ROWS = CACHE_LEN + FIFO_LEN + CHUNK_FRAMES  # 242
SILENCE_THRESHOLD, SCORE_FLOOR, BOOST_LATEST = np.float32(0.2), np.float32(0.25), np.float32(0.05)
STRONG_RATE, WEAK_RATE, MIN_POS_RATE = np.float32(0.75), np.float32(1.5), np.float32(0.5)
LN2 = np.float32(0.6931472)

# The network's own widths and the recording.
NET = dict(P=8, W=16, H=2, R=4, FF=32, head_bias=-6.0, gate_gain=100.0, gate_centre=-0.1)
STRETCHES = [(0.02, 40000), (1.0, 60000), (0.2, 50000), (2.0, 70000), (0.05, 40000), (0.6, 110000)]


class Network:
    def __init__(self, g):
        c = NET
        P, W, R, FF = c["P"], c["W"], c["R"], c["FF"]
        dh = W // c["H"]
        def w(shape, scale): return t(g.values(shape, scale))
        self.wm, self.bm = w((P, MELS), 0.1), w((P,), 0.5)
        self.we, self.be = w((EMB, P * SUB), 0.5), w((EMB,), 0.5)
        self.wi, self.bi = w((W, EMB), 0.25), w((W,), 0.5)
        self.wq, self.bq, self.wk, self.bk, self.wv, self.bv = (w(s, 0.5) for s in [(W, W), (W,)] * 3)
        self.rel = w((2 * R + 1, dh), 0.5)
        self.wo, self.bo = w((W, W), 0.5), w((W,), 0.5)
        self.g1, self.n1 = t(1.0 + g.values((W,), 0.25)), w((W,), 0.5)
        self.w1, self.b1, self.w2, self.b2 = w((FF, W), 0.5), w((FF,), 0.5), w((W, FF), 0.5), w((W,), 0.5)
        self.g2, self.n2 = t(1.0 + g.values((W,), 0.25)), w((W,), 0.5)
        self.wh, self.bh = w((SPK, W), 4.0), t(g.values((SPK,), 0.5) + np.float32(c["head_bias"]))

    def __call__(self, chunk, chunk_length, cache, cache_length, fifo, fifo_length):
        """Inputs padded to their full shapes; returns (predictions [242, 4], embeddings [14, 512], frames)."""
        c = NET
        W, H, R = c["W"], c["H"], c["R"]
        dh = W // H
        with torch.no_grad():
            mel = F.relu(F.linear(t(chunk), self.wm, self.bm))  # [112, P]
            embs = F.linear(mel.reshape(CHUNK_FRAMES, SUB * c["P"]), self.we, self.be)  # [14, 512]
            frames = (chunk_length + SUB - 1) // SUB
            rows = torch.cat([t(cache), t(fifo), embs])  # [242, 512]
            pos = torch.arange(ROWS)
            cq = cache_length + fifo_length
            index = torch.where(pos >= cq, pos - cq + CACHE_LEN + FIFO_LEN,
                                torch.where(pos >= cache_length, pos - cache_length + CACHE_LEN, pos))
            gathered = rows[torch.clamp(index, max=ROWS - 1)]  # [242, 512]
            # Loud frames (a higher mean embedding) open the speaker heads, quiet ones close them.
            gate = (gathered.mean(dim=1, keepdim=True) - c["gate_centre"]) * c["gate_gain"]
            x = F.linear(gathered, self.wi, self.bi)[None]  # [1, 242, W]
            mask = torch.where(pos < cq + frames, 0.0, -1e9)

            def heads(z): return z.reshape(1, ROWS, H, dh).transpose(1, 2)
            q, k, v = heads(F.linear(x, self.wq, self.bq)), heads(F.linear(x, self.wk, self.bk)), heads(F.linear(x, self.wv, self.bv))
            distance = torch.clamp(pos[None, :] - pos[:, None], -R, R) + R  # [i, j]: key j seen from query i
            positional = torch.einsum("bhid,ijd->bhij", q, self.rel[distance])
            att = torch.softmax((q @ k.transpose(-1, -2) + positional) * (1.0 / math.sqrt(dh)) + mask, dim=-1)
            ctx = (att @ v).transpose(1, 2).reshape(1, ROWS, W)
            x = F.layer_norm(x + F.linear(ctx, self.wo, self.bo), (W,), self.g1, self.n1, eps=1e-5)
            x = F.layer_norm(x + F.linear(F.relu(F.linear(x, self.w1, self.b1)), self.w2, self.b2), (W,), self.g2, self.n2, eps=1e-5)
            preds = torch.sigmoid(F.linear(x, self.wh, self.bh)[0] + gate)
        return preds.numpy(), embs.numpy(), int(frames)


class Margins:
    """The smallest distance of any cache decision from its threshold or from its rival."""

    def __init__(self):
        self.values = {}

    def note(self, what, margin):
        margin = float(abs(margin))
        if math.isfinite(margin):
            self.values[what] = min(self.values.get(what, math.inf), margin)


class Cache:
    """The streaming state and its update, in float32 as the engine computes it."""

    def __init__(self, margins):
        self.cache = np.zeros((0, EMB), np.float32)
        self.cache_preds = None
        self.fifo = np.zeros((0, EMB), np.float32)
        self.fifo_preds = None
        self.silence = np.zeros(EMB, np.float32)
        self.silent_frames = 0
        self.compressions = 0
        self.m = margins

    def update(self, preds, embs, a, b):
        c, q = len(self.cache), len(self.fifo)
        if q > 0:
            self.fifo_preds = preds[c:c + q].copy()
        h = len(embs) - a - b
        confirmed = preds[c + q + a:c + q + a + h]
        tentative = preds[c + q + a + h:c + q + a + h + b]
        self.fifo = np.concatenate([self.fifo, embs[a:a + h]])
        self.fifo_preds = confirmed.copy() if self.fifo_preds is None else np.concatenate([self.fifo_preds, confirmed])
        if len(self.fifo) > FIFO_LEN:
            m = min(len(self.fifo), max(UPDATE_PERIOD, len(self.fifo) - FIFO_LEN))
            leaving, leaving_preds = self.fifo[:m], self.fifo_preds[:m]
            self.update_silence(leaving, leaving_preds)
            self.fifo, self.fifo_preds = self.fifo[m:], self.fifo_preds[m:]
            self.cache = np.concatenate([self.cache, leaving])
            if self.cache_preds is not None:
                self.cache_preds = np.concatenate([self.cache_preds, leaving_preds])
            if len(self.cache) > CACHE_LEN:
                if self.cache_preds is None:
                    self.cache_preds = np.concatenate([preds[:c], leaving_preds])
                self.compress()
        return confirmed, tentative

    def update_silence(self, embs, preds):
        for f in range(len(embs)):
            total = np.float32(0)
            for s in range(SPK):
                total = np.float32(total + preds[f, s])
            self.m.note("silence sum vs threshold", total - SILENCE_THRESHOLD)
            if not total < SILENCE_THRESHOLD:
                continue
            k = np.float32(self.silent_frames)
            self.silence = ((self.silence * k + embs[f]) / (k + np.float32(1))).astype(np.float32)
            self.silent_frames += 1

    def compress(self):
        self.compressions += 1
        n, C, S = SPK, CACHE_LEN, SIL_PER_SPK
        T = len(self.cache)
        preds = self.cache_preds.astype(np.float32)
        budget = np.float32(C // n - S)
        strong_k, weak_k, min_pos = (int(np.float32(r * budget)) for r in (STRONG_RATE, WEAK_RATE, MIN_POS_RATE))

        u = np.log(np.maximum(preds, SCORE_FLOOR)).astype(np.float32)
        v = np.log1p(-np.minimum(np.maximum(preds, np.float32(0)), np.float32(1) - SCORE_FLOOR)).astype(np.float32)
        scores = (u - v + LN2).astype(np.float32)
        for f in range(T):
            total = np.float32(0)
            for s in range(n):
                total = np.float32(total + v[f, s])
            scores[f] = (scores[f] + total).astype(np.float32)
        for value in preds.reshape(-1):
            self.m.note("cache prediction vs 0.5", value - np.float32(0.5))
        for value in scores[preds > 0.5]:
            self.m.note("cache score vs 0", value)
        positive = ((preds > 0.5) & (scores > 0)).sum(axis=0)
        for s in range(n):
            for f in range(T):
                if preds[f, s] <= 0.5:
                    scores[f, s] = -np.inf
                elif scores[f, s] <= 0 and positive[s] >= min_pos:
                    scores[f, s] = -np.inf
        scores[C:] = (scores[C:] + BOOST_LATEST).astype(np.float32)
        for k, scale in ((min(T, strong_k), np.float32(2)), (min(T, weak_k), np.float32(1))):
            if k > 0:
                self.boost(scores, k, np.float32(scale * LN2))
        scores = np.concatenate([scores, np.full((S, n), np.inf, np.float32)])

        F_ = T + S
        keys = sorted(range(F_ * n), key=lambda key: (-scores[key % F_, key // F_], key))
        last, first_out = keys[C - 1], keys[C]
        if not (last // F_ == first_out // F_ and max(last % F_, first_out % F_) < T
                and self.duplicates(last % F_, first_out % F_)):
            self.note_rank("cache slot rank", [scores[key % F_, key // F_] for key in keys], C)
        entries = sorted(99999 if scores[key % F_, key // F_] == -np.inf else key for key in keys[:C])
        new_cache = np.zeros((C, EMB), np.float32)
        new_preds = np.zeros((C, n), np.float32)
        for j, entry in enumerate(entries):
            frame = entry % F_
            if entry == 99999 or frame >= F_ - S:
                new_cache[j] = self.silence
            else:
                new_cache[j], new_preds[j] = self.cache[frame], preds[frame]
        self.cache, self.cache_preds = new_cache, new_preds

    def boost(self, scores, k, amount):
        for s in range(SPK):
            frames = [f for f in range(len(scores)) if scores[f, s] != -np.inf]
            frames.sort(key=lambda f: (-scores[f, s], f))
            if 0 < k < len(frames) and not self.duplicates(frames[k - 1], frames[k]):
                self.note_rank("boost rank", [scores[f, s] for f in frames], k)
            for f in frames[:k]:
                scores[f, s] = np.float32(scores[f, s] + amount)

    def duplicates(self, f1, f2):
        # One frame kept for two speakers appears twice: its copies tie exactly on both sides.
        return np.array_equal(self.cache[f1], self.cache[f2]) and np.array_equal(self.cache_preds[f1], self.cache_preds[f2])

    def note_rank(self, what, ordered, k):
        # The last chosen and the first left out must not be near a tie.
        if 0 < k < len(ordered) and math.isfinite(ordered[k - 1]) and math.isfinite(ordered[k]):
            self.m.note(what, ordered[k - 1] - ordered[k])


def whole_recording_chunks(audio):
    """The chunks of whole-recording diarization: (features, valid mel frames, left, right context)."""
    mel = log_mel(audio, filterbank(), window())[:, :len(audio) // 160].T.copy()  # frame-major
    lc, rc, core = LEFT * SUB, RIGHT * SUB, CHUNK_LEN * SUB
    start = 0
    while True:
        end = min(len(mel), start + core)
        if start >= end or len(mel) < end + rc:
            return
        left = min(lc, start)
        yield mel[start - left:end + rc], end + rc - start + left, (left + SUB // 2) // SUB, (rc + SUB - 1) // SUB
        start = end


def padded(values, rows):
    out = np.zeros((rows, values.shape[1]), np.float32)
    out[:len(values)] = values
    return out


def recording_and_network():
    g = Lcg(40)
    audio = np.concatenate([g.values((count,), scale) for scale, count in STRETCHES])
    return audio, Network(g)


def diarize(label, net, chunk_source):
    """Runs the network over the chunks with the diarizer's state updates; returns the results."""
    margins = Margins()
    state = Cache(margins)
    confirmed_all, tentative, calls = [], None, 0
    for features, length, a, b in chunk_source:
        preds, embs, frames = net(padded(features, CHUNK_MEL), length, padded(state.cache, CACHE_LEN), len(state.cache),
                                  padded(state.fifo, FIFO_LEN), len(state.fifo))
        confirmed, tentative = state.update(preds, embs[:frames], a, b)
        confirmed_all.append(confirmed)
        calls += 1
    predictions = np.concatenate(confirmed_all + [tentative])
    print(f"{label}: {calls} chunks, {len(predictions)} frames; {state.compressions} compression(s), "
          f"{state.silent_frames} silent frames; cache {len(state.cache)}, fifo {len(state.fifo)}; "
          f"active share {float((predictions > 0.5).mean()):.2f}")
    for what, margin in sorted(margins.values.items()):
        print(f"  smallest margin, {what}: {margin:.3g}")
    lengths = np.asarray([len(state.cache), len(state.fifo), state.silent_frames], np.int32)
    return [("fp32", predictions), ("int32", lengths), ("fp32", state.cache.mean(axis=1)),
            ("fp32", state.fifo.mean(axis=1)), ("fp32", state.silence)]


def main():
    fx = Fixture("streaming_twin.txt")
    audio, net = recording_and_network()
    fx.case("whole_recording", "twin", [], diarize("whole recording", net, whole_recording_chunks(audio)))
    fx.write(OUT)


if __name__ == "__main__":
    if not sys.executable.startswith("/usr/bin/"):
        print("note: run with /usr/bin/python3 (Debian's numpy and torch)", file=sys.stderr)
    main()
