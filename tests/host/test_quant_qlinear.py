"""The ONNX quantization operators through the real ONNX Runtime: rounding to
even and saturation, requantization that saturates where the backend data
wraps, exact integer products at the largest claimed reduction, and where the
claims stop."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane
from support.korvane import one_node


def test_quantize_rounds_halves_to_even_and_saturates():
    m = one_node("QuantizeLinear", [("x", T.FLOAT, [4]), ("s", T.FLOAT, [])], [("y", T.UINT8, [4])],
                 opset=21, initializers=[("s", np.array(1.0, np.float32))])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": np.array([2.5, 3.5, -2.5, 300.0], np.float32)})
    np.testing.assert_array_equal(y, [2, 4, 0, 255])


def test_qlinear_matmul_saturates_like_the_cpu_provider():
    rng = np.random.default_rng(0)
    inits = [("a_s", np.array(0.0066, np.float32)), ("a_z", np.array(-14, np.int8)),
             ("b_s", np.array(0.00705, np.float32)), ("b_z", np.array(-13, np.int8)),
             ("y_s", np.array(0.0107, np.float32)), ("y_z", np.array(-9, np.int8))]
    ins = [("a", T.INT8, [2, 4]), ("a_s", T.FLOAT, []), ("a_z", T.INT8, []), ("b", T.INT8, [4, 3]),
           ("b_s", T.FLOAT, []), ("b_z", T.INT8, []), ("y_s", T.FLOAT, []), ("y_z", T.INT8, [])]
    m = one_node("QLinearMatMul", ins, [("y", T.INT8, [2, 3])], opset=21, initializers=inits)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = {"a": rng.integers(-128, 128, (2, 4), dtype=np.int8),
             "b": rng.integers(-128, 128, (4, 3), dtype=np.int8)}
    (y,) = sess.run(None, feeds)
    (want,) = korvane.cpu_session(m).run(None, feeds)
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("k,claimed", [(256, True), (257, False)])
def test_matmul_integer_is_exact_up_to_k_256(k, claimed):
    m = one_node("MatMulInteger", [("a", T.UINT8, [2, k]), ("b", T.UINT8, [k, 3])],
                 [("y", T.INT32, [2, 3])], opset=21)
    sess = korvane.session(m)
    (korvane.assert_on_provider if claimed else korvane.assert_on_cpu)(sess, ["n0"])
    a = np.full((2, k), 255, np.uint8)
    b = np.full((k, 3), 255, np.uint8)
    (y,) = sess.run(None, {"a": a, "b": b})
    np.testing.assert_array_equal(y, np.full((2, 3), 255 * 255 * k, np.int32))


def test_conv_integer_pads_with_the_zero_point():
    rng = np.random.default_rng(1)
    inits = [("xz", np.array(7, np.uint8)), ("wz", np.array(3, np.uint8))]
    m = one_node("ConvInteger", [("x", T.UINT8, [1, 2, 5, 5]), ("w", T.UINT8, [3, 2, 3, 3]),
                                 ("xz", T.UINT8, []), ("wz", T.UINT8, [])],
                 [("y", T.INT32, [1, 3, 5, 5])], opset=21, initializers=inits, pads=[1, 1, 1, 1])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = {"x": rng.integers(0, 256, (1, 2, 5, 5), dtype=np.uint8),
             "w": rng.integers(0, 256, (3, 2, 3, 3), dtype=np.uint8)}
    (y,) = sess.run(None, feeds)
    (want,) = korvane.cpu_session(m).run(None, feeds)
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("x,scale,zp", [
    ([-51.0, 204.0], 1.0, 51), ([0.0, 255.0], 1.0, 0), ([2.0, 4.0], 4 / 255, 0),
    ([-3.0, -1.0], 3 / 255, 255),
])
def test_dynamic_quantize_linear(x, scale, zp):
    m = one_node("DynamicQuantizeLinear", [("x", T.FLOAT, [2])],
                 [("y", T.UINT8, [2]), ("s", T.FLOAT, []), ("z", T.UINT8, [])], opset=21)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    y, s, z = sess.run(None, {"x": np.array(x, np.float32)})
    (wy, ws, wz) = korvane.cpu_session(m).run(None, {"x": np.array(x, np.float32)})
    np.testing.assert_allclose(s, scale, rtol=1e-6)
    assert int(z) == zp
    np.testing.assert_array_equal(y, wy)
