#!/usr/bin/python3
"""Reference values for the ML Program operations, computed with numpy and PyTorch.

Writes the small text fixtures under Tests/Platform/ML/MIL/Ops/Fixtures that the C++ tests
read, so the tests need no Python. Run with Debian's own interpreter (python3-numpy,
python3-torch):

    /usr/bin/python3 tools/mil_ops_reference.py

Fixture format, one item per line:
    case <label> <operation>
    in <name> <dtype> [d0,d1,...] v0 v1 ...     an input; "name#k" is element k of a tuple
    attr <name> <dtype> [dims] values...         an attribute (the older constexpr forms)
    out <dtype> [dims] values...                 the results, in order
    unwritten k...                               elements k of the list value above that hold nothing
    tol <absolute> <relative>                    optional, defaults 1e-5 1e-5
    opset <name>                                 optional: the function's opset ("ios17")
    end
A rank-0 value has dims []. Strings are single tokens. Besides tensor types, <dtype> may be
"list:T" (dynamic length) or "fixedlist:T": a list of dims[0] elements of type T and shape
dims[1:], given stacked; or "dict:K:V": a dictionary of dims[0] entries, its keys then its values.
"""

import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "Tests", "Platform", "ML", "MIL", "Ops", "Fixtures")

torch.set_default_dtype(torch.float32)


def fmt_float(v):
    return "%.8g" % float(np.float32(v))


def fmt_values(dtype, arr):
    if dtype.startswith("dict:"):
        _, key, value = dtype.split(":")
        return fmt_values(key, arr[0]) + " " + fmt_values(value, arr[1])
    dtype = dtype.split(":")[-1]
    arr = np.asarray(arr)
    flat = arr.reshape(-1)
    if dtype == "string":
        return " ".join(str(v) for v in flat)
    if dtype in ("fp32", "fp16"):
        return " ".join(fmt_float(v) for v in flat)
    if dtype == "bool":
        return " ".join("1" if v else "0" for v in flat)
    return " ".join(str(int(v)) for v in flat)


def dims_text(arr):
    return "[" + ",".join(str(d) for d in np.asarray(arr).shape) + "]"


class Fixture:
    def __init__(self, name):
        self.name = name
        self.lines = []

    def case(self, label, op, inputs, outputs, attrs=None, tol=None, opset=None):
        self.lines.append(f"case {label} {op}")
        if opset:
            self.lines.append(f"opset {opset}")
        def line(head, dtype, value, unwritten=None):
            dims = dims_text(value[0] if dtype.startswith("dict:") else np.asarray(value))
            value = value if dtype.startswith("dict:") else np.asarray(value)
            self.lines.append(f"{head} {dtype} {dims} {fmt_values(dtype, value)}".rstrip())
            if unwritten:
                self.lines.append("unwritten " + " ".join(str(k) for k in unwritten))
        for name, dtype, value, *unwritten in inputs:
            line(f"in {name}", dtype, value, *unwritten)
        for name, dtype, value in attrs or []:
            line(f"attr {name}", dtype, value)
        for dtype, value, *unwritten in outputs:
            line("out", dtype, value, *unwritten)
        if tol:
            self.lines.append(f"tol {tol[0]} {tol[1]}")
        self.lines.append("end")

    def write(self, folder=OUT):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, self.name)
        with open(path, "w") as f:
            f.write("\n".join(self.lines) + "\n")
        print(f"{path}: {os.path.getsize(path)} bytes")


# Each operation's cases go to the fixture named after the file of Platform/ML/MIL/Ops that
# implements it ("UnaryOperations.txt" for Ops/UnaryOperations.cpp), so the tests mirror the
# operations' files. The owner of each name is read from the registering calls of that folder.
OPS = os.path.join(ROOT, "Platform", "ML", "MIL", "Ops")


def operation_files():
    import glob
    import re
    owners = {}
    for path in sorted(glob.glob(os.path.join(OPS, "*.cpp"))):
        stem = os.path.splitext(os.path.basename(path))[0]
        with open(path) as f:
            text = f.read()
        for m in re.finditer(r'(?:registry\.add\(|add(?:Unary|Map)\(registry, |\{)"([a-z0-9_]+)"', text):
            owners.setdefault(m.group(1), stem)
    return owners


OWNERS = operation_files()
FAMILY_LINES = {}


class OperationFixture(Fixture):
    """Cases of any operations; write() files each under its operation's file name."""

    def __init__(self):
        super().__init__(None)
        self.cases = []

    def case(self, label, op, *args, **kwargs):
        start = len(self.lines)
        super().case(label, op, *args, **kwargs)
        self.cases.append((op, self.lines[start:]))

    def write(self, folder=OUT):
        for op, lines in self.cases:
            if op not in OWNERS:
                raise SystemExit(f"no file of {OPS} registers {op}")
            FAMILY_LINES.setdefault(OWNERS[op] + ".txt", []).extend(lines)


def write_operation_fixtures(folder=OUT):
    for name in sorted(FAMILY_LINES):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("\n".join(FAMILY_LINES[name]) + "\n")
        print(f"{path}: {os.path.getsize(path)} bytes")


rng = np.random.default_rng(20261213)


def rand(*shape, low=-2.0, high=2.0):
    # Two decimals keep the committed text short; the values stay as varied as needed.
    return np.round(rng.uniform(low, high, size=shape), 2).astype(np.float32)


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def i32(values):
    return np.asarray(values, dtype=np.int32)


def scalar(v, dtype):
    return (np.asarray(v), dtype)


# ---------------------------------------------------------------------------------------
def elementwise():
    fx = OperationFixture()
    binaries = {
        "add": np.add, "sub": np.subtract, "mul": np.multiply, "real_div": np.divide,
        "maximum": np.maximum, "minimum": np.minimum,
    }
    shapes = [((2, 2, 3), (3,)), ((2, 1, 3), (2, 1)), ((3,), ()), ((1, 3), (2, 1))]
    for op, f in binaries.items():
        for k, (sa, sb) in enumerate(shapes):
            a, b = rand(*sa), rand(*sb)
            if op == "real_div":
                b = np.where(np.abs(b) < 0.3, 0.7, b).astype(np.float32)
            fx.case(f"{op}_{k}", op, [("x", "fp32", a), ("y", "fp32", b)], [("fp32", f(a, b))])
    a, b = rand(2, 3, low=0.1, high=2.0), rand(3, low=-2, high=3)
    fx.case("pow_broadcast", "pow", [("x", "fp32", a), ("y", "fp32", b)], [("fp32", np.power(a, b))])
    a, b = i32([[1, -7, 9], [4, 5, -6]]), i32([3, -2, 4])
    fx.case("add_int", "add", [("x", "int32", a), ("y", "int32", b)], [("int32", a + b)])
    fx.case("mul_int", "mul", [("x", "int32", a), ("y", "int32", b)], [("int32", a * b)])
    fx.case("floor_div_int", "floor_div", [("x", "int32", a), ("y", "int32", b)], [("int32", a // b)])

    x = rand(2, 5, low=0.0, high=4.0)
    x[0, 0] = 0.0
    tx = t(x)
    unaries = {
        "sqrt": np.sqrt(x), "square": x * x, "exp": np.exp(x - 2), "abs": np.abs(x - 2),
    }
    fx.case("sqrt", "sqrt", [("x", "fp32", x)], [("fp32", np.sqrt(x))])
    fx.case("square", "square", [("x", "fp32", x - 2)], [("fp32", (x - 2) ** 2)])
    fx.case("exp", "exp", [("x", "fp32", x - 2)], [("fp32", np.exp(x - 2))])
    fx.case("abs", "abs", [("x", "fp32", x - 2)], [("fp32", np.abs(x - 2))])
    del unaries
    # rsqrt and log with their documented default epsilons, and with an explicit one.
    xr = x + np.float32(0.5)
    fx.case("rsqrt_default", "rsqrt", [("x", "fp32", xr)], [("fp32", 1 / np.sqrt(xr.astype(np.float64) + 1e-12))])
    fx.case("rsqrt_epsilon", "rsqrt", [("x", "fp32", x), ("epsilon", "fp32", np.float32(0.25))],
            [("fp32", 1 / np.sqrt(x.astype(np.float64) + 0.25))])
    eps = np.float32(1e-45)
    fx.case("log_default", "log", [("x", "fp32", x)], [("fp32", np.log(x + eps))], tol=(1e-4, 1e-5))
    fx.case("log_epsilon", "log", [("x", "fp32", x), ("epsilon", "fp32", np.float32(1e-3))],
            [("fp32", np.log(x + np.float32(1e-3)))])
    y = rand(3, 4, low=-4, high=4)
    ty = t(y)
    fx.case("relu", "relu", [("x", "fp32", y)], [("fp32", F.relu(ty).numpy())])
    fx.case("sigmoid", "sigmoid", [("x", "fp32", y)], [("fp32", torch.sigmoid(ty).numpy())])
    fx.case("tanh", "tanh", [("x", "fp32", y)], [("fp32", torch.tanh(ty).numpy())])
    fx.case("silu", "silu", [("x", "fp32", y)], [("fp32", F.silu(ty).numpy())])
    fx.case("gelu_default", "gelu", [("x", "fp32", y)], [("fp32", F.gelu(ty).numpy())])
    fx.case("gelu_tanh", "gelu", [("x", "fp32", y), ("mode", "string", np.asarray("TANH_APPROXIMATION"))],
            [("fp32", F.gelu(ty, approximate="tanh").numpy())])
    fx.case("gelu_sigmoid", "gelu", [("x", "fp32", y), ("mode", "string", np.asarray("SIGMOID_APPROXIMATION"))],
            [("fp32", (ty * torch.sigmoid(1.702 * ty)).numpy())])
    fx.case("clip", "clip", [("x", "fp32", y), ("alpha", "fp32", np.float32(-1.5)), ("beta", "fp32", np.float32(0.5))],
            [("fp32", np.clip(y, -1.5, 0.5))])

    a, b = rand(2, 3), rand(3)
    b[1] = a[0, 1]
    for op, f in {"less": np.less, "greater": np.greater, "equal": np.equal}.items():
        fx.case(f"{op}_float", op, [("x", "fp32", a), ("y", "fp32", b)], [("bool", f(a, b))])
    ai, bi = i32([[1, 2, 3], [3, 2, 1]]), i32([2])
    for op, f in {"less": np.less, "greater": np.greater, "equal": np.equal}.items():
        fx.case(f"{op}_int", op, [("x", "int32", ai), ("y", "int32", bi)], [("bool", f(ai, bi))])
    c = np.asarray([[True, False, True], [False, False, True]])
    fx.case("logical_not", "logical_not", [("x", "bool", c)], [("bool", ~c)])
    cond = np.asarray([[True], [False]])
    fx.case("select_broadcast", "select", [("cond", "bool", cond), ("a", "fp32", a), ("b", "fp32", b)],
            [("fp32", np.where(cond, a, b))])
    fx.case("select_int", "select", [("cond", "bool", c), ("a", "int32", ai), ("b", "int32", i32(-1))],
            [("int32", np.where(c, ai, -1))])
    z = np.asarray([[-2.7, -0.5, 0.0], [0.4, 1.9, 3.0]], dtype=np.float32)
    fx.case("cast_to_int32", "cast", [("x", "fp32", z), ("dtype", "string", np.asarray("int32"))],
            [("int32", np.trunc(z).astype(np.int32))])
    fx.case("cast_to_bool", "cast", [("x", "fp32", z), ("dtype", "string", np.asarray("bool"))], [("bool", z != 0)])
    fx.case("cast_to_fp32", "cast", [("x", "int32", ai), ("dtype", "string", np.asarray("fp32"))],
            [("fp32", ai.astype(np.float32))])
    fx.write()


# ---------------------------------------------------------------------------------------
def shape_ops():
    fx = OperationFixture()
    x = rand(2, 3, 4)
    fx.case("reshape_infer", "reshape", [("x", "fp32", x), ("shape", "int32", i32([4, -1]))], [("fp32", x.reshape(4, -1))])
    fx.case("transpose", "transpose", [("x", "fp32", x), ("perm", "int32", i32([2, 0, 1]))],
            [("fp32", x.transpose(2, 0, 1))])
    fx.case("expand_dims", "expand_dims", [("x", "fp32", x), ("axes", "int32", i32([0, -1]))],
            [("fp32", x.reshape(1, 2, 3, 4, 1))])
    s = rand(1, 3, 1, 2)
    fx.case("squeeze_axes", "squeeze", [("x", "fp32", s), ("axes", "int32", i32([-2]))], [("fp32", s.reshape(1, 3, 2))])
    fx.case("squeeze_all", "squeeze", [("x", "fp32", s)], [("fp32", s.reshape(3, 2))])
    a, b, c = rand(2, 1, 3), rand(2, 2, 3), rand(2, 3, 3)
    fx.case("concat_axis1", "concat",
            [("values#0", "fp32", a), ("values#1", "fp32", b), ("values#2", "fp32", c), ("axis", "int32", i32(-2))],
            [("fp32", np.concatenate([a, b, c], axis=1))])
    p, q = rand(2, 2), rand(2, 2)
    inter = np.stack([p, q], axis=2).reshape(2, 4)
    fx.case("concat_interleave", "concat",
            [("values#0", "fp32", p), ("values#1", "fp32", q), ("axis", "int32", i32(1)), ("interleave", "bool", np.asarray(True))],
            [("fp32", inter)])
    fx.case("stack_axis1", "stack", [("values#0", "fp32", p), ("values#1", "fp32", q), ("axis", "int32", i32(1))],
            [("fp32", np.stack([p, q], axis=1))])
    y = rand(2, 7)
    fx.case("split_num", "split", [("x", "fp32", y), ("num_splits", "int32", i32(3)), ("axis", "int32", i32(1))],
            [("fp32", y[:, 0:3]), ("fp32", y[:, 3:6]), ("fp32", y[:, 6:7])])
    fx.case("split_sizes", "split", [("x", "fp32", y), ("split_sizes", "int32", i32([2, 5])), ("axis", "int32", i32(-1))],
            [("fp32", y[:, :2]), ("fp32", y[:, 2:])])
    z = rand(3, 6, 5)
    fx.case("slice_by_index_stride", "slice_by_index",
            [("x", "fp32", z), ("begin", "int32", i32([1, 0, -4])), ("end", "int32", i32([3, 6, 5])),
             ("stride", "int32", i32([1, 2, 2]))], [("fp32", z[1:3, 0:6:2, -4:5:2])])
    fx.case("slice_by_index_reverse", "slice_by_index",
            [("x", "fp32", z), ("begin", "int32", i32([0, 5, 0])), ("end", "int32", i32([0, 0, 0])),
             ("stride", "int32", i32([1, -2, 1])), ("begin_mask", "bool", np.asarray([True, False, True])),
             ("end_mask", "bool", np.asarray([True, False, True]))], [("fp32", z[:, 5:0:-2, :])])
    fx.case("slice_by_index_squeeze", "slice_by_index",
            [("x", "fp32", z), ("begin", "int32", i32([2, 1, 0])), ("end", "int32", i32([3, 4, 5])),
             ("squeeze_mask", "bool", np.asarray([True, False, False])),
             ("end_mask", "bool", np.asarray([False, False, True]))], [("fp32", z[2, 1:4, :])])
    fx.case("slice_by_size", "slice_by_size",
            [("x", "fp32", z), ("begin", "int32", i32([1, 2, 0])), ("size", "int32", i32([2, -1, 3]))],
            [("fp32", z[1:3, 2:, 0:3])])
    table = rand(5, 3)
    idx = i32([[4, 0], [-1, 2]])
    fx.case("gather_axis0", "gather", [("x", "fp32", table), ("indices", "int32", idx)], [("fp32", table[idx])])
    fx.case("gather_axis1_scalar", "gather", [("x", "fp32", z), ("indices", "int32", i32(-2)), ("axis", "int32", i32(1))],
            [("fp32", z[:, -2, :])])
    bidx = i32([[0, 2], [1, 1], [5, 3]])
    batched = np.stack([z[i][bidx[i]] for i in range(3)])
    fx.case("gather_batch_dims", "gather",
            [("x", "fp32", z), ("indices", "int32", bidx), ("axis", "int32", i32(1)), ("batch_dims", "int32", i32(1))],
            [("fp32", batched)])
    w = rand(1, 2, 4)
    tw = t(w)
    fx.case("pad_constant", "pad", [("x", "fp32", w), ("pad", "int32", i32([1, 0, 2, 1])),
                                     ("constant_val", "fp32", np.float32(0.5))],
            [("fp32", np.pad(w, [(0, 0), (1, 0), (2, 1)], constant_values=0.5))])
    fx.case("pad_default", "pad", [("x", "fp32", w), ("pad", "int32", i32([1, 2]))],
            [("fp32", np.pad(w, [(0, 0), (0, 0), (1, 2)]))])
    fx.case("pad_reflect", "pad", [("x", "fp32", w), ("pad", "int32", i32([3, 2])), ("mode", "string", np.asarray("reflect"))],
            [("fp32", F.pad(tw, (3, 2), mode="reflect").numpy())])
    fx.case("pad_replicate", "pad",
            [("x", "fp32", w), ("pad", "int32", i32([2, 1])), ("mode", "string", np.asarray("replicate"))],
            [("fp32", F.pad(tw, (2, 1), mode="replicate").numpy())])
    fx.case("range_float", "range_1d", [("start", "fp32", np.float32(0.5)), ("end", "fp32", np.float32(3.0)),
                                         ("step", "fp32", np.float32(0.75))], [("fp32", np.arange(0.5, 3.0, 0.75))])
    fx.case("range_int_down", "range_1d", [("start", "int32", i32(10)), ("end", "int32", i32(1)), ("step", "int32", i32(-3))],
            [("int32", np.arange(10, 1, -3))])
    fx.case("fill", "fill", [("shape", "int32", i32([2, 3])), ("value", "fp32", np.float32(1.25))],
            [("fp32", np.full((2, 3), 1.25))])
    fx.case("fill_default", "fill", [("shape", "int32", i32([3]))], [("fp32", np.zeros(3))])
    fx.case("tile", "tile", [("x", "fp32", p), ("reps", "int32", i32([2, 3]))], [("fp32", np.tile(p, (2, 3)))])
    fx.write()


# ---------------------------------------------------------------------------------------
def reductions():
    fx = OperationFixture()
    x = rand(2, 3, 4)
    fx.case("reduce_mean_keep", "reduce_mean",
            [("x", "fp32", x), ("axes", "int32", i32([1])), ("keep_dims", "bool", np.asarray(True))],
            [("fp32", x.mean(axis=1, keepdims=True))])
    fx.case("reduce_sum_two_axes", "reduce_sum", [("x", "fp32", x), ("axes", "int32", i32([0, -1]))],
            [("fp32", x.sum(axis=(0, 2)))])
    fx.case("reduce_max_all", "reduce_max", [("x", "fp32", x)], [("fp32", x.max())])
    fx.case("reduce_max_axis", "reduce_max", [("x", "fp32", x), ("axes", "int32", i32([2]))], [("fp32", x.max(axis=2))])
    ties = np.asarray([[1, 3, 3, 0], [5, 5, 1, 5]], dtype=np.float32)
    fx.case("reduce_argmax_default", "reduce_argmax", [("x", "fp32", ties)], [("int32", ties.argmax(axis=-1))])
    fx.case("reduce_argmax_keep", "reduce_argmax",
            [("x", "fp32", x), ("axis", "int32", i32(1)), ("keep_dims", "bool", np.asarray(True))],
            [("int32", x.argmax(axis=1)[:, None, :])])
    tx = t(x * 3)
    fx.case("softmax_default", "softmax", [("x", "fp32", x * 3)], [("fp32", torch.softmax(tx, -1).numpy())])
    fx.case("softmax_axis1", "softmax", [("x", "fp32", x * 3), ("axis", "int32", i32(1))],
            [("fp32", torch.softmax(tx, 1).numpy())])
    fx.write()


# ---------------------------------------------------------------------------------------
def normalization():
    fx = OperationFixture()
    x = rand(2, 3, 4) + 3.0
    g, b = rand(4), rand(4)
    tx = t(x)
    fx.case("layer_norm_last", "layer_norm",
            [("x", "fp32", x), ("axes", "int32", i32([-1])), ("gamma", "fp32", g), ("beta", "fp32", b),
             ("epsilon", "fp32", np.float32(1e-3))],
            [("fp32", F.layer_norm(tx, (4,), t(g), t(b), eps=1e-3).numpy())])
    fx.case("layer_norm_defaults", "layer_norm", [("x", "fp32", x)], [("fp32", F.layer_norm(tx, (2, 3, 4)).numpy())])
    g3 = rand(3)
    m = tx.mean(dim=1, keepdim=True)
    v = tx.var(dim=1, keepdim=True, unbiased=False)
    ref = (tx - m) / torch.sqrt(v + 1e-5) * t(g3)[None, :, None]
    fx.case("layer_norm_middle_axis", "layer_norm",
            [("x", "fp32", x), ("axes", "int32", i32([1])), ("gamma", "fp32", g3)], [("fp32", ref.numpy())])
    y = rand(2, 3, 5)
    mean, var, gamma, beta = rand(3), rand(3, low=0.5, high=2), rand(3), rand(3)
    ref = F.batch_norm(t(y), t(mean), t(var), t(gamma), t(beta), training=False, eps=1e-5)
    fx.case("batch_norm", "batch_norm",
            [("x", "fp32", y), ("mean", "fp32", mean), ("variance", "fp32", var), ("gamma", "fp32", gamma),
             ("beta", "fp32", beta)], [("fp32", ref.numpy())])
    ref = F.batch_norm(t(y), t(mean), t(var), None, None, training=False, eps=0.1)
    fx.case("batch_norm_no_affine", "batch_norm",
            [("x", "fp32", y), ("mean", "fp32", mean), ("variance", "fp32", var), ("epsilon", "fp32", np.float32(0.1))],
            [("fp32", ref.numpy())])
    fx.write()


# ---------------------------------------------------------------------------------------
def same_padding(size, kernel, stride, dilation, lower):
    out = -(-size // stride)
    total = max((out - 1) * stride + dilation * (kernel - 1) + 1 - size, 0)
    small = total // 2
    return (total - small, small) if lower else (small, total - small)


def spatial_pads(pad_type, pad, sizes, kernel, strides, dilations):
    """(before, after) per spatial axis for the pad_type kinds of conv and the pooling operations."""
    spatial = len(sizes)
    if pad_type == "custom":
        return [(pad[2 * i], pad[2 * i + 1]) for i in range(spatial)]
    if pad_type == "valid":
        return [(0, 0)] * spatial
    return [same_padding(sizes[i], kernel[i], strides[i], dilations[i], pad_type == "same_lower") for i in range(spatial)]


def conv_inputs(xx, ww, bb, strides, dilations, groups, pad_type, pad):
    """The operands conv and conv_transpose share; bias and pad only when given."""
    inputs = [("x", "fp32", xx), ("weight", "fp32", ww), ("strides", "int32", i32(strides)),
              ("dilations", "int32", i32(dilations)), ("groups", "int32", i32(groups)),
              ("pad_type", "string", np.asarray(pad_type))]
    if bb is not None:
        inputs.append(("bias", "fp32", bb))
    if pad is not None:
        inputs.append(("pad", "int32", i32(pad)))
    return inputs


def linalg():
    fx = OperationFixture()
    x, w, b = rand(2, 3, 5), rand(4, 5), rand(4)
    fx.case("linear_bias", "linear", [("x", "fp32", x), ("weight", "fp32", w), ("bias", "fp32", b)],
            [("fp32", F.linear(t(x), t(w), t(b)).numpy())])
    fx.case("linear_no_bias", "linear", [("x", "fp32", x[0, 0]), ("weight", "fp32", w)], [("fp32", w @ x[0, 0])])
    a, c = rand(2, 1, 3, 4), rand(3, 4, 5)
    fx.case("matmul_broadcast", "matmul", [("x", "fp32", a), ("y", "fp32", c)], [("fp32", np.matmul(a, c))])
    d = rand(3, 5, 4)
    fx.case("matmul_transpose_y", "matmul",
            [("x", "fp32", a), ("y", "fp32", d), ("transpose_y", "bool", np.asarray(True))],
            [("fp32", np.matmul(a, d.transpose(0, 2, 1)))])
    e = rand(4, 3)
    fx.case("matmul_transpose_x", "matmul",
            [("x", "fp32", e), ("y", "fp32", c), ("transpose_x", "bool", np.asarray(True))], [("fp32", np.matmul(e.T, c))])
    v = rand(4)
    fx.case("matmul_vector", "matmul", [("x", "fp32", v), ("y", "fp32", c)], [("fp32", np.matmul(v, c))])
    fx.case("matmul_matrix_vector", "matmul", [("x", "fp32", a), ("y", "fp32", v)], [("fp32", np.matmul(a, v))])
    # Trailing batch axes along which y stays the same: the query heads of one key-value head
    # against its keys, rows sharing a y per leading batch, and an x shared by the leading batches.
    g = np.random.default_rng(4020)
    grouped = lambda *shape: np.round(g.uniform(-2.0, 2.0, size=shape), 2).astype(np.float32)
    q, keys = grouped(1, 3, 2, 1, 4), grouped(1, 3, 1, 5, 4)
    fx.case("matmul_grouped_heads_transpose_y", "matmul",
            [("x", "fp32", q), ("y", "fp32", keys), ("transpose_y", "bool", np.asarray(True))],
            [("fp32", np.matmul(q, keys.swapaxes(-1, -2)))])
    rows, shared = grouped(2, 3, 2, 4), grouped(2, 1, 4, 5)
    fx.case("matmul_rows_sharing_y_per_batch", "matmul", [("x", "fp32", rows), ("y", "fp32", shared)],
            [("fp32", np.matmul(rows, shared))])
    once, per = grouped(1, 3, 2, 4), grouped(2, 1, 4, 5)
    fx.case("matmul_x_shared_by_leading_batches", "matmul", [("x", "fp32", once), ("y", "fp32", per)],
            [("fp32", np.matmul(once, per))])

    def conv_case(label, xs, ws, groups, strides, dilations, pad_type, pad=None, bias=True):
        xx, ww = rand(*xs), rand(*ws, low=-1, high=1)
        bb = rand(ws[0]) if bias else None
        spatial = len(xs) - 2
        pads = spatial_pads(pad_type, pad, xs[2:], ws[2:], strides, dilations)
        flat = []
        for before, after in reversed(pads):
            flat += [before, after]
        xp = F.pad(t(xx), flat)
        fn = F.conv1d if spatial == 1 else F.conv2d
        ref = fn(xp, t(ww), t(bb) if bias else None, stride=strides, dilation=dilations, groups=groups)
        inputs = conv_inputs(xx, ww, bb if bias else None, strides, dilations, groups, pad_type, pad)
        fx.case(label, "conv", inputs, [("fp32", ref.numpy())])

    fx.write()
    fx = OperationFixture()
    conv_case("conv1d_custom_groups", (1, 4, 9), (6, 2, 3), 2, [2], [2], "custom", [2, 1])
    conv_case("conv1d_same", (2, 2, 7), (3, 2, 4), 1, [1], [1], "same")
    conv_case("conv1d_same_lower_stride", (1, 3, 10), (2, 3, 4), 1, [3], [1], "same_lower")
    conv_case("conv1d_pointwise", (1, 5, 6), (3, 5, 1), 1, [1], [1], "valid")
    conv_case("conv1d_single_channel_stride", (1, 1, 12), (3, 1, 6), 1, [4], [1], "valid", bias=False)
    conv_case("conv1d_depthwise_same", (1, 4, 10), (4, 1, 5), 4, [1], [1], "same")
    conv_case("conv1d_depthwise_multiplier", (1, 2, 9), (4, 1, 3), 2, [2], [2], "custom", [1, 2])
    conv_case("conv2d_same", (1, 2, 5, 6), (3, 2, 3, 3), 1, [1, 1], [1, 1], "same")
    conv_case("conv2d_same_lower_stride", (1, 2, 7, 6), (2, 2, 2, 3), 1, [2, 2], [1, 1], "same_lower")
    conv_case("conv2d_valid_dilated", (2, 2, 5, 6), (3, 2, 2, 3), 1, [1, 2], [2, 1], "valid")
    conv_case("conv2d_custom_groups", (1, 4, 5, 5), (4, 2, 3, 2), 2, [1, 1], [1, 1], "custom", [1, 0, 0, 2])
    conv_case("conv2d_depthwise", (1, 3, 6, 5), (3, 1, 3, 3), 3, [2, 1], [1, 1], "same", bias=False)
    fx.write()


# ---------------------------------------------------------------------------------------
def ifoz(pt):
    """PyTorch stores gates i, f, g(cell), o; the program stores i, f, o, cell."""
    i, f, g, o = np.split(pt, 4, axis=0)
    return np.concatenate([i, f, o, g], axis=0)


def recurrent():
    fx = OperationFixture()
    T, B, I, H = 3, 2, 2, 3
    for label, bidirectional, sequence, with_state in [("forward_sequence", False, True, True),
                                                       ("forward_last", False, False, False),
                                                       ("bidirectional_sequence", True, True, True),
                                                       ("bidirectional_last", True, False, True)]:
        torch.manual_seed(len(label))
        layer = torch.nn.LSTM(I, H, bidirectional=bidirectional)
        dirs = 2 if bidirectional else 1
        x = rand(T, B, I)
        h0, c0 = rand(dirs, B, H), rand(dirs, B, H)
        with torch.no_grad():
            if with_state:
                out, (hn, cn) = layer(t(x), (t(h0), t(c0)))
            else:
                out, (hn, cn) = layer(t(x))
        inputs = [("x", "fp32", x)]
        for suffix, layer_suffix in [("", "")] + ([("_back", "_reverse")] if bidirectional else []):
            wih = getattr(layer, "weight_ih_l0" + layer_suffix).detach().numpy()
            whh = getattr(layer, "weight_hh_l0" + layer_suffix).detach().numpy()
            bias = (getattr(layer, "bias_ih_l0" + layer_suffix) + getattr(layer, "bias_hh_l0" + layer_suffix)).detach().numpy()
            inputs += [("weight_ih" + suffix, "fp32", ifoz(wih)), ("weight_hh" + suffix, "fp32", ifoz(whh)),
                       ("bias" + suffix, "fp32", ifoz(bias))]
        if with_state:
            # [dirs, B, H] -> [B, H * dirs], the backward half second
            inputs += [("initial_h", "fp32", np.concatenate(list(h0), axis=1)),
                       ("initial_c", "fp32", np.concatenate(list(c0), axis=1))]
        if bidirectional:
            inputs.append(("direction", "string", np.asarray("bidirectional")))
        if sequence:
            inputs.append(("output_sequence", "bool", np.asarray(True)))
        hcat = np.concatenate(list(hn.numpy()), axis=1)
        ccat = np.concatenate(list(cn.numpy()), axis=1)
        seq = out.numpy() if sequence else hcat[None]
        fx.case(f"lstm_{label}", "lstm", inputs, [("fp32", seq), ("fp32", hcat), ("fp32", ccat)])
    # A reverse layer is the backward half of a bidirectional one, run alone.
    torch.manual_seed(99)
    layer = torch.nn.LSTM(I, H, bidirectional=True)
    x, h0, c0 = rand(T, B, I), rand(2, B, H), rand(2, B, H)
    h0[0], c0[0] = 0, 0
    with torch.no_grad():
        out, (hn, cn) = layer(t(x), (t(h0), t(c0)))
    wih, whh = layer.weight_ih_l0_reverse.detach().numpy(), layer.weight_hh_l0_reverse.detach().numpy()
    bias = (layer.bias_ih_l0_reverse + layer.bias_hh_l0_reverse).detach().numpy()
    fx.case("lstm_reverse_sequence", "lstm",
            [("x", "fp32", x), ("weight_ih", "fp32", ifoz(wih)), ("weight_hh", "fp32", ifoz(whh)), ("bias", "fp32", ifoz(bias)),
             ("initial_h", "fp32", h0[1]), ("initial_c", "fp32", c0[1]), ("direction", "string", np.asarray("reverse")),
             ("output_sequence", "bool", np.asarray(True))],
            [("fp32", out.numpy()[:, :, H:]), ("fp32", hn.numpy()[1]), ("fp32", cn.numpy()[1])])
    fx.write()


# ---------------------------------------------------------------------------------------
def pack_bits(values, bits):
    out = bytearray((len(values) * bits + 7) // 8)
    for i, v in enumerate(values):
        for k in range(bits):
            if (int(v) >> k) & 1:
                bit = i * bits + k
                out[bit // 8] |= 1 << (bit % 8)
    return np.frombuffer(bytes(out), dtype=np.uint8)


def compression():
    fx = OperationFixture()
    q = rng.integers(-128, 128, size=(3, 4)).astype(np.int8)
    scale, zero = rand(3, low=0.01, high=0.1), np.asarray([1, -3, 0], dtype=np.int8)
    ref = scale[:, None] * (q.astype(np.float32) - zero[:, None])
    fx.case("affine_per_channel_attributes", "constexpr_affine_dequantize", [],
            [("fp32", ref)], attrs=[("quantized_data", "int8", q), ("scale", "fp32", scale), ("zero_point", "int8", zero),
                                    ("axis", "int32", i32(0))])
    u = rng.integers(0, 256, size=(2, 5)).astype(np.uint8)
    ref = np.float32(0.05) * (u.astype(np.float32) - 128)
    fx.case("affine_scalar_inputs", "constexpr_affine_dequantize",
            [("quantized_data", "uint8", u), ("scale", "fp32", np.float32(0.05)), ("zero_point", "uint8", np.uint8(128)),
             ("axis", "int32", i32(1))], [("fp32", ref)])
    for bits, shape in [(4, (3, 5)), (2, (2, 7)), (1, (9,))]:
        lut = rand(2 ** bits)
        idx = rng.integers(0, 2 ** bits, size=int(np.prod(shape)))
        fx.case(f"lut_packed_{bits}bit", "constexpr_lut_to_dense", [],
                [("fp32", lut[idx].reshape(shape))],
                attrs=[("indices", "uint8", pack_bits(idx, bits)), ("lut", "fp32", lut),
                       ("shape", "uint32", np.asarray(shape, dtype=np.uint32))])
    # Newer form: per-block tables over rows (2 blocks of 2 rows), scalar entries.
    idx = rng.integers(0, 4, size=(4, 3)).astype(np.uint8)
    lut = rand(2, 1, 4, 1)
    ref = np.stack([lut[r // 2, 0, idx[r], 0] for r in range(4)])
    fx.case("lut_blocks", "constexpr_lut_to_dense", [("indices", "uint2", idx), ("lut", "fp32", lut)], [("fp32", ref)])
    # Vectors of 2 laid along axis 1.
    idx = rng.integers(0, 4, size=(2, 3)).astype(np.uint8)
    lut = rand(1, 1, 4, 2)
    ref = np.zeros((2, 6), dtype=np.float32)
    for r in range(2):
        for c in range(3):
            ref[r, 2 * c:2 * c + 2] = lut[0, 0, idx[r, c]]
    fx.case("lut_vectors", "constexpr_lut_to_dense",
            [("indices", "uint2", idx), ("lut", "fp32", lut), ("vector_axis", "int32", i32(1))], [("fp32", ref)])
    data = rng.integers(-8, 8, size=(4, 6)).astype(np.int8)
    sc, off = rand(2, 3, low=0.1, high=1.0), rng.integers(-2, 3, size=(2, 3)).astype(np.int8)
    ref = np.repeat(np.repeat(sc, 2, axis=0), 2, axis=1) * (
        data.astype(np.float32) - np.repeat(np.repeat(off, 2, axis=0), 2, axis=1))
    fx.case("blockwise_offset", "constexpr_blockwise_shift_scale",
            [("data", "int4", data), ("scale", "fp32", sc), ("offset", "int8", off)], [("fp32", ref)])
    d = rng.integers(0, 256, size=(2, 4)).astype(np.uint8)
    sc = rand(2, 1, low=0.1, high=1.0)
    fx.case("blockwise_scale_only", "constexpr_blockwise_shift_scale",
            [("data", "uint8", d), ("scale", "fp32", sc)], [("fp32", sc * d.astype(np.float32))])
    fx.write()


# ---------------------------------------------------------------------------------------
def math_ops():
    fx = OperationFixture()
    x = rand(3, 4, low=-4, high=4)
    x[0, :4] = [0.0, -0.0, 1e-3, -1e-3]
    tx = t(x)
    fx.case("leaky_relu_default", "leaky_relu", [("x", "fp32", x)], [("fp32", F.leaky_relu(tx).numpy())])
    fx.case("leaky_relu_alpha", "leaky_relu", [("x", "fp32", x), ("alpha", "fp32", np.float32(0.2))],
            [("fp32", F.leaky_relu(tx, 0.2).numpy())])
    fx.case("elu_default", "elu", [("x", "fp32", x)], [("fp32", F.elu(tx).numpy())])
    fx.case("elu_alpha", "elu", [("x", "fp32", x), ("alpha", "fp32", np.float32(0.5))], [("fp32", F.elu(tx, 0.5).numpy())])
    big = np.asarray([-100.0, -20.0, -1.0, 0.0, 1.0, 20.0, 100.0], dtype=np.float32)
    fx.case("softplus_extremes", "softplus", [("x", "fp32", big)], [("fp32", F.softplus(t(big)).numpy())])
    fx.case("softplus", "softplus", [("x", "fp32", x)], [("fp32", F.softplus(tx).numpy())])
    fx.case("softsign", "softsign", [("x", "fp32", x)], [("fp32", F.softsign(tx).numpy())])
    fx.case("relu6", "relu6", [("x", "fp32", x * 2)], [("fp32", F.relu6(tx * 2).numpy())])
    fx.case("thresholded_relu", "thresholded_relu", [("x", "fp32", x), ("alpha", "fp32", np.float32(0.5))],
            [("fp32", np.where(x > 0.5, x, 0))])
    fx.case("inverse_default", "inverse", [("x", "fp32", x)], [("fp32", 1 / (x.astype(np.float64) + 1e-4))],
            tol=(1e-3, 1e-5))
    fx.case("inverse_epsilon", "inverse", [("x", "fp32", x), ("epsilon", "fp32", np.float32(10))],
            [("fp32", 1 / (x.astype(np.float64) + 10))])
    for op, f in {"erf": torch.erf, "sin": torch.sin, "cos": torch.cos, "atan": torch.atan, "sinh": torch.sinh,
                  "cosh": torch.cosh, "exp2": torch.exp2}.items():
        fx.case(op, op, [("x", "fp32", x)], [("fp32", f(tx).numpy())])
    u = rand(2, 5, low=-0.99, high=0.99)
    for op, f in {"tan": torch.tan, "asin": torch.asin, "acos": torch.acos, "atanh": torch.atanh}.items():
        fx.case(op, op, [("x", "fp32", u)], [("fp32", f(t(u)).numpy())])
    halves = np.asarray([-2.5, -1.5, -0.5, -0.4, 0.0, 0.5, 1.5, 2.5, 2.6, -2.6], dtype=np.float32)
    # numpy rounds halves to the even neighbour.
    fx.case("round_halves_to_even", "round", [("x", "fp32", halves)], [("fp32", np.round(halves))])
    fx.case("floor", "floor", [("x", "fp32", halves)], [("fp32", np.floor(halves))])
    fx.case("ceil", "ceil", [("x", "fp32", halves)], [("fp32", np.ceil(halves))])
    fx.case("sign", "sign", [("x", "fp32", x)], [("fp32", np.sign(x))])

    a, b = rand(2, 3), rand(3)
    b[1] = a[0, 1]
    b[2] = a[1, 2]
    for op, f in {"not_equal": np.not_equal, "greater_equal": np.greater_equal, "less_equal": np.less_equal}.items():
        fx.case(f"{op}_float", op, [("x", "fp32", a), ("y", "fp32", b)], [("bool", f(a, b))])
    ai, bi = i32([[1, 2, 3], [3, 2, 1]]), i32([2])
    for op, f in {"not_equal": np.not_equal, "greater_equal": np.greater_equal, "less_equal": np.less_equal}.items():
        fx.case(f"{op}_int", op, [("x", "int32", ai), ("y", "int32", bi)], [("bool", f(ai, bi))])
    p = np.asarray([[True, False, True], [False, False, True]])
    q = np.asarray([[True], [False]])
    fx.case("logical_and_broadcast", "logical_and", [("x", "bool", p), ("y", "bool", q)], [("bool", p & q)])
    fx.case("logical_or_broadcast", "logical_or", [("x", "bool", p), ("y", "bool", q)], [("bool", p | q)])
    # floor_div and mod round toward minus infinity; mod takes the divisor's sign (numpy, PyTorch).
    n, d = i32([[7, -7, 7, -7, 0, 5]]), i32([[2, 2, -2, -2, 3, 5]])
    fx.case("floor_div_int_signs", "floor_div", [("x", "int32", n), ("y", "int32", d)], [("int32", n // d)])
    fx.case("mod_int_signs", "mod", [("x", "int32", n), ("y", "int32", d)], [("int32", np.mod(n, d))])
    nf, df = n.astype(np.float32) + np.float32(0.5), d.astype(np.float32)
    fx.case("floor_div_float_signs", "floor_div", [("x", "fp32", nf), ("y", "fp32", df)],
            [("fp32", np.floor_divide(nf, df))])
    fx.case("mod_float_signs", "mod", [("x", "fp32", nf), ("y", "fp32", df)], [("fp32", np.mod(nf, df))])
    # Float quotients that x / y rounds up to a whole number: 1 / 0.1 is 10 in float, but the
    # floored quotient is 9 with a remainder of almost 0.1 (and 2.5 // -inf is -1).
    qx = np.asarray([[1.0, -1.0, 0.3, 2.5, -7.0, 7.0, 5.5]], dtype=np.float32)
    qy = np.asarray([[0.1, 0.1, 0.1, -np.inf, 7.0, -7.0, 0.5]], dtype=np.float32)
    fx.case("floor_div_float_inexact", "floor_div", [("x", "fp32", qx), ("y", "fp32", qy)],
            [("fp32", np.floor_divide(qx, qy))], tol=(0, 0))
    mx, my = qx[:, [0, 1, 2, 4, 5, 6]], qy[:, [0, 1, 2, 4, 5, 6]]
    fx.case("mod_float_inexact", "mod", [("x", "fp32", mx), ("y", "fp32", my)], [("fp32", np.mod(mx, my))],
            tol=(1e-9, 1e-6))

    y = rand(2, 3, 4, low=-1.5, high=1.5)
    ty = t(y)
    fx.case("reduce_min_axes", "reduce_min", [("x", "fp32", y), ("axes", "int32", i32([0, 2]))], [("fp32", y.min(axis=(0, 2)))])
    fx.case("reduce_min_all_keep", "reduce_min", [("x", "fp32", y), ("keep_dims", "bool", np.asarray(True))],
            [("fp32", y.min(keepdims=True))])
    fx.case("reduce_prod_axis", "reduce_prod", [("x", "fp32", y), ("axes", "int32", i32([-1]))], [("fp32", y.prod(axis=-1))])
    fx.case("reduce_prod_all", "reduce_prod", [("x", "fp32", y[0])], [("fp32", y[0].prod())])
    fx.case("reduce_l2_norm_axes", "reduce_l2_norm", [("x", "fp32", y), ("axes", "int32", i32([1, 2])),
                                                     ("keep_dims", "bool", np.asarray(True))],
            [("fp32", torch.linalg.vector_norm(ty, dim=(1, 2), keepdim=True).numpy())])
    fx.case("reduce_l2_norm_all", "reduce_l2_norm", [("x", "fp32", y)], [("fp32", torch.linalg.vector_norm(ty).numpy())])
    fx.case("reduce_l1_norm", "reduce_l1_norm", [("x", "fp32", y), ("axes", "int32", i32([1]))],
            [("fp32", np.abs(y).sum(axis=1))])
    fx.case("reduce_sum_square", "reduce_sum_square", [("x", "fp32", y), ("axes", "int32", i32([0]))],
            [("fp32", (y * y).sum(axis=0))])
    pos = np.abs(y) + np.float32(0.1)
    fx.case("reduce_log_sum", "reduce_log_sum", [("x", "fp32", pos), ("axes", "int32", i32([2]))],
            [("fp32", np.log(pos.sum(axis=2)))])
    fx.case("reduce_log_sum_exp", "reduce_log_sum_exp", [("x", "fp32", y), ("axes", "int32", i32([1]))],
            [("fp32", torch.logsumexp(ty, 1).numpy())])
    # Values whose exp() overflows fp32 keep a finite result.
    large = np.asarray([[100.0, 99.0, 98.0], [-100.0, -101.0, -1000.0]], dtype=np.float32)
    fx.case("reduce_log_sum_exp_large", "reduce_log_sum_exp", [("x", "fp32", large), ("axes", "int32", i32([-1]))],
            [("fp32", torch.logsumexp(t(large), -1).numpy())])
    fx.write()


# ---------------------------------------------------------------------------------------
def indexing_ops():
    fx = OperationFixture()
    x = rand(2, 3, 4)
    tx = t(x)
    fx.case("cumsum_default_axis0", "cumsum", [("x", "fp32", x)], [("fp32", np.cumsum(x, axis=0))])
    fx.case("cumsum_axis", "cumsum", [("x", "fp32", x), ("axis", "int32", i32(-1))], [("fp32", np.cumsum(x, axis=-1))])
    # Exclusive: each element gets the sum of those before it (the first 0); reverse sums from the end.
    excl = np.cumsum(x, axis=1) - x
    fx.case("cumsum_exclusive", "cumsum", [("x", "fp32", x), ("axis", "int32", i32(1)), ("exclusive", "bool", np.asarray(True))],
            [("fp32", excl)])
    rev = torch.flip(torch.cumsum(torch.flip(tx, [1]), 1), [1]).numpy()
    fx.case("cumsum_reverse", "cumsum", [("x", "fp32", x), ("axis", "int32", i32(1)), ("reverse", "bool", np.asarray(True))],
            [("fp32", rev)])
    fx.case("cumsum_exclusive_reverse", "cumsum",
            [("x", "fp32", x), ("axis", "int32", i32(1)), ("exclusive", "bool", np.asarray(True)),
             ("reverse", "bool", np.asarray(True))], [("fp32", rev - x)])

    # Ties: equal values come out in the order of their positions, in both directions.
    ties = np.asarray([[3, 1, 3, 2, 1, 3], [0, 0, 5, 0, 5, 1]], dtype=np.float32)
    tt = t(ties)
    order = torch.sort(tt, dim=-1, descending=True, stable=True)
    top = order.indices[:, :3]
    fx.case("topk_ties_descending", "topk", [("x", "fp32", ties), ("k", "int32", i32(3))],
            [("fp32", order.values[:, :3].numpy()), ("int32", top.numpy().astype(np.int32))])
    up = torch.sort(tt, dim=-1, descending=False, stable=True)
    fx.case("topk_ties_ascending", "topk",
            [("x", "fp32", ties), ("k", "int32", i32(4)), ("ascending", "bool", np.asarray(True))],
            [("fp32", up.values[:, :4].numpy()), ("int32", up.indices[:, :4].numpy().astype(np.int32))])
    fx.case("topk_default_k", "topk", [("x", "fp32", x), ("axis", "int32", i32(1))],
            [("fp32", x.max(axis=1, keepdims=True)), ("int32", x.argmax(axis=1)[:, None, :].astype(np.int32))])
    fx.case("argsort_default_descending", "argsort", [("x", "fp32", ties)],
            [("int32", order.indices.numpy().astype(np.int32))])
    fx.case("argsort_ascending_axis0", "argsort",
            [("x", "fp32", ties.T.copy()), ("axis", "int32", i32(0)), ("ascending", "bool", np.asarray(True))],
            [("int32", np.argsort(ties.T, axis=0, kind="stable").astype(np.int32))])

    idx = i32([[0, 2], [3, 1]])
    fx.case("one_hot_default", "one_hot", [("indices", "int32", idx), ("one_hot_vector_size", "int32", i32(4))],
            [("fp32", F.one_hot(t(idx).long(), 4).numpy().astype(np.float32))])
    oh = np.where(np.arange(3)[:, None, None] == i32([[0, 2], [5, -1]])[None], 7, -1).astype(np.int32)
    fx.case("one_hot_axis0_values_out_of_range", "one_hot",
            [("indices", "int32", i32([[0, 2], [5, -1]])), ("one_hot_vector_size", "int32", i32(3)), ("axis", "int32", i32(0)),
             ("on_value", "int32", i32(7)), ("off_value", "int32", i32(-1))], [("int32", oh)])

    gi = i32([[[0, 2, 1, 1], [2, 2, 0, 1]], [[1, 0, 0, 2], [0, 1, 2, 2]]])
    fx.case("gather_along_axis1", "gather_along_axis",
            [("x", "fp32", x), ("indices", "int32", gi), ("axis", "int32", i32(1))],
            [("fp32", np.take_along_axis(x, gi, axis=1))])
    gi0 = i32([[[1, 0, 1, 0], [0, 0, 1, 1], [1, 1, 1, 1]]])
    fx.case("gather_along_axis_default_axis", "gather_along_axis", [("x", "fp32", x), ("indices", "int32", gi0)],
            [("fp32", np.take_along_axis(x, gi0, axis=0))])

    m = rand(2, 4, 5)
    tm = t(m)
    def band(a, lower, upper):
        r = np.arange(a.shape[-2])[:, None]
        c = np.arange(a.shape[-1])[None, :]
        keep = ((lower < 0) | (r - c <= lower)) & ((upper < 0) | (c - r <= upper))
        return np.where(keep, a, 0).astype(np.float32)
    assert np.array_equal(band(m, -1, 0), torch.tril(tm).numpy())
    assert np.array_equal(band(m, 0, -1), torch.triu(tm).numpy())
    assert np.array_equal(band(m, 1, 2), torch.triu(torch.tril(tm, 2), -1).numpy())
    fx.case("band_part_lower_triangle", "band_part", [("x", "fp32", m), ("upper", "int32", i32(0))],
            [("fp32", torch.tril(tm).numpy())])
    fx.case("band_part_upper_triangle", "band_part", [("x", "fp32", m), ("lower", "int32", i32(0))],
            [("fp32", torch.triu(tm).numpy())])
    fx.case("band_part_band", "band_part", [("x", "fp32", m), ("lower", "int32", i32(1)), ("upper", "int32", i32(2))],
            [("fp32", torch.triu(torch.tril(tm, 2), -1).numpy())])
    fx.case("band_part_defaults_keep_all", "band_part", [("x", "fp32", m)], [("fp32", m)])
    # gather_nd: the last axis of indices addresses the leading axes of x; negatives count from the end.
    g = rand(3, 4, 2)
    nd = i32([[[0, 1], [2, -1]], [[1, 3], [-3, 0]]])
    fx.case("gather_nd_slices", "gather_nd", [("x", "fp32", g), ("indices", "int32", nd)],
            [("fp32", g[nd[..., 0], nd[..., 1]])])
    nd3 = i32([[2, 0, 1], [0, 3, 0]])
    fx.case("gather_nd_elements", "gather_nd", [("x", "fp32", g), ("indices", "int32", nd3)],
            [("fp32", g[nd3[:, 0], nd3[:, 1], nd3[:, 2]])])
    base = rand(3, 4)
    si = i32([[2, 0, 1, 1], [0, 0, 2, 1]])
    up = rand(2, 4)
    ref = t(base).scatter_add(0, t(si).long(), t(up)).numpy()
    fx.case("scatter_along_axis_default_add", "scatter_along_axis",
            [("data", "fp32", base), ("indices", "int32", si), ("updates", "fp32", up)], [("fp32", ref)])
    su = i32([[3, 0], [1, 2], [0, 3]])
    up2 = rand(3, 2)
    ref = t(base).scatter(1, t(su).long(), t(up2)).numpy()
    fx.case("scatter_along_axis_update", "scatter_along_axis",
            [("data", "fp32", base), ("indices", "int32", su), ("updates", "fp32", up2), ("axis", "int32", i32(1)),
             ("mode", "string", np.asarray("update"))], [("fp32", ref)])
    sw = rand(2, 7, 3)
    windows = np.stack([sw[:, k:k + 3] for k in range(0, 5, 2)], axis=1)
    fx.case("sliding_windows_stride", "sliding_windows",
            [("x", "fp32", sw), ("axis", "int32", i32(1)), ("size", "int32", i32(3)), ("stride", "int32", i32(2))],
            [("fp32", windows)])
    fx.case("sliding_windows_last_axis", "sliding_windows",
            [("x", "fp32", sw[0]), ("axis", "int32", i32(-1)), ("size", "int32", i32(2))],
            [("fp32", np.stack([sw[0][:, k:k + 2] for k in range(2)], axis=1))])
    fx.write()


def pooling_ops():
    fx = OperationFixture()

    def pool_case(label, op, xs, kernel, strides, pad_type, pad=None, ceil=False, exclude=False):
        xx = rand(*xs)
        spatial = len(xs) - 2
        pads = spatial_pads(pad_type, pad, xs[2:], kernel, strides, [1] * spatial)
        inputs = [("x", "fp32", xx), ("kernel_sizes", "int32", i32(kernel)), ("strides", "int32", i32(strides)),
                  ("pad_type", "string", np.asarray(pad_type))]
        if pad is not None:
            inputs.append(("pad", "int32", i32(pad)))
        if ceil:
            inputs.append(("ceil_mode", "bool", np.asarray(True)))
        if op == "avg_pool" and exclude:
            inputs.append(("exclude_padding_from_average", "bool", np.asarray(True)))
        symmetric = all(b == a for b, a in pads)
        tx = t(xx)
        if symmetric:
            padding = [b for b, _ in pads]
            if op == "max_pool":
                fn = {1: F.max_pool1d, 2: F.max_pool2d}[spatial]
                ref = fn(tx, kernel, strides, padding, ceil_mode=ceil)
            else:
                fn = {1: F.avg_pool1d, 2: F.avg_pool2d}[spatial]
                ref = fn(tx, kernel, strides, padding, ceil_mode=ceil, count_include_pad=not exclude)
        else:
            # Uneven padding: pad explicitly (with -inf for the maximum), then pool without padding.
            assert not ceil and (op == "max_pool" or not exclude)
            flat = []
            for b, a in reversed(pads):
                flat += [b, a]
            padded = F.pad(tx, flat, value=-math.inf if op == "max_pool" else 0.0)
            if op == "max_pool":
                fn = {1: F.max_pool1d, 2: F.max_pool2d}[spatial]
            else:
                fn = {1: F.avg_pool1d, 2: F.avg_pool2d}[spatial]
            ref = fn(padded, kernel, strides)
        fx.case(label, op, inputs, [("fp32", ref.numpy())])

    for op in ["max_pool", "avg_pool"]:
        pool_case(f"{op}_1d_valid", op, (1, 2, 9), [3], [2], "valid")
        pool_case(f"{op}_1d_custom_ceil", op, (1, 2, 10), [3], [2], "custom", [1, 1], ceil=True)
        pool_case(f"{op}_2d_custom", op, (2, 2, 5, 6), [3, 2], [2, 2], "custom", [1, 1, 1, 1])
        pool_case(f"{op}_2d_ceil", op, (1, 3, 7, 6), [2, 3], [2, 2], "valid", ceil=True)
        pool_case(f"{op}_2d_same", op, (1, 2, 5, 7), [3, 3], [2, 2], "same")
        pool_case(f"{op}_1d_same_lower", op, (1, 1, 8), [4], [3], "same_lower")
    pool_case("avg_pool_2d_custom_exclude_padding", "avg_pool", (1, 2, 5, 5), [3, 3], [2, 2], "custom", [1, 1, 1, 1],
              exclude=True)
    pool_case("avg_pool_1d_ceil_exclude_padding", "avg_pool", (1, 2, 10), [3], [2], "custom", [1, 1], ceil=True,
              exclude=True)

    # instance_norm normalises each (sample, channel) over the spatial axes alone.
    x = rand(2, 3, 5) * 2 + 1
    g, b = rand(3), rand(3)
    fx.case("instance_norm_1d", "instance_norm",
            [("x", "fp32", x), ("gamma", "fp32", g), ("beta", "fp32", b), ("epsilon", "fp32", np.float32(1e-3))],
            [("fp32", F.instance_norm(t(x), weight=t(g), bias=t(b), eps=1e-3).numpy())])
    y = rand(1, 2, 3, 4) + 1
    fx.case("instance_norm_2d_defaults", "instance_norm", [("x", "fp32", y)],
            [("fp32", F.instance_norm(t(y), eps=1e-5).numpy())])
    x = rand(1, 2, 2, 3)
    fx.case("upsample_nearest_2x3", "upsample_nearest_neighbor",
            [("x", "fp32", x), ("scale_factor_height", "fp32", np.float32(2)), ("scale_factor_width", "fp32", np.float32(3))],
            [("fp32", F.interpolate(t(x), scale_factor=(2, 3), mode="nearest").numpy())])
    w = rand(1, 1, 4)
    fx.case("upsample_nearest_width_only", "upsample_nearest_neighbor",
            [("x", "fp32", w), ("scale_factor_width", "fp32", np.float32(2))],
            [("fp32", F.interpolate(t(w), scale_factor=2, mode="nearest").numpy())])
    fx.write()


# ---------------------------------------------------------------------------------------
# Whole small networks. Their weights and inputs come from a tiny generator that the C++
# test repeats exactly (every value is k / 2^24 - 0.5 times a power of two, so both sides hold
# the same fp32 numbers); the fixture keeps only the expected outputs.
class Lcg:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def values(self, shape, scale=0.5):
        n = int(np.prod(shape)) if len(shape) else 1
        out = np.empty(n, dtype=np.float32)
        for i in range(n):
            self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
            out[i] = np.float32(((self.state >> 8) / 16777216.0 - 0.5) * scale)
        return out.reshape(shape)


def network_case(fx, label, outputs):
    fx.lines.append(f"network {label}")
    for name, dtype, value in outputs:
        value = np.asarray(value)
        fx.lines.append(f"out {name} {dtype} {dims_text(value)} {fmt_values(dtype, value)}")
    fx.lines.append("end")


def mel_front_end(fx):
    # STFT through a convolution with a DFT basis, power, mel matmul, log.
    n_fft, hop, mels, samples = 32, 8, 8, 128
    g = Lcg(1)
    audio = g.values((1, 1, samples), 2.0)
    fb = np.abs(g.values((mels, n_fft // 2 + 1), 1.0))
    window = torch.hann_window(n_fft, periodic=True, dtype=torch.float64)
    stft = torch.stft(t(audio[0].astype(np.float64)), n_fft, hop_length=hop, window=window, center=True,
                      pad_mode="reflect", return_complex=True)
    power = (stft.abs() ** 2).numpy()  # [1, 17, frames]
    mel = np.matmul(fb.astype(np.float64), power)
    out = np.log(mel + 2.0 ** -24)
    network_case(fx, "mel_front_end", [("mel", "fp32", out.astype(np.float32))])


def layer_norm(x, g, b):
    return F.layer_norm(x, (x.shape[-1],), g, b, eps=1e-5)


def conformer_block(fx):
    D, H, K, FF, T = 8, 2, 5, 16, 6
    g = Lcg(2)
    x = t(g.values((1, T, D), 2.0))
    def w(*shape): return t(g.values(shape, 0.5))
    def ln(): return t(1.0 + g.values((D,), 0.25)), t(g.values((D,), 0.25))

    def feed_forward(x):
        gam, bet = ln()
        w1, b1, w2, b2 = w(FF, D), w(FF), w(D, FF), w(D)
        return F.linear(F.silu(F.linear(layer_norm(x, gam, bet), w1, b1)), w2, b2)

    x = x + 0.5 * feed_forward(x)
    gam, bet = ln()
    wq, bq, wk, bk, wv, bv, wo, bo = w(D, D), w(D), w(D, D), w(D), w(D, D), w(D), w(D, D), w(D)
    y = layer_norm(x, gam, bet)
    dh = D // H
    def heads(z): return z.reshape(1, T, H, dh).transpose(1, 2)
    q, k, v = heads(F.linear(y, wq, bq)), heads(F.linear(y, wk, bk)), heads(F.linear(y, wv, bv))
    att = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) * (1.0 / math.sqrt(dh)), dim=-1)
    ctx = torch.matmul(att, v).transpose(1, 2).reshape(1, T, D)
    x = x + F.linear(ctx, wo, bo)
    gam, bet = ln()
    pw1, pb1 = w(2 * D, D, 1), w(2 * D)
    dw, db = w(D, 1, K), w(D)
    mean, var = t(g.values((D,), 0.5)), t(1.0 + np.abs(g.values((D,), 0.5)))
    bng, bnb = ln()
    pw2, pb2 = w(D, D, 1), w(D)
    y = layer_norm(x, gam, bet).transpose(1, 2)
    y = F.conv1d(y, pw1, pb1)
    a, b = y.split(D, dim=1)
    y = a * torch.sigmoid(b)
    y = F.conv1d(F.pad(y, ((K - 1) // 2, K // 2)), dw, db, groups=D)
    y = F.batch_norm(y, mean, var, bng, bnb, training=False, eps=1e-5)
    y = F.conv1d(F.silu(y), pw2, pb2)
    x = x + y.transpose(1, 2)
    x = x + 0.5 * feed_forward(x)
    gam, bet = ln()
    out = layer_norm(x, gam, bet)
    network_case(fx, "conformer_block", [("y", "fp32", out.numpy())])


def prediction_network(fx):
    V, E, Hd, U = 10, 6, 8, 4
    g = Lcg(3)
    emb = t(g.values((V, E), 1.0))
    layers = []
    for layer in range(2):
        size = E if layer == 0 else Hd
        layers.append((g.values((4 * Hd, size), 0.5), g.values((4 * Hd, Hd), 0.5), g.values((4 * Hd,), 0.5)))
    h0, c0 = g.values((2, 1, Hd), 1.0), g.values((2, 1, Hd), 1.0)
    tokens = np.asarray([[3, 0, 9, 3]], dtype=np.int64)
    lstm = torch.nn.LSTM(E, Hd, num_layers=2)
    with torch.no_grad():
        for layer, (wih, whh, b) in enumerate(layers):
            # The generated weights are in the program's gate order (input, forget, output,
            # cell); PyTorch wants input, forget, cell, output.
            def pt(m):
                i, f, o, z = np.split(m, 4, axis=0)
                return t(np.concatenate([i, f, z, o], axis=0))
            getattr(lstm, f"weight_ih_l{layer}").copy_(pt(wih))
            getattr(lstm, f"weight_hh_l{layer}").copy_(pt(whh))
            getattr(lstm, f"bias_ih_l{layer}").copy_(pt(b))
            getattr(lstm, f"bias_hh_l{layer}").zero_()
        seq = emb[t(tokens)].transpose(0, 1)  # [U, 1, E]
        out, (hn, cn) = lstm(seq, (t(h0), t(c0)))
    network_case(fx, "prediction_network", [("decoder", "fp32", out.transpose(0, 1).numpy()),
                                            ("h_out", "fp32", hn.numpy()), ("c_out", "fp32", cn.numpy())])


def joint(fx):
    T, U, De, Dp, J, V = 3, 2, 8, 8, 12, 7
    g = Lcg(4)
    enc, pred = t(g.values((1, T, De), 2.0)), t(g.values((1, U, Dp), 2.0))
    we, be, wp, bp, wo, bo = (t(g.values(s, 0.5)) for s in [(J, De), (J,), (J, Dp), (J,), (V, J), (V,)])
    hidden = F.relu(F.linear(enc, we, be)[:, :, None, :] + F.linear(pred, wp, bp)[:, None, :, :])
    logits = F.linear(hidden, wo, bo)
    network_case(fx, "joint", [("logits", "fp32", logits.numpy()),
                               ("token", "int32", logits.argmax(dim=-1).numpy().astype(np.int32))])


def networks():
    fx = Fixture("networks.txt")
    mel_front_end(fx)
    conformer_block(fx)
    prediction_network(fx)
    joint(fx)
    fx.write()


def transposed_ops():
    # A fixture of its own, written last, so the values drawn for the other fixtures stay as they were.
    fx = OperationFixture()

    def conv_transpose_case(label, xs, ws, groups, strides, dilations, pad_type, pad=None, output_shape=None,
                            bias=True):
        xx, ww = rand(*xs), rand(*ws, low=-1, high=1)
        bb = rand(ws[1] * groups) if bias else None
        spatial = len(xs) - 2
        fn = F.conv_transpose1d if spatial == 1 else F.conv_transpose2d
        full = fn(t(xx), t(ww), t(bb) if bias else None, stride=strides, dilation=dilations, groups=groups).numpy()
        crops = []
        for a in range(spatial):
            size = full.shape[2 + a]
            if pad_type == "custom":
                before, after = pad[2 * a], pad[2 * a + 1]
            elif pad_type in ("same", "same_lower"):
                total = max(size - xs[2 + a] * strides[a], 0)
                before = total // 2 if pad_type == "same" else total - total // 2
                after = total - before
            else:
                before, after = 0, 0
            out = size - before - after if output_shape is None else output_shape[a]
            crops.append((before, out))
        # An output size past the full result is filled with the bias alone, as output padding does.
        ref = np.zeros(full.shape[:2] + tuple(o for _, o in crops), dtype=np.float32)
        ref += (bb if bias else np.zeros(full.shape[1], np.float32)).reshape((1, -1) + (1,) * spatial)
        src = tuple(slice(b, min(b + o, full.shape[2 + a])) for a, (b, o) in enumerate(crops))
        dst = tuple(slice(0, s.stop - s.start) for s in src)
        ref[(slice(None), slice(None)) + dst] = full[(slice(None), slice(None)) + src]
        inputs = conv_inputs(xx, ww, bb if bias else None, strides, dilations, groups, pad_type, pad)
        if output_shape is not None:
            inputs.append(("output_shape", "int32", i32(output_shape)))
        fx.case(label, "conv_transpose", inputs, [("fp32", ref)])

    conv_transpose_case("conv_transpose1d_valid", (1, 3, 5), (3, 2, 4), 1, [1], [1], "valid")
    conv_transpose_case("conv_transpose1d_stride_groups", (2, 4, 4), (4, 3, 3), 2, [3], [1], "valid", bias=False)
    conv_transpose_case("conv_transpose1d_custom_dilated", (1, 2, 6), (2, 2, 3), 1, [2], [2], "custom", [2, 1])
    conv_transpose_case("conv_transpose1d_same_upsampling", (1, 2, 5), (2, 3, 8), 1, [4], [1], "same")
    conv_transpose_case("conv_transpose1d_output_shape", (1, 2, 4), (2, 2, 3), 1, [2], [1], "custom", [1, 1], [8])
    conv_transpose_case("conv_transpose2d_valid", (1, 2, 3, 4), (2, 3, 2, 3), 1, [1, 1], [1, 1], "valid")
    conv_transpose_case("conv_transpose2d_strided_groups", (1, 4, 3, 3), (4, 1, 3, 2), 2, [2, 3], [1, 1], "custom",
                        [1, 0, 0, 1])
    conv_transpose_case("conv_transpose2d_dilated_same_lower", (1, 2, 3, 4), (2, 2, 2, 3), 1, [2, 2], [2, 1],
                        "same_lower")
    conv_transpose_case("conv_transpose2d_depthwise", (1, 3, 4, 3), (3, 1, 3, 3), 3, [2, 2], [1, 1], "custom",
                        [1, 1, 1, 1])

    # non_zero: the positions of the elements that are not zero, one row each, row-major.
    nz = rand(3, 4)
    nz[np.abs(nz) < 1.0] = 0.0
    fx.case("non_zero_matrix", "non_zero", [("x", "fp32", nz)], [("int32", np.argwhere(nz).astype(np.int32))])
    fx.case("non_zero_none", "non_zero", [("x", "fp32", np.zeros((2, 3), np.float32))],
            [("int32", np.zeros((0, 2), np.int32))])

    # scatter: one slice across the axis per index; repeated indices all land (add by default).
    data = rand(4, 3)
    ups = rand(3, 3)
    ref = t(data).index_add(0, torch.tensor([1, 3, 1]), t(ups)).numpy()
    fx.case("scatter_default_add_repeated", "scatter",
            [("data", "fp32", data), ("indices", "int32", i32([1, -1, 1])), ("updates", "fp32", ups)], [("fp32", ref)])
    data2 = rand(2, 5, 2)
    ups2 = rand(2, 2, 2)
    ref2 = data2.copy()
    ref2[:, [4, 0], :] = ups2
    fx.case("scatter_update_axis1", "scatter",
            [("data", "fp32", data2), ("indices", "int32", i32([4, 0])), ("updates", "fp32", ups2),
             ("axis", "int32", i32(1)), ("mode", "string", np.asarray("update"))], [("fp32", ref2)])
    ref3 = data2.copy()
    ref3[:, 2, :] = np.maximum(ref3[:, 2, :], ups2[:, 0, :])
    ref3[:, 3, :] = np.maximum(ref3[:, 3, :], ups2[:, 1, :])
    fx.case("scatter_max_last_axis_negative", "scatter",
            [("data", "fp32", data2), ("indices", "int32", i32([2, 3])), ("updates", "fp32", ups2),
             ("axis", "int32", i32(-2)), ("mode", "string", np.asarray("max"))], [("fp32", ref3)])

    # upsample_bilinear as PyTorch interpolates, corners aligned or not (aligned by default).
    img = rand(1, 2, 3, 4)
    for label, sh, sw, align in [("upsample_bilinear_default", 2.0, 2.0, None),
                                 ("upsample_bilinear_align_corners", 2.0, 3.0, True),
                                 ("upsample_bilinear_fractional", 1.5, 2.5, False)]:
        ref = F.interpolate(t(img), scale_factor=(sh, sw), mode="bilinear",
                            align_corners=True if align is None else align).numpy()
        inputs = [("x", "fp32", img), ("scale_factor_height", "fp32", np.asarray(sh, np.float32)),
                  ("scale_factor_width", "fp32", np.asarray(sw, np.float32))]
        if align is not None:
            inputs.append(("align_corners", "bool", np.asarray(align)))
        fx.case(label, "upsample_bilinear", inputs, [("fp32", ref)])
    line = rand(1, 1, 5)  # rank 3: [C, H, W], the last two axes resized
    ref = F.interpolate(t(line)[None], scale_factor=(1.0, 3.0), mode="bilinear", align_corners=True)[0].numpy()
    fx.case("upsample_bilinear_width_only", "upsample_bilinear",
            [("x", "fp32", line), ("scale_factor_width", "fp32", np.asarray(3.0, np.float32))], [("fp32", ref)])
    fx.write()


# ---------------------------------------------------------------------------------------
def attention_reference(q, k, v, mask=None):
    """PyTorch's scaled dot-product attention in its documented form: softmax(q kT / sqrt(E)
    + mask) v, a bool mask taking part where true, a float mask added."""
    q, k, v = t(q).double(), t(k).double(), t(v).double()
    scores = q @ k.transpose(-2, -1) / math.sqrt(q.shape[-1])
    if mask is not None:
        m = t(mask)
        scores = scores.masked_fill(~m, float("-inf")) if m.dtype == torch.bool else scores + m.double()
    return (torch.softmax(scores, dim=-1) @ v).float().numpy()


def attention_ops():
    fx = OperationFixture()
    q, k, v = rand(2, 3, 4), rand(2, 5, 4), rand(2, 5, 6)
    fx.case("sdpa_plain", "scaled_dot_product_attention", [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v)],
            [("fp32", attention_reference(q, k, v))])
    # Heads sharing one key and value (broadcast leading axes) and a causal bool mask over [L, S].
    q, k, v = rand(1, 2, 4, 3), rand(1, 1, 4, 3), rand(1, 1, 4, 2)
    causal = np.tril(np.ones((4, 4), dtype=bool))
    fx.case("sdpa_causal_bool_broadcast", "scaled_dot_product_attention",
            [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v), ("attn_mask", "bool", causal)],
            [("fp32", attention_reference(q, k, v, causal))])
    # An additive mask per batch that broadcasts over the heads and the query rows.
    q, k, v = rand(2, 2, 3, 4), rand(2, 2, 6, 4), rand(2, 2, 6, 4)
    additive = rand(2, 1, 1, 6)
    additive[0, 0, 0, 4:] = -1e9  # keys past this sequence's end
    fx.case("sdpa_additive_padding", "scaled_dot_product_attention",
            [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v), ("attn_mask", "fp32", additive)],
            [("fp32", attention_reference(q, k, v, additive))])
    # One decoder step: a single query row over a cache of keys.
    q, k, v = rand(1, 4, 1, 8), rand(1, 4, 7, 8), rand(1, 4, 7, 8)
    fx.case("sdpa_single_query", "scaled_dot_product_attention",
            [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v)], [("fp32", attention_reference(q, k, v))])
    # Grouped queries: several query heads per key-value head, with a mask that differs from
    # query head to query head (additive with a key shut out, and bool over several rows).
    g = np.random.default_rng(4021)
    grouped = lambda *shape: np.round(g.uniform(-2.0, 2.0, size=shape), 2).astype(np.float32)
    q, k, v = grouped(1, 2, 3, 1, 4), grouped(1, 2, 1, 5, 4), grouped(1, 2, 1, 5, 3)
    per_head = grouped(1, 2, 3, 1, 5)
    per_head[0, 1, 2, 0, 1] = -1e9
    fx.case("sdpa_grouped_query_additive_mask_per_head", "scaled_dot_product_attention",
            [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v), ("attn_mask", "fp32", per_head)],
            [("fp32", attention_reference(q, k, v, per_head))])
    q, k, v = grouped(2, 2, 3, 4), grouped(2, 1, 5, 4), grouped(2, 1, 5, 2)
    allowed = g.uniform(size=(2, 2, 3, 5)) < 0.6
    allowed[..., 0] = True  # every row sees at least one key
    fx.case("sdpa_grouped_query_bool_mask_per_head", "scaled_dot_product_attention",
            [("query", "fp32", q), ("key", "fp32", k), ("value", "fp32", v), ("attn_mask", "bool", allowed)],
            [("fp32", attention_reference(q, k, v, allowed))])
    fx.write()


# ---------------------------------------------------------------------------------------
def roz(pt):
    """PyTorch stores GRU gates r, z, n; the program stores r, o (the candidate n), z."""
    r, z, n = np.split(pt, 3, axis=0)
    return np.concatenate([r, n, z], axis=0)


def gru_reset_before(x, h, wih, whh, b):
    """The classic GRU with one combined bias (gates r, o, z): the reset gate scales the state
    before its product."""
    H = whh.shape[1]
    sig = lambda v: 1 / (1 + np.exp(-v))
    outs = []
    for xt in x.astype(np.float64):
        gx, gh = xt @ wih.T + b, h @ whh.T
        r, z = sig(gx[:, :H] + gh[:, :H]), sig(gx[:, 2 * H:] + gh[:, 2 * H:])
        o = np.tanh(gx[:, H:2 * H] + (r * h) @ whh[H:2 * H].T)
        h = (1 - z) * o + z * h
        outs.append(h)
    return np.stack(outs).astype(np.float32), h.astype(np.float32)


def gru_ops():
    fx = OperationFixture()
    T, B, I, H = 4, 2, 3, 3
    torch.manual_seed(40)
    layer = torch.nn.GRU(I, H, bidirectional=True)
    x, h0 = rand(T, B, I), rand(2, B, H)
    with torch.no_grad():
        out, hn = layer(t(x), t(h0))
    for label, suffix, direction, half in [("forward", "", "forward", slice(0, H)),
                                           ("reverse", "_reverse", "reverse", slice(H, 2 * H))]:
        d = 0 if direction == "forward" else 1
        wih = getattr(layer, "weight_ih_l0" + suffix).detach().numpy()
        whh = getattr(layer, "weight_hh_l0" + suffix).detach().numpy()
        bih = getattr(layer, "bias_ih_l0" + suffix).detach().numpy()
        bhh = getattr(layer, "bias_hh_l0" + suffix).detach().numpy()
        inputs = [("x", "fp32", x), ("weight_ih", "fp32", roz(wih)), ("weight_hh", "fp32", roz(whh)),
                  ("bias", "fp32", roz(bhh)), ("input_bias", "fp32", roz(bih)), ("initial_h", "fp32", h0[d]),
                  ("reset_after", "bool", np.asarray(True)), ("output_sequence", "bool", np.asarray(True))]
        if direction == "reverse":
            inputs.append(("direction", "string", np.asarray("reverse")))
        fx.case(f"gru_pytorch_{label}_sequence", "gru", inputs,
                [("fp32", out.numpy()[:, :, half]), ("fp32", hn.numpy()[d])])
    # The default form: reset before the product, one combined bias, zero initial state, the
    # last state only.
    wih, whh, b = rand(3 * H, I, low=-0.8, high=0.8), rand(3 * H, H, low=-0.8, high=0.8), rand(3 * H, low=-0.5, high=0.5)
    seq, last = gru_reset_before(x, np.zeros((B, H)), wih, whh, b)
    fx.case("gru_reset_before_last", "gru",
            [("x", "fp32", x), ("weight_ih", "fp32", wih), ("weight_hh", "fp32", whh), ("bias", "fp32", b)],
            [("fp32", last[None]), ("fp32", last)])
    seq, last = gru_reset_before(x[::-1], h0[0].astype(np.float64), wih, whh, b)
    fx.case("gru_reset_before_reverse_sequence", "gru",
            [("x", "fp32", x), ("weight_ih", "fp32", wih), ("weight_hh", "fp32", whh), ("bias", "fp32", b),
             ("initial_h", "fp32", h0[0]), ("direction", "string", np.asarray("reverse")),
             ("output_sequence", "bool", np.asarray(True))],
            [("fp32", seq[::-1]), ("fp32", last)])
    fx.write()


# ---------------------------------------------------------------------------------------
def resize_grid(mode, n_in, n_out):
    """Sampling positions of resize along one axis, per sampling mode, clamped to the axis."""
    i = np.arange(n_out, dtype=np.float64)
    if mode in ("STRICT_ALIGN_CORNERS", "ALIGN_CORNERS"):
        if n_out > 1:
            p = i * (n_in - 1) / (n_out - 1)
        else:
            p = np.full(1, (n_in - 1) / 2 if (mode == "ALIGN_CORNERS" and n_in > 1) else 0.0)
    elif mode == "DEFAULT":
        p = i * (n_in - n_in / n_out) / (n_out - 1) if n_out > 1 else np.zeros(1)
    elif mode == "OFFSET_CORNERS":
        delta = max(1.0, n_in - 1.0) / n_out
        p = 0.5 * delta + i * delta
    else:
        spacing = n_in / n_out
        p = i * spacing + 0.5 * spacing - 0.5
    return np.clip(p, 0, n_in - 1)


def resize_axis(x, axis, n_out, mode, nearest):
    p = resize_grid(mode, x.shape[axis], n_out)
    if nearest:
        return np.take(x, np.minimum(np.floor(p + 0.5).astype(int), x.shape[axis] - 1), axis=axis)
    lo = np.minimum(np.floor(p).astype(int), x.shape[axis] - 1)
    hi = np.minimum(lo + 1, x.shape[axis] - 1)
    w = (p - lo).reshape([-1 if d == axis % x.ndim else 1 for d in range(x.ndim)])
    a, b = np.take(x, lo, axis=axis), np.take(x, hi, axis=axis)
    return a + (b - a) * w


def shaping_ops():
    fx = OperationFixture()
    # l2_norm over the last three axes, each leading index alone: x / sqrt(sum x^2 + eps), eps 1e-6
    # by default.
    def l2_normalize(v, eps):
        flat = v.reshape(v.shape[0], -1).astype(np.float64)
        return (flat / np.sqrt((flat * flat).sum(axis=1, keepdims=True) + eps)).reshape(v.shape)
    x = rand(2, 2, 3, 2)
    x[1] = 0.0  # an all-zero group stays zero
    ref = l2_normalize(x, 1e-6)
    fx.case("l2_norm_trailing_three_axes", "l2_norm", [("x", "fp32", x)], [("fp32", ref)])
    tiny = np.asarray([[3e-4, -4e-4]], dtype=np.float32)
    ref = l2_normalize(tiny, 1e-3)  # epsilon dominates the sum of squares 2.5e-7
    fx.case("l2_norm_epsilon_floor_rank2", "l2_norm", [("x", "fp32", tiny), ("epsilon", "fp32", np.float32(1e-3))],
            [("fp32", ref)])

    # gather_nd with batch axes: each batch gathers from its own slice.
    data = rand(2, 3, 4, 2)
    idx = np.asarray([[[2, 1], [0, 3]], [[1, 0], [-1, 2]]], dtype=np.int32)  # [2, 2, 2]: batch, picks, depth 2
    ref = np.stack([np.stack([data[b, i, j] for i, j in idx[b]]) for b in range(2)])
    fx.case("gather_nd_one_batch_axis", "gather_nd",
            [("x", "fp32", data), ("indices", "int32", idx), ("batch_dims", "int32", i32(1))], [("fp32", ref)])
    idx2 = np.asarray([[[[3], [0]], [[1], [1]], [[2], [0]]], [[[0], [0]], [[3], [2]], [[1], [3]]]], dtype=np.int32)
    ref = np.stack([np.stack([np.stack([data[b, c, k[0]] for k in idx2[b, c]]) for c in range(3)]) for b in range(2)])
    fx.case("gather_nd_two_batch_axes", "gather_nd",
            [("x", "fp32", data), ("indices", "int32", idx2), ("batch_dims", "int32", i32(2))], [("fp32", ref)])

    # resize of the last one or two axes at each sampling mode's grid.
    img = rand(1, 2, 3, 4)
    for label, mode, nearest, size in [("linear_default", "DEFAULT", False, (5, 7)),
                                       ("linear_strict_align", "STRICT_ALIGN_CORNERS", False, (6, 3)),
                                       ("linear_align_to_one_row", "ALIGN_CORNERS", False, (1, 6)),
                                       ("linear_offset", "OFFSET_CORNERS", False, (4, 9)),
                                       ("linear_unaligned", "UNALIGN_CORNERS", False, (7, 2)),
                                       ("nearest_unaligned", "UNALIGN_CORNERS", True, (5, 6))]:
        ref = resize_axis(resize_axis(img.astype(np.float64), 2, size[0], mode, nearest), 3, size[1], mode, nearest)
        inputs = [("x", "fp32", img), ("shape", "int32", i32([1, 2, size[0], size[1]])),
                  ("resized_dims", "uint32", np.asarray(2, dtype=np.uint32)),
                  ("sampling_mode", "string", np.asarray(mode))]
        if nearest:
            inputs.append(("interpolation_mode", "string", np.asarray("NEAREST_NEIGHBOR")))
        fx.case(f"resize_{label}", "resize", inputs, [("fp32", ref)])
    # PyTorch agrees where the grids are its own: corners aligned, and sample centres aligned.
    ref = F.interpolate(t(img), size=(5, 7), mode="bilinear", align_corners=True).numpy()
    fx.case("resize_matches_interpolate_aligned", "resize",
            [("x", "fp32", img), ("shape", "int32", i32([5, 7])), ("resized_dims", "uint32", np.asarray(2, dtype=np.uint32)),
             ("sampling_mode", "string", np.asarray("STRICT_ALIGN_CORNERS"))], [("fp32", ref)])
    ref = F.interpolate(t(img), size=(5, 7), mode="bilinear", align_corners=False).numpy()
    fx.case("resize_matches_interpolate_unaligned", "resize",
            [("x", "fp32", img), ("shape", "int32", i32([5, 7])), ("resized_dims", "uint32", np.asarray(2, dtype=np.uint32)),
             ("sampling_mode", "string", np.asarray("UNALIGN_CORNERS"))], [("fp32", ref)])
    seq = rand(2, 5)
    ref = resize_axis(seq.astype(np.float64), 1, 8, "DEFAULT", False)
    fx.case("resize_last_axis_keeps_zero_entries", "resize",
            [("x", "fp32", seq), ("shape", "int32", i32([0, 8])), ("resized_dims", "uint32", np.asarray(1, dtype=np.uint32))],
            [("fp32", ref)])
    fx.write()


# ---------------------------------------------------------------------------------------
def quantization_ops():
    fx = OperationFixture()
    # quantize rounds half to even (numpy's round) and clips to the integer type's range.
    x = np.asarray([[1.25, 1.75, -1.25, 0.25], [70.0, -80.0, 0.75, 0.0]], dtype=np.float32)  # 2.5 -> 2, 3.5 -> 4
    scale, zero = np.float32(0.5), np.int8(3)
    ref = np.clip(np.round(x / scale) + zero, -128, 127).astype(np.int8)
    fx.case("quantize_int8_half_to_even_and_clip", "quantize",
            [("input", "fp32", x), ("scale", "fp32", scale), ("zero_point", "int8", zero),
             ("output_dtype", "string", np.asarray("int8"))], [("int8", ref)])
    y = rand(2, 3, 2)
    scales, zeros = np.asarray([0.01, 0.02, 0.05], np.float32), np.asarray([128, 100, 0], np.uint8)
    ref = np.clip(np.round(y / scales[None, :, None]) + zeros[None, :, None], 0, 255).astype(np.uint8)
    fx.case("quantize_uint8_per_channel", "quantize",
            [("input", "fp32", y), ("scale", "fp32", scales), ("zero_point", "uint8", zeros), ("axis", "int32", i32(1)),
             ("output_dtype", "string", np.asarray("uint8"))], [("uint8", ref)])
    q = rng.integers(-128, 128, size=(3, 4)).astype(np.int8)
    sc, zp = rand(3, low=0.01, high=0.2), np.asarray([0, -5, 7], np.int8)
    fx.case("dequantize_int8_per_channel", "dequantize",
            [("input", "int8", q), ("scale", "fp32", sc), ("zero_point", "int8", zp), ("axis", "int32", i32(0))],
            [("fp32", (q.astype(np.float32) - zp[:, None]) * sc[:, None])])
    u = rng.integers(0, 256, size=(2, 3)).astype(np.uint8)
    fx.case("dequantize_uint8_scale_only", "dequantize", [("input", "uint8", u), ("scale", "fp32", np.float32(0.5))],
            [("fp32", u.astype(np.float32) * 0.5)])

    # Sparse weights: the mask's set bits, row-major, take the values in order.
    mask = rng.integers(0, 2, size=(3, 4)).astype(np.uint8)
    values = rand(int(mask.sum()))
    dense = np.zeros((3, 4), np.float32)
    dense[mask.astype(bool)] = values
    fx.case("sparse_to_dense_mask_tensor", "constexpr_sparse_to_dense",
            [("nonzero_data", "fp32", values), ("mask", "uint1", mask)], [("fp32", dense)])
    fx.case("sparse_to_dense_packed_mask_attributes", "constexpr_sparse_to_dense", [], [("fp32", dense)],
            attrs=[("nonzero_data", "fp32", values), ("mask", "uint8", pack_bits(mask.reshape(-1), 1)),
                   ("shape", "uint32", np.asarray([3, 4], np.uint32))])
    mask = rng.integers(0, 2, size=(4, 4)).astype(np.uint8)
    data = rng.integers(-8, 8, size=int(mask.sum())).astype(np.int8)
    sc, off = rand(2, 2, low=0.1, high=1.0), rng.integers(-2, 3, size=(2, 2)).astype(np.int8)
    full_scale = np.repeat(np.repeat(sc, 2, axis=0), 2, axis=1)
    full_offset = np.repeat(np.repeat(off, 2, axis=0), 2, axis=1).astype(np.float32)
    picked = mask.astype(bool)
    ref = full_scale[picked] * (data.astype(np.float32) - full_offset[picked])
    fx.case("sparse_blockwise_shift_scale", "constexpr_sparse_blockwise_shift_scale",
            [("data_mask", "uint1", mask), ("nonzero_data", "int8", data), ("scale", "fp32", sc), ("offset", "int8", off)],
            [("uint1", mask), ("fp32", ref)])
    half = np.asarray([[0.5, -1.25], [3.0009765625, 65504.0]], dtype=np.float16)
    fx.case("constexpr_cast_half_to_single", "constexpr_cast", [], [("fp32", half.astype(np.float32))],
            attrs=[("source_val", "fp16", half), ("output_dtype", "string", np.asarray("fp32"))])
    fx.write()


# ---------------------------------------------------------------------------------------
class Mt19937:
    """The 32-bit Mersenne Twister as the C++ standard defines std::mt19937 (seeded with one
    32-bit value), written out so the reference needs no generator of a library."""

    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def __call__(self):
        if self.index >= 624:
            mt = self.mt
            for i in range(624):
                y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
                mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        return y ^ (y >> 18)

    def uniform(self):
        return (self() >> 8) / 16777216.0

    def normal(self):
        u1 = ((self() >> 8) + 1) / 16777216.0
        u2 = self.uniform()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def random_ops():
    fx = OperationFixture()
    check = Mt19937(5489)  # the standard's own check: the 10000th draw of the default seed
    draws = [check() for _ in range(10000)]
    assert draws[-1] == 4123659995, draws[-1]
    shape = i32([2, 3])
    g = Mt19937(7)
    ref = np.asarray([-1.0 + 3.0 * g.uniform() for _ in range(6)], np.float32).reshape(2, 3)
    fx.case("random_uniform_seeded", "random_uniform",
            [("shape", "int32", shape), ("low", "fp32", np.float32(-1)), ("high", "fp32", np.float32(2)),
             ("seed", "int32", i32(7))], [("fp32", ref)])
    g = Mt19937(20261214)
    ref = np.asarray([0.5 + 2.0 * g.normal() for _ in range(6)], np.float32).reshape(2, 3)
    fx.case("random_normal_seeded", "random_normal",
            [("shape", "int32", shape), ("mean", "fp32", np.float32(0.5)), ("stddev", "fp32", np.float32(2)),
             ("seed", "int32", i32(20261214))], [("fp32", ref)])
    g = Mt19937(3)
    ref = np.asarray([1.0 if g.uniform() < 0.3 else 0.0 for _ in range(8)], np.float32).reshape(2, 4)
    fx.case("random_bernoulli_seeded", "random_bernoulli",
            [("shape", "int32", i32([2, 4])), ("prob", "fp32", np.float32(0.3)), ("seed", "int32", i32(3))], [("fp32", ref)])
    logits = rand(2, 4)
    g = Mt19937(11)
    out = []
    for row in logits.astype(np.float64):
        w = np.exp(row - row.max())
        for _ in range(3):
            target, running, chosen = g.uniform() * w.sum(), 0.0, len(w) - 1
            for c, v in enumerate(w):
                running += v
                if running > target:
                    chosen = c
                    break
            out.append(chosen)
    fx.case("random_categorical_logits_seeded", "random_categorical",
            [("x", "fp32", logits), ("size", "int32", i32(3)), ("seed", "int32", i32(11))],
            [("int32", np.asarray(out, np.int32).reshape(2, 3))])
    fx.write()


# ---------------------------------------------------------------------------------------
def lut_reference(idx, lut, vector_axis):
    """Palette look-up of the newer form: per-block tables over the indices' axes, vectors of
    lut.shape[-1] values laid along vector_axis."""
    rank = idx.ndim
    blocks = [idx.shape[d] // lut.shape[d] for d in range(rank)]
    v = lut.shape[-1]
    out_shape = list(idx.shape)
    if v > 1:
        out_shape[vector_axis % rank] *= v
    out = np.zeros(out_shape, np.float32)
    for pos in np.ndindex(*idx.shape):
        table = lut[tuple(p // b for p, b in zip(pos, blocks))]
        values = table[idx[pos]]
        for k in range(v):
            at = list(pos)
            if v > 1:
                at[vector_axis % rank] = pos[vector_axis % rank] * v + k
            out[tuple(at)] = values[k]
    return out


def palette_ops():
    fx = OperationFixture()
    # Tables per block of 2 x 3 indices, vectors of 2 laid along the last axis, 4-bit indices.
    idx = rng.integers(0, 16, size=(4, 6)).astype(np.uint8)
    lut = rand(2, 2, 16, 2)
    fx.case("lut_blocks_and_vectors_last_axis", "constexpr_lut_to_dense",
            [("indices", "uint4", idx), ("lut", "fp32", lut), ("vector_axis", "int32", i32(-1))],
            [("fp32", lut_reference(idx, lut, -1))])
    # One table of 3-vectors along the first axis, 3-bit indices.
    idx = rng.integers(0, 8, size=(2, 3)).astype(np.uint8)
    lut = rand(1, 1, 8, 3)
    fx.case("lut_vectors_first_axis_3bit", "constexpr_lut_to_dense",
            [("indices", "uint3", idx), ("lut", "fp32", lut), ("vector_axis", "int32", i32(0))],
            [("fp32", lut_reference(idx, lut, 0))])
    # Per-row tables over a rank-3 weight, scalar entries, 1-bit indices.
    idx = rng.integers(0, 2, size=(3, 2, 2)).astype(np.uint8)
    lut = rand(3, 1, 1, 2, 1)
    fx.case("lut_per_row_tables_1bit", "constexpr_lut_to_dense",
            [("indices", "uint1", idx), ("lut", "fp32", lut)], [("fp32", lut_reference(idx, lut, 0))])
    fx.write()


# ---------------------------------------------------------------------------------------
# Operations on int32 data, the forms that differ by opset, and the three spatial axes of conv.
# A generator of its own keeps the values of the fixtures above unchanged.
def definition_cases():
    fx = OperationFixture()
    g = np.random.default_rng(48)

    def ints(*shape, low=-5, high=6):
        return g.integers(low, high, size=shape).astype(np.int32)

    def frand(*shape):
        return np.round(g.uniform(-2, 2, size=shape), 2).astype(np.float32)

    x = ints(2, 3, 4)
    for op, f in [("reduce_sum", np.sum), ("reduce_max", np.max), ("reduce_min", np.min), ("reduce_prod", np.prod),
                  ("reduce_l1_norm", lambda v, axis, keepdims: np.abs(v).sum(axis=axis, keepdims=keepdims)),
                  ("reduce_sum_square", lambda v, axis, keepdims: (v * v).sum(axis=axis, keepdims=keepdims))]:
        fx.case(f"{op}_int32", op, [("x", "int32", x), ("axes", "int32", i32([1]))],
                [("int32", f(x, axis=1, keepdims=False))])
    fx.case("reduce_sum_int32_all_keep_dims", "reduce_sum", [("x", "int32", x), ("keep_dims", "bool", np.asarray(True))],
            [("int32", x.sum(keepdims=True))])
    # A mean of integers drops its fraction, as a cast to int32 does.
    fx.case("reduce_mean_int32", "reduce_mean", [("x", "int32", x), ("axes", "int32", i32([-1]))],
            [("int32", np.trunc(x.mean(axis=-1)).astype(np.int32))])
    pos = ints(2, 3, low=1, high=9)
    fx.case("reduce_l2_norm_int32", "reduce_l2_norm", [("x", "int32", pos), ("axes", "int32", i32([1]))],
            [("int32", np.trunc(np.sqrt((pos.astype(np.float64) ** 2).sum(axis=1))).astype(np.int32))])
    fx.case("reduce_log_sum_int32", "reduce_log_sum", [("x", "int32", pos), ("axes", "int32", i32([1]))],
            [("int32", np.trunc(np.log(pos.sum(axis=1))).astype(np.int32))])
    fx.case("reduce_log_sum_exp_int32", "reduce_log_sum_exp", [("x", "int32", pos), ("axes", "int32", i32([1]))],
            [("int32", np.trunc(np.log(np.exp(pos.astype(np.float64)).sum(axis=1))).astype(np.int32))])
    mask = g.integers(0, 2, size=(2, 5)).astype(np.int32)
    fx.case("cumsum_int32_mask", "cumsum", [("x", "int32", mask), ("axis", "int32", i32(1))],
            [("int32", np.cumsum(mask, axis=1))])
    fx.case("cumsum_int32_exclusive_reverse", "cumsum",
            [("x", "int32", mask), ("axis", "int32", i32(1)), ("exclusive", "bool", np.asarray(True)),
             ("reverse", "bool", np.asarray(True))],
            [("int32", np.flip(np.cumsum(np.flip(mask, 1), axis=1) - np.flip(mask, 1), 1))])
    v = i32([[7, -3, 9, 1], [0, 4, 4, -8]])
    order = np.argsort(-v, axis=1, kind="stable")[:, :2]
    fx.case("topk_int32", "topk", [("x", "int32", v), ("k", "int32", i32(2))],
            [("int32", np.take_along_axis(v, order, 1)), ("int32", order)])
    vf = v.astype(np.float32)
    unsorted = np.sort(order, axis=1)  # sort false: the picked values in their order along the axis
    fx.case("topk_unsorted", "topk", [("x", "fp32", vf), ("k", "int32", i32(2)), ("sort", "bool", np.asarray(False))],
            [("fp32", np.take_along_axis(vf, unsorted, 1)), ("int32", unsorted)], opset="ios16")
    a, b = ints(2, 3, 4), ints(4, 2)
    fx.case("matmul_int32", "matmul", [("x", "int32", a), ("y", "int32", b)], [("int32", a @ b)])
    w, bias = ints(3, 4), ints(3)
    fx.case("linear_int32", "linear", [("x", "int32", a), ("weight", "int32", w), ("bias", "int32", bias)],
            [("int32", a @ w.T + bias)])
    u = ints(2, 3)
    fx.case("abs_int32", "abs", [("x", "int32", u)], [("int32", np.abs(u))])
    fx.case("square_int32", "square", [("x", "int32", u)], [("int32", u * u)])
    fx.case("sign_int32", "sign", [("x", "int32", u)], [("int32", np.sign(u))])
    e = i32([[0, 1, 2], [3, 10, 5]])
    fx.case("exp2_int32", "exp2", [("x", "int32", e)], [("int32", 2 ** e)])
    data, upd = ints(4, 3), ints(2, 3)
    ref = data.copy()
    ref[[3, 1]] += upd
    fx.case("scatter_int32", "scatter", [("data", "int32", data), ("indices", "int32", i32([3, 1])), ("updates", "int32", upd)],
            [("int32", ref)])

    # upsample_bilinear: aligned corners by default; without them half-pixel centres, or (iOS16's
    # half_pixel_centers false) the position divided by the factor.
    img = frand(2, 3, 4)  # rank 3: [C, H, W]
    ref = F.interpolate(t(img)[None], scale_factor=(2.0, 1.5), mode="bilinear", align_corners=True)[0].numpy()
    fx.case("upsample_bilinear_rank3_default", "upsample_bilinear",
            [("x", "fp32", img), ("scale_factor_height", "fp32", np.float32(2.0)), ("scale_factor_width", "fp32", np.float32(1.5))],
            [("fp32", ref)])
    ref = F.interpolate(t(img)[None], scale_factor=(2.0, 2.0), mode="bilinear", align_corners=False)[0].numpy()
    fx.case("upsample_bilinear_half_pixel", "upsample_bilinear",
            [("x", "fp32", img), ("scale_factor_height", "fp32", np.float32(2.0)), ("scale_factor_width", "fp32", np.float32(2.0)),
             ("align_corners", "bool", np.asarray(False)), ("half_pixel_centers", "bool", np.asarray(True))], [("fp32", ref)],
            opset="ios16")

    def scaled_bilinear(v, sh, sw):
        H, W = v.shape[-2:]
        oh, ow = int(np.floor(H * sh)), int(np.floor(W * sw))
        def taps(n_in, n_out, s):
            src = np.arange(n_out) / s
            lo = np.minimum(np.floor(src).astype(int), n_in - 1)
            hi = np.minimum(lo + 1, n_in - 1)
            return lo, hi, src - lo
        rl, rh, rw = taps(H, oh, sh)
        cl, ch, cw = taps(W, ow, sw)
        v = v.astype(np.float64)
        top = v[..., rl, :][..., cl] * (1 - cw) + v[..., rl, :][..., ch] * cw
        bot = v[..., rh, :][..., cl] * (1 - cw) + v[..., rh, :][..., ch] * cw
        return top * (1 - rw[:, None]) + bot * rw[:, None]
    fx.case("upsample_bilinear_no_half_pixel", "upsample_bilinear",
            [("x", "fp32", img), ("scale_factor_height", "fp32", np.float32(2.0)), ("scale_factor_width", "fp32", np.float32(2.5)),
             ("align_corners", "bool", np.asarray(False)), ("half_pixel_centers", "bool", np.asarray(False))],
            [("fp32", scaled_bilinear(img, 2.0, 2.5))], opset="ios16")

    # reshape's zeros: up to iOS16 the dimension at the same position from the left, from iOS17
    # on from the right (1 before x's first axis).
    r = frand(2, 3, 4)
    fx.case("reshape_zero_ios15", "reshape", [("x", "fp32", r), ("shape", "int32", i32([0, -1]))],
            [("fp32", r.reshape(2, 12))], opset="ios15")
    fx.case("reshape_zero_ios17", "reshape", [("x", "fp32", r), ("shape", "int32", i32([0, -1]))],
            [("fp32", r.reshape(3, 8))], opset="ios17")
    fx.case("reshape_zero_ios18_before_first_axis", "reshape", [("x", "fp32", r), ("shape", "int32", i32([0, 0, 0, 0]))],
            [("fp32", r.reshape(1, 2, 3, 4))], opset="ios18")

    # lstm with the defined activation name hard_sigmoid (min(max(0.2 x + 0.5, 0), 1)).
    T, B, I, H = 3, 2, 2, 3
    xs, wih, whh, bb = frand(T, B, I), frand(4 * H, I) * 0.5, frand(4 * H, H) * 0.5, frand(4 * H) * 0.5
    h, c = np.zeros((B, H)), np.zeros((B, H))
    hard = lambda z: np.clip(0.2 * z + 0.5, 0.0, 1.0)
    seq = []
    for step in range(T):
        z = xs[step].astype(np.float64) @ wih.T + h @ whh.T + bb
        i_, f_, o_, g_ = np.split(z, 4, axis=1)  # program order: input, forget, output, cell
        c = hard(f_) * c + hard(i_) * np.tanh(g_)
        h = hard(o_) * np.tanh(c)
        seq.append(h)
    fx.case("lstm_hard_sigmoid", "lstm",
            [("x", "fp32", xs), ("weight_ih", "fp32", wih), ("weight_hh", "fp32", whh), ("bias", "fp32", bb),
             ("recurrent_activation", "string", np.asarray("hard_sigmoid")), ("output_sequence", "bool", np.asarray(True))],
            [("fp32", np.stack(seq)), ("fp32", h), ("fp32", c)])

    # conv over three spatial axes, as PyTorch's conv3d.
    vol, kern, vb = frand(1, 4, 4, 5, 3), frand(6, 2, 2, 3, 2), frand(6)
    ref = F.conv3d(t(vol), t(kern), t(vb), stride=(1, 2, 1), padding=(1, 0, 1), dilation=(1, 1, 2), groups=2).numpy()
    fx.case("conv_3d_custom_pad_groups", "conv",
            [("x", "fp32", vol), ("weight", "fp32", kern), ("bias", "fp32", vb), ("strides", "int32", i32([1, 2, 1])),
             ("pad_type", "string", np.asarray("custom")), ("pad", "int32", i32([1, 1, 0, 0, 1, 1])),
             ("dilations", "int32", i32([1, 1, 2])), ("groups", "int32", i32(2))], [("fp32", ref)], tol=(1e-4, 1e-5))
    # conv_transpose over three spatial axes, as PyTorch's conv_transpose3d (pad crops the result).
    tk = frand(4, 3, 2, 3, 2)
    ref = F.conv_transpose3d(t(vol), t(tk), stride=(2, 1, 2), padding=(1, 0, 1), dilation=(1, 2, 1), groups=2).numpy()
    fx.case("conv_transpose_3d", "conv_transpose",
            [("x", "fp32", vol), ("weight", "fp32", tk), ("strides", "int32", i32([2, 1, 2])), ("pad_type", "string", np.asarray("custom")),
             ("pad", "int32", i32([1, 1, 0, 0, 1, 1])), ("dilations", "int32", i32([1, 2, 1])), ("groups", "int32", i32(2))],
            [("fp32", ref)], tol=(1e-4, 1e-5))
    k2 = frand(3, 4, 3, 3, 3)
    ref = F.conv3d(t(vol), t(k2), padding="same").numpy()
    fx.case("conv_3d_same", "conv", [("x", "fp32", vol), ("weight", "fp32", k2), ("pad_type", "string", np.asarray("same"))],
            [("fp32", ref)], tol=(1e-4, 1e-5))
    fx.write()


# ---------------------------------------------------------------------------------------
# Rearranging operations: identity, flatten2d, reshape_like, reverse, reverse_sequence and the
# moves between space, depth and batch, each reference written from its definition element by
# element (or by PyTorch).
def rearrange_ops():
    fx = OperationFixture()
    g = np.random.default_rng(4801)

    def frand(*shape):
        return np.round(g.uniform(-2, 2, size=shape), 2).astype(np.float32)

    x = frand(2, 3, 4)
    fx.case("identity", "identity", [("x", "fp32", x)], [("fp32", x)])
    fx.case("identity_int32", "identity", [("x", "int32", i32([[1, 2], [3, 4]]))], [("int32", i32([[1, 2], [3, 4]]))])
    fx.case("flatten2d_default", "flatten2d", [("x", "fp32", x)], [("fp32", x.reshape(2, 12))])
    fx.case("flatten2d_negative_axis", "flatten2d", [("x", "fp32", x), ("axis", "int32", i32(-1))], [("fp32", x.reshape(6, 4))])
    fx.case("flatten2d_axis0", "flatten2d", [("x", "fp32", x), ("axis", "int32", i32(0))], [("fp32", x.reshape(1, 24))])
    r1, r2 = np.zeros((4, 3, 7), np.float32), np.zeros((5, 2), np.float32)
    fx.case("reshape_like", "reshape_like",
            [("x", "fp32", x), ("ref_tensors#0", "fp32", r1), ("ref_tensors#1", "fp32", r2),
             ("begins#0", "int32", i32(0)), ("begins#1", "int32", i32(1)), ("ends#0", "int32", i32(2)), ("ends#1", "int32", i32(0)),
             ("end_masks#0", "bool", np.asarray(False)), ("end_masks#1", "bool", np.asarray(True))],
            [("fp32", x.reshape(4, 3, 2))])
    fx.case("reverse_all", "reverse", [("x", "fp32", x)], [("fp32", x[::-1, ::-1, ::-1])])
    fx.case("reverse_axes", "reverse", [("x", "fp32", x), ("axes", "int32", i32([-1, 0]))], [("fp32", x[::-1, :, ::-1])])
    fx.case("reverse_bool", "reverse", [("x", "bool", np.asarray([True, False, False]))], [("bool", np.asarray([False, False, True]))])
    seq = frand(4, 3, 2)  # [T, B, C]
    lengths = i32([4, 2, 0])
    ref = seq.copy()
    for b, n in enumerate(lengths):
        ref[:n, b] = seq[:n, b][::-1]
    fx.case("reverse_sequence", "reverse_sequence",
            [("x", "fp32", seq), ("lengths", "int32", lengths), ("seq_axis", "int32", i32(0)), ("batch_axis", "int32", i32(1))],
            [("fp32", ref)])

    img = frand(2, 8, 2, 3)
    b = 2
    ref = np.zeros((2, 2, 4, 6), np.float32)
    for n in range(2):
        for c in range(2):
            for h in range(4):
                for w in range(6):
                    ref[n, c, h, w] = img[n, ((h % b) * b + (w % b)) * 2 + c, h // b, w // b]
    fx.case("depth_to_space", "depth_to_space", [("x", "fp32", img), ("block_size", "int32", i32(2))], [("fp32", ref)])
    fx.case("space_to_depth", "space_to_depth", [("x", "fp32", ref), ("block_size", "int32", i32(2))], [("fp32", img)])
    fx.case("pixel_shuffle", "pixel_shuffle", [("x", "fp32", img), ("upscale_factor", "int32", i32(2))],
            [("fp32", F.pixel_shuffle(t(img), 2).numpy())])
    sq = frand(1, 2, 4, 6)
    fx.case("pixel_unshuffle", "pixel_unshuffle", [("x", "fp32", sq), ("downscale_factor", "uint32", np.asarray(2))],
            [("fp32", F.pixel_unshuffle(t(sq), 2).numpy())])

    sp = frand(2, 3, 3, 4)
    pads = [[1, 0], [1, 1]]
    padded = np.pad(sp, [(0, 0), (0, 0), tuple(pads[0]), tuple(pads[1])])
    b0, b1 = 2, 3
    H, W = padded.shape[2] // b0, padded.shape[3] // b1
    ref = np.zeros((2 * b0 * b1, 3, H, W), np.float32)
    for i in range(b0):
        for j in range(b1):
            for n in range(2):
                ref[(i * b1 + j) * 2 + n] = padded[n, :, i::b0, j::b1]
    fx.case("space_to_batch", "space_to_batch",
            [("x", "fp32", sp), ("block_shape", "int32", i32([b0, b1])), ("paddings", "int32", i32(pads))], [("fp32", ref)])
    fx.case("batch_to_space", "batch_to_space",
            [("x", "fp32", ref), ("block_shape", "int32", i32([b0, b1])), ("crops", "int32", i32(pads))], [("fp32", sp)])
    line = frand(1, 2, 6)
    ref1 = np.zeros((2, 2, 3), np.float32)
    for i in range(2):
        ref1[i] = line[0, :, i::2]
    fx.case("space_to_batch_one_axis", "space_to_batch",
            [("x", "fp32", line), ("block_shape", "int32", i32([2])), ("paddings", "int32", i32([[0, 0]]))], [("fp32", ref1)])
    fx.case("batch_to_space_one_axis", "batch_to_space",
            [("x", "fp32", ref1), ("block_shape", "int32", i32([2])), ("crops", "int32", i32([[1, 0]]))], [("fp32", line[:, :, 1:])])
    fx.write()


# The activations with parameters, fill_like, scatter_nd, einsum and constexpr_lut_to_sparse.
def completing_ops():
    fx = OperationFixture()
    g = np.random.default_rng(4802)

    def frand(*shape):
        return np.round(g.uniform(-3, 3, size=shape), 2).astype(np.float32)

    x = frand(2, 3, 2, 2)
    tx = t(x)
    alpha = np.asarray([0.1, -0.5, 2.0], np.float32)
    fx.case("prelu_per_channel", "prelu", [("x", "fp32", x), ("alpha", "fp32", alpha)],
            [("fp32", F.prelu(tx, t(alpha)).numpy())])
    beta = np.asarray([1.0, 0.5, 3.0], np.float32)
    fx.case("softplus_parametric", "softplus_parametric", [("x", "fp32", x), ("alpha", "fp32", alpha + 1), ("beta", "fp32", beta)],
            [("fp32", (alpha + 1)[None, :, None, None] * np.log1p(np.exp(beta[None, :, None, None] * x.astype(np.float64))))])
    s = lambda v: np.float32(v)
    fx.case("clamped_relu", "clamped_relu", [("x", "fp32", x), ("alpha", "fp32", s(0.2)), ("beta", "fp32", s(1.5))],
            [("fp32", np.minimum(np.where(x >= 0, x, 0.2 * x), 1.5))])
    fx.case("linear_activation", "linear_activation", [("x", "fp32", x), ("alpha", "fp32", s(-1.5)), ("beta", "fp32", s(0.25))],
            [("fp32", -1.5 * x + 0.25)])
    fx.case("scaled_tanh", "scaled_tanh", [("x", "fp32", x), ("alpha", "fp32", s(1.7)), ("beta", "fp32", s(0.6))],
            [("fp32", 1.7 * np.tanh(0.6 * x.astype(np.float64)))])
    fx.case("sigmoid_hard", "sigmoid_hard", [("x", "fp32", x), ("alpha", "fp32", s(0.2)), ("beta", "fp32", s(0.5))],
            [("fp32", F.hardsigmoid(tx * 6 / 5).numpy())])
    fx.case("threshold", "threshold", [("x", "fp32", x), ("alpha", "fp32", s(0.5))], [("fp32", np.maximum(x, 0.5))])
    xi = i32([[-3, 7, 0], [2, -1, 5]])
    fx.case("threshold_int32", "threshold", [("x", "int32", xi), ("alpha", "int32", i32(1))], [("int32", np.maximum(xi, 1))])

    fx.case("fill_like_default", "fill_like", [("ref_tensor", "fp32", x)], [("fp32", np.zeros_like(x))])
    fx.case("fill_like_ones_int32", "fill_like", [("ref_tensor", "int32", xi), ("value", "int32", i32(1))],
            [("int32", np.ones_like(xi))])
    fx.case("fill_like_bool", "fill_like", [("ref_tensor", "fp32", x[0, 0]), ("value", "bool", np.asarray(True))],
            [("bool", np.ones((2, 2), bool))])

    data = frand(4, 3, 2)
    idx = i32([[1, 2], [3, 0], [1, 2]])
    upd = frand(3, 2)
    for mode in ["add", "update", "max", "mul"]:
        ref = data.copy()
        for (a, b), u in zip(idx, upd):
            ref[a, b] = {"add": ref[a, b] + u, "update": u, "max": np.maximum(ref[a, b], u), "mul": ref[a, b] * u}[mode]
        inputs = [("data", "fp32", data), ("indices", "int32", idx), ("updates", "fp32", upd)]
        if mode != "add":
            inputs.append(("mode", "string", np.asarray(mode)))
        fx.case(f"scatter_nd_{mode}", "scatter_nd", inputs, [("fp32", ref)])
    rows = frand(2, 3, 2)
    ref = data.copy()
    ref[[3, 0]] += rows
    fx.case("scatter_nd_rows", "scatter_nd", [("data", "fp32", data), ("indices", "int32", i32([[3], [0]])), ("updates", "fp32", rows)],
            [("fp32", ref)])
    di = i32([[1, 2], [3, 4]])
    fx.case("scatter_nd_int32_update", "scatter_nd",
            [("data", "int32", di), ("indices", "int32", i32([[1, 0]])), ("updates", "int32", i32([9])), ("mode", "string", np.asarray("update"))],
            [("int32", i32([[1, 2], [9, 4]]))])

    a, b = frand(2, 3, 4, 5), frand(2, 5, 4, 6)
    fx.case("einsum_nchw_nwhu", "einsum", [("values#0", "fp32", a), ("values#1", "fp32", b), ("equation", "string", np.asarray("nchw,nwhu->nchu"))],
            [("fp32", torch.einsum("nchw,nwhu->nchu", t(a), t(b)).numpy())], tol=(1e-4, 1e-5))
    c, d = frand(3, 4, 5), frand(5, 4, 2)
    fx.case("einsum_chw_whr", "einsum", [("values#0", "fp32", c), ("values#1", "fp32", d), ("equation", "string", np.asarray("chw,whr->chr"))],
            [("fp32", torch.einsum("chw,whr->chr", t(c), t(d)).numpy())], tol=(1e-4, 1e-5))
    # The attention of transformers laid out for accelerators: queries [B, C, 1, Q], keys [B, K, 1, C].
    q, k = frand(1, 6, 1, 4), frand(1, 5, 1, 6)
    fx.case("einsum_attention_scores", "einsum", [("values#0", "fp32", q), ("values#1", "fp32", k), ("equation", "string", np.asarray("bchq,bkhc->bkhq"))],
            [("fp32", torch.einsum("bchq,bkhc->bkhq", t(q), t(k)).numpy())], tol=(1e-4, 1e-5))

    # constexpr_lut_to_sparse: the mask (repeated along the vector axis) and the decoded non-zero
    # values, which constexpr_sparse_to_dense turns back into the dense weight.
    mask = np.asarray([[1, 0, 1], [0, 1, 1]], np.uint8)
    nz = np.asarray([3, 0, 1, 2], np.uint8)
    lut = frand(1, 1, 4, 1)  # one palette of four scalars
    dense_idx = np.zeros(mask.shape, np.int64)
    dense_idx[mask == 1] = nz
    dense = lut_reference(dense_idx, lut, 0)
    fx.case("lut_to_sparse_scalars", "constexpr_lut_to_sparse",
            [("indices_mask", "uint1", mask), ("indices_nonzero_data", "uint2", nz), ("lut", "fp32", lut)],
            [("uint1", mask), ("fp32", dense[mask == 1])])
    vlut = frand(1, 1, 4, 2)  # vectors of two along axis 0
    dense = lut_reference(dense_idx, vlut, 0)
    vmask = np.repeat(mask, 2, axis=0)
    fx.case("lut_to_sparse_vectors", "constexpr_lut_to_sparse",
            [("indices_mask", "uint1", mask), ("indices_nonzero_data", "uint2", nz), ("lut", "fp32", vlut),
             ("vector_axis", "int32", i32(0))],
            [("uint1", vmask), ("fp32", dense[vmask == 1])])
    fx.write()


# Pooling, normalisation, recurrence, image resizing and sampling, quantised conv and box
# suppression: the rest of the operations, against PyTorch where it has them.
def image_and_rest_ops():
    fx = OperationFixture()
    g = np.random.default_rng(4803)

    def frand(*shape, low=-2, high=2):
        return np.round(g.uniform(low, high, size=shape), 2).astype(np.float32)

    img = frand(1, 2, 5, 6)
    ti = t(img)
    fx.case("l2_pool_valid", "l2_pool",
            [("x", "fp32", img), ("kernel_sizes", "int32", i32([2, 3])), ("strides", "int32", i32([2, 1])), ("pad_type", "string", np.asarray("valid"))],
            [("fp32", F.lp_pool2d(ti, 2, (2, 3), (2, 1)).numpy())])
    padded = np.pad(img, [(0, 0), (0, 0), (1, 1), (1, 1)])
    fx.case("l2_pool_custom_pad", "l2_pool",
            [("x", "fp32", img), ("kernel_sizes", "int32", i32([3, 3])), ("strides", "int32", i32([1, 2])),
             ("pad_type", "string", np.asarray("custom")), ("pad", "int32", i32([1, 1, 1, 1]))],
            [("fp32", F.lp_pool2d(t(padded), 2, (3, 3), (1, 2)).numpy())])
    chans = frand(2, 5, 3, 2)
    fx.case("local_response_norm_defaults", "local_response_norm", [("x", "fp32", chans), ("size", "int32", i32(3))],
            [("fp32", F.local_response_norm(t(chans), 3).numpy())])
    fx.case("local_response_norm_even_size", "local_response_norm",
            [("x", "fp32", chans), ("size", "int32", i32(4)), ("alpha", "fp32", np.float32(0.5)), ("beta", "fp32", np.float32(0.6)),
             ("k", "fp32", np.float32(2.0))],
            [("fp32", F.local_response_norm(t(chans), 4, alpha=0.5, beta=0.6, k=2.0).numpy())])

    T, B, I, H = 4, 2, 3, 5
    torch.manual_seed(4803)
    layer = torch.nn.RNN(I, H)
    xs, h0 = frand(T, B, I), frand(1, B, H)
    with torch.no_grad():
        out, hn = layer(t(xs), t(h0))
    wih, whh = layer.weight_ih_l0.detach().numpy(), layer.weight_hh_l0.detach().numpy()
    bias = (layer.bias_ih_l0 + layer.bias_hh_l0).detach().numpy()
    inputs = [("x", "fp32", xs), ("initial_h", "fp32", h0[0]), ("weight_ih", "fp32", wih), ("weight_hh", "fp32", whh), ("bias", "fp32", bias)]
    fx.case("rnn_sequence", "rnn", inputs + [("output_sequence", "bool", np.asarray(True))],
            [("fp32", out.numpy()), ("fp32", hn.numpy()[0])])
    with torch.no_grad():
        rout, rhn = layer(t(xs[::-1].copy()), t(h0))
    fx.case("rnn_reverse_last", "rnn", inputs + [("direction", "string", np.asarray("reverse"))],
            [("fp32", rhn.numpy()), ("fp32", rhn.numpy()[0])])
    with torch.no_grad():
        relu_layer = torch.nn.RNN(I, H, nonlinearity="relu")
        relu_layer.load_state_dict(layer.state_dict())
        out, hn = relu_layer(t(xs), t(h0))
    fx.case("rnn_relu", "rnn", inputs + [("activation", "string", np.asarray("relu")), ("output_sequence", "bool", np.asarray(True))],
            [("fp32", out.numpy()), ("fp32", hn.numpy()[0])])

    def default_grid(n_in, n_out):
        return np.clip(np.arange(n_out) * (n_in - n_in / n_out) / (n_out - 1) if n_out > 1 else np.zeros(1), 0, n_in - 1)

    def bilinear_at(v, rows, cols):
        H, W = v.shape[-2:]
        r0 = np.minimum(np.floor(rows).astype(int), H - 1); r1 = np.minimum(r0 + 1, H - 1); rw = rows - r0
        c0 = np.minimum(np.floor(cols).astype(int), W - 1); c1 = np.minimum(c0 + 1, W - 1); cw = cols - c0
        v = v.astype(np.float64)
        top = v[..., r0, :][..., c0] * (1 - cw) + v[..., r0, :][..., c1] * cw
        bot = v[..., r1, :][..., c0] * (1 - cw) + v[..., r1, :][..., c1] * cw
        return top * (1 - rw[:, None]) + bot * rw[:, None]
    fx.case("resize_bilinear_default", "resize_bilinear",
            [("x", "fp32", img), ("target_size_height", "int32", i32(8)), ("target_size_width", "int32", i32(4))],
            [("fp32", bilinear_at(img, default_grid(5, 8), default_grid(6, 4)))])
    fx.case("resize_bilinear_align_corners", "resize_bilinear",
            [("x", "fp32", img), ("target_size_height", "int32", i32(7)), ("target_size_width", "int32", i32(9)),
             ("sampling_mode", "string", np.asarray("ALIGN_CORNERS"))],
            [("fp32", F.interpolate(ti, size=(7, 9), mode="bilinear", align_corners=True).numpy())])
    fx.case("resize_bilinear_unalign_corners", "resize_bilinear",
            [("x", "fp32", img), ("target_size_height", "int32", i32(7)), ("target_size_width", "int32", i32(9)),
             ("sampling_mode", "string", np.asarray("UNALIGN_CORNERS"))],
            [("fp32", F.interpolate(ti, size=(7, 9), mode="bilinear", align_corners=False).numpy())])
    fx.case("resize_nearest_neighbor", "resize_nearest_neighbor",
            [("x", "fp32", img), ("target_size_height", "int32", i32(8)), ("target_size_width", "int32", i32(4))],
            [("fp32", F.interpolate(ti, size=(8, 4), mode="nearest").numpy())])
    fx.case("crop", "crop", [("x", "fp32", img), ("crop_height", "int32", i32([1, 2])), ("crop_width", "int32", i32([0, 3]))],
            [("fp32", img[:, :, 1:3, 0:3])])

    grid = frand(1, 3, 4, 2, low=-1.3, high=1.3)
    tg = t(grid)
    def rs(mode, padding, value, coords, align, coordinates):
        return [("x", "fp32", img), ("coordinates", "fp32", coordinates), ("sampling_mode", "string", np.asarray(mode)),
                ("padding_mode", "string", np.asarray(padding)), ("padding_value", "fp32", np.float32(value)),
                ("coordinates_mode", "string", np.asarray(coords)), ("align_corners", "bool", np.asarray(align))]
    fx.case("resample_bilinear_zeros", "resample", rs("bilinear", "constant", 0.0, "normalized_minus_one_to_one", False, grid),
            [("fp32", F.grid_sample(ti, tg, mode="bilinear", padding_mode="zeros", align_corners=False).numpy())])
    fx.case("resample_bilinear_constant_value", "resample", rs("bilinear", "constant", 0.75, "normalized_minus_one_to_one", True, grid),
            [("fp32", F.grid_sample(ti - 0.75, tg, mode="bilinear", padding_mode="zeros", align_corners=True).numpy() + 0.75)])
    fx.case("resample_nearest_border", "resample", rs("nearest", "border", 0.0, "normalized_minus_one_to_one", True, grid),
            [("fp32", F.grid_sample(ti, tg, mode="nearest", padding_mode="border", align_corners=True).numpy())])
    fx.case("resample_bilinear_reflection", "resample", rs("bilinear", "reflection", 0.0, "normalized_zero_to_one", False, (grid + 1) / 2),
            [("fp32", F.grid_sample(ti, tg, mode="bilinear", padding_mode="reflection", align_corners=False).numpy())])
    pixels = np.stack([(grid[..., 0] + 1) / 2 * 5, (grid[..., 1] + 1) / 2 * 4], axis=-1).astype(np.float32)
    fx.case("resample_unnormalized", "resample", rs("bilinear", "constant", 0.0, "unnormalized", True, pixels),
            [("fp32", F.grid_sample(ti, tg, mode="bilinear", padding_mode="zeros", align_corners=True).numpy())])
    theta = np.asarray([[0.9, -0.2, 0.1, 0.3, 1.1, -0.2]], np.float32)
    for align in (False, True):
        ag = F.affine_grid(t(theta.reshape(1, 2, 3)), (1, 2, 4, 3), align_corners=align)
        fx.case(f"affine_align_{int(align)}", "affine",
                [("x", "fp32", img), ("transform_matrix", "fp32", theta), ("output_height", "int32", i32(4)), ("output_width", "int32", i32(3)),
                 ("sampling_mode", "string", np.asarray("bilinear")), ("padding_mode", "string", np.asarray("constant")),
                 ("padding_value", "fp32", np.float32(0.0)), ("coordinates_mode", "string", np.asarray("normalized_minus_one_to_one")),
                 ("align_corners", "bool", np.asarray(align))],
                [("fp32", F.grid_sample(ti, ag, mode="bilinear", padding_mode="zeros", align_corners=align).numpy())])

    q = g.integers(0, 256, size=(3, 2, 2, 2)).astype(np.uint8)
    scale, qbias = np.asarray([0.01, 0.02, -0.015], np.float32), np.asarray([-1.0, 0.5, 0.25], np.float32)
    w = scale[:, None, None, None] * q.astype(np.float32) + qbias[:, None, None, None]
    fx.case("conv_quantized_linear", "conv_quantized",
            [("x", "fp32", img), ("weight", "uint8", q), ("quantization_type", "string", np.asarray("linear")),
             ("quant_scale", "fp32", scale), ("quant_bias", "fp32", qbias), ("pad_type", "string", np.asarray("same"))],
            [("fp32", F.conv2d(ti, t(w.astype(np.float32)), padding="same").numpy())], tol=(1e-4, 1e-5))

    # Boxes (centre x, centre y, width, height): the reference keeps boxes best first unless one
    # already kept overlaps them by more than the threshold.
    boxes = np.asarray([[[0.5, 0.5, 1.0, 1.0], [0.55, 0.5, 1.0, 1.0], [3.0, 3.0, 1.0, 1.0], [3.2, 3.1, 1.0, 1.2], [6.0, 0.0, 2.0, 2.0]]], np.float32)
    scores = np.asarray([[[0.9, 0.1], [0.2, 0.8], [0.3, 0.6], [0.7, 0.1], [0.05, 0.02]]], np.float32)
    def iou(a, b):
        ax0, ax1, ay0, ay1 = a[0] - a[2] / 2, a[0] + a[2] / 2, a[1] - a[3] / 2, a[1] + a[3] / 2
        bx0, bx1, by0, by1 = b[0] - b[2] / 2, b[0] + b[2] / 2, b[1] - b[3] / 2, b[1] + b[3] / 2
        inter = max(0, min(ax1, bx1) - max(ax0, bx0)) * max(0, min(ay1, by1) - max(ay0, by0))
        return inter / (a[2] * a[3] + b[2] * b[3] - inter)
    def nms(iou_t, score_t, max_boxes, per_class):
        best, cls = scores[0].max(axis=1), scores[0].argmax(axis=1)
        kept = []
        for i in sorted(range(len(best)), key=lambda i: -best[i]):
            if len(kept) == max_boxes or best[i] <= score_t:
                continue
            if all(iou(boxes[0, i], boxes[0, k]) <= iou_t or (per_class and cls[k] != cls[i]) for k in kept):
                kept.append(i)
        ob, os_, oi = np.zeros((1, max_boxes, 4), np.float32), np.zeros((1, max_boxes, 2), np.float32), -np.ones((1, max_boxes), np.int32)
        for j, i in enumerate(kept):
            ob[0, j], os_[0, j], oi[0, j] = boxes[0, i], scores[0, i], i
        return [("fp32", ob), ("fp32", os_), ("int32", oi), ("int32", i32([len(kept)]))]
    base = [("boxes", "fp32", boxes), ("scores", "fp32", scores), ("iou_threshold", "fp32", np.float32(0.4))]
    fx.case("nms_across_classes", "non_maximum_suppression",
            base + [("score_threshold", "fp32", np.float32(0.1)), ("max_boxes", "int32", i32(4))], nms(0.4, 0.1, 4, False), opset="ios15")
    fx.case("nms_per_class", "non_maximum_suppression",
            base + [("score_threshold", "fp32", np.float32(0.1)), ("max_boxes", "int32", i32(4)), ("per_class_suppression", "bool", np.asarray(True))],
            nms(0.4, 0.1, 4, True), opset="ios15")
    fx.case("nms_ios17_no_score_threshold", "non_maximum_suppression", base + [("max_boxes", "int32", i32(3))],
            nms(0.4, -np.inf, 3, False), opset="ios17")
    fx.write()


# crop_resize: with aligned corners and normalised boxes it is TensorFlow's crop_and_resize,
# written here as that defines it (samples outside the image take the extrapolation value); the
# other sampling modes place their grid over the box as resize_bilinear does over an axis.
def crop_resize_ops():
    fx = OperationFixture()
    g = np.random.default_rng(4804)
    img = np.round(g.uniform(-2, 2, size=(2, 2, 5, 6)), 2).astype(np.float32)
    H, W = 5, 6

    def bilinear(plane, y, x, pad):
        if y < 0 or y > H - 1 or x < 0 or x > W - 1:
            return pad
        def at(r, c):
            return pad if r < 0 or r >= H or c < 0 or c >= W else float(plane[r, c])
        y0, x0 = int(np.floor(y)), int(np.floor(x))
        wy, wx = y - y0, x - x0
        top = at(y0, x0) * (1 - wx) + at(y0, x0 + 1) * wx
        bot = at(y0 + 1, x0) * (1 - wx) + at(y0 + 1, x0 + 1) * wx
        return top * (1 - wy) + bot * wy

    def grid(mode, start, end, out):
        n_in = end - start + 1.0
        i = np.arange(out, dtype=np.float64)
        if mode in ("ALIGN_CORNERS", "STRICT_ALIGN_CORNERS"):
            p = i * (n_in - 1) / (out - 1) if out > 1 else np.full(out, (n_in - 1) / 2 if mode == "ALIGN_CORNERS" else 0.0)
        elif mode == "DEFAULT":
            p = i * (n_in - n_in / out) / (out - 1) if out > 1 else np.zeros(out)
        elif mode == "OFFSET_CORNERS":
            d = max(1.0, n_in - 1) / out
            p = 0.5 * d + i * d
        else:
            s = n_in / out
            p = i * s + 0.5 * s - 0.5
        return start + p

    def crop(boxes_yx, images, mode, h, w, pad=0.0, scale_y=1.0, scale_x=1.0):
        out = []
        for (y0, x0, y1, x1), n in zip(boxes_yx, images):
            ys, xs = grid(mode, y0 * scale_y, y1 * scale_y, h), grid(mode, x0 * scale_x, x1 * scale_x, w)
            out.append([[[bilinear(img[n, c], y, x, pad) for x in xs] for y in ys] for c in range(2)])
        return np.asarray(out, np.float32)

    # iOS17 form: normalised boxes on chosen images, aligned corners: crop_and_resize.
    boxes = np.asarray([[0.1, 0.2, 0.8, 0.9], [0.0, 0.0, 1.0, 1.0], [0.5, -0.2, 1.2, 0.6]], np.float32)
    ref = np.zeros((3, 2, 3, 4), np.float32)
    for b, (y1, x1, y2, x2) in enumerate(boxes.astype(np.float64)):
        n = [1, 0, 1][b]
        for i in range(3):
            y = y1 * (H - 1) + i * (y2 - y1) * (H - 1) / 2
            for j in range(4):
                x = x1 * (W - 1) + j * (x2 - x1) * (W - 1) / 3
                for c in range(2):
                    ref[b, c, i, j] = bilinear(img[n, c], y, x, 0.5) if 0 <= y <= H - 1 and 0 <= x <= W - 1 else 0.5
    fx.case("crop_resize_like_crop_and_resize", "crop_resize",
            [("x", "fp32", img), ("boxes", "fp32", boxes), ("box_indices", "int32", i32([1, 0, 1])),
             ("target_height", "int32", i32(3)), ("target_width", "int32", i32(4)), ("normalized_coordinates", "bool", np.asarray(True)),
             ("sampling_mode", "string", np.asarray("ALIGN_CORNERS")), ("pad_value", "fp32", np.float32(0.5))],
            [("fp32", ref)], tol=(1e-4, 1e-5), opset="ios17")
    # iOS15 form: roi [N, 1, 5, 1, 1] with the image index, pixel boxes given width first, each mode.
    pixel = np.asarray([[1, 0.5, 1.0, 4.5, 3.5], [0, 2.0, 0.0, 5.0, 4.0]], np.float32)  # index, w0, h0, w1, h1
    for mode in ["DEFAULT", "OFFSET_CORNERS", "UNALIGN_CORNERS", "STRICT_ALIGN_CORNERS"]:
        ref = crop([(r[2], r[1], r[4], r[3]) for r in pixel], [int(r[0]) for r in pixel], mode, 3, 2)
        fx.case(f"crop_resize_roi_{mode.lower()}", "crop_resize",
                [("x", "fp32", img), ("roi", "fp32", pixel.reshape(2, 1, 5, 1, 1)), ("target_height", "int32", i32(3)),
                 ("target_width", "int32", i32(2)), ("box_coordinate_mode", "string", np.asarray("CORNERS_WIDTH_FIRST")),
                 ("sampling_mode", "string", np.asarray(mode))],
                [("fp32", ref[:, None])], tol=(1e-4, 1e-5), opset="ios15")
    # Without an image index every box crops every image: [N, B, C, h, w]; centre and size given.
    centre = np.asarray([[2.0, 3.0, 2.0, 4.0]], np.float32)  # h centre, w centre, height, width
    both = np.stack([crop([(1.0, 1.0, 3.0, 5.0)], [n], "ALIGN_CORNERS", 2, 3)[0] for n in range(2)])
    fx.case("crop_resize_every_image_centre_size", "crop_resize",
            [("x", "fp32", img), ("roi", "fp32", (centre * 2).reshape(1, 1, 4, 1, 1)), ("target_height", "int32", i32(2)),
             ("target_width", "int32", i32(3)), ("box_coordinate_mode", "string", np.asarray("CENTER_SIZE_HEIGHT_FIRST")),
             ("spatial_scale", "fp32", np.float32(0.5)), ("sampling_mode", "string", np.asarray("ALIGN_CORNERS"))],
            [("fp32", both[None])], tol=(1e-4, 1e-5), opset="ios16")
    fx.write()


def list_classify_and_quantized_conv_ops():
    """Lists, classify, and conv_quantized's look-up tables and narrow weights. A generator of
    its own, so the cases above keep their values."""
    g = np.random.default_rng(20270301)
    fx = OperationFixture()

    def values(*shape):
        return np.round(g.uniform(-2.0, 2.0, size=shape), 2).astype(np.float32)

    # make_list: init_length elements, none written yet; the element shape from elem_shape's sizes.
    fx.case("make_list_fixed_length", "make_list",
            [("init_length", "int32", i32(3)), ("dynamic_length", "bool", np.asarray(False)),
             ("elem_shape#0", "int32", i32(2)), ("elem_shape#1", "int32", i32(3)), ("dtype", "string", np.asarray("fp32"))],
            [("fixedlist:fp32", np.zeros((3, 2, 3), np.float32), [0, 1, 2])])
    fx.case("make_list_defaults_one_dynamic_element", "make_list",
            [("elem_shape#0", "int32", i32(4)), ("dtype", "string", np.asarray("int32"))],
            [("list:int32", np.zeros((1, 4), np.int32), [0])])
    # list_length counts unwritten elements too.
    stack = values(3, 2)
    fx.case("list_length_counts_every_element", "list_length", [("ls", "list:fp32", stack, [1])], [("int32", i32(3))])
    fx.case("list_read_written_element", "list_read", [("ls", "list:fp32", stack, [1]), ("index", "int32", i32(2))],
            [("fp32", stack[2])])
    # list_write: the element replaced; a write past the end of a dynamic list grows it, the
    # elements between stay unwritten.
    value = values(2)
    written = stack.copy()
    written[0] = value
    fx.case("list_write_within_fixed_length", "list_write",
            [("ls", "fixedlist:fp32", stack, [0, 2]), ("index", "int32", i32(0)), ("value", "fp32", value)],
            [("fixedlist:fp32", written, [2])])
    ints = g.integers(-9, 10, size=(2, 2)).astype(np.int32)
    new = g.integers(-9, 10, size=(2,)).astype(np.int32)
    grown = np.zeros((5, 2), np.int32)
    grown[:2] = ints
    grown[4] = new
    fx.case("list_write_past_the_end_grows", "list_write",
            [("ls", "list:int32", ints), ("index", "int32", i32(4)), ("value", "int32", new)],
            [("list:int32", grown, [2, 3])])
    # list_scatter: value[k] to indices[k] in order; a repeated index keeps the last value.
    rows = values(3, 3)
    indices = np.asarray([1, 3, 1], np.int32)
    scattered = np.zeros((4, 3), np.float32)
    for k, index in enumerate(indices):
        scattered[index] = rows[k]
    fx.case("list_scatter_grows_and_keeps_the_last_of_a_repeated_index", "list_scatter",
            [("ls", "list:fp32", values(2, 3), [0, 1]), ("indices", "int32", indices), ("value", "fp32", rows)],
            [("list:fp32", scattered, [0, 2])])
    # list_gather: the elements at indices stacked along a new first axis.
    elements = values(4, 2, 2)
    pick = np.asarray([3, 0, 3], np.int32)
    fx.case("list_gather_stacks_the_chosen_elements", "list_gather",
            [("ls", "list:fp32", elements), ("indices", "int32", pick)], [("fp32", np.stack([elements[i] for i in pick]))])

    # classify: the most probable class (the first of equals) and every probability by class.
    logits = values(1, 4)
    p = (np.exp(logits) / np.exp(logits).sum()).astype(np.float32)
    names = np.asarray(["yes", "no", "maybe", "later"])
    fx.case("classify_string_classes", "classify",
            [("probabilities", "fp32", p), ("classes", "list:string", names)],
            [("string", np.asarray(names[int(np.argmax(p))])), ("dict:string:fp32", (names, p.reshape(-1)))])
    tie = np.asarray([0.2, 0.4, 0.4], np.float32)
    labels = np.asarray([7, 11, 13], np.int64)
    fx.case("classify_integer_classes_first_of_equals", "classify",
            [("probabilities", "fp32", tie), ("classes", "list:int64", labels)],
            [("int64", np.asarray(labels[int(np.argmax(tie))])), ("dict:int64:fp32", (labels, tie))])

    # conv_quantized, look-up table: w = table[q] + bias; one table, or one per output channel.
    img = values(1, 2, 5, 5)
    q = g.integers(0, 16, size=(3, 2, 2, 2)).astype(np.uint8)
    table, bias = values(16), np.asarray([0.1, -0.2, 0.3], np.float32)
    w = table[q] + bias[:, None, None, None]
    fx.case("conv_quantized_lut_4_bits", "conv_quantized",
            [("x", "fp32", img), ("weight", "uint8", q), ("quantization_type", "string", np.asarray("lut")),
             ("nbits", "int32", i32(4)), ("quant_scale", "fp32", table), ("quant_bias", "fp32", bias)],
            [("fp32", F.conv2d(t(img), t(w.astype(np.float32))).numpy())], tol=(1e-4, 1e-5))
    seq = values(2, 2, 7)
    q2 = g.integers(0, 4, size=(3, 2, 3)).astype(np.uint8)
    tables = values(3, 4)
    w2 = tables[np.arange(3)[:, None, None], q2] + np.float32(0.25)
    fx.case("conv_quantized_lut_2_bits_a_table_per_channel", "conv_quantized",
            [("x", "fp32", seq), ("weight", "uint8", q2), ("quantization_type", "string", np.asarray("lut")),
             ("nbits", "int32", i32(2)), ("quant_scale", "fp32", tables), ("quant_bias", "fp32", np.float32(0.25)),
             ("strides", "int32", np.asarray([2], np.int32))],
            [("fp32", F.conv1d(t(seq), t(w2.astype(np.float32)), stride=2).numpy())], tol=(1e-4, 1e-5))
    # Linear with 3-bit weights: w = scale * q + bias.
    q3 = g.integers(0, 8, size=(2, 2, 3, 3)).astype(np.uint8)
    scale3 = np.asarray([0.05, -0.1], np.float32)
    w3 = scale3[:, None, None, None] * q3.astype(np.float32) + np.float32(-0.2)
    fx.case("conv_quantized_linear_3_bits", "conv_quantized",
            [("x", "fp32", img), ("weight", "uint8", q3), ("quantization_type", "string", np.asarray("linear")),
             ("nbits", "int32", i32(3)), ("quant_scale", "fp32", scale3), ("quant_bias", "fp32", np.float32(-0.2)),
             ("pad_type", "string", np.asarray("same"))],
            [("fp32", F.conv2d(t(img), t(w3.astype(np.float32)), padding="same").numpy())], tol=(1e-4, 1e-5))
    fx.write()


if __name__ == "__main__":
    if not sys.executable.startswith("/usr/bin/"):
        print("note: run with /usr/bin/python3 (Debian's numpy and torch)", file=sys.stderr)
    elementwise()
    shape_ops()
    reductions()
    normalization()
    linalg()
    recurrent()
    compression()
    math_ops()
    indexing_ops()
    pooling_ops()
    networks()
    transposed_ops()
    attention_ops()
    gru_ops()
    shaping_ops()
    quantization_ops()
    random_ops()
    palette_ops()
    definition_cases()
    rearrange_ops()
    completing_ops()
    image_and_rest_ops()
    crop_resize_ops()
    list_classify_and_quantized_conv_ops()
    write_operation_fixtures()
