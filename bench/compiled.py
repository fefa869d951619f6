"""Compiled-path benchmark: one element-wise chain run side by side by the
provider with its compiled general path, the provider eagerly
(KORVANE_EP_NO_COMPILE=1, read when the session is created), ONNX Runtime's
CPU provider, and the same computation written directly in MLX with and
without mx.compile. Steady-state medians are reported apart from the first
call, which traces the plan and (with an empty kernel cache) builds the fused
kernels with g++.

    .venv/bin/python bench/compiled.py                  # 50-node chain on [4, 256]
    .venv/bin/python bench/compiled.py --length 20000 --repeats 5
    .venv/bin/python bench/compiled.py --fresh-cache    # empty MLX kernel cache
    .venv/bin/python bench/compiled.py --fresh-cache --models all   # the admission table
    .venv/bin/python bench/compiled.py --fresh-cache --models chain --length 150 --calls 100

--models runs each model (the chain, a conv net of 300+ nodes, 2,000
independent outputs) with default settings against KORVANE_EP_NO_COMPILE=1,
after one throwaway eager call: the first call, the next nine calls one by
one, and steady medians with the two sessions interleaved call by call.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ap = argparse.ArgumentParser()
ap.add_argument("--length", type=int, default=50)
ap.add_argument("--rows", type=int, default=4)
ap.add_argument("--cols", type=int, default=256)
ap.add_argument("--repeats", type=int, default=200)
ap.add_argument("--fresh-cache", action="store_true",
                help="point MLX's kernel cache at an empty temporary directory")
ap.add_argument("--models", default="",
                help="comma-separated of chain, conv, wide, or all: the admission table")
ap.add_argument("--threads", type=int, default=1, help="ONNX Runtime intra-op threads")
ap.add_argument("--calls", type=int, default=10,
                help="admission table: calls timed one by one after session creation")
args = ap.parse_args()
if args.fresh_cache:
    # MLX keeps its compiled kernels under the temporary directory.
    os.environ["TMPDIR"] = tempfile.mkdtemp(prefix="korvane-bench-")

# Sessions of their own pools: the "no spin" variants set their pool's spinning.
os.environ["KORVANE_BENCH_OWN_POOLS"] = "1"

import numpy as np  # noqa: E402
import onnxruntime as ort  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import korvane  # noqa: E402
import timing  # noqa: E402  (intra-op threads, machine load)

import mlx.core as mx  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from chains import chain_model, mlx_chain as chain_ops  # noqa: E402


def mlx_chain(length):
    return lambda a, b: chain_ops(a, b, length)


def first_calls(variants, want):
    """Each variant's first call, timed alone and checked."""
    out = {}
    for name, fn in variants:
        t0 = time.perf_counter()
        got = fn()
        out[name] = time.perf_counter() - t0
        np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)
    return out


def steady(variants, repeats):
    """Median per variant, the variants interleaved call by call so that they
    share the machine's noise."""
    times = {name: [] for name, _ in variants}
    for _ in range(repeats):
        for name, fn in variants:
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def provider_session(model, compile_on, spinning=True):
    """The provider alone; `spinning` off stops ONNX Runtime's idle intra-op
    threads from spinning beside MLX's worker thread."""
    os.environ["KORVANE_EP_NO_COMPILE"] = "0" if compile_on else "1"
    so = ort.SessionOptions()
    so.intra_op_num_threads = timing.THREADS
    so.add_provider_for_devices(korvane.devices(), {})
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    so.intra_op_num_threads = args.threads
    if not spinning:
        so.add_session_config_entry("session.intra_op.allow_spinning", "0")
    sess = ort.InferenceSession(model.SerializeToString(), so)
    sess.disable_fallback()
    return sess


def conv_net(blocks=100, channels=8, size=32):
    """Conv, Relu and a residual Add per block: 3 * blocks nodes on 1xCxSxS."""
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(1)
    nodes, inits, h = [], [], "x"
    for b in range(blocks):
        w = rng.standard_normal((channels, channels, 3, 3)).astype(np.float32) * 0.05
        inits.append(numpy_helper.from_array(w, f"w{b}"))
        nodes.append(helper.make_node("Conv", [h, f"w{b}"], [f"c{b}"], name=f"conv{b}",
                                      pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{b}"], [f"r{b}"], name=f"relu{b}"))
        nodes.append(helper.make_node("Add", [f"r{b}", h], [f"h{b}"], name=f"add{b}"))
        h = f"h{b}"
    t = TensorProto.FLOAT
    shape = [1, channels, size, size]
    graph = helper.make_graph(nodes, "conv", [helper.make_tensor_value_info("x", t, shape)],
                              [helper.make_tensor_value_info(h, t, shape)], inits)
    feeds = {"x": rng.standard_normal(shape).astype(np.float32)}
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), feeds


def wide_graph(n=2000, rows=4, cols=8):
    """n independent Add nodes, each a graph output."""
    from onnx import TensorProto, helper
    t = TensorProto.FLOAT
    nodes = [helper.make_node("Add", ["x", "w"], [f"y{i}"], name=f"n{i}") for i in range(n)]
    graph = helper.make_graph(
        nodes, "wide",
        [helper.make_tensor_value_info("x", t, [rows, cols]),
         helper.make_tensor_value_info("w", t, [cols])],
        [helper.make_tensor_value_info(f"y{i}", t, [rows, cols]) for i in range(n)])
    rng = np.random.default_rng(2)
    feeds = {"x": rng.standard_normal((rows, cols)).astype(np.float32),
             "w": rng.standard_normal(cols).astype(np.float32)}
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), feeds


def chain_case():
    rng = np.random.default_rng(0)
    feeds = {"x": rng.standard_normal((4, 256)).astype(np.float32) * 0.1,
             "w": rng.standard_normal(256).astype(np.float32) * 0.1}
    return chain_model(args.length, 4, 256), feeds


def admission_table(names):
    """Default settings against compiling off, per model: first call, the
    first ten calls one by one, then steady medians interleaved."""
    cases = {"chain": (f"{args.length}-node chain [4, 256]", chain_case),
             "conv": ("conv net, 300 nodes, 1x8x32x32", conv_net),
             "wide": ("2,000 independent outputs", wide_graph)}
    print(f"load average {os.getloadavg()[0]:.1f}; ONNX Runtime intra-op threads {args.threads}"
          + ("; empty kernel cache" if args.fresh_cache else ""))
    print(f"{'model':>32} {'variant':>8} {'session s':>9} {'first s':>8} {'calls 2-10 ms':>40}"
          f" {'steady ms':>9} {f'worst of {args.calls} ms (call)':>24} {'/ steady':>8}")
    for name in names:
        label, build = cases[name]
        model, feeds = build()
        want = korvane.cpu_session(model).run(None, feeds)
        # The process's first MLX work on these shapes (allocations, BLAS
        # start-up) goes to a throwaway eager session, not to either variant.
        provider_session(model, False).run(None, feeds)
        sessions, rows = {}, {}
        for variant, compile_on in [("default", True), ("eager", False)]:
            t0 = time.perf_counter()
            sess = provider_session(model, compile_on)
            created = time.perf_counter() - t0
            t0 = time.perf_counter()
            got = sess.run(None, feeds)
            first = time.perf_counter() - t0
            for g, w in zip(got, want):
                np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-4)
            early = []
            for _ in range(max(args.calls, 10) - 1):
                t0 = time.perf_counter()
                sess.run(None, feeds)
                early.append(time.perf_counter() - t0)
            sessions[variant] = sess
            rows[variant] = (created, first, early)
        medians = steady([(v, lambda s=s: s.run(None, feeds)) for v, s in sessions.items()],
                         args.repeats)
        for variant, (created, first, early) in rows.items():
            calls = " ".join(f"{t * 1e3:.1f}" for t in early[:9])
            timed = [first] + early[:args.calls - 1]
            worst = max(range(len(timed)), key=lambda i: timed[i])
            worst_text = f"{timed[worst] * 1e3:.2f} ({worst + 1})"
            print(f"{label:>32} {variant:>8} {created:>9.2f} {first:>8.3f} {calls:>40}"
                  f" {medians[variant] * 1e3:>9.3f} {worst_text:>24}"
                  f" {timed[worst] / medians[variant]:>8.1f}")


def main():
    mx.set_default_device(mx.cpu)
    if args.models:
        names = ["chain", "conv", "wide"] if args.models == "all" else args.models.split(",")
        admission_table(names)
        return
    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols)).astype(np.float32) * 0.1
    w = rng.standard_normal(args.cols).astype(np.float32) * 0.1
    feeds = {"x": x, "w": w}
    model = chain_model(args.length, args.rows, args.cols)

    t0 = time.perf_counter()
    compiled = provider_session(model, True)
    eager = provider_session(model, False)
    compiled_quiet = provider_session(model, True, spinning=False)
    eager_quiet = provider_session(model, False, spinning=False)
    cpu = korvane.cpu_session(model)
    setup = time.perf_counter() - t0
    want = cpu.run(None, feeds)[0]

    fn = mlx_chain(args.length)
    fn_compiled = mx.compile(fn)
    xa, wa = mx.array(x), mx.array(w)

    def run_mlx(f):
        def go():
            out = f(xa, wa)
            mx.eval(out)
            return np.array(out, copy=False)
        return go

    variants = [
        ("provider compiled", lambda: compiled.run(None, feeds)[0]),
        ("provider eager", lambda: eager.run(None, feeds)[0]),
        ("compiled, no spin", lambda: compiled_quiet.run(None, feeds)[0]),
        ("eager, no spin", lambda: eager_quiet.run(None, feeds)[0]),
        ("onnxruntime cpu", lambda: cpu.run(None, feeds)[0]),
        ("mlx direct", run_mlx(fn)),
        ("mlx mx.compile", run_mlx(fn_compiled)),
    ]
    print(f"chain of {args.length} nodes on [{args.rows}, {args.cols}] float32, "
          f"{args.repeats} repeats; sessions created in {setup:.2f} s"
          + (", empty kernel cache" if args.fresh_cache else ""))
    print(f"{'variant':>18} {'first call ms':>14} {'steady ms':>10} {'vs mx.compile':>14}")
    print("('no spin': session.intra_op.allow_spinning=0, ONNX Runtime's idle threads do not spin)")
    first = first_calls(variants, want)
    medians = steady(variants, args.repeats)
    ref = medians["mlx mx.compile"]
    for name, _ in variants:
        print(f"{name:>18} {first[name] * 1e3:>14.3f} {medians[name] * 1e3:>10.3f}"
              f" {medians[name] / ref:>14.2f}")
    print("(provider compiled's first call traces the plan and builds its kernels; mx.compile's"
          " first call reuses kernels of the same source already built)")


if __name__ == "__main__":
    main()
