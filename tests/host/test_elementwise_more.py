"""Comparison, cast, softmax-family and Mod through the real ONNX Runtime: the
forms the CPU provider gets wrong or traps on, where the claims stop, and the
conversions that must stay bit-identical."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane
from support.korvane import one_node


# ---- Mod ----------------------------------------------------------------------------

INT_TYPES = [(np.int8, T.INT8), (np.int16, T.INT16), (np.int32, T.INT32), (np.int64, T.INT64),
             (np.uint8, T.UINT8), (np.uint32, T.UINT32), (np.uint64, T.UINT64)]


@pytest.mark.parametrize("np_t,onnx_t", INT_TYPES, ids=[np.dtype(t).name for t, _ in INT_TYPES])
def test_integer_mod_by_zero_and_minus_one_returns_zero(np_t, onnx_t):
    # MLX's integer remainder traps (SIGFPE) on these divisors; the CPU provider
    # fails the run on a zero divisor and traps on MIN % -1 itself.
    info = np.iinfo(np_t)
    signed = info.min < 0
    a = np.array([7, info.max, info.min, 5, 6] if signed else [7, info.max, 0, 5, 6], np_t)
    b = np.array([0, 0, -1 if signed else 0, 3, 4], np_t)
    m = one_node("Mod", [("a", onnx_t, [5]), ("b", onnx_t, [5])], [("y", onnx_t, [5])])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"a": a, "b": b})
    np.testing.assert_array_equal(y, np.array([0, 0, 0, 2, 2], np_t))


def test_integer_mod_follows_the_divisor_sign_and_broadcasts():
    m = one_node("Mod", [("a", T.INT32, [2, 4]), ("b", T.INT32, [4])], [("y", T.INT32, [2, 4])])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    a = np.array([[-7, 7, 7, 9], [-7, 0, 5, -9]], np.int32)
    b = np.array([3, -3, 3, 0], np.int32)
    (y,) = sess.run(None, {"a": a, "b": b})
    np.testing.assert_array_equal(y, np.array([[2, -2, 1, 0], [2, 0, 2, 0]], np.int32))


@pytest.mark.parametrize("np_t,onnx_t", [(np.float32, T.FLOAT), (np.float16, T.FLOAT16)])
def test_float_fmod_matches_cpu_bit_for_bit(np_t, onnx_t):
    # Large quotients (1e8 fmod 3, 60000 fmod 7 in fp16), tiny divisors, infinite
    # operands, zero divisors and signed zeros.
    a = [-7, 7.5, 5, np.inf, 5, -5, 5, -4.25, -0.0, -6, 1e8, 60000, -60000, 7, 1e-3]
    b = [3, 2, np.inf, 2, 0, np.inf, -np.inf, 1.5, 2, 3, 3, 7, 7, 1e-30, -3]
    with np.errstate(over="ignore"):
        a, b = np.array(a, np.float32).astype(np_t), np.array(b, np.float32).astype(np_t)
    n = len(a)
    m = one_node("Mod", [("a", onnx_t, [n]), ("b", onnx_t, [n])], [("y", onnx_t, [n])], fmod=1)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"a": a, "b": b})
    (want,) = korvane.cpu_session(m).run(None, {"a": a, "b": b})
    np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(np.signbit(y), np.signbit(want))


# ---- Casts ---------------------------------------------------------------------------

@pytest.mark.parametrize("src_np,src_t", [(np.float32, T.FLOAT), (np.float16, T.FLOAT16)])
@pytest.mark.parametrize("dst_t", [T.INT32, T.INT64], ids=["int32", "int64"])
def test_float_to_int_cast_of_nan_inf_and_out_of_range_matches_cpu(src_np, src_t, dst_t):
    vals = [np.nan, np.inf, -np.inf, 3e9, -3e9, 1e20, -1e20, 2.7, -2.7, 0.0, 65504, -65504]
    with np.errstate(over="ignore"):
        x = np.array(vals, np.float32).astype(src_np)
    m = one_node("Cast", [("x", src_t, [len(vals)])], [("y", dst_t, [len(vals)])], to=dst_t)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(m).run(None, {"x": x})
    np.testing.assert_array_equal(y, want)


@pytest.mark.parametrize("src_np,src_t", [(np.float32, T.FLOAT), (np.float16, T.FLOAT16)])
def test_bfloat16_round_trip_is_bit_identical_to_cpu(src_np, src_t):
    # NumPy has no bfloat16, so the bf16 value is checked through a cast back;
    # the float32 inputs include every rounding tie of the bf16 conversion.
    if src_np == np.float32:
        ties = ((np.arange(1 << 16, dtype=np.uint32) << 16) | 0x8000).view(np.float32)
        x = np.concatenate([ties, np.array([np.nan, np.inf, -np.inf, 3.4e38, 1e-40, -0.0],
                                           np.float32)])
    else:
        x = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
    nodes = [helper.make_node("Cast", ["x"], ["m"], to=T.BFLOAT16, name="c0"),
             helper.make_node("Cast", ["m"], ["y"], to=src_t, name="c1")]
    graph = helper.make_graph(nodes, "bf16", [helper.make_tensor_value_info("x", src_t, [len(x)])],
                              [helper.make_tensor_value_info("y", src_t, [len(x)])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["c0", "c1"])
    (y,) = sess.run(None, {"x": x})
    (want,) = korvane.cpu_session(m).run(None, {"x": x})
    bits = np.uint32 if src_np == np.float32 else np.uint16
    same = (y.view(bits) == want.view(bits)) | (np.isnan(y) & np.isnan(want))
    assert same.all(), x[~same][:5]


@pytest.mark.parametrize("src_np,src_t,dst_np,dst_t", [
    (np.float32, T.FLOAT, np.int32, T.INT32),
    (np.uint32, T.UINT32, np.float32, T.FLOAT),
    (np.float16, T.FLOAT16, np.int16, T.INT16),
    (np.int64, T.INT64, np.uint64, T.UINT64),
], ids=["f32-i32", "u32-f32", "f16-i16", "i64-u64"])
def test_bitcast_reinterprets_the_bits(src_np, src_t, dst_np, dst_t):
    x = np.array([[1.0, -2.0, 0.5], [0, 3, 7]]).astype(src_np)
    m = one_node("BitCast", [("x", src_t, [2, 3])], [("y", dst_t, [2, 3])], opset=26, to=dst_t)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    assert y.dtype == dst_np
    np.testing.assert_array_equal(y.view(np.uint8), x.view(np.uint8))
    if src_np == np.float32:
        assert y[0, 0] == 1065353216


@pytest.mark.parametrize("src,dst", [(T.INT32, T.INT32), (T.FLOAT, T.DOUBLE), (T.UINT8, T.FLOAT),
                                     (T.BFLOAT16, T.INT32), (T.BOOL, T.FLOAT)])
def test_unverified_casts_stay_on_cpu(src, dst):
    m = one_node("Cast", [("x", src, [3])], [("y", dst, [3])], to=dst)
    korvane.assert_on_cpu(placement_session(m), ["n0"])


def placement_session(m):
    """A provider session that lets declined nodes fall back to the CPU provider."""
    import onnxruntime as ort
    so = ort.SessionOptions()
    so.add_provider_for_devices(korvane.devices(), {})
    so.add_session_config_entry("session.record_ep_graph_assignment_info", "1")
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(m.SerializeToString(), so)


# ---- Softmax family ----------------------------------------------------------------

def test_legacy_log_softmax_normalises_over_all_trailing_axes():
    x = np.random.default_rng(0).standard_normal((2, 3, 4)).astype(np.float32)
    m = one_node("LogSoftmax", [("x", T.FLOAT, [2, 3, 4])], [("y", T.FLOAT, [2, 3, 4])],
                 opset=11)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": x})
    np.testing.assert_allclose(np.exp(y).reshape(2, 12).sum(axis=1), [1, 1], rtol=1e-5)
    (want,) = korvane.cpu_session(m).run(None, {"x": x})
    np.testing.assert_allclose(y, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("op", ["LogSoftmax", "Softmax"])
def test_softmax_family_of_an_empty_batch_is_empty(op):
    m = one_node(op, [("x", T.FLOAT, ["n", 4])], [("y", T.FLOAT, ["n", 4])], opset=13)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"x": np.zeros((0, 4), np.float32)})
    assert y.shape == (0, 4)


def test_legacy_softmax_with_a_non_last_axis_stays_on_cpu():
    m = one_node("Softmax", [("x", T.FLOAT, [2, 3, 4])], [("y", T.FLOAT, [2, 3, 4])], opset=11)
    korvane.assert_on_cpu(placement_session(m), ["n0"])
