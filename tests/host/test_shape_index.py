"""Gathers, scatters, Compress, ReverseSequence and Where through the real ONNX
Runtime: out-of-range indices (which MLX's kernels would follow outside the
buffers), the index shapes MLX would broadcast, and fixtures against the CPU
provider."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane

BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, an index in range


def run_on_provider(model, feeds):
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    return sess.run(None, feeds)[0]


def run_on_cpu(model, feeds):
    return korvane.cpu_session(model).run(None, feeds)[0]


# ---- Index ranges ------------------------------------------------------------------------
#
# An index outside the operator's range fails the run, as on the CPU provider;
# the text names the node, the input and the range. In range, the numbers
# equal the CPU provider's.

D34 = np.arange(12, dtype=np.float32).reshape(3, 4)
D234 = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
Z23 = np.zeros((2, 3), np.float32)
D43 = np.arange(12, dtype=np.float32).reshape(4, 3)


def _ranges(op, valid, lo, hi, bad, shape=None):
    """The valid indices, then each bad value in an otherwise valid index list."""
    cases = [pytest.param(op, np.array(valid, np.int64), lo, hi, True, id=f"{op}-valid")]
    for b in bad:
        idx = np.array(valid, np.int64)
        idx.flat[-1] = b
        cases.append(pytest.param(op, idx, lo, hi, False, id=f"{op}-{b}"))
    return cases


EDGES = lambda lo, hi: [hi + 1, lo - 1, BIG, -BIG]  # noqa: E731

INDEX_CASES = (
    _ranges("Gather", [-3, 2, 0], -3, 2, EDGES(-3, 2))
    + _ranges("GatherElements", [[3, -4, 0]], -4, 3, EDGES(-4, 3))
    + _ranges("ScatterElements", [[-1], [2]], -3, 2, EDGES(-3, 2))
    + _ranges("ScatterND", [[1], [-4]], -4, 3, EDGES(-4, 3))
)

INDEX_MODELS = {
    "Gather": (D34, None, {"axis": 0}),
    "GatherElements": (D34, None, {"axis": 1}),
    "ScatterElements": (Z23, 1.0, {"axis": 1}),
    "ScatterND": (D43, 1.0, {}),
}


@pytest.mark.parametrize("op, idx, lo, hi, ok", INDEX_CASES)
def test_index_range(op, idx, lo, hi, ok):
    data, upd, attrs = INDEX_MODELS[op]
    ins = [("data", T.FLOAT, list(data.shape)), ("indices", T.INT64, list(idx.shape))]
    feeds = {"data": data, "indices": idx}
    out = data.shape
    if upd is not None:
        ushape = list(idx.shape) if op != "ScatterND" else [idx.shape[0], data.shape[1]]
        ins.append(("updates", T.FLOAT, ushape))
        feeds["updates"] = np.arange(1, 1 + np.prod(ushape), dtype=np.float32).reshape(ushape)
    elif op == "Gather":
        out = idx.shape + data.shape[1:]
    else:
        out = idx.shape
    m = korvane.one_node(op, ins, [("y", T.FLOAT, list(out))], **attrs)
    korvane.assert_index_range(m, feeds, "indices", lo, hi, ok)


# GatherND checks each tuple component against its own dim: [-2, 1] and [-3, 2].
@pytest.mark.parametrize("tuples, lo, hi, ok", [
    ([[1, 2], [-2, -3]], None, None, True),
    ([[2, 0]], -2, 1, False),
    ([[0, -4]], -3, 2, False),
    ([[0, 3]], -3, 2, False),
    ([[BIG, 0]], -2, 1, False),
    ([[0, -BIG]], -3, 2, False),
])
def test_gathernd_index_range(tuples, lo, hi, ok):
    idx = np.array(tuples, np.int64)
    m = korvane.one_node("GatherND", [("data", T.FLOAT, [2, 3, 4]),
                                      ("indices", T.INT64, list(idx.shape))],
                         [("y", T.FLOAT, [idx.shape[0], 4])])
    korvane.assert_index_range(m, {"data": D234, "indices": idx}, "indices", lo, hi, ok)


@pytest.mark.parametrize("lens, ok", [
    ([3, 0, 2, 1], True),
    ([4, 0, 2, 1], False),
    ([3, -1, 2, 1], False),
    ([3, 0, BIG, 1], False),
    ([3, 0, 2, -BIG], False),
])
def test_reverse_sequence_length_range(lens, ok):
    # Lengths lie in [0, T] for the time extent T = 3.
    m = korvane.one_node("ReverseSequence", [("x", T.FLOAT, [3, 4]), ("l", T.INT64, [4])],
                         [("y", T.FLOAT, [3, 4])], batch_axis=1, time_axis=0)
    feeds = {"x": D34, "l": np.array(lens, np.int64)}
    korvane.assert_index_range(m, feeds, "sequence_lens", 0, 3, ok)


# ---- Index shapes MLX would broadcast ----------------------------------------------------

def test_element_indices_narrower_than_data_address_only_the_leading_part():
    # take_along_axis and put_along_axis broadcast [1, 2] indices over both rows.
    data = np.arange(12, dtype=np.float32).reshape(3, 4)
    idx = np.array([[3, 0]], np.int64)
    g = korvane.one_node("GatherElements", [("d", T.FLOAT, [3, 4]), ("i", T.INT64, [1, 2])],
                 [("y", T.FLOAT, [1, 2])], axis=1)
    feeds = {"d": data, "i": idx}
    np.testing.assert_array_equal(run_on_provider(g, feeds), run_on_cpu(g, feeds))
    s = korvane.one_node("ScatterElements",
                 [("d", T.FLOAT, [3, 4]), ("i", T.INT64, [1, 2]), ("u", T.FLOAT, [1, 2])],
                 [("y", T.FLOAT, [3, 4])], axis=1)
    feeds["u"] = np.array([[-1, -2]], np.float32)
    np.testing.assert_array_equal(run_on_provider(s, feeds), run_on_cpu(s, feeds))


def test_gather_from_an_empty_axis_with_no_indices():
    m = korvane.one_node("Gather", [("d", T.FLOAT, [0, 3]), ("i", T.INT64, [0])],
                         [("y", T.FLOAT, [0, 3])])
    feeds = {"d": np.zeros((0, 3), np.float32), "i": np.zeros((0,), np.int64)}
    assert run_on_provider(m, feeds).shape == (0, 3)


# ---- Fixtures against the CPU provider ----------------------------------------------------

def _idx_case(op, data, idx, out_shape, updates=None, idx_type=T.INT64, **attrs):
    ins = [("d", T.FLOAT, list(data.shape)), ("i", idx_type, list(idx.shape))]
    feeds = {"d": data, "i": idx}
    if updates is not None:
        ins.append(("u", T.FLOAT, list(updates.shape)))
        feeds["u"] = updates
    return korvane.one_node(op, ins, [("y", T.FLOAT, out_shape)], **attrs), feeds


FIXTURES = [
    pytest.param(*_idx_case("Gather", D34, np.array([[-1, 0], [2, 1]], np.int32), [3, 2, 2],
                            idx_type=T.INT32, axis=-1), id="gather_axis_-1_int32"),
    pytest.param(*_idx_case("Gather", D34, np.array(1, np.int64), [4]), id="gather_scalar_index"),
    pytest.param(*_idx_case("GatherElements", D234, np.array([[[-1, 0, 2, 1]]] * 2, np.int64),
                            [2, 1, 4], axis=1), id="gather_elements_rank3"),
    pytest.param(*_idx_case("GatherND", D234, np.array([[1, -1]], np.int64), [1, 4]),
                 id="gathernd_row"),
    pytest.param(*_idx_case("GatherND", D234, np.array([1, 2, 3], np.int64), []),
                 id="gathernd_0d"),
    pytest.param(*_idx_case("GatherND", D234, np.array([[[0], [1]], [[1], [0]]], np.int64),
                            [2, 2, 3, 4]), id="gathernd_batched_tuples"),
    pytest.param(*_idx_case("ScatterND", D43, np.array([[1, 2], [-1, 0]], np.int64), [4, 3],
                            updates=np.array([7, 8], np.float32)), id="scatternd_elements"),
    pytest.param(*_idx_case("ScatterElements", D234, np.array([[[2, -4]]], np.int64), [2, 3, 4],
                            updates=np.array([[[5, 6]]], np.float32), axis=-1),
                 id="scatter_elements_axis_-1"),
]


@pytest.mark.parametrize("model, feeds", FIXTURES)
def test_matches_cpu(model, feeds):
    np.testing.assert_array_equal(run_on_provider(model, feeds), run_on_cpu(model, feeds))


@pytest.mark.parametrize("cond, axis, out_shape", [
    ([False, True, True], None, [2]),             # the fourth element has no entry
    ([True, False, True, True], 1, [2, 2]),       # the fourth entry is beyond the axis
    ([True, True], -1, [2, 2]),                   # short: the third column is dropped
    ([False, False], 0, [0, 3]),
])
def test_compress(cond, axis, out_shape):
    x = np.arange(6, dtype=np.float32).reshape(2, 3) if axis is not None else \
        np.arange(4, dtype=np.float32).reshape(2, 2)
    c = np.array(cond, np.bool_)
    attrs = {} if axis is None else {"axis": axis}
    m = korvane.one_node("Compress", [("x", T.FLOAT, list(x.shape)), ("c", T.BOOL, [len(cond)])],
                 [("y", T.FLOAT, out_shape)], initializers=[("c", c)], **attrs)
    got = run_on_provider(m, {"x": x})
    want = np.compress(c[:x.size if axis is None else x.shape[axis]], x, axis=axis)
    np.testing.assert_array_equal(got, want)


def test_reverse_sequence_batch_axis_after_time_axis():
    # The CPU provider accepts only batch axes 0 and 1.
    x = np.arange(24, dtype=np.float32).reshape(4, 3, 2)
    m = korvane.one_node("ReverseSequence", [("x", T.FLOAT, [4, 3, 2]), ("l", T.INT64, [2])],
                 [("y", T.FLOAT, [4, 3, 2])], batch_axis=2, time_axis=0)
    want = x.copy()
    want[:4, :, 0] = x[3::-1, :, 0]
    want[:2, :, 1] = x[1::-1, :, 1]
    got = run_on_provider(m, {"x": x, "l": np.array([4, 2], np.int64)})
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("np_t, onnx_t", [(np.float32, T.FLOAT), (np.int64, T.INT64),
                                          (np.bool_, T.BOOL)])
def test_where_broadcasts(np_t, onnx_t):
    m = korvane.one_node("Where", [("c", T.BOOL, [3, 1]), ("x", onnx_t, [1, 4]), ("y", onnx_t, [4])],
                 [("z", onnx_t, [3, 4])])
    rng = np.random.default_rng(0)
    feeds = {"c": np.array([[True], [False], [True]]),
             "x": korvane.random_input([1, 4], np_t, rng),
             "y": korvane.random_input([4], np_t, rng)}
    # The CPU provider has no bool Where kernel.
    want = np.where(feeds["c"], feeds["x"], feeds["y"])
    np.testing.assert_array_equal(run_on_provider(m, feeds), want)
