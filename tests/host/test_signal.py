"""Window functions, DFT, STFT and MelWeightMatrix through the real ONNX Runtime:
forms the backend node tests leave out, compared with the CPU provider, the
claims' declines with their reasons, and the sizes and steps read from tensors
that must never reach MLX unchecked."""

import glob
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

F = T.FLOAT


def i64(v):
    return np.array(v, np.int64)


def model(op, inputs, outputs, opset=17, initializers=(), **attrs):
    """inputs / outputs: (name, onnx type, shape), name "" for an absent optional
    input; initializers: (name, numpy array)."""
    init = dict(initializers)
    node = helper.make_node(op, [i[0] for i in inputs], [o[0] for o in outputs], name="n0",
                            **attrs)
    graph = helper.make_graph(
        [node], op,
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs if n and n not in init],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in init.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def run_both(m, feeds=None):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, feeds or {})
    (want,) = korvane.cpu_session(m).run(None, feeds or {})
    return got, want


def claim_reasons(models):
    """Case name -> the claim's decline reason for node n0, read in one child
    process (the claim debug switch is read once per process)."""
    items = {name: m.SerializeToString().hex() for name, m in models.items()}
    done = korvane.run_python(f"""
        import onnx, sys
        from support import korvane
        for name, hexed in {items!r}.items():
            sys.stderr.write("@@case " + name + "\\n")
            sys.stderr.flush()
            try:
                korvane.session(onnx.load_from_string(bytes.fromhex(hexed)))
            except Exception:
                pass  # the CPU provider may lack the kernel; the claim has spoken
            sys.stderr.flush()
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    out, current = {}, None
    for line in done.stderr.splitlines():
        if line.startswith("@@case "):
            current = line[len("@@case "):]
        elif current and "DEBUG: unclaimed" in line and line.endswith('["n0"]'):
            out[current] = line.split(" (", 1)[1].rsplit("): [", 1)[0]
    return out


def assert_declined(cases, cpu_kernel=True):
    """cases: name -> (model, reason). Each declines with exactly its reason
    and, where the CPU provider has a kernel for it, is placed there."""
    if cpu_kernel:
        for name, (m, _) in cases.items():
            korvane.assert_on_cpu(korvane.session(m), ["n0"])
    got = claim_reasons({name: m for name, (m, _) in cases.items()})
    for name, (_, reason) in cases.items():
        assert got.get(name) == reason, f"{name}: {got.get(name)!r}"


def run_fails(m, feeds, text):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(Exception, match=text):
        sess.run(None, feeds)


# ---- Window functions ---------------------------------------------------------------------

WINDOWS = ["HannWindow", "HammingWindow", "BlackmanWindow"]


def window(op, size, out_type=F, size_type=np.int64, **attrs):
    return model(op, [("n", T.INT64 if size_type == np.int64 else T.INT32, [])],
                 [("y", out_type, None)],
                 initializers=[("n", np.array(size, size_type))], **attrs)


@pytest.mark.parametrize("op", WINDOWS)
@pytest.mark.parametrize("size,periodic", [(10, 1), (10, 0), (4, 1), (4, 0), (1, 1), (2, 0)])
def test_windows_match_cpu(op, size, periodic):
    got, want = run_both(window(op, size, periodic=periodic))
    assert got.dtype == np.float32 and got.shape == (size,)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_hann_values_and_int32_size():
    got, _ = run_both(window("HannWindow", 4))
    np.testing.assert_allclose(got, [0, 0.5, 1, 0.5], atol=1e-7)
    got, _ = run_both(window("HannWindow", 4, size_type=np.int32, periodic=0))
    np.testing.assert_allclose(got, [0, 0.75, 0.75, 0], atol=1e-7)


def test_symmetric_window_of_one_sample_is_finite():
    # The denominator N - 1 = 0 is taken as 1, so the single sample is a0 - a1
    # (the CPU provider divides 0 by 0 and gives NaN).
    for op, want in zip(WINDOWS, [0.0, 0.08695652173, 0.0]):
        got, _ = run_both(window(op, 1, periodic=0))
        np.testing.assert_allclose(got, [want], atol=1e-7)


@pytest.mark.parametrize("out_type,code,np_t", [(T.FLOAT16, 10, np.float16)])
def test_half_precision_window_is_claimed(out_type, code, np_t):
    got, want = run_both(window("BlackmanWindow", 16, out_type=out_type, output_datatype=code))
    assert got.dtype == np_t
    np.testing.assert_allclose(got.astype(np.float32), want.astype(np.float32), atol=1e-3)


def test_window_declines():
    size_input = model("HannWindow", [("n", T.INT64, [])], [("y", F, None)])
    assert_declined({
        "size input": (size_input, "size must be a constant scalar initializer"),
        "periodic 2": (window("HammingWindow", 4, periodic=2), "periodic must be 0 or 1, got 2"),
        "double": (window("HannWindow", 4, out_type=T.DOUBLE, output_datatype=11),
                   "output dtype fp64 is not supported; expected fp32/fp16/bf16"),
    })
