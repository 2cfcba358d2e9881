"""The open-vocabulary recogniser: the first recogniser's four networks (tools/asr_train/model.py)
over SentencePiece pieces, plus a CTC head on the same encoder for vocabulary boosting."""
import importlib.util
import os
import sys

import torch.nn as nn

HERE = os.path.dirname(os.path.abspath(__file__))


def _closed_model():
    found = importlib.util.spec_from_file_location("closed_model", os.path.join(HERE, "..", "asr_train", "model.py"))
    module = importlib.util.module_from_spec(found)
    sys.modules["closed_model"] = module
    found.loader.exec_module(module)
    return module


M = _closed_model()

SIZES = {"model_dim": 176, "heads": 4, "ffn_dim": 704, "conv_kernel": 15, "blocks": 5}


class OpenRecogniser(M.Recogniser):
    def __init__(self, vocabulary_size, sizes=None):
        super().__init__(vocabulary_size, sizes or SIZES)
        # CTC over the same pieces; the blank is the last class, as the keyword spotter expects
        # (blank id = vocabulary size).
        self.ctc = nn.Linear(M.ENCODER_WIDTH, vocabulary_size + 1)
