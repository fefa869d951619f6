"""Memory of a session over a model with 100 MB of weights: a float32
[5000, 5000] MatMul weight applied to a [1, 5000] input; and over a small
convolutional network on 1x3x224x224 (the Conv + Relu + MaxPool blocks of
bench/matmul_conv.py), whose activations are tens of MB. Each variant runs in
its own process: the provider through ONNX Runtime, ONNX Runtime's CPU
provider, and (MatMul only) the same product written directly against MLX.
Prints resident memory after loading, steady (after the runs) and peak, each
also as the growth over the process's resident memory before loading, and the
provider's ratios to the CPU provider. The provider's MLX buffer cache follows
KORVANE_EP_MLX_CACHE_MB when set.

    .venv/bin/python bench/memory.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from timing import THREADS, print_load  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
N = 5000  # N * N float32 = 100 MB


def cnn_model(path):
    rng = np.random.default_rng(0)
    nodes, inits, prev, channels = [], [], "x", [3, 16, 32, 64]
    for i, (cin, cout) in enumerate(zip(channels, channels[1:])):
        inits.append(numpy_helper.from_array(
            (rng.standard_normal((cout, cin, 3, 3)) / 8).astype(np.float32), f"w{i}"))
        nodes += [helper.make_node("Conv", [prev, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("MaxPool", [f"r{i}"], [f"p{i}"], kernel_shape=[2, 2],
                                   strides=[2, 2])]
        prev = f"p{i}"
    nodes.append(helper.make_node("GlobalAveragePool", [prev], ["y"], name="mm"))
    graph = helper.make_graph(
        nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64, 1, 1])],
        initializer=inits)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


def weights_model(path):
    rng = np.random.default_rng(0)
    w = rng.standard_normal((N, N), dtype=np.float32)
    node = helper.make_node("MatMul", ["x", "w"], ["y"], name="mm")
    graph = helper.make_graph(
        [node], "weights",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, N])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, N])],
        initializer=[numpy_helper.from_array(w, "w")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)


# Runs in a child: prints one JSON line of resident-memory figures in MB.
CHILD = """
import json, sys
import numpy as np
sys.path.insert(0, {tests!r})
from support import korvane

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0

korvane.INTRA_OP_THREADS = {threads}
korvane.register()  # both ONNX Runtime variants load the provider library
import mlx.core as mx
x = np.ones({x_shape!r}, np.float32)
base = status("VmRSS")
variant = {variant!r}
if variant == "mlx":
    import onnx
    from onnx import numpy_helper
    w = mx.array(numpy_helper.to_array(onnx.load({model!r}).graph.initializer[0]))
    del onnx
    mx.eval(w)
    run = lambda: mx.eval(mx.matmul(mx.array(x), w))
else:
    import onnxruntime as ort
    if variant == "provider":
        sess = korvane.session({model!r}, optimize=True)
        korvane.assert_on_provider(sess, ["mm"])
    else:
        sess = korvane.cpu_session({model!r}, optimize=True)
    run = lambda: sess.run(None, {{"x": x}})
loaded = status("VmRSS")
for _ in range(5):
    run()
print(json.dumps({{"base": base, "loaded": loaded, "steady": status("VmRSS"),
                  "peak": status("VmHWM")}}))
"""


def measure(variant, model, x_shape):
    code = CHILD.format(tests=str(ROOT / "tests"), x_shape=x_shape, variant=variant,
                        model=str(model), threads=THREADS)
    keep = ("KORVANE_EP_LIB", "KORVANE_EP_MLX_CACHE_MB")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_EP_") or k in keep}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"{variant} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    argparse.ArgumentParser(description=__doc__.splitlines()[0]).parse_args()
    print_load()
    with tempfile.TemporaryDirectory() as tmp:
        weights, cnn = Path(tmp) / "weights.onnx", Path(tmp) / "cnn.onnx"
        weights_model(weights)
        cnn_model(cnn)
        for title, model, x_shape, variants in (
                ("MatMul, 100 MB of weights", weights, [1, N], ("provider", "cpu", "mlx")),
                ("small CNN on 1x3x224x224", cnn, [1, 3, 224, 224], ("provider", "cpu"))):
            rows = {v: measure(v, model, x_shape) for v in variants}
            print(title)
            print(f"{'variant':10} {'loaded':>9} {'steady':>9} {'peak':>9}   growth: "
                  f"{'steady':>8} {'peak':>8}  (MB)")
            for v, r in rows.items():
                print(f"{v:10} {r['loaded']:9.1f} {r['steady']:9.1f} {r['peak']:9.1f}           "
                      f"{r['steady'] - r['base']:8.1f} {r['peak'] - r['base']:8.1f}")
            p, c = rows["provider"], rows["cpu"]
            for key in ("steady", "peak"):
                print(f"provider / CPU provider, {key}: {p[key] / c[key]:.3f} resident, "
                      f"{(p[key] - p['base']) / (c[key] - c['base']):.3f} growth")


if __name__ == "__main__":
    main()
