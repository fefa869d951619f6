"""Math operators through the real ONNX Runtime: the com.microsoft GELU rows
against the CPU provider, the float64 and integer forms the claims take or
leave, and the cases the backend tests do not cover (NaN signs, split Clip
bounds, exponent casts)."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane


def one_node(op, inputs, outputs, domain="", **kw):
    """korvane.one_node with a domain."""
    m = korvane.one_node(op, inputs, outputs, **kw)
    if domain:
        m.graph.node[0].domain = domain
        m.opset_import.append(helper.make_opsetid(domain, 1))
    return m


def run_both(model, feeds, on_provider=True):
    got, want = korvane.run_both(model, feeds, on_provider=on_provider)
    return got[0], want[0]


# ---- com.microsoft Gelu and BiasGelu -----------------------------------------------

@pytest.mark.parametrize("np_t,onnx_t,tol", [(np.float32, T.FLOAT, 1e-6),
                                              (np.float16, T.FLOAT16, 2e-3)])
def test_contrib_gelu_matches_cpu(np_t, onnx_t, tol):
    x = (np.random.default_rng(0).standard_normal((2, 5, 16)) * 3).astype(np_t)
    x.flat[:4] = [0, 10, -10, 0.5]
    m = one_node("Gelu", [("x", onnx_t, [2, 5, 16])], [("y", onnx_t, [2, 5, 16])],
                 domain="com.microsoft")
    got, want = run_both(m, {"x": x})
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), rtol=tol,
                               atol=tol)


def gelu_erf(x):
    from math import erf
    return 0.5 * x * (1 + np.vectorize(erf)(x / np.sqrt(2.0)))


@pytest.mark.parametrize("bias_shape", [[16], [1, 16], [2, 5, 16], []])
@pytest.mark.parametrize("np_t,onnx_t,tol", [(np.float32, T.FLOAT, 1e-6),
                                              (np.float16, T.FLOAT16, 2e-3)])
def test_bias_gelu_matches_cpu(bias_shape, np_t, onnx_t, tol):
    # The CPU provider takes only a 1-D bias; other suffix shapes are checked
    # against the definition.
    rng = np.random.default_rng(1)
    x = (rng.standard_normal((2, 5, 16)) * 2).astype(np_t)
    b = rng.standard_normal(bias_shape).astype(np_t)
    m = one_node("BiasGelu", [("x", onnx_t, [2, 5, 16]), ("b", onnx_t, bias_shape)],
                 [("y", onnx_t, [2, 5, 16])], domain="com.microsoft")
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x, "b": b})
    if len(bias_shape) == 1:
        (want,) = korvane.cpu_session(m).run(None, {"x": x, "b": b})
    else:
        want = gelu_erf((x + b).astype(np.float64))
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), rtol=tol,
                               atol=tol)


def test_bias_gelu_with_a_mismatched_bias_stays_on_cpu():
    x = np.ones((2, 16), np.float32)
    b = np.ones([8], np.float32)
    m = one_node("BiasGelu", [("x", T.FLOAT, [2, 16]), ("b", T.FLOAT, [8])],
                 [("y", T.FLOAT, [2, 16])], domain="com.microsoft")
    sess = korvane.session(m)
    korvane.assert_on_cpu(sess, ["n0"])


# ---- float64 admission -------------------------------------------------------------

def f32(v):
    """An attribute value as the node holds it: the nearest 32-bit float."""
    return float(np.float32(v))


# Reference forms in float64 (the CPU provider has no float64 kernel for most
# activations); attribute values are the 32-bit ones, widened.
F64_CLAIMED = {
    "Log": ({}, np.log),
    "Sqrt": ({}, np.sqrt),
    "Tanh": ({}, np.tanh),
    "Reciprocal": ({}, np.reciprocal),
    "Round": ({}, np.round),
    "LeakyRelu": ({"alpha": 0.1}, lambda x: np.where(x < 0, f32(0.1) * x, x)),
    "Elu": ({}, lambda x: np.where(x > 0, x, np.expm1(x))),
    "Selu": ({}, lambda x: f32(1.0507010) * np.where(x > 0, x, f32(1.6732632) * np.expm1(x))),
    "HardSigmoid": ({}, lambda x: np.clip(x * f32(0.2) + f32(0.5), 0, 1)),
    "HardSwish": ({}, lambda x: x * np.clip(x * (1 / 6) + 0.5, 0, 1)),
    "ThresholdedRelu": ({"alpha": 0.5}, lambda x: np.where(x > 0.5, x, 0)),
}
F64_DECLINED = ["Exp", "Sin", "Cos"]


@pytest.mark.parametrize("op", sorted(F64_CLAIMED))
def test_float64_forms_run_on_the_provider_in_float64(op):
    attrs, ref = F64_CLAIMED[op]
    x = np.array([0.01, 0.1, 0.5, 1.5, 2.5, 3.0, 7.25, 100.0, 1e-300, 0.3], np.float64)
    if op not in ("Log", "Sqrt"):
        x = np.concatenate([x, -x])
    n = len(x)
    m = one_node(op, [("x", T.DOUBLE, [n])], [("y", T.DOUBLE, [n])], opset=22, **attrs)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x})
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, ref(x), rtol=1e-15, atol=0)


@pytest.mark.parametrize("op", F64_DECLINED)
def test_float64_forms_of_float32_accurate_functions_stay_on_cpu(op):
    x = np.array([0.5, -1.25], np.float64)
    m = one_node(op, [("x", T.DOUBLE, [2])], [("y", T.DOUBLE, [2])], opset=22)
    run_both(m, {"x": x}, on_provider=False)


# ---- Integer and NaN forms ---------------------------------------------------------

INT_TYPES = [(np.int8, T.INT8), (np.int16, T.INT16), (np.int32, T.INT32), (np.int64, T.INT64)]


@pytest.mark.parametrize("op", ["Neg", "Abs", "Sign"])
@pytest.mark.parametrize("np_t,onnx_t", INT_TYPES, ids=[np.dtype(t).name for t, _ in INT_TYPES])
def test_signed_integer_unary_runs_on_the_provider(op, np_t, onnx_t):
    info = np.iinfo(np_t)
    x = np.array([-7, 0, 9, info.max, info.min + 1], np_t)
    m = one_node(op, [("x", onnx_t, [5])], [("y", onnx_t, [5])], opset=13)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    want = {"Neg": np.negative, "Abs": np.abs, "Sign": np.sign}[op](x)
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("np_t,onnx_t", [(np.float32, T.FLOAT), (np.float16, T.FLOAT16),
                                         (np.float64, T.DOUBLE)])
def test_sign_of_nan_is_nan(np_t, onnx_t):
    # The CPU provider agrees in float32 and float64 but gives 0 for a float16 NaN.
    x = np.array([np.nan, -2.5, 0, 3, -np.inf], np_t)
    m = one_node("Sign", [("x", onnx_t, [5])], [("y", onnx_t, [5])], opset=13)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x})
    np.testing.assert_array_equal(got, np.array([np.nan, -1, 0, 1, -1], np_t))


def test_integer_shrink_with_integral_bounds():
    x = np.array([-5, -2, 0, 2, 7], np.int32)
    m = one_node("Shrink", [("x", T.INT32, [5])], [("y", T.INT32, [5])], opset=9, lambd=2.0,
                 bias=1.0)
    got, want = run_both(m, {"x": x})
    np.testing.assert_array_equal(got, want)


# ---- Pow, Div ------------------------------------------------------------------------

@pytest.mark.parametrize("np_t,onnx_t", [(np.uint8, T.UINT8), (np.float16, T.FLOAT16),
                                         (np.int32, T.INT32), (np.uint32, T.UINT32)])
def test_pow_casts_a_narrower_exponent_to_the_base(np_t, onnx_t):
    x = np.array([0.0, 2.0, -3.0, 1.5], np.float32)
    e = np.array([0, 3, 2, 1], np_t)
    m = one_node("Pow", [("x", T.FLOAT, [4]), ("e", onnx_t, [4])], [("y", T.FLOAT, [4])],
                 opset=15)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x, "e": e})
    np.testing.assert_array_equal(y, np.power(x, e.astype(np.float32)))


def test_div_aligns_the_shorter_shape_with_the_end_of_the_longer():
    a = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
    b = np.array([[[1, 2, 4]], [[-1, 0.5, 8]]], np.float32)
    m = one_node("Div", [("a", T.FLOAT, [2, 3]), ("b", T.FLOAT, [2, 1, 3])],
                 [("y", T.FLOAT, [2, 2, 3])], opset=14)
    got, want = run_both(m, {"a": a, "b": b})
    np.testing.assert_array_equal(got, want)


# ---- Clip, PRelu ---------------------------------------------------------------------

def test_clip_with_an_absent_min_clamps_only_from_above():
    x = np.array([-5, -1, 0, 2, 9], np.float32)
    m = one_node("Clip", [("x", T.FLOAT, [5]), ("", T.FLOAT, []), ("hi", T.FLOAT, [])],
                 [("y", T.FLOAT, [5])], opset=13)
    got, want = run_both(m, {"x": x, "hi": np.array(1, np.float32)})
    np.testing.assert_array_equal(got, [-5, -1, 0, 1, 1])
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("attrs,want", [({"min": -1.0, "max": 1.0}, [-1, -1, 0, 1, 1]),
                                        ({}, [-5, -1, 0, 2, 9]),
                                        ({"max": 0.5}, [-5, -1, 0, 0.5, 0.5])])
def test_clip_of_the_attribute_form(attrs, want):
    x = np.array([-5, -1, 0, 2, 9], np.float32)
    m = one_node("Clip", [("x", T.FLOAT, [5])], [("y", T.FLOAT, [5])], opset=6, **attrs)
    got, cpu = run_both(m, {"x": x})
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got, cpu)


def test_clip_of_int32_with_int32_bounds():
    x = np.array([-100, -3, 0, 5, 2**31 - 1], np.int32)
    m = one_node("Clip", [("x", T.INT32, [5]), ("lo", T.INT32, []), ("hi", T.INT32, [])],
                 [("y", T.INT32, [5])], opset=13)
    feeds = {"x": x, "lo": np.array(-3, np.int32), "hi": np.array(4, np.int32)}
    got, want = run_both(m, feeds)
    np.testing.assert_array_equal(got, want)


def test_prelu_broadcasts_a_channel_slope():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((1, 3, 4, 4)).astype(np.float32)
    s = np.array([0.25, -1.0, 2.0], np.float32).reshape(3, 1, 1)
    m = one_node("PRelu", [("x", T.FLOAT, [1, 3, 4, 4]), ("s", T.FLOAT, [3, 1, 1])],
                 [("y", T.FLOAT, [1, 3, 4, 4])], opset=16)
    got, want = run_both(m, {"x": x, "s": s})
    np.testing.assert_array_equal(got, want)


# ---- bfloat16 ----------------------------------------------------------------------

BF16_CASES = [("Gelu", 20, {"approximate": "tanh"}), ("Erf", 13, {}), ("Softplus", 22, {}),
              ("HardSwish", 22, {}), ("Sign", 13, {}), ("Round", 22, {}),
              ("LeakyRelu", 16, {"alpha": 0.3}), ("Selu", 22, {})]


@pytest.mark.parametrize("op,opset,attrs", BF16_CASES, ids=[c[0] for c in BF16_CASES])
def test_bfloat16_forms_run_on_the_provider(op, opset, attrs):
    # NumPy has no bfloat16: the node sits between two Casts, all on the provider,
    # and is compared with the float32 node on the CPU provider.
    x = np.linspace(-4, 4, 33).astype(np.float32)
    n = len(x)
    nodes = [helper.make_node("Cast", ["x"], ["xb"], to=T.BFLOAT16, name="c0"),
             helper.make_node(op, ["xb"], ["yb"], name="n0", **attrs),
             helper.make_node("Cast", ["yb"], ["y"], to=T.FLOAT, name="c1")]
    graph = helper.make_graph(
        nodes, op, [helper.make_tensor_value_info("x", T.FLOAT, [n])],
        [helper.make_tensor_value_info("y", T.FLOAT, [n])],
        value_info=[helper.make_tensor_value_info(v, T.BFLOAT16, [n]) for v in ("xb", "yb")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", max(opset, 13))])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["c0", "n0", "c1"])
    (got,) = sess.run(None, {"x": x})
    ref = one_node(op, [("x", T.FLOAT, [n])], [("y", T.FLOAT, [n])], opset=max(opset, 13),
                   **attrs)
    (want,) = korvane.cpu_session(ref).run(None, {"x": x})
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=1e-2)
