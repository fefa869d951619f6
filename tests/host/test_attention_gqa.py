"""GroupQueryAttention through the real ONNX Runtime, compared with the CPU
provider: exact and shared past buffers (IOBinding), packed QKV, rotary with
fp32 and fp16 caches, ragged batches, padded first prompts, local windows,
QK norm and attention bias."""

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

H = 32  # head size


def caches(max_pos, half, dtype):
    inv = 1.0 / 10000.0 ** (np.arange(half) / half)
    ang = np.arange(max_pos)[:, None] * inv[None, :]
    return np.cos(ang).astype(dtype), np.sin(ang).astype(dtype)


def gqa_model(b, s, cap, heads=4, kv=2, dtype=T.FLOAT, packed=False, rotary=None,
              cache_inputs=False, bias=None, qk_norm=False, **attrs):
    """rotary: None or (half, numpy dtype); caches are initializers unless cache_inputs."""
    np_t = np.float16 if dtype == T.FLOAT16 else np.float32
    vi = helper.make_tensor_value_info
    ins = [vi("q", dtype, [b, s, (heads + 2 * kv) * H if packed else heads * H])]
    names = ["q", "", ""] if packed else ["q", "k", "v"]
    if not packed:
        ins += [vi("k", dtype, [b, s, kv * H]), vi("v", dtype, [b, s, kv * H])]
    ins += [vi("pk", dtype, [b, kv, cap, H]), vi("pv", dtype, [b, kv, cap, H]),
            vi("sl", T.INT32, [b]), vi("tot", T.INT32, [])]
    names += ["pk", "pv", "sl", "tot"]
    inits = []
    if rotary:
        half, cdt = rotary
        cos, sin = caches(64, half, cdt)
        ct = T.FLOAT16 if cdt == np.float16 else T.FLOAT
        if cache_inputs:
            ins += [vi("cos", ct, [64, half]), vi("sin", ct, [64, half])]
        else:
            inits += [numpy_helper.from_array(cos, "cos"), numpy_helper.from_array(sin, "sin")]
        names += ["cos", "sin"]
        attrs["do_rotary"] = 1
    if bias is not None or qk_norm:
        names += [""] * (10 - len(names))
        names.append("bias" if bias is not None else "")
        if bias is not None:
            ins.append(vi("bias", dtype, list(bias)))
    if qk_norm:
        names += ["", "", ""]
        names += ["qn", "kn"]
        rng = np.random.default_rng(5)
        inits += [numpy_helper.from_array((rng.random(H) + 0.5).astype(np_t), "qn"),
                  numpy_helper.from_array((rng.random(H) + 0.5).astype(np_t), "kn")]
    node = helper.make_node("GroupQueryAttention", names, ["y", "pres_k", "pres_v"], name="n0",
                            domain="com.microsoft", num_heads=heads, kv_num_heads=kv, **attrs)
    graph = helper.make_graph([node], "gqa", ins,
                              [vi("y", dtype, None), vi("pres_k", dtype, None),
                               vi("pres_v", dtype, None)], initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def feeds(model, seqlens, total, rng, **given):
    out = {}
    np_of = {T.FLOAT: np.float32, T.FLOAT16: np.float16}
    for vi in model.graph.input:
        shape = [d.dim_value for d in vi.type.tensor_type.shape.dim]
        t = vi.type.tensor_type.elem_type
        if vi.name in given:
            out[vi.name] = given[vi.name]
        elif vi.name == "sl":
            out[vi.name] = np.array(seqlens, np.int32)
        elif vi.name == "tot":
            out[vi.name] = np.array(total, np.int32)
        elif vi.name in ("cos", "sin"):
            c, s = caches(shape[0], shape[1], np_of[t])
            out[vi.name] = c if vi.name == "cos" else s
        else:
            out[vi.name] = rng.standard_normal(shape).astype(np_of[t])
    return out


def compare(model, f, tol=1e-4):
    got, want = korvane.run_both(model, f)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g.astype(np.float32), w.astype(np.float32), rtol=tol, atol=tol)


# (batch, S, capacity, seqlens_k, total_sequence_length, model options)
CASES = {
    "exact-past-decode": (1, 1, 6, [6], 7, {}),
    "exact-past-rotary": (1, 2, 5, [6], 7, {"rotary": (16, np.float32)}),
    "rotary-cache-inputs": (1, 1, 5, [5], 6, {"rotary": (8, np.float32), "cache_inputs": True}),
    "rotary-interleaved": (1, 1, 5, [5], 6, {"rotary": (8, np.float32), "rotary_interleaved": 1}),
    "partial-rotary": (1, 1, 5, [5], 6, {"rotary": (8, np.float32)}),
    "fp16-caches": (1, 1, 6, [6], 7, {"rotary": (8, np.float16), "dtype": T.FLOAT16}),
    "buffer-decode": (1, 1, 16, [5], 6, {"rotary": (8, np.float32)}),
    "first-prompt": (1, 5, 0, [4], 5, {"rotary": (8, np.float32)}),
    "first-prompt-in-buffer": (1, 5, 16, [4], 5, {}),
    "padded-first-prompt": (2, 4, 0, [3, 1], 4, {"rotary": (8, np.float32)}),
    "ragged-decode": (3, 1, 8, [3, 6, 0], 7, {"rotary": (8, np.float32)}),
    "packed": (1, 2, 6, [7], 8, {"packed": True, "rotary": (8, np.float32)}),
    "local-window": (1, 3, 8, [10], 11, {"local_window_size": 3}),
    "local-window-buffer": (1, 1, 16, [9], 10, {"local_window_size": 4}),
    "local-window-first-prompt": (1, 6, 0, [5], 6, {"local_window_size": 2}),
    "attention-bias": (2, 1, 6, [4, 6], 7, {"bias": (2, 1, 1, 7)}),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_group_query_attention_matches_cpu(case):
    b, s, cap, sl, tot, opts = CASES[case]
    model = gqa_model(b, s, cap, **opts)
    tol = 3e-3 if opts.get("dtype") == T.FLOAT16 else 1e-4
    compare(model, feeds(model, sl, tot, np.random.default_rng(1)), tol)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("s,seqlens,total", [(64, [63], 64), (40, [59], 60)],
                         ids=["first-prompt", "after-a-past"])
def test_long_prompts_match_cpu_on_the_intra_op_pool(monkeypatch, threads, s, seqlens, total):
    # Heads and rows enough that attention and the cache write spread over
    # ONNX Runtime's pool; one thread is the serial form.
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    model = gqa_model(1, s, 1088, heads=16, kv=4, rotary=(16, np.float32))
    compare(model, feeds(model, seqlens, total, np.random.default_rng(2)))


def test_shared_buffer_writes_only_the_new_rows():
    # past_key/present_key (and the values) are one buffer bound with IOBinding:
    # the new row lands at row seqlens_k, every other row keeps its bytes.
    cap, valid = 12, 5
    model = gqa_model(1, 1, cap, rotary=(8, np.float32))
    rng = np.random.default_rng(2)
    f = feeds(model, [valid], valid + 1, rng)

    def run(sess):
        pk, pv = f["pk"].copy(), f["pv"].copy()
        binding = sess.io_binding()
        for name in ("q", "k", "v", "sl", "tot"):
            binding.bind_cpu_input(name, f[name])
        ok = ort.OrtValue.ortvalue_from_numpy(pk)
        ov = ort.OrtValue.ortvalue_from_numpy(pv)
        binding.bind_ortvalue_input("pk", ok)
        binding.bind_ortvalue_input("pv", ov)
        binding.bind_output("y", "cpu")
        binding.bind_ortvalue_output("pres_k", ok)
        binding.bind_ortvalue_output("pres_v", ov)
        sess.run_with_iobinding(binding)
        # The buffers are pk and pv themselves.
        return binding.copy_outputs_to_cpu()[0], pk, pv

    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    y, pk, pv = run(sess)
    y_cpu, pk_cpu, pv_cpu = run(korvane.cpu_session(model))
    np.testing.assert_allclose(y, y_cpu, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(pk, pk_cpu, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(pv, pv_cpu, rtol=1e-5, atol=1e-5)
    keep = [r for r in range(cap) if r != valid]
    np.testing.assert_array_equal(pk[:, :, keep], f["pk"][:, :, keep])
    np.testing.assert_array_equal(pv[:, :, keep], f["pv"][:, :, keep])


@pytest.mark.parametrize("s,seqlens,total,text", [
    (1, [8], 7, "seqlens_k"), (1, [-1], 1, "seqlens_k"), (1, [20], 7, "seqlens_k"),
    (3, [4], 2, "total_sequence_length"), (1, [5], 9, "total_sequence_length")],
    ids=["past-end", "negative", "far", "total-below-s", "total-past-buffer"])
def test_inconsistent_lengths_fail_the_run_as_on_cpu(s, seqlens, total, text):
    model = gqa_model(1, s, 6)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    f = feeds(model, seqlens, total, np.random.default_rng(3))
    with pytest.raises(Exception, match=text):
        sess.run(None, f)
    with pytest.raises(Exception):
        korvane.cpu_session(model).run(None, f)


def _rms(x, w, eps=1e-6):
    x = x.astype(np.float64)
    return x / np.sqrt((x * x).mean(-1, keepdims=True) + eps) * w


def test_qk_norm_normalises_queries_and_keys_before_the_cache():
    # The CPU provider has no QK norm; the reference is NumPy.
    b, s, cap, heads, kv = 1, 2, 4, 4, 2
    model = gqa_model(b, s, cap, heads, kv, qk_norm=True)
    f = feeds(model, [cap + s - 1], cap + s, np.random.default_rng(4))
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    y, pres_k, pres_v = sess.run(None, f)
    wq, wk = (numpy_helper.to_array(i) for i in model.graph.initializer)
    q = _rms(f["q"].reshape(b, s, heads, H).transpose(0, 2, 1, 3), wq)
    k = _rms(f["k"].reshape(b, s, kv, H).transpose(0, 2, 1, 3), wk)
    v = f["v"].reshape(b, s, kv, H).transpose(0, 2, 1, 3)
    keys = np.concatenate([f["pk"], k], 2)
    vals = np.concatenate([f["pv"], v], 2)
    np.testing.assert_allclose(pres_k, keys, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(pres_v, vals, rtol=1e-6, atol=1e-6)
    rep = heads // kv
    kk, vv = np.repeat(keys, rep, 1), np.repeat(vals, rep, 1)
    sc = q @ kk.transpose(0, 1, 3, 2) / np.sqrt(H)
    sc = np.where(np.tril(np.ones((s, cap + s), bool), k=cap), sc, -np.inf)
    p = np.exp(sc - sc.max(-1, keepdims=True))
    p /= p.sum(-1, keepdims=True)
    want = (p @ vv).transpose(0, 2, 1, 3).reshape(b, s, heads * H)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("attrs", [{"causal": 0}, {"softcap": 30.0}, {"smooth_softmax": 1}],
                         ids=["bidirectional", "softcap", "smooth-softmax"])
def test_unsupported_forms_stay_on_cpu(attrs):
    korvane.assert_on_cpu(korvane.session(gqa_model(1, 1, 4, **attrs)), ["n0"])


def _resident(p, cap, window):
    """Rows ONNX Runtime's sliding cache holds after p tokens."""
    if p <= cap:
        return p
    step = cap - window + 1
    return p - step * -(-(p - cap) // step)


def test_sliding_window_cache_across_compaction_steps():
    # One token per step through two compactions, each present fed back as
    # the next past; rows past the resident count hold stale bytes on the CPU
    # provider and zeros here, so only the resident rows are compared.
    cap, window = 8, 4
    model = gqa_model(1, 1, cap, rotary=(8, np.float32), sliding_window_cache=1,
                      local_window_size=window)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    cpu = korvane.cpu_session(model)
    rng = np.random.default_rng(6)
    f = feeds(model, [0], 1, rng)
    f["pk"][:] = 0
    f["pv"][:] = 0
    pk_cpu, pv_cpu = f["pk"], f["pv"]
    for t in range(15):
        step = feeds(model, [t], t + 1, rng)
        ours = sess.run(None, {**step, "pk": f["pk"], "pv": f["pv"]})
        want = cpu.run(None, {**step, "pk": pk_cpu, "pv": pv_cpu})
        rows = _resident(t + 1, cap, window)
        np.testing.assert_allclose(ours[0], want[0], rtol=1e-4, atol=1e-4, err_msg=f"step {t}")
        for got, exp in zip(ours[1:], want[1:]):
            np.testing.assert_allclose(got[:, :, :rows], exp[:, :, :rows], rtol=1e-5, atol=1e-5,
                                       err_msg=f"step {t}")
            assert not got[:, :, rows:].any()
        f["pk"], f["pv"] = ours[1], ours[2]
        pk_cpu, pv_cpu = want[1], want[2]


@pytest.mark.parametrize("b,s,seqlens", [(1, 10, [9]), (1, 3, [9]), (2, 1, [8, 3])],
                         ids=["prefill-past-capacity", "chunk-compacts", "one-entry-compacts"])
def test_sliding_window_cache_matches_cpu_on_resident_rows(b, s, seqlens):
    cap, window = 8, 4
    model = gqa_model(b, s, cap, sliding_window_cache=1, local_window_size=window)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    f = feeds(model, seqlens, max(seqlens) + 1, np.random.default_rng(7))
    for i, sl in enumerate(seqlens):
        past = max(sl + 1 - s, 0)
        f["pk"][i, :, _resident(past, cap, window):] = 0
        f["pv"][i, :, _resident(past, cap, window):] = 0
    ours = sess.run(None, f)
    want = korvane.cpu_session(model).run(None, f)
    np.testing.assert_allclose(ours[0], want[0], rtol=1e-4, atol=1e-4)
    for i, sl in enumerate(seqlens):
        rows = _resident(sl + 1, cap, window)
        for got, exp in zip(ours[1:], want[1:]):
            np.testing.assert_allclose(got[i, :, :rows], exp[i, :, :rows], rtol=1e-5, atol=1e-5)
