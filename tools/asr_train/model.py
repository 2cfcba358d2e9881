"""The small token-and-duration recogniser, in torch: the four networks the engine runs.

Every operation here has a counterpart in the project's ML Program interpreter, and the
C++ exporter writes the same computation (names in the weights file are this module's
parameter names).
"""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F
import torchaudio

SAMPLE_RATE = 16000
MAX_SAMPLES = 240000
# Gains in dB that training moves a window's level by. Microphones deliver speech anywhere from
# a quiet headset or a low input gain to a loud close one; the rendered speech spans only 10 dB,
# and the features are normalised with fixed statistics, so the level has to be learnt.
LEVEL_RANGE_DB = (-30.0, 6.0)


def level_perturbed(audio, rng):
    """The audio (a float numpy array) at a level drawn from LEVEL_RANGE_DB, clipped as an
    overdriven input clips. The floor moves with the speech, as a microphone's gain moves both."""
    return (audio * 10 ** (rng.uniform(*LEVEL_RANGE_DB) / 20)).clip(-1.0, 1.0).astype(audio.dtype)

N_FFT = 400
HOP = 160
N_FREQ = N_FFT // 2 + 1
N_MELS = 80
SUBSAMPLING = 8
ENCODER_WIDTH = 1024
DECODER_WIDTH = 640
BLANK_ID = 8192
DURATIONS = [0, 1, 2, 3, 4]
LOG_GUARD = 2.0 ** -24

# Default sizes of the encoder (the trained model records its own in its weights file).
SIZES = {"model_dim": 144, "heads": 4, "ffn_dim": 576, "conv_kernel": 15, "blocks": 4}
EMBED_DIM = 128
JOINT_DIM = 256
MAX_FRAMES = 188  # encoder frames for MAX_SAMPLES


def mel_frames(samples):
    return samples // HOP + 1


def encoder_frames_from_mel(mel_length):
    """Encoder frames the decoder may read: whole 80 ms frames of real audio."""
    return (mel_length - 1 + SUBSAMPLING - 1) // SUBSAMPLING


class Preprocessor(nn.Module):
    """Log-mel features: framing and DFT as one strided convolution with a fixed basis."""

    def __init__(self):
        super().__init__()
        n = torch.arange(N_FFT, dtype=torch.float64)
        k = torch.arange(N_FREQ, dtype=torch.float64)
        window = torch.hann_window(N_FFT, periodic=True, dtype=torch.float64)
        angle = 2 * math.pi * k[:, None] * n[None, :] / N_FFT
        basis = torch.cat([torch.cos(angle) * window, -torch.sin(angle) * window], 0)
        self.register_buffer("dft", basis.float()[:, None, :])  # [2*N_FREQ, 1, N_FFT]
        banks = torchaudio.functional.melscale_fbanks(N_FREQ, 0.0, SAMPLE_RATE / 2, N_MELS, SAMPLE_RATE,
                                                      norm="slaney", mel_scale="slaney")
        self.register_buffer("mel", banks.T.contiguous().float())  # [N_MELS, N_FREQ]
        self.register_buffer("mean", torch.zeros(N_MELS, 1))
        self.register_buffer("inv_std", torch.ones(N_MELS, 1))

    def log_mel_fast(self, audio):
        """The same features through an FFT, for training (the DFT basis above is what is exported)."""
        window = torch.hann_window(N_FFT, periodic=True)
        spectrum = torch.stft(F.pad(audio, (N_FFT // 2, N_FFT // 2)), N_FFT, HOP, window=window, center=False,
                              return_complex=True)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        features = torch.log(torch.matmul(self.mel, power) + LOG_GUARD)
        return (features - self.mean) * self.inv_std

    def fit_statistics(self, clips):
        """Sets the feature normalisation to each band's mean and deviation over the clips (float32
        sample arrays), as measured by a preprocessor that does not normalise yet."""
        sums, squares, count = torch.zeros(N_MELS), torch.zeros(N_MELS), 0
        with torch.no_grad():
            for clip in clips:
                mel = self.log_mel_fast(torch.from_numpy(clip)[None])[0]
                sums += mel.sum(1)
                squares += (mel * mel).sum(1)
                count += mel.shape[1]
        mean = sums / count
        std = torch.sqrt(squares / count - mean * mean).clamp(min=1e-3)
        self.mean.copy_(mean[:, None])
        self.inv_std.copy_((1.0 / std)[:, None])

    def log_mel(self, audio):
        frames = F.conv1d(F.pad(audio[:, None, :], (N_FFT // 2, N_FFT // 2)), self.dft, stride=HOP)
        real, imag = frames[:, :N_FREQ], frames[:, N_FREQ:]
        power = real * real + imag * imag
        return torch.log(torch.matmul(self.mel, power) + LOG_GUARD)

    def forward(self, audio, audio_length):
        features = (self.log_mel(audio) - self.mean) * self.inv_std
        return features, mel_frames(audio_length)


def sinusoids(length, dim):
    position = torch.arange(length, dtype=torch.float32)[:, None]
    scale = torch.exp(torch.arange(0, dim, 2, dtype=torch.float32) * (-math.log(10000.0) / dim))
    table = torch.zeros(length, dim)
    table[:, 0::2] = torch.sin(position * scale)
    table[:, 1::2] = torch.cos(position * scale)
    return table


class FeedForward(nn.Module):
    def __init__(self, dim, ffn_dim):
        super().__init__()
        self.norm = nn.LayerNorm(dim)
        self.up = nn.Linear(dim, ffn_dim)
        self.down = nn.Linear(ffn_dim, dim)

    def forward(self, x):
        return self.down(F.relu(self.up(self.norm(x))))


class Attention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.dim, self.heads = dim, heads
        self.norm = nn.LayerNorm(dim)
        self.qkv = nn.Linear(dim, 3 * dim)
        self.out = nn.Linear(dim, dim)

    def forward(self, x, key_bias):
        batch, length, _ = x.shape
        heads = self.heads
        head = self.dim // heads
        q, k, v = self.qkv(self.norm(x)).split(self.dim, dim=-1)
        q = q.reshape(batch, length, heads, head).transpose(1, 2)
        k = k.reshape(batch, length, heads, head).transpose(1, 2)
        v = v.reshape(batch, length, heads, head).transpose(1, 2)
        scores = torch.matmul(q * (1.0 / math.sqrt(head)), k.transpose(2, 3)) + key_bias  # bias [B,1,1,T]
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self.out(mixed.transpose(1, 2).reshape(batch, length, self.dim))


class ConvModule(nn.Module):
    def __init__(self, dim, kernel):
        super().__init__()
        self.dim = dim
        self.norm = nn.LayerNorm(dim)
        self.pointwise_in = nn.Linear(dim, 2 * dim)
        self.depthwise = nn.Conv1d(dim, dim, kernel, padding=kernel // 2, groups=dim)
        self.depth_norm = nn.LayerNorm(dim)
        self.pointwise_out = nn.Linear(dim, dim)

    def forward(self, x, keep):
        a, b = self.pointwise_in(self.norm(x)).split(self.dim, dim=-1)
        gated = a * torch.sigmoid(b) * keep  # keep [B,T,1]: padding frames are zero for the convolution
        mixed = self.depthwise(gated.transpose(1, 2)).transpose(1, 2)
        return self.pointwise_out(F.relu(self.depth_norm(mixed)))


class Block(nn.Module):
    def __init__(self, sizes):
        super().__init__()
        dim = sizes["model_dim"]
        self.ff1 = FeedForward(dim, sizes["ffn_dim"])
        self.attention = Attention(dim, sizes["heads"])
        self.conv = ConvModule(dim, sizes["conv_kernel"])
        self.ff2 = FeedForward(dim, sizes["ffn_dim"])
        self.norm = nn.LayerNorm(dim)

    def forward(self, x, key_bias, keep):
        x = x + 0.5 * self.ff1(x)
        x = x + self.attention(x, key_bias)
        x = x + self.conv(x, keep)
        x = x + 0.5 * self.ff2(x)
        return self.norm(x)


class Encoder(nn.Module):
    def __init__(self, sizes):
        super().__init__()
        dim = sizes["model_dim"]
        self.sub1 = nn.Conv1d(N_MELS, dim, 3, stride=2, padding=1)
        self.sub2 = nn.Conv1d(dim, dim, 3, stride=2, padding=1)
        self.sub3 = nn.Conv1d(dim, dim, 3, stride=2, padding=1)
        self.register_buffer("positions", sinusoids(MAX_FRAMES, dim))
        self.blocks = nn.ModuleList([Block(sizes) for _ in range(sizes["blocks"])])
        self.project = nn.Linear(dim, ENCODER_WIDTH)

    def forward(self, mel, mel_length):
        x = F.relu(self.sub1(mel))
        x = F.relu(self.sub2(x))
        x = F.relu(self.sub3(x))  # [B, D, T]
        x = x.transpose(1, 2)
        length = x.shape[1]
        x = x + self.positions[:length]
        frames = encoder_frames_from_mel(mel_length)
        valid = (torch.arange(length)[None, :] < frames[:, None]).float()  # [B, T]
        key_bias = ((valid - 1.0) * 10000.0)[:, None, None, :]
        keep = valid[:, :, None]
        for block in self.blocks:
            x = block(x, key_bias, keep)
        return self.project(x), frames  # [B, T, 1024]


class Decoder(nn.Module):
    """Prediction network: blank and every id past the vocabulary share the last embedding row."""

    def __init__(self, vocabulary_size):
        super().__init__()
        self.vocabulary_size = vocabulary_size
        self.embed = nn.Embedding(vocabulary_size + 1, EMBED_DIM)
        self.lstm = nn.LSTM(EMBED_DIM, DECODER_WIDTH, num_layers=2, batch_first=True)

    def forward(self, targets, state=None):
        ids = torch.clamp(targets, max=self.vocabulary_size)
        return self.lstm(self.embed(ids), state)


class Joint(nn.Module):
    def __init__(self, vocabulary_size):
        super().__init__()
        self.vocabulary_size = vocabulary_size
        self.encoder_in = nn.Linear(ENCODER_WIDTH, JOINT_DIM)
        self.decoder_in = nn.Linear(DECODER_WIDTH, JOINT_DIM)
        self.out = nn.Linear(JOINT_DIM, vocabulary_size + 1 + len(DURATIONS))

    def logits(self, encoder_projected, decoder_projected):
        joined = self.out(F.relu(encoder_projected + decoder_projected))
        return joined[..., :self.vocabulary_size + 1], joined[..., self.vocabulary_size + 1:]

    def decide(self, encoder_step, decoder_step):
        """The exported decision for one frame and one decoder output (vectors)."""
        tokens, durations = self.logits(self.encoder_in(encoder_step), self.decoder_in(decoder_step))
        probabilities = torch.softmax(tokens, dim=-1)
        index = int(torch.argmax(tokens))
        token = BLANK_ID if index == self.vocabulary_size else index
        return token, float(probabilities.max()), int(torch.argmax(durations))


class Recogniser(nn.Module):
    def __init__(self, vocabulary_size, sizes=None):
        super().__init__()
        self.sizes = dict(sizes or SIZES)
        self.preprocessor = Preprocessor()
        self.encoder = Encoder(self.sizes)
        self.decoder = Decoder(vocabulary_size)
        self.joint = Joint(vocabulary_size)


def grow_blocks(net, trained):
    """Blocks past the trained ones start as the identity, so a deeper encoder begins where the
    weights left off: their residual branches end in zeros, and the last trained block's output
    scale and shift move to the last new block's norm (a norm of an already normalised vector
    gives it back)."""
    blocks = net.encoder.blocks
    if len(blocks) <= trained:
        return
    with torch.no_grad():
        last = blocks[trained - 1].norm
        weight, bias = last.weight.clone(), last.bias.clone()
        last.weight.fill_(1.0)
        last.bias.zero_()
        for block in blocks[trained:]:
            for layer in (block.ff1.down, block.attention.out, block.conv.pointwise_out, block.ff2.down):
                layer.weight.zero_()
                layer.bias.zero_()
            block.norm.weight.fill_(1.0)
            block.norm.bias.zero_()
        blocks[-1].norm.weight.copy_(weight)
        blocks[-1].norm.bias.copy_(bias)
    print("encoder grown from %d blocks to %d" % (trained, len(blocks)), flush=True)


def widen_encoder(tensors, trained, sizes, seed=0):
    """The encoder's tensors of `trained` sizes written for twice the width (`model_dim` and
    `ffn_dim` doubled, the same heads and kernel), computing the same function: every channel
    is there twice, so each norm sees its old mean and variance; a layer that reads a doubled
    channel takes a share of it from each copy (the shares add up to the old weight), and the
    queries scale for the heads' doubled size. The shares differ between the two copies, so
    their gradients differ and the copies grow apart as training goes on (equal halves would
    keep them equal for ever). Tensors outside the encoder are returned as they are."""
    dim, ffn, heads = trained["model_dim"], trained["ffn_dim"], trained["heads"]
    if (sizes["model_dim"], sizes["ffn_dim"]) != (2 * dim, 2 * ffn) or sizes["heads"] != heads \
            or sizes["conv_kernel"] != trained["conv_kernel"]:
        raise ValueError("widening doubles model_dim and ffn_dim and keeps heads and conv_kernel")
    generator = torch.Generator().manual_seed(seed)
    head = dim // heads

    def plain(width):  # copy 0 then copy 1 of every channel
        return [(n % width, n // width) for n in range(2 * width)]

    def per_head():  # each head's channels, then their copies, head by head
        return [(h * head + j, c) for h in range(heads) for c in range(2) for j in range(head)]

    residual, hidden, attention = plain(dim), plain(ffn), per_head()

    def shares(width):
        first = 0.3 + 0.4 * torch.rand(width, generator=generator)
        return torch.stack([first, 1.0 - first])  # [copy, channel]

    def rows(value, layout):
        return value[[old for old, _ in layout]]

    def columns(value, layout):
        """Columns (axis 1) for a doubled input: each copy carries its share of the old column."""
        split = shares(value.shape[1])
        picked = value[:, [old for old, _ in layout]]
        factor = torch.stack([split[copy, old] for old, copy in layout])
        return picked * factor.reshape((1, -1) + (1,) * (value.dim() - 2))

    out = dict(tensors)
    widened = {"encoder.project.bias"}  # the projection's outputs keep their width

    def put(name, value):
        out[name] = value.contiguous()
        widened.add(name)

    put("encoder.sub1.weight", rows(tensors["encoder.sub1.weight"], residual))
    put("encoder.sub1.bias", rows(tensors["encoder.sub1.bias"], residual))
    for name in ("encoder.sub2", "encoder.sub3"):
        put(name + ".weight", columns(rows(tensors[name + ".weight"], residual), residual))
        put(name + ".bias", rows(tensors[name + ".bias"], residual))
    put("encoder.positions", tensors["encoder.positions"][:, [old for old, _ in residual]])
    put("encoder.project.weight", columns(tensors["encoder.project.weight"], residual))

    def norm(name):
        put(name + ".weight", rows(tensors[name + ".weight"], residual))
        put(name + ".bias", rows(tensors[name + ".bias"], residual))

    def linear(name, out_layout, in_layout):
        put(name + ".weight", columns(rows(tensors[name + ".weight"], out_layout), in_layout))
        put(name + ".bias", rows(tensors[name + ".bias"], out_layout))

    for block in range(trained["blocks"]):
        prefix = "encoder.blocks.%d." % block
        for ff in ("ff1", "ff2"):
            norm(prefix + ff + ".norm")
            linear(prefix + ff + ".up", hidden, residual)
            linear(prefix + ff + ".down", residual, hidden)
        norm(prefix + "attention.norm")
        # Queries, keys and values each doubled head by head. Both copies of a key are equal, so
        # a query's shares between its copies keep each score; sqrt(2) keeps the doubled head's
        # 1/sqrt(size) scale where it was.
        query_shares = shares(dim)
        qkv_layout = [(part * dim + old, copy) for part in range(3) for old, copy in attention]
        weight = columns(rows(tensors[prefix + "attention.qkv.weight"], qkv_layout), residual)
        bias = rows(tensors[prefix + "attention.qkv.bias"], qkv_layout)
        scale = torch.ones(len(qkv_layout))
        for n, (old, copy) in enumerate(attention):
            scale[n] = math.sqrt(2.0) * query_shares[copy, old]
        put(prefix + "attention.qkv.weight", weight * scale[:, None])
        put(prefix + "attention.qkv.bias", bias * scale)
        linear(prefix + "attention.out", residual, attention)
        norm(prefix + "conv.norm")
        gate_layout = [(part * dim + old, copy) for part in range(2) for old, copy in residual]
        linear(prefix + "conv.pointwise_in", gate_layout, residual)
        put(prefix + "conv.depthwise.weight", rows(tensors[prefix + "conv.depthwise.weight"], residual))
        put(prefix + "conv.depthwise.bias", rows(tensors[prefix + "conv.depthwise.bias"], residual))
        norm(prefix + "conv.depth_norm")
        linear(prefix + "conv.pointwise_out", residual, residual)
        norm(prefix + "norm")
    left = [name for name in tensors if name.startswith("encoder.") and name not in widened]
    if left:
        raise ValueError("not widened: %s" % left)
    return out
