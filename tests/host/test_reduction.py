"""Reductions, arg-reductions, Hardmax, cumulative operators and TopK through the
real ONNX Runtime: the forms the backend node tests leave out (integer empty
sets, computed or runtime axes, legacy Hardmax, CumProd) and the values read
from tensors that must never reach MLX unchecked. (ONNX admits no 8- or 16-bit
integer ReduceSum, so their wrapping is tested in tests/unit/reduction_test.cpp.)"""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane
from support.korvane import run_both


def graph_model(nodes, inputs, outputs, opset=18, initializers=()):
    """inputs / outputs: (name, onnx type, shape); initializers: (name, numpy array)."""
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


# ---- Reduce operators -------------------------------------------------------------------

@pytest.mark.parametrize("op", ["ReduceMax", "ReduceMin"])
@pytest.mark.parametrize("np_t,onnx_t", [(np.int32, T.INT32), (np.int64, T.INT64),
                                         (np.int8, T.INT8), (np.uint8, T.UINT8),
                                         (np.float64, T.DOUBLE), (np.float32, T.FLOAT)],
                         ids=["int32", "int64", "int8", "uint8", "float64", "float32"])
def test_max_min_of_an_empty_set_equal_cpu(op, np_t, onnx_t):
    m = graph_model([helper.make_node(op, ["x", "ax"], ["y"], name="r")],
                    [("x", onnx_t, [0, 3])], [("y", onnx_t, [1, 3])],
                    initializers=[("ax", np.array([0], np.int64))])
    feeds = {"x": np.zeros((0, 3), np_t)}
    (got,), (want,) = run_both(m, feeds, ["r"])
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("op", ["ReduceSum", "ReduceSumSquare", "ReduceL2", "ReduceLogSum",
                                "ReduceMax"])
def test_noop_with_empty_axes_without_axes_reduces_nothing(op):
    # As ONNX defines it (and the CPU provider computes): no axes at all with
    # noop_with_empty_axes 1 is the element-wise part of the operator alone.
    m = graph_model([helper.make_node(op, ["x"], ["y"], name="r", noop_with_empty_axes=1)],
                    [("x", T.FLOAT, [2, 3])], [("y", T.FLOAT, None)])
    feeds = {"x": np.array([[1, 2, 3], [4, 5, 6]], np.float32)}
    (got,), (want,) = run_both(m, feeds, ["r"])
    assert got.shape == (2, 3)
    np.testing.assert_allclose(got, want, rtol=1e-6)


def computed_axes_model(op="ReduceSum"):
    # axes = a + b, made by an earlier claimed node.
    nodes = [helper.make_node("Add", ["a", "b"], ["ax"], name="add"),
             helper.make_node(op, ["x", "ax"], ["y"], name="r")]
    return graph_model(nodes, [("x", T.FLOAT, [2, 3, 4]), ("a", T.INT64, [2])],
                       [("y", T.FLOAT, None)], initializers=[("b", np.array([0, 1], np.int64))])


def test_axes_computed_by_an_earlier_node():
    x = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    feeds = {"x": x, "a": np.array([0, 1], np.int64)}  # axes [0, 2]
    (got,), (want,) = run_both(computed_axes_model(), feeds, ["add", "r"])
    np.testing.assert_allclose(got, want)
    np.testing.assert_allclose(got, x.sum(axis=(0, 2), keepdims=True))


@pytest.mark.parametrize("a,text", [([1, 0], "MLX reduction axes contain a duplicate"),
                                    ([5, 0], "MLX reduction axis is out of range"),
                                    ([-4, 0], "MLX reduction axis is out of range")])
def test_bad_axes_from_a_tensor_fail_the_run(a, text):
    sess = korvane.session(computed_axes_model())
    feeds = {"x": np.zeros((2, 3, 4), np.float32), "a": np.array(a, np.int64)}
    with pytest.raises(Exception, match=text):
        sess.run(None, feeds)


# ---- Hardmax ------------------------------------------------------------------------------

@pytest.mark.parametrize("opset,attrs", [(11, {}), (11, {"axis": 2}), (11, {"axis": -3}),
                                         (13, {}), (13, {"axis": 1})])
@pytest.mark.parametrize("np_t,onnx_t", [(np.float32, T.FLOAT), (np.float16, T.FLOAT16)])
def test_hardmax_legacy_and_current_forms_equal_cpu(opset, attrs, np_t, onnx_t):
    x = np.random.default_rng(5).standard_normal((2, 3, 4)).astype(np_t)
    m = graph_model([helper.make_node("Hardmax", ["x"], ["y"], name="h", **attrs)],
                    [("x", onnx_t, [2, 3, 4])], [("y", onnx_t, [2, 3, 4])], opset=opset)
    (got,), (want,) = run_both(m, {"x": x}, ["h"])
    assert got.dtype == np_t
    np.testing.assert_array_equal(got, want)


# ---- CumSum and CumProd ---------------------------------------------------------------------

@pytest.mark.parametrize("exclusive", [0, 1])
@pytest.mark.parametrize("reverse", [0, 1])
@pytest.mark.parametrize("np_t,onnx_t", [(np.float32, T.FLOAT), (np.int64, T.INT64),
                                         (np.float64, T.DOUBLE)])
def test_cumprod_equals_cpu(exclusive, reverse, np_t, onnx_t):
    x = np.array([[1, 2, 3, 4], [-2, 0.5, 3, -1]], np.float32).astype(np_t)
    if np_t == np.int64:
        x = np.array([[1, 2, 3, 4], [-2, 5, 3, -1]], np_t)
    m = graph_model([helper.make_node("CumProd", ["x", "axis"], ["y"], name="c",
                                      exclusive=exclusive, reverse=reverse)],
                    [("x", onnx_t, [2, 4])], [("y", onnx_t, [2, 4])], opset=26,
                    initializers=[("axis", np.array(-1, np.int64))])
    (got,), (want,) = run_both(m, {"x": x}, ["c"])
    np.testing.assert_allclose(got, want)


@pytest.mark.parametrize("op,opset", [("CumSum", 14), ("CumProd", 26)])
def test_runtime_axis_out_of_range_fails_the_run(op, opset):
    m = graph_model([helper.make_node(op, ["x", "axis"], ["y"], name="c")],
                    [("x", T.FLOAT, [2, 3]), ("axis", T.INT64, [])], [("y", T.FLOAT, [2, 3])],
                    opset=opset)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["c"])
    x = np.ones((2, 3), np.float32)
    (y,) = sess.run(None, {"x": x, "axis": np.array(-1, np.int64)})
    np.testing.assert_allclose(y, np.cumsum(x, 1) if op == "CumSum" else x)
    for bad in (2, -3, np.iinfo(np.int64).min):
        with pytest.raises(Exception, match=f"MLX {op} axis is out of range"):
            sess.run(None, {"x": x, "axis": np.array(bad, np.int64)})


# ---- TopK -----------------------------------------------------------------------------------

def topk_model(np_t, onnx_t, n, k, **attrs):
    node = helper.make_node("TopK", ["x", "k"], ["v", "i"], name="t", **attrs)
    return graph_model([node], [("x", onnx_t, [n])], [("v", onnx_t, [k]), ("i", T.INT64, [k])],
                       initializers=[("k", np.array([k], np.int64))])


@pytest.mark.parametrize("largest", [1, 0])
@pytest.mark.parametrize("np_t,onnx_t", [(np.int64, T.INT64), (np.int32, T.INT32),
                                         (np.int8, T.INT8), (np.float32, T.FLOAT)])
def test_topk_extremes_and_ties_equal_cpu(largest, np_t, onnx_t):
    # The type's minimum sorts last with largest=1 (no negation overflow); equal
    # values come lower index first.
    lo = np.iinfo(np_t).min if np_t != np.float32 else -np.inf
    hi = np.iinfo(np_t).max if np_t != np.float32 else np.inf
    x = np.array([3, lo, 1, hi, 3, lo, 1, 0], np_t)
    m = topk_model(np_t, onnx_t, len(x), 6, largest=largest)
    got, want = run_both(m, {"x": x}, ["t"])
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("op", ["ReduceMean", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp"])
@pytest.mark.parametrize("noop", [0, 1])
def test_half_precision_reductions_whose_sums_overflow_equal_cpu(op, noop):
    # 1000 values of 100 sum past float16's 65504, and so do the squares of
    # 300; the results themselves fit.
    x = np.stack([np.full(1000, 100), np.full(1000, 300), np.linspace(1, 300, 1000)])
    x = x.astype(np.float16)
    inputs = ["x", "ax"] if not noop else ["x", "none"]
    m = graph_model([helper.make_node(op, inputs, ["y"], name="r", noop_with_empty_axes=noop)],
                    [("x", T.FLOAT16, [3, 1000])], [("y", T.FLOAT16, None)],
                    initializers=[("ax", np.array([1], np.int64)),
                                  ("none", np.zeros(0, np.int64))])
    (got,), (want,) = run_both(m, {"x": x}, ["r"])
    assert np.isfinite(want).all()
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), rtol=2e-3)


# ---- Sums past 2^24 terms -----------------------------------------------------------------
# A float32 running total stops growing at 2^24 (adding 1 no longer changes
# it); the provider's sums must stay within float32 rounding of a float64
# reference however many terms they add.

N25 = 1 << 25


def provider_run(m, feeds, node="r"):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, [node])
    return sess.run(None, feeds)[0]


def reduce_model(op, shape, axes, onnx_t=T.FLOAT):
    return graph_model([helper.make_node(op, ["x", "ax"], ["y"], name="r", keepdims=0)],
                       [("x", onnx_t, list(shape))], [("y", onnx_t, None)],
                       initializers=[("ax", np.array(axes, np.int64))])


def rel_err(got, want):
    return float(np.max(np.abs(got.astype(np.float64) - want) / np.abs(want)))


@pytest.mark.parametrize("op, shape, axes, value, want", [
    ("ReduceSum", [N25], [0], 1.0, N25),
    ("ReduceSum", [1 << 11, 4, 1 << 12], [0, 2], 1.0, N25 // 4),
    ("ReduceMean", [2 * N25], [0], 0.1, np.float64(np.float32(0.1))),
    ("ReduceMean", [4, 1 << 12, 1 << 12], [1, 2], 0.1, np.float64(np.float32(0.1))),
], ids=["sum_one_axis", "sum_across_axes", "mean_2e26", "mean_2e26_across_axes"])
def test_constant_sums_past_two_to_the_24_terms(op, shape, axes, value, want):
    got = provider_run(reduce_model(op, shape, axes), {"x": np.full(shape, value, np.float32)})
    assert rel_err(got, np.float64(want)) <= 1e-6


@pytest.fixture(scope="module")
def uniform_rows():
    # Two rows of 2^24 values in [0, 1), and their float64 view.
    x = np.random.default_rng(7).random((2, 1 << 24), dtype=np.float32)
    return x, x.astype(np.float64)


@pytest.mark.parametrize("op, reference", [
    ("ReduceSum", lambda d: d.sum(1)),
    ("ReduceMean", lambda d: d.mean(1)),
    ("ReduceL1", lambda d: np.abs(d).sum(1)),
    ("ReduceL2", lambda d: np.sqrt((d * d).sum(1))),
    ("ReduceSumSquare", lambda d: (d * d).sum(1)),
    ("ReduceLogSum", lambda d: np.log(d.sum(1))),
    ("ReduceLogSumExp", lambda d: np.log(np.exp(d).sum(1))),
])
def test_random_sums_of_long_rows_match_float64(uniform_rows, op, reference):
    x, d = uniform_rows
    got = provider_run(reduce_model(op, x.shape, [1]), {"x": x})
    assert rel_err(got, reference(d)) <= 1e-4


def test_random_sum_over_strided_axes_matches_float64(uniform_rows):
    x, d = uniform_rows
    x3, d3 = x.reshape(1 << 12, 2, 1 << 12), d.reshape(1 << 12, 2, 1 << 12)
    got = provider_run(reduce_model("ReduceSum", x3.shape, [0, 2]), {"x": x3})
    assert rel_err(got, d3.sum((0, 2))) <= 1e-4


def test_softmax_and_layer_norm_of_a_row_past_two_to_the_24():
    soft = korvane.one_node("Softmax", [("x", T.FLOAT, [1, N25])], [("y", T.FLOAT, [1, N25])],
                            opset=13, name="r")
    got = provider_run(soft, {"x": np.zeros((1, N25), np.float32)})
    assert rel_err(got[0, :: 1 << 20], np.float64(1.0 / N25)) <= 1e-4
    # Far from zero: a stalled mean leaves the row off-centre.
    x = (np.random.default_rng(3).random((1, N25), dtype=np.float32) + 3).astype(np.float32)
    ln = korvane.one_node("LayerNormalization",
                          [("x", T.FLOAT, [1, N25]), ("s", T.FLOAT, [N25]), ("b", T.FLOAT, [N25])],
                          [("y", T.FLOAT, [1, N25])], opset=17, name="r")
    got = provider_run(ln, {"x": x, "s": np.ones(N25, np.float32), "b": np.zeros(N25, np.float32)})
    d = x.astype(np.float64)
    want = (d - d.mean()) / np.sqrt(d.var() + 1e-5)
    assert float(np.abs(got - want).max()) <= 1e-3
