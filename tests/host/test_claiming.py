"""Node claiming through the real ONNX Runtime: the groups of fused nodes
around a declined node, the KORVANE_EP_CLAIM_DEBUG lines and the trace
instant of GetCapability."""

import json
import os

import numpy as np
from onnx import TensorProto, helper

from support import korvane

ADD_UINT8_DECLINE = ("dtype uint8 not supported here (float fp32/fp16/bf16/fp64 or the admitted "
                     "integer types only)")


def declined_between_model():
    """uint8: Max and Min are claimed, Add is declined.

    a = Max(x, y); e = Min(a, y); b = Add(a, y) [declined]; c = Min(b, e); d = Max(c, y)
    """
    nodes = [
        helper.make_node("Max", ["x", "y"], ["a"], name="a"),
        helper.make_node("Min", ["a", "y"], ["e"], name="e"),
        helper.make_node("Add", ["a", "y"], ["b"], name="b"),
        helper.make_node("Min", ["b", "e"], ["c"], name="c"),
        helper.make_node("Max", ["c", "y"], ["d"], name="d"),
    ]
    t = TensorProto.UINT8
    graph = helper.make_graph(
        nodes, "declined_between",
        [helper.make_tensor_value_info("x", t, [2, 3]), helper.make_tensor_value_info("y", t, [3])],
        [helper.make_tensor_value_info("d", t, [2, 3])],
        value_info=[helper.make_tensor_value_info(n, t, [2, 3]) for n in "aebc"])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def provider_groups(sess):
    return sorted(sorted(n.name for n in sub.get_nodes())
                  for sub in sess.get_provider_graph_assignment_info()
                  if sub.ep_name == korvane.EP_NAME)


def test_claimed_nodes_fuse_around_a_declined_node():
    model = declined_between_model()
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["a", "e", "c", "d"])
    korvane.assert_on_cpu(sess, ["b"])
    # a and c cannot share a group: the path a -> b -> c leaves it.
    assert provider_groups(sess) == [["a", "e"], ["c", "d"]]
    rng = np.random.default_rng(0)
    feeds = {"x": rng.integers(0, 100, (2, 3)).astype(np.uint8),
             "y": rng.integers(0, 100, (3,)).astype(np.uint8)}
    np.testing.assert_array_equal(sess.run(None, feeds)[0],
                                  korvane.cpu_session(model).run(None, feeds)[0])


RUN_MODEL = """
from support import korvane
import test_claiming
korvane.session(test_claiming.declined_between_model())
"""


HERE = os.path.dirname(os.path.abspath(__file__))


def _run(env):
    env = dict(env, PYTHONPATH=HERE)
    proc = korvane.run_python(RUN_MODEL, env)
    assert proc.returncode == 0, proc.stderr
    return [line for line in proc.stderr.splitlines() if "unclaimed " in line]


def test_claim_debug_lines_at_debug_level():
    lines = _run({"KORVANE_EP_CLAIM_DEBUG": "", "SPDLOG_LEVEL": "debug"})
    assert lines == [f'[korvane-core] DEBUG: unclaimed Add x1 ({ADD_UINT8_DECLINE}): ["b"]']
    # Debug level alone, or the switch below Debug, writes nothing.
    assert _run({"SPDLOG_LEVEL": "debug"}) == []
    assert _run({"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "info"}) == []


def test_get_capability_trace_instant(tmp_path):
    path = tmp_path / "trace.json"
    proc = korvane.run_python(RUN_MODEL, {"KORVANE_EP_TRACE": str(path), "PYTHONPATH": HERE})
    assert proc.returncode == 0, proc.stderr
    events = json.loads(path.read_text())
    instants = [e for e in events if e.get("name") == "mlx.getcapability"]
    assert instants, events
    args = instants[0]["args"]
    assert instants[0]["cat"] == "ep.claim"
    assert (args["claimed"], args["total"], args["unclaimed"], args["fused_subgraphs"]) == (4, 5, 1, 2)
    assert args["fallback_Add"] == f"x1: {ADD_UINT8_DECLINE} — nodes: [b]"


def test_layer_boundaries_from_metadata_cut_the_group(monkeypatch):
    nodes = [helper.make_node("Add", [f"t{k - 1}" if k else "x", "x"], [f"t{k}"], name=f"n{k}")
             for k in range(4)]
    t = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, "layers", [helper.make_tensor_value_info("x", t, [4])],
        [helper.make_tensor_value_info("t3", t, [4])],
        value_info=[helper.make_tensor_value_info(f"t{k}", t, [4]) for k in range(3)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    helper.set_model_props(model, {"ep_korvane.layer_boundary_outputs": '["t1"]'})
    monkeypatch.setenv("KORVANE_EP_LAYER_PARTITIONS", "1")
    sess = korvane.session(model)
    assert provider_groups(sess) == [["n0", "n1"], ["n2", "n3"]]
    x = np.arange(4, dtype=np.float32)
    np.testing.assert_allclose(sess.run(None, {"x": x})[0], 5 * x)
    monkeypatch.setenv("KORVANE_EP_LAYER_PARTITIONS", "off")
    assert provider_groups(korvane.session(model)) == [["n0", "n1", "n2", "n3"]]


STRICT_SESSION = """
import onnxruntime as ort
from support import korvane
import test_claiming
so = ort.SessionOptions()
so.add_provider_for_devices(korvane.devices(), {})
so.add_session_config_entry("session.disable_cpu_ep_fallback", "1")
try:
    ort.InferenceSession(test_claiming.declined_between_model().SerializeToString(), so)
except Exception as e:
    print("refused:", e)
"""


def test_strict_session_logs_each_declined_node_as_a_warning():
    proc = korvane.run_python(STRICT_SESSION, {"PYTHONPATH": HERE})
    assert proc.returncode == 0 and "refused:" in proc.stdout, proc.stdout + proc.stderr
    warnings = [line for line in proc.stderr.splitlines() if "[korvane-core] WARN" in line]
    assert warnings == [
        f"[korvane-core] WARN: Add node 'b' is declined ({ADD_UINT8_DECLINE}); "
        "session.disable_cpu_ep_fallback leaves it no provider"], proc.stderr
    # Without the option the same graph falls back quietly.
    quiet = korvane.run_python(RUN_MODEL, {"PYTHONPATH": HERE})
    assert quiet.returncode == 0 and "WARN" not in quiet.stderr, quiet.stderr


BODY_OF_DECLINED_IF = """
from support import korvane
import test_controlflow
korvane.session(test_controlflow.if_model(cond_from_node=True))
"""


def test_body_of_a_declined_if_names_the_parent_and_its_reason():
    proc = korvane.run_python(BODY_OF_DECLINED_IF, {"PYTHONPATH": HERE, "KORVANE_EP_CLAIM_DEBUG": "1",
                                                    "SPDLOG_LEVEL": "debug"})
    assert proc.returncode == 0, proc.stderr
    lines = {line.split(" (", 1)[0].rsplit(" ", 2)[-2]: line
             for line in proc.stderr.splitlines() if "unclaimed " in line}
    assert set(lines) >= {"If", "Add", "Mul"}, proc.stderr
    if_reason = lines["If"].split(" (", 1)[1].rsplit("): [", 1)[0]
    for op, name in (("Add", "then_add"), ("Mul", "else_mul")):
        assert lines[op].endswith(f"unclaimed {op} x1 (inside the body of If 'if', which the provider "
                                  f"declines: {if_reason}): [\"{name}\"]"), lines[op]
    assert "claimed as part of the parent" not in proc.stderr
