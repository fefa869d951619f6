"""Runs a model through ONNX Runtime with the provider and with the CPU
provider; prints where its nodes ran, whether the outputs agree, and the time
each took. Without an argument a small built-in model is used."""

import argparse
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import korvane  # noqa: E402


def default_model():
    a, b, c = ("a", "b", "c")
    nodes = [
        helper.make_node("Add", [a, b], ["t0"], name="add"),
        helper.make_node("Mul", ["t0", c], ["t1"], name="mul"),
        helper.make_node("Sub", ["t1", a], ["t2"], name="sub"),
        helper.make_node("Max", ["t2", b], ["t3"], name="max"),
        helper.make_node("Mean", ["t3", "t0", c], ["y"], name="mean"),
    ]
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [4, 256]) for n in (a, b)]
    inputs.append(helper.make_tensor_value_info(c, TensorProto.FLOAT, [256]))
    graph = helper.make_graph(nodes, "korvane_default", inputs,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4, 256])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


NP_TYPES = {
    TensorProto.FLOAT: np.float32, TensorProto.DOUBLE: np.float64,
    TensorProto.FLOAT16: np.float16, TensorProto.INT64: np.int64, TensorProto.INT32: np.int32,
    TensorProto.INT8: np.int8, TensorProto.UINT8: np.uint8, TensorProto.BOOL: np.bool_,
    TensorProto.INT16: np.int16, TensorProto.UINT16: np.uint16, TensorProto.UINT32: np.uint32,
    TensorProto.UINT64: np.uint64,
}


def make_inputs(model, rng):
    init_names = {i.name for i in model.graph.initializer}
    feeds = {}
    for vi in model.graph.input:
        if vi.name in init_names:
            continue
        tt = vi.type.tensor_type
        shape = [d.dim_value if d.HasField("dim_value") else 1 for d in tt.shape.dim]
        feeds[vi.name] = korvane.random_input(shape, NP_TYPES.get(tt.elem_type, np.float32), rng)
    return feeds


def timed_run(sess, feeds, repeats):
    sess.run(None, feeds)
    start = time.perf_counter()
    for _ in range(repeats):
        outs = sess.run(None, feeds)
    return outs, (time.perf_counter() - start) / repeats


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("model", nargs="?", help="path to an .onnx model")
    parser.add_argument("--repeats", type=int, default=10)
    args = parser.parse_args()

    model = onnx.load(args.model) if args.model else default_model()
    name = args.model or "built-in element-wise model"
    feeds = make_inputs(model, np.random.default_rng(0))

    sess = korvane.session(model, optimize=True)
    cpu = korvane.cpu_session(model, optimize=True)
    where = korvane.placement(sess)
    outs, t_ep = timed_run(sess, feeds, args.repeats)
    ref, t_cpu = timed_run(cpu, feeds, args.repeats)

    print(f"model: {name}")
    print("node placement:")
    for ep, count in sorted(Counter(where.values()).items()):
        print(f"  {ep}: {count} node(s)")
    for node, ep in where.items():
        print(f"    {node or '<unnamed>'}: {ep}")
    agree = True
    for meta, got, want in zip(sess.get_outputs(), outs, ref):
        ok = np.allclose(np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64),
                         rtol=1e-3, atol=1e-4, equal_nan=True) if got.shape == want.shape else False
        agree &= ok
        print(f"output {meta.name}: shape {list(got.shape)} {'agrees' if ok else 'DIFFERS'} "
              f"with the CPU provider")
    print(f"time per run: provider {t_ep * 1e3:.3f} ms, CPU provider {t_cpu * 1e3:.3f} ms")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
