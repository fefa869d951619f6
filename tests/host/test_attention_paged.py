"""PagedAttention through the real ONNX Runtime. The CPU provider has no
kernel for it, so the reference is a NumPy rendering of the com.microsoft
definition: packed sequences, a block-pool key/value cache written in place,
bottom-right causal attention over history plus new rows, grouped heads,
slot_mapping, head sinks, Q/K norm, rotary with an offset and the latent
layout. Block ids and slots from the model are range-checked."""

import ml_dtypes
import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

ONNX_OF = {np.dtype(np.float16): T.FLOAT16, np.dtype(ml_dtypes.bfloat16): T.BFLOAT16}


# ---- NumPy reference ---------------------------------------------------------------------


def rms(x, w, eps):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def rope(x, cos, sin, offset, interleaved):
    """x [S, H, D]; cos/sin [S, half] rows of the tokens' positions."""
    half = cos.shape[1]
    c, s = cos[:, None, :], sin[:, None, :]
    y = x.copy()
    r = x[..., offset:offset + 2 * half]
    if interleaved:
        a, b = r[..., 0::2], r[..., 1::2]
        out = np.empty_like(r)
        out[..., 0::2] = a * c - b * s
        out[..., 1::2] = a * s + b * c
    else:
        a, b = r[..., :half], r[..., half:]
        out = np.concatenate([a * c - b * s, a * s + b * c], axis=-1)
    y[..., offset:offset + 2 * half] = out
    return y


def reference(f, heads, kv, latent=False, v_head=None, scale=None, rotary_offset=0,
              interleaved=False, eps=1e-6):
    """Output and the updated key and value caches."""
    dt = f["q"].dtype
    f32 = lambda a: np.asarray(a).astype(np.float32)  # noqa: E731
    d = f["q"].shape[1] // heads
    dv = v_head or d
    group = heads // kv
    kc = f["kc"].copy()
    vc = None if latent else f["vc"].copy()
    bs = kc.shape[1]
    flat_k = kc.reshape(-1, kv, d)
    flat_v = None if latent else vc.reshape(-1, kv, dv)
    cum, past, table = f["cum"], f["past"], f["table"].reshape(len(f["cum"]) - 1, -1)
    scale = scale or 1.0 / np.sqrt(d)
    outs = []
    for i in range(len(cum) - 1):
        s0, s1 = int(cum[i]), int(cum[i + 1])
        n = s1 - s0
        if n == 0:
            continue
        p = int(past[i])
        q = f32(f["q"][s0:s1]).reshape(n, heads, d)
        k = f32(f["k"][s0:s1]).reshape(n, kv, d)
        if "qn" in f:
            q, k = rms(q, f32(f["qn"]), eps), rms(k, f32(f["kn"]), eps)
        if "cos" in f:
            pos = p + np.arange(n)
            c, s = f32(f["cos"])[pos], f32(f["sin"])[pos]
            q, k = rope(q, c, s, rotary_offset, interleaved), rope(k, c, s, rotary_offset,
                                                                   interleaved)
        q, k = f32(q.astype(dt)), f32(k.astype(dt))
        v = k[..., :dv] if latent else f32(f["v"][s0:s1]).reshape(n, kv, dv)
        for j in range(n):
            if "slots" in f:
                slot = int(f["slots"][s0 + j])
            else:
                slot = int(table[i, (p + j) // bs]) * bs + (p + j) % bs
            if slot < 0:
                continue
            flat_k[slot] = k[j].astype(dt)
            if not latent:
                flat_v[slot] = v[j].astype(dt)
        blocks = table[i, :-(-p // bs)]
        hk = f32(kc[blocks].reshape(-1, kv, d)[:p])
        hv = hk[..., :dv] if latent else f32(vc[blocks].reshape(-1, kv, dv)[:p])
        keys, vals = np.concatenate([hk, k]), np.concatenate([hv, v])
        total = p + n
        allowed = np.arange(total)[None, :] <= (p + np.arange(n))[:, None]
        o = np.zeros((n, heads, dv), np.float32)
        for h in range(heads):
            sc = np.where(allowed, q[:, h] @ keys[:, h // group].T * scale, -np.inf)
            if "sink" in f:
                sc = np.concatenate([sc, np.full((n, 1), f32(f["sink"])[h])], axis=1)
            e = np.exp(sc - sc.max(axis=1, keepdims=True))
            pr = e / e.sum(axis=1, keepdims=True)
            o[:, h] = pr[:, :total] @ vals[:, h // group]
        outs.append(o.reshape(n, heads * dv))
    y = np.concatenate(outs) if outs else np.zeros((0, heads * dv), np.float32)
    return y.astype(dt), kc, vc


# ---- Model and inputs --------------------------------------------------------------------

SLOTS = ["q", "k", "v", "kc", "vc", "cum", "past", "table", "cos", "sin", "slots", "sink",
         "qn", "kn"]


def paged_model(f, heads, kv, cache_outputs=True, **attrs):
    """One PagedAttention node; every present entry of f is a graph input."""
    latent = "vc" not in f
    if latent:
        attrs["kv_cache_layout"] = "LATENT"
    if "cos" in f:
        attrs["do_rotary"] = 1
    names = [n if n in f else "" for n in SLOTS]
    while names[-1] == "":
        names.pop()
    vi = helper.make_tensor_value_info
    onnx_t = lambda a: ONNX_OF.get(a.dtype, T.INT32)  # noqa: E731
    ins = [vi(n, onnx_t(f[n]), list(f[n].shape)) for n in names if n]
    dt = onnx_t(f["q"])
    v_head = attrs.get("v_head_size") or f["q"].shape[1] // heads
    outs = ["y"] + (["kc_out"] + ([] if latent else ["vc_out"]) if cache_outputs else [])
    out_info = [vi("y", dt, [f["q"].shape[0], heads * v_head])]
    out_info += [vi(o, dt, list(f["kc"].shape)) for o in outs[1:]]
    node = helper.make_node("PagedAttention", names, outs, name="n0", domain="com.microsoft",
                            num_heads=heads, kv_num_heads=kv, **attrs)
    graph = helper.make_graph([node], "paged", ins, out_info)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def rotary_caches(positions, half, dt):
    inv = 1.0 / 10000.0 ** (np.arange(half) / half)
    ang = np.arange(positions)[:, None] * inv[None, :]
    return np.cos(ang).astype(dt), np.sin(ang).astype(dt)


def make_feeds(rng, seqs, past, heads=4, kv=2, d=16, bs=4, nb=16, dt=np.float16, v_head=None,
               latent=False, rotary_half=None, positions=64, sink=False, qk_norm=False):
    """Sequences of seqs[i] new tokens after past[i] cached ones, each on its
    own random blocks; block-table entries past a sequence's end are -1."""
    dt = np.dtype(dt)
    dv = v_head or d
    tokens = sum(seqs)
    need = [-(-(p + s) // bs) for p, s in zip(past, seqs)]
    max_blocks = max(max(need), 1)
    free = list(rng.permutation(nb))
    table = np.full((len(seqs), max_blocks), -1, np.int32)
    for i, n in enumerate(need):
        for b in range(n):
            table[i, b] = free.pop()
    f = {
        "q": rng.standard_normal((tokens, heads * d)).astype(dt),
        "k": rng.standard_normal((tokens, kv * d)).astype(dt),
        "kc": rng.standard_normal((nb, bs, kv, d)).astype(dt),
        "cum": np.concatenate([[0], np.cumsum(seqs)]).astype(np.int32),
        "past": np.array(past, np.int32),
        "table": table,
    }
    if not latent:
        f["v"] = rng.standard_normal((tokens, kv * dv)).astype(dt)
        f["vc"] = rng.standard_normal((nb, bs, kv, dv)).astype(dt)
    if rotary_half:
        f["cos"], f["sin"] = rotary_caches(positions, rotary_half, dt)
    if sink:
        f["sink"] = rng.standard_normal(heads).astype(dt)
    if qk_norm:
        f["qn"] = (rng.random(d) + 0.5).astype(dt)
        f["kn"] = (rng.random(d) + 0.5).astype(dt)
    return f


def derived_slots(f):
    bs = f["kc"].shape[1]
    out = []
    for i in range(len(f["cum"]) - 1):
        for j in range(f["cum"][i + 1] - f["cum"][i]):
            p = int(f["past"][i]) + j
            out.append(int(f["table"][i, p // bs]) * bs + p % bs)
    return np.array(out, np.int32)


def ort_value(a):
    """An OrtValue over a's own buffer."""
    if a.dtype in ONNX_OF:
        return ort.OrtValue.ortvalue_from_numpy_with_onnx_type(a.view(np.uint16), ONNX_OF[a.dtype])
    return ort.OrtValue.ortvalue_from_numpy(a)


def run_bound(sess, f):
    """Runs with IOBinding over the arrays of f (updated in place where the
    node writes its caches); returns the outputs."""
    binding = sess.io_binding()
    keep = []
    for vi in sess.get_inputs():
        keep.append(ort_value(f[vi.name]))
        binding.bind_ortvalue_input(vi.name, keep[-1])
    outs = []
    for o in sess.get_outputs():
        outs.append(np.zeros(o.shape, f["q"].dtype))
        keep.append(ort_value(outs[-1]))
        binding.bind_ortvalue_output(o.name, keep[-1])
    sess.run_with_iobinding(binding)
    return outs


def close(got, want, tol):
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), atol=tol,
                               rtol=tol)


def check_separate(f, tol=5e-3):
    """Runs f on a 4-head, 2-kv-head node; output and caches match the reference."""
    want_y, want_kc, want_vc = reference(f, 4, 2)
    sess = korvane.session(paged_model(f, 4, 2))
    outs = run_bound(sess, f)
    close(outs[0], want_y, tol)
    close(f["kc"], want_kc, tol)
    close(f["vc"], want_vc, tol)


# ---- Cases -------------------------------------------------------------------------------

CASES = {
    # seqs, past, make_feeds extras, attributes
    "prefill-past-0": ([3, 2], [0, 0], {}, {}),
    "decode-over-history": ([1, 2, 1], [5, 17, 8], {}, {}),
    "block-size-16": ([2], [17], {"bs": 16, "nb": 4}, {}),
    "empty-sequence-between": ([2, 0, 3], [3, 9, 0], {}, {}),
    "mha-no-grouping": ([2, 1], [6, 4], {"kv": 4}, {}),
    "head-sink": ([2, 1], [5, 0], {"sink": True}, {}),
    "qk-norm-rotary": ([2, 1], [3, 7], {"qk_norm": True, "rotary_half": 4},
                       {"qk_norm_epsilon": 1e-5}),
    "rotary-interleaved": ([1, 2], [9, 0], {"rotary_half": 8}, {"rotary_interleaved": 1}),
    "rotary-offset": ([2, 1], [2, 5], {"rotary_half": 2}, {"rotary_offset": 8}),
    # Angles taken from row 1 drift by about position * 3e-4 in fp16.
    "rotary-far-position": ([2], [300], {"rotary_half": 8, "positions": 400, "nb": 96}, {}),
    "bf16": ([2, 1], [3, 6], {"dt": ml_dtypes.bfloat16, "rotary_half": 4}, {}),
    "scale": ([2], [4], {}, {"scale": 0.3}),
    "latent": ([2, 1], [5, 3], {"latent": True, "kv": 1, "d": 24, "v_head": 16,
                                "rotary_half": 4},
               {"v_head_size": 16, "scale": 0.2, "rotary_offset": 16}),
}


@pytest.mark.parametrize("name", CASES)
def test_matches_reference_and_updates_caches_in_place(name):
    seqs, past, extra, attrs = CASES[name]
    kv = extra.get("kv", 2)
    f = make_feeds(np.random.default_rng(len(name)), seqs, past, **extra)
    want_y, want_kc, want_vc = reference(
        f, 4, kv, latent="vc" not in f, v_head=extra.get("v_head"), scale=attrs.get("scale"),
        rotary_offset=attrs.get("rotary_offset", 0),
        interleaved=bool(attrs.get("rotary_interleaved")), eps=attrs.get("qk_norm_epsilon", 1e-6))
    sess = korvane.session(paged_model(f, 4, kv, **attrs))
    outs = run_bound(sess, f)
    korvane.assert_on_provider(sess, ["n0"])
    tol = 3e-2 if f["q"].dtype == ml_dtypes.bfloat16 else 5e-3
    close(outs[0], want_y, tol)
    # The caller's cache buffers hold the update; the cache outputs alias it.
    close(f["kc"], want_kc, tol)
    close(outs[1], want_kc, tol)
    if "vc" in f:
        close(f["vc"], want_vc, tol)
        close(outs[2], want_vc, tol)
    else:
        assert len(outs) == 2


def test_plain_run_updates_the_fed_arrays():
    f = make_feeds(np.random.default_rng(1), [2, 1], [3, 0])
    want_y, want_kc, want_vc = reference(f, 4, 2)
    sess = korvane.session(paged_model(f, 4, 2, cache_outputs=False))
    feeds = {k: f[k] for k in (i.name for i in sess.get_inputs())}
    (y,) = sess.run(None, feeds)
    close(y, want_y, 5e-3)
    close(feeds["kc"], want_kc, 5e-3)
    close(feeds["vc"], want_vc, 5e-3)


def test_slot_mapping_minus_one_skips_the_write_but_attends():
    f = make_feeds(np.random.default_rng(2), [3, 2], [2, 5])
    slots = derived_slots(f)
    slots[1] = -1  # second token of sequence 0
    slots[4] = -1  # last token of sequence 1
    f["slots"] = slots
    before = f["kc"].copy()
    check_separate(f)
    flat = f["kc"].reshape(-1, 2, 16)
    skipped = derived_slots(f)[[1, 4]]
    np.testing.assert_array_equal(flat[skipped], before.reshape(-1, 2, 16)[skipped])


def test_slot_mapping_places_rows_anywhere():
    f = make_feeds(np.random.default_rng(3), [2, 1], [0, 0], nb=6)
    f["slots"] = np.array([23, 0, 9], np.int32)  # not where the block table points
    check_separate(f)


def test_large_head_sink_drives_rows_to_zero():
    f = make_feeds(np.random.default_rng(4), [2, 1], [3, 0], sink=True)
    f["sink"] = np.full(4, 60.0, np.float16)
    sess = korvane.session(paged_model(f, 4, 2))
    outs = run_bound(sess, f)
    assert np.abs(outs[0].astype(np.float32)).max() < 1e-3


def test_no_new_tokens_gives_empty_output_and_leaves_caches():
    f = make_feeds(np.random.default_rng(5), [0, 0], [4, 2])
    f["q"], f["k"], f["v"] = (np.zeros((0, a.shape[1]), np.float16) for a in
                              (f["q"], f["k"], f["v"]))
    kc, vc = f["kc"].copy(), f["vc"].copy()
    sess = korvane.session(paged_model(f, 4, 2))
    outs = run_bound(sess, f)
    assert outs[0].shape == (0, 64)
    np.testing.assert_array_equal(f["kc"], kc)
    np.testing.assert_array_equal(f["vc"], vc)
    np.testing.assert_array_equal(outs[1], kc)


def _bad_table(f):
    f["table"][1, 0] = 99
    return "block_table[2] = 99 is outside [0, 16)"


def _unallocated_block(f):
    f["table"][0, 1] = -1  # the block a new token of sequence 0 goes to
    return "block_table[1] = -1 is outside [0, 16)"


def _slot_beyond_cache(f):
    f["slots"] = derived_slots(f)
    f["slots"][2] = 16 * 4
    return "slot_mapping[2] = 64 is outside the 64 cache slots"


def _slot_below_minus_one(f):
    f["slots"] = derived_slots(f)
    f["slots"][0] = -2
    return "slot_mapping[0] = -2 is outside the 64 cache slots"


def _bounds_beyond_tokens(f):
    f["cum"][-1] = 9
    return "is not a row range of the 5 tokens"


def _negative_past(f):
    f["past"][1] = -3
    return "past_seqlens[1] = -3 is out of range"


def _past_beyond_table(f):
    f["slots"] = derived_slots(f)
    f["past"][0] = 40
    return "past length 40 of sequence 0 needs 10 blocks of a 2-block table row"


@pytest.mark.parametrize("corrupt", [_bad_table, _unallocated_block, _slot_beyond_cache,
                                     _slot_below_minus_one, _bounds_beyond_tokens,
                                     _negative_past, _past_beyond_table],
                         ids=lambda c: c.__name__.strip("_"))
def test_out_of_range_metadata_fails_the_run_and_keeps_the_session(corrupt):
    good = make_feeds(np.random.default_rng(6), [3, 2], [2, 5])
    good["slots"] = derived_slots(good)
    bad = {k: v.copy() for k, v in good.items()}
    bad.pop("slots")
    text = corrupt(bad)
    if "slots" not in bad:
        good.pop("slots")
    sess = korvane.session(paged_model(good, 4, 2))
    kc = bad["kc"].copy()
    with pytest.raises(Exception, match="PagedAttention") as err:
        run_bound(sess, bad)
    assert text in str(err.value)
    # Nothing was written, and the same session still runs good metadata.
    np.testing.assert_array_equal(bad["kc"], kc)
    want_y, _, _ = reference(good, 4, 2)
    outs = run_bound(sess, good)
    close(outs[0], want_y, 5e-3)


def test_constant_caches_are_never_written():
    """Caches held as initializers cannot take the new rows: the run fails
    unless every token's slot is -1."""
    f = make_feeds(np.random.default_rng(7), [2, 1], [3, 0])
    f["slots"] = derived_slots(f)
    model = paged_model(f, 4, 2)
    graph = model.graph
    for name in ("kc", "vc"):
        graph.initializer.append(numpy_helper.from_array(f[name], name))
        graph.input.remove(next(i for i in graph.input if i.name == name))
    sess = korvane.session(model)
    feeds = {i.name: f[i.name] for i in sess.get_inputs()}
    with pytest.raises(Exception, match="cannot write back an immutable input"):
        sess.run(None, feeds)
    feeds["slots"] = np.full(3, -1, np.int32)
    y, kc, vc = sess.run(None, feeds)
    np.testing.assert_array_equal(kc, f["kc"])
    np.testing.assert_array_equal(vc, f["vc"])
    f["slots"] = feeds["slots"]
    close(y, reference(f, 4, 2)[0], 5e-3)
