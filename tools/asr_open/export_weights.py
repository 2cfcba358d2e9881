#!/usr/bin/python3
"""Writes a checkpoint of the open-vocabulary recogniser as the committed weights file.

The container is the first recogniser's (tools/asr_train/weights_file.py: one JSON line, then
the tensors), with every trained tensor in float16 so that the same file both feeds the build's
export and resumes training in a later session (train.py --init-from). The header names the
SentencePiece pieces as the vocabulary has them ("pieces", with the word-boundary mark) and
their unigram scores ("piece_scores", for the CTC model's tokenizer.json).

    /usr/bin/python3 tools/asr_open/export_weights.py RUN/evaluated-N.pt DATA/pieces.model tools/asr_open/trained/OpenAsr.weights
"""
import json
import os
import sys

import sentencepiece
import torch

FP32_TENSORS = ("preprocessor.", "encoder.positions")


def write(path, state, pieces, scores, sizes, steps):
    table, chunks, offset = [], [], 0
    for name, tensor in state.items():
        tensor = tensor.detach().float().contiguous()
        storage = "fp32" if name.startswith(FP32_TENSORS) else "fp16"
        data = tensor.numpy().astype("<f4" if storage == "fp32" else "<f2").tobytes()
        table.append({"name": name, "shape": list(tensor.shape), "storage": storage, "offset": offset,
                      "bytes": len(data)})
        chunks.append(data)
        offset += len(data)
    header = {"format": 1, "pieces": pieces, "piece_scores": scores, "sizes": sizes, "steps": steps,
              "tensors": table}
    with open(path + ".tmp", "wb") as handle:
        handle.write(json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode() + b"\n")
        for data in chunks:
            handle.write(data)
    os.replace(path + ".tmp", path)


def main():
    source, spm_model, target = sys.argv[1:4]
    saved = torch.load(source)
    sp = sentencepiece.SentencePieceProcessor(model_file=spm_model)
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]
    if pieces != saved["pieces"]:
        sys.exit("the checkpoint was trained over other pieces than " + spm_model)
    scores = [round(float(sp.get_score(i)), 6) for i in range(len(pieces))]
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    write(target, saved["model"], pieces, scores, saved["sizes"], saved.get("steps", saved.get("step")))
    print("wrote", target, os.path.getsize(target), "bytes")


if __name__ == "__main__":
    main()
