"""Runs a model through ONNX Runtime with the provider and with the CPU
provider; prints where its nodes ran (with the reason for each node left to
the CPU provider), whether the outputs agree, and the time each took. Without
a model a small built-in one is used."""

import argparse
import os
import re
import statistics
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

RTOL, ATOL = 1e-3, 1e-4


class RunError(Exception):
    """A failure reported as one line, without a traceback."""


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


def load_model(path):
    try:
        return onnx.load(path)
    except Exception as e:  # missing, unreadable or not an ONNX model
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e).strip()
        raise RunError(f"cannot read model {path}: {reason or type(e).__name__}") from None


def parse_dims(text):
    dims = {}
    for item in filter(None, (s.strip() for s in (text or "").split(","))):
        name, sep, value = item.partition("=")
        if not sep or not name or not value.isdigit():
            raise RunError(f"--dims takes name=value,... with whole numbers, got {item!r}")
        dims[name.strip()] = int(value)
    return dims


def graph_inputs(model):
    init_names = {i.name for i in model.graph.initializer}
    return [vi for vi in model.graph.input if vi.name not in init_names]


def make_inputs(model, dims, npz_path, rng):
    """Feeds from the file, else random values; dynamic dimensions from dims
    (by their symbolic name), else 1. Returns the feeds and notes to print."""
    from support import korvane

    given = {}
    if npz_path:
        try:
            with np.load(npz_path, allow_pickle=False) as f:
                given = {k: f[k] for k in f.files}
        except Exception as e:
            reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e).strip()
            raise RunError(f"cannot read inputs {npz_path}: {reason}") from None
    inputs = graph_inputs(model)
    names = {vi.name for vi in inputs}
    unknown = sorted(set(given) - names)
    if unknown:
        raise RunError(f"{npz_path} holds {', '.join(unknown)}, which the model does not take "
                       f"(its inputs: {', '.join(sorted(names))})")
    symbolic = {d.dim_param for vi in inputs for d in vi.type.tensor_type.shape.dim
                if d.HasField("dim_param")}
    unknown = sorted(set(dims) - symbolic)
    if unknown:
        raise RunError(f"--dims names {', '.join(unknown)}, which no input has "
                       f"(dynamic dimensions: {', '.join(sorted(symbolic)) or 'none'})")

    feeds, notes, defaulted = {}, [], set()
    for vi in inputs:
        tt = vi.type.tensor_type
        dtype = np.dtype(helper.tensor_dtype_to_np_dtype(tt.elem_type))
        if vi.name in given:
            arr = given[vi.name]
            if arr.dtype != dtype:
                raise RunError(f"input {vi.name}: {arr.dtype} in {npz_path}, the model takes {dtype}")
            feeds[vi.name] = arr
            continue
        shape = []
        for d in tt.shape.dim:
            if d.HasField("dim_value"):
                shape.append(d.dim_value)
            elif d.HasField("dim_param") and d.dim_param in dims:
                shape.append(dims[d.dim_param])
            else:
                shape.append(1)
                defaulted.add(d.dim_param or "<unnamed>")
        feeds[vi.name] = korvane.random_input(shape, dtype, rng)
        notes.append(f"input {vi.name}: random {dtype} {shape}")
    if defaulted:
        notes.append(f"dynamic dimensions set to 1: {', '.join(sorted(defaulted))} (see --dims)")
    return feeds, notes


UNCLAIMED = re.compile(r"unclaimed (\S+) x(\d+) \((.*)\): \[(.*)\]$")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


class ClaimLog:
    """Captures the provider's claim lines on stderr while a session is made.
    The claim-debug switch is turned on here, before the library is loaded."""

    def __init__(self):
        os.environ["KORVANE_EP_CLAIM_DEBUG"] = "1"
        self.level_set = "SPDLOG_LEVEL" not in os.environ
        if self.level_set:
            os.environ["SPDLOG_LEVEL"] = "debug"
        self.by_name, self.by_op = {}, {}

    def __enter__(self):
        sys.stderr.flush()
        self.file = tempfile.TemporaryFile(mode="w+b")
        self.saved = os.dup(2)
        os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        sys.stderr.flush()
        os.dup2(self.saved, 2)
        os.close(self.saved)
        self.file.seek(0)
        for raw in self.file.read().decode("utf-8", "replace").splitlines():
            m = UNCLAIMED.search(raw)
            if m:
                op, _, reason, names = m.groups()
                self.by_op[op] = reason
                for name in QUOTED.findall(names):
                    self.by_name[name] = reason
            elif not (self.level_set and raw.startswith("[korvane-core] debug")):
                print(raw, file=sys.stderr)
        self.file.close()
        return False

    def reason(self, node):
        found = self.by_name.get(node.name) or self.by_op.get(node.op_type)
        if found:
            return found
        if not self.level_set and not self.by_op:
            return "reason not shown: SPDLOG_LEVEL hides the provider's claim lines"
        return "not declined by the provider (ONNX Runtime placed it)"


def timed_runs(sess, feeds, repeats):
    start = time.perf_counter()
    outs = sess.run(None, feeds)
    first = time.perf_counter() - start
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        outs = sess.run(None, feeds)
        times.append(time.perf_counter() - start)
    return outs, first, statistics.median(times) if times else first


def compare(got, want):
    """(agrees, largest absolute difference or None, note)."""
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape:
        return False, None, f"shape {list(got.shape)}, CPU provider {list(want.shape)}"
    if got.dtype.kind not in "biufc" or want.dtype.kind not in "biufc":
        same = bool(np.array_equal(got, want))
        return same, None, ""
    g, w = got.astype(np.float64), want.astype(np.float64)
    ok = bool(np.allclose(g, w, rtol=RTOL, atol=ATOL, equal_nan=True))
    both_nan = np.isnan(g) & np.isnan(w)
    diff = np.where(both_nan, 0.0, np.abs(g - w))
    return ok, float(diff.max()) if diff.size else 0.0, ""


def print_placement(assigned, claims, verbose):
    """Nodes per provider and op type, with the reasons of those left to the
    CPU provider; every node only when verbose."""
    from support import korvane

    print("node placement:")
    by_ep = {}
    for ep, node in assigned:
        by_ep.setdefault(ep, []).append(node)
    for ep in sorted(by_ep):
        nodes = by_ep[ep]
        ops = Counter(node.op_type for node in nodes)
        if ep == korvane.EP_NAME:
            kinds = ", ".join(f"{op} x{n}" for op, n in sorted(ops.items()))
            print(f"  {ep}: {len(nodes)} node(s): {kinds}")
            continue
        print(f"  {ep}: {len(nodes)} node(s)")
        reasons = Counter((node.op_type, claims.reason(node)) for node in nodes)
        for (op, reason), n in sorted(reasons.items(), key=lambda item: (-item[1], item[0])):
            print(f"    {op} x{n} \u2014 {reason}")
    if not verbose:
        return
    print("every node:")
    for ep, node in assigned:
        line = f"    {node.name or '<unnamed>'} ({node.op_type}): {ep}"
        if ep != korvane.EP_NAME:
            line += f" \u2014 {claims.reason(node)}"
        print(line)


class Parser(argparse.ArgumentParser):
    """Reports a bad option in one line, as every other failure."""

    def error(self, message):
        raise RunError(f"{message} (see --help)")


def positive_int(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"takes a whole number of at least 1, got {text!r}")
    return int(text)


def main(argv=None):
    parser = Parser(description=__doc__)
    parser.add_argument("model", nargs="?", help="path to an .onnx model")
    parser.add_argument("--dims", help="dynamic dimensions by name, e.g. batch=1,sequence=128")
    parser.add_argument("--inputs", metavar="FILE.npz",
                        help="input values by input name (others are random)")
    parser.add_argument("--repeats", type=positive_int, default=10,
                        help="steady runs timed (median), at least 1")
    parser.add_argument("--verbose", action="store_true",
                        help="also list every node with its provider")
    args = parser.parse_args(argv)

    model = load_model(args.model) if args.model else default_model()
    name = args.model or "built-in element-wise model"
    feeds, notes = make_inputs(model, parse_dims(args.dims), args.inputs,
                               np.random.default_rng(0))
    model_bytes = model.SerializeToString()

    claims = ClaimLog()
    from support import korvane
    with claims:
        start = time.perf_counter()
        sess = korvane.session(model_bytes, optimize=True)
        t_create = time.perf_counter() - start
    start = time.perf_counter()
    cpu = korvane.cpu_session(model_bytes, optimize=True)
    t_create_cpu = time.perf_counter() - start

    print(f"model: {name}")
    for note in notes:
        print(note)
    assigned = [(sub.ep_name, node) for sub in sess.get_provider_graph_assignment_info() or []
                for node in sub.get_nodes()]
    print_placement(assigned, claims, args.verbose)

    outs, first_ep, t_ep = timed_runs(sess, feeds, args.repeats)
    ref, first_cpu, t_cpu = timed_runs(cpu, feeds, args.repeats)
    agree = True
    for meta, got, want in zip(sess.get_outputs(), outs, ref):
        ok, diff, note = compare(got, want)
        agree &= ok
        verdict = "agrees" if ok else "DIFFERS"
        detail = note or (f"largest difference {diff:.3g}, tolerance {ATOL:g} + {RTOL:g}\u00b7|CPU value|"
                          if diff is not None else "compared exactly")
        print(f"output {meta.name}: shape {list(np.shape(got))} {verdict} with the CPU provider "
              f"({detail})")
    print(f"session creation: provider {t_create * 1e3:.1f} ms, CPU provider {t_create_cpu * 1e3:.1f} ms")
    print(f"first call: provider {first_ep * 1e3:.3f} ms, CPU provider {first_cpu * 1e3:.3f} ms")
    print(f"steady call (median of {args.repeats}): provider {t_ep * 1e3:.3f} ms, "
          f"CPU provider {t_cpu * 1e3:.3f} ms")
    return 0 if agree else 1


def run(argv=None):
    try:
        return main(argv)
    except RunError as e:
        print(f"run: {e}", file=sys.stderr)
        return 2
    except Exception as e:
        # ONNX Runtime's own failures (a provider failure included) in one line.
        if type(e).__module__.startswith("onnxruntime"):
            print(f"run: {type(e).__name__}: {str(e).strip()}", file=sys.stderr)
            return 1
        raise


if __name__ == "__main__":
    sys.exit(run())
