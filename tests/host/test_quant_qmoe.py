"""QMoE through the real ONNX Runtime against its CPU provider: 4 and 8 bits,
per-row and block-wise scales, every activation, biases, k from 1 to the
expert count, tied router logits, inputs of rank 1 to 3, and bfloat16 (which
the CPU provider lacks: compared with the float32 model there)."""

import ml_dtypes
import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

E = 4


def qmoe_model(rng, h=16, inter=8, k=2, bits=4, act="relu", block=0, bias=False,
               dtype=T.FLOAT, x_shape=None, attrs=None, inputs=None):
    fusion = 2 if act == "swiglu" else 1
    per = 8 // bits
    w1 = rng.integers(0, 256, (E, fusion * inter, h // per), dtype=np.uint8)
    w2 = rng.integers(0, 256, (E, h, inter // per), dtype=np.uint8)
    if block:
        s1 = rng.random((E, fusion * inter, h // block)) * 0.05 + 0.01
        s2 = rng.random((E, h, inter // block)) * 0.05 + 0.01
    else:
        s1 = rng.random((E, fusion * inter)) * 0.05 + 0.01
        s2 = rng.random((E, h)) * 0.05 + 0.01
    np_dt = np.float16 if dtype == T.FLOAT16 else np.float32
    inits = [numpy_helper.from_array(w1, "w1"), numpy_helper.from_array(w2, "w2")]
    for name, a in (("s1", s1), ("s2", s2)):
        t = numpy_helper.from_array(a.astype(np_dt), name)
        if dtype == T.BFLOAT16:
            t = helper.make_tensor(name, T.BFLOAT16, a.shape, a.astype(np.float32).ravel())
        inits.append(t)
    names = ["x", "r", "w1", "s1", "", "w2", "s2"]
    if bias:
        for name, shape, slot in (("b1", (E, fusion * inter), 4), ("b2", (E, h), 7)):
            b = (rng.standard_normal(shape) * 0.1).astype(np_dt)
            inits.append(numpy_helper.from_array(b, name) if dtype != T.BFLOAT16 else
                         helper.make_tensor(name, T.BFLOAT16, shape, b.astype(np.float32).ravel()))
            if slot < len(names):
                names[slot] = name
            else:
                names.append(name)
    if inputs is not None:
        names = inputs(names)
    a = dict(k=k, expert_weight_bits=bits, activation_type=act)
    if fusion == 2:
        a["swiglu_fusion"] = 1
    if block:
        a["block_size"] = block
    a.update(attrs or {})
    node = helper.make_node("QMoE", names, ["y"], domain="com.microsoft", name="moe", **a)
    x_shape = x_shape or [3, h]
    tokens = int(np.prod(x_shape[:-1]))
    graph = helper.make_graph(
        [node], "qmoe",
        [helper.make_tensor_value_info("x", dtype, x_shape),
         helper.make_tensor_value_info("r", dtype, [tokens, E])],
        [helper.make_tensor_value_info("y", dtype, None)], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                    helper.make_opsetid("com.microsoft", 1)])
    feeds = {"x": rng.standard_normal(x_shape).astype(np_dt),
             "r": rng.standard_normal((tokens, E)).astype(np_dt)}
    return model, feeds


CASES = {
    "k1": dict(k=1),
    "k2": dict(k=2),
    "k-equals-experts": dict(k=E),
    "8-bit": dict(bits=8),
    "4-bit-blockwise": dict(block=16, h=32, inter=32),
    "gelu-bias": dict(act="gelu", bias=True),
    "silu": dict(act="silu"),
    "identity-bias": dict(act="identity", bias=True),
    "swiglu": dict(act="swiglu"),
    "swiglu-limit": dict(act="swiglu", bias=True,
                         attrs=dict(swiglu_limit=0.05, activation_alpha=1.702,
                                    activation_beta=1.0)),
    "swiglu-alpha-only": dict(act="swiglu", attrs=dict(activation_alpha=1.702)),
    "rank3": dict(x_shape=[2, 3, 16]),
    "normalized-routing": dict(attrs=dict(normalize_routing_weights=1)),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_matches_cpu(case):
    rng = np.random.default_rng(sum(map(ord, case)))
    model, feeds = qmoe_model(rng, **CASES[case])
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["moe"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    assert y.shape == want.shape
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-5)


def test_rank1_input_is_one_token():
    # The CPU kernel takes rank 2 or 3 only: a [1, H] run of the same model is
    # the reference.
    model, feeds = qmoe_model(np.random.default_rng(3), x_shape=[16])
    model2, feeds2 = qmoe_model(np.random.default_rng(3), x_shape=[1, 16])
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["moe"])
    (y,) = sess.run(None, feeds)
    (want,) = korvane.cpu_session(model2).run(None, feeds2)
    assert y.shape == (16,)
    np.testing.assert_allclose(y, want[0], rtol=1e-4, atol=1e-5)


def dequantized(w, s, bits, block):
    rows = w.reshape(-1, w.shape[-1])
    if bits == 4:
        rows = np.stack([rows & 15, rows >> 4], -1).reshape(rows.shape[0], -1)
    per_block = block or rows.shape[1]
    scales = np.repeat(s.reshape(rows.shape[0], -1).astype(np.float32), per_block, axis=1)
    return ((rows.astype(np.float32) - 2 ** (bits - 1)) * scales).reshape(w.shape[0], w.shape[1], -1)


def int8_rounded(v, block):
    """v with each block of values rounded to int8 steps of max|v| / 127."""
    v = v.copy()
    for j in range(0, v.shape[-1], block):
        seg = v[j:j + block]
        step = np.abs(seg).max() / 127 or 1.0
        v[j:j + block] = np.clip(np.round(seg / step), -127, 127) * step
    return v


def moe_reference(model, feeds, bits, block, k, activation_block=0):
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    w1 = dequantized(init["w1"], init["s1"], bits, block)
    w2 = dequantized(init["w2"], init["s2"], bits, block)
    x, r = feeds["x"].reshape(-1, feeds["x"].shape[-1]), feeds["r"]
    rounded = (lambda v: int8_rounded(v, activation_block)) if activation_block else (lambda v: v)
    want = np.zeros_like(x)
    for t in range(x.shape[0]):
        top = np.argsort(r[t], kind="stable")[-k:]
        p = np.exp(r[t, top] - r[t, top].max())
        p /= p.sum()
        for e, pe in zip(top, p):
            want[t] += pe * (w2[e] @ rounded(np.maximum(w1[e] @ rounded(x[t]), 0)))
    return want.reshape(feeds["x"].shape)


@pytest.mark.parametrize("block", [16, 32, 64, 128])
@pytest.mark.parametrize("x_shape", [[6, 128], [2, 3, 128]], ids=["2d", "3d"])
def test_8bit_blockwise_is_the_dequantized_product(block, x_shape):
    # ONNX Runtime's CPU kernel rounds the activations of block-wise 8-bit
    # experts to int8 per block before each product, about 1% off the
    # dequantized product the provider computes; it equals the product of
    # those rounded activations.
    rng = np.random.default_rng(block)
    model, feeds = qmoe_model(rng, bits=8, block=block, h=128, inter=128, k=1, x_shape=x_shape)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["moe"])
    (y,) = sess.run(None, feeds)
    want = moe_reference(model, feeds, 8, block, 1)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())
    (cpu,) = korvane.cpu_session(model).run(None, feeds)
    rounded = moe_reference(model, feeds, 8, block, 1, activation_block=block)
    np.testing.assert_allclose(cpu, rounded, rtol=1e-4, atol=1e-4 * np.abs(rounded).max())


def test_fp16_matches_cpu():
    rng = np.random.default_rng(7)
    model, feeds = qmoe_model(rng, k=2, act="swiglu", dtype=T.FLOAT16, bias=True)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["moe"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    assert y.dtype == np.float16
    np.testing.assert_allclose(y.astype(np.float32), want.astype(np.float32), rtol=2e-2, atol=2e-3)


@pytest.mark.parametrize("k", [1, 2, 3])
def test_tied_logits_pick_exactly_k_like_cpu(k):
    # Ties at the k-th largest logit: exactly k experts are mixed, the same
    # ones ONNX Runtime's CPU kernel picks.
    rng = np.random.default_rng(k)
    model, feeds = qmoe_model(rng, k=k, act="identity", x_shape=[4, 16])
    feeds["r"] = np.array([[3, 1, 3, 0], [1, 1, 1, 1], [0, 2, 2, 2], [2, 2, 1, 1]], np.float32)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["moe"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-5)


def bfloat16_between_casts(model):
    """x and r fed as float32 and cast to bfloat16; y cast back to float32."""
    g = model.graph
    for vi in list(g.input):
        vi.type.tensor_type.elem_type = T.FLOAT
        vi.name += "32"
    g.output[0].type.tensor_type.elem_type = T.FLOAT
    g.output[0].name = "y32"
    g.node.insert(0, helper.make_node("Cast", ["x32"], ["x"], to=T.BFLOAT16, name="cx"))
    g.node.insert(1, helper.make_node("Cast", ["r32"], ["r"], to=T.BFLOAT16, name="cr"))
    g.node.append(helper.make_node("Cast", ["y"], ["y32"], to=T.FLOAT, name="cy"))
    return model


def to_bf16(a):
    return a.astype(ml_dtypes.bfloat16).astype(np.float32)


@pytest.mark.parametrize("case", ["k2", "swiglu-limit", "4-bit-blockwise"])
def test_bfloat16_matches_float32_cpu(case):
    # The CPU provider has no bfloat16 QMoE: the same bfloat16-exact weights
    # and inputs in float32 are the reference, within bfloat16's precision.
    cfg = CASES[case]
    model16, _ = qmoe_model(np.random.default_rng(5), dtype=T.BFLOAT16, **cfg)
    model32, feeds = qmoe_model(np.random.default_rng(5), **cfg)
    for t in model32.graph.initializer:
        if t.name in ("s1", "s2", "b1", "b2"):
            t.CopyFrom(numpy_helper.from_array(to_bf16(numpy_helper.to_array(t)), t.name))
    x, r = to_bf16(feeds["x"]), to_bf16(feeds["r"])
    (want,) = korvane.cpu_session(model32).run(None, {"x": x, "r": r})
    sess = korvane.session(bfloat16_between_casts(model16))
    korvane.assert_on_provider(sess, ["cx", "cr", "moe", "cy"])
    (y,) = sess.run(None, {"x32": x, "r32": r})
    np.testing.assert_allclose(y, want, atol=3e-2 * np.abs(want).max())


@pytest.mark.parametrize("cfg", [dict(attrs=dict(use_sparse_mixer=1)), dict(k=E + 1),
                                 dict(inputs=lambda n: n + ["", "", "", "", "", "w1"])],
                         ids=["sparse-mixer", "k-above-experts", "fc2-zero-points"])
def test_declined_forms_stay_on_cpu(cfg):
    model, _ = qmoe_model(np.random.default_rng(0), **cfg)
    korvane.assert_on_cpu(korvane.session(model), ["moe"])


def test_block_size_not_dividing_hidden_fails_cleanly():
    model, feeds = qmoe_model(np.random.default_rng(0), h=40, block=16)
    sess = korvane.session(model)
    with pytest.raises(Exception, match="QMoE: K=40 not divisible by block_size=16"):
        sess.run(None, feeds)
