"""Tracing through the real ONNX Runtime: the trace file written at provider
release, the teardown reports and the GPU-capture switch. The switches are read
once per process, so every case runs in a fresh interpreter."""

import json
import re

from support import korvane

# Builds an Add -> Mul model, runs it `runs` times on each of `sessions`
# sessions (each released before the next is made) and checks the results.
RUN = """
import gc
import numpy as np
from onnx import TensorProto, helper
from support import korvane

nodes = [helper.make_node("Add", ["a", "b"], ["t"], name="add0"),
         helper.make_node("Mul", ["t", "b"], ["y"], name="mul0")]
graph = helper.make_graph(
    nodes, "g", [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2, 3]) for n in "ab"],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
x = {{"a": np.arange(6, dtype=np.float32).reshape(2, 3), "b": np.full((2, 3), 2, np.float32)}}
for _ in range({sessions}):
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["add0", "mul0"])
    for _ in range({runs}):
        np.testing.assert_allclose(sess.run(None, x)[0], (x["a"] + x["b"]) * x["b"])
    del sess
    gc.collect()
print("done")
"""


def run(env, sessions=1, runs=1):
    proc = korvane.run_python(RUN.format(sessions=sessions, runs=runs), env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().endswith("done"), proc.stdout + proc.stderr
    return proc.stderr


def wrote_lines(stderr):
    return re.findall(r"\[korvane-core\] INFO: wrote MLX trace \((\d+) span event\(s\), (\d+) counter "
                      r"sample\(s\)\) to (.*)", stderr)


def test_trace_file_holds_the_run(tmp_path):
    path = tmp_path / "trace.json"
    stderr = run({"KORVANE_EP_TRACE": str(path)}, sessions=2, runs=2)

    events = json.loads(path.read_text())
    counters = [e for e in events if e["ph"] == "C"]
    spans = [e for e in events if e["ph"] != "C"]
    assert events[:len(spans)] == spans, "counter samples come after the events"
    assert all(c["cat"] == "gpu_counter" for c in counters)

    # The second release rewrote the file with everything of both providers.
    wrote = wrote_lines(stderr)
    assert len(wrote) == 2
    assert wrote[1] == (str(len(spans)), str(len(counters)), str(path))
    assert int(wrote[0][0]) < int(wrote[1][0])

    assert events[0] == {"name": "process_name", "cat": "__metadata", "ph": "M", "ts": 0,
                         "pid": events[0]["pid"], "tid": events[0]["tid"], "args": {"name": "korvane-ep"}}
    by_name = {}
    for e in spans:
        by_name.setdefault(e["name"], []).append(e)

    caps = by_name["mlx.getcapability"]
    assert len(caps) == 2 and all(e["ph"] == "i" for e in caps)

    subgraphs = by_name["mlx.subgraph"]
    evals = by_name["mlx.eval"]
    assert len(subgraphs) == 4 and len(evals) == 4
    assert all(e["ph"] == "X" and e["cat"] == "ep" and e["args"]["nodes"] == 2 for e in subgraphs)
    assert all(e["cat"] == "gpu" and e["args"]["device"] == "gpu" for e in evals)
    for ev in evals:
        assert any(s["ts"] <= ev["ts"] and ev["ts"] + ev["dur"] <= s["ts"] + s["dur"] for s in subgraphs)

    names = [e for e in by_name["thread_name"]]
    assert [e["args"]["name"] for e in names] == ["mlx.ep.compute"]
    assert {e["tid"] for e in subgraphs} == {names[0]["tid"]}

    for op, node in (("Add", "add0"), ("Mul", "mul0")):
        runs = [e for e in by_name[op] if "output_shapes" in e["args"]]
        assert len(runs) == 4
        args = runs[0]["args"]
        assert args["node"] == node and args["op_type"] == op and args["device"] == "metal"
        assert args["output_shapes"] == "[2, 3]" and args["input_shapes"] == "[2, 3];[2, 3]"
        assert args["dtype"] == "float32" and args["elements"] == 6 and args["bytes"] == 24

    assert len(by_name["mlx.session_summary"]) == 2
    assert "===== Korvane EP session summary =====" in stderr


def test_unwritable_trace_path_is_an_error_line(tmp_path):
    path = tmp_path / "missing" / "trace.json"
    stderr = run({"KORVANE_EP_TRACE": str(path)})
    assert f"[korvane-core] ERROR: trace export to {path} failed: No such file or directory" in stderr
    assert not wrote_lines(stderr)
    assert not path.parent.exists()


def test_verbose_logs_each_sessions_summary_and_writes_no_file():
    stderr = run({"KORVANE_EP_VERBOSE": "1"}, sessions=2)
    summaries = re.findall(r"INFO: ===== Korvane EP session summary =====\n(.*?)\n={35}", stderr, re.S)
    assert len(summaries) == 2
    # Each provider reports its own session, not the process so far.
    for summary in summaries:
        assert "2/2 nodes claimed (100.0%) across 1 fused subgraph(s), 1 GetCapability call(s)" in summary
        assert "eager=1 " in summary
        assert re.search(r"timing:  .*copy=\d+us \(x1\)", summary), summary
    assert "slowest ops" not in stderr
    assert not wrote_lines(stderr)


def test_gpu_capture_without_metal_warns_once():
    stderr = run({"KORVANE_EP_GPU_CAPTURE": "1"}, runs=3)
    warn = ("[korvane-core] WARN: GPU capture requested but Metal is unavailable "
            "(mlx_metal_is_available=false); skipping")
    assert stderr.count(warn) == 1
    assert "Metal GPU capture" not in stderr
