"""ONNX backend node tests run through ONNX Runtime on the provider.

Each selected case (see backend_cases.py) runs with fallback disabled: every
node of the case's operator must be placed on the provider, or on the CPU
provider for the cases the claims decline, and the outputs must equal the
case's expected outputs within its tolerance. A declined case's reason must
also be the one the claim reports in its debug line.
"""

import functools
import glob
import json
import os
import re
import tempfile

import numpy as np
import onnx
import pytest
from onnx import numpy_helper
from onnx.backend.test.loader import load_model_tests

from backend_cases import OPERATORS
from support import korvane


def _selected():
    out = []
    for case in load_model_tests(kind="node"):
        if "_expanded" in case.name:
            continue
        model = onnx.load(os.path.join(case.model_dir, "model.onnx"))
        ops = {n.op_type for n in model.graph.node if n.domain in ("", "ai.onnx", "ai.onnx.ml")}
        hits = sorted(ops & OPERATORS.keys())
        if hits:
            out.append(pytest.param(case, hits, id=case.name))
    return out


def _read_value(path, value_info=None):
    """A tensor, or a sequence (list) or optional (None or its value) when the
    graph declares one."""
    kind = value_info.type.WhichOneof("value") if value_info is not None else "tensor_type"
    proto = {"sequence_type": onnx.SequenceProto, "optional_type": onnx.OptionalProto}.get(
        kind, onnx.TensorProto)()
    with open(path, "rb") as f:
        proto.ParseFromString(f.read())
    if kind == "sequence_type":
        return numpy_helper.to_list(proto)
    if kind == "optional_type":
        return numpy_helper.to_optional(proto)
    return numpy_helper.to_array(proto)


def _data_sets(case):
    graph = onnx.load(os.path.join(case.model_dir, "model.onnx")).graph
    def read(d, prefix, infos):
        paths = sorted(glob.glob(os.path.join(d, f"{prefix}_*.pb")),
                       key=lambda p: int(p.rsplit("_", 1)[1][:-3]))
        return [_read_value(p, infos[i] if i < len(infos) else None) for i, p in enumerate(paths)]
    for d in sorted(glob.glob(os.path.join(case.model_dir, "test_data_set_*"))):
        yield read(d, "input", graph.input), read(d, "output", graph.output)


def _with_constants(model, ops, inputs):
    """Turns the graph inputs that a claim needs as constants into initializers."""
    model = onnx.ModelProto.FromString(model.SerializeToString())
    graph_inputs = [i.name for i in model.graph.input]
    wanted = set()
    for node in model.graph.node:
        for pos in OPERATORS.get(node.op_type, {}).get("constant_inputs", ()):
            if pos < len(node.input) and node.input[pos] in graph_inputs:
                wanted.add(node.input[pos])
    feeds = {}
    for name, value in zip(graph_inputs, inputs):
        if name in wanted:
            model.graph.initializer.append(numpy_helper.from_array(value, name))
        else:
            feeds[name] = value
    keep = [i for i in model.graph.input if i.name not in wanted]
    del model.graph.input[:]
    model.graph.input.extend(keep)
    return model, feeds


def _node_names(model, ops):
    """Names every node (placement is reported by name) and returns those of ops."""
    names = []
    for k, node in enumerate(model.graph.node):
        if not node.name:
            node.name = f"{node.op_type.lower()}_{k}"
        if node.op_type in ops:
            names.append(node.name)
    return names


_UNCLAIMED = re.compile(r"^\[korvane-core\] DEBUG: unclaimed (\S+) x\d+ \((.*)\): \[.*\]$")


def _declined_models():
    """(case name, operators, model with its constants) of every declined case."""
    out = []
    for param in _selected():
        case, ops = param.values
        if not any(case.name in OPERATORS[op].get("declined", {}) for op in ops):
            continue
        base = onnx.load(os.path.join(case.model_dir, "model.onnx"))
        inputs, _ = next(_data_sets(case))
        model, _ = _with_constants(base, ops, inputs)
        out.append((case.name, model))
    return out


@functools.lru_cache(maxsize=None)
def _claim_debug_texts():
    """Case name -> {operator: reason} from the claim debug lines, read for
    every declined case in one child process (the log filter is read once per
    process)."""
    with tempfile.TemporaryDirectory() as tmp:
        items = []
        for k, (name, model) in enumerate(_declined_models()):
            path = os.path.join(tmp, f"{k}.onnx")
            onnx.save(model, path)
            items.append((name, path))
        code = f"""
            import sys
            from support import korvane
            for name, path in {json.dumps(items)}:
                sys.stderr.write("@@case " + name + "\\n")
                sys.stderr.flush()
                try:
                    korvane.session(path)
                except Exception as e:
                    sys.stderr.write("@@error " + str(e).replace("\\n", " ") + "\\n")
                sys.stderr.flush()
        """
        done = korvane.run_python(code, env={"KORVANE_EP_CLAIM_DEBUG": "1",
                                             "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    texts, current = {}, None
    for line in done.stderr.splitlines():
        if line.startswith("@@case "):
            current = texts.setdefault(line[len("@@case "):], {})
            continue
        m = _UNCLAIMED.match(line)
        if m and current is not None:
            current[m.group(1)] = m.group(2)
    return texts


def _assert_declined_reason(case, ops, want):
    got = _claim_debug_texts().get(case.name, {})
    # The debug lines name ONNX-ML operators with their domain.
    reasons = {op: got.get(op, got.get(f"ai.onnx.ml.{op}")) for op in ops
               if op in got or f"ai.onnx.ml.{op}" in got}
    assert want in reasons.values(), (
        f"declined reason in the table:\n  {want!r}\n"
        f"the claim's debug text:\n  {reasons or got!r}")


def _compare(got, want, case):
    if isinstance(want, list) or want is None:
        assert (got is None) == (want is None)
        if want is not None:
            assert len(got) == len(want)
            for g, w in zip(got, want):
                _compare(np.asarray(g), w, case)
        return
    if want.dtype.kind in "fc":
        np.testing.assert_allclose(got.astype(want.dtype), want, rtol=case.rtol, atol=case.atol)
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("case, ops", _selected())
def test_backend_node(case, ops):
    skip = next((OPERATORS[op].get("skip", {}).get(case.name) for op in ops
                 if case.name in OPERATORS[op].get("skip", {})), None)
    if skip:
        pytest.skip(skip)
    declined = next((OPERATORS[op]["declined"][case.name] for op in ops
                     if case.name in OPERATORS[op].get("declined", {})), None)
    if declined:
        _assert_declined_reason(case, ops, declined)
    base = onnx.load(os.path.join(case.model_dir, "model.onnx"))
    ran = False
    for inputs, expected in _data_sets(case):
        model, feeds = _with_constants(base, ops, inputs)
        names = _node_names(model, ops)
        sess = korvane.session(model)
        if declined:
            korvane.assert_on_cpu(sess, names)
        else:
            korvane.assert_on_provider(sess, names)
        outputs = sess.run(None, feeds)
        assert len(outputs) == len(expected)
        for got, want in zip(outputs, expected):
            _compare(got if isinstance(got, list) or got is None else np.asarray(got), want, case)
        ran = True
    assert ran, "case has no data set"
