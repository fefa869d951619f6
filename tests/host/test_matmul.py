"""MatMul and Gemm through the real ONNX Runtime: forms the backend tests leave
out (compared with the CPU provider), zero-size products, and the BLAS the
library uses."""

import numpy as np
import pytest
from onnx import TensorProto as T

from support import korvane
from support.korvane import assert_matches_cpu, one_node

NP = {T.FLOAT: np.float32, T.FLOAT16: np.float16, T.DOUBLE: np.float64}


@pytest.mark.parametrize("env,threads", [({"OPENBLAS_NUM_THREADS": ""}, 1),
                                         ({"OPENBLAS_NUM_THREADS": "2"}, 2)])
def test_cblas_resolves_to_openblas_in_the_library_scope(env, threads):
    # ONNX Runtime opens the plugin with a local scope; libmlx's CBLAS calls
    # bind within the library's dependency order, where OpenBLAS comes first.
    # The provider sets one OpenBLAS thread unless OPENBLAS_NUM_THREADS says.
    r = korvane.run_python(f"""
        import ctypes, onnxruntime as ort
        lib = {str(korvane.LIB)!r}
        ort.register_execution_provider_library("k", lib)
        dl = ctypes.CDLL("libdl.so.2")
        dl.dlopen.restype = dl.dlsym.restype = ctypes.c_void_p
        dl.dlopen.argtypes = [ctypes.c_char_p, ctypes.c_int]
        dl.dlsym.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        class Info(ctypes.Structure):
            _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                        ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]
        dl.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(Info)]
        handle = dl.dlopen(lib.encode(), 2 | 4)  # RTLD_NOW | RTLD_NOLOAD: the loaded copy
        assert handle
        for sym in (b"cblas_sgemm", b"sgemm_", b"cblas_dgemm"):
            info = Info()
            assert dl.dladdr(dl.dlsym(handle, sym), ctypes.byref(info))
            print(sym.decode(), info.fname.decode())
        count = ctypes.CFUNCTYPE(ctypes.c_int)(dl.dlsym(handle, b"openblas_get_num_threads"))
        print("threads", count())
        """, env=env)
    assert r.returncode == 0, r.stderr
    lines = [line.split() for line in r.stdout.splitlines() if line]
    assert lines[-1] == ["threads", str(threads)]
    for sym, path in lines[:-1]:
        assert "libopenblas" in path, (sym, path)


# ---- MatMul and Gemm ------------------------------------------------------------------

@pytest.mark.parametrize("a_shape,b_shape", [([0, 4], [4, 3]), ([2, 0], [0, 3]),
                                             ([2, 0, 4], [4, 3])])
def test_zero_size_matmul_gives_zeros_of_the_product_shape(a_shape, b_shape):
    out = list(np.broadcast_shapes(a_shape[:-2], b_shape[:-2])) + [a_shape[-2], b_shape[-1]]
    m = one_node("MatMul", [("a", T.FLOAT, a_shape), ("b", T.FLOAT, b_shape)],
                 [("y", T.FLOAT, out)])
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    (y,) = sess.run(None, {"a": np.ones(a_shape, np.float32), "b": np.ones(b_shape, np.float32)})
    np.testing.assert_array_equal(y, np.zeros(out, np.float32))


@pytest.mark.parametrize("onnx_t,tol", [(T.DOUBLE, 1e-12), (T.FLOAT16, 1e-2)])
def test_matmul_double_and_half_match_cpu(onnx_t, tol):
    rng = np.random.default_rng(0)
    m = one_node("MatMul", [("a", onnx_t, [2, 1, 5, 8]), ("b", onnx_t, [3, 8, 4])],
                 [("y", onnx_t, [2, 3, 5, 4])])
    feeds = {"a": rng.standard_normal([2, 1, 5, 8]).astype(NP[onnx_t]),
             "b": rng.standard_normal([3, 8, 4]).astype(NP[onnx_t])}
    assert_matches_cpu(m, feeds, rtol=tol, atol=tol)


GEMM = [
    # (transA, transB, alpha, beta, C shape or None, C absent-but-listed)
    dict(transA=-1, transB=0, alpha=1.0, beta=1.0, c=None),
    dict(transA=0, transB=2, alpha=0.5, beta=1.0, c=[4]),
    dict(transA=1, transB=1, alpha=1.0, beta=0.0, c=[3, 4]),
    dict(transA=0, transB=0, alpha=2.0, beta=-1.5, c=[]),
    dict(transA=0, transB=0, alpha=1.0, beta=3.0, c=[3, 1]),
    dict(transA=0, transB=0, alpha=1.5, beta=1.0, c="absent"),
]


@pytest.mark.parametrize("case", GEMM, ids=[str(i) for i in range(len(GEMM))])
def test_gemm_forms_match_cpu(case):
    rng = np.random.default_rng(1)
    a_shape = [5, 3] if case["transA"] else [3, 5]
    b_shape = [4, 5] if case["transB"] else [5, 4]
    inputs = [("a", T.FLOAT, a_shape), ("b", T.FLOAT, b_shape)]
    feeds = {"a": rng.standard_normal(a_shape).astype(np.float32),
             "b": rng.standard_normal(b_shape).astype(np.float32)}
    if case["c"] == "absent":
        inputs.append(("", T.FLOAT, None))
    elif case["c"] is not None:
        inputs.append(("c", T.FLOAT, case["c"]))
        feeds["c"] = rng.standard_normal(case["c"]).astype(np.float32)
    m = one_node("Gemm", inputs, [("y", T.FLOAT, [3, 4])], transA=case["transA"],
                 transB=case["transB"], alpha=case["alpha"], beta=case["beta"])
    assert_matches_cpu(m, feeds)


# ---- One activation row: the weight read in place by BLAS's sgemv --------------------

ONE_ROW = [
    # (op, A shape, B shape, attributes, C shape or None)
    ("MatMul", [1, 300], [300, 515], {}, None),
    ("MatMul", [1, 1, 64], [64, 9], {}, None),
    ("Gemm", [1, 300], [515, 300], dict(transB=1, alpha=0.5, beta=2.0), [515]),
    ("Gemm", [40, 1], [40, 7], dict(transA=1), [1, 7]),
]


@pytest.mark.parametrize("op,a_shape,b_shape,attrs,c_shape", ONE_ROW,
                         ids=[f"{c[0]}{c[1]}x{c[2]}" for c in ONE_ROW])
def test_one_row_products_with_a_constant_weight_match_cpu(op, a_shape, b_shape, attrs, c_shape):
    product_matches_cpu(op, a_shape, b_shape, attrs, c_shape)


def product_matches_cpu(op, a_shape, b_shape, attrs, c_shape):
    """One MatMul or Gemm node with a constant weight (and C) against the CPU provider."""
    rng = np.random.default_rng(2)
    inits = [("b", rng.standard_normal(b_shape).astype(np.float32))]
    if c_shape is not None:
        inits.append(("c", rng.standard_normal(c_shape).astype(np.float32)))
    m_rows = a_shape[-1] if attrs.get("transA") else a_shape[-2]
    n = b_shape[0] if attrs.get("transB") else b_shape[-1]
    out = a_shape[:-2] + [m_rows, n]
    inputs = [("a", T.FLOAT, a_shape), ("b", T.FLOAT, b_shape)]
    if c_shape is not None:
        inputs.append(("c", T.FLOAT, c_shape))
    m = one_node(op, inputs, [("y", T.FLOAT, out)], initializers=inits, **attrs)
    feeds = {"a": rng.standard_normal(a_shape).astype(np.float32)}
    assert_matches_cpu(m, feeds, rtol=1e-4, atol=1e-4)


# ---- Several rows: sgemm over column tiles on ONNX Runtime's pool ----------------------

ROWS = [
    # (op, A shape, B shape, attributes, C shape or None)
    ("MatMul", [1, 64, 1024], [1024, 4096], {}, None),  # a language model's head
    ("MatMul", [2, 3, 256], [256, 197], {}, None),  # leading dimensions fold into rows
    ("MatMul", [4, 64], [64, 48], {}, None),  # one tile
    ("Gemm", [64, 300], [515, 300], dict(transB=1, alpha=0.5, beta=2.0), [515]),
    ("Gemm", [300, 40], [300, 700], dict(transA=1), [40, 700]),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("op,a_shape,b_shape,attrs,c_shape", ROWS,
                         ids=[f"{c[0]}{c[1]}x{c[2]}" for c in ROWS])
def test_row_products_match_cpu_on_the_intra_op_pool(monkeypatch, threads, op, a_shape, b_shape,
                                                     attrs, c_shape):
    monkeypatch.setattr(korvane, "INTRA_OP_THREADS", threads)
    product_matches_cpu(op, a_shape, b_shape, attrs, c_shape)


def test_one_row_product_reads_a_transposed_weight_view():
    # The weight reaches the product as a transposed view of a constant.
    from onnx import helper
    rng = np.random.default_rng(3)
    w = rng.standard_normal([130, 48]).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("Transpose", ["w"], ["wt"], name="t", perm=[1, 0]),
         helper.make_node("MatMul", ["a", "wt"], ["y"], name="n0")],
        "g", [helper.make_tensor_value_info("a", T.FLOAT, [1, 48])],
        [helper.make_tensor_value_info("y", T.FLOAT, [1, 130])],
        [helper.make_tensor("w", T.FLOAT, w.shape, w.flatten())])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    feeds = {"a": rng.standard_normal([1, 48]).astype(np.float32)}
    assert_matches_cpu(m, feeds, rtol=1e-4, atol=1e-4, node_names=("t", "n0"))
