#!/usr/bin/python3
"""Turns the 16 kHz branch of the voice detection network (an ONNX file) into the ML Program
bundle the engine's VadManager loads, "silero-vad-unified-256ms-v6.0.0.mlmodelc", and can
write the reference fixture the engine's tests compare that bundle with.

Run with Debian's own python3 (python3-onnx, python3-numpy):

    /usr/bin/python3 tools/vad_convert.py silero_vad_v6.onnx OUT/silero-vad-unified-256ms-v6.0.0.mlmodelc \
        [--fixture Tests/Sources/Sonvale/VAD/Fixtures]

The bundle. Inputs "audio_input" [1, 4160] (64 context samples, then the 4096 samples of the
chunk), "hidden_state" and "cell_state" [1, 128]. The chunk is read as eight windows of 512
samples, each with the 64 samples before it (window 0 takes the context), as the network
reads one 32 ms window at a time; the windows pass the network's convolutions together and
its LSTM in turn, the state running from window to window. Outputs "vad_output" [1, 1],
"new_hidden_state" and "new_cell_state" [1, 128] (the state after the eighth window), and
"window_probabilities" [1, 8].

The chunk's probability is the MAXIMUM of the eight window probabilities: a chunk holding
any speech counts as speech, so a word shorter than the chunk is not averaged away. This is
the one place that rule lives (CHUNK_PROBABILITY below).

Reproducible: the same ONNX file gives byte-identical files. The program text follows the
format notes of the model runtime (older dialect, fp32 weights in weights/weight.bin).

The reference is not this converter's reading of the network: it evaluates the ONNX graph
itself, node by node, in float64 numpy (with the sample-rate input 16000), one 576-sample
window at a time with the state carried, exactly as the network is meant to be called.
"""

import argparse
import hashlib
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

SAMPLE_RATE = 16000
CONTEXT = 64
WINDOW = 512
WINDOWS = 8
CHUNK = WINDOW * WINDOWS
STATE = 128
BUNDLE_NAME = "silero-vad-unified-256ms-v6.0.0.mlmodelc"


def CHUNK_PROBABILITY(window_probabilities):
    """How the 256 ms probability is formed from the eight window probabilities."""
    return np.max(window_probabilities)


# --- A small ONNX evaluator: the reference ----------------------------------------------------

def _attrs(node):
    out = {}
    for a in node.attribute:
        if a.type == onnx.AttributeProto.GRAPH:
            out[a.name] = a.g
        else:
            v = onnx.helper.get_attribute_value(a)
            out[a.name] = numpy_helper.to_array(v) if isinstance(v, onnx.TensorProto) else v
    return out


def _conv1d(x, w, b, strides, pads, dilations, group):
    assert group == 1 and dilations == [1]
    n, cin, length = x.shape
    cout, _, k = w.shape
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[1])))
    s = strides[0]
    steps = (x.shape[2] - k) // s + 1
    cols = np.stack([x[:, :, t * s:t * s + k] for t in range(steps)], axis=2)  # n, cin, steps, k
    y = np.einsum("nctk,ock->not", cols, w)
    if b is not None:
        y = y + b[None, :, None]
    return y


def _lstm(x, w, r, b, h0, c0, hidden):
    # ONNX gate order i, o, f, c; one direction.
    h, c = h0[0], c0[0]
    wb, rb = b[0][:4 * hidden], b[0][4 * hidden:]
    outs = []
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))
    for t in range(x.shape[0]):
        g = x[t] @ w[0].T + h @ r[0].T + wb + rb
        i, o, f, cc = np.split(g, 4, axis=-1)
        c = sig(f) * c + sig(i) * np.tanh(cc)
        h = sig(o) * np.tanh(c)
        outs.append(h)
    return np.stack(outs)[:, None], h[None], c[None]


def _run_graph(graph, env):
    for node in graph.node:
        a = _attrs(node)
        ins = [env[name] if name else None for name in node.input]
        op = node.op_type
        if op == "Constant":
            out = [a["value"]]
        elif op == "Identity":
            out = [ins[0]]
        elif op == "Equal":
            out = [np.equal(ins[0], ins[1])]
        elif op == "Not":
            out = [np.logical_not(ins[0])]
        elif op == "Cast":
            to = {1: np.float64, 7: np.int64, 9: np.bool_}[a["to"]]
            out = [np.asarray(ins[0]).astype(to)]
        elif op == "If":
            branch = a["then_branch"] if bool(np.asarray(ins[0]).reshape(-1)[0]) else a["else_branch"]
            inner = dict(env)
            _run_graph(branch, inner)
            out = [inner[o.name] for o in branch.output]
        elif op == "Shape":
            out = [np.array(np.shape(ins[0]), dtype=np.int64)]
        elif op == "Size":
            out = [np.array(np.size(ins[0]), dtype=np.int64)]
        elif op == "Gather":
            out = [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
        elif op == "ConstantOfShape":
            value = a.get("value", np.zeros(1))
            out = [np.full(tuple(ins[0]), value.reshape(-1)[0], dtype=value.dtype)]
        elif op == "Concat":
            out = [np.concatenate([np.atleast_1d(v) for v in ins], axis=a["axis"])]
        elif op == "Reshape":
            shape = [d if d != 0 else ins[0].shape[i] for i, d in enumerate(ins[1])]
            out = [np.reshape(ins[0], shape)]
        elif op == "Transpose":
            out = [np.transpose(ins[0], a.get("perm"))]
        elif op == "Unsqueeze":
            v = ins[0]
            for axis in sorted(int(i) for i in ins[1]):
                v = np.expand_dims(v, axis if axis >= 0 else axis + v.ndim + 1)
            out = [v]
        elif op == "Squeeze":
            out = [np.squeeze(ins[0], axis=tuple(int(i) for i in ins[1]))]
        elif op == "Slice":
            data, starts, ends = ins[0], ins[1], ins[2]
            axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
            steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
            index = [slice(None)] * data.ndim
            for s, e, ax, st in zip(starts, ends, axes, steps):
                index[int(ax)] = slice(int(s), int(e) if abs(int(e)) < 2**62 else (None if st > 0 else None), int(st))
            out = [data[tuple(index)]]
        elif op == "Pad":
            pads = [int(p) for p in ins[1]]
            half = len(pads) // 2
            widths = [(pads[i], pads[i + half]) for i in range(half)]
            mode = a.get("mode", b"constant").decode()
            out = [np.pad(ins[0], widths, mode=mode)]
        elif op == "Conv":
            out = [_conv1d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a["strides"], a["pads"],
                           a.get("dilations", [1]), a.get("group", 1))]
        elif op == "Pow":
            out = [np.power(ins[0], ins[1])]
        elif op == "Add":
            out = [ins[0] + ins[1]]
        elif op == "Sqrt":
            out = [np.sqrt(ins[0])]
        elif op == "Relu":
            out = [np.maximum(ins[0], 0)]
        elif op == "Sigmoid":
            out = [1.0 / (1.0 + np.exp(-ins[0]))]
        elif op == "ReduceMean":
            out = [np.mean(ins[0], axis=tuple(a["axes"]), keepdims=bool(a.get("keepdims", 1)))]
        elif op == "LSTM":
            out = list(_lstm(ins[0], ins[1], ins[2], ins[3], ins[5], ins[6], a["hidden_size"]))
        else:
            raise SystemExit("reference: operation %s not handled" % op)
        for name, value in zip(node.output, out):
            if name:
                env[name] = np.asarray(value, dtype=np.float64) if np.asarray(value).dtype.kind == "f" else value


def reference_window(model, window576, hidden, cell):
    """One call of the network as published: a window of 64 + 512 samples and the state."""
    env = {init.name: numpy_helper.to_array(init).astype(np.float64) for init in model.graph.initializer}
    env["input"] = np.asarray(window576, dtype=np.float64)[None, :]
    env["state"] = np.stack([np.asarray(hidden, np.float64), np.asarray(cell, np.float64)])[:, None, :]
    env["sr"] = np.array(SAMPLE_RATE, dtype=np.int64)
    _run_graph(model.graph, env)
    probability = float(np.asarray(env["output"]).reshape(-1)[0])
    state = np.asarray(env["stateN"]).reshape(2, STATE)
    return probability, state[0], state[1]


def reference_chunk(model, audio4160, hidden, cell):
    probabilities = []
    for w in range(WINDOWS):
        p, hidden, cell = reference_window(model, audio4160[w * WINDOW:w * WINDOW + CONTEXT + WINDOW], hidden, cell)
        probabilities.append(p)
    return float(CHUNK_PROBABILITY(np.array(probabilities))), probabilities, hidden, cell


# --- The network's weights from the 16 kHz branch -----------------------------------------------

def branch_constants(model):
    """Named weights of the sr == 16000 branch, checked against the shapes this layout needs."""
    top = model.graph.node
    condition = [n for n in top if n.op_type == "Constant"][0]
    assert int(numpy_helper.to_array(condition.attribute[0].t)) == SAMPLE_RATE, "the If tests another rate"
    branch = [a.g for a in [n for n in top if n.op_type == "If"][0].attribute if a.name == "then_branch"][0]
    weights = {}
    for node in branch.node:
        if node.op_type == "Constant" and not node.name:
            name = node.output[0].split("__Inline_0__")[-1]
            weights[name] = numpy_helper.to_array(node.attribute[0].t).astype(np.float32)
    expected = {
        "stft.forward_basis_buffer": (258, 1, 256),
        "encoder.0.reparam_conv.weight": (128, 129, 3), "encoder.0.reparam_conv.bias": (128,),
        "encoder.1.reparam_conv.weight": (64, 128, 3), "encoder.1.reparam_conv.bias": (64,),
        "encoder.2.reparam_conv.weight": (64, 64, 3), "encoder.2.reparam_conv.bias": (64,),
        "encoder.3.reparam_conv.weight": (128, 64, 3), "encoder.3.reparam_conv.bias": (128,),
        "decoder.rnn.weight_ih": (512, 128), "decoder.rnn.weight_hh": (512, 128),
        "decoder.rnn.bias_ih": (512,), "decoder.rnn.bias_hh": (512,),
        "decoder.decoder.2.weight": (1, 128, 1), "decoder.decoder.2.bias": (1,),
    }
    for name, shape in expected.items():
        if name not in weights or weights[name].shape != shape:
            raise SystemExit("unexpected network: %s %s" % (name, weights.get(name, np.zeros(0)).shape))
    return weights


# --- The bundle ---------------------------------------------------------------------------------

class Blob:
    """weights/weight.bin: a 64-byte header, then per constant a 64-byte record and its data."""

    def __init__(self):
        self.data = bytearray(64)
        self.count = 0

    CODES = {"fp32": (2, "<f4"), "int32": (14, "<i4")}

    def add(self, array, dtype="fp32"):
        code, layout = self.CODES[dtype]
        raw = np.ascontiguousarray(array, dtype=layout).tobytes()
        offset = len(self.data)
        record = struct.pack("<IIQQQ", 0xDEADBEEF, code, len(raw), offset + 64, 0) + bytes(32)
        self.data += record + raw
        self.data += bytes((-len(self.data)) % 64)
        self.count += 1
        return offset

    def bytes(self):
        header = struct.pack("<II", self.count, 2) + bytes(56)
        return bytes(header) + bytes(self.data[64:])


def _t(shape, dtype="fp32"):
    return "tensor<%s, [%s]>" % (dtype, ", ".join(str(d) for d in shape))


def _s(text):
    return 'tensor<string, []>("%s")' % text


def _ints(values):
    return "tensor<int32, [%d]>([%s])" % (len(values), ", ".join(str(int(v)) for v in values))


def write_bundle(weights, bundle):
    blob = Blob()
    lines = []

    def const(name, array, dtype="fp32"):
        array = np.asarray(array)
        offset = blob.add(array, dtype)
        lines.append('%s %s = const()[name = %s, val = %s(BLOBFILE(path = %s, offset = tensor<uint64, []>(%d)))];'
                     % (_t(array.shape, dtype), name, _s(name), _t(array.shape, dtype),
                        _s("@model_path/weights/weight.bin"), offset))
        return name

    def op(result, shape, kind, args, dtype="fp32"):
        text = ", ".join("%s = %s" % (k, v) for k, v in sorted(args.items()))
        lines.append("%s %s = %s(%s)[name = %s];" % (_t(shape, dtype), result, kind, text, _s(result)))
        return result

    # Window w reads samples w*512 ... w*512+575 and, as the network pads each window
    # before its short-time transform, 64 more mirrored about the window's last sample.
    index = np.zeros((WINDOWS, CONTEXT + WINDOW + 64), dtype=np.int32)
    for w in range(WINDOWS):
        base = w * WINDOW
        index[w, :CONTEXT + WINDOW] = base + np.arange(CONTEXT + WINDOW)
        index[w, CONTEXT + WINDOW:] = base + (CONTEXT + WINDOW - 2) - np.arange(64)
    const("window_index", index, "int32")

    frames = op("frames", [1, WINDOWS, 640], "gather",
                {"x": "audio_input", "indices": "window_index", "axis": "tensor<int32, []>(1)"})
    frames = op("frames_nct", [WINDOWS, 1, 640], "reshape", {"x": frames, "shape": _ints([WINDOWS, 1, 640])})
    basis = const("stft_basis", weights["stft.forward_basis_buffer"])
    spectrum = op("spectrum", [WINDOWS, 258, 4], "conv",
                  {"x": frames, "weight": basis, "strides": _ints([128]), "pad_type": _s("valid"),
                   "dilations": _ints([1]), "groups": "tensor<int32, []>(1)"})
    real = op("real", [WINDOWS, 129, 4], "slice_by_index",
              {"x": spectrum, "begin": _ints([0, 0, 0]), "end": _ints([WINDOWS, 129, 4])})
    imaginary = op("imaginary", [WINDOWS, 129, 4], "slice_by_index",
                   {"x": spectrum, "begin": _ints([0, 129, 0]), "end": _ints([WINDOWS, 258, 4])})
    power = op("power", [WINDOWS, 129, 4], "add",
               {"x": op("real_sq", [WINDOWS, 129, 4], "square", {"x": real}),
                "y": op("imaginary_sq", [WINDOWS, 129, 4], "square", {"x": imaginary})})
    x = op("magnitude", [WINDOWS, 129, 4], "sqrt", {"x": power})
    length = 4
    for layer, stride, channels in [(0, 1, 128), (1, 2, 64), (2, 2, 64), (3, 1, 128)]:
        length = (length + 2 - 3) // stride + 1
        w = const("encoder%d_weight" % layer, weights["encoder.%d.reparam_conv.weight" % layer])
        b = const("encoder%d_bias" % layer, weights["encoder.%d.reparam_conv.bias" % layer])
        x = op("encoder%d" % layer, [WINDOWS, channels, length], "conv",
               {"x": x, "weight": w, "bias": b, "strides": _ints([stride]), "pad_type": _s("custom"),
                "pad": _ints([1, 1]), "dilations": _ints([1]), "groups": "tensor<int32, []>(1)"})
        x = op("encoder%d_relu" % layer, [WINDOWS, channels, length], "relu", {"x": x})
    features = op("features", [WINDOWS, 1, STATE], "reshape", {"x": x, "shape": _ints([WINDOWS, 1, STATE])})

    # The network's gates come in the order input, forget, cell, output; the runtime's LSTM
    # takes input, forget, output, cell.
    order = np.concatenate([np.arange(0, 256), np.arange(384, 512), np.arange(256, 384)])
    w_ih = const("lstm_weight_ih", weights["decoder.rnn.weight_ih"][order])
    w_hh = const("lstm_weight_hh", weights["decoder.rnn.weight_hh"][order])
    bias = const("lstm_bias", (weights["decoder.rnn.bias_ih"] + weights["decoder.rnn.bias_hh"])[order])
    lines.append("%s sequence, %s new_hidden_state, %s new_cell_state = lstm(bias = %s, initial_c = cell_state, "
                 "initial_h = hidden_state, output_sequence = tensor<bool, []>(true), weight_hh = %s, weight_ih = %s, "
                 "x = %s)[name = %s];" % (_t([WINDOWS, 1, STATE]), _t([1, STATE]), _t([1, STATE]), bias, w_hh, w_ih,
                                          features, _s("lstm")))
    hidden = op("decoder_relu", [WINDOWS, 1, STATE], "relu", {"x": "sequence"})
    dw = const("decoder_weight", weights["decoder.decoder.2.weight"].reshape(1, STATE))
    logits = op("decoder_logits", [WINDOWS, 1, 1], "linear",
                {"x": hidden, "weight": dw,
                 "bias": "tensor<fp32, [1]>([%r])" % float(weights["decoder.decoder.2.bias"][0])})
    probabilities = op("window_probability", [WINDOWS, 1, 1], "sigmoid", {"x": logits})
    op("window_probabilities", [1, WINDOWS], "reshape", {"x": probabilities, "shape": _ints([1, WINDOWS])})
    # CHUNK_PROBABILITY: the maximum over the windows.
    op("vad_output", [1, 1], "reduce_max",
       {"x": "window_probabilities", "axes": _ints([1]), "keep_dims": "tensor<bool, []>(true)"})

    outputs = ["vad_output", "new_hidden_state", "new_cell_state", "window_probabilities"]
    program = ["program(1.0)",
               '[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"generator", "tools/vad_convert.py"}})]',
               "{",
               "    func main<ios17>(%s audio_input, %s cell_state, %s hidden_state) {"
               % (_t([1, CONTEXT + CHUNK]), _t([1, STATE]), _t([1, STATE]))]
    program += ["            " + line for line in lines]
    program += ["    } -> (%s);" % ", ".join(outputs), "}", ""]

    def schema(name, shape):
        text = "[" + ", ".join(str(d) for d in shape) + "]"
        return {"name": name, "type": "MultiArray", "dataType": "Float32", "shape": text,
                "formattedType": "MultiArray (Float32 %s)" % text, "shortDescription": "", "isOptional": "0",
                "hasShapeFlexibility": "0"}

    metadata = [{
        "metadataOutputVersion": "3.0", "specificationVersion": 8, "isUpdatable": "0", "method": "predict",
        "modelType": {"name": "MLModelType_mlProgram"},
        "inputSchema": [schema("audio_input", [1, CONTEXT + CHUNK]), schema("hidden_state", [1, STATE]),
                        schema("cell_state", [1, STATE])],
        "outputSchema": [schema("vad_output", [1, 1]), schema("new_hidden_state", [1, STATE]),
                         schema("new_cell_state", [1, STATE]), schema("window_probabilities", [1, WINDOWS])],
        "userDefinedMetadata": {"chunkProbability": "maximum of the eight 512-sample window probabilities"},
    }]
    os.makedirs(os.path.join(bundle, "weights"), exist_ok=True)
    files = {
        "model.mil": "\n".join(program).encode(),
        os.path.join("weights", "weight.bin"): blob.bytes(),
        "metadata.json": (json.dumps(metadata, indent=2, sort_keys=True) + "\n").encode(),
        "coremldata.bin": b"sonvale-ml compiled model\n",
    }
    for name, data in files.items():
        with open(os.path.join(bundle, name), "wb") as out:
            out.write(data)


# --- The fixture --------------------------------------------------------------------------------

def fixture_audio():
    """Three chunks of made-up audio with the context before them: quiet noise, a voiced
    stretch (a 140 Hz pulse train through two resonances), then its decay. Deterministic."""
    rng = np.random.default_rng(20240601)
    n = CONTEXT + 3 * CHUNK
    t = np.arange(n) / SAMPLE_RATE
    audio = 0.003 * rng.standard_normal(n)
    voiced = np.zeros(n)
    for k in range(1, 30):
        gain = 1.0 / k * (1.0 + 3.0 * np.exp(-((k * 140 - 700) / 200) ** 2) + 2.0 * np.exp(-((k * 140 - 1200) / 300) ** 2))
        voiced += gain * np.sin(2 * np.pi * 140 * k * t + k)
    envelope = np.clip((t - 0.2) / 0.05, 0, 1) * np.clip((0.62 - t) / 0.05, 0, 1)
    audio += 0.08 * voiced * envelope
    return audio.astype(np.float32)


def write_fixture(model, folder):
    os.makedirs(folder, exist_ok=True)
    audio = fixture_audio()
    with open(os.path.join(folder, "vad_reference_audio.f32"), "wb") as out:
        out.write(audio.astype("<f4").tobytes())
    hidden, cell = np.zeros(STATE), np.zeros(STATE)
    chunks = []
    for c in range(3):
        window = audio[c * CHUNK:c * CHUNK + CONTEXT + CHUNK].astype(np.float64)
        probability, windows, hidden, cell = reference_chunk(model, window, hidden, cell)
        chunks.append({"probability": probability, "windowProbabilities": windows,
                       "hiddenState": [float(v) for v in hidden], "cellState": [float(v) for v in cell]})
    document = {
        "about": "Reference outputs of the voice detection network's 16 kHz branch, evaluated node by node in "
                 "float64 by tools/vad_convert.py, for three consecutive chunks of vad_reference_audio.f32 "
                 "(little-endian float32: 64 context samples, then 3 x 4096 samples), the state carried "
                 "from a zero start. Chunk probability: the maximum of the eight window probabilities.",
        "chunks": chunks,
    }
    with open(os.path.join(folder, "vad_reference.json"), "w") as out:
        json.dump(document, out, indent=1)
        out.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("onnx", help="silero_vad_v6.onnx")
    parser.add_argument("bundle", help="the .mlmodelc folder to write")
    parser.add_argument("--fixture", help="folder for the reference fixture")
    args = parser.parse_args()
    model = onnx.load(args.onnx)
    write_bundle(branch_constants(model), args.bundle)
    if args.fixture:
        write_fixture(model, args.fixture)
    digest = hashlib.sha256(open(os.path.join(args.bundle, "weights", "weight.bin"), "rb").read()).hexdigest()
    print("wrote %s (weights sha256 %s)" % (args.bundle, digest[:16]))


if __name__ == "__main__":
    sys.exit(main())
