"""Attention operators through the real ONNX Runtime: the forms compared with
the CPU provider (the backend cases whose expected outputs follow the ONNX
reference instead), fully masked rows, and the contrib operators."""

import glob
import json
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper
from onnx.backend.test.loader import load_model_tests
from onnx.reference import ReferenceEvaluator

from support import korvane
from support.korvane import run_both

NP = {T.FLOAT: np.float32, T.FLOAT16: np.float16, T.BOOL: np.bool_, T.INT64: np.int64,
      T.INT32: np.int32}


def one_node(op, inputs, outputs, opset, domain="", initializers=(), **attrs):
    """inputs / outputs: (name, onnx type, shape) or "" for an absent slot."""
    init = dict(initializers)
    node = helper.make_node(op, [i[0] if i else "" for i in inputs],
                            [o[0] if o else "" for o in outputs], name="n0", domain=domain,
                            **attrs)
    graph = helper.make_graph(
        [node], op,
        [helper.make_tensor_value_info(n, t, s) for n, t, s in filter(None, inputs)
         if n not in init],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in filter(None, outputs)],
        initializer=[numpy_helper.from_array(a, n) for n, a in init.items()])
    opsets = [helper.make_opsetid("", opset)]
    if domain:
        opsets.append(helper.make_opsetid(domain, 1))
    return helper.make_model(graph, opset_imports=opsets)


def feeds_for(model, rng, **given):
    out = {}
    for vi in model.graph.input:
        if vi.name in given:
            out[vi.name] = given[vi.name]
            continue
        shape = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        out[vi.name] = korvane.random_input(shape, NP[vi.type.tensor_type.elem_type], rng)
    return out


def assert_close(got, want, tol=1e-5):
    for g, w in zip(got, want):
        np.testing.assert_allclose(np.asarray(g, np.float32), np.asarray(w, np.float32),
                                   rtol=tol, atol=tol)


# ---- ONNX Attention -------------------------------------------------------------------

# Softcap and the QK output stages: the expected outputs of these backend cases
# follow the ONNX reference's order, the CPU provider's differ; the provider
# follows the CPU provider.
CPU_ORDER_CASES = [
    "test_attention_4d_with_qk_matmul_bias",
    "test_attention_4d_with_qk_matmul_softcap",
    "test_attention_3d_with_past_and_present_qk_matmul_bias",
    "test_attention_3d_with_past_and_present_qk_matmul_softcap",
    "test_attention_4d_with_past_and_present_qk_matmul_bias",
    "test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask",
    "test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask_causal",
    "test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask",
    "test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask_causal",
]


def _backend_case(name):
    case = next(c for c in load_model_tests(kind="node") if c.name == name)
    model = onnx.load(os.path.join(case.model_dir, "model.onnx"))
    model.graph.node[0].name = "n0"
    data = sorted(glob.glob(os.path.join(case.model_dir, "test_data_set_0", "input_*.pb")))
    inputs = []
    for p in data:
        t = onnx.TensorProto()
        with open(p, "rb") as f:
            t.ParseFromString(f.read())
        inputs.append(numpy_helper.to_array(t))
    return model, {vi.name: x for vi, x in zip(model.graph.input, inputs)}


@pytest.mark.parametrize("name", CPU_ORDER_CASES)
def test_softcap_and_qk_output_stages_match_cpu(name):
    model, feeds = _backend_case(name)
    got, want = run_both(model, feeds)
    assert_close(got, want)


def _attention_4d(opset, mask_type, causal=False, **attrs):
    ins = [("q", T.FLOAT, [1, 2, 3, 4]), ("k", T.FLOAT, [1, 2, 5, 4]),
           ("v", T.FLOAT, [1, 2, 5, 4]), ("m", mask_type, [3, 5])]
    outs = [("y", T.FLOAT, [1, 2, 3, 4])]
    if "qk_matmul_output_mode" in attrs:
        outs += ["", "", ("qk", T.FLOAT, [1, 2, 3, 5])]
    return one_node("Attention", ins, outs, opset, is_causal=int(causal), **attrs)


@pytest.mark.parametrize("opset", [23, 24])
@pytest.mark.parametrize("mask_type", [T.BOOL, T.FLOAT], ids=["bool", "additive"])
@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("attrs", [{}, {"softmax_precision": 1},
                                   {"qk_matmul_output_mode": 3}],
                         ids=["fused", "composed", "qk-probs"])
def test_fully_masked_query_row_gives_zeros(opset, mask_type, causal, attrs):
    # The fused kernel gives NaN (additive) or the mean of V (BOOL) for a row
    # that sees no key; the operator gives zeros.
    allowed = np.ones((3, 5), np.bool_)
    allowed[1, :] = False
    allowed[2, 0] = False
    mask = allowed if mask_type == T.BOOL else np.where(allowed, 0, -np.inf).astype(np.float32)
    model = _attention_4d(opset, mask_type, causal, **attrs)
    feeds = feeds_for(model, np.random.default_rng(1), m=mask)
    got, want = run_both(model, feeds)
    np.testing.assert_array_equal(got[0][0, :, 1], 0)
    assert_close(got, want)


# Causal attention with no mask runs on the provider's own kernel when its new
# keys are as many as its queries (query i sees past + i keys, the kernel's
# alignment); with a mask, or more new keys than queries, on the built mask.
CAUSAL_KERNEL = """
import json, sys
import numpy as np, onnx
from support import korvane
model = onnx.load(sys.argv[1])
rng = np.random.default_rng(0)
feeds = {i.name: rng.standard_normal([d.dim_value for d in i.type.tensor_type.shape.dim])
         .astype(np.float32) for i in model.graph.input}
sess = korvane.session(model)
korvane.assert_on_provider(sess, ["n0"])
for g, w in zip(sess.run(None, feeds), korvane.cpu_session(model).run(None, feeds)):
    np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-5)
del sess
print("done")
"""


@pytest.mark.parametrize("sq,new,past,mask,kernel", [
    (6, 6, 0, False, "korvane_attention"),
    (3, 3, 4, False, "korvane_attention"),
    (3, 5, 0, False, "mlx_fast_scaled_dot_product_attention"),
    (6, 6, 0, True, "mlx_fast_scaled_dot_product_attention"),
], ids=["self", "past", "more-keys", "masked"])
def test_causal_attention_without_a_mask_runs_on_the_own_kernel(tmp_path, sq, new, past, mask,
                                                                 kernel):
    total = new + past
    ins = [("q", T.FLOAT, [1, 4, sq, 8]), ("k", T.FLOAT, [1, 2, new, 8]),
           ("v", T.FLOAT, [1, 2, new, 8]), ("m", T.FLOAT, [sq, total]) if mask else ""]
    outs = [("y", T.FLOAT, [1, 4, sq, 8])]
    if past:
        ins += [("pk", T.FLOAT, [1, 2, past, 8]), ("pv", T.FLOAT, [1, 2, past, 8])]
        outs += [("ok", T.FLOAT, [1, 2, total, 8]), ("ov", T.FLOAT, [1, 2, total, 8])]
    path, trace = tmp_path / "m.onnx", tmp_path / "trace.json"
    onnx.save(one_node("Attention", ins, outs, 23, is_causal=1), path)
    proc = korvane.run_python(CAUSAL_KERNEL.replace("sys.argv[1]", repr(str(path))),
                              {"KORVANE_EP_TRACE": str(trace)})
    assert proc.returncode == 0 and proc.stdout.strip().endswith("done"), proc.stderr
    kernels = {e["args"]["kernel"] for e in json.loads(trace.read_text())
               if e.get("cat") == "op.fast" and e["args"].get("node") == "n0"}
    assert kernels == {kernel}


@pytest.mark.parametrize("causal", [False, True], ids=["full", "causal"])
@pytest.mark.parametrize("attrs", [{}, {"softmax_precision": 1},
                                   {"qk_matmul_output_mode": 3}],
                         ids=["fused", "composed", "qk-probs"])
def test_nan_in_a_float_mask_gives_nan_rows(causal, attrs):
    # Row 1 is all NaN, row 2 holds one NaN among -inf: the softmax of the
    # definition gives NaN for both, not the zeros of a row that sees no key.
    mask = np.zeros((3, 5), np.float32)
    mask[1, :] = np.nan
    mask[2, :] = -np.inf
    mask[2, 3] = np.nan
    model = _attention_4d(23, T.FLOAT, causal, **attrs)
    feeds = feeds_for(model, np.random.default_rng(2), m=mask)
    got, cpu = run_both(model, feeds)
    want = ReferenceEvaluator(model).run(None, feeds)
    assert np.isnan(got[0][0, :, 1:]).all() and np.isfinite(got[0][0, :, 0]).all()
    assert_close(got, want)
    # The CPU provider agrees on the all-NaN row.
    assert_close([g[:, :, :2] for g in got], [c[:, :, :2] for c in cpu])


def test_nonpad_kv_seqlen_masks_the_padding_keys():
    ins = [("q", T.FLOAT, [2, 2, 3, 4]), ("k", T.FLOAT, [2, 1, 6, 4]),
           ("v", T.FLOAT, [2, 1, 6, 8]), "", "", "", ("n", T.INT64, [2])]
    model = one_node("Attention", ins, [("y", T.FLOAT, [2, 2, 3, 8])], 24, is_causal=1)
    feeds = feeds_for(model, np.random.default_rng(2), n=np.array([4, 6], np.int64))
    got, want = run_both(model, feeds)
    assert_close(got, want)


BIG = (1 << 31) + 4  # narrowed to int32 it would read as a negative length


@pytest.mark.parametrize("lens, ok", [([4, 6], True), ([7, 6], False), ([4, -1], False),
                                      ([BIG, 6], False), ([4, -BIG], False)])
def test_nonpad_kv_seqlen_range(lens, ok):
    # Lengths lie in [0, 6], the key/value sequence.
    ins = [("q", T.FLOAT, [2, 2, 3, 4]), ("k", T.FLOAT, [2, 1, 6, 4]),
           ("v", T.FLOAT, [2, 1, 6, 8]), "", "", "", ("n", T.INT64, [2])]
    model = one_node("Attention", ins, [("y", T.FLOAT, [2, 2, 3, 8])], 24)
    feeds = feeds_for(model, np.random.default_rng(2), n=np.array(lens, np.int64))
    korvane.assert_index_range(model, feeds, "nonpad_kv_seqlen", 0, 6, ok, atol=1e-4)


def test_fp16_softmax_in_float32_matches_cpu():
    ins = [("q", T.FLOAT16, [1, 4, 2, 8]), ("k", T.FLOAT16, [1, 2, 6, 8]),
           ("v", T.FLOAT16, [1, 2, 6, 8]), ("m", T.FLOAT16, [1, 1, 2, 6])]
    model = one_node("Attention", ins, [("y", T.FLOAT16, [1, 4, 2, 8])], 23,
                     softmax_precision=1, scale=0.3)
    feeds = feeds_for(model, np.random.default_rng(3))
    got, want = run_both(model, feeds)
    assert got[0].dtype == np.float16
    assert_close(got, want, tol=2e-3)


# ---- NumPy reference ---------------------------------------------------------------------

def ref_sdpa(q, k, v, scale, causal=False):
    """q [B, H, S, D], k/v [B, H, L, D] in float64; causal aligned bottom-right."""
    s = np.einsum("bhsd,bhld->bhsl", q.astype(np.float64), k.astype(np.float64)) * scale
    if causal:
        sq, sl = s.shape[-2:]
        s = np.where(np.tril(np.ones((sq, sl), bool), k=sl - sq), s, -np.inf)
    p = np.exp(s - s.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    return p @ v.astype(np.float64)


def heads(x, n):
    b, s, h = x.shape
    return x.reshape(b, s, n, h // n).transpose(0, 2, 1, 3)


def merge(x):
    b, n, s, d = x.shape
    return x.transpose(0, 2, 1, 3).reshape(b, s, n * d)


# ---- com.microsoft Attention ----------------------------------------------------------------

def _ms_attention(with_bias, dtype=T.FLOAT, **attrs):
    ins = [("x", dtype, [2, 7, 96]), ("w", dtype, [96, 288])]
    ins.append(("b", dtype, [288]) if with_bias else "")
    return one_node("Attention", ins, [("y", dtype, [2, 7, 96])], 17, domain="com.microsoft",
                    num_heads=12, **attrs)


@pytest.mark.parametrize("attrs", [{}, {"scale": 0.2}, {"qkv_hidden_sizes": [96, 96, 96]}],
                         ids=["default", "scale", "equal-sizes"])
def test_ms_attention_matches_cpu(attrs):
    model = _ms_attention(True, **attrs)
    got, want = run_both(model, feeds_for(model, np.random.default_rng(4)))
    assert_close(got, want, tol=1e-4)


def test_ms_attention_without_bias_runs_on_the_provider():
    # The CPU kernel of ONNX Runtime 1.31.1 kills the process on this form, so
    # the reference is NumPy.
    model = _ms_attention(False)
    rng = np.random.default_rng(5)
    feeds = feeds_for(model, rng, w=(rng.standard_normal((96, 288)) * 0.1).astype(np.float32))
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, feeds)
    qkv = feeds["x"].astype(np.float64) @ feeds["w"]
    q, k, v = (heads(qkv[..., i * 96:(i + 1) * 96], 12) for i in range(3))
    np.testing.assert_allclose(y, merge(ref_sdpa(q, k, v, 1 / np.sqrt(8))), rtol=1e-4, atol=1e-4)


def test_ms_attention_with_unequal_qkv_hidden_sizes_stays_on_cpu():
    ins = [("x", T.FLOAT, [1, 4, 64]), ("w", T.FLOAT, [64, 160]), ("b", T.FLOAT, [160])]
    model = one_node("Attention", ins, [("y", T.FLOAT, [1, 4, 32])], 17, domain="com.microsoft",
                     num_heads=4, qkv_hidden_sizes=[64, 64, 32])
    korvane.assert_on_cpu(korvane.session(model), ["n0"])


# ---- MultiHeadAttention ---------------------------------------------------------------------

def _mha(q, k, v, bias=None, past=None, outputs=("y",), dtype=T.FLOAT, **attrs):
    ins = [("q", dtype, q), ("k", dtype, k), ("v", dtype, v),
           ("bias", dtype, bias) if bias else "", "", ""]
    if past:
        ins += [("pk", dtype, past[0]), ("pv", dtype, past[1])]
    outs = [(o, dtype, None) if o else "" for o in outputs]
    return one_node("MultiHeadAttention", ins, outs, 17, domain="com.microsoft", **attrs)


MHA_CASES = {
    "self-bias": dict(q=[2, 4, 32], k=[2, 4, 32], v=[2, 4, 32], bias=[96], num_heads=4),
    "causal-past": dict(q=[1, 3, 32], k=[1, 3, 32], v=[1, 3, 32],
                        past=([1, 4, 5, 8], [1, 4, 5, 8]), outputs=("y", "pk_out", "pv_out"),
                        num_heads=4, unidirectional=1),
    "cross-rank4-bias": dict(q=[1, 4, 32], k=[1, 4, 10, 8], v=[1, 4, 10, 8], bias=[96],
                             num_heads=4),
    "qk-past": dict(q=[1, 2, 16], k=[1, 2, 16], v=[1, 2, 16], past=([1, 2, 3, 8], [1, 2, 3, 8]),
                    outputs=("y", "pk_out", "pv_out", "qk"), num_heads=2, scale=0.4),
    "fp16": dict(q=[1, 5, 64], k=[1, 5, 64], v=[1, 5, 64], num_heads=2, unidirectional=1,
                 dtype=T.FLOAT16),
}


@pytest.mark.parametrize("case", MHA_CASES, ids=list(MHA_CASES))
def test_multihead_attention_matches_cpu(case):
    spec = dict(MHA_CASES[case])
    model = _mha(spec.pop("q"), spec.pop("k"), spec.pop("v"), **spec)
    got, want = run_both(model, feeds_for(model, np.random.default_rng(6)))
    assert len(got) == len(want)
    assert_close(got, want, tol=2e-3 if spec.get("dtype") == T.FLOAT16 else 1e-4)


# ---- PackedMultiHeadAttention --------------------------------------------------------------

@pytest.mark.parametrize("cum", [[0, 3, 3, 7], [0, 7], [0, 0]], ids=["empty-middle", "one", "none"])
def test_packed_multihead_attention_attends_within_each_sequence(cum):
    tokens = cum[-1]
    ins = [("q", T.FLOAT, [tokens, 16]), ("k", T.FLOAT, [tokens, 16]),
           ("v", T.FLOAT, [tokens, 24]), "", ("to", T.INT32, [len(cum) - 1, 4]),
           ("cu", T.INT32, [len(cum)])]
    model = one_node("PackedMultiHeadAttention", ins, [("y", T.FLOAT, [tokens, 24])], 17,
                     domain="com.microsoft", num_heads=2)
    rng = np.random.default_rng(7)
    feeds = feeds_for(model, rng, cu=np.array(cum, np.int32),
                      to=np.zeros((len(cum) - 1, 4), np.int32))
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, feeds)
    want = np.zeros((tokens, 24))
    for a, b in zip(cum[:-1], cum[1:]):
        if b > a:
            q, k, v = (heads(feeds[n][None, a:b], 2) for n in ("q", "k", "v"))
            want[a:b] = merge(ref_sdpa(q, k, v, 1 / np.sqrt(8)))[0]
    assert y.shape == (tokens, 24)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("cum,text", [
    ([1, 7], "must start at zero"), ([0, 6], "must end at token_count"),
    ([0, 9, 7], "must not decrease"), ([0, 5, 2, 7], "must not decrease")])
def test_packed_multihead_attention_rejects_bad_boundaries(cum, text):
    ins = [("q", T.FLOAT, [7, 16]), ("k", T.FLOAT, [7, 16]), ("v", T.FLOAT, [7, 16]), "",
           ("to", T.INT32, [1, 7]), ("cu", T.INT32, [len(cum)])]
    model = one_node("PackedMultiHeadAttention", ins, [("y", T.FLOAT, [7, 16])], 17,
                     domain="com.microsoft", num_heads=2)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = feeds_for(model, np.random.default_rng(8), cu=np.array(cum, np.int32))
    with pytest.raises(Exception, match=text):
        sess.run(None, feeds)
