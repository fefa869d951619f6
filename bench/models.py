"""Whole-model benchmark: a few graphs shaped like real vision models, built
with onnx.helper (random weights), run by the provider and by ONNX Runtime's
CPU provider side by side, the calls interleaved, at each intra-op thread count
asked for (each count in a fresh process: OpenBLAS reads its thread count once).

- resnet: a ResNet-18-like classifier on 1x3x224x224 (7x7 stem, MaxPool, four
  stages of two basic blocks with residual Add, GlobalAveragePool, Gemm,
  Softmax).
- mobilenet: a MobileNetV2-like classifier on 1x3x224x224 (inverted residual
  blocks: 1x1 expand, Clip 0..6, depthwise 3x3, 1x1 project, Add).
- yolo: a YOLO-like detector on 1x3x320x320 (Conv + SiLU backbone with
  stride-2 downsampling, a neck that upsamples with Resize and joins levels
  with Concat, three 1x1 heads reshaped, transposed and concatenated into one
  [1, boxes, 85] output).
- textdet: a DB-like text detector on 1x3x320x320 (backbone of four levels,
  an FPN that brings every level to 1/4 scale with bilinear Resize, Concat,
  a 3x3 head and Sigmoid probability map).

Prints per model and thread count the provider's and the CPU provider's median
call, their ratio, the largest difference of the outputs and how many nodes ran
on the provider; the machine load is printed after each thread count (the
machine is shared: read the figures with it).

    .venv/bin/python bench/models.py                      # threads 1,3,8, short run
    .venv/bin/python bench/models.py --threads 1,3 --models resnet,yolo --seconds 6
    .venv/bin/python bench/models.py --profile           # also prints the pid, waits for Enter

The compiled general path keeps its default rule; KORVANE_EP_NO_COMPILE=1 in
the environment runs the provider eagerly.
"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

MODELS = ("resnet", "mobilenet", "yolo", "textdet")


def parse():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,3,8", help="comma-separated intra-op thread counts")
    ap.add_argument("--models", default=",".join(MODELS), help="comma-separated of " +
                    ", ".join(MODELS))
    ap.add_argument("--seconds", type=float, default=2.0,
                    help="timed seconds per model and provider (at least 3 calls each)")
    ap.add_argument("--profile", action="store_true",
                    help="print the process id and wait for Enter before timing")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    return ap.parse_args()


def run_children(args):
    for t in [int(v) for v in args.threads.split(",") if v.strip()]:
        env = dict(os.environ, KORVANE_BENCH_THREADS=str(t))
        cmd = [sys.executable, str(Path(__file__).resolve()), "--child", "--models", args.models,
               "--seconds", str(args.seconds)] + (["--profile"] if args.profile else [])
        print(f"== {t} intra-op thread(s)", flush=True)
        r = subprocess.run(cmd, env=env)
        if r.returncode != 0:
            print(f"   (the run at {t} threads failed with code {r.returncode})", flush=True)


# ---- Model builders -----------------------------------------------------------------

class Builder:
    """Nodes, initializers and fresh names of one graph."""

    def __init__(self, seed):
        import numpy as np
        from onnx import TensorProto, helper, numpy_helper
        self.np, self.helper, self.numpy_helper, self.F = np, helper, numpy_helper, TensorProto.FLOAT
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, stem):
        self.count += 1
        return f"{stem}{self.count}"

    def const(self, array, stem="w"):
        n = self.name(stem)
        self.inits.append(self.numpy_helper.from_array(array, n))
        return n

    def op(self, op, ins, outs=1, **attrs):
        names = [self.name(op.lower()) for _ in range(outs)]
        self.nodes.append(self.helper.make_node(op, ins, names, name=self.name("n_" + op), **attrs))
        return names[0] if outs == 1 else names

    def conv(self, x, cin, cout, k, stride=1, group=1):
        np = self.np
        fan = cin // group * k * k
        w = (self.rng.standard_normal([cout, cin // group, k, k]) * np.sqrt(2.0 / fan))
        b = self.rng.standard_normal([cout]) * 0.01
        return self.op("Conv", [x, self.const(w.astype(np.float32)),
                                self.const(b.astype(np.float32), "b")],
                       kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2] * 4,
                       group=group)

    def relu(self, x):
        return self.op("Relu", [x])

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def clip6(self, x):
        np = self.np
        return self.op("Clip", [x, self.const(np.array(0, np.float32), "lo"),
                                self.const(np.array(6, np.float32), "hi")])

    def resize(self, x, scale, mode):
        np = self.np
        scales = self.const(np.array([1, 1, scale, scale], np.float32), "scales")
        return self.op("Resize", [x, "", scales], mode=mode)

    def model(self, x_shape, outputs):
        h = self.helper
        graph = h.make_graph(self.nodes, "bench",
                             [h.make_tensor_value_info("x", self.F, x_shape)],
                             [h.make_tensor_value_info(o, self.F, None) for o in outputs],
                             self.inits)
        return h.make_model(graph, opset_imports=[h.make_opsetid("", 17)])


def resnet(b):
    x = b.relu(b.conv("x", 3, 32, 7, 2))
    x = b.op("MaxPool", [x], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    cin = 32
    for stage, cout in enumerate([32, 64, 128, 256]):
        for block in range(2):
            stride = 2 if stage > 0 and block == 0 else 1
            y = b.relu(b.conv(x, cin, cout, 3, stride))
            y = b.conv(y, cout, cout, 3)
            skip = x if stride == 1 and cin == cout else b.conv(x, cin, cout, 1, stride)
            x = b.relu(b.op("Add", [y, skip]))
            cin = cout
    x = b.op("Flatten", [b.op("GlobalAveragePool", [x])])
    w = (b.rng.standard_normal([256, 1000]) * 0.05).astype(b.np.float32)
    y = b.op("Gemm", [x, b.const(w), b.const(b.np.zeros(1000, b.np.float32), "b")])
    return b.model([1, 3, 224, 224], [b.op("Softmax", [y], axis=1)])


def mobilenet(b):
    x = b.clip6(b.conv("x", 3, 32, 3, 2))
    cin = 32
    for t, cout, n, s in [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 2, 2),
                          (6, 96, 2, 1), (6, 160, 2, 2)]:
        for i in range(n):
            stride = s if i == 0 else 1
            hidden = cin * t
            y = b.clip6(b.conv(x, cin, hidden, 1)) if t != 1 else x
            y = b.clip6(b.conv(y, hidden, hidden, 3, stride, group=hidden))
            y = b.conv(y, hidden, cout, 1)
            x = b.op("Add", [x, y]) if stride == 1 and cin == cout else y
            cin = cout
    x = b.clip6(b.conv(x, cin, 640, 1))
    x = b.op("Flatten", [b.op("GlobalAveragePool", [x])])
    w = (b.rng.standard_normal([640, 1000]) * 0.05).astype(b.np.float32)
    return b.model([1, 3, 224, 224],
                   [b.op("Gemm", [x, b.const(w), b.const(b.np.zeros(1000, b.np.float32), "b")])])


def yolo(b):
    np = b.np
    x = b.silu(b.conv("x", 3, 16, 3, 2))  # 160
    levels, cin = [], 16
    for cout in [32, 64, 128, 256]:  # 80, 40, 20, 10
        x = b.silu(b.conv(x, cin, cout, 3, 2))
        y = b.silu(b.conv(x, cout, cout // 2, 1))
        y = b.silu(b.conv(y, cout // 2, cout, 3))
        x = b.op("Add", [x, y])
        levels.append(x)
        cin = cout
    p5 = b.silu(b.conv(levels[3], 256, 128, 1))  # 10
    p4 = b.op("Concat", [b.resize(p5, 2.0, "nearest"), levels[2]], axis=1)  # 20: 256
    p4 = b.silu(b.conv(p4, 256, 128, 3))
    p4r = b.silu(b.conv(p4, 128, 64, 1))
    p3 = b.op("Concat", [b.resize(p4r, 2.0, "nearest"), levels[1]], axis=1)  # 40: 128
    p3 = b.silu(b.conv(p3, 128, 64, 3))
    outs = []
    for feat, c in [(p3, 64), (p4, 128), (p5, 128)]:
        h = b.conv(feat, c, 3 * 85, 1)
        shape = b.const(np.array([1, 3, 85, -1], np.int64), "shape")
        r = b.op("Reshape", [h, shape])
        outs.append(b.op("Transpose", [r], perm=[0, 1, 3, 2]))  # [1, 3, hw, 85]
    flat = b.const(np.array([1, -1, 85], np.int64), "shape")
    heads = [b.op("Reshape", [o, flat]) for o in outs]
    y = b.op("Concat", heads, axis=1)
    return b.model([1, 3, 320, 320], [b.op("Sigmoid", [y])])


def textdet(b):
    x = b.relu(b.conv("x", 3, 16, 3, 2))  # 160
    levels, cin = [], 16
    for cout in [32, 64, 128, 256]:  # 80, 40, 20, 10
        x = b.relu(b.conv(x, cin, cout, 3, 2))
        x = b.relu(b.conv(x, cout, cout, 3))
        levels.append(x)
        cin = cout
    lat = [b.conv(f, c, 64, 1) for f, c in zip(levels, [32, 64, 128, 256])]
    top = lat[3]
    fused = [top]
    for i in (2, 1, 0):  # top-down: upsample and add
        top = b.op("Add", [b.resize(top, 2.0, "nearest"), lat[i]])
        fused.append(top)
    ups = []
    for f, scale in zip(fused, [8.0, 4.0, 2.0, 1.0]):
        g = b.relu(b.conv(f, 64, 16, 3))
        ups.append(b.resize(g, scale, "linear") if scale != 1.0 else g)
    y = b.op("Concat", ups, axis=1)  # [1, 64, 80, 80]
    y = b.relu(b.conv(y, 64, 16, 3))
    y = b.resize(b.conv(y, 16, 1, 1), 4.0, "linear")
    return b.model([1, 3, 320, 320], [b.op("Sigmoid", [y])])


BUILDERS = {"resnet": resnet, "mobilenet": mobilenet, "yolo": yolo, "textdet": textdet}


# ---- One thread count ---------------------------------------------------------------

def timed_pair(fns, seconds):
    """Median call of each of fns, the calls taken in turn for `seconds` in
    all (at least 3 rounds), after two warm-up calls each."""
    import statistics
    for fn in fns.values():
        fn()
        fn()
    times = {k: [] for k in fns}
    start = time.perf_counter()
    while len(next(iter(times.values()))) < 3 or time.perf_counter() - start < seconds:
        for k, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}, len(times[next(iter(times))])


def run_child(args):
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import timing  # noqa: F401  (intra-op threads, OpenBLAS threads, machine load at exit)
    from timing import korvane
    import numpy as np

    korvane.register()
    threads = timing.THREADS
    names = [m for m in args.models.split(",") if m]
    built = {}
    for name in names:
        if name not in BUILDERS:
            print(f"   unknown model {name!r}; choose from {', '.join(MODELS)}")
            continue
        built[name] = BUILDERS[name](Builder(1))
    sessions = {}
    for name, model in built.items():
        try:
            sessions[name] = (korvane.session(model), korvane.cpu_session(model))
        except Exception as e:  # a model the provider cannot take is reported, not fatal
            print(f"   {name}: session failed: {str(e).splitlines()[0]}")
    if args.profile:
        print(f"   pid {os.getpid()}: attach a profiler, then press Enter", flush=True)
        sys.stdin.readline()
    print(f"   {'model':10} {'nodes':>9} {'provider ms':>12} {'ORT CPU ms':>11} "
          f"{'ratio':>6} {'max |diff|':>11} {'calls':>6}", flush=True)
    for name, (prov, cpu) in sessions.items():
        model = built[name]
        shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
        feeds = {"x": np.random.default_rng(2).standard_normal(shape).astype(np.float32)}
        try:
            got, want = prov.run(None, feeds), cpu.run(None, feeds)
            diff = max(float(np.max(np.abs(g - w))) if g.size else 0.0
                       for g, w in zip(got, want))
            where = korvane.placement(prov)
            on = sum(1 for v in where.values() if v == korvane.EP_NAME)
            med, calls = timed_pair({"p": lambda: prov.run(None, feeds),
                                     "c": lambda: cpu.run(None, feeds)}, args.seconds)
        except Exception as e:
            print(f"   {name}: run failed: {str(e).splitlines()[0]}")
            continue
        print(f"   {name:10} {on:>4}/{len(model.graph.node):<4} {med['p'] * 1e3:>12.2f} "
              f"{med['c'] * 1e3:>11.2f} {med['p'] / med['c']:>6.2f} {diff:>11.2e} {calls:>6}",
              flush=True)
    print(f"   intra-op threads {threads}", flush=True)


if __name__ == "__main__":
    a = parse()
    if a.child:
        run_child(a)
    else:
        run_children(a)
