"""The main road through the real ONNX Runtime: claimed element-wise nodes are
fused, compiled into plans and run through MLX; results match ONNX Runtime's
CPU provider."""

import threading

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from support import korvane

NP_TO_ONNX = {
    np.float32: TensorProto.FLOAT,
    np.float16: TensorProto.FLOAT16,
    np.float64: TensorProto.DOUBLE,
    np.int8: TensorProto.INT8,
    np.int16: TensorProto.INT16,
    np.int32: TensorProto.INT32,
    np.int64: TensorProto.INT64,
    np.uint8: TensorProto.UINT8,
    np.uint16: TensorProto.UINT16,
    np.uint32: TensorProto.UINT32,
    np.uint64: TensorProto.UINT64,
}

FLOATS = [np.float32, np.float16, np.float64]
# Element types each operator's claim accepts (beyond the float types).
INTS = {
    "Add": [np.int32, np.int64],
    "Mul": [np.int32, np.int64],
    "Sub": [np.int8, np.int16, np.int32, np.int64],
    "Max": [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64],
    "Min": [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64],
    "Sum": [],
    "Mean": [],
}

# (input shapes, output shape): same shape, trailing-suffix and scalar broadcast.
BINARY_SHAPES = [
    ([[2, 3, 4], [2, 3, 4]], [2, 3, 4]),
    ([[2, 3, 4], [4]], [2, 3, 4]),
    ([[3, 1], [3, 5]], [3, 5]),
    ([[2, 3], []], [2, 3]),
]
VARIADIC_SHAPES = [
    ([[2, 3, 4]], [2, 3, 4]),
    ([[2, 3, 4], [4], [3, 4]], [2, 3, 4]),
    ([[5], [], [1]], [5]),
]


def model(op, in_shapes, out_shape, dtype, opset=17):
    t = NP_TO_ONNX[dtype]
    names = [f"x{i}" for i in range(len(in_shapes))]
    node = helper.make_node(op, names, ["y"], name=f"{op.lower()}0")
    graph = helper.make_graph(
        [node], op,
        [helper.make_tensor_value_info(n, t, s) for n, s in zip(names, in_shapes)],
        [helper.make_tensor_value_info("y", t, out_shape)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def feeds(in_shapes, dtype, seed=0):
    rng = np.random.default_rng(seed)
    return {f"x{i}": korvane.random_input(s, dtype, rng) for i, s in enumerate(in_shapes)}


NUMPY = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Max": np.maximum,
         "Min": np.minimum, "Sum": np.add}


def reference(op, m, x, dtype):
    """ONNX Runtime's CPU provider, or NumPy for the types it has no kernel for."""
    try:
        return korvane.cpu_session(m).run(None, x)[0]
    except Exception as e:  # noqa: BLE001
        if "NOT_IMPLEMENTED" not in str(e):
            raise
    vals = list(x.values())
    if op == "Mean":
        return (sum(v.astype(np.float64) for v in vals) / len(vals)).astype(dtype)
    out = vals[0]
    for v in vals[1:]:
        out = NUMPY[op](out, v)
    return np.broadcast_to(out, np.broadcast_shapes(*[v.shape for v in vals])).astype(dtype)


def cases():
    for op, ints in INTS.items():
        shapes = BINARY_SHAPES if op in ("Add", "Sub", "Mul") else VARIADIC_SHAPES
        for dtype in FLOATS + ints:
            for ins, out in shapes:
                yield pytest.param(op, ins, out, dtype,
                                   id=f"{op}-{np.dtype(dtype).name}-{'x'.join(map(str, ins))}")


@pytest.mark.parametrize("op,in_shapes,out_shape,dtype", list(cases()))
def test_elementwise_matches_cpu(op, in_shapes, out_shape, dtype):
    m = model(op, in_shapes, out_shape, dtype)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, [f"{op.lower()}0"])
    x = feeds(in_shapes, dtype)
    (got,) = sess.run(None, x)
    want = reference(op, m, x, dtype)
    assert got.dtype == want.dtype and got.shape == want.shape
    if np.issubdtype(dtype, np.floating):
        tol = 1e-3 if dtype == np.float16 else 1e-6
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol)
    else:
        np.testing.assert_array_equal(got, want)


def chain_model():
    """y = Mean(Max(a + b, c) * w, a - c) with an initializer w, fused as one node."""
    t = TensorProto.FLOAT
    nodes = [
        helper.make_node("Add", ["a", "b"], ["s"], name="add0"),
        helper.make_node("Max", ["s", "c"], ["m"], name="max0"),
        helper.make_node("Mul", ["m", "w"], ["p"], name="mul0"),
        helper.make_node("Sub", ["a", "c"], ["d"], name="sub0"),
        helper.make_node("Mean", ["p", "d"], ["y"], name="mean0"),
    ]
    w = helper.make_tensor("w", t, [4], [0.5, -1.0, 2.0, 3.0])
    graph = helper.make_graph(
        nodes, "chain",
        [helper.make_tensor_value_info(n, t, [2, 4]) for n in ("a", "b", "c")],
        [helper.make_tensor_value_info("y", t, [2, 4]),
         helper.make_tensor_value_info("s", t, [2, 4])],
        initializer=[w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_fused_chain_with_initializer_and_two_outputs():
    m = chain_model()
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["add0", "max0", "mul0", "sub0", "mean0"])
    x = feeds([[2, 4]] * 3, np.float32)
    x = {"a": x["x0"], "b": x["x1"], "c": x["x2"]}
    want = korvane.cpu_session(m).run(None, x)
    for _ in range(2):  # the second run reuses the plan's cached initializer
        got = sess.run(None, x)
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-6, atol=1e-6)


def dynamic_add_model():
    t = TensorProto.FLOAT
    node = helper.make_node("Add", ["a", "b"], ["y"], name="add0")
    graph = helper.make_graph(
        [node], "dyn",
        [helper.make_tensor_value_info("a", t, ["n"]), helper.make_tensor_value_info("b", t, ["m"])],
        [helper.make_tensor_value_info("y", t, ["k"])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def test_failing_lowering_fails_the_run_with_ep_fail():
    # Dynamic shapes pass the claim; at run time MLX refuses to broadcast 2 with 3.
    sess = korvane.session(dynamic_add_model())
    korvane.assert_on_provider(sess, ["add0"])
    a = np.ones(2, np.float32)
    with pytest.raises(Exception) as err:
        sess.run(None, {"a": a, "b": np.ones(3, np.float32)})
    text = str(err.value)
    assert "MLX subgraph failed: mlx binary op failed \u2014 " in text, text
    assert 'node "add0" (Add, domain ai.onnx), inputs: a float32 [2], b float32 [3]' in text, text
    assert "; MLX: " in text and "broadcast" in text, text
    assert ": 11 : EP_FAIL :" in text, text
    # The failure leaves the session usable.
    (y,) = sess.run(None, {"a": a, "b": np.full(2, 2.0, np.float32)})
    np.testing.assert_array_equal(y, np.full(2, 3.0, np.float32))


def test_a_second_thread_runs_the_same_session():
    m = model("Add", [[4], [4]], [4], np.float32)
    sess = korvane.session(m)
    x = feeds([[4], [4]], np.float32)
    want = x["x0"] + x["x1"]
    np.testing.assert_allclose(sess.run(None, x)[0], want)

    results = []

    def other():
        try:
            results.append(sess.run(None, x)[0])
        except Exception as e:  # noqa: BLE001 - the text is what is checked
            results.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(results) == 1 and not isinstance(results[0], str), results
    np.testing.assert_allclose(results[0], want)
    np.testing.assert_allclose(sess.run(None, x)[0], want)


def test_one_session_per_thread_runs_concurrently():
    m = model("Add", [[64], [64]], [64], np.float32)
    x = feeds([[64], [64]], np.float32)
    want = x["x0"] + x["x1"]
    results = {}

    def work(i):
        try:
            sess = korvane.session(m)
            results[i] = all(np.allclose(sess.run(None, x)[0], want) for _ in range(10))
        except Exception as e:  # noqa: BLE001
            results[i] = str(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: True for i in range(4)}


def bf16_model(op, in_shapes, out_shape):
    """float32 inputs cast to bfloat16, op in bfloat16, cast back to float32."""
    F, B = TensorProto.FLOAT, TensorProto.BFLOAT16
    names = [f"x{i}" for i in range(len(in_shapes))]
    nodes = [helper.make_node("Cast", [n], [n + "_b"], to=B, name=f"cast_{n}") for n in names]
    nodes.append(helper.make_node(op, [n + "_b" for n in names], ["y_b"], name="op0"))
    nodes.append(helper.make_node("Cast", ["y_b"], ["y"], to=F, name="cast_y"))
    graph = helper.make_graph(
        nodes, "bf16",
        [helper.make_tensor_value_info(n, F, s) for n, s in zip(names, in_shapes)],
        [helper.make_tensor_value_info("y", F, out_shape)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


@pytest.mark.parametrize("op", list(INTS))
def test_bfloat16_elementwise(op):
    ins, out = (BINARY_SHAPES if op in ("Add", "Sub", "Mul") else VARIADIC_SHAPES)[1]
    m = bf16_model(op, ins, out)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["op0"])
    # Values exact in bfloat16, so only the result is rounded.
    rng = np.random.default_rng(1)
    x = {f"x{i}": rng.integers(-8, 8, size=s).astype(np.float32) / 4 for i, s in enumerate(ins)}
    (got,) = sess.run(None, x)
    want = reference(op, model(op, ins, out, np.float32), x, np.float32)
    np.testing.assert_allclose(got, want, rtol=1e-2, atol=1e-2)


def failing_conv_model():
    # Dynamic length passes the claim; a length below the kernel's fails in MLX.
    w = np.ones((4, 2, 3), np.float32)
    node = helper.make_node("Conv", ["x", "w"], ["y"], name="conv0")
    graph = helper.make_graph(
        [node], "conv", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, "l"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, "k"])],
        initializer=[numpy_helper.from_array(w, "w")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), \
        {"x": np.ones((1, 2, 2), np.float32)}


def long_named_concat_model():
    # Ten inputs with 300-byte names (two bytes a character) and a 5,000-character node name.
    names = [f"{i}" + "\u00fc" * 150 for i in range(10)]
    node = helper.make_node("Concat", names, ["y"], name="\u00fc" * 5000, axis=1)
    graph = helper.make_graph(
        [node], "concat",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, ["r", 2]) for n in names],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["r", 20])])
    feeds = {n: np.ones((1 + (i == 3), 2), np.float32) for i, n in enumerate(names)}
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), feeds


@pytest.mark.parametrize("build,wanted", [
    (failing_conv_model, ['MLX subgraph failed: mlx op failed \u2014 node "conv0" (Conv, domain ai.onnx)',
                          "inputs: x float32 [1, 2, 2], w float32 [4, 2, 3]", "; MLX: [conv]"]),
    # Names and lists are cut to bounds, never inside a UTF-8 sequence.
    (long_named_concat_model, ["(Concat, domain ai.onnx)", "\u00fc\u2026", "\u2026 (2 more)",
                               "; MLX: [concatenate]"]),
])
def test_failure_text_names_the_node_its_inputs_and_mlx_reason(build, wanted):
    m, feeds = build()
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, [m.graph.node[0].name])
    with pytest.raises(Exception) as err:
        sess.run(None, feeds)
    text = str(err.value)
    for w in wanted:
        assert w in text, text
    assert "\ufffd" not in text and len(text.encode()) < 4096 + 200, text
