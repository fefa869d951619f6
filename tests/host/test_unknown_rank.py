"""Values that carry no shape information after ONNX Runtime's inference: the
claims that need a rank decline with the unknown-rank reason instead of
reading the value as a scalar, and the ones that do not still run here."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from support import korvane

F = TensorProto.FLOAT
UNKNOWN = "input rank is unknown (no shape information)"


def shapeless_model():
    """a and b have no shape; every value computed from them has none either."""
    rng = np.random.default_rng(7)
    inits = {
        "w": rng.standard_normal((4, 5)).astype(np.float32),
        "wc": rng.standard_normal((2, 3, 3, 3)).astype(np.float32),
        "ch": np.ones(3, np.float32),
        "ch0": np.zeros(3, np.float32),
        "idx": np.array([1, 0], np.int64),
    }
    nodes = [
        helper.make_node("Add", ["a", "b"], ["s"], name="add"),
        helper.make_node("Relu", ["s"], ["r"], name="relu"),
        helper.make_node("Transpose", ["a"], ["t"], name="transpose", perm=[1, 0]),
        helper.make_node("Gather", ["a", "idx"], ["g"], name="gather", axis=0),
        helper.make_node("MatMul", ["a", "w"], ["m"], name="matmul"),
        helper.make_node("ReduceMean", ["a"], ["rm"], name="reducemean"),
        helper.make_node("BatchNormalization", ["c", "ch", "ch0", "ch0", "ch"], ["bn"],
                         name="batchnorm"),
        helper.make_node("Conv", ["c", "wc"], ["cv"], name="conv"),
    ]
    outs = ["r", "t", "g", "m", "rm", "bn", "cv"]
    graph = helper.make_graph(
        nodes, "shapeless",
        [helper.make_tensor_value_info(n, F, None) for n in ("a", "b", "c")],
        [helper.make_tensor_value_info(n, F, None) for n in outs],
        initializer=[numpy_helper.from_array(v, k) for k, v in inits.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])


def test_shapeless_values_decline_rank_claims_with_the_true_reason():
    m = shapeless_model()
    done = korvane.run_python(f"""
        import onnx
        from support import korvane
        korvane.session(onnx.load_from_string(bytes.fromhex("{m.SerializeToString().hex()}")))
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    for op, name in (("MatMul", "matmul"), ("ReduceMean", "reducemean"),
                     ("BatchNormalization", "batchnorm"), ("Conv", "conv")):
        assert f'unclaimed {op} x1 ({UNKNOWN}): ["{name}"]' in done.stderr, done.stderr[-3000:]


def test_shapeless_values_compute_where_the_claim_needs_no_rank():
    m = shapeless_model()
    rng = np.random.default_rng(3)
    feeds = {"a": rng.standard_normal((2, 4)).astype(np.float32),
             "b": rng.standard_normal((2, 4)).astype(np.float32),
             "c": rng.standard_normal((1, 3, 5, 5)).astype(np.float32)}
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["add", "relu", "transpose", "gather"])
    korvane.assert_on_cpu(sess, ["matmul", "reducemean", "batchnorm", "conv"])
    for got, want in zip(sess.run(None, feeds), korvane.cpu_session(m).run(None, feeds)):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
