"""Reshaping, layout and generator operators through the real ONNX Runtime:
sizes read from tensors at run time, the forms the claims keep on the CPU
provider, and results compared with the CPU provider."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane
from support.korvane import one_node, run_both


def graph_model(nodes, inputs, outputs, opset=17):
    """inputs / outputs: (name, onnx type, shape)."""
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def test_expand_of_incompatible_shapes_fails_instead_of_returning_zeros():
    m = one_node("Expand", [("x", T.FLOAT, [3]), ("s", T.INT64, [None])], [("y", T.FLOAT, None)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    x = np.arange(3, dtype=np.float32)
    with pytest.raises(Exception, match=r"Expand cannot broadcast input shape \[3\] to shape "):
        sess.run(None, {"x": x, "s": np.array([4], np.int64)})
    (y,) = sess.run(None, {"x": x, "s": np.array([2, 3], np.int64)})
    np.testing.assert_array_equal(y, np.broadcast_to(x, (2, 3)))


SIZE_FAULTS = [
    # MLX would accept dims [-2, -3] for six elements and build a corrupt array.
    ("Reshape", [("x", T.FLOAT, [2, 3]), ("s", T.INT64, [2])], {"s": [-2, -3]},
     r"MLX: dimension -2 does not fit MLX's i32 shape range"),
    ("Expand", [("x", T.FLOAT, [1]), ("s", T.INT64, [1])], {"s": [2**31]},
     r"MLX: dimension 2147483648 does not fit MLX's i32 shape range"),
    ("Expand", [("x", T.FLOAT, [1, 1]), ("s", T.INT64, [2])], {"s": [2**31 - 1, 2**31 - 1]},
     r"Expand output of dims \[2147483647, 2147483647\] needs more memory than the budget allows"),
    ("ConstantOfShape", [("s", T.INT64, [1])], {"s": [2**32]},
     r"MLX: dimension 4294967296 does not fit MLX's i32 shape range"),
    ("ConstantOfShape", [("s", T.INT64, [3])], {"s": [2**31 - 1, 2**31 - 1, 4]},
     r"needs more memory than the budget allows"),
]


@pytest.mark.parametrize("op,inputs,ints,message", SIZE_FAULTS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(SIZE_FAULTS)])
def test_sizes_read_at_run_time_fail_clearly(op, inputs, ints, message):
    m = one_node(op, inputs, [("y", T.FLOAT, None)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    feeds = {n: np.zeros(s, np.float32) for n, t, s in inputs if t == T.FLOAT}
    feeds.update({n: np.array(v, np.int64) for n, v in ints.items()})
    with pytest.raises(Exception, match=message):
        sess.run(None, feeds)


def test_tile_repeats_beyond_32_bits_fail_instead_of_truncating():
    # 2^32 + 2 repeats would truncate to 2.
    reps = np.array([2**32 + 2, 1], np.int64)
    m = one_node("Tile", [("x", T.FLOAT, [2, 3]), ("r", T.INT64, [2])], [("y", T.FLOAT, None)],
                 initializers=[("r", reps)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(Exception, match=r"MLX: dimension 4294967298 does not fit"):
        sess.run(None, {"x": np.zeros((2, 3), np.float32)})


def test_runtime_parameters_that_choose_operations_stay_on_cpu():
    x = ("x", T.FLOAT, [2, 3])
    m = one_node("Tile", [x, ("r", T.INT64, [2])], [("y", T.FLOAT, None)])
    got, want = run_both(m, {"x": np.ones((2, 3), np.float32), "r": np.array([2, 1], np.int64)},
                         on_provider=False)
    np.testing.assert_array_equal(got[0], want[0])
    scalars = [("s", T.INT64, []), ("l", T.INT64, []), ("d", T.INT64, [])]
    m = one_node("Range", scalars, [("y", T.INT64, None)])
    feeds = {"s": np.array(0, np.int64), "l": np.array(9, np.int64), "d": np.array(4, np.int64)}
    got, want = run_both(m, feeds, on_provider=False)
    np.testing.assert_array_equal(got[0], want[0])


def test_squeeze_and_unsqueeze_axes_from_attribute_and_from_another_node():
    x = np.arange(15, dtype=np.float32).reshape(1, 3, 1, 5)
    m = one_node("Squeeze", [("x", T.FLOAT, [1, 3, 1, 5])], [("y", T.FLOAT, None)], opset=11,
                 axes=[-2])
    got, want = run_both(m, {"x": x})
    assert got[0].shape == (1, 3, 5)
    np.testing.assert_array_equal(got[0], want[0])
    # Axes computed by a node are a runtime value: the Unsqueeze stays on CPU.
    nodes = [helper.make_node("Identity", ["a"], ["axes"], name="id"),
             helper.make_node("Unsqueeze", ["x", "axes"], ["y"], name="n0")]
    m = graph_model(nodes, [("x", T.FLOAT, [3, 5]), ("a", T.INT64, [2])], [("y", T.FLOAT, None)])
    got, want = run_both(m, {"x": x.reshape(3, 5), "a": np.array([2, 0], np.int64)},
                         on_provider=False)
    assert got[0].shape == (1, 3, 1, 5)
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("k", [-5, -1, 0, 2, 4])
def test_eye_like_diagonals_match_cpu(k):
    m = one_node("EyeLike", [("x", T.INT32, [3, 4])], [("y", T.INT32, [3, 4])], k=k)
    got, want = run_both(m, {"x": np.zeros((3, 4), np.int32)})
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("start,limit,delta", [(0.1, 1000.0, 0.37), (5.0, -3.5, -0.25),
                                               (-3.3, 77.7, 0.013)])
def test_float_range_matches_cpu(start, limit, delta):
    count = int(max(np.ceil((np.float64(np.float32(limit)) - np.float32(start))
                            / np.float32(delta)), 0))
    inits = [(n, np.array(v, np.float32)) for n, v in zip("sld", (start, limit, delta))]
    m = one_node("Range", [("s", T.FLOAT, []), ("l", T.FLOAT, []), ("d", T.FLOAT, [])],
                 [("y", T.FLOAT, [count])], initializers=inits)
    got, want = run_both(m, {})
    assert got[0].shape == want[0].shape
    # Both add the step up in float32, MLX with the step rounded once more:
    # long ranges drift apart by float rounding.
    np.testing.assert_allclose(got[0], want[0], rtol=1e-4, atol=1e-5)


def test_shapes_computed_by_earlier_nodes_drive_reshape_expand_and_fill():
    # The head-split pattern of transformer graphs: every size is computed on
    # the provider from Shape and read back when the consumer is translated.
    i64 = lambda name, v: helper.make_tensor(name, T.INT64, [len(v)], v)  # noqa: E731
    nodes = [
        helper.make_node("Shape", ["x"], ["lead"], name="n0", end=1),
        helper.make_node("Constant", [], ["tail"], value=i64("tail", [-1, 4])),
        helper.make_node("Concat", ["lead", "tail"], ["target"], name="n1", axis=0),
        helper.make_node("Reshape", ["x", "target"], ["r"], name="n2"),
        helper.make_node("Shape", ["r"], ["rs"], name="n3"),
        helper.make_node("Expand", ["b", "rs"], ["e"], name="n4"),
        helper.make_node("ConstantOfShape", ["rs"], ["z"], name="n5",
                         value=helper.make_tensor("v", T.FLOAT, [1], [0.5])),
        helper.make_node("Size", ["e"], ["n"], name="n6"),
    ]
    m = graph_model(nodes, [("x", T.FLOAT, [2, 3, 8]), ("b", T.FLOAT, [1, 1, 4])],
                    [("r", T.FLOAT, None), ("e", T.FLOAT, None), ("z", T.FLOAT, None),
                     ("n", T.INT64, None)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, [f"n{i}" for i in range(7)])
    feeds = {"x": np.arange(48, dtype=np.float32).reshape(2, 3, 8),
             "b": np.arange(4, dtype=np.float32).reshape(1, 1, 4)}
    got = sess.run(None, feeds)
    want = korvane.cpu_session(m).run(None, feeds)
    assert got[0].shape == (2, 6, 4)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
