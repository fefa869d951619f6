"""Decoder benchmark: prefill and decode tokens per second of the synthetic
decoder (tests/support/decoder.py), side by side in one run, for the provider
with its compiled paths, the provider eagerly (KORVANE_EP_NO_COMPILE=1, read
when a session is created), ONNX Runtime's CPU provider, and the same decoder
written directly in MLX (mx.quantized_matmul on the same packed weights,
mx.fast.rms_norm, mx.fast.rope, mx.fast.scaled_dot_product_attention over a
preallocated cache, the forward step under mx.compile).

Every variant takes the same inputs: the prompt, then the CPU provider's greedy
tokens. The first generation of each variant is a warm-up (the compiled paths
trace and build their kernels there). Then the compute paths the provider took
are counted from a trace of one generation per compile switch, each in a fresh
process, and the steady resident memory of a session (after one generation,
over the process's memory before the session) of the provider and of the CPU
provider, each in a fresh process. ONNX Runtime runs KORVANE_BENCH_THREADS
(else 3) intra-op threads unless told.

    .venv/bin/python bench/decoder.py [--prompt 64] [--steps 32] [--repeats 3] [--small]
                                      [--ort-threads 3] [--capacity 1088] [--timing-only]

--capacity sets the key/value buffers' rows (and the rotary tables' at least
as many); --timing-only leaves out the memory and path-count runs.
"""

import argparse
import collections
import dataclasses
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnxruntime as ort

sys.path.insert(0, str(Path(__file__).resolve().parent))
from pool_flag import threads_from_flag  # noqa: E402

# The sessions share one intra-op pool of --ort-threads threads.
ORT_THREADS = threads_from_flag()

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from support import decoder, korvane  # noqa: E402
import timing  # noqa: E402  (intra-op threads, machine load)

korvane.register()  # loads libmlx in the provider's scope, ahead of mlx.core
import mlx.core as mx  # noqa: E402

PATHS = ("decode", "prefill", "general", "eager")


def provider_session(model, compile_on, threads):
    os.environ["KORVANE_EP_NO_COMPILE"] = "0" if compile_on else "1"
    so = ort.SessionOptions()
    korvane.set_threads(so, threads)
    so.add_provider_for_devices(korvane.devices(), {})
    so.add_session_config_entry("session.record_ep_graph_assignment_info", "1")
    sess = ort.InferenceSession(model.SerializeToString(), so)
    sess.disable_fallback()
    return sess


class MlxDecoder:
    """The decoder in MLX, with the Generator's step/reset interface."""

    def __init__(self, cfg, w):
        self.cfg = cfg

        def packed(p):
            s = mx.array(p.scales.reshape(p.n, -1))
            return mx.array(p.b.reshape(p.n, -1).view(np.uint32)), s, s * -8.0

        self.embed = mx.array(w["embed"])
        self.layers = []
        for i in range(cfg.layers):
            p = f"l{i}."
            layer = {n: packed(w[p + n]) for n in ("q", "k", "v", "o", "gate", "up", "down")}
            layer["attn_norm"], layer["mlp_norm"] = mx.array(w[p + "attn_norm"]), mx.array(w[p + "mlp_norm"])
            self.layers.append(layer)
        self.final_norm, self.head = mx.array(w["final_norm"]), mx.array(w["lm_head"])
        mx.eval(self.embed, self.layers, self.final_norm, self.head)
        self.forward = mx.compile(self._forward)
        self.reset()

    def reset(self):
        c = self.cfg
        shape = (1, c.kv_heads, c.capacity, c.head_size)
        self.keys = [mx.zeros(shape) for _ in range(c.layers)]
        self.values = [mx.zeros(shape) for _ in range(c.layers)]
        mx.eval(self.keys, self.values)
        self.total = 0

    def _forward(self, ids, pos, keys, values):
        c = self.cfg
        s, hd = ids.shape[1], c.head_size

        def qmm(x, wsb):
            return mx.quantized_matmul(x, *wsb, transpose=True, group_size=decoder.BLOCK,
                                       bits=decoder.BITS)

        def heads(t, n):
            return t.reshape(1, s, n, hd).transpose(0, 2, 1, 3)

        def rope(t):
            return mx.fast.rope(t, hd, traditional=False, base=10000.0, scale=1.0, offset=pos)

        # Row i attends to cache rows up to pos + i.
        mask = mx.arange(c.capacity)[None, :] <= (mx.arange(s)[:, None] + pos)
        x = self.embed[ids]
        new_keys, new_values = [], []
        for layer, kc, vc in zip(self.layers, keys, values):
            a = mx.fast.rms_norm(x, layer["attn_norm"], decoder.EPS)
            q = rope(heads(qmm(a, layer["q"]), c.heads))
            k = rope(heads(qmm(a, layer["k"]), c.kv_heads))
            v = heads(qmm(a, layer["v"]), c.kv_heads)
            kc = mx.slice_update(kc, k, pos.reshape(1), axes=(2,))
            vc = mx.slice_update(vc, v, pos.reshape(1), axes=(2,))
            new_keys.append(kc)
            new_values.append(vc)
            o = mx.fast.scaled_dot_product_attention(q, kc, vc, scale=hd ** -0.5, mask=mask)
            x = x + qmm(o.transpose(0, 2, 1, 3).reshape(1, s, -1), layer["o"])
            m = mx.fast.rms_norm(x, layer["mlp_norm"], decoder.EPS)
            gate = qmm(m, layer["gate"])
            x = x + qmm(gate * mx.sigmoid(gate) * qmm(m, layer["up"]), layer["down"])
        x = mx.fast.rms_norm(x, self.final_norm, decoder.EPS)
        return x @ self.head, new_keys, new_values

    def step(self, ids):
        pos = mx.array(self.total, mx.int32)
        self.total += len(ids)
        logits, self.keys, self.values = self.forward(
            mx.array([ids], mx.int32), pos, self.keys, self.values)
        mx.eval(logits, self.keys, self.values)
        return np.array(logits[0])


def timed_generation(gen, prompt, tokens, steps=None):
    """(prefill seconds, decode seconds, per-call logits) of one generation;
    each call's seconds are appended to `steps` when given."""
    gen.reset()
    t0 = time.perf_counter()
    logits = [gen.step(list(prompt))]
    t1 = time.perf_counter()
    if steps is not None:
        steps.append(t1 - t0)
    for t in tokens:
        ts = time.perf_counter()
        logits.append(gen.step([t]))
        if steps is not None:
            steps.append(time.perf_counter() - ts)
    return t1 - t0, time.perf_counter() - t1, logits


def count_paths(cfg_name, compile_on, prompt, tokens):
    """Counts of the provider's compute paths over one generation, traced in a
    fresh process (the trace switch is read once per process)."""
    with tempfile.TemporaryDirectory() as tmp:
        trace = Path(tmp) / "trace.json"
        code = f"""
            import dataclasses, json
            from support import decoder, korvane
            cfg = {cfg_name}
            model = decoder.build_model(cfg, decoder.make_weights(cfg))
            sess = korvane.session(model, optimize=True)
            decoder.generate(sess, cfg, {list(prompt)!r}, {len(tokens)}, tokens={list(tokens)!r})
            del sess
        """
        env = {"KORVANE_EP_TRACE": str(trace), "KORVANE_EP_NO_COMPILE": "0" if compile_on else "1"}
        done = korvane.run_python(code, env=env, timeout=1800)
        if done.returncode != 0 or not trace.exists():
            return f"trace run failed: {done.stderr.strip()[-300:]}"
        events = json.loads(trace.read_text())
        counts = collections.Counter(e["args"]["path"] for e in events if e.get("cat") == "ep.path")
        return ", ".join(f"{p} {counts[p]}" for p in PATHS if counts[p]) or "none"


def steady_memory(cfg_name, variant, threads, prompt, tokens):
    """Resident MB a session adds to its process once created and after one
    generation, in a fresh process."""
    code = f"""
        import dataclasses, gc
        import onnxruntime as ort
        from support import decoder, korvane
        def rss():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
        cfg = {cfg_name}
        data = decoder.build_model(cfg, decoder.make_weights(cfg)).SerializeToString()
        korvane.register()
        gc.collect()
        base = rss()
        so = ort.SessionOptions()
        so.intra_op_num_threads = {threads}
        if {variant!r} == "provider":
            so.add_provider_for_devices(korvane.devices(), {{}})
            sess = ort.InferenceSession(data, so)
        else:
            sess = ort.InferenceSession(data, so, providers=["CPUExecutionProvider"])
        gc.collect()
        created = rss() - base
        decoder.generate(sess, cfg, {list(prompt)!r}, {len(tokens)}, tokens={list(tokens)!r})
        gc.collect()
        print(created, rss() - base)
    """
    done = korvane.run_python(code, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-500:])
    created, steady = done.stdout.split()[-2:]
    return float(created), float(steady)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prompt", type=int, default=64)
    ap.add_argument("--steps", type=int, default=32)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--small", action="store_true", help="the test suite's small decoder")
    ap.add_argument("--ort-threads", type=int, default=ORT_THREADS,
                    help="intra-op threads (KORVANE_BENCH_THREADS if set, else 3)")
    ap.add_argument("--capacity", type=int, help="rows of the key/value buffers")
    ap.add_argument("--timing-only", action="store_true",
                    help="leave out the memory and path-count runs")
    ap.add_argument("--memory-only", type=int, metavar="REPEATS",
                    help="only the steady resident memory, median of REPEATS interleaved runs")
    args = ap.parse_args()
    mx.set_default_device(mx.cpu)
    base = "SMALL" if args.small else "BENCH"
    cfg = getattr(decoder, base)
    cfg_name = f"decoder.{base}"  # the expression the child processes rebuild it from
    if args.capacity:
        positions = max(cfg.max_positions, args.capacity)
        cfg = dataclasses.replace(cfg, capacity=args.capacity, max_positions=positions)
        cfg_name = (f"dataclasses.replace(decoder.{base}, capacity={args.capacity}, "
                    f"max_positions={positions})")
    assert args.prompt + args.steps <= cfg.capacity, "prompt and steps exceed the cache"
    weights = decoder.make_weights(cfg)
    model = decoder.build_model(cfg, weights)
    prompt = np.random.default_rng(1).integers(0, cfg.vocab, args.prompt).tolist()
    if args.memory_only:
        tokens = decoder.generate(korvane.cpu_session(model, optimize=True, threads=args.ort_threads),
                                  cfg, prompt, args.steps).tokens
        runs = {"provider": [], "cpu": []}
        for _ in range(args.memory_only):
            for v in runs:
                runs[v].append(steady_memory(cfg_name, v, args.ort_threads, prompt, tokens))
        for i, when in enumerate(("after session creation", "steady, after one generation")):
            p, c = (statistics.median(r[i] for r in runs[v]) for v in ("provider", "cpu"))
            print(f"resident memory of a session {when} (median of {args.memory_only}): provider "
                  f"{p:.1f} MB, ONNX Runtime CPU {c:.1f} MB, ratio {p / c:.2f}")
        return

    cpu = korvane.cpu_session(model, optimize=True, threads=args.ort_threads)
    want = decoder.generate(cpu, cfg, prompt, args.steps)
    tokens = want.tokens
    compiled = provider_session(model, True, args.ort_threads)
    eager = provider_session(model, False, args.ort_threads)
    korvane.assert_on_provider(compiled, decoder.node_names(model))
    korvane.assert_on_provider(eager, decoder.node_names(model))
    variants = [("provider compiled", decoder.Generator(compiled, cfg)),
                ("provider eager", decoder.Generator(eager, cfg)),
                ("onnxruntime cpu", decoder.Generator(cpu, cfg)),
                ("mlx direct", MlxDecoder(cfg, weights))]

    print(f"decoder {cfg}")
    print(f"prompt {args.prompt} tokens, {args.steps} decode steps, {args.repeats} repeats "
          f"(medians, variants interleaved), ORT {args.ort_threads} intra-op threads; "
          f"load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    first, first_calls, prefill, decode, diff, agree = {}, {}, {}, {}, {}, {}
    for name, gen in variants:
        first_calls[name] = []
        tp, td, logits = timed_generation(gen, prompt, tokens, first_calls[name])
        first[name] = tp + td
        diff[name] = max(float(np.abs(g - w).max()) for g, w in zip(logits, want.logits))
        greedy = [int(np.argmax(l[-1])) for l in logits[:-1]]
        agree[name] = sum(int(a == b) for a, b in zip(greedy, tokens))
        prefill[name], decode[name] = [], []
    for _ in range(args.repeats):
        for name, gen in variants:
            tp, td, _ = timed_generation(gen, prompt, tokens)
            prefill[name].append(tp)
            decode[name].append(td)
    rate = {n: (args.prompt / statistics.median(prefill[n]), args.steps / statistics.median(decode[n]))
            for n, _ in variants}
    ref = rate["mlx direct"]
    print(f"{'variant':>18} {'prefill tok/s':>14} {'decode tok/s':>13} {'prefill/MLX':>12}"
          f" {'decode/MLX':>11} {'first run s':>12} {'max |dlogit|':>13} {'greedy agree':>13}")
    for name, _ in variants:
        p, d = rate[name]
        print(f"{name:>18} {p:>14.1f} {d:>13.1f} {p / ref[0]:>12.2f} {d / ref[1]:>11.2f}"
              f" {first[name]:>12.2f} {diff[name]:>13.2e} {agree[name]:>6}/{len(tokens)}")
    print("(ratios are tok/s over MLX direct's; max |dlogit| against the CPU provider over all"
          " calls; greedy agree: steps whose argmax is the CPU provider's token)")
    if args.timing_only:
        return
    mem = {v: steady_memory(cfg_name, v, args.ort_threads, prompt, tokens)[1]
           for v in ("provider", "cpu")}
    print(f"steady resident memory of a session: provider {mem['provider']:.1f} MB, "
          f"ONNX Runtime CPU {mem['cpu']:.1f} MB, ratio {mem['provider'] / mem['cpu']:.2f}")
    print("first generation, first calls (the compiled paths trace and build their kernels here):")
    for name, _ in variants:
        c = first_calls[name]
        print(f"{name:>18} first prefill call {c[0]:.3f} s, first decode call {c[1]:.3f} s, "
              f"later decode calls median {statistics.median(c[2:]) * 1e3:.1f} ms")
    for compile_on in (True, False):
        label = "compiled" if compile_on else "eager"
        print(f"provider {label} paths over one generation ({1 + args.steps} calls): "
              f"{count_paths(cfg_name, compile_on, prompt, tokens)}")


if __name__ == "__main__":
    main()
