"""If, Loop and Scan through the real ONNX Runtime: branches chosen per call,
unrolled loops and their bound, nested bodies, scans in both directions, and
where the claims stop."""

import json

import numpy as np
import pytest
import onnxruntime as ort
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

F = T.FLOAT


def vi(name, t=F, shape=None):
    return helper.make_tensor_value_info(name, t, shape)


def model_of(nodes, inputs, outputs, inits=(), opset=17):
    graph = helper.make_graph(nodes, "g", inputs, outputs,
                              initializer=[numpy_helper.from_array(a, n) for n, a in inits])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def if_model(cond_from_node=False, cond_shape=()):
    then_b = helper.make_graph([helper.make_node("Add", ["x", "x"], ["t"], name="then_add")],
                               "then", [], [vi("t", F, [3])])
    else_b = helper.make_graph([helper.make_node("Mul", ["x", "x"], ["e"], name="else_mul")],
                               "else", [], [vi("e", F, [3])])
    nodes = []
    cond = "c"
    if cond_from_node:
        cond = "gt0"
        nodes.append(helper.make_node("Greater", ["x", "zero"], ["gt"], name="gt"))
        nodes.append(helper.make_node("Squeeze", ["gt"], [cond], name="sq"))
    nodes.append(helper.make_node("If", [cond], ["y"], name="if", then_branch=then_b,
                                  else_branch=else_b))
    inputs = [vi("x", F, [3])] + ([] if cond_from_node else [vi("c", T.BOOL, cond_shape)])
    inits = [("zero", np.zeros(1, np.float32))] if cond_from_node else []
    return model_of(nodes, inputs, [vi("y", F, [3])], inits)


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "eager"])
def test_if_follows_the_condition_of_every_call(compiled, tmp_path):
    # The compiled general path keys its traces by the condition: one trace
    # per branch, replayed when the condition comes back.
    code = """
        import numpy as np
        from support import korvane
        from host.test_controlflow import if_model
        sess = korvane.session(if_model())
        korvane.assert_on_provider(sess, ["if"])
        x = np.array([1, 2, 3], np.float32)
        for c in [True, False, True, False, False, True]:
            (y,) = sess.run(None, {"x": x, "c": np.array(c)})
            np.testing.assert_array_equal(y, x + x if c else x * x)
        del sess
        print("ok")
    """
    trace = tmp_path / "trace.json"
    env = {"KORVANE_EP_NO_COMPILE": "0" if compiled else "1", "KORVANE_EP_TRACE": str(trace),
           "KORVANE_EP_COMPILE_FIRST_CALL": "1"}
    done = korvane.run_python(code, env=env)
    assert done.returncode == 0 and "ok" in done.stdout, done.stderr[-3000:]
    events = sorted((e for e in json.loads(trace.read_text()) if e.get("cat") == "ep.path"),
                    key=lambda e: e["ts"])
    paths = [e["args"]["path"] for e in events]
    assert paths == (["general"] * 6 if compiled else ["eager"] * 6)
    if compiled:
        assert [e["args"]["cache"] for e in events][2:] == ["HIT"] * 4


@pytest.mark.parametrize("cond", [np.zeros(0, bool), np.array([False, True]),
                                  np.ones((1, 2), bool)], ids=["empty", "two", "1x2"])
def test_if_condition_of_other_than_one_element_fails(cond):
    m = if_model(cond_shape=None)
    feeds = {"x": np.ones(3, np.float32), "c": cond}
    korvane.assert_fails_as_on_cpu(m, feeds, "condition input must have exactly one element",
                                   ["if"])
    (y,) = korvane.session(m).run(None, {"x": np.ones(3, np.float32), "c": np.array([True])})
    np.testing.assert_array_equal(y, [2, 2, 2])


def test_if_on_a_computed_condition_stays_on_cpu():
    m = if_model(cond_from_node=True)
    sess = korvane.session(m)
    korvane.assert_on_cpu(sess, ["if"])


def loop_model(body_nodes=None, m_input=True):
    """Carries s; each iteration adds the iteration number (as float) to s."""
    body = helper.make_graph(
        body_nodes or [helper.make_node("Cast", ["i"], ["i_f"], to=F, name="cast"),
                       helper.make_node("Add", ["s_in", "i_f"], ["s_out"], name="acc"),
                       helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")],
        "body", [vi("i", T.INT64, []), vi("c_in", T.BOOL, []), vi("s_in", F, [2])],
        [vi("c_out", T.BOOL, []), vi("s_out", F, [2])])
    node = helper.make_node("Loop", ["m", "c", "s0"], ["s"], name="loop", body=body)
    return model_of([node], [vi("m", T.INT64, []), vi("c", T.BOOL, []), vi("s0", F, [2])],
                    [vi("s", F, [2])])


def test_loop_unrolls_the_trip_count_of_every_call():
    sess = korvane.session(loop_model())
    korvane.assert_on_provider(sess, ["loop"])
    s0 = np.array([1, 10], np.float32)
    for m, c, want in [(3, True, s0 + 3), (0, True, s0), (-2, True, s0), (5, False, s0),
                       (4, True, s0 + 6)]:
        (s,) = sess.run(None, {"m": np.array(m, np.int64), "c": np.array(c), "s0": s0})
        np.testing.assert_array_equal(s, want)


def test_loop_above_the_unrolling_bound_fails_cleanly():
    sess = korvane.session(loop_model())
    feeds = {"m": np.array(10**9, np.int64), "c": np.array(True), "s0": np.zeros(2, np.float32)}
    with pytest.raises(ort.capi.onnxruntime_pybind11_state.EPFail, match="unrolling bound"):
        sess.run(None, feeds)


def test_index_out_of_range_in_a_later_iteration_fails_the_run():
    # Iteration i gathers tbl[idx + i]: a fourth iteration leaves the table.
    body_nodes = [helper.make_node("Add", ["idx", "i"], ["at"], name="at"),
                  helper.make_node("Gather", ["tbl", "at"], ["picked"], name="g_body"),
                  helper.make_node("Add", ["s_in", "picked"], ["s_out"], name="acc"),
                  helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")]
    m = loop_model(body_nodes)
    m.graph.input.append(vi("idx", T.INT64, [2]))
    m.graph.initializer.append(numpy_helper.from_array(np.array([1, 2, 4, 8], np.float32), "tbl"))
    feeds = {"c": np.array(True), "s0": np.zeros(2, np.float32), "idx": np.array([0, 1], np.int64)}
    (got,), (want,) = korvane.run_both(m, {**feeds, "m": np.array(3, np.int64)}, ["loop"])
    np.testing.assert_array_equal(got, want)
    korvane.assert_fails_as_on_cpu(
        m, {**feeds, "m": np.array(4, np.int64)},
        'indices element out of bounds, idx=4 must be within the inclusive range [-4, 3] '
        '\u2014 node "g_body"', ["loop"])


def test_nested_if_in_a_loop_body():
    # The If reads a constant flag of the outer graph; its branches read the
    # body's carried value.
    then_b = helper.make_graph([helper.make_node("Add", ["s_in", "one"], ["t"], name="inc")],
                               "then", [], [vi("t", F, [2])])
    else_b = helper.make_graph([helper.make_node("Sub", ["s_in", "one"], ["e"], name="dec")],
                               "else", [], [vi("e", F, [2])])
    body_nodes = [helper.make_node("If", ["flag"], ["s_out"], name="inner_if",
                                   then_branch=then_b, else_branch=else_b),
                  helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")]
    m = loop_model(body_nodes)
    m.graph.initializer.extend([numpy_helper.from_array(np.array(True), "flag"),
                                numpy_helper.from_array(np.ones(2, np.float32), "one")])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["loop"])
    (s,) = sess.run(None, {"m": np.array(3, np.int64), "c": np.array(True),
                           "s0": np.zeros(2, np.float32)})
    np.testing.assert_array_equal(s, np.full(2, 3, np.float32))


def test_trip_count_read_inside_a_body_stays_on_cpu():
    # An inner Loop whose trip count is the outer body's iteration number
    # cannot be read on the host at Compute: the whole outer Loop is declined.
    inner = helper.make_graph(
        [helper.make_node("Add", ["u_in", "one"], ["u_out"], name="inner_acc"),
         helper.make_node("Identity", ["ci"], ["co"], name="inner_cond")],
        "inner", [vi("j", T.INT64, []), vi("ci", T.BOOL, []), vi("u_in", F, [2])],
        [vi("co", T.BOOL, []), vi("u_out", F, [2])])
    body_nodes = [helper.make_node("Loop", ["i", "c_in", "s_in"], ["s_out"], name="inner_loop",
                                   body=inner),
                  helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")]
    m = loop_model(body_nodes)
    m.graph.initializer.append(numpy_helper.from_array(np.ones(2, np.float32), "one"))
    sess = korvane.session(m)
    korvane.assert_on_cpu(sess, ["loop"])


def test_double_inside_a_body_keeps_the_loop_on_cpu():
    body_nodes = [helper.make_node("Cast", ["s_in"], ["d"], to=T.DOUBLE, name="to_d"),
                  helper.make_node("Cast", ["d"], ["s_out"], to=F, name="to_f"),
                  helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")]
    sess = korvane.session(loop_model(body_nodes))
    korvane.assert_on_cpu(sess, ["loop"])


def scan_model(in_dir=0, out_dir=0, in_axis=0, out_axis=0, length=4):
    """Running sum over the scan axis of x [length, 3] (or [3, length])."""
    body = helper.make_graph(
        [helper.make_node("Add", ["acc_in", "xt"], ["acc_out"], name="sum"),
         helper.make_node("Identity", ["acc_out"], ["yt"], name="emit")],
        "body", [vi("acc_in", F, [3]), vi("xt", F, [3])], [vi("acc_out", F, [3]), vi("yt", F, [3])])
    node = helper.make_node("Scan", ["acc0", "x"], ["acc", "y"], name="scan", body=body,
                            num_scan_inputs=1, scan_input_directions=[in_dir],
                            scan_output_directions=[out_dir], scan_input_axes=[in_axis],
                            scan_output_axes=[out_axis])
    x_shape = ["t", 3] if in_axis == 0 else [3, "t"]
    return model_of([node], [vi("acc0", F, [3]), vi("x", F, x_shape)],
                    [vi("acc", F, [3]), vi("y", F, None)], opset=16)


@pytest.mark.parametrize("in_dir,out_dir,in_axis,out_axis", [
    (0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0), (1, 1, 1, 1), (0, 0, 1, -1),
])
def test_scan_matches_cpu(in_dir, out_dir, in_axis, out_axis):
    m = scan_model(in_dir, out_dir, in_axis, out_axis)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["scan"])
    x = np.arange(12, dtype=np.float32).reshape(4, 3)
    if in_axis == 1:
        x = x.T.copy()
    feeds = {"acc0": np.ones(3, np.float32), "x": x}
    got = sess.run(None, feeds)
    want = korvane.cpu_session(m).run(None, feeds)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_zero_length_scan():
    sess = korvane.session(scan_model())
    acc0 = np.array([1, 2, 3], np.float32)
    acc, y = sess.run(None, {"acc0": acc0, "x": np.zeros((0, 3), np.float32)})
    np.testing.assert_array_equal(acc, acc0)
    assert y.shape == (0, 3) and y.dtype == np.float32


def outer_value_model(op, source, out_of_order=False, r_is_output=False):
    """An If, Loop or Scan whose body reads r of the enclosing graph: Relu's
    output in the same fused graph ("intermediate"), a graph input or an
    initializer."""
    two = numpy_helper.from_array(np.full(3, 2, np.float32), "two")
    if op == "If":
        then_b = helper.make_graph([helper.make_node("Mul", ["r", "two"], ["t"], name="then_mul")],
                                   "then", [], [vi("t", F, [3])])
        else_b = helper.make_graph([helper.make_node("Neg", ["r"], ["e"], name="else_neg")],
                                   "else", [], [vi("e", F, [3])])
        node = helper.make_node("If", ["c"], ["y"], name="cf", then_branch=then_b,
                                else_branch=else_b)
        inputs, outputs = [vi("c", T.BOOL, [])], [vi("y", F, [3])]
    elif op == "Loop":
        body = helper.make_graph(
            [helper.make_node("Add", ["s_in", "r"], ["s_out"], name="acc"),
             helper.make_node("Identity", ["c_in"], ["c_out"], name="cond")],
            "body", [vi("i", T.INT64, []), vi("c_in", T.BOOL, []), vi("s_in", F, [3])],
            [vi("c_out", T.BOOL, []), vi("s_out", F, [3])])
        node = helper.make_node("Loop", ["m", "c", "s0"], ["s"], name="cf", body=body)
        inputs = [vi("m", T.INT64, []), vi("c", T.BOOL, []), vi("s0", F, [3])]
        outputs = [vi("s", F, [3])]
    else:
        body = helper.make_graph(
            [helper.make_node("Mul", ["xt", "r"], ["p"], name="scale"),
             helper.make_node("Add", ["acc_in", "p"], ["acc_out"], name="sum"),
             helper.make_node("Identity", ["acc_out"], ["yt"], name="emit")],
            "body", [vi("acc_in", F, [3]), vi("xt", F, [3])],
            [vi("acc_out", F, [3]), vi("yt", F, [3])])
        node = helper.make_node("Scan", ["acc0", "xs"], ["acc", "ys"], name="cf", body=body,
                                num_scan_inputs=1)
        inputs = [vi("acc0", F, [3]), vi("xs", F, [4, 3])]
        outputs = [vi("acc", F, [3]), vi("ys", F, [4, 3])]
    nodes, inits = [node], [two]
    if source == "intermediate":
        relu = helper.make_node("Relu", ["x"], ["r"], name="relu")
        nodes = [node, relu] if out_of_order else [relu, node]
        inputs.append(vi("x", F, [3]))
        if r_is_output:
            outputs.append(vi("r", F, [3]))
    elif source == "input":
        inputs.append(vi("r", F, [3]))
    else:
        inits.append(numpy_helper.from_array(np.array([0.5, -1, 3], np.float32), "r"))
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def outer_value_feeds(op, source):
    """Every call's feeds: If with both conditions."""
    vec = np.array([-1.5, 2, 3], np.float32)
    base = {"If": [{"c": np.array(True)}, {"c": np.array(False)}],
            "Loop": [{"m": np.array(3, np.int64), "c": np.array(True), "s0": vec}],
            "Scan": [{"acc0": vec, "xs": np.arange(12, dtype=np.float32).reshape(4, 3)}]}[op]
    extra = {"intermediate": {"x": np.array([-2, 0.5, 4], np.float32)},
             "input": {"r": np.array([1, -2, 0.25], np.float32)}, "initializer": {}}[source]
    return [{**f, **extra} for f in base]


# (op, source of r, nodes listed out of order, r also a graph output)
OUTER_VALUES = [(op, source, False, False) for op in ("If", "Loop", "Scan")
                for source in ("intermediate", "input", "initializer")]
OUTER_VALUES += [("If", "intermediate", True, False), ("If", "intermediate", False, True),
                 ("If", "intermediate", True, True), ("Loop", "intermediate", True, False),
                 ("Scan", "intermediate", True, True)]


def outer_value_id(case):
    op, source, out_of_order, r_is_output = case
    return "-".join([op, source] + ["out_of_order"] * out_of_order + ["r_output"] * r_is_output)


def check_outer_value_case(case):
    """Runs one case on the provider, where every node must run, and compares
    each call's outputs with the CPU provider's."""
    op, source = case[:2]
    m = outer_value_model(*case)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["cf"] + (["relu"] if source == "intermediate" else []))
    cpu = korvane.cpu_session(m)
    for feeds in outer_value_feeds(op, source):
        got, want = sess.run(None, feeds), cpu.run(None, feeds)
        assert len(got) == len(want)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("case", OUTER_VALUES, ids=outer_value_id)
def test_bodies_read_outer_values_of_every_kind(case):
    check_outer_value_case(case)


def test_bodies_read_outer_values_through_the_compiled_general_path(tmp_path):
    # The compiled general path traces the same translation: one process for
    # the whole table, each session's calls on the general path.
    code = """
        from host.test_controlflow import OUTER_VALUES, check_outer_value_case
        for case in OUTER_VALUES:
            check_outer_value_case(case)
        print("ok")
    """
    trace = tmp_path / "trace.json"
    env = {"KORVANE_EP_NO_COMPILE": "0", "KORVANE_EP_COMPILE_FIRST_CALL": "1",
           "KORVANE_EP_TRACE": str(trace)}
    done = korvane.run_python(code, env=env, timeout=900)
    assert done.returncode == 0 and "ok" in done.stdout, done.stderr[-3000:]
    paths = {e["args"]["path"] for e in json.loads(trace.read_text()) if e.get("cat") == "ep.path"}
    assert paths == {"general"}, paths
