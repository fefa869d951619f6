"""RNN, GRU and LSTM through the real ONNX Runtime, compared with its CPU
provider: the directions, biases, initial states, peepholes, clip,
linear_before_reset and input_forget forms the backend tests lack, and
partial output lists."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

GATES = {"RNN": 1, "GRU": 3, "LSTM": 4}
RNG = np.random.default_rng(11)


def build(op, seq, batch, inp, hid, dirs, inputs, outputs, **attrs):
    """inputs: the optional slots given (of B, initial_h, initial_c, P); outputs: the
    named ones of Y, Y_h, Y_c. Weights and states are initializers, X is fed."""
    g = GATES[op]
    shapes = {"W": [dirs, g * hid, inp], "R": [dirs, g * hid, hid], "B": [dirs, 2 * g * hid],
              "initial_h": [dirs, batch, hid], "initial_c": [dirs, batch, hid],
              "P": [dirs, 3 * hid]}
    slots = ["B", "sequence_lens", "initial_h"] + (["initial_c", "P"] if op == "LSTM" else [])
    names = ["X", "W", "R"] + [n if n in inputs else "" for n in slots]
    while names[-1] == "":
        names.pop()
    inits = [numpy_helper.from_array((RNG.standard_normal(shapes[n]) * 0.7).astype(np.float32), n)
             for n in names[1:] if n]
    out_shapes = {"Y": [seq, dirs, batch, hid], "Y_h": [dirs, batch, hid],
                  "Y_c": [dirs, batch, hid]}
    out_names = [n if n in outputs else "" for n in ["Y", "Y_h", "Y_c"][:3 if op == "LSTM" else 2]]
    while out_names[-1] == "":
        out_names.pop()
    node = helper.make_node(op, names, out_names, name="rec", hidden_size=hid, **attrs)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("X", T.FLOAT, [seq, batch, inp])],
        [helper.make_tensor_value_info(n, T.FLOAT, out_shapes[n]) for n in out_names if n],
        initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 22)])


def compare(m, x, on_cpu=False):
    got, want = korvane.run_both(m, {"X": x}, ["rec"], on_provider=not on_cpu)
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5)
    return got


ALL = ("B", "initial_h", "initial_c", "P")
CASES = [
    ("LSTM", "bidirectional", ALL, {}),
    ("LSTM", "bidirectional", (), {}),
    ("LSTM", "reverse", ALL, {}),
    ("LSTM", "forward", ALL, {"clip": 0.5}),
    ("LSTM", "bidirectional", ALL, {"input_forget": 1}),
    ("LSTM", "forward", ("P",), {"input_forget": 1, "clip": 0.8}),
    ("GRU", "bidirectional", ALL, {}),
    ("GRU", "reverse", ("B",), {"linear_before_reset": 1}),
    ("GRU", "forward", ("B", "initial_h"), {"linear_before_reset": 0}),
    ("GRU", "forward", ("B", "initial_h"), {"linear_before_reset": 1, "clip": 0.6}),
    ("GRU", "bidirectional", ("initial_h",), {"clip": 0.4}),
    ("RNN", "bidirectional", ("B", "initial_h"), {}),
    ("RNN", "reverse", ("B",), {"clip": 0.3}),
]


@pytest.mark.parametrize("op,direction,inputs,attrs", CASES)
def test_recurrent_forms_equal_cpu(op, direction, inputs, attrs):
    dirs = 2 if direction == "bidirectional" else 1
    m = build(op, 5, 2, 3, 4, dirs, inputs, ("Y", "Y_h", "Y_c"), direction=direction, **attrs)
    x = RNG.standard_normal((5, 2, 3)).astype(np.float32) * 2
    compare(m, x)


@pytest.mark.parametrize("clip", [0.0, -1.0])
def test_non_positive_clip_does_not_clip(clip):
    # ONNX Runtime's CPU kernel rejects clip <= 0; compare with the unclipped node.
    m = build("LSTM", 4, 2, 3, 4, 1, ALL, ("Y", "Y_h", "Y_c"), clip=clip)
    x = RNG.standard_normal((4, 2, 3)).astype(np.float32) * 3
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["rec"])
    got = sess.run(None, {"X": x})
    attrs = m.graph.node[0].attribute
    keep = [a for a in attrs if a.name != "clip"]
    del attrs[:]
    attrs.extend(keep)
    want = korvane.cpu_session(m).run(None, {"X": x})
    for a, b in zip(got, want):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5)


def test_reverse_state_is_in_input_time_order():
    m = build("GRU", 4, 1, 3, 4, 1, ("B",), ("Y", "Y_h"), direction="reverse")
    y, yh = compare(m, RNG.standard_normal((4, 1, 3)).astype(np.float32))
    np.testing.assert_array_equal(y[0], yh)


@pytest.mark.parametrize("op", ["RNN", "LSTM"])
def test_only_final_state_requested(op):
    m = build(op, 3, 2, 3, 4, 1, ("B",), ("Y_h",))
    (yh,) = compare(m, RNG.standard_normal((3, 2, 3)).astype(np.float32))
    assert yh.shape == (1, 2, 4)


def test_non_default_activation_stays_on_cpu():
    m = build("RNN", 3, 2, 3, 4, 1, ("B",), ("Y",), activations=["Relu"])
    compare(m, RNG.standard_normal((3, 2, 3)).astype(np.float32), on_cpu=True)


@pytest.mark.parametrize("op", ["RNN", "GRU", "LSTM"])
def test_half_precision_follows_float32_cpu(op):
    # The CPU provider has no fp16 kernels: compare with its float32 run.
    m = build(op, 4, 2, 3, 4, 2, ALL, ("Y", "Y_h", "Y_c"), direction="bidirectional")
    x = RNG.standard_normal((4, 2, 3)).astype(np.float32)
    want = korvane.cpu_session(m).run(None, {"X": x})
    for init in m.graph.initializer:
        init.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float16),
                                              init.name))
    for vi in list(m.graph.input) + list(m.graph.output):
        vi.type.tensor_type.elem_type = T.FLOAT16
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["rec"])
    got = sess.run(None, {"X": x.astype(np.float16)})
    for g, w in zip(got, want):
        assert g.dtype == np.float16
        np.testing.assert_allclose(g.astype(np.float32), w, rtol=1e-2, atol=1e-2)
