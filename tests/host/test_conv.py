"""Conv, ConvTranspose, DeformConv and the pools through the real ONNX Runtime:
forms the backend tests leave out (compared with the CPU provider) and guarded
attribute values."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane
from support.korvane import assert_matches_cpu, one_node

NP = {T.FLOAT: np.float32, T.FLOAT16: np.float16}


# ---- Conv, ConvTranspose ----------------------------------------------------------------

CONV = [
    # (x shape fed, x shape declared, w shape, bias, attributes)
    ([2, 4, 10], None, [6, 2, 3], True, dict(group=2, strides=[2], pads=[1, 1], dilations=[2])),
    ([1, 3, 9], None, [4, 3, 4], False, dict(auto_pad="SAME_UPPER", strides=[2])),
    ([1, 2, 8], None, [2, 2, 2], True, dict(auto_pad="SAME_LOWER")),
    ([1, 2, 7], None, [3, 2, 3], False, dict(pads=[2, 0])),
    ([1, 1, 4, 4], None, [1, 1, 3, 3], False, dict(auto_pad="SAME_LOWER", strides=[2, 2])),
    ([1, 4, 6, 5], None, [4, 1, 3, 2], True, dict(group=4, dilations=[2, 1], pads=[0, 1, 0, 1])),
    ([2, 3, 7, 6], None, [5, 3, 3, 3], True, dict(pads=[1, 0, 2, 1], strides=[2, 1])),
    ([1, 2, 5, 5], None, [4, 2, 2, 2], False, dict(auto_pad="VALID", kernel_shape=[2, 2])),
    ([2, 3, 7, 5], ["N", 3, "H", "W"], [4, 3, 3, 3], True,
     dict(auto_pad="SAME_UPPER", strides=[2, 2])),
]


def conv_model(op, x_shape, x_decl, w_shape, bias, attrs, onnx_t=T.FLOAT, m_dim=0):
    inputs = [("x", onnx_t, x_decl or x_shape), ("w", onnx_t, w_shape)]
    if bias:
        inputs.append(("b", onnx_t, [w_shape[m_dim]]))
    rank = len(x_shape)
    return one_node(op, inputs, [("y", onnx_t, [None] * rank)], **attrs)


def conv_feeds(x_shape, w_shape, bias, np_t=np.float32, m_dim=0, seed=2):
    rng = np.random.default_rng(seed)
    feeds = {"x": rng.standard_normal(x_shape).astype(np_t),
             "w": rng.standard_normal(w_shape).astype(np_t)}
    if bias:
        feeds["b"] = rng.standard_normal([w_shape[m_dim]]).astype(np_t)
    return feeds


@pytest.mark.parametrize("x_shape,x_decl,w_shape,bias,attrs", CONV,
                         ids=[str(i) for i in range(len(CONV))])
def test_conv_forms_match_cpu(x_shape, x_decl, w_shape, bias, attrs):
    m = conv_model("Conv", x_shape, x_decl, w_shape, bias, attrs)
    assert_matches_cpu(m, conv_feeds(x_shape, w_shape, bias), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("w_shape,attrs", [
    ([64, 32, 3, 3], dict(pads=[1, 1, 1, 1])),
    ([64, 32, 1, 1], {}),
    ([48, 32, 3, 3], dict(strides=[2, 2], pads=[0, 1, 2, 1], dilations=[1, 2])),
    ([64, 16, 3, 3], dict(group=2, pads=[1, 1, 1, 1])),
    ([32, 1, 3, 3], dict(group=32, pads=[1, 1, 1, 1])),
    ([64, 1, 5, 5], dict(group=32, pads=[2, 1, 2, 2], strides=[2, 2])),
], ids=["im2col", "pointwise", "strided", "grouped", "depthwise",
        "depthwise 5x5, stride 2, multiplier 2"])
def test_large_conv_matches_cpu_on_the_intra_op_pool(monkeypatch, threads, w_shape, attrs):
    # Big enough that the kernel spreads over ONNX Runtime's pool from MLX's
    # worker thread; one thread is the serial form. X is the graph's NCHW
    # input, read by the kernel in place.
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    x_shape = [2, 32, 40, 40]
    model = conv_model("Conv", x_shape, None, w_shape, True, attrs)
    assert_matches_cpu(model, conv_feeds(x_shape, w_shape, True), rtol=1e-4, atol=1e-4)


def test_conv_half_matches_cpu():
    x, w = [1, 3, 8, 8], [4, 3, 3, 3]
    m = conv_model("Conv", x, None, w, True, dict(pads=[1, 1, 1, 1]), onnx_t=T.FLOAT16)
    assert_matches_cpu(m, conv_feeds(x, w, True, np.float16), rtol=2e-2, atol=2e-2)


def conv_chain_model(onnx_t, np_t, rng):
    """Convolutions of every group form (1, 2, C, C with a multiplier) in one
    fused subgraph with initializer weights, between element-wise nodes, a
    residual Add, a pool and a BatchNormalization; an intermediate is also a
    graph output."""
    from onnx import helper, numpy_helper
    convs = [  # (name, input, cin, cout, k, group, attributes)
        ("full", "x", 4, 8, 3, 1, dict(pads=[1, 1, 1, 1])),
        ("dw", "r0", 8, 8, 3, 8, dict(pads=[1, 0, 1, 2], strides=[2, 2])),
        ("grouped", "s1", 8, 8, 3, 2, dict(pads=[2, 2, 2, 2], dilations=[2, 2])),
        ("mult", "p3", 8, 16, 3, 8, dict(pads=[1, 1, 1, 1])),
    ]
    inits, nodes = [], []
    for name, src, cin, cout, k, group, attrs in convs:
        w = (rng.standard_normal((cout, cin // group, k, k)) / k).astype(np_t)
        inits += [numpy_helper.from_array(w, f"w_{name}"),
                  numpy_helper.from_array(rng.standard_normal(cout).astype(np_t), f"b_{name}")]
        nodes.append(helper.make_node("Conv", [src, f"w_{name}", f"b_{name}"], [f"c_{name}"],
                                      name=name, group=group, **attrs))
    for name, v in (("scale", 1 + rng.random(8)), ("bias", rng.standard_normal(8)),
                    ("mean", rng.standard_normal(8)), ("var", 1 + rng.random(8))):
        inits.append(numpy_helper.from_array(v.astype(np_t), name))
    nodes[1:1] = [helper.make_node("Relu", ["c_full"], ["r0"], name="relu")]
    nodes[3:3] = [helper.make_node("Sigmoid", ["c_dw"], ["g1"], name="sig"),
                  helper.make_node("Mul", ["c_dw", "g1"], ["s1"], name="silu")]
    nodes[6:6] = [helper.make_node("Add", ["c_grouped", "s1"], ["a2"], name="residual"),
                  helper.make_node("BatchNormalization", ["a2", "scale", "bias", "mean", "var"],
                                   ["n2"], name="bn"),
                  helper.make_node("MaxPool", ["n2"], ["p3"], name="pool", kernel_shape=[2, 2],
                                   pads=[0, 0, 1, 1])]
    nodes.append(helper.make_node("GlobalAveragePool", ["c_mult"], ["y"], name="gap"))
    graph = helper.make_graph(
        nodes, "chain", [helper.make_tensor_value_info("x", onnx_t, [2, 4, 9, 9])],
        [helper.make_tensor_value_info("y", onnx_t, [2, 16, 1, 1]),
         helper.make_tensor_value_info("c_dw", onnx_t, [2, 8, 5, 5]),
         helper.make_tensor_value_info("c_mult", onnx_t, [2, 16, 5, 5])], initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


@pytest.mark.parametrize("onnx_t,tol", [(T.FLOAT, 1e-4), (T.FLOAT16, 3e-2)])
def test_conv_chain_of_every_group_form_matches_cpu(onnx_t, tol):
    rng = np.random.default_rng(5)
    np_t = NP[onnx_t]
    m = conv_chain_model(onnx_t, np_t, rng)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, [n.name for n in m.graph.node])
    cpu = korvane.cpu_session(m)
    for _ in range(2):  # the second run takes the weights prepared by the first
        feeds = {"x": rng.standard_normal((2, 4, 9, 9)).astype(np_t)}
        for g, w in zip(sess.run(None, feeds), cpu.run(None, feeds)):
            assert g.shape == w.shape and g.dtype == w.dtype
            np.testing.assert_allclose(g.astype(np.float64), w.astype(np.float64), rtol=tol,
                                       atol=tol)


CONV_TRANSPOSE = [
    ([1, 4, 3, 3], None, [4, 2, 3, 3], True,
     dict(strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 1])),
    ([2, 3, 4, 5], ["N", 3, 4, 5], [3, 2, 2, 3], False, dict(pads=[0, 1, 0, 1], strides=[1, 2])),
    ([1, 2, 3, 3], None, [2, 3, 3, 3], True, dict(strides=[3, 2], output_padding=[2, 1])),
]


@pytest.mark.parametrize("x_shape,x_decl,w_shape,bias,attrs", CONV_TRANSPOSE,
                         ids=[str(i) for i in range(len(CONV_TRANSPOSE))])
def test_conv_transpose_forms_match_cpu(x_shape, x_decl, w_shape, bias, attrs):
    m = conv_model("ConvTranspose", x_shape, x_decl, w_shape, bias, attrs, m_dim=1)
    assert_matches_cpu(m, conv_feeds(x_shape, w_shape, bias, m_dim=1), rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("x_shape,attrs,text", [
    # A stride cut to 32 bits would be 0: MLX's output-size division traps.
    ([1, 2, 8], dict(strides=[2 ** 32]), "MLX: Conv strides must hold 1 values in [1, 2147483647]"),
    ([1, 2, 0], dict(), "Conv: non-positive spatial dim at trace time: [1, 2, 0]"),
])
def test_conv_fails_the_run_instead_of_trapping(x_shape, attrs, text):
    m = one_node("Conv", [("x", T.FLOAT, [1, 2, "L"]), ("w", T.FLOAT, [3, 2, 1])],
                 [("y", T.FLOAT, None)], **attrs)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(Exception, match=text.replace("[", r"\[").replace("]", r"\]")):
        sess.run(None, {"x": np.ones(x_shape, np.float32), "w": np.ones([3, 2, 1], np.float32)})


# ---- Global pools ---------------------------------------------------------------------------

@pytest.mark.parametrize("op,onnx_t,attrs", [
    ("GlobalLpPool", T.FLOAT, dict(p=1)),
    ("GlobalLpPool", T.FLOAT, dict()),
    ("GlobalLpPool", T.FLOAT, dict(p=3)),
    ("GlobalLpPool", T.FLOAT16, dict(p=2)),
    ("GlobalAveragePool", T.FLOAT16, dict()),
    ("GlobalMaxPool", T.FLOAT, dict()),
])
def test_global_pools_match_cpu(op, onnx_t, attrs):
    m = one_node(op, [("x", onnx_t, ["N", 3, 4, 5])], [("y", onnx_t, ["N", 3, 1, 1])], **attrs)
    x = np.random.default_rng(3).standard_normal([2, 3, 4, 5]).astype(NP[onnx_t])
    tol = 1e-2 if onnx_t == T.FLOAT16 else 1e-5
    assert_matches_cpu(m, {"x": x}, rtol=tol, atol=tol)


# ---- AveragePool, MaxPool, LpPool --------------------------------------------------------

POOLS = [
    ("MaxPool", T.FLOAT, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    ("MaxPool", T.FLOAT16, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 1])),
    ("MaxPool", T.FLOAT, dict(kernel_shape=[2, 3], auto_pad="SAME_LOWER", strides=[2, 2])),
    ("AveragePool", T.FLOAT, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    ("AveragePool", T.FLOAT, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)),
    ("AveragePool", T.FLOAT, dict(kernel_shape=[2, 2], pads=[0, 0, 1, 1], strides=[2, 2])),
    ("AveragePool", T.FLOAT16, dict(kernel_shape=[3, 2], pads=[2, 1, 0, 1])),
    ("AveragePool", T.FLOAT, dict(kernel_shape=[3, 3], auto_pad="SAME_UPPER", strides=[2, 2])),
    ("LpPool", T.FLOAT, dict(kernel_shape=[2, 2], p=1)),
    ("LpPool", T.FLOAT, dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2])),
    ("LpPool", T.FLOAT, dict(kernel_shape=[2, 3], p=3, pads=[0, 1, 1, 0])),
]


@pytest.mark.parametrize("op,onnx_t,attrs", POOLS, ids=[str(i) for i in range(len(POOLS))])
def test_windowed_pools_match_cpu(op, onnx_t, attrs):
    # Spatial dims are dynamic for the pools that allow it: pads come from the
    # runtime shape.
    dims = [2, 3, 7, 6] if op == "LpPool" else ["N", 3, "H", "W"]
    m = one_node(op, [("x", T.FLOAT, dims)], [("y", T.FLOAT, None)], **attrs)
    x = np.random.default_rng(4).standard_normal([2, 3, 7, 6]).astype(np.float32)
    if onnx_t == T.FLOAT:
        assert_matches_cpu(m, {"x": x})
        return
    # Half precision against the CPU provider's float32 result on the same values.
    mh = one_node(op, [("x", onnx_t, dims)], [("y", onnx_t, None)], **attrs)
    xh = x.astype(np.float16)
    sess = korvane.session(mh)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": xh})
    (want,) = korvane.cpu_session(m).run(None, {"x": xh.astype(np.float32)})
    assert got.dtype == np.float16
    np.testing.assert_allclose(got.astype(np.float32), want, rtol=1e-2, atol=1e-2)


@pytest.mark.parametrize("attrs,text", [
    # The window view reads unchecked: a window beyond the padded input fails.
    (dict(kernel_shape=[3, 3]),
     "MLX: Pool padded spatial shape [2, 5] is smaller than kernel [3, 3]"),
    (dict(kernel_shape=[3, 3], auto_pad="FOO"), "Pool: unsupported auto_pad 'FOO'"),
])
def test_pool_fails_the_run_when_runtime_shapes_do_not_fit(attrs, text):
    m = one_node("MaxPool", [("x", T.FLOAT, [1, 1, "H", "W"])], [("y", T.FLOAT, None)], **attrs)
    try:
        sess = korvane.session(m)
    except Exception as e:  # ONNX Runtime itself may refuse the attribute
        assert "auto_pad" in attrs, e
        return
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(Exception, match=text.replace("[", r"\[").replace("]", r"\]")):
        sess.run(None, {"x": np.ones([1, 1, 2, 5], np.float32)})


# ---- DeformConv --------------------------------------------------------------------------

def deform_model(x, w, off, bias=False, mask=False, **attrs):
    inputs = [("x", T.FLOAT, x), ("w", T.FLOAT, w), ("offset", T.FLOAT, off)]
    if bias or mask:
        inputs.append(("b", T.FLOAT, [w[0]]) if bias else ("", T.FLOAT, None))
    if mask:
        inputs.append(("mask", T.FLOAT, [off[0], off[1] // 2, off[2], off[3]]))
    y = [x[0], w[0], off[2], off[3]]
    return one_node("DeformConv", inputs, [("y", T.FLOAT, y)], opset=22, **attrs)


def test_deform_conv_matches_cpu_with_groups_mask_and_bias():
    rng = np.random.default_rng(5)
    x, w, off = [2, 4, 7, 6], [6, 2, 3, 2], [2, 2 * 2 * 6, 4, 5]
    m = deform_model(x, w, off, bias=True, mask=True, group=2, offset_group=2, strides=[2, 1],
                     pads=[1, 0, 1, 1], dilations=[1, 2])
    feeds = {"x": rng.standard_normal(x).astype(np.float32),
             "w": rng.standard_normal(w).astype(np.float32),
             "offset": (3 * rng.standard_normal(off)).astype(np.float32),
             "b": rng.standard_normal([6]).astype(np.float32),
             "mask": rng.random([2, 12, 4, 5]).astype(np.float32)}
    assert_matches_cpu(m, feeds, rtol=1e-4, atol=1e-4)


def test_deform_conv_with_zero_offsets_is_a_convolution():
    rng = np.random.default_rng(6)
    x, w = rng.standard_normal([1, 3, 5, 5]).astype(np.float32), \
        rng.standard_normal([4, 3, 3, 3]).astype(np.float32)
    m = deform_model([1, 3, 5, 5], [4, 3, 3, 3], [1, 18, 5, 5], pads=[1, 1, 1, 1])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, {"x": x, "w": w, "offset": np.zeros([1, 18, 5, 5], np.float32)})
    conv = korvane.one_node("Conv", [("x", T.FLOAT, [1, 3, 5, 5]), ("w", T.FLOAT, [4, 3, 3, 3])],
                            [("y", T.FLOAT, None)], pads=[1, 1, 1, 1])
    (want,) = korvane.cpu_session(conv).run(None, {"x": x, "w": w})
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def test_deform_conv_offsets_far_outside_read_nothing():
    # Offsets are model data: infinite, NaN and huge positions must neither
    # read outside X nor poison the sum; they contribute 0, leaving the bias.
    far = np.array([np.inf, -np.inf, np.nan, 1e30, -1e30, 2.0 ** 31, -100.0, 7e9],
                   np.float32)
    off = np.resize(far, [1, 8, 2, 2]).astype(np.float32)
    m = deform_model([1, 1, 3, 3], [1, 1, 2, 2], [1, 8, 2, 2], bias=True)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    b = np.array([0.5], np.float32)
    (got,) = sess.run(None, {"x": np.ones([1, 1, 3, 3], np.float32),
                             "w": np.ones([1, 1, 2, 2], np.float32), "offset": off, "b": b})
    np.testing.assert_array_equal(got, np.full([1, 1, 2, 2], 0.5, np.float32))
