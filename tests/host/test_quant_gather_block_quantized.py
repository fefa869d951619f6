"""GatherBlockQuantized through the real ONNX Runtime against its CPU
provider: the default block size, one to four blocks per row with a partial
last block, zero points packed two per byte, float16 and bfloat16 scales, int32 and int64
indices of any rank, and indices outside the table."""

import ml_dtypes
import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

ROWS = 10


def gbq_model(rng, r_bytes, nb, idx_shape, block=None, zero_points=False, scale_type=T.FLOAT,
              idx_type=T.INT64, attrs=None):
    data = rng.integers(0, 256, (ROWS, r_bytes), dtype=np.uint8)
    np_dt = np.float16 if scale_type == T.FLOAT16 else np.float32
    scales = (rng.random((ROWS, nb)) + 0.25).astype(np_dt)
    inits = [numpy_helper.from_array(data, "data"), numpy_helper.from_array(scales, "scales")]
    inputs = ["data", "idx", "scales"]
    if zero_points:
        zp = rng.integers(0, 256, (ROWS, (nb + 1) // 2), dtype=np.uint8)
        inits.append(numpy_helper.from_array(zp, "zp"))
        inputs.append("zp")
    a = dict(attrs or {})
    if block is not None:
        a["block_size"] = block
    node = helper.make_node("GatherBlockQuantized", inputs, ["y"], domain="com.microsoft",
                            name="gbq", **a)
    graph = helper.make_graph(
        [node], "gbq", [helper.make_tensor_value_info("idx", idx_type, idx_shape)],
        [helper.make_tensor_value_info("y", scale_type, None)], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                    helper.make_opsetid("com.microsoft", 1)])
    np_idx = np.int32 if idx_type == T.INT32 else np.int64
    feeds = {"idx": rng.integers(0, ROWS, idx_shape).astype(np_idx)}
    return model, feeds


CASES = {
    # name: (row bytes, blocks, index shape, block_size, zero points, scale type, index type)
    "four-blocks": (64, 4, [2, 3], 32, False, T.FLOAT, T.INT64),
    "four-blocks-zp": (64, 4, [2, 3], 32, True, T.FLOAT, T.INT64),
    "three-blocks-zp": (48, 3, [4], 32, True, T.FLOAT, T.INT32),
    "partial-last-block": (40, 3, [4], 32, False, T.FLOAT, T.INT64),
    "partial-last-block-zp": (40, 3, [2, 2], 32, True, T.FLOAT, T.INT64),
    "default-block": (64, 1, [3], None, False, T.FLOAT, T.INT64),
    "default-block-partial-zp": (40, 1, [3], None, True, T.FLOAT, T.INT64),
    "fp16-scales": (32, 2, [2, 2], 32, True, T.FLOAT16, T.INT32),
    "scalar-index": (32, 4, [], 16, False, T.FLOAT, T.INT64),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_matches_cpu(case):
    r_bytes, nb, idx_shape, block, zp, st, it = CASES[case]
    rng = np.random.default_rng(sum(map(ord, case)))
    model, feeds = gbq_model(rng, r_bytes, nb, idx_shape, block, zp, st, it)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["gbq"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    assert y.dtype == want.dtype and y.shape == want.shape == tuple(idx_shape) + (2 * r_bytes,)
    np.testing.assert_array_equal(y, want)


def test_indices_outside_the_table():
    # Negatives wrap once; anything still outside the table gives a zero row,
    # as on the CPU provider, and never reads beyond the table.
    model, feeds = gbq_model(np.random.default_rng(0), 32, 2, [7], 32, True)
    feeds["idx"] = np.array([0, -1, -ROWS, ROWS, -ROWS - 1, 2**40, -(2**40)], np.int64)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["gbq"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    np.testing.assert_array_equal(y, want)
    assert not y[3:].any() and y[:3].any()


def test_8bit_data_stays_on_cpu():
    model, feeds = gbq_model(np.random.default_rng(0), 32, 1, [3], attrs=dict(bits=8))
    sess = korvane.session(model)
    korvane.assert_on_cpu(sess, ["gbq"])


def test_bfloat16_scales_match_float32_cpu():
    # The CPU provider has no bfloat16 GatherBlockQuantized: the float32 model
    # with the same bfloat16-exact scales, rounded to bfloat16, is the
    # reference (each value is one rounded product).
    model, feeds = gbq_model(np.random.default_rng(4), 48, 3, [2, 3], 32, True)
    scales = next(t for t in model.graph.initializer if t.name == "scales")
    exact = numpy_helper.to_array(scales).astype(ml_dtypes.bfloat16).astype(np.float32)
    scales.CopyFrom(numpy_helper.from_array(exact, "scales"))
    (want,) = korvane.cpu_session(model).run(None, feeds)
    scales.CopyFrom(helper.make_tensor("scales", T.BFLOAT16, exact.shape, exact.ravel()))
    g = model.graph
    g.node[0].output[0] = "y16"
    g.node.append(helper.make_node("Cast", ["y16"], ["y"], to=T.FLOAT, name="cy"))
    g.value_info.append(helper.make_tensor_value_info("y16", T.BFLOAT16, None))
    g.output[0].type.tensor_type.elem_type = T.FLOAT
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["gbq", "cy"])
    (y,) = sess.run(None, feeds)
    np.testing.assert_array_equal(y, want.astype(ml_dtypes.bfloat16).astype(np.float32))
