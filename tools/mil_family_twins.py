#!/usr/bin/python3
"""PyTorch twins of one small network of each model family the engine downloads.

Each twin draws its weights and inputs from the seeded generator of mil_ops_reference.py
(every value is k / 2^24 - 0.5 times a scale, computed in double and rounded once to fp32),
in the order the C++ test draws them when it writes the same network with the MIL writer,
so both sides hold identical numbers without committing them. The fixture keeps what PyTorch
computes (the outputs, and for the decoder the greedy token ids):

    /usr/bin/python3 tools/mil_family_twins.py

writes Tests/Platform/ML/MIL/Families/Fixtures/families.txt in the case format that
mil_ops_reference.py documents ("case <label> family", "out ...", "end"), and beside the Kokoro
manager tests Fixtures/kokoro-vocoder.txt: what the synthesiser returns for one text when its
two model variants are the small vocoder of kokoro_vocoder() below.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mil_ops_reference import Fixture, Lcg, t  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "Tests", "Platform", "ML", "MIL", "Families", "Fixtures")
KOKORO_OUT = os.path.join(ROOT, "Tests", "Sources", "Sonvale", "TTS", "Kokoro", "Manager", "Fixtures")

torch.set_default_dtype(torch.float32)


def rms_norm(x, gamma, eps=1e-6):
    return x * torch.rsqrt((x * x).mean(dim=-1, keepdim=True) + eps) * gamma


def ifoz_to_torch(m):
    # The program's gate order is input, forget, output, cell; PyTorch wants input, forget, cell, output.
    i, f, o, z = np.split(m, 4, axis=0)
    return t(np.concatenate([i, f, z, o], axis=0))


# ---- segmentation: sinc front end, bidirectional LSTM, powerset head -------------------------
SEG = dict(samples=1600, given=1500, filters=8, kernel=31, stride=5, channels=8, hidden=8, classes=7, sr=16000)


def sinc_filters(low_p, band_p, K, sr):
    half = K // 2
    n = np.asarray([2.0 * math.pi * (i - half) / sr for i in range(half)], dtype=np.float32)[None, :]
    window = np.asarray([0.54 - 0.46 * math.cos(2.0 * math.pi * i / K) for i in range(half)], dtype=np.float32)[None, :]
    low = 50.0 + torch.abs(t(low_p))[:, None]
    high = torch.clamp(low + 50.0 + torch.abs(t(band_p))[:, None], 50.0, sr / 2)
    band = high - low
    left = (torch.sin(high * t(n)) - torch.sin(low * t(n))) / (t(n) / 2.0) * t(window)
    filters = torch.cat([left, 2.0 * band, torch.flip(left, dims=[1])], dim=1) / (2.0 * band)
    return filters[:, None, :]


def segmentation():
    c = SEG
    g = Lcg(23)
    # Quiet, loud and middling stretches, so that frames differ.
    audio = np.concatenate([g.values((c["given"] // 3,), scale) for scale in (0.05, 4.0, 0.5)])
    wav_gamma, wav_beta = 1.0 + g.values((1,), 0.5), g.values((1,), 0.5)
    low_p, band_p = g.values((c["filters"],), 4096.0), g.values((c["filters"],), 4096.0)
    n1g, n1b = 1.0 + g.values((c["filters"],), 0.5), g.values((c["filters"],), 0.5)
    cw, cb = g.values((c["channels"], c["filters"], 5), 0.5), g.values((c["channels"],), 0.5)
    n2g, n2b = 1.0 + g.values((c["channels"],), 0.5), g.values((c["channels"],), 0.5)
    H, I = c["hidden"], c["channels"]
    fwd = (g.values((4 * H, I), 0.5), g.values((4 * H, H), 0.5), g.values((4 * H,), 0.5))
    bwd = (g.values((4 * H, I), 0.5), g.values((4 * H, H), 0.5), g.values((4 * H,), 0.5))
    l1w, l1b = g.values((16, 2 * H), 2.0), g.values((16,), 0.5)
    l2w, l2b = g.values((c["classes"], 16), 2.0), g.values((c["classes"],), 0.5)

    x = np.zeros((1, 1, c["samples"]), dtype=np.float32)
    x[0, 0, :c["given"]] = audio  # the processor pads a short chunk with zeros
    with torch.no_grad():
        y = F.instance_norm(t(x), weight=t(wav_gamma), bias=t(wav_beta), eps=1e-5)
        y = F.conv1d(y, sinc_filters(low_p, band_p, c["kernel"], c["sr"]), stride=c["stride"])
        y = F.leaky_relu(F.instance_norm(F.max_pool1d(torch.abs(y), 3, 3), weight=t(n1g), bias=t(n1b), eps=1e-5), 0.01)
        y = F.conv1d(y, t(cw), t(cb))
        y = F.leaky_relu(F.instance_norm(F.max_pool1d(y, 3, 3), weight=t(n2g), bias=t(n2b), eps=1e-5), 0.01)
        lstm = torch.nn.LSTM(I, H, bidirectional=True)
        for suffix, (wih, whh, b) in (("", fwd), ("_reverse", bwd)):
            getattr(lstm, "weight_ih_l0" + suffix).copy_(ifoz_to_torch(wih))
            getattr(lstm, "weight_hh_l0" + suffix).copy_(ifoz_to_torch(whh))
            getattr(lstm, "bias_ih_l0" + suffix).copy_(ifoz_to_torch(b))
            getattr(lstm, "bias_hh_l0" + suffix).zero_()
        seq, _ = lstm(y.permute(2, 0, 1))
        y = F.leaky_relu(F.linear(seq.permute(1, 0, 2), t(l1w), t(l1b)), 0.01)
        scores = F.log_softmax(F.linear(y, t(l2w), t(l2b)), dim=-1)
    speakers = np.asarray([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]], np.float32)
    decoded = speakers[scores.argmax(dim=-1).numpy()]
    return [("fp32", scores.numpy()), ("fp32", decoded)]


# ---- speaker embedding: ResNet blocks, statistics pooling over a mask ------------------------
EMB = dict(window=160000, clip=80000, frames=500, frame=320, bins=16, c1=4, c2=8, dim=256)


def bn_params(g, n):
    return (g.values((n,), 0.5), 1.0 + np.abs(g.values((n,), 0.5)), 1.0 + g.values((n,), 0.25), g.values((n,), 0.25))


def batch_norm(x, p):
    mean, var, gamma, beta = (t(v) for v in p)
    return F.batch_norm(x, mean, var, gamma, beta, training=False, eps=1e-5)


def embedding():
    c = EMB
    g = Lcg(12)
    clip = g.values((c["clip"],), 1.0)
    mask = np.abs(g.values((c["frames"],), 2.0))
    proj = g.values((c["bins"], c["frame"]), 0.25)
    stem_w, stem_bn = g.values((c["c1"], 1, 3, 3), 0.5), bn_params(g, c["c1"])
    b1 = (g.values((c["c1"], c["c1"], 3, 3), 0.5), bn_params(g, c["c1"]), g.values((c["c1"], c["c1"], 3, 3), 0.5),
          bn_params(g, c["c1"]))
    b2 = (g.values((c["c2"], c["c1"], 3, 3), 0.5), bn_params(g, c["c2"]), g.values((c["c2"], c["c2"], 3, 3), 0.5),
          bn_params(g, c["c2"]), g.values((c["c2"], c["c1"], 1, 1), 0.5), bn_params(g, c["c2"]))
    out_w, out_b = g.values((c["dim"], 2 * c["c2"] * c["bins"] // 2), 0.25), g.values((c["dim"],), 0.25)

    # Row 0 of the extractor's batch: the clip repeated to fill the window, and the mask frames
    # the clip covers repeated the same way.
    repeats = c["window"] // c["clip"]
    wave = np.tile(clip, repeats)[None, :]
    valid = (c["frames"] * c["clip"] + c["window"] // 2) // c["window"]
    m = np.tile(mask[:valid], repeats)[None, :]
    with torch.no_grad():
        frames = t(wave).reshape(1, c["frames"], c["frame"])
        feats = torch.log(torch.abs(F.linear(frames, t(proj))) + 1.0)
        feats = feats - feats.mean(dim=1, keepdim=True)
        x = feats.transpose(1, 2)[:, None]  # [1, 1, bins, frames]
        x = F.relu(batch_norm(F.conv2d(x, t(stem_w), padding=1), stem_bn))
        y = F.relu(batch_norm(F.conv2d(x, t(b1[0]), padding=1), b1[1]))
        x = F.relu(batch_norm(F.conv2d(y, t(b1[2]), padding=1), b1[3]) + x)
        y = F.relu(batch_norm(F.conv2d(x, t(b2[0]), stride=2, padding=1), b2[1]))
        y = batch_norm(F.conv2d(y, t(b2[2]), padding=1), b2[3])
        x = F.relu(y + batch_norm(F.conv2d(x, t(b2[4]), stride=2), b2[5]))
        x = x.reshape(1, -1, x.shape[-1])  # [1, c2 * bins / 2, frames / 2]
        w = t(m[:, ::2])[:, None, :]
        total = w.sum(dim=2, keepdim=True) + 1e-8
        mean = (x * w).sum(dim=2, keepdim=True) / total
        std = torch.sqrt((w * (x - mean) ** 2).sum(dim=2, keepdim=True) / total + 1e-5)
        stats = torch.cat([mean, std], dim=1)[:, :, 0]
        out = F.linear(stats, t(out_w), t(out_b))
    return [("fp32", out.numpy())]


# ---- transformer block with relative positions and sigmoid heads -----------------------------
TRF = dict(T=12, D=16, H=2, R=4, FF=32, S=4)


def transformer():
    c = TRF
    T, D, H, R = c["T"], c["D"], c["H"], c["R"]
    dh = D // H
    g = Lcg(13)
    x = t(g.values((1, T, D), 2.0))
    def w(*shape): return t(g.values(shape, 0.5))
    wq, bq, wk, bk, wv, bv = w(D, D), w(D), w(D, D), w(D), w(D, D), w(D)
    rel = w(2 * R + 1, dh)
    wo, bo = w(D, D), w(D)
    g1, be1 = t(1.0 + g.values((D,), 0.25)), w(D)
    w1, b1, w2, b2 = w(c["FF"], D), w(c["FF"]), w(D, c["FF"]), w(D)
    g2, be2 = t(1.0 + g.values((D,), 0.25)), w(D)
    wh, bh = w(c["S"], D), w(c["S"])
    with torch.no_grad():
        def heads(z): return z.reshape(1, T, H, dh).transpose(1, 2)
        q, k, v = heads(F.linear(x, wq, bq)), heads(F.linear(x, wk, bk)), heads(F.linear(x, wv, bv))
        pos = torch.arange(T)
        index = torch.clamp(pos[None, :] - pos[:, None], -R, R) + R  # [i, j]: key j seen from query i
        relk = rel[index]  # [T, T, dh]
        rel_scores = torch.einsum("bhid,ijd->bhij", q, relk)
        att = torch.softmax((q @ k.transpose(-1, -2) + rel_scores) * (1.0 / math.sqrt(dh)), dim=-1)
        ctx = (att @ v).transpose(1, 2).reshape(1, T, D)
        x = F.layer_norm(x + F.linear(ctx, wo, bo), (D,), g1, be1, eps=1e-5)
        x = F.layer_norm(x + F.linear(F.relu(F.linear(x, w1, b1)), w2, b2), (D,), g2, be2, eps=1e-5)
        out = torch.sigmoid(F.linear(x, wh, bh))
    return [("fp32", out.numpy())]


# ---- decoder step: rotary positions, RMS norm, grouped attention, key-value cache ------------
DEC = dict(W=32, Hq=4, Hkv=2, dh=128, FF=64, V=64, theta=1000000.0, prefill=5, steps=2, mel_cols=100, new_tokens=6)


def rope_rows(positions, dh, theta):
    half = dh // 2
    inv = np.asarray([np.float32(1.0) / np.power(np.float32(theta), np.float32(2 * i) / np.float32(dh))
                      for i in range(half)], dtype=np.float32)
    angles = np.asarray(positions, np.float32)[:, None] * inv[None, :]
    cos, sin = np.cos(angles).astype(np.float32), np.sin(angles).astype(np.float32)
    return np.concatenate([cos, cos], 1), np.concatenate([sin, sin], 1)


class DecoderTwin:
    def __init__(self, g):
        c = DEC
        W, dh = c["W"], c["dh"]
        def w(*shape): return t(g.values(shape, 0.25))
        def gain(n): return t(1.0 + g.values((n,), 0.25))
        self.n1, self.wq, self.wk, self.wv = gain(W), w(c["Hq"] * dh, W), w(c["Hkv"] * dh, W), w(c["Hkv"] * dh, W)
        self.qn, self.kn = gain(dh), gain(dh)
        self.wo = w(W, c["Hq"] * dh)
        self.n2, self.gate, self.up, self.down = gain(W), w(c["FF"], W), w(c["FF"], W), w(W, c["FF"])
        self.nf, self.head = gain(W), w(c["V"], W)
        self.k = torch.zeros(1, c["Hkv"], 0, dh)
        self.v = torch.zeros(1, c["Hkv"], 0, dh)

    def __call__(self, hidden, positions):
        c = DEC
        Hq, Hkv, dh = c["Hq"], c["Hkv"], c["dh"]
        L = hidden.shape[1]
        cos, sin = (t(a)[None, None] for a in rope_rows(positions, dh, c["theta"]))
        def rotate(z):
            z1, z2 = z[..., : dh // 2], z[..., dh // 2:]
            return z * cos + torch.cat([-z2, z1], dim=-1) * sin
        with torch.no_grad():
            x = hidden
            h = rms_norm(x, self.n1)
            q = rms_norm(F.linear(h, self.wq).reshape(1, L, Hq, dh), self.qn).transpose(1, 2)
            k = rms_norm(F.linear(h, self.wk).reshape(1, L, Hkv, dh), self.kn).transpose(1, 2)
            v = F.linear(h, self.wv).reshape(1, L, Hkv, dh).transpose(1, 2)
            self.k = torch.cat([self.k, rotate(k)], dim=2)
            self.v = torch.cat([self.v, v], dim=2)
            E = self.k.shape[2]
            keys = self.k.repeat_interleave(Hq // Hkv, dim=1)
            values = self.v.repeat_interleave(Hq // Hkv, dim=1)
            scores = rotate(q) @ keys.transpose(-1, -2) / math.sqrt(dh)
            causal = torch.triu(torch.full((L, E), -1e9), diagonal=E - L + 1)
            att = torch.softmax(scores + causal, dim=-1)
            ctx = (att @ values).transpose(1, 2).reshape(1, L, Hq * dh)
            x = x + F.linear(ctx, self.wo)
            h = rms_norm(x, self.n2)
            x = x + F.linear(F.silu(F.linear(h, self.gate)) * F.linear(h, self.up), self.down)
            return F.linear(rms_norm(x[:, -1:], self.nf), self.head)


def decoder():
    c = DEC
    g = Lcg(14)
    twin = DecoderTwin(g)
    prefill = t(g.values((1, c["prefill"], c["W"]), 2.0))
    steps = [t(g.values((1, 1, c["W"]), 2.0)) for _ in range(c["steps"])]
    outputs = [("fp32", twin(prefill, list(range(c["prefill"]))).numpy())]
    for s, hidden in enumerate(steps):
        outputs.append(("fp32", twin(hidden, [c["prefill"] + s]).numpy()))
    return outputs


def recogniser():
    # The same decoder behind the second recogniser: an encoder taking every eighth mel column
    # through a projection, an fp16 embedding table of V rows, greedy choice.
    c = DEC
    g = Lcg(15)
    twin = DecoderTwin(g)
    mel = g.values((128, c["mel_cols"]), 2.0)
    enc = g.values((c["W"], 128), 0.25)
    table = g.values((c["V"], c["W"]), 2.0).astype(np.float16).astype(np.float32)
    frames = F.linear(t(mel[:, ::8].T.copy()), t(enc))  # [13, W]
    F_ = frames.shape[0]
    prompt = torch.zeros(1, 15 + F_, c["W"])
    prompt[0, 9:9 + F_] = frames  # every other prompt id lies outside the small table: zero rows
    logits = twin(prompt, list(range(prompt.shape[1])))
    ids, margins = [], []
    for step in range(c["new_tokens"]):
        top = torch.topk(logits.reshape(-1), 2).values
        margins.append(float(top[0] - top[1]))
        ids.append(int(logits.reshape(-1).argmax()))
        if step + 1 < c["new_tokens"]:
            logits = twin(t(table[ids[-1]])[None, None], [prompt.shape[1] + step])
    print("recogniser ids", ids, "smallest margin %.4g" % min(margins))
    return [("int32", np.asarray(ids, np.int32))]


# ---- vocoder: transposed-convolution upsampling, snake and leaky activations, sin/cos sources -
VOC = dict(mels=8, T=10, C0=16, C1=8, C2=4, sr=2400.0)


def snake(x, alpha):
    a = alpha[None, :, None]
    return x + torch.sin(a * x) ** 2 / a


def vocoder():
    c = VOC
    g = Lcg(16)
    mel = t(g.values((1, c["mels"], c["T"]), 2.0))
    f0 = t(100.0 + np.abs(g.values((1, 1, c["T"] * 8), 400.0)))
    def w(*shape): return t(g.values(shape, 0.5))
    pre_w, pre_b = w(c["C0"], c["mels"], 7), w(c["C0"])
    up1_w, up1_b = w(c["C0"], c["C1"], 8), w(c["C1"])
    a1 = t(1.0 + np.abs(g.values((c["C1"],), 1.0)))
    rb_w, rb_b = w(c["C1"], c["C1"], 3), w(c["C1"])
    up2_w, up2_b = w(c["C1"], c["C2"], 4), w(c["C2"])
    src_w = w(c["C2"], 2, 1)
    post_w, post_b = w(2, c["C2"], 7), w(2)
    with torch.no_grad():
        x = F.leaky_relu(F.conv1d(mel, pre_w, pre_b, padding=3), 0.1)
        x = F.conv_transpose1d(x, up1_w, up1_b, stride=4, padding=2)  # T -> 4T
        x = x + F.conv1d(snake(x, a1), rb_w, rb_b, padding=2, dilation=2)
        x = F.conv_transpose1d(F.leaky_relu(x, 0.1), up2_w, up2_b, stride=2, padding=1)  # 4T -> 8T
        phase = torch.cumsum(2.0 * math.pi * f0 / c["sr"], dim=-1)
        source = torch.cat([torch.sin(phase), torch.cos(phase)], dim=1)
        x = F.leaky_relu(x + F.conv1d(source, src_w), 0.1)
        y = F.conv1d(x, post_w, post_b, padding=3)
        magnitude = torch.exp(y[:, :1])
        angle = torch.sin(y[:, 1:])
        real, imag = magnitude * torch.cos(angle), magnitude * torch.sin(angle)
    return [("fp32", real.numpy()), ("fp32", imag.numpy())]


# ---- the vocoder behind the Kokoro synthesiser's model contract -------------------------------
# Inputs "input_ids" and "attention_mask" [1, T] int32, "ref_s" [1, D], "random_phases" [1, 9];
# outputs "audio" [1, U * T] and "audio_length_samples" [1] (U samples per real id). Ids are
# embedded, shifted by a projection of the voice vector and masked; a pitch per id drives nine
# harmonics (sine and cosine, each offset by its random phase) added after two transposed
# convolutions with a snake residual between them.
KOK = dict(V=128, E=8, D=16, C0=16, C1=8, C2=4, U=16, H=9, sr=24000.0, short=16, long=40)
# The voice file's vectors sit under the id counts 4, 12 and 24; a chunk takes the one under the
# largest count not above its own.
KOKORO_VOICE_COUNTS = (4, 12, 24)
# The two texts of the test and the model each lands on: 13 ids fit the 5-second model's 16
# tokens, 24 ids are promoted to the 15-second model's 40.
KOKORO_TEXTS = [("short", "hello world", KOK["short"]), ("long", "good day to you kokoro", KOK["long"])]


def kokoro_ids(text):
    # The test lexicon spells each word letter by letter ("a" is id 100), 99 stands between
    # words, and zeros frame the chunk.
    return [0] + [100 + ord(ch) - ord("a") if ch != " " else 99 for ch in text] + [0]


def kokoro_vocoder(T, ids, ref, phases):
    c = KOK
    g = Lcg(17)
    def w(*shape): return t(g.values(shape, 0.5))
    table = t(g.values((c["V"], c["E"]), 1.0))
    ws, bs = w(c["E"], c["D"]), w(c["E"])
    w0, b0 = w(c["C0"], c["E"], 3), w(c["C0"])
    wf, bf = w(1, c["C0"], 1), w(1)
    wu1, bu1 = w(c["C0"], c["C1"], 8), w(c["C1"])
    alpha = t(1.0 + np.abs(g.values((c["C1"],), 1.0)))
    wr, br = w(c["C1"], c["C1"], 3), w(c["C1"])
    wu2, bu2 = w(c["C1"], c["C2"], 8), w(c["C2"])
    wsrc = w(c["C2"], 2 * c["H"], 1)
    wpost, bpost = t(g.values((1, c["C2"], 7), 2.0)), w(1)

    n = len(ids)
    padded = np.zeros((1, T), np.int64)
    padded[0, :n] = ids
    mask = np.zeros((1, T), np.float32)
    mask[0, :n] = 1.0
    with torch.no_grad():
        x = table[t(padded)]  # [1, T, E]
        style = F.linear(t(ref)[None], ws, bs)[:, None, :]
        x = ((x + style) * t(mask)[:, :, None]).transpose(1, 2)
        x = F.leaky_relu(F.conv1d(x, w0, b0, padding=1), 0.1)
        f0 = 80.0 + 220.0 * torch.sigmoid(F.conv1d(x, wf, bf))  # [1, 1, T]
        step = f0.repeat_interleave(c["U"], dim=-1) * (2.0 * math.pi) / c["sr"]
        # The runtime sums in double and rounds each running sum once.
        phase = torch.cumsum(step.double(), dim=-1).float()
        harmonics = phase * t(np.arange(1, c["H"] + 1, dtype=np.float32))[None, :, None] + t(phases)[:, :, None]
        source = torch.cat([torch.sin(harmonics), torch.cos(harmonics)], dim=1) * 0.1
        u = F.conv_transpose1d(x, wu1, bu1, stride=4, padding=2)  # T -> 4T
        u = u + F.conv1d(snake(u, alpha), wr, br, padding=2, dilation=2)
        u = F.conv_transpose1d(F.leaky_relu(u, 0.1), wu2, bu2, stride=4, padding=2)  # 4T -> 16T
        u = F.leaky_relu(u + F.conv1d(source, wsrc), 0.1)
        audio = torch.tanh(F.conv1d(u, wpost, bpost, padding=3)).reshape(1, -1)
    return audio.numpy(), n * c["U"]


def kokoro_voice():
    g = Lcg(18)
    return {count: g.values((KOK["D"],), 1.0) for count in KOKORO_VOICE_COUNTS}


def kokoro_chunk(text, T):
    # What the synthesiser hands back as the chunk's samples for a text of one chunk: the audio
    # up to "audio_length_samples", divided by its peak (the joined audio of one chunk is that
    # chunk). Neither variant trims outputs this short; speed 1 and no de-essing leave them alone.
    ids = kokoro_ids(text)
    voice = kokoro_voice()
    ref = voice[max(k for k in KOKORO_VOICE_COUNTS if k <= len(ids))]
    audio, length = kokoro_vocoder(T, ids, ref, np.zeros((1, KOK["H"]), np.float32))
    samples = audio[0, :length]
    peak = np.abs(samples).max()
    print(f"kokoro '{text}' ({len(ids)} ids, T={T}): {length} samples, peak {peak:.4f}")
    return [("fp32", (samples / peak).astype(np.float32))]


def main():
    fx = Fixture("families.txt")
    for label, build in [("segmentation", segmentation), ("embedding", embedding), ("transformer", transformer),
                         ("decoder", decoder), ("recogniser", recogniser), ("vocoder", vocoder)]:
        fx.case(label, "family", [], build())
    fx.write(OUT)

    kokoro = Fixture("kokoro-vocoder.txt")
    for label, text, tokens in KOKORO_TEXTS:
        kokoro.case(label, "kokoro", [], kokoro_chunk(text, tokens))
    kokoro.write(KOKORO_OUT)


if __name__ == "__main__":
    if not sys.executable.startswith("/usr/bin/"):
        print("note: run with /usr/bin/python3 (Debian's numpy and torch)", file=sys.stderr)
    main()
