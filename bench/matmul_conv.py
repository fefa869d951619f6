"""Matrix-product and convolution benchmark, side by side in one run: the
provider through ONNX Runtime, ONNX Runtime's CPU provider and the same
computation written directly in MLX, timed interleaved; the Gemm stack's
products also through OpenBLAS's cblas_sgemm directly (the BLAS the provider's
MLX calls).

- gemm: a stack of Gemm + Relu layers, [B, 1024] x [1024, 1024], B = 64 and 1
  (--max writes each Relu as Max(x, 0)).
- mixed: Gemm on the provider alternating with an int32 MatMul that the
  provider leaves to the CPU provider (how OpenBLAS's thread count interacts
  with ONNX Runtime's own pool).
- conv: a small convolutional network on 1x3x224x224 (3x3 Conv + Relu + 2x2
  MaxPool blocks, then GlobalAveragePool); a depthwise 3x3 layer (232 channels
  at 28x28); a group-2 5x5 layer (AlexNet's second, 96 -> 256 at 27x27); a
  ResNet-50-like bottleneck block (256 -> 64 -> 64 -> 256 at 56x56 with its
  residual Add); a Conv1x1 -> per-channel Mul -> Conv1x1 chain over
  [1, 96, 160, 160]; two Conv3x3 + BatchNormalization + PRelu layers (64
  channels at 56x56); Add over 1e7 floats; a MobileNet-like network of 11 inverted
  residual blocks on 1x3x224x224; a YOLO-style backbone of nine 3x3 Conv +
  SiLU (x * Sigmoid(x)) layers on 1x3x320x320.

    .venv/bin/python bench/matmul_conv.py [--only gemm|mixed|conv] [--layers 8]

Thread counts: bench/timing.py (ONNX Runtime's intra-op threads and
OpenBLAS's, KORVANE_BENCH_THREADS, default 1); direct MLX and cblas_sgemm share
the provider's OpenBLAS (the provider library is loaded first, so MLX binds its
CBLAS calls to it) and its MLX buffer cache setting.
"""

import argparse
import ctypes

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from timing import interleaved_medians, korvane, print_load  # noqa: E402  (sets threads first)

korvane.register()  # loads libmlx in the provider's scope, ahead of mlx.core
import mlx.core as mx  # noqa: E402

F = TensorProto.FLOAT


def model_of(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "bench", inputs, outputs,
                              initializer=[numpy_helper.from_array(a, n) for n, a in inits])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def relu_node(x, y, name, relu_op):
    if relu_op:
        return helper.make_node("Relu", [x], [y], name=name)
    return helper.make_node("Max", [x, "zero"], [y], name=name)


# ---- Gemm stack ----------------------------------------------------------------------

def gemm_stack(batch, layers, rng, relu_op):
    ws = [(rng.standard_normal((1024, 1024)) / 32).astype(np.float32) for _ in range(layers)]
    bs = [(rng.standard_normal(1024) / 32).astype(np.float32) for _ in range(layers)]
    nodes, inits, prev = [], [("zero", np.zeros((), np.float32))], "x"
    for i in range(layers):
        inits += [(f"w{i}", ws[i]), (f"b{i}", bs[i])]
        nodes.append(helper.make_node("Gemm", [prev, f"w{i}", f"b{i}"], [f"g{i}"], name=f"gemm{i}"))
        out = "y" if i == layers - 1 else f"r{i}"
        nodes.append(relu_node(f"g{i}", out, f"act{i}", relu_op))
        prev = out
    m = model_of(nodes, [helper.make_tensor_value_info("x", F, [batch, 1024])],
                 [helper.make_tensor_value_info("y", F, [batch, 1024])], inits)
    return m, ws, bs


def mlx_gemm_stack(ws, bs):
    w = [mx.array(a) for a in ws]
    b = [mx.array(a) for a in bs]
    mx.eval(w, b)

    def run(x):
        a = mx.array(x)
        for wi, bi in zip(w, b):
            a = mx.maximum(mx.addmm(bi, a, wi), 0.0)
        mx.eval(a)
        return np.array(a, copy=False)
    return run


def blas_products(ws):
    """The stack's products alone, each one cblas_sgemm into a fresh buffer."""
    blas = ctypes.CDLL("libopenblas.so.0")
    sgemm = blas.cblas_sgemm
    sgemm.restype = None
    sgemm.argtypes = [ctypes.c_int] * 6 + [ctypes.c_float, ctypes.c_void_p, ctypes.c_int,
                                           ctypes.c_void_p, ctypes.c_int, ctypes.c_float,
                                           ctypes.c_void_p, ctypes.c_int]
    row_major, no_trans = 101, 111

    def run(x):
        a = np.ascontiguousarray(x)
        for w in ws:
            c = np.empty((a.shape[0], w.shape[1]), np.float32)
            sgemm(row_major, no_trans, no_trans, a.shape[0], w.shape[1], w.shape[0], 1.0,
                  a.ctypes.data, a.shape[1], w.ctypes.data, w.shape[1], 0.0, c.ctypes.data,
                  c.shape[1])
            a = c
        return a
    return run, blas


def bench_gemm(args, rng):
    print(f"Gemm stack: {args.layers} x (Gemm [B, 1024] x [1024, 1024] + ReLU)")
    print(f"{'B':>4} {'provider ms':>12} {'ort-cpu ms':>11} {'mlx ms':>9} {'sgemm ms':>9}"
          f" {'prov/sgemm':>11} {'prov/cpu':>9} {'prov/mlx':>9}")
    for batch in (64, 1):
        m, ws, bs = gemm_stack(batch, args.layers, rng, not args.max)
        prov = korvane.session(m)
        korvane.assert_on_provider(prov, [f"gemm{i}" for i in range(args.layers)])
        cpu = korvane.cpu_session(m)
        x = rng.standard_normal((batch, 1024)).astype(np.float32)
        feeds = {"x": x}
        want = cpu.run(None, feeds)[0]
        np.testing.assert_allclose(prov.run(None, feeds)[0], want, rtol=1e-3, atol=1e-3)
        mlx_run = mlx_gemm_stack(ws, bs)
        np.testing.assert_allclose(mlx_run(x), want, rtol=1e-3, atol=1e-3)
        sgemm_run, _ = blas_products(ws)
        t = interleaved_medians({"prov": lambda: prov.run(None, feeds),
                                 "cpu": lambda: cpu.run(None, feeds),
                                 "mlx": lambda: mlx_run(x), "blas": lambda: sgemm_run(x)},
                                args.repeats)
        t_prov, t_cpu, t_mlx, t_blas = t["prov"], t["cpu"], t["mlx"], t["blas"]
        print(f"{batch:>4} {t_prov * 1e3:>12.3f} {t_cpu * 1e3:>11.3f} {t_mlx * 1e3:>9.3f}"
              f" {t_blas * 1e3:>9.3f} {t_prov / t_blas:>11.2f} {t_prov / t_cpu:>9.2f}"
              f" {t_prov / t_mlx:>9.2f}")


def mixed_stack(batch, layers, rng):
    """Gemm on the provider alternating with an int32 MatMul (the provider
    declines integer products; ONNX Runtime's CPU provider runs it on its own
    pool): OpenBLAS's spinning workers and ONNX Runtime's pool compete for the
    cores."""
    # The integer product joins the chain times zero, so the float chain
    # alone sets the values the two sessions must agree on.
    nodes, inits, prev = [], [("zero", np.zeros((), np.float32))], "x"
    for i in range(layers):
        w = (rng.standard_normal((1024, 1024)) / 32).astype(np.float32)
        v = rng.integers(-2, 3, (1024, 1024)).astype(np.int32)
        inits += [(f"w{i}", w), (f"v{i}", v)]
        nodes.append(helper.make_node("Gemm", [prev, f"w{i}"], [f"g{i}"], name=f"gemm{i}"))
        nodes.append(helper.make_node("Cast", [f"g{i}"], [f"d{i}"], name=f"toint{i}",
                                      to=TensorProto.INT32))
        nodes.append(helper.make_node("MatMul", [f"d{i}", f"v{i}"], [f"e{i}"], name=f"imm{i}"))
        nodes.append(helper.make_node("Cast", [f"e{i}"], [f"h{i}"], name=f"tofloat{i}", to=F))
        nodes.append(helper.make_node("Mul", [f"h{i}", "zero"], [f"z{i}"], name=f"times0_{i}"))
        out = "y" if i == layers - 1 else f"f{i}"
        nodes.append(helper.make_node("Add", [f"g{i}", f"z{i}"], [out], name=f"join{i}"))
        prev = out
    return model_of(nodes, [helper.make_tensor_value_info("x", F, [batch, 1024])],
                    [helper.make_tensor_value_info("y", F, [batch, 1024])], inits)


def bench_mixed(args, rng):
    print(f"Mixed graph: {args.layers} x (Gemm on the provider + int32 MatMul on ONNX "
          "Runtime's CPU provider), [B, 1024] x [1024, 1024]")
    print(f"{'B':>4} {'mixed ms':>9} {'ort-cpu ms':>11} {'mixed/cpu':>10}")
    for batch in (64, 1):
        m = mixed_stack(batch, args.layers, rng)
        prov = korvane.session(m)
        korvane.assert_on_provider(prov, [f"gemm{i}" for i in range(args.layers)])
        korvane.assert_on_cpu(prov, [f"imm{i}" for i in range(args.layers)])
        cpu = korvane.cpu_session(m)
        feeds = {"x": rng.standard_normal((batch, 1024)).astype(np.float32)}
        np.testing.assert_allclose(prov.run(None, feeds)[0], cpu.run(None, feeds)[0],
                                   rtol=1e-3, atol=1e-3)
        t = interleaved_medians({"prov": lambda: prov.run(None, feeds),
                                 "cpu": lambda: cpu.run(None, feeds)}, args.repeats)
        print(f"{batch:>4} {t['prov'] * 1e3:>9.3f} {t['cpu'] * 1e3:>11.3f}"
              f" {t['prov'] / t['cpu']:>10.2f}")


# ---- Convolutional cases ---------------------------------------------------------------
#
# Each case builds an ONNX graph and the same computation in MLX, channels-last
# throughout (the layout MLX's convolutions take), from the same weights.


class Net:
    """An ONNX graph under construction beside its MLX twin's weights."""

    def __init__(self, rng):
        self.rng, self.nodes, self.inits, self.convs = rng, [], [], []

    def conv(self, x, cin, cout, k, stride=1, group=1, bias=True):
        i = len(self.convs)
        w = (self.rng.standard_normal((cout, cin // group, k, k))
             / np.sqrt(k * k * cin / group)).astype(np.float32)
        b = (self.rng.standard_normal(cout) / 10).astype(np.float32) if bias else None
        ins = [x, f"w{i}"] + ([f"b{i}"] if bias else [])
        self.inits.append((f"w{i}", w))
        if bias:
            self.inits.append((f"b{i}", b))
        p = k // 2
        self.nodes.append(helper.make_node("Conv", ins, [f"c{i}"], name=f"conv{i}", group=group,
                                           strides=[stride, stride], pads=[p, p, p, p]))
        self.convs.append((mx.array(w.transpose(0, 2, 3, 1)), None if b is None else mx.array(b),
                           stride, p, group))
        return f"c{i}"

    def op(self, op, ins, **attrs):
        out = f"t{len(self.nodes)}"
        self.nodes.append(helper.make_node(op, ins, [out], name=out, **attrs))
        return out

    def model(self, x_shape, out, out_shape):
        return model_of(self.nodes, [helper.make_tensor_value_info("x", F, x_shape)],
                        [helper.make_tensor_value_info(out, F, out_shape)], self.inits)


def mlx_conv(a, conv):
    w, b, stride, p, group = conv
    y = mx.conv2d(a, w, stride=stride, padding=p, groups=group)
    return y if b is None else y + b


def nhwc_runner(fn):
    def run(x):
        a = fn(mx.array(x.transpose(0, 2, 3, 1)))
        mx.eval(a)
        return np.array(a, copy=False)
    return run


def to_nchw(a):
    return a.transpose(0, 3, 1, 2) if a.ndim == 4 else a


def small_cnn(rng):
    net, prev, channels = Net(rng), "x", [3, 16, 32, 64]
    for cin, cout in zip(channels, channels[1:]):
        prev = net.op("Relu", [net.conv(prev, cin, cout, 3)])
        prev = net.op("MaxPool", [prev], kernel_shape=[2, 2], strides=[2, 2])
    out = net.op("GlobalAveragePool", [prev])

    def fn(a):
        for c in net.convs:
            a = mx.maximum(mlx_conv(a, c), 0.0)
            n, h, w, ch = a.shape
            a = a.reshape(n, h // 2, 2, w // 2, 2, ch).max(axis=(2, 4))
        return mx.mean(a, axis=(1, 2), keepdims=True)
    return net.model([1, 3, 224, 224], out, [1, 64, 1, 1]), [1, 3, 224, 224], fn


def one_conv(cin, cout, hw, k, group):
    def build(rng):
        net = Net(rng)
        out = net.conv("x", cin, cout, k, group=group)
        shape = [1, cin, hw, hw]
        return (net.model(shape, out, [1, cout, hw, hw]), shape,
                lambda a: mlx_conv(a, net.convs[0]))
    return build


def bottleneck(rng):
    net = Net(rng)
    a = net.op("Relu", [net.conv("x", 256, 64, 1)])
    a = net.op("Relu", [net.conv(a, 64, 64, 3)])
    out = net.op("Relu", [net.op("Add", [net.conv(a, 64, 256, 1), "x"])])

    def fn(x):
        y = mx.maximum(mlx_conv(x, net.convs[0]), 0.0)
        y = mx.maximum(mlx_conv(y, net.convs[1]), 0.0)
        return mx.maximum(mlx_conv(y, net.convs[2]) + x, 0.0)
    return net.model([1, 256, 56, 56], out, [1, 256, 56, 56]), [1, 256, 56, 56], fn


# (expansion, output channels, blocks, first stride) of each stage
MOBILE_STAGES = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 3, 2), (6, 96, 2, 1)]


def mobile_net(rng):
    net = Net(rng)
    prev = net.op("Relu", [net.conv("x", 3, 32, 3, stride=2)])
    plan, cin = [], 32
    for t, cout, n, s in MOBILE_STAGES:
        for i in range(n):
            stride, hidden = (s if i == 0 else 1), cin * t
            first = len(net.convs)
            h = prev
            if t != 1:
                h = net.op("Relu", [net.conv(h, cin, hidden, 1)])
            h = net.op("Relu", [net.conv(h, hidden, hidden, 3, stride=stride, group=hidden)])
            h = net.conv(h, hidden, cout, 1)
            residual = stride == 1 and cin == cout
            prev = net.op("Add", [h, prev]) if residual else h
            plan.append((first, t != 1, residual))
            cin = cout
    out = net.op("GlobalAveragePool", [prev])

    def fn(a):
        a = mx.maximum(mlx_conv(a, net.convs[0]), 0.0)
        for first, expand, residual in plan:
            i, h = first, a
            if expand:
                h, i = mx.maximum(mlx_conv(h, net.convs[i]), 0.0), i + 1
            h = mx.maximum(mlx_conv(h, net.convs[i]), 0.0)
            h = mlx_conv(h, net.convs[i + 1])
            a = h + a if residual else h
        return mx.mean(a, axis=(1, 2), keepdims=True)
    return net.model([1, 3, 224, 224], out, [1, cin, 1, 1]), [1, 3, 224, 224], fn


# (output channels, stride) of a YOLO-style backbone's Conv + SiLU layers
YOLO_LAYERS = [(16, 2), (32, 2), (32, 1), (64, 2), (64, 1), (128, 2), (128, 1), (256, 2),
               (256, 1)]


def yolo_like(rng):
    """Conv + SiLU layers as detectors export them: x * Sigmoid(x)."""
    net, prev, cin = Net(rng), "x", 3
    for cout, stride in YOLO_LAYERS:
        c = net.conv(prev, cin, cout, 3, stride=stride)
        prev = net.op("Mul", [c, net.op("Sigmoid", [c])])
        cin = cout

    def fn(a):
        for conv in net.convs:
            a = mlx_conv(a, conv)
            a = a * mx.sigmoid(a)
        return a
    return net.model([1, 3, 320, 320], prev, [1, cin, 10, 10]), [1, 3, 320, 320], fn


def per_channel_mul(rng):
    """Conv1x1 -> Mul by a per-channel constant -> Conv1x1 over [1, 96, 160, 160]."""
    net = Net(rng)
    scale = (rng.standard_normal((1, 96, 1, 1)) + 1).astype(np.float32)
    net.inits.append(("scale", scale))
    out = net.conv(net.op("Mul", [net.conv("x", 96, 96, 1), "scale"]), 96, 96, 1)
    s = mx.array(scale.reshape(1, 1, 1, 96))

    def fn(a):
        return mlx_conv(mlx_conv(a, net.convs[0]) * s, net.convs[1])
    return net.model([1, 96, 160, 160], out, [1, 96, 160, 160]), [1, 96, 160, 160], fn


def conv_bn_prelu(rng):
    """Two Conv3x3 + BatchNormalization + PRelu layers, 64 channels at 56x56."""
    net, prev, layers = Net(rng), "x", []
    for i in range(2):
        c = net.conv(prev, 64, 64, 3)
        terms = [(rng.standard_normal(64) * 0.2 + 1).astype(np.float32),
                 (rng.standard_normal(64) * 0.1).astype(np.float32),
                 (rng.standard_normal(64) * 0.1).astype(np.float32),
                 (np.abs(rng.standard_normal(64)) + 0.5).astype(np.float32)]
        names = [f"bn{i}_{k}" for k in ("s", "b", "m", "v")]
        net.inits += list(zip(names, terms))
        bn = net.op("BatchNormalization", [c] + names, epsilon=1e-5)
        slope = (rng.standard_normal((64, 1, 1)) * 0.1).astype(np.float32)
        net.inits.append((f"slope{i}", slope))
        prev = net.op("PRelu", [bn, f"slope{i}"])
        a = terms[0] / np.sqrt(terms[3] + 1e-5)
        layers.append((mx.array(a), mx.array(terms[1] - terms[2] * a),
                       mx.array(slope.reshape(1, 1, 1, 64))))

    def fn(a):
        for conv, (k, b, sl) in zip(net.convs, layers):
            y = mlx_conv(a, conv) * k + b
            a = mx.where(y < 0, y * sl, y)
        return a
    return net.model([1, 64, 56, 56], prev, [1, 64, 56, 56]), [1, 64, 56, 56], fn


def big_add(rng):
    n = 10_000_000
    nodes = [helper.make_node("Add", ["x", "z"], ["y"], name="add")]
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", F, [n]),
                                               helper.make_tensor_value_info("z", F, [n])],
                              [helper.make_tensor_value_info("y", F, [n])])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    feeds = {"x": rng.standard_normal(n).astype(np.float32),
             "z": rng.standard_normal(n).astype(np.float32)}

    def run(x, z):
        a = mx.array(x) + mx.array(z)
        mx.eval(a)
        return np.array(a, copy=False)
    return m, feeds, lambda: run(feeds["x"], feeds["z"])


CONV_CASES = [
    ("small CNN 1x3x224x224", small_cnn),
    ("depthwise 3x3, 232 ch at 28x28", one_conv(232, 232, 28, 3, 232)),
    ("group-2 5x5, 96->256 at 27x27", one_conv(96, 256, 27, 5, 2)),
    ("ResNet-50 bottleneck 256x56x56", bottleneck),
    ("MobileNet-like, 11 blocks", mobile_net),
    ("YOLO-style Conv+SiLU 1x3x320x320", yolo_like),
    ("Conv1x1-Mul(per-ch)-Conv1x1 96x160^2", per_channel_mul),
    ("2x(Conv3x3+BN+PRelu) 64x56x56", conv_bn_prelu),
]


def bench_conv(args, rng):
    print("Convolutional cases (interleaved medians)")
    print(f"{'case':32} {'provider ms':>12} {'ort-cpu ms':>11} {'mlx ms':>9} {'prov/cpu':>9}"
          f" {'prov/mlx':>9} {'mlx/cpu':>8}")
    rows = []
    for label, build in CONV_CASES:
        if args.case and args.case not in label:
            continue
        m, shape, fn = build(rng)
        x = rng.standard_normal(shape).astype(np.float32)
        feeds = {"x": x}
        mlx_run = nhwc_runner(fn)
        rows.append((label, m, feeds, lambda x=x, r=mlx_run: r(x), True))
    if not args.case or args.case in "Add over 1e7 floats":
        m, feeds, mlx_run = big_add(rng)
        rows.append(("Add over 1e7 floats", m, feeds, mlx_run, False))
    for label, m, feeds, mlx_run, nhwc in rows:
        prov = korvane.session(m)
        placed = korvane.placement(prov)
        off = sorted(n for n, ep in placed.items() if ep != korvane.EP_NAME)
        if off:
            print(f"  {label}: nodes on ONNX Runtime's CPU provider: {', '.join(off)}")
        cpu = korvane.cpu_session(m)
        want = cpu.run(None, feeds)[0]
        np.testing.assert_allclose(prov.run(None, feeds)[0], want, rtol=1e-3, atol=1e-3)
        got = mlx_run()
        np.testing.assert_allclose(to_nchw(got) if nhwc else got, want, rtol=1e-3, atol=1e-3)
        t = interleaved_medians({"prov": lambda: prov.run(None, feeds),
                                 "cpu": lambda: cpu.run(None, feeds), "mlx": mlx_run},
                                args.repeats)
        print(f"{label:32} {t['prov'] * 1e3:>12.3f} {t['cpu'] * 1e3:>11.3f} {t['mlx'] * 1e3:>9.3f}"
              f" {t['prov'] / t['cpu']:>9.2f} {t['prov'] / t['mlx']:>9.2f}"
              f" {t['mlx'] / t['cpu']:>8.2f}", flush=True)
        del prov, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=["gemm", "mixed", "conv"])
    ap.add_argument("--case", help="conv cases whose label contains this text")
    ap.add_argument("--layers", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=30)
    ap.add_argument("--max", action="store_true", help="write Relu as Max(x, 0)")
    args = ap.parse_args()
    mx.set_default_device(mx.cpu)
    print_load()
    _, blas = blas_products([])
    blas.openblas_get_num_threads.restype = ctypes.c_int
    print(f"OpenBLAS threads: {blas.openblas_get_num_threads()}")
    rng = np.random.default_rng(0)
    if args.only in (None, "gemm"):
        bench_gemm(args, rng)
    if args.only in (None, "mixed"):
        bench_mixed(args, rng)
    if args.only in (None, "conv"):
        bench_conv(args, rng)


if __name__ == "__main__":
    main()
