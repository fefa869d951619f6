"""The ONNX-ML preprocessing operators through the real ONNX Runtime, each
compared with ONNX Runtime's CPU provider on a small fixture that shows its
rule (broadcast per feature, zero-norm rows, NaN sentinels, repeated keys,
unknown categories, feature indices outside the data), plus the declines that keep
string and unsupported forms on the CPU provider."""

import numpy as np
import pytest
from onnx import TensorProto as T
from onnx import helper

from support import korvane

ML = "ai.onnx.ml"
NP = {T.FLOAT: np.float32, T.INT32: np.int32, T.INT64: np.int64}


def ml_model(op, inputs, out_type, out_shape, ml_opset=3, **attrs):
    """inputs: [(name, elem type, shape)]."""
    vi = helper.make_tensor_value_info
    node = helper.make_node(op, [n for n, _, _ in inputs], ["y"], name="n0", domain=ML, **attrs)
    graph = helper.make_graph([node], op, [vi(n, t, s) for n, t, s in inputs],
                              [vi("y", out_type, out_shape)])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18),
                                                   helper.make_opsetid(ML, ml_opset)])


def run_both(model, feeds):
    got, want = korvane.run_both(model, feeds)
    got, want = got[0], want[0]
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
    return got


NAN = float("nan")
# (op, input type, input values, output type, attributes)
CASES = {
    "scaler-per-feature": ("Scaler", T.FLOAT, [[3, 4], [1, -2]], T.FLOAT,
                           {"offset": [1.0, 2.0], "scale": [10.0, -1.0]}),
    "scaler-int64": ("Scaler", T.INT64, [[3, 4, 5]], T.FLOAT,
                     {"offset": [1.0], "scale": [0.5]}),
    "normalizer-l2-zero-row": ("Normalizer", T.FLOAT, [[3, 4], [0, 0]], T.FLOAT, {"norm": "L2"}),
    "normalizer-max-signed": ("Normalizer", T.FLOAT, [[-4, 2], [-1, -2], [0, -5]], T.FLOAT,
                              {"norm": "MAX"}),
    "normalizer-l1-int32": ("Normalizer", T.INT32, [[1, -3], [2, 2]], T.FLOAT, {"norm": "L1"}),
    "binarizer-float": ("Binarizer", T.FLOAT, [0.4, 0.6, 0.5, -1.0], T.FLOAT,
                        {"threshold": 0.5}),
    "imputer-nan": ("Imputer", T.FLOAT, [[NAN, 5], [3, NAN]], T.FLOAT,
                    {"replaced_value_float": NAN, "imputed_value_floats": [1.0, 2.0]}),
    "imputer-zero-default": ("Imputer", T.FLOAT, [[0, 5], [NAN, 0]], T.FLOAT,
                             {"imputed_value_floats": [9.0]}),
    "imputer-int64": ("Imputer", T.INT64, [[-1, 4], [2, -1]], T.INT64,
                      {"replaced_value_int64": -1, "imputed_value_int64s": [7, 8]}),
    "label-encoder-repeated-key": ("LabelEncoder", T.INT64, [1, 2, 3], T.FLOAT,
                                   {"keys_int64s": [1, 2, 1], "values_floats": [10.0, 20.0, 30.0]}),
    "label-encoder-nan-key-v3": ("LabelEncoder", T.FLOAT, [NAN, 1.5, 2.5], T.INT64,
                                 {"keys_floats": [NAN, 2.5], "values_int64s": [5, 6],
                                  "default_int64": -7}),
    "label-encoder-nan-key-v4": ("LabelEncoder", T.FLOAT, [NAN, 1.5, 2.5], T.INT64,
                                 {"keys_floats": [NAN, 2.5], "values_int64s": [5, 6],
                                  "default_int64": -7, "ml_opset": 4}),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_preprocessing_matches_cpu(case):
    op, t, values, out_t, attrs = CASES[case]
    x = np.array(values, NP[t])
    model = ml_model(op, [("x", t, list(x.shape))], out_t, list(x.shape), **attrs)
    run_both(model, {"x": x})


def test_scaler_broadcasts_a_single_value_against_a_feature_list():
    # The CPU provider wants lists of one length; one value serves every feature.
    model = ml_model("Scaler", [("x", T.FLOAT, [1, 2])], T.FLOAT, [1, 2], offset=[1.0, 2.0],
                     scale=[10.0])
    got = korvane.session(model).run(None, {"x": np.array([[3, 4]], np.float32)})[0]
    np.testing.assert_array_equal(got, [[20, 20]])


def test_binarizer_of_nan_and_integers():
    # The CPU provider rejects NaN and has no integer kernel: NaN is not above
    # the threshold, integers compare strictly above an integral threshold.
    x = np.array([0.4, np.nan, 0.6], np.float32)
    model = ml_model("Binarizer", [("x", T.FLOAT, [3])], T.FLOAT, [3], threshold=0.5)
    np.testing.assert_array_equal(korvane.session(model).run(None, {"x": x})[0], [0, 0, 1])
    xi = np.array([1, 2, 3, -5], np.int32)
    for threshold, want in [(2.0, [0, 0, 1, 0]), (3e9, [0, 0, 0, 0]), (-3e9, [1, 1, 1, 1])]:
        model = ml_model("Binarizer", [("x", T.INT32, [4])], T.INT32, [4], threshold=threshold)
        sess = korvane.session(model)
        korvane.assert_on_provider(sess, ["n0"])
        np.testing.assert_array_equal(sess.run(None, {"x": xi})[0], want)


def test_one_hot_encoder_truncates_floats_and_zeros_unknown_categories():
    x = np.array([[1.0, 2.9], [3.0, -1.0]], np.float32)
    model = ml_model("OneHotEncoder", [("x", T.FLOAT, [2, 2])], T.FLOAT, [2, 2, 2],
                     cats_int64s=[3, 1])
    got = run_both(model, {"x": x})
    np.testing.assert_array_equal(got[0], [[0, 1], [0, 0]])


def test_feature_vectorizer_joins_leading_columns():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.array([[10, 11], [12, 13]], np.float32)
    model = ml_model("FeatureVectorizer", [("a", T.FLOAT, [2, 3]), ("b", T.FLOAT, [2, 2])],
                     T.FLOAT, [2, 4], inputdimensions=[2, 2])
    np.testing.assert_array_equal(run_both(model, {"a": a, "b": b}),
                                  [[0, 1, 10, 11], [3, 4, 12, 13]])


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, a column in range


@pytest.mark.parametrize("cols, ok", [
    ([4, 0], True), ([5, 0], False), ([4, -1], False), ([BIG, 0], False), ([-BIG, 0], False)])
def test_array_feature_extractor_column_range(cols, ok):
    data = np.arange(10, dtype=np.int64).reshape(2, 5)
    model = ml_model("ArrayFeatureExtractor", [("x", T.INT64, [2, 5]), ("i", T.INT64, [2])],
                     T.INT64, [2, 2])
    feeds = {"x": data, "i": np.array(cols, np.int64)}
    korvane.assert_index_range(model, feeds, "Y", 0, 4, ok)


# (op, inputs, output type and shape, attributes, decline text)
DECLINES = {
    "scaler-scalar": ("Scaler", [("x", T.FLOAT, [])], (T.FLOAT, []),
                      {"offset": [0.0], "scale": [2.0]},
                      "input/output must have equal static non-scalar shapes"),
    "normalizer-lower-case": ("Normalizer", [("x", T.FLOAT, [1, 2])], (T.FLOAT, [1, 2]),
                              {"norm": "l2"}, "norm must be MAX, L1, or L2"),
    "binarizer-fractional-int": ("Binarizer", [("x", T.INT32, [3])], (T.INT32, [3]),
                                 {"threshold": 0.5},
                                 "integer Binarizer is claimed only for an integral finite threshold"),
    "one-hot-zeros-0": ("OneHotEncoder", [("x", T.INT64, [2])], (T.FLOAT, [2, 2]),
                        {"cats_int64s": [1, 2], "zeros": 0},
                        "only zeros=1 is claimed so unknown categories have defined all-zero output"),
    "vectorizer-width": ("FeatureVectorizer", [("x", T.FLOAT, [2, 3])], (T.FLOAT, [2, 4]),
                         {"inputdimensions": [4]},
                         "inputdimensions[0]=4 is outside available width 3"),
}


def test_unsupported_forms_stay_on_cpu_with_their_reasons():
    models = {}
    for case, (op, inputs, (out_t, out_shape), attrs, _) in DECLINES.items():
        models[case] = ml_model(op, inputs, out_t, out_shape, **attrs).SerializeToString().hex()
    done = korvane.run_python(f"""
        import onnx
        from support import korvane
        for case, hexed in {models!r}.items():
            try:
                sess = korvane.session(onnx.load_from_string(bytes.fromhex(hexed)))
            except Exception as e:
                # The CPU provider rejects some of these forms itself.
                assert "Korvane" not in str(e), str(e)
                continue
            korvane.assert_on_cpu(sess, ["n0"])
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    for op, _, _, _, text in DECLINES.values():
        assert f"unclaimed {ML}.{op} x1 ({text})" in done.stderr, (op, text)
