#!/usr/bin/python3
"""Checks that `model.widen_encoder` gives an encoder of twice the width that computes what the
narrower one did, and that training can pull the two copies of a channel apart. Runs on the
committed weights, no data needed:

    /usr/bin/python3 tools/asr_train/widen_check.py
"""
import os
import sys
import unittest

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import model as M  # noqa: E402
import weights_file  # noqa: E402


def committed():
    header, tensors = weights_file.read(os.path.join(HERE, "trained", "SynthAsr.weights"))
    return dict(M.SIZES, **header["sizes"]), header["words"], tensors


def doubled(sizes):
    return dict(sizes, model_dim=2 * sizes["model_dim"], ffn_dim=2 * sizes["ffn_dim"])


class Widening(unittest.TestCase):
    def setUp(self):
        self.sizes, self.words, self.tensors = committed()
        self.narrow = M.Recogniser(len(self.words), self.sizes).eval()
        self.narrow.load_state_dict(self.tensors)
        self.wide = M.Recogniser(len(self.words), doubled(self.sizes)).eval()
        self.wide.load_state_dict(M.widen_encoder(self.tensors, self.sizes, doubled(self.sizes)))
        generator = torch.Generator().manual_seed(5)
        # Two recordings of different lengths, so the padding mask takes part.
        self.audio = torch.randn(2, 64000, generator=generator) * 0.1
        self.lengths = torch.tensor([64000, 37000])

    def test_the_wider_encoder_computes_the_same_outputs(self):
        with torch.no_grad():
            mel, mel_length = self.narrow.preprocessor(self.audio, self.lengths)
            narrow, narrow_frames = self.narrow.encoder(mel, mel_length)
            wide, wide_frames = self.wide.encoder(mel, mel_length)
        self.assertTrue(torch.equal(narrow_frames, wide_frames))
        scale = narrow.abs().max().item()
        self.assertLess((narrow - wide).abs().max().item(), 1e-5 * scale)

    def test_the_copies_of_a_channel_get_different_gradients(self):
        mel, mel_length = self.wide.preprocessor(self.audio, self.lengths)
        out, _ = self.wide.encoder(mel, mel_length)
        out.square().mean().backward()
        for name in ("encoder.blocks.0.ff1.up.weight", "encoder.blocks.0.conv.depthwise.weight",
                     "encoder.sub1.weight"):
            gradient = dict(self.wide.named_parameters())[name].grad
            rows = gradient.shape[0] // 2
            first, second = gradient[:rows], gradient[rows:]
            self.assertGreater((first - second).abs().max().item(), 1e-3 * first.abs().max().item(), name)

    def test_only_a_doubling_is_accepted(self):
        for sizes in (dict(self.sizes, model_dim=self.sizes["model_dim"] + 64),
                      dict(doubled(self.sizes), heads=2 * self.sizes["heads"]),
                      dict(self.sizes, model_dim=2 * self.sizes["model_dim"])):
            with self.assertRaises(ValueError):
                M.widen_encoder(self.tensors, self.sizes, sizes)


if __name__ == "__main__":
    unittest.main()
