"""Sizes from the model that ask for more memory than the process may have.
Every run ends with a correct result or a failure that names the size, never
with a dead process: under a 6 GiB address-space limit set in a child
process, and without a limit where the refusal comes before any allocation."""

import json
import os
import re

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

GIB = 1 << 30
ALLOWS = r"needs more memory than the budget allows \(\d+ bytes \([\d.]+ [GM]iB\), over \d+ bytes"


def model(nodes, inputs, outputs, inits=(), opset=20):
    graph = helper.make_graph(
        nodes, "bomb", [helper.make_tensor_value_info(*i) for i in inputs],
        [helper.make_tensor_value_info(*o) for o in outputs],
        initializer=[numpy_helper.from_array(np.asarray(a), n) for n, a in inits])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def i64(*v):
    return np.array(v, np.int64)


def pad(p):
    return model([helper.make_node("Pad", ["x", "p"], ["y"], name="n0")],
                 [("x", T.FLOAT, [1, 1, 4, 4])], [("y", T.FLOAT, None)],
                 [("p", i64(0, 0, p, p, 0, 0, p, p))])


def resize(x_shape, scales=None, sizes=None):
    if scales is not None:
        inputs, inits = ["x", "", "scales"], [("scales", np.array(scales, np.float32))]
    else:
        inputs, inits = ["x", "", "", "sizes"], [("sizes", i64(*sizes))]
    return model([helper.make_node("Resize", inputs, ["y"], name="n0", mode="nearest")],
                 [("x", T.FLOAT, x_shape)], [("y", T.FLOAT, None)], inits)


def conv(op, **attrs):
    w = np.ones((1, 1, 3, 3), np.float32)
    return model([helper.make_node(op, ["x", "w"], ["y"], name="n0", **attrs)],
                 [("x", T.FLOAT, [1, 1, 4, 4])], [("y", T.FLOAT, None)], [("w", w)])


def expand_add(shape):
    return model([helper.make_node("Expand", ["x", "s"], ["e"], name="n0"),
                  helper.make_node("Add", ["e", "x"], ["y"], name="n1")],
                 [("x", T.FLOAT, [1])], [("y", T.FLOAT, None)], [("s", i64(*shape))])


def generator(op, inputs, inits, out_type=T.FLOAT, **attrs):
    return model([helper.make_node(op, inputs, ["y"], name="n0", **attrs)], [],
                 [("y", out_type, None)], inits)


X4 = {"x": np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)}
X1 = {"x": np.ones(1, np.float32)}

# name: (model, feeds, nodes on the provider, failure pattern); the sizes are
# those the faults were seen with.
LIMITED = {
    "pad_34gb": (pad(46339), X4, ["n0"], r"Pad output of dims \[1, 1, 92682, 92682\] " + ALLOWS),
    "resize_sizes_2e20": (resize([1, 1, 2, 2], sizes=[1, 1, 1 << 20, 1 << 20]),
                          {"x": np.ones((1, 1, 2, 2), np.float32)}, ["n0"],
                          r"Resize output of dims \[1, 1, 1048576, 1048576\] " + ALLOWS),
    "resize_scales_1e6": (resize([1, 1, 2, 2], scales=[1, 1, 1e6, 1e6]),
                          {"x": np.ones((1, 1, 2, 2), np.float32)}, ["n0"],
                          r"Resize output of dims \[1, 1, 2000000, 2000000\] " + ALLOWS),
    "resize_scales_inf": (resize([1, 1, 2, 2], scales=[1, 1, np.inf, 1]),
                          {"x": np.ones((1, 1, 2, 2), np.float32)}, ["n0"],
                          r"Resize extent of axis 2 \(scale inf\) inf is not a finite size"),
    "resize_5gb": (resize([1, 1, 1024, 1024], scales=[1, 1, 36, 36]),
                   {"x": np.ones((1, 1, 1024, 1024), np.float32)}, ["n0"],
                   r"Resize output of dims \[1, 1, 36864, 36864\] " + ALLOWS),
    "conv_pads_2e20": (conv("Conv", pads=[1 << 20] * 4), X4, ["n0"],
                       r"Conv padded input of dims \[1, 2097156, 2097156, 1\] " + ALLOWS),
    "conv_transpose_strides_2e20": (conv("ConvTranspose", strides=[1 << 20] * 2), X4, ["n0"],
                                    r"ConvTranspose spread input of dims \[1, 3145733, 3145733, 1\] "
                                    + ALLOWS),
    "expand_add_8gb": (expand_add([32768, 65536]), X1, ["n0", "n1"],
                       r"Expand output of dims \[32768, 65536\] " + ALLOWS),
    "constant_of_shape_6gb": (
        generator("ConstantOfShape", ["s"], [("s", i64(1536, 1024, 1024))],
                  value=numpy_helper.from_array(np.ones(1, np.float32))),
        {}, ["n0"], r"ConstantOfShape output of dims \[1536, 1024, 1024\] " + ALLOWS),
    "one_hot_5gb": (
        model([helper.make_node("OneHot", ["i", "d", "v"], ["y"], name="n0")],
              [("i", T.INT64, [36864])], [("y", T.FLOAT, None)],
              [("d", i64(36864)), ("v", np.array([0, 1], np.float32))]),
        {"i": np.arange(36864, dtype=np.int64)}, ["n0"],
        r"OneHot output of dims \[36864, 36864\] " + ALLOWS),
    "dft_3gb": (
        model([helper.make_node("DFT", ["x", "n"], ["y"], name="n0")],
              [("x", T.FLOAT, [1, 4, 1])], [("y", T.FLOAT, None)],
              [("n", np.array(400_000_000, np.int64))]),
        {"x": np.ones((1, 4, 1), np.float32)}, ["n0"], r"DFT output of dims \[1, 400000000, 2\] " + ALLOWS),
    "hann_window_6gb": (generator("HannWindow", ["n"], [("n", np.array(1_600_000_000, np.int64))]),
                        {}, ["n0"], r"window of dims \[1600000000\] " + ALLOWS),
    "random_normal_16gb": (generator("RandomNormal", [], [], shape=[4, 1024, 1024, 1024], seed=1.0),
                           {}, ["n0"], r"RandomNormal of dims \[4, 1024, 1024, 1024\] " + ALLOWS),
}

# Refused before any allocation on any machine: terabytes and beyond.
UNLIMITED = {
    name: LIMITED[name] for name in
    ("resize_sizes_2e20", "resize_scales_1e6", "resize_scales_inf", "conv_pads_2e20",
     "conv_transpose_strides_2e20")
}
UNLIMITED["pad_huge"] = (pad(1 << 29), X4, ["n0"],
                         r"Pad output of dims \[1, 1, 1073741828, 1073741828\] " + ALLOWS)

# Completes under the limit, compared with the CPU provider.
FITTING = {"resize_16mb": resize([1, 1, 64, 64], scales=[1, 1, 32, 32])}

CHILD = """
import json, pathlib, resource
import numpy as np
if {limit}:
    resource.setrlimit(resource.{kind}, ({limit}, {limit}))
from support import korvane
for path in sorted(pathlib.Path({dir!r}).glob("*.onnx")):
    feeds = dict(np.load(path.with_suffix(".npz")))
    nodes = json.loads(path.with_suffix(".json").read_text())
    try:
        sess = korvane.session(path.read_bytes())
        where = korvane.placement(sess)
        off = [n for n in nodes if where.get(n) != korvane.EP_NAME]
        if off:
            result = {{"not_on_provider": off}}
        else:
            (y,) = sess.run(None, feeds)
            np.save(path.with_suffix(".out.npy"), y)
            result = {{"ok": True}}
    except Exception as e:
        result = {{"error": str(e)}}
    print(json.dumps({{"case": path.stem, **result}}), flush=True)
"""


def run_cases(tmp_path, cases, limit, env=None, kind="RLIMIT_AS", log=None):
    """Runs every case in one child process under the limit `kind`; returns
    case -> result, and appends the child's standard error to log."""
    for name, (m, feeds, nodes, *_) in cases.items():
        onnx.save(m, tmp_path / f"{name}.onnx")
        np.savez(tmp_path / f"{name}.npz", **feeds)
        (tmp_path / f"{name}.json").write_text(json.dumps(nodes))
    done = korvane.run_python(CHILD.format(limit=limit, kind=kind, dir=str(tmp_path)), env=env)
    if log is not None:
        log.append(done.stderr)
    results = {}
    for line in done.stdout.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            results[r.pop("case")] = r
    assert done.returncode == 0, (
        f"the process died (status {done.returncode}) after {sorted(results)}:\n{done.stderr[-3000:]}")
    return results


@pytest.fixture(scope="module")
def limited(tmp_path_factory):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's shadow memory alone exceeds any address-space limit")
    cases = dict(LIMITED)
    cases.update({n: (m, {"x": np.ones((1, 1, 64, 64), np.float32)}, ["n0"]) for n, m in FITTING.items()})
    where = tmp_path_factory.mktemp("limited")
    return run_cases(where, cases, 6 * GIB), where


@pytest.fixture(scope="module")
def unlimited(tmp_path_factory):
    return run_cases(tmp_path_factory.mktemp("unlimited"), UNLIMITED, 0)


def assert_refused(result, pattern):
    assert "error" in result, f"no failure: {result}"
    assert "MLX subgraph failed" in result["error"], result["error"]
    assert re.search(pattern, result["error"]), result["error"]


@pytest.mark.parametrize("case", sorted(LIMITED))
def test_a_memory_bomb_under_an_address_space_limit_fails_with_its_size(limited, case):
    results, _ = limited
    assert_refused(results[case], LIMITED[case][3])


@pytest.mark.parametrize("case", sorted(UNLIMITED))
def test_a_memory_bomb_without_a_limit_is_refused_before_it_allocates(unlimited, case):
    assert_refused(unlimited[case], UNLIMITED[case][3])


def test_a_model_that_fits_completes_under_the_limit(limited):
    results, where = limited
    assert results["resize_16mb"] == {"ok": True}
    x = {"x": np.ones((1, 1, 64, 64), np.float32)}
    (want,) = korvane.cpu_session(FITTING["resize_16mb"]).run(None, x)
    np.testing.assert_array_equal(np.load(where / "resize_16mb.out.npy"), want)


def test_the_switch_sets_the_budget_and_the_failure_names_the_node(tmp_path):
    def add(n):
        m = model([helper.make_node("Add", ["a", "b"], ["y"], name="n0")],
                  [("a", T.FLOAT, [n, n]), ("b", T.FLOAT, [n, n])], [("y", T.FLOAT, [n, n])])
        ones = np.ones((n, n), np.float32)
        return m, {"a": ones, "b": ones}, ["n0"]

    results = run_cases(tmp_path, {"add": add(256), "fits": add(2)}, 0,
                        env={"KORVANE_EP_MEMORY_BUDGET": "100000"})
    assert_refused(results["add"], r'MLX: node "n0" \(Add, domain ai.onnx\) exceeds the memory budget: its '
                                   r"arrays need 262144 bytes, the run's \d+ bytes, over the budget "
                                   r"of 100000 bytes \(KORVANE_EP_MEMORY_BUDGET\)")
    assert results["fits"] == {"ok": True}


def test_a_chain_whose_arrays_sum_past_the_budget_runs_when_its_peak_fits(tmp_path):
    # 30 nodes over a 256 KiB tensor: 7.5 MiB in all, a few links live at once.
    ops = ["Relu", "Neg", "Abs", "Sqrt", "Sigmoid"] * 6
    nodes = [helper.make_node(op, [f"t{i}"], [f"t{i + 1}"], name=f"n{i}")
             for i, op in enumerate(ops)]
    nodes[-1].output[0] = "y"
    m = model(nodes, [("t0", T.FLOAT, [256, 256])], [("y", T.FLOAT, [256, 256])])
    x = {"t0": np.random.default_rng(0).standard_normal((256, 256)).astype(np.float32) * 0.01}
    results = run_cases(tmp_path, {"chain": (m, x, [n.name for n in nodes])}, 0,
                        env={"KORVANE_EP_MEMORY_BUDGET": str(1 << 20)})
    assert results["chain"] == {"ok": True}
    (want,) = korvane.cpu_session(m).run(None, x)
    np.testing.assert_allclose(np.load(tmp_path / "chain.out.npy"), want, rtol=1e-6)


PAD_4_8GB = (pad(17318), X4, ["n0"], r"Pad output of dims \[1, 1, 34640, 34640\] " + ALLOWS)
# The running sum of 3 GiB of ones: an intermediate that MLX allocates in full.
SUM_OF_3GB = (model([helper.make_node("Expand", ["x", "s"], ["e"], name="n0"),
                     helper.make_node("CumSum", ["e", "axis"], ["c"], name="n1"),
                     helper.make_node("ReduceMax", ["c"], ["y"], name="n2", keepdims=0)],
                    [("x", T.FLOAT, [1])], [("y", T.FLOAT, None)],
                    [("s", i64(3 << 28)), ("axis", np.array(0, np.int64))]),
              X1, ["n0", "n1", "n2"], r"Expand output of dims \[805306368\] " + ALLOWS)
BUDGET = "KORVANE_EP_MEMORY_BUDGET"


# (limit, bytes, budget switch, case, warning logged); past what the process can
# map MLX's allocator returns null buffers that its kernels write through.
MAPPING_LIMITS = {
    "pad_4_8gb_data_3gib": ("RLIMIT_DATA", 3 * GIB, None, PAD_4_8GB, None),
    "sum_of_3gb_data_2gib": ("RLIMIT_DATA", 2 * GIB, None, SUM_OF_3GB, None),
    "pad_4_8gb_as_4gib_budget_1e11": (
        "RLIMIT_AS", 4 * GIB, "100000000000", PAD_4_8GB,
        "KORVANE_EP_MEMORY_BUDGET=100000000000 is more than the process can map now"),
    "pad_4_8gb_data_3gib_budget_1e11": (
        "RLIMIT_DATA", 3 * GIB, "1e11", PAD_4_8GB,
        'KORVANE_EP_MEMORY_BUDGET="1e11" is not a positive decimal number of bytes'),
}


@pytest.mark.parametrize("name", sorted(MAPPING_LIMITS))
def test_a_run_past_what_the_process_can_map_fails_and_the_process_lives_on(tmp_path, name):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizer's shadow memory alone exceeds any such limit")
    kind, limit, budget, case, warning = MAPPING_LIMITS[name]
    fits = (FITTING["resize_16mb"], {"x": np.ones((1, 1, 64, 64), np.float32)}, ["n0"])
    # One OpenBLAS thread: each further one maps a buffer of its own, and at 15
    # threads those take 2 GiB of data segment before any session exists.
    env = {"OPENBLAS_NUM_THREADS": "1", **({BUDGET: budget} if budget else {})}
    log = []
    results = run_cases(tmp_path, {"bomb": case, "fits": fits}, limit, env=env, kind=kind,
                        log=log)
    assert_refused(results["bomb"], case[3])
    assert results["fits"] == {"ok": True}
    if warning:
        assert log[0].count(warning) == 1, log[0][-3000:]
