"""Shared helpers for tests that drive the provider through ONNX Runtime."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import helper, numpy_helper

ROOT = Path(__file__).resolve().parents[2]
LIB = Path(os.environ.get("KORVANE_EP_LIB", ROOT / "build" / "libkorvane_ep.so")).resolve()
EP_NAME = "KorvaneExecutionProvider"

_registered = set()

# ONNX Runtime's intra-op thread count for every session made here; None
# leaves ONNX Runtime's default (one per core). The benches set it; the tests
# take it from KORVANE_TEST_INTRA_OP_THREADS.
INTRA_OP_THREADS = int(os.environ.get("KORVANE_TEST_INTRA_OP_THREADS") or 0) or None

# The size of ONNX Runtime's global intra-op pool once share_pool made it:
# sessions made here that ask for that many threads run on it.
_shared_pool = None


def share_pool(threads):
    """Makes ONNX Runtime's global intra-op pool of `threads` threads, for the
    sessions made here at that count; before anything creates ONNX Runtime's
    environment (registering the provider does)."""
    global _shared_pool
    ort.set_global_thread_pool_sizes(threads, 1)
    _shared_pool = threads


def set_threads(so, threads):
    """Session options for `threads` intra-op threads (None: the default);
    on the shared pool once there is one."""
    if _shared_pool is not None:
        if threads and threads != _shared_pool:
            raise ValueError(f"the sessions share one pool of {_shared_pool} intra-op threads, "
                             f"not {threads}: ONNX Runtime allows no pool of a session's own then")
        so.use_per_session_threads = False
    elif threads:
        so.intra_op_num_threads = threads


def register(name=EP_NAME):
    """Registers the provider library under name once per process."""
    if name not in _registered:
        ort.register_execution_provider_library(name, str(LIB))
        _registered.add(name)
    return name


def devices(name=EP_NAME):
    register(name)
    return [d for d in ort.get_ep_devices() if d.ep_name == name]


def _model_bytes(model):
    if isinstance(model, (bytes, bytearray)):
        return bytes(model)
    if isinstance(model, (str, Path)):
        return Path(model).read_bytes()
    return model.SerializeToString()


def session(model, optimize=False, name=EP_NAME):
    """A session on the provider alone: fallback disabled, placement recorded."""
    so = ort.SessionOptions()
    set_threads(so, INTRA_OP_THREADS)
    so.add_provider_for_devices(devices(name), {})
    so.add_session_config_entry("session.record_ep_graph_assignment_info", "1")
    if not optimize:
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    sess = ort.InferenceSession(_model_bytes(model), so)
    sess.disable_fallback()
    return sess


def cpu_session(model, optimize=False, threads=None):
    so = ort.SessionOptions()
    set_threads(so, threads if threads is not None else INTRA_OP_THREADS)
    if not optimize:
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(_model_bytes(model), so, providers=["CPUExecutionProvider"])


def placement(sess):
    """Maps each node name to the provider it was assigned to."""
    out = {}
    for sub in sess.get_provider_graph_assignment_info() or []:
        for node in sub.get_nodes():
            out[node.name] = sub.ep_name
    return out


def assert_on_provider(sess, node_names, name=EP_NAME):
    where = placement(sess)
    for n in node_names:
        assert where.get(n) == name, f"node {n!r} ran on {where.get(n)!r}, not {name}"


def assert_on_cpu(sess, node_names):
    assert_on_provider(sess, node_names, "CPUExecutionProvider")


def run_both(model, feeds, node_names=("n0",), on_provider=True):
    """Runs model on the provider, where node_names must run (on ONNX Runtime's
    CPU provider when not on_provider), and on the CPU provider alone; returns
    both lists of outputs."""
    sess = session(model)
    if on_provider:
        assert_on_provider(sess, list(node_names))
    else:
        assert_on_cpu(sess, list(node_names))
    return sess.run(None, feeds), cpu_session(model).run(None, feeds)


def assert_matches_cpu(model, feeds, rtol=1e-5, atol=1e-5, node_names=("n0",)):
    """Every output of the provider has the CPU provider's shape and dtype and
    its values within rtol/atol."""
    got, want = run_both(model, feeds, node_names)
    for g, w in zip(got, want):
        assert g.shape == w.shape and g.dtype == w.dtype
        np.testing.assert_allclose(g.astype(np.float64), w.astype(np.float64), rtol=rtol, atol=atol)


def assert_fails_as_on_cpu(model, feeds, text, node_names=("n0",)):
    """The CPU provider refuses the feeds; the provider, holding the nodes,
    fails the run with a text that contains `text`."""
    try:
        cpu_session(model).run(None, feeds)
    except Exception:
        pass
    else:
        raise AssertionError("the CPU provider accepts these inputs")
    sess = session(model)
    assert_on_provider(sess, list(node_names))
    try:
        sess.run(None, feeds)
    except Exception as e:
        assert text in str(e), f"{text!r} not in {str(e)!r}"
    else:
        raise AssertionError("the provider accepts these inputs")


def assert_index_range(model, feeds, index_input, lo, hi, ok, node="n0", rtol=1e-5, atol=1e-5):
    """With ok, the provider's outputs match the CPU provider's. Otherwise both
    fail the run, and the provider's text names the node, the index input and
    its inclusive range [lo, hi]."""
    if ok:
        assert_matches_cpu(model, feeds, rtol, atol, node_names=(node,))
        return
    assert_fails_as_on_cpu(model, feeds, f"{index_input} element out of bounds", (node,))
    try:
        session(model).run(None, feeds)
    except Exception as e:
        text = str(e)
    for part in (f"inclusive range [{lo}, {hi}]", f'node "{node}"'):
        assert part in text, f"{part!r} not in {text!r}"


def run_python(code, env=None, timeout=300):
    """Runs code in a fresh interpreter (environment switches are read once per
    process); returns the completed process."""
    full_env = dict(os.environ)
    keep = ("KORVANE_EP_LIB", "KORVANE_EP_NO_COMPILE")  # the suite's compile default stays
    for key in list(full_env):
        if (key.startswith("KORVANE_EP_") and key not in keep) or key == "SPDLOG_LEVEL":
            del full_env[key]
    full_env.update(env or {})
    full_env["PYTHONPATH"] = str(ROOT / "tests") + os.pathsep + full_env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env, capture_output=True, text=True, timeout=timeout)


def random_input(shape, dtype, rng):
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, size=shape).astype(np.bool_)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        lo, hi = max(info.min, -50), min(info.max, 50)
        return rng.integers(lo, hi + 1, size=shape).astype(dtype)
    return rng.standard_normal(size=shape).astype(dtype)


def one_node(op, inputs, outputs, opset=17, initializers=(), name="n0", **attrs):
    """inputs / outputs: (name, onnx type, shape), an input named "" an absent
    optional input; initializers: numpy arrays by name."""
    init_names = {n for n, _ in initializers}
    node = helper.make_node(op, [i[0] for i in inputs], [o[0] for o in outputs], name=name,
                            **attrs)
    graph = helper.make_graph(
        [node], op,
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs
         if n and n not in init_names],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
