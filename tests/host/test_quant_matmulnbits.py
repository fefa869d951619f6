"""MatMulNBits through the real ONNX Runtime against its CPU provider: 4 and
8 bits, every claimed block size, with and without zero points, K a multiple
of the block or not, activations of rank 1 to 3, weights as initializers and
as graph inputs; and the constant cache across runs."""

import itertools

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

N = 12


def nbits_model(bits, block, k, rank, zero_points, b_initializer, rng, dtype=T.FLOAT, rows=3,
                n=N):
    nblocks = (k + block - 1) // block
    blob = block * bits // 8
    b = rng.integers(0, 256, size=(n, nblocks, blob), dtype=np.uint8)
    np_dt = np.float16 if dtype == T.FLOAT16 else np.float32
    scales = (rng.random(n * nblocks) * 0.1 + 0.01).astype(np_dt)
    inputs = ["a", "b", "scales"]
    inits = [numpy_helper.from_array(scales, "scales")]
    graph_inputs = []
    feeds = {}
    if b_initializer:
        inits.append(numpy_helper.from_array(b, "b"))
    else:
        graph_inputs.append(helper.make_tensor_value_info("b", T.UINT8, list(b.shape)))
        feeds["b"] = b
    if zero_points:
        zp_bytes = (nblocks + 1) // 2 if bits == 4 else nblocks
        zp = rng.integers(0, 256, size=n * zp_bytes, dtype=np.uint8)
        inits.append(numpy_helper.from_array(zp, "zp"))
        inputs.append("zp")
    a_shape = [[k], [rows, k], [2, rows, k]][rank - 1]
    node = helper.make_node("MatMulNBits", inputs, ["y"], domain="com.microsoft", name="mm",
                            K=k, N=n, bits=bits, block_size=block)
    graph = helper.make_graph(
        [node], "nbits",
        [helper.make_tensor_value_info("a", dtype, a_shape)] + graph_inputs,
        [helper.make_tensor_value_info("y", dtype, None)], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                    helper.make_opsetid("com.microsoft", 1)])
    feeds["a"] = rng.standard_normal(a_shape).astype(np_dt)
    return model, feeds


CASES = list(itertools.product([4, 8], [16, 32, 64, 128], [False, True], [False, True],
                               [1, 2, 3], [True, False]))


@pytest.mark.parametrize("bits,block,zero_points,k_multiple,rank,b_initializer", CASES,
                         ids=[f"b{c[0]}-bs{c[1]}-zp{int(c[2])}-kmul{int(c[3])}-r{c[4]}-"
                              f"{'init' if c[5] else 'input'}" for c in CASES])
def test_matches_cpu(bits, block, zero_points, k_multiple, rank, b_initializer):
    rng = np.random.default_rng(bits * 1000 + block)
    k = 2 * block if k_multiple else 2 * block + 5
    model, feeds = nbits_model(bits, block, k, rank, zero_points, b_initializer, rng)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["mm"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    for _ in range(2):  # the second run takes the prepared weights from the cache
        (y,) = sess.run(None, feeds)
        np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("bits,block,zero_points,rows,k,n",
                         [(4, 32, True, 70, 300, 47), (8, 64, False, 5, 600, 13),
                          (4, 128, False, 17, 1000, 6), (8, 32, True, 140, 96, 300)])
def test_many_rows_match_cpu(bits, block, zero_points, rows, k, n):
    # Past the dot-product rows: tiles of weight rows over panels of activations.
    rng = np.random.default_rng(rows)
    model, feeds = nbits_model(bits, block, k, 2, zero_points, True, rng, rows=rows, n=n)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["mm"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    np.testing.assert_allclose(y, want, rtol=1e-4, atol=1e-4 * np.abs(want).max())


@pytest.mark.parametrize("bits,block,zero_points", [(4, 32, True), (8, 16, False)])
def test_float16_matches_cpu(bits, block, zero_points):
    rng = np.random.default_rng(bits + block)
    model, feeds = nbits_model(bits, block, 2 * block + 5, 2, zero_points, True, rng,
                               dtype=T.FLOAT16)
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["mm"])
    (want,) = korvane.cpu_session(model).run(None, feeds)
    (y,) = sess.run(None, feeds)
    assert y.dtype == np.float16
    np.testing.assert_allclose(y.astype(np.float32), want.astype(np.float32), rtol=1e-2,
                               atol=1e-2 * np.abs(want).max())


@pytest.mark.parametrize("bits,block,prepacked", [(2, 32, 0), (4, 256, 0), (4, 32, 1)],
                         ids=["2-bit", "block-256", "prepacked"])
def test_declined_forms_run_on_cpu(bits, block, prepacked):
    rng = np.random.default_rng(0)
    model, feeds = nbits_model(bits, block, 2 * block, 2, False, True, rng)
    if prepacked:
        model.graph.node[0].attribute.append(helper.make_attribute("weight_prepacked", 1))
    sess = korvane.session(model)
    korvane.assert_on_cpu(sess, ["mm"])


def test_short_packed_weights_fail_cleanly():
    # B fed as a graph input with fewer bytes than N, K and block_size need.
    rng = np.random.default_rng(1)
    model, feeds = nbits_model(4, 32, 64, 2, False, False, rng)
    model.graph.input[1].type.tensor_type.shape.ClearField("dim")
    sess = korvane.session(model)
    feeds["b"] = feeds["b"].reshape(-1)[:100].copy()
    with pytest.raises(Exception, match="packed weights hold 100 bytes"):
        sess.run(None, feeds)


def test_prepared_weights_are_built_once_per_plan():
    # A B initializer with trailing bytes is repacked on the host; the copies it
    # and the host bias table cost show in the verbose summary once, however
    # many runs follow.
    code = """
        import numpy as np, onnx
        from onnx import numpy_helper
        from support import korvane
        from host.test_quant_matmulnbits import nbits_model
        model, feeds = nbits_model(4, 32, 64, 2, False, True, np.random.default_rng(0))
        b = next(t for t in model.graph.initializer if t.name == "b")
        arr = numpy_helper.to_array(b).reshape(-1)
        b.CopyFrom(numpy_helper.from_array(np.concatenate([arr, np.zeros(7, np.uint8)]), "b"))
        sess = korvane.session(model)
        for _ in range(RUNS):
            sess.run(None, feeds)
        del sess
    """
    counts = []
    for runs in (1, 4):
        done = korvane.run_python(code.replace("RUNS", str(runs)), env={"KORVANE_EP_VERBOSE": "1"})
        assert done.returncode == 0, done.stderr[-2000:]
        lines = [l for l in done.stderr.splitlines() if "copy-wrap" in l]
        assert lines, done.stderr[-2000:]
        counts.append(lines[-1].split("copy-wrap")[1])
    assert counts[0] == counts[1] and not counts[0].startswith(" 0,"), counts
