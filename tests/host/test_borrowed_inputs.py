"""Graph inputs that the provider reads in place: the caller's buffers are
never written, misaligned buffers still give the right numbers, and an output
bound onto an input's buffer does not change the other results."""

import numpy as np
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper

from support import korvane

F = TensorProto.FLOAT
N = 4096
NODES = ("neg", "ident", "exp", "upd")


def model():
    """y = -x, z = x passed through, w = exp(x), u = x with its first rows set
    (ScatterND, which MLX may run in the input's own buffer)."""
    idx = helper.make_tensor("idx", TensorProto.INT64, [2, 1], [0, 1])
    upd = helper.make_tensor("rows", F, [2], [7.0, 9.0])
    nodes = [helper.make_node("Neg", ["x"], ["y"], name="neg"),
             helper.make_node("Identity", ["x"], ["z"], name="ident"),
             helper.make_node("Exp", ["x"], ["w"], name="exp"),
             helper.make_node("ScatterND", ["x", "idx", "rows"], ["u"], name="upd")]
    outs = [helper.make_tensor_value_info(n, F, [N]) for n in ("y", "z", "w", "u")]
    graph = helper.make_graph(nodes, "borrow", [helper.make_tensor_value_info("x", F, [N])], outs,
                              initializer=[idx, upd])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def expected(x):
    u = x.copy()
    u[:2] = [7.0, 9.0]
    return [-x, x, np.exp(x), u]


@pytest.fixture(scope="module")
def sess():
    s = korvane.session(model())
    korvane.assert_on_provider(s, NODES)
    return s


@pytest.mark.parametrize("offset", [0, 4], ids=["aligned", "misaligned"])
def test_results_and_caller_buffer_unchanged(sess, offset):
    raw = np.zeros(N * 4 + 64, dtype=np.uint8)
    start = (offset - raw.ctypes.data) % 64
    x = raw[start:start + N * 4].view(np.float32)
    x[:] = np.random.default_rng(0).standard_normal(N).astype(np.float32)
    assert x.ctypes.data % 64 == offset
    before = x.copy()
    for _ in range(3):
        got = sess.run(None, {"x": x})
        for g, w in zip(got, expected(before)):
            np.testing.assert_allclose(g, w, rtol=1e-6)
        np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("onto", ["y", "z", "u"])
def test_output_bound_onto_the_input_buffer(sess, onto):
    """One output written into the input's own buffer; the others still see
    the input as it came in, whatever order they are copied out in."""
    x = np.random.default_rng(1).standard_normal(N).astype(np.float32)
    want = expected(x.copy())
    binding = sess.io_binding()
    binding.bind_input("x", "cpu", 0, np.float32, [N], x.ctypes.data)
    for name in ("y", "z", "w", "u"):
        if name == onto:
            binding.bind_output(name, "cpu", 0, np.float32, [N], x.ctypes.data)
        else:
            binding.bind_output(name, "cpu")
    sess.run_with_iobinding(binding)
    got = dict(zip(("y", "z", "w", "u"), binding.copy_outputs_to_cpu()))
    for name, w in zip(("y", "z", "w", "u"), want):
        value = x if name == onto else got[name]
        np.testing.assert_allclose(value, w, rtol=1e-6, err_msg=name)
