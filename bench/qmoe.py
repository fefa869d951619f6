"""QMoE benchmark: one 4-bit mixture-of-experts layer (SwiGLU experts, top-2
routing) run by the provider through ONNX Runtime, by ONNX Runtime's CPU
provider (3 intra-op threads unless told), and written directly in MLX (the
dequantized experts kept in memory, every expert evaluated densely as the
provider does). Prints the median time of each and the provider's ratios.

    .venv/bin/python bench/qmoe.py [--experts 8] [--hidden 512] [--inter 1024] [--tokens 1 32]
                                   [--ort-threads 3]
"""

import argparse
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pool_flag import threads_from_flag  # noqa: E402

# The sessions share one intra-op pool of --ort-threads threads.
ORT_THREADS = threads_from_flag()

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import korvane  # noqa: E402
from timing import median_time  # noqa: E402

import mlx.core as mx  # noqa: E402

K = 2


def weights(e, h, inter, rng):
    w1 = rng.integers(0, 256, (e, 2 * inter, h // 2), dtype=np.uint8)
    w2 = rng.integers(0, 256, (e, h, inter // 2), dtype=np.uint8)
    s1 = (rng.random((e, 2 * inter)) * 0.01 + 0.001).astype(np.float32)
    s2 = (rng.random((e, h)) * 0.01 + 0.001).astype(np.float32)
    return w1, s1, w2, s2


def moe_model(e, h, w):
    w1, s1, w2, s2 = w
    inits = [numpy_helper.from_array(a, n) for a, n in ((w1, "w1"), (s1, "s1"), (w2, "w2"),
                                                        (s2, "s2"))]
    node = helper.make_node("QMoE", ["x", "r", "w1", "s1", "", "w2", "s2"], ["y"], name="moe",
                            domain="com.microsoft", k=K, expert_weight_bits=4,
                            activation_type="swiglu", swiglu_fusion=1)
    t = TensorProto.FLOAT
    graph = helper.make_graph(
        [node], "qmoe",
        [helper.make_tensor_value_info("x", t, ["t", h]),
         helper.make_tensor_value_info("r", t, ["t", e])],
        [helper.make_tensor_value_info("y", t, ["t", h])], initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                                   helper.make_opsetid("com.microsoft", 1)])


def dequantized(w, s):
    q = np.stack([w & 15, w >> 4], -1).reshape(w.shape[0], w.shape[1], -1).astype(np.float32)
    return mx.array((q - 8) * s[..., None])


def mlx_forward(x, r, w1, w2):
    xa, ra = mx.array(x), mx.array(r)
    kth = mx.sort(ra, axis=1)[:, -K:-K + 1]
    p = mx.softmax(mx.where(ra >= kth, ra, -3e38), axis=1)  # [T, E]
    hid = mx.matmul(xa[None], mx.transpose(w1, (0, 2, 1)))  # [E, T, 2I]
    gate, lin = hid[..., 0::2], hid[..., 1::2]
    a = gate * mx.sigmoid(gate) * lin
    y = mx.matmul(a, mx.transpose(w2, (0, 2, 1)))  # [E, T, H]
    out = mx.sum(y * mx.transpose(p)[..., None], axis=0)
    mx.eval(out)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--experts", type=int, default=8)
    ap.add_argument("--hidden", type=int, default=512)
    ap.add_argument("--inter", type=int, default=1024)
    ap.add_argument("--tokens", type=int, nargs="+", default=[1, 32])
    ap.add_argument("--repeats", type=int, default=20)
    ap.add_argument("--ort-threads", type=int, default=ORT_THREADS,
                    help="intra-op threads (KORVANE_BENCH_THREADS if set, else 3)")
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    w = weights(args.experts, args.hidden, args.inter, rng)
    model = moe_model(args.experts, args.hidden, w)
    prov = korvane.session(model, optimize=True)
    korvane.assert_on_provider(prov, ["moe"])
    cpu = korvane.cpu_session(model, optimize=True, threads=args.ort_threads)
    w1, w2 = dequantized(w[0], w[1]), dequantized(w[2], w[3])
    mx.eval(w1, w2)
    print(f"QMoE {args.experts} experts, hidden {args.hidden}, inter {args.inter}, 4-bit, "
          f"SwiGLU, top-{K}; ORT CPU {args.ort_threads} threads")
    print(f"{'tokens':>6} {'provider ms':>12} {'ORT CPU ms':>11} {'MLX ms':>8} {'prov/CPU':>9} "
          f"{'prov/MLX':>9}")
    for t in args.tokens:
        feeds = {"x": rng.standard_normal((t, args.hidden)).astype(np.float32),
                 "r": rng.standard_normal((t, args.experts)).astype(np.float32)}
        want = cpu.run(None, feeds)[0]
        got = prov.run(None, feeds)[0]
        np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-3 * np.abs(want).max())
        tp = median_time(lambda: prov.run(None, feeds), args.repeats)
        tc = median_time(lambda: cpu.run(None, feeds), args.repeats)
        tm = median_time(lambda: mlx_forward(feeds["x"], feeds["r"], w1, w2), args.repeats)
        print(f"{t:>6} {tp * 1e3:>12.2f} {tc * 1e3:>11.2f} {tm * 1e3:>8.2f} {tp / tc:>9.2f} "
              f"{tp / tm:>9.2f}")


if __name__ == "__main__":
    main()
