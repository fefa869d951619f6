"""Attention inside the compiled decode and prefill paths, through the real
ONNX Runtime: GroupQueryAttention over shared key/value buffers (IOBinding)
replays one decode function across steps and one prefill function across
offsets; calls a trace would compute differently (another buffer capacity,
ragged sequences, interleaved or partial rotary) run eagerly; a prefill whose past
length the mask's shape gives bakes it; a causal decode over a growing past
replays correctly, for GroupQueryAttention and MultiHeadAttention alike. Every call is compared with ONNX Runtime's
CPU provider. One fresh interpreter runs all of it (compiling is per process
and each new kernel is built with g++)."""

import json

from support import korvane

RUN = """
import json, sys
from pathlib import Path
import numpy as np
import onnxruntime as ort
from onnx import TensorProto as T, helper
from support import korvane
sys.path.insert(0, str(Path(korvane.__file__).resolve().parents[1] / "host"))
from test_attention_gqa import gqa_model, H

HEADS, KV = 4, 2
vi = helper.make_tensor_value_info
report = {}


def gqa_steps(name, b, steps, mask=False, **opts):
    # steps: (S, seqlens_k, total, capacity); past and present share one
    # buffer, made anew when the capacity changes.
    sessions = {}
    def run(make):
        rng = np.random.default_rng(0)
        cap = None
        ys = []
        for s, seqlens, total, c in steps:
            if c != cap:
                cap = c
                pk = np.zeros((b, KV, cap, H), np.float32)
                ok = ort.OrtValue.ortvalue_from_numpy(pk)
                ov = ort.OrtValue.ortvalue_from_numpy(pk.copy())
            key = (make, s)
            if key not in sessions:
                model = gqa_model(b, s, "capacity", **opts)
                sessions[key] = make(masked(model) if mask else model)
                if make is korvane.session:
                    korvane.assert_on_provider(sessions[key], ["n0"])
            f = {n: rng.standard_normal((b, s, w * H)).astype(np.float32)
                 for n, w in (("q", HEADS), ("k", KV), ("v", KV))}
            if mask:
                f["attention_mask"] = np.ones((1, total), np.int64)
            else:
                f.update(sl=np.array(seqlens, np.int32), tot=np.array(total, np.int32))
            bind = sessions[key].io_binding()
            for n, a in f.items():
                bind.bind_cpu_input(n, a)
            bind.bind_ortvalue_input("pk", ok)
            bind.bind_ortvalue_input("pv", ov)
            bind.bind_output("y")
            bind.bind_ortvalue_output("pres_k", ok)
            bind.bind_ortvalue_output("pres_v", ov)
            sessions[key].run_with_iobinding(bind)
            ys.append(bind.copy_outputs_to_cpu()[0])
        return ys, ok.numpy().copy(), ov.numpy().copy()
    want = run(korvane.cpu_session)
    got = run(korvane.session)
    report[name] = [float(np.abs(g - w).max()) for g, w in zip(got[0], want[0])]
    report[name + " cache"] = max(float(np.abs(got[i] - want[i]).max()) for i in (1, 2))


rot = {"rotary": (H // 2, np.float32)}
# A prompt of 4, three decode steps, a second prompt of 4 at offset 7, a
# decode; then a decode over a buffer of another capacity.
gqa_steps("shared", 1, [(4, [3], 4, 16), (1, [4], 5, 16), (1, [5], 6, 16), (1, [6], 7, 16),
                        (4, [10], 11, 16), (1, [11], 12, 16), (1, [2], 3, 24)], **rot)
# Two sequences at different lengths share one step.
gqa_steps("ragged", 2, [(1, [2, 5], 6, 8), (1, [3, 3], 4, 8)], **rot)
gqa_steps("interleaved", 1, [(1, [2], 3, 8), (1, [3], 4, 8)], rotary_interleaved=1, **rot)


def masked(model):
    # seqlens_k and total_sequence_length computed from attention_mask [1, T],
    # so a prefill trace knows the past length from the mask's shape.
    g = model.graph
    kept = [i for i in g.input if i.name not in ("sl", "tot")]
    del g.input[:]
    g.input.extend(kept + [vi("attention_mask", T.INT64, [1, "total"])])
    g.initializer.extend([helper.make_tensor("one", T.INT64, [], [1]),
                          helper.make_tensor("axis1", T.INT64, [1], [1])])
    g.node.extend([
        helper.make_node("ReduceSum", ["attention_mask", "axis1"], ["valid"], keepdims=0, name="m0"),
        helper.make_node("Sub", ["valid", "one"], ["last"], name="m1"),
        helper.make_node("Cast", ["last"], ["sl"], to=T.INT32, name="m2"),
        helper.make_node("Shape", ["attention_mask"], ["mshape"], name="m3"),
        helper.make_node("Gather", ["mshape", "one"], ["t64"], axis=0, name="m4"),
        helper.make_node("Cast", ["t64"], ["tot"], to=T.INT32, name="m5")])
    node = g.node[0]
    g.node.remove(node)
    g.node.append(node)
    return model


# Prompts of 3 and then 2 at offset 3: the prefill traces bake each offset.
gqa_steps("mask", 1, [(3, None, 3, 8), (2, None, 5, 8)], mask=True, **rot)

# Partial rotary (a cache of a quarter head): the decode path declines it.
gqa_steps("partial-rotary", 1, [(1, [2], 3, 8), (1, [3], 4, 8)], rotary=(H // 4, np.float32))


def exact_steps(name, steps):
    # Exact pasts: each call's present is the next call's past.
    sessions = {}
    def run(make):
        rng = np.random.default_rng(2)
        pk = pv = np.zeros((1, KV, 0, H), np.float32)
        ys = []
        for s in steps:
            if (make, s) not in sessions:
                sessions[(make, s)] = make(gqa_model(1, s, "past", **rot))
                if make is korvane.session:
                    korvane.assert_on_provider(sessions[(make, s)], ["n0"])
            total = pk.shape[2] + s
            f = {n: rng.standard_normal((1, s, w * H)).astype(np.float32)
                 for n, w in (("q", HEADS), ("k", KV), ("v", KV))}
            f.update(sl=np.array([total - 1], np.int32), tot=np.array(total, np.int32), pk=pk, pv=pv)
            y, pk, pv = sessions[(make, s)].run(None, f)
            ys.append(y)
        return ys
    report[name] = [float(np.abs(g - w).max())
                    for g, w in zip(run(korvane.session), run(korvane.cpu_session))]


exact_steps("exact", [3, 1, 1, 1])

# Unidirectional MultiHeadAttention decoding over a past that grows each step.
node = helper.make_node("MultiHeadAttention", ["q", "k", "v", "", "", "", "pk", "pv"],
                        ["y", "ok", "ov"], domain="com.microsoft", num_heads=2, unidirectional=1,
                        name="mha")
x = [1, 1, 16]
graph = helper.make_graph([node], "mha", [vi(n, T.FLOAT, x) for n in "qkv"] +
                          [vi(n, T.FLOAT, [1, 2, "p", 8]) for n in ("pk", "pv")],
                          [vi(n, T.FLOAT, None) for n in ("y", "ok", "ov")])
mha = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21),
                                               helper.make_opsetid("com.microsoft", 1)])
def mha_run(sess):
    rng = np.random.default_rng(1)
    pk = pv = rng.standard_normal((1, 2, 3, 8)).astype(np.float32)
    ys = []
    for _ in range(4):
        f = {n: rng.standard_normal(x).astype(np.float32) for n in "qkv"}
        y, pk, pv = sess.run(None, dict(f, pk=pk, pv=pv))
        ys.append(y)
    return ys
mha_sess = korvane.session(mha)
korvane.assert_on_provider(mha_sess, ["mha"])
report["mha"] = [float(np.abs(g - w).max())
                 for g, w in zip(mha_run(mha_sess), mha_run(korvane.cpu_session(mha)))]
print(json.dumps(report))
"""


def test_attention_replays_in_compiled_decode_and_prefill(tmp_path):
    path = tmp_path / "trace.json"
    proc = korvane.run_python(RUN, {"KORVANE_EP_NO_COMPILE": "0", "KORVANE_EP_TRACE": str(path)})
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    for name, diffs in report.items():
        assert max(diffs if isinstance(diffs, list) else [diffs]) < 1e-4, (name, diffs)

    events = sorted((e for e in json.loads(path.read_text()) if e.get("cat") == "ep.path"),
                    key=lambda e: e["ts"])
    paths = [(e["args"]["path"], e["args"]["cache"]) for e in events]
    shared, ragged, interleaved, mask = paths[:7], paths[7:9], paths[9:11], paths[11:13]
    partial, exact, mha = paths[13:15], paths[15:19], paths[19:]
    # The decode function traced over 16 rows is not replayed over 24.
    assert shared == [("prefill", "MISS"), ("decode", "MISS"), ("decode", "HIT"),
                      ("decode", "HIT"), ("prefill", "HIT"), ("decode", "HIT"), ("eager", "n/a")]
    # The ragged call built the decode function (declining to apply it), so
    # the next call that applies it counts as a hit.
    assert ragged == [("eager", "n/a"), ("decode", "HIT")]
    assert interleaved == [("eager", "n/a")] * 2
    assert mask == [("prefill", "MISS")] * 2
    assert partial == [("eager", "n/a")] * 2
    # The first prompt has an empty past (a zero-sized input runs eagerly);
    # the decode function then replays over a past one row longer each call.
    assert exact == [("eager", "n/a"), ("decode", "MISS"), ("decode", "HIT"), ("decode", "HIT")]
    assert mha == [("decode", "MISS")] + [("decode", "HIT")] * 3
