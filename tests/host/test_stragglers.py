"""Dropout and MeanVarianceNormalization through the real ONNX Runtime: Dropout
claimed only in inference form, and normalization that stays finite where
the variance cancels."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane
from support.korvane import one_node


# ---- Dropout ------------------------------------------------------------------------

X = np.arange(6, dtype=np.float32).reshape(2, 3)
DROP_IO = ([("x", T.FLOAT, [2, 3]), ("ratio", T.FLOAT, []), ("training_mode", T.BOOL, [])],
           [("y", T.FLOAT, [2, 3]), ("mask", T.BOOL, [2, 3])])


@pytest.mark.parametrize("inits,where", [
    ([("ratio", np.array(0.5, np.float32)), ("training_mode", np.array(True))], "cpu"),
    ([("ratio", np.array(0.5, np.float32))], "cpu"),  # training_mode is a graph input
    ([("ratio", np.array(0.5, np.float32)), ("training_mode", np.array(False))], "provider"),
    ([("ratio", np.array(0.0, np.float32)), ("training_mode", np.array(True))], "provider"),
], ids=["const-true", "runtime-flag", "const-false", "zero-ratio"])
def test_dropout_is_claimed_only_in_inference_form(inits, where):
    m = one_node("Dropout", *DROP_IO, opset=13, initializers=inits)
    sess = korvane.session(m)
    feeds = {"x": X}
    if not any(n == "training_mode" for n, _ in inits):
        feeds["training_mode"] = np.array(False)
    if where == "cpu":
        korvane.assert_on_cpu(sess, ["n0"])
        return
    korvane.assert_on_provider(sess, ["n0"])
    y, mask = sess.run(None, feeds)
    np.testing.assert_array_equal(y, X)
    assert mask.dtype == np.bool_ and mask.all() and mask.shape == X.shape


# ---- MeanVarianceNormalization -------------------------------------------------------

def mvn_model(shape, dtype=T.FLOAT, **attrs):
    return one_node("MeanVarianceNormalization", [("x", dtype, shape)], [("y", dtype, shape)],
                    opset=13, **attrs)


def mvn_reference(x, axes=(0, 2, 3)):
    d = x.astype(np.float64)
    m = d.mean(axis=axes, keepdims=True)
    v = ((d - m) ** 2).mean(axis=axes, keepdims=True)
    return (d - m) / (np.sqrt(v) + 1e-9)


def test_mvn_near_constant_input_is_finite_and_matches_cpu():
    rng = np.random.default_rng(3)
    x = (50.0 + 0.05 * rng.standard_normal((2, 3, 4, 5))).astype(np.float32)
    m = mvn_model([2, 3, 4, 5])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(m).run(None, {"x": x})
    assert np.isfinite(y).all()
    np.testing.assert_allclose(y, want, rtol=2e-3, atol=2e-3)
    np.testing.assert_allclose(y, mvn_reference(x), rtol=1e-3, atol=5e-4)


def test_mvn_constant_large_mean_input_gives_zeros():
    # E[x^2] - E[x]^2 cancels to a negative value here in float32.
    x = np.full((1, 2, 3, 7), 1000.1, np.float32)
    x[0, 1] = 3.3
    m = mvn_model([1, 2, 3, 7])
    (y,) = korvane.session(m).run(None, {"x": x})
    np.testing.assert_array_equal(y, np.zeros_like(x))


@pytest.mark.parametrize("np_t,onnx_t", [(np.float16, T.FLOAT16)])
def test_mvn_half_precision_accumulates_in_float32(np_t, onnx_t):
    rng = np.random.default_rng(4)
    x = (200.0 + rng.standard_normal((1, 2, 64, 64))).astype(np_t)
    x[0, 1] = 7.0  # a constant channel gives 0, not 0/0
    m = mvn_model([1, 2, 64, 64], dtype=onnx_t)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    assert y.dtype == np_t
    np.testing.assert_allclose(y.astype(np.float64), mvn_reference(x), atol=5e-3, rtol=5e-3)


def test_mvn_explicit_axes_and_empty_axes():
    x = np.random.default_rng(5).standard_normal((2, 3, 4, 5)).astype(np.float32)
    (y,) = korvane.session(mvn_model([2, 3, 4, 5], axes=[1, -1])).run(None, {"x": x})
    np.testing.assert_allclose(y, mvn_reference(x, (1, 3)), rtol=1e-4, atol=1e-5)
    m = mvn_model([2, 3, 4, 5])
    m.graph.node[0].attribute.append(
        helper.make_attribute("axes", [], attr_type=helper.AttributeProto.INTS))
    (z,) = korvane.session(m).run(None, {"x": x})
    np.testing.assert_array_equal(z, np.zeros_like(x))
