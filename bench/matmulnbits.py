"""MatMulNBits benchmark: one decoder layer's seven 4-bit products (q, k, v, o,
gate, up, down of bench/decoder.py's decoder, block 32) in one graph, run by
the provider through ONNX Runtime and by ONNX Runtime's CPU provider (both with
3 intra-op threads unless told), and written directly against MLX's quantized_matmul on
the same packed weights. Variants are interleaved; prints the median time of
each and the provider's ratios, with the machine's load.

    .venv/bin/python bench/matmulnbits.py [--rows 1 64] [--threads 3] [--repeats 20]

The provider spreads the products over its session's intra-op threads, where
OpenBLAS runs one thread each.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import decoder, korvane  # noqa: E402

korvane.register()  # loads libmlx in the provider's scope, ahead of mlx.core
import mlx.core as mx  # noqa: E402

BLOCK, BITS = 32, 4


def layer_products(cfg):
    """(name, input, N, K) of one decoder layer's products."""
    h, kv, i = cfg.hidden, cfg.kv_heads * cfg.head_size, cfg.intermediate
    return [("q", "x", cfg.heads * cfg.head_size, h), ("k", "x", kv, h), ("v", "x", kv, h),
            ("o", "x", h, cfg.heads * cfg.head_size), ("gate", "x", i, h), ("up", "x", i, h),
            ("down", "u", h, i)]


def packed(n, k, rng):
    b = rng.integers(0, 256, size=(n, k // BLOCK, BLOCK // 2), dtype=np.uint8)
    scales = (rng.random(n * k // BLOCK) * 0.02 + 0.001).astype(np.float32)
    return b, scales


def layer_model(cfg, weights):
    nodes, inits, outs = [], [], []
    for (name, inp, n, k), (b, s) in zip(layer_products(cfg), weights):
        inits += [numpy_helper.from_array(b, f"{name}.b"), numpy_helper.from_array(s, f"{name}.s")]
        nodes.append(helper.make_node("MatMulNBits", [inp, f"{name}.b", f"{name}.s"], [name],
                                      name=name, domain="com.microsoft", K=k, N=n, bits=BITS,
                                      block_size=BLOCK))
        outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["m", n]))
    t = TensorProto.FLOAT
    ins = [helper.make_tensor_value_info("x", t, ["m", cfg.hidden]),
           helper.make_tensor_value_info("u", t, ["m", cfg.intermediate])]
    graph = helper.make_graph(nodes, "layer", ins, outs, initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def mlx_products(cfg, weights):
    """The same products in MLX: packed words, scales and biases -8 * s."""
    out = []
    for (_, inp, n, _), (b, s) in zip(layer_products(cfg), weights):
        sc = mx.array(s.reshape(n, -1))
        out.append((inp, mx.array(b.reshape(n, -1).view(np.uint32)), sc, sc * -8.0))
    mx.eval([o[1:] for o in out])
    return out


def mlx_run(feeds, products):
    arrays = {k: mx.array(v) for k, v in feeds.items()}
    ys = [mx.quantized_matmul(arrays[inp], w, s, c, transpose=True, group_size=BLOCK, bits=BITS)
          for inp, w, s, c in products]
    mx.eval(ys)
    return [np.array(y, copy=False) for y in ys]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[1, 64])
    ap.add_argument("--threads", type=int, default=3, help="intra-op threads of both sessions")
    ap.add_argument("--repeats", type=int, default=20)
    args = ap.parse_args()
    mx.set_default_device(mx.cpu)
    cfg = decoder.BENCH
    rng = np.random.default_rng(0)
    weights = [packed(n, k, rng) for _, _, n, k in layer_products(cfg)]
    model = layer_model(cfg, weights)
    korvane.INTRA_OP_THREADS = args.threads
    prov = korvane.session(model, optimize=True)
    korvane.assert_on_provider(prov, [p[0] for p in layer_products(cfg)])
    cpu = korvane.cpu_session(model, optimize=True, threads=args.threads)
    products = mlx_products(cfg, weights)
    print(f"one decoder layer's 7 MatMulNBits ({cfg.hidden} hidden, {cfg.intermediate} "
          f"intermediate), 4-bit, block {BLOCK}; {args.threads} intra-op threads, OpenBLAS "
          f"threads {os.environ.get('OPENBLAS_NUM_THREADS', 'provider default')}; "
          f"{args.repeats} interleaved repeats, medians; load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    print(f"{'rows':>6} {'provider ms':>12} {'ORT CPU ms':>11} {'MLX ms':>8} {'prov/CPU':>9}"
          f" {'prov/MLX':>9}")
    for m in args.rows:
        feeds = {"x": rng.standard_normal((m, cfg.hidden)).astype(np.float32),
                 "u": rng.standard_normal((m, cfg.intermediate)).astype(np.float32)}
        runs = {"provider": lambda: prov.run(None, feeds), "cpu": lambda: cpu.run(None, feeds),
                "mlx": lambda: mlx_run(feeds, products)}
        outs = {name: fn() for name, fn in runs.items()}  # warm-up, and the agreement check
        for got, want in zip(outs["provider"], outs["cpu"]):
            np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3 * np.abs(want).max())
        times = {name: [] for name in runs}
        for _ in range(args.repeats):
            for name, fn in runs.items():
                t0 = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t0)
        tp, tc, tm = (statistics.median(times[n]) for n in ("provider", "cpu", "mlx"))
        print(f"{m:>6} {tp * 1e3:>12.2f} {tc * 1e3:>11.2f} {tm * 1e3:>8.2f} {tp / tc:>9.2f}"
              f" {tp / tm:>9.2f}")


if __name__ == "__main__":
    main()
