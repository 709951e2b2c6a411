"""Host layers against numpy on random inputs.

Every case is a layer descriptor as a model carries it, its input arrays,
and what numpy computes for the same operation. The cases run in one call
of the probe program (ZK_CPU_OPS_PROBE), which builds each descriptor and
runs the layer; each case is then compared on its own.
"""

import json
import os
import subprocess
import tempfile

import numpy as np
import pytest

SEED = 20240611
OK = 0


class Case:
    def __init__(self, name, layer, inputs, expected, rtol=1e-6, atol=1e-6):
        self.name = name
        self.layer = layer
        self.inputs = [np.asarray(a) for a in inputs]
        self.expected = np.asarray(expected)
        self.rtol = rtol
        self.atol = atol


def f32(rng, *shape, low=-3.0, high=3.0):
    return rng.uniform(low, high, size=shape).astype(np.float32)


def distinct(rng, *shape):
    """Values without ties, so the order of selections is unique."""
    n = int(np.prod(shape))
    return (rng.permutation(n).astype(np.float32) * 0.25 - n / 8).reshape(shape)


def reduce_in_order(fn, x, axes, keepdims):
    """One axis after the other, each on the already reduced result."""
    for a in axes:
        x = fn(x, axis=a, keepdims=keepdims)
    return x


def gather_nd(data, indices, b):
    batch = int(np.prod(data.shape[:b]))
    m = indices.shape[-1]
    out_shape = data.shape[:b] + indices.shape[b:-1] + data.shape[b + m:]
    d = data.reshape((batch,) + data.shape[b:])
    idx = indices.reshape(batch, -1, m)
    pieces = [d[(f,) + tuple(idx[f, n])] for f in range(batch) for n in range(idx.shape[1])]
    return np.stack(pieces).reshape(out_shape)


def avg_pool(x, k, s, pads):
    west, east, north, south = pads
    p = np.pad(x, ((0, 0), (0, 0), (north, south), (west, east)))
    oh = (p.shape[2] - k[0]) // s[0] + 1
    ow = (p.shape[3] - k[1]) // s[1] + 1
    out = np.empty(x.shape[:2] + (oh, ow), np.float32)
    for i in range(oh):
        for j in range(ow):
            win = p[:, :, i * s[0]:i * s[0] + k[0], j * s[1]:j * s[1] + k[1]]
            out[:, :, i, j] = win.astype(np.float64).mean(axis=(2, 3))
    return out


def normalised(x, axes, eps):
    x = x.astype(np.float64)
    mean = x.mean(axis=axes, keepdims=True)
    var = x.var(axis=axes, keepdims=True)
    return (x - mean) / np.sqrt(var + eps)


def cases():
    rng = np.random.default_rng(SEED)
    out = []

    def add(*args, **kwargs):
        out.append(Case(*args, **kwargs))

    # Element-wise functions of one input.
    x = f32(rng, 3, 4, 5)
    pos = f32(rng, 4, 6, low=0.1, high=5.0)
    add("relu", {"layerType": "Relu"}, [x], np.maximum(x, 0))
    add("sigmoid", {"layerType": "Sigmoid"}, [x], 1 / (1 + np.exp(-x.astype(np.float64))), rtol=1e-5)
    add("tanh", {"layerType": "Tanh"}, [x], np.tanh(x), rtol=1e-5)
    add("softplus", {"layerType": "Softplus"}, [x], np.log1p(np.exp(x.astype(np.float64))), rtol=1e-5)
    add("sqrt", {"layerType": "Sqrt"}, [pos], np.sqrt(pos), rtol=1e-6)
    add("exp", {"layerType": "Exp"}, [x], np.exp(x), rtol=1e-5)
    add("log", {"layerType": "Log"}, [pos], np.log(pos), rtol=1e-5)
    add("abs", {"layerType": "Abs"}, [x], np.abs(x))
    flags = rng.integers(0, 2, size=(5, 3)).astype(bool)
    add("not", {"layerType": "Not"}, [flags], np.logical_not(flags))
    add("clip", {"layerType": "Clip", "clip_min_value": -1.5, "clip_max_value": 0.5}, [x], np.clip(x, -1.5, 0.5))
    add("cast_int32", {"layerType": "Cast", "data_type": "int32"}, [x * 10], (x * 10).astype(np.int32))
    add("cast_bool", {"layerType": "Cast", "data_type": "bool"}, [np.round(x)], np.round(x).astype(bool))
    add("pow", {"layerType": "Pow", "pow": [2.0, 0.5, 3.0], "pow_shape": [3]}, [pos[:, :3].copy()],
        np.power(pos[:, :3], np.array([2.0, 0.5, 3.0], np.float32)), rtol=1e-5)

    # Two inputs, broadcast from the right.
    a = f32(rng, 2, 3, 4)
    b = f32(rng, 3, 1)
    nz = np.where(np.abs(b) < 0.2, 1.0, b).astype(np.float32)
    add("adding", {"layerType": "Adding"}, [a, b], a + b)
    add("sub", {"layerType": "Sub"}, [b, a], b - a)
    add("multiply", {"layerType": "Multiply"}, [a, b], a * b)
    add("div", {"layerType": "Div"}, [a, nz], a / nz, rtol=1e-6)
    ia = np.round(a)
    ib = np.round(f32(rng, 1, 4))
    add("less", {"layerType": "Less"}, [ia, ib], ia < ib)
    add("equal", {"layerType": "Equal"}, [ia, ib], ia == ib)
    add("greater", {"layerType": "Greater"}, [ia, ib], ia > ib)
    p = rng.integers(0, 2, size=(4, 1)).astype(bool)
    q = rng.integers(0, 2, size=(4, 3)).astype(bool)
    add("and", {"layerType": "And"}, [p, q], np.logical_and(p, q))
    add("or", {"layerType": "Or"}, [p, q], np.logical_or(p, q))
    add("xor", {"layerType": "Xor"}, [p, q], np.logical_xor(p, q))
    add("fmod", {"layerType": "Mod", "fmod": 1}, [a * 3, nz], np.fmod(a * 3, nz), atol=1e-5)
    add("remainder", {"layerType": "Mod", "fmod": 0}, [a * 3, nz], np.remainder(a * 3, nz), atol=1e-5)
    c = [0.5, -2.0, 4.0, 1.5]
    add("adding_constant", {"layerType": "AddingConstant", "constant": c, "constant_shape": [1, 4]}, [a],
        a + np.array(c, np.float32).reshape(1, 4))
    add("div_constant_first", {"layerType": "DivConstant", "constant": c, "is_const_first": True}, [nz[:, :1] + 5],
        np.array(c, np.float32) / (nz[:, :1] + 5), rtol=1e-6)
    add("greater_constant", {"layerType": "Greater", "constant": [0.0]}, [a], a > 0)
    m1 = f32(rng, 4, 5)
    m2 = f32(rng, 5, 3)
    add("matmul", {"layerType": "MatMul"}, [m1, m2], m1.astype(np.float64) @ m2.astype(np.float64), rtol=1e-5,
        atol=1e-5)
    cond = rng.integers(0, 2, size=(3, 1)).astype(bool)
    add("where", {"layerType": "Where"}, [cond, a, b], np.where(cond, a, b))
    add("where_constant_condition",
        {"layerType": "Where", "constant": [1.0, 0.0, 2.0, 0.0], "is_const_first": True}, [a, b],
        np.where(np.array([1, 0, 2, 0]) != 0, a, b))

    # Joining, selecting and reshaping.
    a2 = f32(rng, 2, 2, 4)
    add("concatenate", {"layerType": "Concatenate", "axis": -2}, [a, a2], np.concatenate([a, a2], axis=-2))
    e = np.exp(a.astype(np.float64) - a.max(axis=1, keepdims=True))
    add("softmax", {"layerType": "Softmax", "axis": 1}, [a], e / e.sum(axis=1, keepdims=True), rtol=1e-5)
    d = distinct(rng, 3, 5, 2)
    add("argmax", {"layerType": "ArgMax", "axis": 1, "keepdims": False}, [d], np.argmax(d, axis=1))
    add("argmax_keepdims", {"layerType": "ArgMax", "axis": -1, "keepdims": True}, [d],
        np.argmax(d, axis=-1)[..., None])
    add("transpose", {"layerType": "Transpose", "perm": [2, 0, 1]}, [a], np.transpose(a, (2, 0, 1)))
    add("reshape", {"layerType": "Reshape", "allowzero": False, "newShape": [0, -1]}, [a], a.reshape(2, 12))
    add("expand", {"layerType": "Expand"}, [b, np.array([3, 6], np.int64)], np.broadcast_to(b, (3, 6)))
    add("tile", {"layerType": "Tile", "repeats": [2, 1, 3]}, [a], np.tile(a, (2, 1, 3)))
    add("flip", {"layerType": "Flip", "axes": [0, -1]}, [a], np.flip(a, (0, 2)))
    add("reverse", {"layerType": "Reverse", "reverse_axes": [1]}, [a], np.flip(a, 1))
    add("squeeze", {"layerType": "Squeeze", "axes": [0]}, [b.T.copy()], np.squeeze(b.T, 0))
    add("unsqueeze", {"layerType": "Unsqueeze", "axes": [0, 3]}, [b], b[None, :, :, None])
    add("flatten", {"layerType": "Flatten", "axis": 2}, [a], a.reshape(6, 4))
    add("flatten_negative", {"layerType": "Flatten", "axis": -2}, [a], a.reshape(2, 12))
    add("split", {"layerType": "Split", "split": [1, 3], "axis": 2, "split_index": 1}, [a], a[:, :, 1:])
    v = f32(rng, 12, 5)
    for name, axes, starts, ends, steps, expected in [
        ("slice", [0], [2], [10], [3], v[2:10:3]),
        ("slice_negative", [-1, 0], [-4, -5], [-1, 1000], [], v[-5:, -4:-1]),
        ("slice_backwards", [0], [-2], [-1000], [-2], v[-2::-2]),
        ("slice_clamped", [1], [-100], [3], [1], v[:, :3]),
    ]:
        add(name, {"layerType": "Slice", "axes": axes, "starts": starts, "ends": ends, "steps": steps}, [v],
            expected)
    sparse = np.where(rng.uniform(size=(4, 3, 2)) < 0.4, f32(rng, 4, 3, 2), 0).astype(np.float32)
    add("nonzero", {"layerType": "NonZero"}, [sparse], np.array(np.nonzero(sparse)))
    add("shape", {"layerType": "Shape", "start": 1, "end": 3}, [a], np.array(a.shape[1:3]))
    add("constant_of_shape", {"layerType": "ConstantOfShape", "value": -0.75}, [np.array([2, 3, 1], np.int64)],
        np.full((2, 3, 1), -0.75, np.float32))

    # The gather family and the scatter.
    data = f32(rng, 4, 5, 6)
    idx = rng.integers(-5, 5, size=(3,))
    add("gather", {"layerType": "Gather", "axis": 1, "srcShape": [4, 3, 6]}, [data, idx],
        np.take(data, idx, axis=1))
    cidx = rng.integers(-6, 6, size=(2, 2))
    add("gather_constant", {"layerType": "GatherConstant", "axis": 2, "srcShape": [4, 5, 2, 2],
                            "constant": cidx.ravel().tolist(), "constant_shape": [2, 2]}, [data],
        np.take(data, cidx, axis=2))
    eidx = rng.integers(0, 5, size=(4, 2, 6))
    add("gather_elements", {"layerType": "GatherElements", "axis": 1}, [data, eidx],
        np.take_along_axis(data, eidx, axis=1))
    nd = np.stack([rng.integers(0, 4, size=(3, 2)), rng.integers(0, 5, size=(3, 2))], axis=-1)
    add("gather_nd", {"layerType": "GatherND", "batch_dims": 0}, [data, nd], gather_nd(data, nd, 0))
    nd1 = rng.integers(-5, 5, size=(4, 3, 1))
    add("gather_nd_batch", {"layerType": "GatherND", "batch_dims": 1}, [data, nd1], gather_nd(data, nd1 % 5, 1))
    base = f32(rng, 5, 4)
    sidx = rng.permutation(20)[:6]
    coords = np.stack([sidx // 4, sidx % 4], axis=-1).reshape(2, 3, 2)
    upd = f32(rng, 2, 3)
    scattered = base.copy()
    scattered[coords[..., 0], coords[..., 1]] = upd
    add("scatter_nd", {"layerType": "ScatterND", "reduction": "none"}, [base, upd, coords], scattered)

    # Reductions, one axis after the other.
    r = f32(rng, 3, 4, 5)
    for kind, fn in [("Sum", np.sum), ("Max", np.max), ("Min", np.min), ("Prod", np.prod), ("Mean", np.mean)]:
        for axes, keep in [([2, 0], False), ([1, -1], True), ([0, 0], False)]:
            add(f"reduce_{kind.lower()}_{axes}_{keep}",
                {"layerType": "Reduce" + kind, "keep_dims": keep, "noop_with_empty_axes": False,
                 "reduce_axes": axes}, [r], reduce_in_order(fn, r.astype(np.float64), axes, keep), rtol=1e-5,
                atol=1e-5)
    add("reduce_sum_all", {"layerType": "ReduceSum", "keep_dims": True, "noop_with_empty_axes": False,
                           "reduce_axes": []}, [r], np.sum(r.astype(np.float64)), rtol=1e-5, atol=1e-4)

    # Ordering and ranges.
    t = distinct(rng, 4, 9)
    for largest in (True, False):
        order = np.argsort(-t if largest else t, axis=1)[:, :3]
        add(f"topk_values_{largest}", {"layerType": "TopKValues", "axis": -1, "largest": largest, "sorted": True},
            [t, np.array([3], np.int64)], np.take_along_axis(t, order, axis=1))
        add(f"topk_indices_{largest}", {"layerType": "TopKIndices", "axis": 1, "largest": largest, "sorted": True,
                                        "constant": [3.0]}, [t], order)
    add("range", {"layerType": "Range"}, [np.array(-7.0, np.float32), np.array(20.0, np.float32),
                                          np.array(4.0, np.float32)], np.arange(-7, 20, 4))

    # Normalisations and pooling.
    n = f32(rng, 2, 6, 5, 4)
    w = f32(rng, 6)
    bias = f32(rng, 6)
    wl = f32(rng, 5, 4)
    bl = f32(rng, 5, 4)
    add("layer_norm", {"layerType": "LayerNormalization", "normalized_shape": [5, 4], "epsilon": 1e-5,
                       "scale": wl.ravel().tolist(), "scale_shape": [5, 4], "bias": bl.ravel().tolist(),
                       "bias_shape": [5, 4]}, [n], normalised(n, (2, 3), 1e-5) * wl + bl, rtol=1e-4, atol=1e-5)
    chan = dict(scale=w.tolist(), scale_shape=[6], bias=bias.tolist(), bias_shape=[6], epsilon=1e-5)
    add("instance_norm", {"layerType": "InstanceNormalization", **chan}, [n],
        normalised(n, (2, 3), 1e-5) * w[:, None, None] + bias[:, None, None], rtol=1e-4, atol=1e-5)
    grouped = normalised(n.reshape(2, 3, 2 * 5 * 4), (2,), 1e-5).reshape(n.shape)
    add("group_norm", {"layerType": "GroupNormalization", "num_group": 3, **chan}, [n],
        grouped * w[:, None, None] + bias[:, None, None], rtol=1e-4, atol=1e-5)
    pool = dict(layerType="Pooling", pad_mode="constant", pool_mode="avgpool", is_include_pad=True)
    for k, s, pads in [((2, 2), (2, 2), (0, 0, 0, 0)), ((3, 2), (1, 2), (1, 0, 2, 1))]:
        add(f"avg_pool_{k}_{s}_{pads}",
            dict(pool, kernel_height=k[0], kernel_width=k[1], stride_height=s[0], stride_width=s[1],
                 pad_west=pads[0], pad_east=pads[1], pad_north=pads[2], pad_south=pads[3]), [n],
            avg_pool(n, k, s, pads), rtol=1e-5, atol=1e-6)
    return out


CASES = cases()


@pytest.fixture(scope="module")
def results():
    probe = os.environ.get("ZK_CPU_OPS_PROBE")
    if not probe:
        pytest.skip("ZK_CPU_OPS_PROBE names no probe program")
    all_cases = CASES
    payload = [{"layer": c.layer,
                "inputs": [{"dtype": "bool" if a.dtype == bool else str(a.dtype), "shape": list(a.shape),
                            "data": a.ravel().astype(np.float64).tolist()} for a in c.inputs]}
               for c in all_cases]
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(payload, f)
        path = f.name
    try:
        done = subprocess.run([probe, path], capture_output=True, text=True, check=True, timeout=120)
    finally:
        os.unlink(path)
    return dict(zip((c.name for c in all_cases), json.loads(done.stdout)))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_matches_numpy(case, results):
    got = results[case.name]
    assert got["status"] == OK, got
    expected = case.expected
    assert tuple(got["shape"]) == expected.shape
    values = np.array([np.nan if v is None else v for v in got["data"]], np.float64).reshape(expected.shape)
    np.testing.assert_allclose(values, expected.astype(np.float64), rtol=case.rtol, atol=case.atol)
