"""The model runner behind ./run: inputs and dimensions from the user, one-line
errors, agreement figures, timings and the reason for every CPU node."""

import os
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
    # Placement per op type, with the reasons; the nodes one by one only when verbose.
    assert "  KorvaneExecutionProvider: 1 node(s): Mul x1\n" in out, out
    assert re.search(r"\n    Resize x1 \u2014 Resize: .*cubic", out), out
    assert "mul0 (Mul)" not in out, out
    for line in ("session creation: provider", "first call: provider", "steady call (median of 2)"):
        assert line in out, out
    verbose = runner(tmp_path / "m.onnx", "--repeats", "1", "--verbose").stdout
    assert "mul0 (Mul): KorvaneExecutionProvider" in verbose, verbose
    assert re.search(r"resize0 \(Resize\): CPUExecutionProvider \u2014 Resize: .*cubic", verbose), verbose


@pytest.mark.parametrize("args,wanted", [
    (["{tmp}/absent.onnx"], "run: cannot read model {tmp}/absent.onnx: No such file or directory"),
    (["{tmp}/corrupt.onnx"], "run: cannot read model {tmp}/corrupt.onnx: "),
    (["{tmp}/m.onnx", "--dims", "rows=2"], "run: --dims names rows, which no input has "
                                           "(dynamic dimensions: batch, n)"),
    (["{tmp}/m.onnx", "--dims", "batch=two"], "run: --dims takes name=value,..."),
    (["{tmp}/m.onnx", "--inputs", "{tmp}/corrupt.onnx"], "run: cannot read inputs {tmp}/corrupt.onnx: "),
    (["{tmp}/m.onnx", "--repeats", "-2"], "run: argument --repeats: takes a whole number of at "
                                          "least 1, got '-2'"),
    (["{tmp}/m.onnx", "--repeats", "0"], "run: argument --repeats: takes a whole number"),
    (["{tmp}/m.onnx", "--frobnicate"], "run: unrecognized arguments: --frobnicate (see --help)"),
])
def test_bad_models_and_options_fail_in_one_line(tmp_path, args, wanted):
    scaled_model(tmp_path / "m.onnx")
    (tmp_path / "corrupt.onnx").write_bytes(b"\x08\x07garbage\xff\xff")
    done = runner(*[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == 2, done.stdout + done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith(wanted.format(tmp=tmp_path)), done.stderr


def test_run_takes_paths_from_the_folder_it_starts_in(tmp_path):
    """./run from another folder: the model and inputs are the caller's paths,
    and a bad option is one line on stderr, set-up included."""
    scaled_model(tmp_path / "m.onnx")
    np.savez(tmp_path / "in.npz", s=np.array([3.0], np.float32))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_EP_")}
    env["KORVANE_EP_NO_COMPILE"] = "1"
    run = [str(korvane.ROOT / "run"), "m.onnx"]
    done = subprocess.run(run + ["--inputs", "in.npz", "--repeats", "1"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "model: m.onnx" in done.stdout, done.stdout
    bad = subprocess.run(run + ["--repeats", "-2"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1, bad.stderr


def test_cpp_filter_ignores_case_and_refuses_no_match():
    # The build tools ./test runs are not the provider: they run without the
    # sanitizer runtime the sanitizer job preloads into the interpreter.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def cpp(regex):
        return subprocess.run([str(korvane.ROOT / "test"), "--cpp", regex], cwd=korvane.ROOT,
                              capture_output=True, text=True, timeout=900, env=env)

    none = cpp("no_test_is_called_this")
    assert none.returncode != 0, none.stdout + none.stderr
    assert "no C++ test matches 'no_test_is_called_this'" in none.stderr, none.stderr
    groups = none.stderr.strip().splitlines()[-1].split("the test groups: ")[-1].split()
    assert {"OnnxMlLinearClaims", "TeardownTest"} <= set(groups), none.stderr
    some = cpp("onnxmllinearclaims.required")
    assert some.returncode == 0, some.stdout + some.stderr
    assert "OnnxMlLinearClaims.RequiredAttributes" in some.stdout, some.stdout
    assert "tests passed, 0 tests failed out of 1\n" in some.stdout, some.stdout
