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
from onnx import numpy_helper

from support import korvane
from support.korvane import one_node as model

F = T.FLOAT


def i64(v):
    return np.array(v, np.int64)


def run_both(m, feeds=None):
    (got,), (want,) = korvane.run_both(m, feeds or {})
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
@pytest.mark.parametrize("size,periodic", [(10, 1), (10, 0), (4, 1), (4, 0), (1, 1), (2, 0),
                                           (1, 0)])
def test_windows_match_cpu(op, size, periodic):
    got, want = run_both(window(op, size, periodic=periodic))
    assert got.dtype == np.float32 and got.shape == (size,)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def test_hann_values_and_int32_size():
    got, _ = run_both(window("HannWindow", 4))
    np.testing.assert_allclose(got, [0, 0.5, 1, 0.5], atol=1e-7)
    got, _ = run_both(window("HannWindow", 4, size_type=np.int32, periodic=0))
    np.testing.assert_allclose(got, [0, 0.75, 0.75, 0], atol=1e-7)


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


# ---- DFT ----------------------------------------------------------------------------------

def dft(shape, opset=17, length=None, axis_input=None, **attrs):
    """axis_input: the axis input (since-version 20); else "axis" in attrs."""
    inputs, inits = [("x", F, shape)], []
    if length is not None or axis_input is not None:
        inputs.append(("len", T.INT64, []) if length is not None else ("", F, None))
        if length is not None:
            inits.append(("len", i64(length)))
    if axis_input is not None:
        inputs.append(("ax", T.INT64, []))
        inits.append(("ax", i64(axis_input)))
    return model("DFT", inputs, [("y", F, None)], opset=opset, initializers=inits, **attrs)


DFT_CASES = [
    # (input shape, opset, dft_length, axis input, attributes)
    ([1, 8, 1], 17, None, None, {}),
    ([1, 8, 1], 17, None, None, {"onesided": 1}),
    ([2, 8, 2], 20, None, None, {}),
    ([2, 8, 2], 20, None, -2, {}),
    ([3, 8, 5, 2], 17, None, None, {"axis": 2}),
    ([3, 8, 5, 2], 20, None, 0, {"inverse": 1}),
    ([1, 8, 1], 17, 16, None, {}),
    ([1, 8, 1], 17, 16, None, {"onesided": 1}),
    ([1, 8, 1], 17, 4, None, {}),
    ([1, 8, 1], 17, 4, None, {"onesided": 1}),
    ([2, 7, 2], 17, 5, None, {"inverse": 1}),
]


@pytest.mark.parametrize("shape,opset,length,axis,attrs", DFT_CASES)
def test_dft_matches_cpu(shape, opset, length, axis, attrs):
    m = dft(shape, opset, length, axis, **attrs)
    x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
    got, want = run_both(m, {"x": x})
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_dft_declines():
    axis_input = model("DFT", [("x", F, [1, 8, 1]), ("", F, None), ("ax", T.INT64, [])],
                       [("y", F, None)], opset=20)
    length_input = model("DFT", [("x", F, [1, 8, 1]), ("len", T.INT64, [])], [("y", F, None)])
    unknown_axis = model("DFT", [("x", F, [1, "n", 1])], [("y", F, None)])
    double = model("DFT", [("x", T.DOUBLE, [1, 8, 1])], [("y", T.DOUBLE, None)])
    assert_declined({
        "inverse onesided": (dft([1, 8, 2], inverse=1, onesided=1),
                             "inverse DFT does not support onesided=1"),
        "axis input": (axis_input, "axis must be a constant scalar initializer"),
        "length input": (length_input, "dft_length must be a constant scalar initializer"),
        "unknown axis": (unknown_axis,
                         "DFT axis dimension must be static when dft_length is omitted"),
        "double": (double, "input/output must both be fp32, got fp64 -> fp64"),
    })


@pytest.mark.parametrize("name", ["test_dft", "test_dft_axis", "test_dft_opset19",
                                  "test_dft_axis_opset19"])
def test_backend_dft_cases_within_float32_rounding(name):
    # The backend runner's atol 1e-7 on exact zeros is below float32 FFT
    # rounding; the same cases with a tolerance scaled to the spectrum.
    case_dir = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node", name)
    m = onnx.load(os.path.join(case_dir, "model.onnx"))
    read = lambda p: numpy_helper.to_array(onnx.load_tensor(p))
    inputs = [read(p) for p in sorted(glob.glob(os.path.join(case_dir, "test_data_set_0",
                                                              "input_*.pb")))]
    want = read(os.path.join(case_dir, "test_data_set_0", "output_0.pb"))
    names = [i.name for i in m.graph.input]
    feeds = dict(zip(names, inputs))
    if "axis" in feeds:  # the claim wants the axis input constant
        m.graph.initializer.append(numpy_helper.from_array(feeds.pop("axis"), "axis"))
        keep = [i for i in m.graph.input if i.name != "axis"]
        del m.graph.input[:]
        m.graph.input.extend(keep)
    m.graph.node[0].name = "n0"
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (got,) = sess.run(None, feeds)
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-5 * np.abs(want).max())


def test_dft_length_below_one_fails_the_run():
    run_fails(dft([1, 8, 1], length=0), {"x": np.zeros([1, 8, 1], np.float32)},
              "dft_length must be at least 1")


# ---- STFT ---------------------------------------------------------------------------------

def stft(step, length=None, win=None, batch=1, signal_len=16, **attrs):
    inputs = [("s", F, [batch, signal_len, 1]), ("step", T.INT64, [])]
    inits = [("step", i64(step))]
    inputs.append(("w", F, [len(win)]) if win is not None else ("", F, None))
    if win is not None:
        inits.append(("w", np.asarray(win, np.float32)))
    if length is not None:
        inputs.append(("len", T.INT64, []))
        inits.append(("len", i64(length)))
    return model("STFT", inputs, [("y", F, None)], initializers=inits, **attrs)


HANN8 = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(8) / 8)

STFT_CASES = [
    # (frame_step, frame_length, window, batch, attributes)
    (4, 8, None, 1, {}),
    (4, 8, None, 1, {"onesided": 0}),
    (3, 5, None, 2, {}),
    (4, None, HANN8, 3, {}),
    (2, 8, HANN8, "N", {"onesided": 0}),
    (100, 16, None, 1, {}),
]


@pytest.mark.parametrize("step,length,win,batch,attrs", STFT_CASES)
def test_stft_matches_cpu(step, length, win, batch, attrs):
    m = stft(step, length, win, batch, **attrs)
    b = 2 if batch == "N" else batch
    sig = np.random.default_rng(1).standard_normal([b, 16, 1]).astype(np.float32)
    got, want = run_both(m, {"s": sig})
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_stft_shapes():
    sig = np.zeros([1, 16, 1], np.float32)
    got, _ = run_both(stft(4, 8), {"s": sig})
    assert got.shape == (1, 3, 5, 2)
    got, _ = run_both(stft(4, 8, onesided=0), {"s": sig})
    assert got.shape == (1, 3, 8, 2)


def test_stft_steps_and_lengths_that_leave_the_signal_fail_the_run():
    # Each would make the strided frame view read before or past the signal.
    sig = {"s": np.zeros([1, 16, 1], np.float32)}
    run_fails(stft(0, 8), sig, "frame_step must be positive, got 0")
    run_fails(stft(-3, 8), sig, "frame_step must be positive, got -3")
    run_fails(stft(8, 20), sig, r"frame_length 20 must lie in \[1, 16\]")
    run_fails(stft(4, 0), sig, r"frame_length 0 must lie in \[1, 16\]")


def test_stft_declines():
    complex_sig = model("STFT", [("s", F, [1, 16, 2]), ("step", T.INT64, []),
                                 ("", F, None), ("len", T.INT64, [])],
                        [("y", F, None)], initializers=[("step", i64(4)), ("len", i64(8))])
    # A window of unknown length (a graph input without shape).
    open_window = model("STFT", [("s", F, [1, 16, 1]), ("step", T.INT64, []), ("w", F, ["n"])],
                        [("y", F, None)], initializers=[("step", i64(4))])
    step_input = model("STFT", [("s", F, [1, 16, 1]), ("step", T.INT64, []),
                                ("", F, None), ("len", T.INT64, [])],
                       [("y", F, None)], initializers=[("len", i64(8))])
    assert_declined({
        "no length": (stft(4), "frame_length must be a constant scalar initializer"),
        "complex": (complex_sig,
                    "signal must have static shape [batch, length, 1], got [1, 16, 2]"),
        "open window": (open_window,
                        "window must be a static rank-1 fp32 tensor, got dtype fp32 shape [-1]"),
        "step input": (step_input, "frame_step must be a constant scalar initializer"),
    })


# ---- MelWeightMatrix ------------------------------------------------------------------------

def mel(bins, length, rate, lo, hi, out_type=F, edge_type=np.float32, **attrs):
    names = ["bins", "len", "rate", "lo", "hi"]
    values = [i64(bins), i64(length), i64(rate), np.array(lo, edge_type),
              np.array(hi, edge_type)]
    types = [T.INT64] * 3 + [T.FLOAT16 if edge_type == np.float16 else F] * 2
    return model("MelWeightMatrix", [(n, t, []) for n, t in zip(names, types)],
                 [("y", out_type, None)], initializers=list(zip(names, values)), **attrs)


@pytest.mark.parametrize("args", [
    (8, 16, 8192, 0.0, 4096.0),
    (10, 64, 16000, 20.0, 8000.0),
    (6, 33, 22050, 300.0, 9000.0),
    (4, 32, 8000, 3000.0, 300.0),    # decreasing edges
    (3, 4, 100, 0.0, 50.0),          # neighbouring edges in one bin
    (0, 8, 8000, 0.0, 4000.0),
])
def test_mel_weight_matrix_matches_cpu(args):
    got, want = run_both(mel(*args))
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def run_provider(m):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    return sess.run(None, {})[0]


def test_mel_weight_matrix_values_and_half_output():
    got, _ = run_both(mel(2, 8, 8000, 0.0, 4000.0))
    np.testing.assert_array_equal(got, [[1, 0], [0, 1], [0, 0], [0, 0], [0, 0]])
    # The CPU provider has no half-precision kernel: compare with its float32 matrix.
    got = run_provider(mel(10, 64, 16000, 20.0, 8000.0, out_type=T.FLOAT16, output_datatype=10))
    want = korvane.cpu_session(mel(10, 64, 16000, 20.0, 8000.0)).run(None, {})[0]
    assert got.dtype == np.float16
    np.testing.assert_allclose(got.astype(np.float32), want, atol=1e-3)


def test_mel_edges_beyond_the_spectrum_are_clipped():
    # The CPU provider refuses filters that reach past the Nyquist bin; the
    # provider keeps the rows that exist. Below the cut the bands are those of
    # the same bank with its upper edge inside the spectrum.
    got = run_provider(mel(6, 32, 8000, 100.0, 20000.0))
    assert got.shape == (17, 6)
    assert np.all((got >= 0) & (got <= 1))
    assert got[:, 0].max() == 1 and not got[:, -1].any()


def test_mel_weight_matrix_negative_size_fails_the_run():
    run_fails(mel(-2, 8, 8000, 0.0, 4000.0), {}, "must not be negative")


def test_mel_weight_matrix_declines():
    # The CPU provider has no kernel for either form: only the reasons are read.
    assert_declined({
        "fp16 edge": (mel(2, 8, 8000, 0.0, 4000.0, edge_type=np.float16),
                      "lower_edge_hertz must be a constant scalar initializer"),
        "int64 output": (mel(2, 8, 8000, 0.0, 4000.0, out_type=T.INT64, output_datatype=7),
                         "output dtype int64 is not supported; expected fp32/fp16/bf16"),
    }, cpu_kernel=False)
