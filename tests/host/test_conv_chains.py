"""Chains of Conv and element-wise nodes through the real ONNX Runtime, where
the element-wise work runs on channels-last results (per-channel and scalar
operands, residual Adds, Clip, Where, PRelu) and a constant BatchNormalization
is folded into the Conv before it; compared with the CPU provider."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane
from support.korvane import assert_matches_cpu, one_node

RNG = np.random.default_rng(7)
C = 12  # above one 8-wide vector, not a multiple of it


def rand(*shape, scale=1.0):
    return (RNG.standard_normal(shape) * scale).astype(np.float32)


def conv(name, x, y, cin, cout, k=1, bias=True):
    pads = [k // 2] * 4
    inits = [(f"{name}_w", rand(cout, cin, k, k, scale=0.3))]
    ins = [x, f"{name}_w"]
    if bias:
        inits.append((f"{name}_b", rand(cout)))
        ins.append(f"{name}_b")
    return helper.make_node("Conv", ins, [y], name=name, pads=pads), inits


def batch_norm(name, x, y, c):
    inits = [(f"{name}_s", rand(c)), (f"{name}_b", rand(c)), (f"{name}_m", rand(c)),
             (f"{name}_v", np.abs(rand(c)) + 0.5)]
    node = helper.make_node("BatchNormalization", [x] + [n for n, _ in inits], [y], name=name,
                            epsilon=1e-3)
    return node, inits


def model(parts, outputs, x_shape, opset=17):
    nodes, inits = [], []
    for n, i in parts:
        nodes.append(n)
        inits += i
    graph = helper.make_graph(
        nodes, "chain", [helper.make_tensor_value_info("x", T.FLOAT, x_shape)],
        [helper.make_tensor_value_info(o, T.FLOAT, None) for o in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in inits])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def names(parts):
    return [n.name for n, _ in parts]


def node(op, ins, outs, name, inits=(), **attrs):
    return helper.make_node(op, ins, outs, name=name, **attrs), list(inits)


X = [1, 5, 9, 11]


def feeds():
    return {"x": rand(*X)}


def conv_bn_prelu_conv(bias):
    return [conv("c0", "x", "a", 5, C, k=3, bias=bias), batch_norm("bn", "a", "b", C),
            node("PRelu", ["b", "slope"], ["p"], "pr", [("slope", rand(C, 1, 1, scale=0.2))]),
            conv("c1", "p", "y", C, 7)]


@pytest.mark.parametrize("bias", [True, False])
def test_conv_batchnorm_prelu_conv_matches_cpu(bias):
    parts = conv_bn_prelu_conv(bias)
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


def test_batchnorm_fold_gives_the_unfolded_numbers():
    # With the Conv's output also a graph output, nothing folds: both runs
    # agree with the CPU provider and with each other.
    parts = conv_bn_prelu_conv(True)
    f = feeds()
    folded = model(parts, ["y"], X)
    unfolded = model(parts, ["y", "a"], X)
    assert_matches_cpu(folded, f, rtol=1e-4, atol=1e-4, node_names=names(parts))
    assert_matches_cpu(unfolded, f, rtol=1e-4, atol=1e-4, node_names=names(parts))
    from support.korvane import session
    y_folded = session(folded).run(["y"], f)[0]
    y_unfolded = session(unfolded).run(["y"], f)[0]
    np.testing.assert_allclose(y_folded, y_unfolded, rtol=1e-5, atol=1e-5)


def test_batchnorm_after_a_conv_read_twice_is_not_folded():
    parts = [conv("c0", "x", "a", 5, C), batch_norm("bn", "a", "b", C),
             node("Add", ["a", "b"], ["y"], "add")]
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


@pytest.mark.parametrize("shape", [[1, C, 1, 1], [C, 1, 1], [1]])
def test_conv_mul_conv_with_a_small_operand_matches_cpu(shape):
    parts = [conv("c0", "x", "a", 5, C), node("Mul", ["a", "s"], ["m"], "mul", [("s", rand(*shape))]),
             conv("c1", "m", "y", C, 6)]
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


def test_residual_add_relu_matches_cpu():
    parts = [conv("c0", "x", "a", 5, C), node("Relu", ["a"], ["r"], "relu"),
             conv("c1", "r", "b", C, C, k=3), node("Add", ["a", "b"], ["s"], "add"),
             node("Div", ["s", "d"], ["q"], "div", [("d", rand(C, 1, 1))]),
             node("Max", ["q", "a"], ["y"], "max")]
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


@pytest.mark.parametrize("lo,hi", [(-0.5, 0.75), (0.5, -0.5), (None, 0.3), (-0.2, None)])
def test_conv_clip_matches_cpu(lo, hi):
    inits = [(n, np.array(v, np.float32)) for n, v in (("lo", lo), ("hi", hi)) if v is not None]
    ins = ["a", "lo" if lo is not None else "", "hi" if hi is not None else ""]
    parts = [conv("c0", "x", "a", 5, C), node("Clip", ins, ["y"], "clip", inits)]
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


def test_conv_where_leaky_relu_matches_cpu():
    parts = [conv("c0", "x", "a", 5, C), node("Greater", ["a", "z"], ["g"], "gt",
                                             [("z", np.zeros((), np.float32))]),
             node("Where", ["g", "a", "alt"], ["w"], "where", [("alt", rand(C, 1, 1))]),
             node("LeakyRelu", ["w"], ["y"], "leaky", alpha=0.1)]
    assert_matches_cpu(model(parts, ["y"], X), feeds(), rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


SPECIAL = np.array([np.nan, -np.inf, np.inf, 0.0, -0.0, -2.0, 3.0, np.nan, 1.0], np.float32)


@pytest.mark.parametrize("op", ["Max", "Min", "Div", "Pow", "Sub"])
def test_special_values_match_cpu(op):
    a = np.tile(SPECIAL, 3).reshape(3, 9)
    b = np.repeat(SPECIAL[[0, 3, 6]], 9).reshape(3, 9)  # NaN, 0, 3 per row
    m = one_node(op, [("a", T.FLOAT, [3, 9]), ("b", T.FLOAT, [3, 9])], [("y", T.FLOAT, [3, 9])])
    assert_matches_cpu(m, {"a": a, "b": b})


def test_clip_and_prelu_of_special_values_match_cpu():
    x = np.tile(SPECIAL, 2)
    clip = one_node("Clip", [("x", T.FLOAT, [18]), ("lo", T.FLOAT, []), ("hi", T.FLOAT, [])],
                    [("y", T.FLOAT, [18])])
    assert_matches_cpu(clip, {"x": x, "lo": np.array(-1, np.float32), "hi": np.array(2, np.float32)})
    prelu = one_node("PRelu", [("x", T.FLOAT, [18]), ("s", T.FLOAT, [1])], [("y", T.FLOAT, [18])])
    assert_matches_cpu(prelu, {"x": x, "s": np.array([0.25], np.float32)})


POOL_NODES = [
    ("MaxPool", dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    ("AveragePool", dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])),
    ("AveragePool", dict(kernel_shape=[2, 2], pads=[1, 0, 0, 1], count_include_pad=1)),
    ("GlobalMaxPool", {}),
    ("GlobalAveragePool", {}),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("op,attrs", POOL_NODES, ids=[str(i) for i in range(len(POOL_NODES))])
@pytest.mark.parametrize("after_conv", [False, True], ids=["channels-first", "channels-last"])
def test_pools_of_either_layout_match_cpu_on_the_intra_op_pool(monkeypatch, threads, op, attrs,
                                                               after_conv):
    # Fed directly, the pool reads channels-first data; after a Conv, the
    # Conv's channels-last result. Big enough to spread over the pool.
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    shape = [2, 24, 30, 30]
    parts = [conv("c0", "x", "a", 24, 24)] if after_conv else []
    parts.append(node(op, ["a" if after_conv else "x"], ["y"], "pool", **attrs))
    assert_matches_cpu(model(parts, ["y"], shape), {"x": rand(*shape)}, rtol=1e-4, atol=1e-4,
                       node_names=names(parts))


@pytest.mark.parametrize("threads", [1, 4])
def test_depthwise_relu_maxpool_matches_cpu(monkeypatch, threads):
    # Channels-first planes through Relu into a pool, then a depthwise
    # convolution of a channels-last input.
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    shape = [1, 16, 33, 35]
    parts = [node("Conv", ["x", "dw_w"], ["d"], "dw", [("dw_w", rand(16, 1, 3, 3))], group=16,
                  pads=[1, 1, 1, 1], strides=[2, 2]),
             node("Relu", ["d"], ["r"], "relu"),
             node("MaxPool", ["r"], ["p"], "pool", kernel_shape=[2, 2], strides=[2, 2]),
             conv("c1", "p", "q", 16, 16),
             node("Conv", ["q", "dw2_w"], ["y"], "dw2", [("dw2_w", rand(16, 1, 5, 5))], group=16,
                  pads=[2, 2, 2, 2])]
    assert_matches_cpu(model(parts, ["y", "r"], shape), {"x": rand(*shape)}, rtol=1e-4,
                       atol=1e-4, node_names=names(parts))
