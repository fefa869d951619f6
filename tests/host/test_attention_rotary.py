"""Rotary embeddings through the real ONNX Runtime, compared with the CPU
provider: the contrib RotaryEmbedding in its offset and gather forms, caches
that only the composed rotation reproduces, MRotaryEmbedding, and positions
outside the caches."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane


def caches(max_pos, half, factor=1.0, dtype=np.float32, base=10000.0):
    inv = 1.0 / base ** (np.arange(half) / half)
    ang = np.arange(max_pos)[:, None] * inv[None, :]
    return (np.cos(ang) * factor).astype(dtype), (np.sin(ang) * factor).astype(dtype)


def ms_rotary(x_shape, pos, cos, sin, onnx_t, op="RotaryEmbedding", **attrs):
    """Caches as initializers (plan constants), x and positions fed."""
    node = helper.make_node(op, ["x", "pos", "cos", "sin"], ["y"], name="n0",
                            domain="com.microsoft", **attrs)
    pos_t = T.INT64 if pos.dtype == np.int64 else T.INT32
    graph = helper.make_graph(
        [node], op,
        [helper.make_tensor_value_info("x", onnx_t, x_shape),
         helper.make_tensor_value_info("pos", pos_t, list(pos.shape))],
        [helper.make_tensor_value_info("y", onnx_t, x_shape)],
        initializer=[numpy_helper.from_array(cos, "cos"), numpy_helper.from_array(sin, "sin")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def run_both(model, feeds):
    (got,), (want,) = korvane.run_both(model, feeds)
    return got, want


RNG = np.random.default_rng(11)

# (x shape, positions, cache half width, cache scale factor, dtype, attributes)
ROPE_CASES = {
    "offset-fused": ([2, 5, 64], np.array([7], np.int64), 8, 1.0, np.float32,
                     {"num_heads": 4}),
    "offset-interleaved": ([1, 3, 32], np.array([2], np.int64), 8, 1.0, np.float32,
                           {"num_heads": 2, "interleaved": 1}),
    "offset-attention-factor": ([2, 5, 64], np.array([3], np.int64), 8, 1.19, np.float32,
                                {"num_heads": 4}),
    "gather": ([2, 4, 64], np.array([[0, 5, 2, 9], [3, 3, 1, 0]], np.int64), 8, 1.0, np.float32,
               {"num_heads": 4}),
    "fp16-offset": ([1, 6, 64], np.array([5], np.int64), 16, 1.0, np.float16, {"num_heads": 2}),
    "partial-rotary": ([1, 4, 64], np.array([1], np.int64), 4, 1.0, np.float32,
                       {"num_heads": 4, "rotary_embedding_dim": 8}),
    "rank4": ([1, 2, 3, 16], np.array([[4, 5, 6]], np.int64), 8, 1.0, np.float32, {}),
}


@pytest.mark.parametrize("case", ROPE_CASES, ids=list(ROPE_CASES))
def test_contrib_rotary_embedding_matches_cpu(case):
    shape, pos, half, factor, dt, attrs = ROPE_CASES[case]
    cos, sin = caches(16, half, factor, dt)
    onnx_t = T.FLOAT16 if dt == np.float16 else T.FLOAT
    model = ms_rotary(shape, pos, cos, sin, onnx_t, **attrs)
    got, want = run_both(model, {"x": RNG.standard_normal(shape).astype(dt), "pos": pos})
    tol = 2e-3 if dt == np.float16 else 1e-5
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), rtol=tol, atol=tol)


def _mrope(shape, section, layout, **attrs):
    cos, sin = caches(32, sum(section))
    b, s = shape[0], shape[1] if len(shape) == 3 else shape[2]
    pos = np.stack([RNG.integers(0, 32, (b, s)) for _ in range(3)]).astype(np.int64)
    model = ms_rotary(shape, pos, cos, sin, T.FLOAT, op="MRotaryEmbedding",
                      mrope_section=section, mrope_layout=layout, **attrs)
    return model, {"x": RNG.standard_normal(shape).astype(np.float32), "pos": pos}


@pytest.mark.parametrize("layout", [0, 1])
@pytest.mark.parametrize("shape,attrs", [([2, 5, 64], {"num_heads": 2}), ([1, 2, 4, 32], {})],
                         ids=["rank3", "rank4"])
def test_mrotary_embedding_matches_cpu(layout, shape, attrs):
    model, feeds = _mrope(shape, [4, 6, 6], layout, **attrs)
    got, want = run_both(model, feeds)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def rotary_fed(domain, x_shape, pos_shape, cos_shape, sin_shape, **attrs):
    """Every input fed; the contrib input order, or the default one (positions last)."""
    names = (["x", "pos", "cos", "sin"] if domain else
             ["x", "cos", "sin"] + (["pos"] if pos_shape else []))
    shapes = {"x": x_shape, "pos": pos_shape, "cos": cos_shape, "sin": sin_shape}
    node = helper.make_node("RotaryEmbedding", names, ["y"], name="n0", domain=domain, **attrs)
    graph = helper.make_graph(
        [node], "rope",
        [helper.make_tensor_value_info(n, T.INT64 if n == "pos" else T.FLOAT, shapes[n])
         for n in names],
        [helper.make_tensor_value_info("y", T.FLOAT, x_shape)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 23),
                                                    helper.make_opsetid("com.microsoft", 1)])
    feeds = {n: np.zeros(shapes[n], np.int64) if n == "pos" else
             RNG.standard_normal(shapes[n]).astype(np.float32) for n in names}
    return model, feeds


# Inputs that disagree with x: (domain, x, position_ids, cos, sin, attributes, failure text)
ROPE_MISMATCHES = {
    "batch-from-positions": ("com.microsoft", [1, 4, 64], [3, 4], [16, 32], [16, 32], {},
                             "position_ids must be [B,S] = [1, 4] of the input or [1], got [3, 4]"),
    "positions-batch-1": ("com.microsoft", [3, 4, 64], [1, 4], [16, 32], [16, 32], {},
                          "position_ids must be [B,S] = [3, 4]"),
    "sequence": ("", [1, 2, 4, 16], [1, 5], [16, 8], [16, 8], {},
                 "position_ids must be [B,S] = [1, 4]"),
    "cache-wider-than-head": ("com.microsoft", [1, 2, 4, 16], [1, 4], [16, 16], [16, 16], {},
                              "rotary dimension 32 (2 x cos-cache width) exceeds the head size 16"),
    "sin-shape": ("com.microsoft", [1, 4, 16], [1, 4], [16, 8], [8, 8], {},
                  "cos and sin caches must have one shape, got [16, 8] and [8, 8]"),
    "row-cache-batch": ("", [2, 2, 4, 16], None, [1, 4, 8], [1, 4, 8], {},
                        "without position_ids the caches must be [B,S,half] with B=2 and S=4"),
}


@pytest.mark.parametrize("case", ROPE_MISMATCHES, ids=list(ROPE_MISMATCHES))
def test_rotary_inputs_that_disagree_fail_as_on_cpu(case):
    domain, xs, ps, cs, ss, attrs, text = ROPE_MISMATCHES[case]
    model, feeds = rotary_fed(domain, xs, ps, cs, ss, **attrs)
    korvane.assert_fails_as_on_cpu(model, feeds, text)


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, a position in range


def _position_cases(form, valid, hi):
    cases = [pytest.param(form, valid, hi, True, id=f"{form}-valid")]
    for bad in (hi + 1, -1, BIG, -BIG):
        cases.append(pytest.param(form, valid[:-1] + [bad], hi, False, id=f"{form}-{bad}"))
    return cases


# Positions address the 16 cache rows; the offset form covers the S = 4 rows
# from the offset on, so the offset lies in [0, 12].
@pytest.mark.parametrize("form, pos, hi, ok", _position_cases("contrib-gather", [0, 15, 3, 2], 15)
                         + _position_cases("contrib-offset", [12], 12)
                         + _position_cases("default", [0, 15, 3, 2], 15))
def test_rotary_position_range(form, pos, hi, ok):
    domain = "" if form == "default" else "com.microsoft"
    x_shape = [1, 2, 4, 16] if form == "default" else [1, 4, 16]
    attrs = {} if form == "default" else {"num_heads": 1}
    model, feeds = rotary_fed(domain, x_shape, [len(pos)] if form == "contrib-offset" else [1, 4],
                              [16, 8], [16, 8], **attrs)
    feeds["pos"] = np.array(pos, np.int64).reshape(feeds["pos"].shape)
    korvane.assert_index_range(model, feeds, "position_ids", 0, hi, ok)
