"""The model runner behind ./run: inputs and dimensions from the user, one-line
errors, agreement figures, timings and the reason for every CPU node."""

import re
import subprocess
import sys

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from support import korvane

RUNNER = korvane.ROOT / "scripts" / "run_model.py"


def runner(*args, cwd=None):
    env = {"KORVANE_EP_NO_COMPILE": "1"}
    code = f"import runpy, sys; sys.argv = {[str(RUNNER), *map(str, args)]!r}; " \
           f"runpy.run_path({str(RUNNER)!r}, run_name='__main__')"
    return korvane.run_python(code, env=env)


def scaled_model(path):
    """y = x * s over dims [batch, n]; a cubic Resize stays on the CPU provider."""
    nodes = [
        helper.make_node("Mul", ["x", "s"], ["m"], name="mul0"),
        helper.make_node("Resize", ["m", "", "scales"], ["y"], name="resize0", mode="cubic"),
    ]
    graph = helper.make_graph(
        nodes, "scaled",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", "n"]),
         helper.make_tensor_value_info("s", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.array([1, 1], np.float32), "scales")])
    path.write_bytes(helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString())


def test_dims_and_inputs_reach_the_model_and_cpu_nodes_carry_reasons(tmp_path):
    scaled_model(tmp_path / "m.onnx")
    np.savez(tmp_path / "in.npz", s=np.array([3.0], np.float32))
    done = runner(tmp_path / "m.onnx", "--dims", "batch=2,n=5", "--inputs", tmp_path / "in.npz",
                  "--repeats", "2")
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert "input x: random float32 [2, 5]" in out, out
    assert "input s:" not in out and "set to 1" not in out, out
    assert re.search(r"output y: shape \[2, 5\] agrees with the CPU provider \(largest difference "
                     r"[0-9.e+-]+, tolerance 0.0001 \+ 0.001", out), out
    assert "mul0 (Mul): KorvaneExecutionProvider" in out, out
    assert re.search(r"resize0 \(Resize\): CPUExecutionProvider \u2014 Resize: .*cubic", out), out
    for line in ("session creation: provider", "first call: provider", "steady call (median of 2)"):
        assert line in out, out


@pytest.mark.parametrize("args,wanted", [
    (["{tmp}/absent.onnx"], "run: cannot read model {tmp}/absent.onnx: No such file or directory"),
    (["{tmp}/corrupt.onnx"], "run: cannot read model {tmp}/corrupt.onnx: "),
    (["{tmp}/m.onnx", "--dims", "rows=2"], "run: --dims names rows, which no input has "
                                           "(dynamic dimensions: batch, n)"),
    (["{tmp}/m.onnx", "--dims", "batch=two"], "run: --dims takes name=value,..."),
    (["{tmp}/m.onnx", "--inputs", "{tmp}/corrupt.onnx"], "run: cannot read inputs {tmp}/corrupt.onnx: "),
])
def test_bad_models_and_options_fail_in_one_line(tmp_path, args, wanted):
    scaled_model(tmp_path / "m.onnx")
    (tmp_path / "corrupt.onnx").write_bytes(b"\x08\x07garbage\xff\xff")
    done = runner(*[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(wanted.format(tmp=tmp_path)), done.stderr
