"""The ONNX-ML linear and support-vector models through the real ONNX Runtime:
outputs compared with its CPU provider, the forms where that provider does not
apply post_transform (compared with the operator definition instead), the
claim's declines with their reasons, and the translation failures."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane

ML = "ai.onnx.ml"
RNG = np.random.default_rng(11)
X = np.array([[0.3, -0.2], [1.0, 0.5], [0.0, 0.0], [-1.0, 2.0], [0.5, 0.5]], np.float32)
N, F = X.shape


def model(op, attrs, outs, in_type=T.FLOAT, in_shape=(N, F)):
    """outs: (name, onnx type, shape) per output of op."""
    node = helper.make_node(op, ["x"], [o[0] for o in outs], name="n0", domain=ML, **attrs)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", in_type, list(in_shape))],
        [helper.make_tensor_value_info(n, t, s) for n, t, s in outs])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17),
                                                   helper.make_opsetid(ML, 3)])


def classifier_outs(width, n=N):
    return [("label", T.INT64, [n]), ("scores", T.FLOAT, [n, width])]


def regressor_outs(width, n=N):
    return [("y", T.FLOAT, [n, width])]


def run_provider(m, x=X):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    return sess.run(None, {"x": x})


def compare(m, x=X, atol=1e-5):
    got = run_provider(m, x)
    want = korvane.cpu_session(m).run(None, {"x": x})
    for g, w in zip(got, want, strict=True):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-5, atol=atol)
    return got


SV = [0.0, 0.0, 1.0, 1.0, -1.0, 0.5, 0.5, 0.5, 2.0, -1.0, 0.2, 0.3]
KERNELS = [dict(kernel_type="LINEAR", kernel_params=[0.5, 0.1, 2.0]),
           dict(kernel_type="POLY", kernel_params=[0.5, 0.1, 2.0]),
           dict(kernel_type="RBF", kernel_params=[0.5, 0.1, 2.0]),
           dict(kernel_type="SIGMOID", kernel_params=[0.5, 0.1, 2.0])]
KERNEL_IDS = [k["kernel_type"] for k in KERNELS]


# ---- LinearClassifier and LinearRegressor --------------------------------------------------

BINARY = dict(coefficients=[1.0, 0.5], intercepts=[0.0], classlabels_ints=[7, 9])
MULTI = dict(coefficients=[1.0, 0.5, -1.0, 0.3, 0.2, -0.4], intercepts=[0.1, -0.2, 0.3],
             classlabels_ints=[4, 2, 8])


@pytest.mark.parametrize("post", ["NONE", "LOGISTIC", "SOFTMAX", "SOFTMAX_ZERO", None])
def test_linear_classifier_binary_equals_cpu(post):
    # One score column: label 9 only where s > 0 (the row of zeros gets 7),
    # scores [1 - s, s] or, for LOGISTIC, [sigmoid(-s), sigmoid(s)].
    attrs = dict(BINARY, **({"post_transform": post} if post else {}))
    labels, _ = compare(model("LinearClassifier", attrs, classifier_outs(2)))
    assert labels[2] == 7


@pytest.mark.parametrize("post", ["NONE", "LOGISTIC", "SOFTMAX", "SOFTMAX_ZERO", "PROBIT"])
def test_linear_classifier_multiclass_equals_cpu(post):
    # PROBIT needs scores inside (0, 1); labels always come from the raw scores.
    x = X * 0.2 + 0.25 if post == "PROBIT" else X
    compare(model("LinearClassifier", dict(MULTI, post_transform=post), classifier_outs(3)), x)


def test_linear_classifier_two_intercepts_is_multiclass():
    attrs = dict(coefficients=[1.0, 0.5, -1.0, 0.3], intercepts=[0.0, 0.1],
                 classlabels_ints=[7, 9], post_transform="SOFTMAX")
    compare(model("LinearClassifier", attrs, classifier_outs(2)))


@pytest.mark.parametrize("in_type,np_type", [(T.INT32, np.int32), (T.INT64, np.int64)])
def test_integer_inputs_are_computed_in_float(in_type, np_type):
    x = RNG.integers(-5, 6, size=(N, F)).astype(np_type)
    compare(model("LinearClassifier", MULTI, classifier_outs(3), in_type), x)
    # The CPU provider's LinearRegressor takes float input only.
    m = model("LinearRegressor", dict(coefficients=[0.5, -2.0]), regressor_outs(1), in_type)
    (y,) = run_provider(m, x)
    np.testing.assert_allclose(y[:, 0], x.astype(np.float32) @ np.array([0.5, -2.0], np.float32))


def test_rank_one_input_is_one_row():
    m = model("LinearClassifier", MULTI, classifier_outs(3, 1), in_shape=[F])
    labels, scores = compare(m, X[1])
    assert labels.shape == (1,) and scores.shape == (1, 3)


@pytest.mark.parametrize("attrs", [
    dict(coefficients=[1.0, 0.5, 2.0, 2.0], targets=2, intercepts=[0.5, -0.5]),
    dict(coefficients=[1.0, 0.5, 2.0, 2.0], targets=2),
    dict(coefficients=[0.1, 0.5, 0.2, 0.1], targets=2, post_transform="SOFTMAX"),
    dict(coefficients=[0.1, 0.5, 0.2, 0.1, 0.3, 0.0], targets=3, post_transform="SOFTMAX_ZERO"),
    dict(coefficients=[0.1, 0.2, 0.2, 0.1], targets=2, intercepts=[0.5, 0.5],
         post_transform="PROBIT"),
], ids=["intercepts", "no-intercepts", "softmax", "softmax-zero", "probit"])
def test_linear_regressor_equals_cpu(attrs):
    compare(model("LinearRegressor", attrs, regressor_outs(attrs["targets"])))


def test_single_column_post_transform_follows_the_definition():
    # The CPU provider leaves one regression column untransformed for every
    # post_transform but PROBIT; the definition applies it.
    s = X @ np.array([0.1, 0.5], np.float32)
    for post, want in [("LOGISTIC", 1 / (1 + np.exp(-s))), ("SOFTMAX", np.ones_like(s))]:
        attrs = dict(coefficients=[0.1, 0.5], post_transform=post)
        (y,) = run_provider(model("LinearRegressor", attrs, regressor_outs(1)))
        np.testing.assert_allclose(y[:, 0], want, rtol=1e-5)


def test_softmax_zero_zeroes_tiny_scores_and_an_all_zero_row_is_nan():
    # Rows [0, 1, 2], [all zero] and [-0.5, 0, 0.5] (the middle score within 1e-7 of 0).
    x = np.array([[1.0, 0.0], [0.0, 0.0], [0.0, 0.5]], np.float32)
    attrs = dict(coefficients=[0.0, -1.0, 1.0, 0.0, 2.0, 1.0], targets=3,
                 post_transform="SOFTMAX_ZERO")
    m = model("LinearRegressor", attrs, regressor_outs(3, 3), in_shape=[3, F])
    (y,) = run_provider(m, x)
    e = np.exp(-1.0)
    np.testing.assert_allclose(y[0], [0, e / (e + 1), 1 / (e + 1)], rtol=1e-6)
    assert np.isnan(y[1]).all()
    np.testing.assert_allclose(y[2], [e / (e + 1), 0, 1 / (e + 1)], rtol=1e-6)
    assert y[2, 1] == 0


def test_probit_of_edge_scores():
    x = np.array([[0.5], [0.0], [1.0], [1.5]], np.float32)
    m = model("LinearRegressor", dict(coefficients=[1.0], post_transform="PROBIT"),
              regressor_outs(1, 4), in_shape=[4, 1])
    (y,) = compare(m, x)
    assert y[0, 0] == 0 and y[1, 0] == -np.inf and y[2, 0] == np.inf and np.isnan(y[3, 0])


def test_binary_probit_keeps_the_two_column_form():
    # The CPU provider writes the probit of s beside s; the binary form keeps [1 - s, s].
    attrs = dict(BINARY, post_transform="PROBIT")
    _, scores = run_provider(model("LinearClassifier", attrs, classifier_outs(2)))
    s = X @ np.array([1.0, 0.5], np.float32)
    np.testing.assert_allclose(scores, np.stack([1 - s, s], 1), rtol=1e-6)


# ---- SVMRegressor -----------------------------------------------------------------------------

@pytest.mark.parametrize("kernel", KERNELS, ids=KERNEL_IDS)
def test_svm_regressor_kernels_equal_cpu(kernel):
    attrs = dict(coefficients=[0.5, -0.3, 0.2], rho=[0.1, 7.0], n_supports=3,
                 support_vectors=SV[:6], **kernel)
    compare(model("SVMRegressor", attrs, regressor_outs(1)))


def test_svm_regressor_linear_form_and_one_class_equal_cpu():
    # n_supports 0: the coefficients weigh the features; the kernel is unused.
    lin = dict(coefficients=[1.0, 0.5], rho=[0.25], kernel_type="RBF", kernel_params=[0.5, 0, 1])
    compare(model("SVMRegressor", lin, regressor_outs(1)))
    # one_class: a score of exactly 0 (the row of zeros) is -1.
    oc = dict(coefficients=[1.0, 0.0], rho=[0.0], one_class=1, kernel_type="LINEAR",
              kernel_params=[0.5, 0.1, 2.0])
    (y,) = compare(model("SVMRegressor", oc, regressor_outs(1)))
    assert y[2, 0] == -1.0


def test_svm_regressor_rbf_support_vector_at_the_input():
    attrs = dict(coefficients=[0.75], rho=[0.5], n_supports=1, support_vectors=[0.3, -0.2],
                 kernel_type="RBF", kernel_params=[0.5, 0.0, 0.0])
    (y,) = compare(model("SVMRegressor", attrs, regressor_outs(1)))
    assert y[0, 0] == pytest.approx(1.25)


# ---- SVMClassifier --------------------------------------------------------------------------

BIN_KERNEL = dict(classlabels_ints=[3, 5], coefficients=[0.5, -0.3, 0.8, -1.0], rho=[0.1],
                  vectors_per_class=[2, 2], support_vectors=SV[:8])


@pytest.mark.parametrize("kernel", KERNELS, ids=KERNEL_IDS)
@pytest.mark.parametrize("post", ["NONE", "LOGISTIC", "SOFTMAX"])
def test_svm_classifier_binary_kernel_equals_cpu(kernel, post):
    # Scores [-d, d], [sigmoid(-d), sigmoid(d)] or [1 - d, d]; label 3 only where d > 0.
    compare(model("SVMClassifier", dict(BIN_KERNEL, post_transform=post, **kernel),
                  classifier_outs(2)))


@pytest.mark.parametrize("classes", [3, 4])
@pytest.mark.parametrize("kernel", KERNELS[1:3], ids=KERNEL_IDS[1:3])
def test_svm_classifier_multiclass_votes_equal_cpu(classes, kernel):
    per_class = [2, 1, 2, 1][:classes]
    total = sum(per_class)
    attrs = dict(classlabels_ints=[10, 20, 30, 40][:classes],
                 coefficients=RNG.uniform(-1, 1, (classes - 1) * total).astype(float).tolist(),
                 rho=RNG.uniform(-0.3, 0.3, classes * (classes - 1) // 2).tolist(),
                 vectors_per_class=per_class, support_vectors=SV[:2 * total], **kernel)
    x = RNG.standard_normal((7, F)).astype(np.float32)
    m = model("SVMClassifier", attrs, classifier_outs(classes * (classes - 1) // 2, 7),
              in_shape=[7, F])
    compare(m, x)


def test_svm_classifier_vote_ties_take_the_first_class():
    # Zero dual coefficients: the pair decisions are rho, which make a cycle
    # (0 beats 1, 2 beats 0, 1 beats 2) and every class gets one vote; a zero
    # decision votes for the pair's second class.
    for rho in ([0.5, -0.5, 0.5], [0.0, 0.0, 0.0]):
        attrs = dict(classlabels_ints=[10, 20, 30], coefficients=[0.0] * 6, rho=rho,
                     vectors_per_class=[1, 1, 1], support_vectors=SV[:6], **KERNELS[0])
        labels, _ = compare(model("SVMClassifier", attrs, classifier_outs(3)))
        assert set(labels.tolist()) == {10 if rho[0] else 30}


@pytest.mark.parametrize("coefficients", [[1.0, 0.5, 0.2, 0.1], [1.0, -0.5, 0.2, 0.1],
                                          [-1.0, -0.5, -0.2, -0.1]],
                         ids=["positive", "mixed", "negative"])
def test_svm_classifier_linear_binary_equals_cpu(coefficients):
    attrs = dict(classlabels_ints=[3, 5], coefficients=coefficients, rho=[0.1], **KERNELS[0])
    compare(model("SVMClassifier", attrs, classifier_outs(2)))


def test_svm_classifier_linear_binary_threshold_at_one_half():
    # All weights non-negative: a row whose larger score is exactly 0.5 gets label 5.
    attrs = dict(classlabels_ints=[3, 5], coefficients=[1.0, 0.0, 0.0, 0.0], rho=[0.0],
                 **KERNELS[0])
    x = np.array([[0.5, 0.0], [0.4, 0.0]], np.float32)
    labels, _ = compare(model("SVMClassifier", attrs, classifier_outs(2, 2), in_shape=[2, F]), x)
    assert labels.tolist() == [5, 3]


@pytest.mark.parametrize("post", ["NONE", "SOFTMAX", "LOGISTIC"])
def test_svm_classifier_linear_multiclass_equals_cpu(post):
    attrs = dict(classlabels_ints=[3, 5, 8], coefficients=[1.0, 0.5, 0.2, 0.1, -1, 0.3],
                 rho=[0.1], post_transform=post, **KERNELS[0])
    compare(model("SVMClassifier", attrs, classifier_outs(3)))


# ---- SVM probability calibration ------------------------------------------------------------

@pytest.mark.parametrize("post", ["NONE", "LOGISTIC"])
@pytest.mark.parametrize("prob", [(-2.0, 0.3), (1.5, -0.2), (-40.0, 0.0)],
                         ids=["mild", "reversed", "saturating"])
def test_svm_classifier_binary_probabilities_equal_cpu(post, prob):
    attrs = dict(BIN_KERNEL, prob_a=[prob[0]], prob_b=[prob[1]], post_transform=post,
                 **KERNELS[2])
    _, scores = compare(model("SVMClassifier", attrs, classifier_outs(2)), atol=1e-4)
    assert np.isfinite(scores).all()
    if post == "NONE":
        np.testing.assert_allclose(scores.sum(1), 1.0, rtol=1e-5)


def test_svm_probability_at_zero_is_one_half():
    # d·A + B = 0 for every row: the start point is already converged.
    attrs = dict(BIN_KERNEL, prob_a=[0.0], prob_b=[0.0], **KERNELS[2])
    _, scores = run_provider(model("SVMClassifier", attrs, classifier_outs(2)))
    np.testing.assert_array_equal(scores, np.full((N, 2), 0.5, np.float32))


# ---- Declines and translation failures ----------------------------------------------------

STRING_LABELS = {k: v for k, v in BIN_KERNEL.items() if k != "classlabels_ints"}

DECLINES = [
    ("LinearClassifier", dict(BINARY, post_transform="softmax"), classifier_outs(2),
     'unsupported post_transform "softmax"'),
    # Without intercepts the inferred score width is 0.
    ("LinearClassifier", dict(coefficients=[1.0, 0.5], classlabels_ints=[7, 9]),
     classifier_outs(2), "scores output must be float [N,C]"),
    ("LinearClassifier", dict(coefficients=[1.0, 0.5], intercepts=[0.0],
                              classlabels_strings=["a", "b"]),
     [("label", T.STRING, [N]), ("scores", T.FLOAT, [N, 2])], "labels output must be int64 [N]"),
    ("LinearRegressor", dict(coefficients=[1.0, 0.5], targets=0), regressor_outs(1),
     "targets must be positive"),
    ("SVMRegressor", dict(coefficients=[1.0], rho=[0.0], n_supports=1, support_vectors=[0.0, 0.0],
                          kernel_type="rbf", kernel_params=[1.0, 0, 0]), regressor_outs(1),
     'unsupported kernel_type "rbf"'),
    ("SVMRegressor", dict(coefficients=[1.0], rho=[0.0], n_supports=1, support_vectors=[0.0, 0.0],
                          kernel_type="RBF"), regressor_outs(1),
     "non-linear kernels require FLOATS kernel_params"),
    ("SVMRegressor", dict(coefficients=[1.0], rho=[0.0], n_supports=1), regressor_outs(1),
     "support_vectors must be a required FLOATS attribute"),
    ("SVMClassifier", dict(STRING_LABELS, classlabels_strings=["a", "b"]),
     [("label", T.STRING, [N]), ("scores", T.FLOAT, [N, 2])],
     "string class labels are unsupported"),
    ("SVMClassifier", dict(BIN_KERNEL, prob_a=[1.0], **KERNELS[2]), classifier_outs(2),
     "prob_a and prob_b must be provided together"),
    ("SVMClassifier", dict(classlabels_ints=[1, 2, 3], coefficients=[0.0] * 6, rho=[0.0] * 3,
                           vectors_per_class=[1, 1, 1], support_vectors=[0.0] * 6, prob_a=[1.0],
                           prob_b=[0.0], **KERNELS[2]), classifier_outs(3),
     "multiclass prob_a/prob_b calibration is conservatively unsupported"),
    ("SVMClassifier", dict(classlabels_ints=[1, 2, 3], coefficients=[0.0] * 6, rho=[0.0] * 3,
                           vectors_per_class=[1, 1, 1], support_vectors=[0.0] * 6,
                           **KERNELS[2]), classifier_outs(2), "scores output must be float [N,3]"),
    ("SVMClassifier", dict(BIN_KERNEL, vectors_per_class=[4], **KERNELS[2]), classifier_outs(2),
     "invalid vectors_per_class"),
]


def test_declined_forms_stay_on_cpu_with_their_reasons():
    models = []
    for op, attrs, outs, _ in DECLINES:
        m = model(op, attrs, outs)
        models.append(m.SerializeToString().hex())
        try:
            sess = korvane.session(m)
        except Exception as e:  # a form the CPU provider cannot build either
            assert "Exception during initialization" in str(e)
            continue
        korvane.assert_on_cpu(sess, ["n0"])
    done = korvane.run_python(f"""
        import onnx
        from support import korvane
        for h in {models!r}:
            try:
                korvane.session(onnx.load_from_string(bytes.fromhex(h)))
            except Exception:
                pass
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    for op, _, _, reason in DECLINES:
        assert f"unclaimed {ML}.{op} x1 ({reason})" in done.stderr, (reason, done.stderr[-3000:])


@pytest.mark.parametrize("op,attrs,outs", [
    ("LinearRegressor", dict(coefficients=[1.0]), regressor_outs(1)),
    ("LinearClassifier", dict(coefficients=[1.0, 0.5, 0.2, 0.1], intercepts=[0.0, 0.1],
                              classlabels_ints=[1, 2, 3]), classifier_outs(2)),
    # logreg_iris.onnx: a [3, 2] input with the coefficients of 4 features.
    ("LinearClassifier", dict(coefficients=[0.5] * 12, intercepts=[0.0] * 3,
                              classlabels_ints=[0, 1, 2]), classifier_outs(3)),
], ids=["coefficients", "labels", "features"])
def test_weights_that_do_not_fit_the_static_input_stay_on_cpu(op, attrs, outs):
    korvane.assert_on_cpu(korvane.session(model(op, attrs, outs)), ["n0"])


@pytest.mark.parametrize("op,attrs,outs,text", [
    ("SVMRegressor", dict(coefficients=[1.0], rho=[0.0], n_supports=1, support_vectors=[0.0, 0.0],
                          kernel_type="POLY", kernel_params=[1.0, 0.0]), regressor_outs(1),
     "SVMRegressor: kernel_params must contain gamma, coef0, degree"),
    ("SVMRegressor", dict(coefficients=[1.0], rho=[0.0], n_supports=1, support_vectors=[0.0, 0.0, 0.0]),
     regressor_outs(1), "support_vectors/coefficients length does not match static dimensions"),
    ("SVMClassifier", dict(BIN_KERNEL, rho=[0.1, 0.2]), classifier_outs(2),
     "SVMClassifier: coefficients/rho dimensions are inconsistent"),
], ids=["kernel-params", "support-vectors", "rho"])
def test_inconsistent_models_fail_the_run(op, attrs, outs, text):
    sess = korvane.session(model(op, attrs, outs))
    korvane.assert_on_provider(sess, ["n0"])
    with pytest.raises(Exception, match=text.replace("(", r"\(").replace(")", r"\)")
                       .replace("*", r"\*")):
        sess.run(None, {"x": X})
