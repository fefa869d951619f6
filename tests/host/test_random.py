"""Einsum and the random operators through the real ONNX Runtime.

Einsum is compared with the CPU provider. Random samples cannot be compared
value by value, so the generators are checked for shape, type, range, seeded
determinism and loose statistics (fixed seeds, generous bounds)."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane

_NP = {T.FLOAT: np.float32, T.FLOAT16: np.float16, T.DOUBLE: np.float64}


def on_provider(model):
    sess = korvane.session(model)
    korvane.assert_on_provider(sess, ["n0"])
    return sess


# ---- Einsum -------------------------------------------------------------------------------

EINSUM_CASES = [
    # equation, input shapes, output shape
    ("ij,jk->ik", [(2, 3), (3, 4)], (2, 4)),
    (" b i j , b j k -> b i k ", [(5, 2, 3), (5, 3, 4)], (5, 2, 4)),
    ("ba,ca", [(2, 3), (4, 3)], (2, 4)),
    ("ii", [(4, 4)], ()),
    ("ii->i", [(4, 4)], (4,)),
    ("...ii->...i", [(3, 5, 5)], (3, 5)),
    ("bhqd,bhkd->bhqk", [(2, 3, 4, 8), (2, 3, 6, 8)], (2, 3, 4, 6)),
    ("...ij,...jk->...ik", [(2, 1, 3, 4), (1, 5, 4, 2)], (2, 5, 3, 2)),
    ("i,j->ij", [(3,), (4,)], (3, 4)),
    ("ij,jk,kl->il", [(2, 3), (3, 4), (4, 5)], (2, 5)),
    ("Ab,bA", [(2, 3), (3, 2)], ()),
    ("ijk->kji", [(2, 3, 4)], (4, 3, 2)),
    ("ij,jk->ik", [(2, 0), (0, 4)], (2, 4)),  # an empty contraction gives zeros
    (",ij->ij", [(), (2, 3)], (2, 3)),
]


@pytest.mark.parametrize("onnx_t", [T.FLOAT, T.DOUBLE, T.FLOAT16], ids=["fp32", "fp64", "fp16"])
@pytest.mark.parametrize("eq,shapes,out", EINSUM_CASES,
                         ids=[c[0].replace(" ", "") for c in EINSUM_CASES])
def test_einsum_equals_cpu(eq, shapes, out, onnx_t):
    inputs = [(f"x{k}", onnx_t, list(s)) for k, s in enumerate(shapes)]
    m = korvane.one_node("Einsum", inputs, [("y", onnx_t, list(out))], opset=12, equation=eq)
    rng = np.random.default_rng(7)
    feeds = {n: korvane.random_input(s, _NP[onnx_t], rng) for n, _, s in inputs}
    got = on_provider(m).run(None, feeds)[0]
    want = korvane.cpu_session(m).run(None, feeds)[0]
    assert got.dtype == want.dtype and got.shape == want.shape == out
    tol = 2e-2 if onnx_t == T.FLOAT16 else 1e-5
    np.testing.assert_allclose(got.astype(np.float64), want.astype(np.float64), rtol=tol, atol=tol)


def test_einsum_with_dynamic_dimensions_and_broadcast_labels():
    # A label of size 1 broadcasts against the same label elsewhere, as in
    # NumPy's einsum; dynamic dimensions take their runtime extents.
    m = korvane.one_node("Einsum", [("a", T.FLOAT, ["n", 1]), ("b", T.FLOAT, [7])],
                         [("y", T.FLOAT, ["n", 7])], opset=12, equation="ij,j->ij")
    rng = np.random.default_rng(3)
    a = rng.standard_normal((3, 1)).astype(np.float32)
    b = rng.standard_normal(7).astype(np.float32)
    got = on_provider(m).run(None, {"a": a, "b": b})[0]
    np.testing.assert_allclose(got, np.einsum("ij,j->ij", a, b), rtol=1e-6)


def test_einsum_runtime_shape_mismatch_fails_the_run_without_crashing():
    # Dynamic dimensions pass the claim; a mismatch at run time is an error
    # status, not a crash or a read outside the operands.
    m = korvane.one_node("Einsum", [("a", T.FLOAT, [2, "n"])], [("y", T.FLOAT, [2])],
                         opset=12, equation="ii->i")
    sess = on_provider(m)
    with pytest.raises(Exception, match="MLX subgraph failed"):
        sess.run(None, {"a": np.zeros((2, 3), np.float32)})


# ---- RandomNormal / RandomUniform and their Like forms -------------------------------------

def generator(op, out_t, shape, **attrs):
    return korvane.one_node(op, [], [("y", out_t, list(shape))], opset=22, shape=list(shape),
                            **attrs)


def like(op, in_t, out_t, **attrs):
    return korvane.one_node(op, [("x", in_t, ["a", "b"])], [("y", out_t, ["a", "b"])],
                            opset=22, **attrs)


@pytest.mark.parametrize("out_t", [T.FLOAT, T.FLOAT16], ids=["fp32", "fp16"])
def test_normal_statistics_and_type(out_t):
    m = generator("RandomNormal", out_t, (200, 100), mean=3.0, scale=0.5, seed=11.0,
                  dtype=out_t)
    y = on_provider(m).run(None, {})[0]
    assert y.dtype == _NP[out_t] and y.shape == (200, 100)
    y = y.astype(np.float64)
    assert abs(y.mean() - 3.0) < 0.05 and abs(y.std() - 0.5) < 0.05


@pytest.mark.parametrize("out_t", [T.FLOAT, T.FLOAT16], ids=["fp32", "fp16"])
def test_uniform_stays_in_low_high(out_t):
    m = generator("RandomUniform", out_t, (100, 200), low=-2.0, high=6.0, seed=5.0, dtype=out_t)
    y = on_provider(m).run(None, {})[0]
    assert y.dtype == _NP[out_t] and y.shape == (100, 200)
    assert y.min() >= -2.0 and y.max() < 6.0
    assert abs(y.astype(np.float64).mean() - 2.0) < 0.1


def test_zero_scale_gives_the_mean():
    sess = on_provider(generator("RandomNormal", T.FLOAT, (4, 3), mean=1.5, scale=0.0))
    y = sess.run(None, {})[0]
    np.testing.assert_array_equal(y, np.full((4, 3), 1.5, np.float32))


def test_a_seed_repeats_its_numbers_and_truncates():
    # seed 3.7 keys the generator like seed 3; each run of the node draws the same numbers.
    a = on_provider(generator("RandomNormal", T.FLOAT, (64,), seed=3.7))
    b = on_provider(generator("RandomNormal", T.FLOAT, (64,), seed=3.0))
    c = on_provider(generator("RandomNormal", T.FLOAT, (64,), seed=4.0))
    first = a.run(None, {})[0]
    np.testing.assert_array_equal(first, a.run(None, {})[0])
    np.testing.assert_array_equal(first, b.run(None, {})[0])
    assert not np.array_equal(first, c.run(None, {})[0])


COMPILED_RUNS = """
import numpy as np
from onnx import TensorProto as T
from support import korvane
x = np.full(64, 0.5, np.float32)
for op in ["RandomNormalLike", "RandomUniformLike", "Bernoulli"]:
    for seed in [None, 6.0]:
        attrs = {} if seed is None else {"seed": seed}
        m = korvane.one_node(op, [("x", T.FLOAT, [64])], [("y", T.FLOAT, [64])], opset=22, **attrs)
        sess = korvane.session(m)
        korvane.assert_on_provider(sess, ["n0"])
        runs = [sess.run(None, {"x": x})[0] for _ in range(4)]
        repeats = [np.array_equal(runs[0], r) for r in runs[1:]]
        assert repeats == ([True] * 3 if seed else [False] * 3), (op, seed, repeats)
        if op != "Bernoulli":
            assert len(set(runs[1].tolist())) > 32, (op, seed)
print("ok")
"""


def test_compiled_runs_repeat_seeded_numbers_only():
    # With compiling on, a fused subgraph with inputs runs through a compiled
    # function, which would replay an unseeded generator's key on every run.
    done = korvane.run_python(COMPILED_RUNS, env={"KORVANE_EP_NO_COMPILE": "0",
                                                  "KORVANE_EP_COMPILE_FIRST_CALL": "1"})
    assert done.returncode == 0 and "ok" in done.stdout, done.stderr[-3000:]


@pytest.mark.parametrize("op", ["RandomNormalLike", "RandomUniformLike"])
@pytest.mark.parametrize("in_t,np_t", [(T.INT64, np.int64), (T.FLOAT16, np.float16),
                                       (T.BOOL, np.bool_)], ids=["int64", "fp16", "bool"])
def test_like_forms_take_the_runtime_shape(op, in_t, np_t):
    sess = on_provider(like(op, in_t, T.FLOAT, dtype=T.FLOAT, seed=1.0))
    for shape in [(3, 5), (2, 0), (1, 7)]:
        y = sess.run(None, {"x": np.zeros(shape, np_t)})[0]
        assert y.shape == shape and y.dtype == np.float32
        if op == "RandomUniformLike" and y.size:
            assert y.min() >= 0.0 and y.max() < 1.0


def test_declined_generators_stay_on_cpu():
    # (The CPU provider implements RandomNormal up to opset 21.)
    m = korvane.one_node("RandomNormal", [], [("y", T.FLOAT, [2, 3])], opset=21, shape=[2, 3],
                         scale=-1.0)
    korvane.assert_on_cpu(korvane.session(m), ["n0"])


# ---- Bernoulli and Multinomial ---------------------------------------------------------------

@pytest.mark.parametrize("out_t,np_t", [(T.BOOL, np.bool_), (T.FLOAT, np.float32),
                                        (T.INT32, np.int32), (T.UINT8, np.uint8)],
                         ids=["bool", "fp32", "int32", "uint8"])
def test_bernoulli_certain_probabilities_and_types(out_t, np_t):
    m = korvane.one_node("Bernoulli", [("p", T.FLOAT, [2, 4])], [("y", out_t, [2, 4])],
                         opset=22, dtype=out_t, seed=2.0)
    p = np.array([[0, 1, 0, 1], [1, 1, 0, 0]], np.float32)
    y = on_provider(m).run(None, {"p": p})[0]
    assert y.dtype == np_t
    np.testing.assert_array_equal(y, p.astype(np_t))


@pytest.mark.parametrize("in_t,np_t", [(T.FLOAT, np.float32), (T.FLOAT16, np.float16)],
                         ids=["fp32", "fp16"])
def test_bernoulli_rate_follows_p(in_t, np_t):
    m = korvane.one_node("Bernoulli", [("p", in_t, [20000])], [("y", in_t, [20000])], opset=22,
                         seed=9.0)
    sess = on_provider(m)
    p = np.full(20000, 0.3, np_t)
    y = sess.run(None, {"p": p})[0]
    assert set(np.unique(y)) <= {0.0, 1.0}
    assert abs(y.astype(np.float64).mean() - 0.3) < 0.03
    np.testing.assert_array_equal(y, sess.run(None, {"p": p})[0])


@pytest.mark.parametrize("out_t,np_t", [(T.INT32, np.int32), (T.INT64, np.int64)],
                         ids=["int32", "int64"])
def test_multinomial_draws_classes_by_weight(out_t, np_t):
    m = korvane.one_node("Multinomial", [("x", T.FLOAT, ["b", 4])], [("y", out_t, ["b", 4000])],
                         opset=7, sample_size=4000, dtype=out_t, seed=4.0)
    # Row 0: class 2 never drawn (-inf); row 1: weights 1:1:2:4 as log-probabilities.
    x = np.array([[0.0, 0.0, -np.inf, 0.0], np.log([1.0, 1.0, 2.0, 4.0])], np.float32)
    y = on_provider(m).run(None, {"x": x})[0]
    assert y.dtype == np_t and y.shape == (2, 4000)
    assert y.min() >= 0 and y.max() <= 3
    assert not np.any(y[0] == 2)
    freq = np.bincount(y[1], minlength=4) / 4000.0
    np.testing.assert_allclose(freq, [0.125, 0.125, 0.25, 0.5], atol=0.04)
