"""The loss operators, the Optional operators and TfIdfVectorizer through the
real ONNX Runtime: targets outside the classes, declined
forms, optional presence decided per run, and n-gram matching against the CPU
provider."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane
from support.korvane import run_both


def graph_model(nodes, inputs, outputs, opset=18, initializers=()):
    """inputs / outputs: (name, onnx type, shape) or a ValueInfoProto."""
    def info(v):
        return v if not isinstance(v, tuple) else helper.make_tensor_value_info(*v)
    graph = helper.make_graph(
        nodes, "g", [info(i) for i in inputs], [info(o) for o in outputs],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


def claim_debug(model):
    """The claim debug lines of a session over model, from a fresh process."""
    done = korvane.run_python(f"""
        import onnx
        from support import korvane
        try:
            korvane.session(onnx.load_from_string({model.SerializeToString()!r}))
        except Exception:
            pass
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    return done.stderr


# ---- Loss operators -----------------------------------------------------------------------

def nll_model(reduction, weight=False, ignore_index=None, op="NegativeLogLikelihoodLoss",
              scores_shape=(2, 2), outputs=1):
    attrs = {"reduction": reduction}
    if ignore_index is not None:
        attrs["ignore_index"] = ignore_index
    ins = ["x", "t"] + (["w"] if weight else [])
    outs = ["loss", "log_prob"][:outputs]
    target_shape = [scores_shape[0], *scores_shape[2:]]
    loss_shape = target_shape if reduction == "none" else []
    inputs = [("x", T.FLOAT, list(scores_shape)), ("t", T.INT64, target_shape)]
    if weight:
        inputs.append(("w", T.FLOAT, [scores_shape[1]]))
    out_infos = [("loss", T.FLOAT, loss_shape), ("log_prob", T.FLOAT, list(scores_shape))]
    return graph_model([helper.make_node(op, ins, outs, name="l", **attrs)], inputs,
                       out_infos[:outputs])


SCORES = np.array([[-1, -2], [-3, -4]], np.float32)


@pytest.mark.parametrize("reduction, weight, ignore, want", [
    ("mean", None, None, 2.5),
    ("none", None, None, [1, 4]),
    ("sum", None, None, 5),
    ("none", [2, 1], None, [2, 4]),
    ("mean", [2, 1], None, 2),
    ("mean", None, 1, 1),
    ("none", None, 1, [1, 0]),
])
def test_nll_values(reduction, weight, ignore, want):
    m = nll_model(reduction, weight is not None, ignore)
    feeds = {"x": SCORES, "t": np.array([0, 1], np.int64)}
    if weight is not None:
        feeds["w"] = np.array(weight, np.float32)
    (got,), (cpu,) = run_both(m, feeds, ["l"])
    np.testing.assert_allclose(got, want, rtol=1e-6)
    np.testing.assert_allclose(got, cpu, rtol=1e-6)


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, a class in range


@pytest.mark.parametrize("op, input_name", [("NegativeLogLikelihoodLoss", "target"),
                                            ("SoftmaxCrossEntropyLoss", "labels")])
@pytest.mark.parametrize("target, ok", [
    ([3, 0, 1], True),
    ([3, 0, -7], True),  # ignore_index
    ([3, -4, -1], True),  # counted from the end, as on the CPU provider
    ([4, 0, 1], False),
    ([3, -5, 1], False),
    ([3, BIG, 1], False),
    ([-BIG, 0, 1], False),
])
def test_target_range(op, input_name, target, ok):
    # Targets lie in [-C, C - 1] for C = 4 classes; ignore_index is exempt.
    m = nll_model("none", weight=True, ignore_index=-7, op=op, scores_shape=(3, 4))
    x = np.arange(12, dtype=np.float32).reshape(3, 4) - 20
    feeds = {"x": x, "t": np.array(target, np.int64), "w": np.array([1, 2, 3, 4], np.float32)}
    korvane.assert_index_range(m, feeds, input_name, -4, 3, ok, node="l")


def test_sce_binds_log_prob_only_when_asked():
    x = np.random.default_rng(0).standard_normal((3, 5, 2)).astype(np.float32)
    t = np.array([[0, 4], [2, 1], [3, 3]], np.int64)
    for outputs in (1, 2):
        m = nll_model("mean", op="SoftmaxCrossEntropyLoss", scores_shape=(3, 5, 2),
                      outputs=outputs)
        got, want = run_both(m, {"x": x, "t": t}, ["l"])
        assert len(got) == outputs
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("x_type, t_type, w_type, attrs, reason", [
    (T.DOUBLE, T.INT64, None, {}, "scores must be rank >= 2 float and targets must be int32/int64"),
    (T.FLOAT, T.INT64, None, {"reduction": "average"},
     "reduction must be mean, sum, or none (got average)"),
])
def test_loss_declines(x_type, t_type, w_type, attrs, reason):
    ins = [("x", x_type, [2, 2]), ("t", t_type, [2])]
    if w_type is not None:
        ins.append(("w", w_type, [2]))
    m = graph_model([helper.make_node("NegativeLogLikelihoodLoss", [i[0] for i in ins], ["loss"],
                                      name="l", **attrs)], ins, [("loss", x_type, [])])
    assert reason in claim_debug(m)


# ---- Optional operators ------------------------------------------------------------------

def optional_tensor_info(name, elem, shape):
    return helper.make_value_info(
        name, helper.make_optional_type_proto(helper.make_tensor_type_proto(elem, shape)))


def test_has_element_of_a_value_made_in_the_subgraph_is_true():
    m = graph_model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
                     helper.make_node("OptionalHasElement", ["r"], ["h"], name="h")],
                    [("x", T.FLOAT, [2])], [("h", T.BOOL, [])])
    (got,), _ = run_both(m, {"x": np.ones(2, np.float32)}, ["relu", "h"])
    assert got.shape == () and bool(got) is True


def test_has_element_of_an_optional_input_is_asked_per_run():
    m = graph_model([helper.make_node("OptionalHasElement", ["x"], ["h"], name="h")],
                    [optional_tensor_info("x", T.FLOAT, [2])], [("h", T.BOOL, [])])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["h"])
    assert bool(sess.run(None, {"x": None})[0]) is False
    assert bool(sess.run(None, {"x": np.ones(2, np.float32)})[0]) is True
    assert bool(sess.run(None, {"x": None})[0]) is False


def test_get_element_of_a_tensor_is_the_tensor_and_optional_stays_on_cpu():
    m = graph_model([helper.make_node("OptionalGetElement", ["x"], ["y"], name="g")],
                    [("x", T.FLOAT, [3])], [("y", T.FLOAT, [3])])
    x = np.array([1, -2, 3], np.float32)
    (got,), _ = run_both(m, {"x": x}, ["g"])
    np.testing.assert_array_equal(got, x)

    wrap = graph_model([helper.make_node("Optional", ["x"], ["o"], name="o"),
                        helper.make_node("OptionalGetElement", ["o"], ["y"], name="g")],
                       [("x", T.FLOAT, [3])], [("y", T.FLOAT, [3])])
    sess = korvane.session(wrap)
    korvane.assert_on_cpu(sess, ["o", "g"])
    np.testing.assert_array_equal(sess.run(None, {"x": x})[0], x)


# ---- TfIdfVectorizer -----------------------------------------------------------------------

def tfidf_model(x_shape, s, x_type=T.INT64, **attrs):
    out = [s] if len(x_shape) == 1 else [x_shape[0], s]
    return graph_model([helper.make_node("TfIdfVectorizer", ["x"], ["y"], name="v", **attrs)],
                       [("x", x_type, list(x_shape))], [("y", T.FLOAT, out)], opset=9)


@pytest.mark.parametrize("x, attrs, want", [
    ([3, 5, 3, 3], dict(mode="TF", min_gram_length=1, max_gram_length=1, max_skip_count=0,
                        pool_int64s=[3, 5], ngram_counts=[0], ngram_indexes=[0, 1]), [3, 1]),
    # (1, 2) is found only across the 3, at distance 2.
    ([1, 3, 2], dict(mode="TF", min_gram_length=1, max_gram_length=2, max_skip_count=1,
                     pool_int64s=[1, 2, 1, 2], ngram_counts=[0, 2], ngram_indexes=[0, 1, 2]),
     [1, 1, 1]),
    ([1, 3, 2], dict(mode="TF", min_gram_length=1, max_gram_length=2, max_skip_count=0,
                     pool_int64s=[1, 2, 1, 2], ngram_counts=[0, 2], ngram_indexes=[0, 1, 2]),
     [1, 1, 0]),
    ([3, 3, 5, 7], dict(mode="IDF", min_gram_length=1, max_gram_length=1, max_skip_count=0,
                        pool_int64s=[3, 5, 9], ngram_counts=[0], ngram_indexes=[0, 1, 2],
                        weights=[0.5, 2.0, 4.0]), [0.5, 2.0, 0]),
    ([3, 3, 5, 7], dict(mode="TFIDF", min_gram_length=1, max_gram_length=1, max_skip_count=0,
                        pool_int64s=[3, 5, 9], ngram_counts=[0], ngram_indexes=[0, 1, 2],
                        weights=[0.5, 2.0, 4.0]), [1.0, 2.0, 0]),
    # Two n-grams in one column add up.
    ([3, 3, 5, 7], dict(mode="TFIDF", min_gram_length=1, max_gram_length=1, max_skip_count=0,
                        pool_int64s=[3, 5], ngram_counts=[0], ngram_indexes=[1, 1],
                        weights=[0.5, 2.0]), [0, 3.0]),
])
def test_tfidf_matches_cpu(x, attrs, want):
    s = max(attrs["ngram_indexes"]) + 1
    m = tfidf_model([len(x)], s, **attrs)
    (got,), (cpu,) = run_both(m, {"x": np.array(x, np.int64)}, ["v"])
    np.testing.assert_allclose(got, want, rtol=1e-6)
    np.testing.assert_allclose(got, cpu, rtol=1e-6)


def test_tfidf_rows_are_matched_apart():
    # (5, 6) spans the two rows of the flat token list but no single row.
    attrs = dict(mode="TF", min_gram_length=2, max_gram_length=2, max_skip_count=2,
                 pool_int64s=[5, 6, 1, 2], ngram_counts=[0, 0], ngram_indexes=[0, 1])
    m = tfidf_model([2, 4], 2, x_type=T.INT32, **attrs)
    x = np.array([[1, 2, 1, 5], [6, 1, 7, 2]], np.int32)
    (got,), (cpu,) = run_both(m, {"x": x}, ["v"])
    np.testing.assert_allclose(got, cpu)
    np.testing.assert_allclose(got, [[0, 1], [0, 1]])


def test_tfidf_of_no_tokens_is_zero():
    attrs = dict(mode="TF", min_gram_length=1, max_gram_length=2, max_skip_count=3,
                 pool_int64s=[1, 1, 2], ngram_counts=[0, 1], ngram_indexes=[0, 1])
    sess = korvane.session(tfidf_model([0], 2, **attrs))
    korvane.assert_on_provider(sess, ["v"])
    np.testing.assert_array_equal(sess.run(None, {"x": np.zeros(0, np.int64)})[0], [0, 0])


def test_tfidf_pool_of_partial_ngrams_declines():
    m = tfidf_model([4], 3, mode="TF", min_gram_length=1, max_gram_length=2, max_skip_count=0,
                    pool_int64s=[1, 2, 3, 4], ngram_counts=[0, 3], ngram_indexes=[0, 1, 2])
    assert "pool_int64s items do not form whole 2-grams" in claim_debug(m)


def test_tfidf_weights_of_another_length_fail_the_run():
    m = tfidf_model([3], 2, mode="TFIDF", min_gram_length=1, max_gram_length=1, max_skip_count=0,
                    pool_int64s=[1, 2], ngram_counts=[0], ngram_indexes=[0, 1], weights=[1.0])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["v"])
    with pytest.raises(Exception, match="weights size 1 must equal ngram_indexes size 2"):
        sess.run(None, {"x": np.array([1, 2, 2], np.int64)})


@pytest.mark.parametrize("mode", ["TF", "IDF", "TFIDF"])
@pytest.mark.parametrize("min_gram, max_skip", [(1, 2), (2, 0), (2, 3)])
def test_tfidf_random_rows_match_cpu(mode, min_gram, max_skip):
    rng = np.random.default_rng(7)
    pool = [0, 1, 2, 3, 0, 1, 1, 2, 3, 3, 0, 1, 2, 2, 2, 1]  # 4 unigrams, 3 bigrams, 2 trigrams
    attrs = dict(mode=mode, min_gram_length=min_gram, max_gram_length=3, max_skip_count=max_skip,
                 pool_int64s=pool, ngram_counts=[0, 4, 10], ngram_indexes=list(range(9)),
                 weights=list(rng.uniform(0.5, 2.0, 9)))
    m = tfidf_model([3, 9], 9, x_type=T.INT32, **attrs)
    x = rng.integers(0, 4, size=(3, 9)).astype(np.int32)
    (got,), (cpu,) = run_both(m, {"x": x}, ["v"])
    np.testing.assert_allclose(got, cpu, rtol=1e-6)
