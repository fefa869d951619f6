"""MatMulBlockQuantizedFp4Weight and MatMulBlockQuantizedFp8Weight on the
provider against a NumPy reference (ONNX Runtime's CPU provider has no kernel
for either): every E2M1 and E4M3 code, full and partial last blocks, the
global and activation scales, biases, and float16 and bfloat16 activations."""

import ml_dtypes
import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

N = 8


_E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6], np.float32)


def e4m3(codes):
    return np.asarray(codes, np.uint8).view(ml_dtypes.float8_e4m3fn).astype(np.float32)


def fp8_fake_quant(a, s):
    if s == 0:
        return np.zeros_like(a, np.float32)
    q = np.clip(a.astype(np.float32) * np.float32(1 / np.float32(s)), -448, 448)
    return q.astype(ml_dtypes.float8_e4m3fn).astype(np.float32) * np.float32(s)


def make_model(op, inputs, inits, act_type, a_shape, n, attrs=None, bf16=False):
    """inputs: node input names; inits: name -> TensorProto; the activation is
    the graph input "a" (float32 cast to bfloat16 when bf16)."""
    nodes = []
    a_name, y_name = "a", "y"
    io_type = act_type
    if bf16:
        io_type = T.FLOAT
        nodes.append(helper.make_node("Cast", ["a"], ["a16"], to=T.BFLOAT16, name="ca"))
        a_name, y_name = "a16", "y16"
    names = [a_name if i == "a" else i for i in inputs]
    nodes.append(helper.make_node(op, names, [y_name], domain="com.microsoft", name="mm",
                                  **(attrs or {})))
    if bf16:
        nodes.append(helper.make_node("Cast", ["y16"], ["y"], to=T.FLOAT, name="cy"))
    graph = helper.make_graph(
        nodes, "bq", [helper.make_tensor_value_info("a", io_type, a_shape)],
        [helper.make_tensor_value_info("y", io_type, list(a_shape[:-1]) + [n])],
        initializer=list(inits.values()))
    if bf16:
        graph.value_info.append(helper.make_tensor_value_info("a16", T.BFLOAT16, a_shape))
        graph.value_info.append(
            helper.make_tensor_value_info("y16", T.BFLOAT16, list(a_shape[:-1]) + [n]))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def act_tensor(name, values, act_type):
    if act_type == T.BFLOAT16:
        return helper.make_tensor(name, T.BFLOAT16, values.shape, values.astype(np.float32).ravel())
    return numpy_helper.from_array(values.astype(np.float16), name)


def optional_tail(rng, inputs, inits, scale_name, scale, bias, n, bf16):
    """Appends the optional activation scale and bias; returns the bias (as
    float32 values exact in the activation type) or None."""
    if scale is not None or bias:
        inputs.append(scale_name if scale is not None else "")
        if scale is not None:
            inits[scale_name] = numpy_helper.from_array(np.array(scale, np.float32), scale_name)
    if not bias:
        return None
    b = (rng.standard_normal(n) * 0.5).astype(np.float32)
    b = b.astype(ml_dtypes.bfloat16 if bf16 else np.float16).astype(np.float32)
    inits["b"] = act_tensor("b", b, T.BFLOAT16 if bf16 else T.FLOAT16)
    inputs.append("b")
    return b


def fp4_case(rng, k, block=None, a_shape=None, bias=False, input_scale=False, bf16=False,
             weight=None, scale_codes=None, global_scale=0.75):
    act_type = T.BFLOAT16 if bf16 else T.FLOAT16
    bs = block or 16
    nb = (k + bs - 1) // bs
    w = weight if weight is not None else rng.integers(0, 256, (N, k // 2), dtype=np.uint8)
    n = w.shape[0]
    codes = scale_codes if scale_codes is not None else \
        rng.choice([0x30, 0x34, 0x38, 0x3C, 0x40, 0x28], (n, nb)).astype(np.uint8)
    inits = {"w": numpy_helper.from_array(w, "w"), "s": numpy_helper.from_array(codes, "s"),
             "g": numpy_helper.from_array(np.array(global_scale, np.float32), "g")}
    inputs = ["a", "w", "s", "g"]
    b = optional_tail(rng, inputs, inits, "is", [3.0] if input_scale else None, bias, n, bf16)
    model = make_model("MatMulBlockQuantizedFp4Weight", inputs, inits, act_type,
                       a_shape or [3, k], n, {} if block is None else {"block_size": block}, bf16)
    vals = np.stack([_E2M1[w & 15], _E2M1[w >> 4]], -1).reshape(n, -1)
    wf = vals * np.repeat(e4m3(codes), bs, axis=1)[:, :k] * np.float32(global_scale)
    return model, wf, b


def fp8_case(rng, k, block=None, a_shape=None, bias=False, a_scale=None, bf16=False,
             weight=None, scales=None):
    act_type = T.BFLOAT16 if bf16 else T.FLOAT16
    bs = block or 128
    nb = (k + bs - 1) // bs
    if weight is None:
        weight = rng.integers(0, 256, (N, k), dtype=np.uint8)
        weight[(weight & 0x7F) == 0x7F] = 0x30  # no NaN codes
    n = weight.shape[0]
    scales = scales if scales is not None else (rng.random((n, nb)) + 0.5).astype(np.float32)
    w_t = helper.make_tensor("w", T.FLOAT8E4M3FN, weight.shape, weight.tobytes(), raw=True)
    inits = {"w": w_t, "s": numpy_helper.from_array(scales, "s")}
    inputs = ["a", "w", "s"]
    b = optional_tail(rng, inputs, inits, "as", a_scale, bias, n, bf16)
    model = make_model("MatMulBlockQuantizedFp8Weight", inputs, inits, act_type,
                       a_shape or [3, k], n, {} if block is None else {"block_size": block}, bf16)
    wf = e4m3(weight) * np.repeat(scales, bs, axis=1)[:, :k]
    return model, wf, b


def run(model, a, bf16):
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["mm"] + (["ca", "cy"] if bf16 else []))
    feed = a.astype(np.float32) if bf16 else a.astype(np.float16)
    (y,) = sess.run(None, {"a": feed})
    assert y.dtype == (np.float32 if bf16 else np.float16)
    return y.astype(np.float32)


def activation(rng, shape, bf16):
    a = rng.standard_normal(shape).astype(np.float32)
    return a.astype(ml_dtypes.bfloat16 if bf16 else np.float16).astype(np.float32)


def check(y, want, bf16):
    # The weight is cast to the activation's type before the product.
    tol = 3e-2 if bf16 else 4e-3
    np.testing.assert_allclose(y, want, atol=tol * max(1.0, np.abs(want).max()), rtol=tol)


FP4_CASES = {
    "k128": dict(k=128),
    "k100-trimmed": dict(k=100),
    "default-block-k64": dict(k=64),
    "block32-rank3": dict(k=96, block=32, a_shape=[2, 3, 96]),
    "input-scale-bias": dict(k=64, input_scale=True, bias=True),
    "bf16-bias": dict(k=100, bias=True, bf16=True),
}


@pytest.mark.parametrize("case", list(FP4_CASES), ids=list(FP4_CASES))
def test_fp4_matches_reference(case):
    cfg = dict(FP4_CASES[case])
    rng = np.random.default_rng(sum(map(ord, case)))
    model, wf, b = fp4_case(rng, **cfg)
    bf16 = cfg.get("bf16", False)
    a = activation(rng, cfg.get("a_shape") or [3, cfg["k"]], bf16)
    cast = ml_dtypes.bfloat16 if bf16 else np.float16
    want = a @ wf.astype(cast).astype(np.float32).T + (0 if b is None else b)
    check(run(model, a, bf16), want, bf16)


FP8_CASES = {
    "k256": dict(k=256),
    "k200-default-block-trimmed": dict(k=200),
    "block64-rank3-bias": dict(k=160, block=64, a_shape=[2, 2, 160], bias=True),
    "a-scale-1": dict(k=128, a_scale=1.0),
    "a-scale-2-bias": dict(k=128, a_scale=2.0, bias=True),
    "a-scale-0": dict(k=128, a_scale=0.0),
    "bf16-a-scale": dict(k=200, a_scale=0.5, bf16=True),
}


@pytest.mark.parametrize("case", list(FP8_CASES), ids=list(FP8_CASES))
def test_fp8_matches_reference(case):
    cfg = dict(FP8_CASES[case])
    rng = np.random.default_rng(sum(map(ord, case)))
    model, wf, b = fp8_case(rng, **cfg)
    bf16 = cfg.get("bf16", False)
    a = activation(rng, cfg.get("a_shape") or [3, cfg["k"]], bf16)
    cast = ml_dtypes.bfloat16 if bf16 else np.float16
    x = a if cfg.get("a_scale") is None else \
        fp8_fake_quant(a, cfg["a_scale"]).astype(cast).astype(np.float32)
    want = x @ wf.astype(cast).astype(np.float32).T + (0 if b is None else b)
    check(run(model, a, bf16), want, bf16)


def test_every_e2m1_and_e4m3_code_decodes():
    # An identity activation turns Y into the decoded weight, transposed.
    # FP4: every nibble in both halves of a byte, scale 1.0 (0x38), global 1.
    nib = np.arange(16, dtype=np.uint8)
    w4 = np.stack([nib | (nib[::-1] << 4), (nib << 4) | nib[::-1]])
    w4 = np.concatenate([w4, w4[:, ::-1]], axis=1)  # [2, 32] bytes -> K = 64
    k = 2 * w4.shape[1]
    model, _, _ = fp4_case(np.random.default_rng(0), k, weight=w4, a_shape=[k, k],
                           scale_codes=np.full((2, k // 16), 0x38, np.uint8), global_scale=1.0)
    y = run(model, np.eye(k, dtype=np.float32), False)
    want = np.stack([_E2M1[w4 & 15], _E2M1[w4 >> 4]], -1).reshape(2, k)
    np.testing.assert_array_equal(y.T, want)
    assert _E2M1[0x9A & 15] == -1.0 and _E2M1[0x9A >> 4] == -0.5
    # FP8: every finite code, block scales 1.
    codes = np.array([c for c in range(256) if c & 0x7F != 0x7F], np.uint8).reshape(2, 127)
    model, _, _ = fp8_case(np.random.default_rng(0), 127, weight=codes, a_shape=[127, 127],
                           scales=np.ones((2, 1), np.float32))
    y = run(model, np.eye(127, dtype=np.float32), False)
    np.testing.assert_array_equal(y.T, e4m3(codes))
    assert e4m3([0x38, 0x01, 0x08, 0x7E, 0xFE]).tolist() == [1.0, 2**-9, 2**-6, 448, -448]


@pytest.mark.parametrize("a_scale,values,want", [
    (1.0, [0.3, 1000.0, -0.001, 0.0009, -1000.0], [0.3125, 448.0, -0.001953125, 0.0, -448.0]),
    (2.0, [0.3, 0.0, 896.0, 2000.0, -0.3], [0.3125, 0.0, 896.0, 896.0, -0.3125]),
    (0.0, [0.3, 1000.0, -5.0, 1.0, 2.0], [0.0, 0.0, 0.0, 0.0, 0.0]),
])
def test_fp8_activation_fake_quantization(a_scale, values, want):
    # An identity E4M3 weight (0x38 = 1.0 on the diagonal) passes the
    # fake-quantized activation through.
    k = 5
    eye = np.where(np.eye(k, dtype=bool), 0x38, 0).astype(np.uint8)
    model, _, _ = fp8_case(np.random.default_rng(0), k, weight=eye, a_shape=[1, k],
                           scales=np.ones((k, 1), np.float32), a_scale=a_scale)
    y = run(model, np.array([values], np.float32), False)
    np.testing.assert_array_equal(y[0], np.array(want, np.float16).astype(np.float32))
