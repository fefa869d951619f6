"""Linear-attention and state-space operators through the real ONNX Runtime,
compared with its CPU provider's com.microsoft kernels (TensorScatter with
its default-domain kernel): the update rules, decay layouts, windows, the
chunked long-sequence form, the decode form of CausalConvWithState and
TensorScatter's data-dependent write index."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

MS = "com.microsoft"
RNG = np.random.default_rng(5)


def model(op, inputs, outputs, initializers=(), domain=MS, opset=24, **attrs):
    """inputs / outputs: (name, onnx type, shape), "" for an absent slot."""
    init = {n for n, _ in initializers}
    node = helper.make_node(op, [i[0] for i in inputs], [o[0] for o in outputs], name="n0",
                            domain=domain, **attrs)
    graph = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs if n and n not in init],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs if n],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset),
                                                   helper.make_opsetid(MS, 1)])


def run(m, feeds, on_cpu=False):
    sess = korvane.session(m)
    (korvane.assert_on_cpu if on_cpu else korvane.assert_on_provider)(sess, ["n0"])
    return sess.run(None, feeds)


def compare(m, feeds, tol=1e-5, on_cpu=False):
    got = run(m, feeds, on_cpu)
    want = korvane.cpu_session(m).run(None, feeds)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_allclose(g.astype(np.float32), w.astype(np.float32), rtol=tol, atol=tol)
    return got


def windowed_reference(m, feeds, window, t, time_axes):
    """Outputs of a state_window node from ONNX Runtime's CPU kernels, which take
    only state_window 0: the output from the whole sequence, slot j of the window
    from the prefix that ends at step t - window + j (zeros before the sequence),
    every run starting from the newest past state."""
    m0 = onnx.ModelProto.FromString(m.SerializeToString())
    attrs = m0.graph.node[0].attribute
    keep = [a for a in attrs if a.name != "state_window"]
    del attrs[:]
    attrs.extend(keep)
    for vi in list(m0.graph.input) + list(m0.graph.output):
        vi.type.tensor_type.ClearField("shape")
    sess = korvane.cpu_session(m0)
    base = dict(feeds)
    if "past" in base:
        base["past"] = base["past"][-1]

    def prefix(n):
        f = {k: np.take(v, np.arange(n), axis=time_axes[k]) if k in time_axes else v
             for k, v in base.items()}
        return sess.run(None, f)

    out, last = prefix(t)
    slots = [prefix(t - window + j + 1)[1] if t - window + j >= 0 else np.zeros_like(last)
             for j in range(window)]
    return [out, np.stack(slots)]


def compare_windowed(m, feeds, window, t, time_axes, tol):
    got = run(m, feeds)
    want = windowed_reference(m, feeds, window, t, time_axes)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=tol, atol=tol)


F32 = (np.float32, T.FLOAT, 1e-5)
F16 = (np.float16, T.FLOAT16, 2e-3)


# ---- GatedAdd, LinearAttentionGate, GatedRMSNorm ------------------------------------------

@pytest.mark.parametrize("np_t,onnx_t,tol", [F32, F16])
def test_gated_add_equals_cpu(np_t, onnx_t, tol):
    m = model("GatedAdd", [("x", onnx_t, [2, 3, 8]), ("y", onnx_t, [2, 3, 8]),
                           ("g", onnx_t, [2, 3, 1])], [("o", onnx_t, [2, 3, 8])])
    feeds = {n: RNG.standard_normal(s).astype(np_t) for n, s in
             [("x", (2, 3, 8)), ("y", (2, 3, 8)), ("g", (2, 3, 1))]}
    compare(m, feeds, tol)


@pytest.mark.parametrize("np_t,onnx_t,tol", [F32, F16])
@pytest.mark.parametrize("with_beta", [True, False])
def test_linear_attention_gate_equals_cpu(np_t, onnx_t, tol, with_beta):
    outs = [("decay", onnx_t, [2, 3, 4])] + ([("beta", onnx_t, [2, 3, 4])] if with_beta else [])
    m = model("LinearAttentionGate", [("a", onnx_t, [2, 3, 4]), ("dt", T.FLOAT, [4]),
                                      ("ds", T.FLOAT, [4]), ("b", onnx_t, [2, 3, 4])], outs,
              [("dt", RNG.standard_normal(4).astype(np.float32)),
               ("ds", -np.exp(RNG.standard_normal(4)).astype(np.float32))])
    feeds = {"a": (RNG.standard_normal((2, 3, 4)) * 4).astype(np_t),
             "b": RNG.standard_normal((2, 3, 4)).astype(np_t)}
    compare(m, feeds, tol)


@pytest.mark.parametrize("np_t,onnx_t,tol", [F32, F16])
@pytest.mark.parametrize("eps", [None, 0.1])
def test_gated_rms_norm_groups_equal_cpu(np_t, onnx_t, tol, eps):
    attrs = {} if eps is None else {"epsilon": eps}
    m = model("GatedRMSNorm", [("x", onnx_t, [2, 3, 12]), ("s", onnx_t, [4]),
                               ("g", onnx_t, [2, 3, 12])], [("y", onnx_t, [2, 3, 12])],
              [("s", RNG.standard_normal(4).astype(np_t))], **attrs)
    x = RNG.standard_normal((2, 3, 12)).astype(np_t) * 0.05
    x[0, 0, :4] *= 40  # groups normalize on their own
    compare(m, {"x": x, "g": RNG.standard_normal((2, 3, 12)).astype(np_t)}, tol)


@pytest.mark.parametrize("activation", [None, "silu", "swish", "sigmoid"])
def test_gated_rms_norm_activation_equals_cpu(activation):
    attrs = {"epsilon": 1e-6} | ({} if activation is None else {"activation": activation})
    m = model("GatedRMSNorm", [("x", T.FLOAT, [2, 3, 16]), ("s", T.FLOAT, [16]),
                               ("g", T.FLOAT, [2, 3, 16])], [("y", T.FLOAT, [2, 3, 16])],
              [("s", RNG.standard_normal(16).astype(np.float32))], **attrs)
    compare(m, {"x": RNG.standard_normal((2, 3, 16)).astype(np.float32),
                "g": (RNG.standard_normal((2, 3, 16)) * 3).astype(np.float32)})


# ---- CausalConvWithState ---------------------------------------------------------------------

def conv_model(b, c, t, k, bias, past, window=0, onnx_t=T.FLOAT, np_t=np.float32, **attrs):
    state = ([window] if window else []) + [b, c, k - 1]
    ins = [("x", onnx_t, [b, c, t]), ("w", onnx_t, [c, 1, k]),
           ("bias" if bias else "", onnx_t, [c]), ("past" if past else "", onnx_t, state)]
    while not ins[-1][0]:
        ins.pop()
    inits = [("w", RNG.standard_normal((c, 1, k)).astype(np_t))]
    if bias:
        inits.append(("bias", RNG.standard_normal(c).astype(np_t)))
    attrs = dict(attrs, **({"state_window": window} if window else {}))
    m = model("CausalConvWithState", ins,
              [("y", onnx_t, [b, c, t]), ("present", onnx_t, state)], inits, **attrs)
    feeds = {"x": RNG.standard_normal((b, c, t)).astype(np_t)}
    if past:
        feeds["past"] = RNG.standard_normal(state).astype(np_t)
    return m, feeds


CONV = [
    # b, c, t, k, bias, past, window, attrs
    (2, 3, 5, 4, True, True, 0, {}),
    (2, 3, 1, 4, False, True, 0, {}),           # decode form: [x, w, "", past]
    (1, 4, 6, 3, True, False, 0, {"activation": "silu"}),
    (1, 4, 6, 3, False, True, 0, {"activation": "swish"}),
    (2, 3, 5, 1, True, False, 0, {}),
    (2, 3, 2, 3, True, True, 3, {}),
    (1, 2, 7, 4, False, True, 4, {"activation": "silu"}),
]


@pytest.mark.parametrize("b,c,t,k,bias,past,window,attrs", CONV)
def test_causal_conv_equals_cpu(b, c, t, k, bias, past, window, attrs):
    m, feeds = conv_model(b, c, t, k, bias, past, window, **attrs)
    if window:
        compare_windowed(m, feeds, window, t, {"x": 2}, 1e-5)
    else:
        compare(m, feeds)


def test_causal_conv_half_precision_equals_cpu():
    m, feeds = conv_model(2, 3, 5, 4, True, True, onnx_t=T.FLOAT16, np_t=np.float16)
    compare(m, feeds, 2e-3)


def test_dilated_causal_conv_stays_on_cpu():
    m, feeds = conv_model(1, 3, 5, 3, True, False, dilation=2)
    compare(m, feeds, on_cpu=True)


# ---- LinearAttention -----------------------------------------------------------------------

def la_model(b, t, hq, hkv, dk, dv, rule, decay="head", beta="head", past=False, window=0,
             hk=None, onnx_t=T.FLOAT, np_t=np.float32, **attrs):
    hk = hk or hkv
    state = ([window] if window else []) + [b, hkv, dk, dv]
    ins = [("q", onnx_t, [b, t, hq * dk]), ("k", onnx_t, [b, t, hk * dk]),
           ("v", onnx_t, [b, t, hkv * dv]), ("past" if past else "", onnx_t, state)]
    feeds = {"q": RNG.standard_normal((b, t, hq * dk)).astype(np_t),
             "k": (RNG.standard_normal((b, t, hk * dk)) / np.sqrt(dk)).astype(np_t),
             "v": RNG.standard_normal((b, t, hkv * dv)).astype(np_t)}
    if past:
        feeds["past"] = (RNG.standard_normal(state) * 0.3).astype(np_t)
    if rule in ("gated", "gated_delta"):
        width = hkv if decay == "head" else hkv * dk
        ins.append(("decay", onnx_t, [b, t, width]))
        feeds["decay"] = (-np.abs(RNG.standard_normal((b, t, width))) * 0.3).astype(np_t)
    elif rule == "delta":
        ins.append(("", onnx_t, [1]))
    if rule in ("delta", "gated_delta"):
        width = hkv if beta == "head" else 1
        ins.append(("beta", onnx_t, [b, t, width]))
        feeds["beta"] = (1 / (1 + np.exp(-RNG.standard_normal((b, t, width))))).astype(np_t)
    while not ins[-1][0]:
        ins.pop()
    attrs = dict(attrs, **({"state_window": window} if window else {}))
    m = model("LinearAttention", ins,
              [("o", onnx_t, [b, t, max(hq, hkv) * dv]), ("present", onnx_t, state)],
              q_num_heads=hq, kv_num_heads=hkv, update_rule=rule, **attrs)
    return m, feeds


LA = [
    # b, t, hq, hkv, dk, dv, rule, extra
    (2, 5, 2, 2, 4, 3, "linear", {}),
    (1, 4, 2, 2, 4, 4, "gated", {"past": True}),
    (1, 4, 2, 2, 4, 4, "gated", {"decay": "dim"}),
    (2, 3, 2, 2, 4, 4, "delta", {"beta": "one"}),
    (2, 6, 2, 2, 4, 3, "gated_delta", {"past": True}),
    (1, 6, 2, 2, 4, 3, "gated_delta", {"decay": "dim", "beta": "one"}),
    (1, 4, 4, 2, 4, 4, "gated_delta", {}),            # query heads share state heads
    (1, 4, 2, 4, 4, 4, "gated_delta", {}),            # state heads share query heads
    (1, 4, 4, 4, 4, 4, "gated_delta", {"hk": 2}),     # key heads repeated
    (1, 4, 2, 2, 4, 4, "gated_delta", {"scale": 0.7}),
    (1, 4, 2, 2, 4, 4, "gated_delta", {"window": 3, "past": True}),
    (1, 2, 2, 2, 4, 4, "gated_delta", {"window": 4}),
    (1, 5, 2, 2, 4, 4, "linear", {"window": 2}),
]


@pytest.mark.parametrize("b,t,hq,hkv,dk,dv,rule,extra", LA)
def test_linear_attention_equals_cpu(b, t, hq, hkv, dk, dv, rule, extra):
    m, feeds = la_model(b, t, hq, hkv, dk, dv, rule, **extra)
    window = extra.get("window", 0)
    if window:
        axes = {k: 1 for k in ("q", "k", "v", "decay", "beta")}
        compare_windowed(m, feeds, window, t, axes, 1e-4)
    else:
        compare(m, feeds, 1e-4)


@pytest.mark.parametrize("t", [64, 65, 130])
def test_chunked_gated_delta_equals_cpu(t):
    # T > 64 takes the chunked form, T = 64 the step-by-step one.
    m, feeds = la_model(1, t, 2, 2, 8, 8, "gated_delta", past=True)
    compare(m, feeds, 2e-4)


def test_chunked_and_recurrent_forms_agree():
    # A per-dimension decay that is equal across d_k is the per-head decay, but it keeps
    # the node on the step-by-step form.
    b, t, h, dk, dv = 1, 65, 2, 4, 4
    head, feeds = la_model(b, t, h, h, dk, dv, "gated_delta", past=True)
    dim, _ = la_model(b, t, h, h, dk, dv, "gated_delta", decay="dim", past=True)
    dim_feeds = dict(feeds, decay=np.repeat(feeds["decay"], dk, axis=2))
    chunked = run(head, feeds)
    recurrent = run(dim, dim_feeds)
    for a, r in zip(chunked, recurrent):
        np.testing.assert_allclose(a, r, rtol=2e-4, atol=2e-4)


def test_linear_attention_half_precision_equals_cpu():
    m, feeds = la_model(1, 4, 2, 2, 4, 4, "gated_delta", onnx_t=T.FLOAT16, np_t=np.float16)
    compare(m, feeds, 5e-3)


# ---- TensorScatter ---------------------------------------------------------------------------

def ts_model(cache, upd, indices, mode="linear", const=None, **attrs):
    ins = [("past", T.FLOAT, cache), ("upd", T.FLOAT, upd)]
    inits = []
    if indices:
        ins.append(("idx", T.INT64, [cache[0]]))
        if const is not None:
            inits.append(("idx", np.array(const, np.int64)))
    return model("TensorScatter", ins, [("out", T.FLOAT, cache)], inits, domain="", mode=mode,
                 **attrs)


@pytest.mark.parametrize("mode", ["linear", "circular"])
def test_tensor_scatter_without_indices_writes_at_start(mode):
    m = ts_model([1, 8, 3], [1, 3, 3], False, mode)
    feeds = {"past": RNG.standard_normal((1, 8, 3)).astype(np.float32),
             "upd": RNG.standard_normal((1, 3, 3)).astype(np.float32)}
    (out,) = compare(m, feeds)
    np.testing.assert_array_equal(out[:, :3], feeds["upd"])


def test_tensor_scatter_circular_wraps():
    m = ts_model([1, 8, 2], [1, 3, 2], True, "circular", const=[6])
    feeds = {"past": RNG.standard_normal((1, 8, 2)).astype(np.float32),
             "upd": RNG.standard_normal((1, 3, 2)).astype(np.float32)}
    (out,) = compare(m, feeds)
    np.testing.assert_array_equal(out[0, [6, 7, 0]], feeds["upd"][0])


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, an offset in range


@pytest.mark.parametrize("at, ok", [
    (0, True), (5, True), (6, False), (-1, False), (BIG, False), (-BIG, False)])
def test_tensor_scatter_write_index_range(at, ok):
    # A 3-row update fits an 8-row cache at offsets [0, 5].
    m = ts_model([1, 2, 8, 3], [1, 2, 3, 3], True, axis=2)
    feeds = {"past": RNG.standard_normal((1, 2, 8, 3)).astype(np.float32),
             "upd": RNG.standard_normal((1, 2, 3, 3)).astype(np.float32),
             "idx": np.array([at], np.int64)}
    korvane.assert_index_range(m, feeds, "write_indices", 0, 5, ok)


@pytest.mark.parametrize("window", [0, 3])
def test_linear_attention_empty_sequence_keeps_state(window):
    m, _ = la_model(1, 1, 2, 2, 4, 4, "gated_delta", past=True, window=window)
    for vi in m.graph.input:
        if vi.name != "past":
            vi.type.tensor_type.shape.dim[1].dim_param = "T"
    m.graph.output[0].type.tensor_type.shape.dim[1].dim_param = "T"
    state = ([window] if window else []) + [1, 2, 4, 4]
    past = RNG.standard_normal(state).astype(np.float32)
    feeds = {"q": np.zeros((1, 0, 8), np.float32), "k": np.zeros((1, 0, 8), np.float32),
             "v": np.zeros((1, 0, 8), np.float32), "decay": np.zeros((1, 0, 2), np.float32),
             "beta": np.zeros((1, 0, 2), np.float32), "past": past}
    out, present = run(m, feeds)
    assert out.shape == (1, 0, 8)
    np.testing.assert_array_equal(present, past)
