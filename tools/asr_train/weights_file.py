"""The committed weights file of the small recogniser, and its reader for the tools.

Layout: one line of JSON (format, words, encoder sizes, tensor table), a newline, then the
tensors' bytes, each at its "offset" from the end of that line. Large matrices are stored
as int8 with one float32 scale per row ("int8-rows": value = scale[row] * q); the rest as
float16, and the fixed signal-processing tables as float32. The C++ exporter reads the same file.
"""
import json

import numpy as np
import torch

INT8_MIN_ELEMENTS = 100000
FP32_TENSORS = ("preprocessor.", "encoder.positions")


def storage_for(name, tensor):
    if name.startswith(FP32_TENSORS):
        return "fp32"
    if tensor.dim() == 2 and tensor.numel() >= INT8_MIN_ELEMENTS:
        return "int8-rows"
    return "fp16"


def write(path, state, words, sizes, steps):
    table, chunks, offset = [], [], 0
    for name, tensor in state.items():
        tensor = tensor.detach().float().contiguous()
        storage = storage_for(name, tensor)
        if storage == "fp32":
            data = tensor.numpy().astype("<f4").tobytes()
        elif storage == "fp16":
            data = tensor.numpy().astype("<f2").tobytes()
        else:
            scale = tensor.abs().amax(dim=1).clamp(min=1e-12) / 127.0
            quantised = torch.round(tensor / scale[:, None]).clamp(-127, 127).to(torch.int8)
            data = scale.numpy().astype("<f4").tobytes() + quantised.numpy().tobytes()
        table.append({"name": name, "shape": list(tensor.shape), "storage": storage, "offset": offset,
                      "bytes": len(data)})
        chunks.append(data)
        offset += len(data)
    header = {"format": 1, "words": words, "sizes": sizes, "steps": steps, "tensors": table}
    with open(path, "wb") as handle:
        handle.write(json.dumps(header, separators=(",", ":")).encode() + b"\n")
        for data in chunks:
            handle.write(data)


def read(path):
    """(header, {name: float32 torch tensor}) with stored values widened exactly."""
    with open(path, "rb") as handle:
        blob = handle.read()
    end = blob.index(b"\n")
    header = json.loads(blob[:end])
    base = end + 1
    tensors = {}
    for entry in header["tensors"]:
        start = base + entry["offset"]
        data = blob[start:start + entry["bytes"]]
        shape = entry["shape"]
        if entry["storage"] == "fp32":
            array = np.frombuffer(data, dtype="<f4").reshape(shape)
        elif entry["storage"] == "fp16":
            array = np.frombuffer(data, dtype="<f2").astype(np.float32).reshape(shape)
        else:
            rows = shape[0]
            scale = np.frombuffer(data[:4 * rows], dtype="<f4")
            quantised = np.frombuffer(data[4 * rows:], dtype=np.int8).reshape(shape).astype(np.float32)
            array = quantised * scale[:, None]
        tensors[entry["name"]] = torch.from_numpy(np.array(array, dtype=np.float32))
    return header, tensors
