"""Three-way reduction benchmark: ReduceSum and ReduceMean over rows (the
innermost axis) and over columns (an outer axis) run by the provider through
ONNX Runtime, by ONNX Runtime's CPU provider, and as mx.sum / mx.mean in MLX
directly. Prints the median time of each, the provider's ratios to the other
two, and each one's relative error against a float64 sum.

    KORVANE_EP_LIB=build-run/libkorvane_ep.so .venv/bin/python bench/reduce.py
"""

import argparse

from timing import THREADS, median_time  # noqa: F401  (sets the thread counts first)

import mlx.core as mx  # noqa: E402
import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from support import korvane  # noqa: E402

# (name, shape, axis)
CASES = [
    ("rows 4096 x 4096", (4096, 4096), 1),
    ("cols 4096 x 4096", (4096, 4096), 0),
    ("one row 2^25", (1, 1 << 25), 1),
    ("rows 65536 x 64", (65536, 64), 1),
]


def model(op, shape, axis):
    node = helper.make_node(op, ["x", "ax"], ["y"], name="r", keepdims=0)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        initializer=[numpy_helper.from_array(np.array([axis], np.int64), "ax")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18)])


def mlx_reduce(op, x, axis):
    f = mx.sum if op == "ReduceSum" else mx.mean
    a = f(mx.array(x), axis=axis)
    mx.eval(a)
    return np.array(a, copy=False)


def rel(got, want):
    return float(np.max(np.abs(got.astype(np.float64) - want) / np.abs(want)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=10)
    args = ap.parse_args()
    mx.set_default_device(mx.cpu)
    rng = np.random.default_rng(0)
    print(f"intra-op threads {THREADS}")
    print(f"{'case':>18} {'op':>10} {'provider ms':>12} {'ort-cpu ms':>11} {'mlx ms':>9}"
          f" {'prov/cpu':>9} {'prov/mlx':>9} {'err prov':>9} {'err cpu':>9} {'err mlx':>9}")
    for name, shape, axis in CASES:
        x = rng.random(shape, dtype=np.float32)
        feeds = {"x": x}
        for op in ("ReduceSum", "ReduceMean"):
            d = x.astype(np.float64)
            want = d.sum(axis) if op == "ReduceSum" else d.mean(axis)
            m = model(op, shape, axis)
            prov = korvane.session(m)
            korvane.assert_on_provider(prov, ["r"])
            cpu = korvane.cpu_session(m)
            errs = [rel(prov.run(None, feeds)[0], want), rel(cpu.run(None, feeds)[0], want),
                    rel(mlx_reduce(op, x, axis), want)]
            t_prov = median_time(lambda: prov.run(None, feeds), args.repeats)
            t_cpu = median_time(lambda: cpu.run(None, feeds), args.repeats)
            t_mlx = median_time(lambda: mlx_reduce(op, x, axis), args.repeats)
            print(f"{name:>18} {op:>10} {t_prov * 1e3:>12.3f} {t_cpu * 1e3:>11.3f}"
                  f" {t_mlx * 1e3:>9.3f} {t_prov / t_cpu:>9.2f} {t_prov / t_mlx:>9.2f}"
                  f" {errs[0]:>9.1e} {errs[1]:>9.1e} {errs[2]:>9.1e}")


if __name__ == "__main__":
    main()
