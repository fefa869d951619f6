"""RoiAlign, MaxRoiPool and NonMaxSuppression through the real ONNX Runtime:
fixtures compared with the CPU provider (regions partly or wholly outside the
image, rounding, degenerate boxes, ties), the region tables and indices read
from tensors that must never reach a gather unchecked, and the claims'
declines with their reasons."""

import numpy as np
import onnx
import pytest
from onnx import TensorProto as T
from onnx import helper, numpy_helper

from support import korvane

NP_OF = {T.FLOAT: np.float32, T.FLOAT16: np.float16, T.INT32: np.int32, T.INT64: np.int64}


def on_provider(m, feeds):
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["n0"])
    return sess.run(None, feeds)[0]


def on_cpu(m, feeds):
    return korvane.cpu_session(m).run(None, feeds)[0]


def decline_reasons(models):
    """The claim's decline reason of node n0 in each model, read in one child process."""
    hexes = [m.SerializeToString().hex() for m in models]
    done = korvane.run_python(f"""
        import onnx, sys
        from support import korvane
        for h in {hexes!r}:
            sys.stderr.write("@@model\\n")
            sys.stderr.flush()
            try:
                korvane.session(onnx.load_from_string(bytes.fromhex(h)))
            except Exception as e:
                sys.stderr.write("@@error " + str(e).replace("\\n", " ") + "\\n")
            sys.stderr.flush()
    """, env={"KORVANE_EP_CLAIM_DEBUG": "1", "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr[-2000:]
    out = []
    for chunk in done.stderr.split("@@model\n")[1:]:
        line = next((l for l in chunk.splitlines() if "unclaimed " in l), "")
        out.append(line.split(" (", 1)[1].rsplit("): [", 1)[0] if line else None)
    return out


# ---- RoiAlign ---------------------------------------------------------------------------

RNG = np.random.default_rng(7)
ALIGN_X = RNG.standard_normal((2, 3, 6, 7)).astype(np.float32)
# Inside, partly outside (right and below), a point (x1 = x2, y1 = y2),
# negative corners, wholly outside.
ALIGN_ROIS = np.array([[1.0, 1.0, 9.0, 7.0],
                       [6.0, 3.5, 16.0, 14.0],
                       [4.0, 4.0, 4.0, 4.0],
                       [-3.0, -2.0, 3.0, 5.0],
                       [20.0, 20.0, 26.0, 30.0]], np.float32)
ALIGN_BATCH = np.array([0, 1, 1, 0, 1], np.int64)

# (id, opset, attributes, negate X): opset 10 has no coordinate_transformation_mode
# and pools as "output_half_pixel" does.
ALIGN_CASES = [
    ("avg_half_pixel", 16, dict(coordinate_transformation_mode="half_pixel"), False),
    ("avg_output_half_pixel", 16, dict(coordinate_transformation_mode="output_half_pixel"), False),
    ("max_half_pixel", 16, dict(mode="max", coordinate_transformation_mode="half_pixel"), False),
    ("max_over_negative_pixels", 16, dict(mode="max"), True),
    ("default_mode_at_16", 16, {}, False),
    ("opset10_default", 10, {}, False),
    ("opset10_max", 10, dict(mode="max"), False),
]


def align_model(opset, x_type=T.FLOAT, rois_type=T.FLOAT, bi_type=T.INT64, x_shape=(2, 3, 6, 7),
                rois_shape=(5, 4), out=(3, 2), **attrs):
    attrs = {"output_height": out[0], "output_width": out[1], "sampling_ratio": 2,
             "spatial_scale": 0.5, **attrs}
    inputs = [("x", x_type, list(x_shape)), ("rois", rois_type, list(rois_shape)),
              ("bi", bi_type, [rois_shape[0]])]
    return korvane.one_node("RoiAlign", inputs, [("y", x_type, None)], opset, **attrs)


@pytest.mark.parametrize("opset,attrs,negate", [c[1:] for c in ALIGN_CASES],
                         ids=[c[0] for c in ALIGN_CASES])
def test_roi_align_matches_cpu(opset, attrs, negate):
    x = -np.abs(ALIGN_X) if negate else ALIGN_X
    m = align_model(opset, **attrs)
    feeds = {"x": x, "rois": ALIGN_ROIS, "bi": ALIGN_BATCH}
    got = on_provider(m, feeds)
    assert got.shape == (5, 3, 3, 2)
    np.testing.assert_allclose(got, on_cpu(m, feeds), rtol=1e-5, atol=1e-5)


def test_roi_align_half_precision():
    m = align_model(16, x_type=T.FLOAT16, rois_type=T.FLOAT16)
    x16 = ALIGN_X.astype(np.float16)
    got = on_provider(m, {"x": x16, "rois": ALIGN_ROIS.astype(np.float16), "bi": ALIGN_BATCH})
    assert got.dtype == np.float16
    want = on_cpu(align_model(16), {"x": x16.astype(np.float32), "rois": ALIGN_ROIS,
                                    "bi": ALIGN_BATCH})
    np.testing.assert_allclose(got.astype(np.float32), want, rtol=1e-2, atol=1e-2)


BIG = (1 << 32) + 1  # narrowed to int32 it would read as 1, an image in range


@pytest.mark.parametrize("bad, ok", [(1, True), (2, False), (-1, False), (BIG, False),
                                     (-BIG, False)])
def test_roi_align_batch_index_range(bad, ok):
    feeds = {"x": ALIGN_X, "rois": ALIGN_ROIS, "bi": np.array([1, 0, 1, 0, bad], np.int64)}
    korvane.assert_index_range(align_model(16), feeds, "batch_indices", 0, 1, ok, atol=1e-4)


def test_roi_align_keeps_gathers_inside_the_image():
    # NaN and infinite corners never index outside the image.
    m = align_model(16)
    rois = ALIGN_ROIS.copy()
    feeds = {"x": ALIGN_X, "rois": rois, "bi": np.array([1, 0, 1, 0, 1], np.int64)}
    want = on_provider(m, feeds)
    rois[0] = [np.nan, 1.0, np.inf, -np.inf]
    rois[1] = [1e30, -1e30, 3e38, np.nan]
    got = on_provider(m, {**feeds, "rois": rois})
    np.testing.assert_array_equal(got[2:], want[2:])


def test_roi_align_declines_with_its_reasons():
    # (Ranks and element types outside the schema never reach the claim:
    # ONNX Runtime rejects such models first.)
    no_ratio = align_model(16)
    no_ratio.graph.node[0].attribute.remove(
        next(a for a in no_ratio.graph.node[0].attribute if a.name == "sampling_ratio"))
    cases = [
        (align_model(16, sampling_ratio=0), "sampling_ratio must be positive, got 0"),
        (no_ratio, "sampling_ratio must be positive, got 0"),
        (align_model(16, rois_shape=(5, 5)), "rois must have static shape [R,4], got [5, 5]"),
        (align_model(16, mode="sum"), 'mode must be "avg" or "max", got "sum"'),
    ]
    assert decline_reasons([c[0] for c in cases]) == [c[1] for c in cases]


# ---- MaxRoiPool -------------------------------------------------------------------------

POOL_X = RNG.standard_normal((2, 3, 8, 9)).astype(np.float32)
# (batch, x1, y1, x2, y2) before spatial_scale 0.5: corners 2.5 -> 3, 4.9998 ->
# 2.4999 -> 2, a region wholly right of the image, one starting above and left
# of it, one ending below it, x1 = x2, and a 3-pixel-high region from row 0.
POOL_ROIS = np.array([[0, 5.0, 4.9998, 12.0, 10.0],
                      [1, 40.0, 2.0, 50.0, 8.0],
                      [1, -6.0, -5.0, 6.0, 4.0],
                      [0, 2.0, 6.0, 8.0, 30.0],
                      [1, 6.0, 2.0, 6.0, 12.0],
                      [0, 0.0, 0.0, 8.0, 4.0]], np.float32)


def pool_model(x_type=T.FLOAT, rois_shape=(6, 5), pooled=(2, 2), spatial_scale=0.5):
    attrs = {"spatial_scale": spatial_scale}
    if pooled is not None:
        attrs["pooled_shape"] = list(pooled)
    inputs = [("x", x_type, [2, 3, 8, 9]), ("rois", x_type, list(rois_shape))]
    return korvane.one_node("MaxRoiPool", inputs, [("y", x_type, None)], 16, **attrs)


@pytest.mark.parametrize("pooled", [(2, 2), (3, 4), (1, 1)])
def test_max_roi_pool_matches_cpu(pooled):
    m = pool_model(pooled=pooled)
    feeds = {"x": POOL_X, "rois": POOL_ROIS}
    got = on_provider(m, feeds)
    np.testing.assert_array_equal(got, on_cpu(m, feeds))
    assert not got[1].any()  # the region right of the image pools to 0


def test_max_roi_pool_half_precision():
    x16, r16 = POOL_X.astype(np.float16), POOL_ROIS.astype(np.float16)
    got = on_provider(pool_model(T.FLOAT16), {"x": x16, "rois": r16})
    assert got.dtype == np.float16
    want = on_cpu(pool_model(), {"x": x16.astype(np.float32), "rois": r16.astype(np.float32)})
    np.testing.assert_array_equal(got.astype(np.float32), want)


@pytest.mark.parametrize("bad, ok", [(1.0, True), (2.0, False), (-1.0, False),
                                     (float(BIG), False), (-1e10, False)])
def test_max_roi_pool_batch_index_range(bad, ok):
    rois = POOL_ROIS.copy()
    rois[3, 0] = bad
    korvane.assert_index_range(pool_model(), {"x": POOL_X, "rois": rois}, "rois", 0, 1, ok)


def test_regions_with_no_rois():
    align = {"x": ALIGN_X, "rois": np.zeros((0, 4), np.float32), "bi": np.zeros(0, np.int64)}
    pool = {"x": POOL_X, "rois": np.zeros((0, 5), np.float32)}
    for m, feeds in ((align_model(16, rois_shape=(0, 4)), align),
                     (pool_model(rois_shape=(0, 5)), pool)):
        assert on_provider(m, feeds).shape == on_cpu(m, feeds).shape


def test_max_roi_pool_declines_with_its_reasons():
    # (A missing or non-positive pooled_shape fails ONNX Runtime's own checks first.)
    assert decline_reasons([pool_model(rois_shape=(6, 4))]) == [
        "rois must have static shape [R,5], got [6, 4]"]


# ---- NonMaxSuppression ------------------------------------------------------------------

def nms_model(b, c, n, present=(2, 3, 4), center=0, initializers=()):
    """The optional inputs as rank-0 tensors; an index not in present is left out."""
    names = ["boxes", "scores", "max_out", "iou", "score_th"]
    types = [T.FLOAT, T.FLOAT, T.INT64, T.FLOAT, T.FLOAT]
    shapes = [[b, n, 4], [b, c, n], [], [], []]
    last = max((i for i in (2, 3, 4) if i in present), default=1)
    inputs = [(names[i] if i < 2 or i in present else "", types[i], shapes[i])
              for i in range(last + 1)]
    init = {n for n, _ in initializers}
    node = helper.make_node("NonMaxSuppression", [i[0] for i in inputs], ["sel"], name="n0",
                            center_point_box=center)
    graph = helper.make_graph(
        [node], "nms",
        [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs if n and n not in init],
        [helper.make_tensor_value_info("sel", T.INT64, [None, 3])],
        initializer=[numpy_helper.from_array(a, n) for n, a in initializers])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def nms_feeds(boxes, scores, max_out=None, iou=None, score_th=None):
    feeds = {"boxes": np.asarray(boxes, np.float32), "scores": np.asarray(scores, np.float32)}
    for k, v, t in (("max_out", max_out, np.int64), ("iou", iou, np.float32),
                    ("score_th", score_th, np.float32)):
        if v is not None:
            feeds[k] = np.array(v, t)
    return feeds


# The ONNX fixture: two clusters and one box far away.
NMS_BOXES = [[[0.0, 0.0, 1.0, 1.0], [0.0, 0.1, 1.0, 1.1], [0.0, -0.1, 1.0, 0.9],
              [0.0, 10.0, 1.0, 11.0], [0.0, 10.1, 1.0, 11.1], [0.0, 100.0, 1.0, 101.0]]]
NMS_SCORES = [[[0.9, 0.75, 0.6, 0.95, 0.5, 0.3]]]
NMS_CENTER = [[[0.5, 0.5, 1.0, 1.0], [0.5, 0.6, 1.0, 1.0], [0.5, 0.4, 1.0, 1.0],
               [0.5, 10.5, 1.0, 1.0], [0.5, 10.6, 1.0, 1.0], [0.5, 100.5, 1.0, 1.0]]]
NMS_FLIPPED = [[[1.0, 1.0, 0.0, 0.0], [0.0, 0.1, 1.0, 1.1], [0.0, 0.9, 1.0, -0.1],
                [0.0, 10.0, 1.0, 11.0], [1.0, 10.1, 0.0, 11.1], [1.0, 101.0, 0.0, 100.0]]]

# (id, boxes, scores, max_out, iou, score_th, center, inputs present)
NMS_CASES = [
    ("suppress_by_iou", NMS_BOXES, NMS_SCORES, 3, 0.5, 0.0, 0, (2, 3, 4)),
    ("center_point_box", NMS_CENTER, NMS_SCORES, 3, 0.5, 0.0, 1, (2, 3, 4)),
    ("flipped_corners", NMS_FLIPPED, NMS_SCORES, 3, 0.5, 0.0, 0, (2, 3, 4)),
    ("limit_two_in_score_order", NMS_BOXES, NMS_SCORES, 2, 0.5, 0.0, 0, (2, 3, 4)),
    ("score_equal_to_threshold_is_out", NMS_BOXES, NMS_SCORES, 3, 0.5, 0.9, 0, (2, 3, 4)),
    ("two_batches_two_classes", NMS_BOXES * 2, [[[0.9, 0.75, 0.6, 0.95, 0.5, 0.3],
                                                 [0.1, 0.8, 0.85, 0.2, 0.7, 0.65]]] * 2,
     2, 0.5, 0.0, 0, (2, 3, 4)),
    ("no_iou_threshold_suppresses_any_overlap", NMS_BOXES, NMS_SCORES, 6, None, None, 0, (2,)),
    ("no_max_output_selects_nothing", NMS_BOXES, NMS_SCORES, None, 0.5, None, 0, (3,)),
    ("max_output_zero", NMS_BOXES, NMS_SCORES, 0, 0.5, 0.0, 0, (2, 3, 4)),
    ("identical_boxes_keep_the_best", [[[0.0, 0.0, 1.0, 1.0]] * 4], [[[0.3, 0.9, 0.9, 0.5]]],
     4, 0.5, None, 0, (2, 3)),
    ("equal_scores_lower_index_first", NMS_BOXES, [[[0.5] * 6]], 6, 0.5, None, 0, (2, 3)),
    ("zero_area_boxes_never_suppress", [[[0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 1.0],
                                         [2.0, 2.0, 2.0, 2.0]]], [[[0.9, 0.8, 0.7]]],
     3, 0.0, None, 0, (2, 3)),
    ("no_boxes", np.zeros((1, 0, 4)), np.zeros((1, 2, 0)), 3, 0.5, None, 0, (2, 3)),
]


@pytest.mark.parametrize("boxes,scores,max_out,iou,score_th,center,present",
                         [c[1:] for c in NMS_CASES], ids=[c[0] for c in NMS_CASES])
def test_nms_matches_cpu(boxes, scores, max_out, iou, score_th, center, present):
    feeds = nms_feeds(boxes, scores, max_out, iou, score_th)
    b, c, n = feeds["scores"].shape
    m = nms_model(b, c, n, present, center)
    feeds = {k: v for k, v in feeds.items()
             if k in ("boxes", "scores") or ["max_out", "iou", "score_th"].index(k) + 2 in present}
    got = on_provider(m, feeds)
    want = on_cpu(m, feeds)
    assert got.dtype == np.int64 and got.shape[1:] == (3,)
    np.testing.assert_array_equal(got, want)


def test_nms_reads_computed_boxes_and_constant_scalars():
    # boxes come from another provider node (evaluated mid-graph); the scalars
    # are initializers.
    m = nms_model(1, 1, 6, initializers=[("max_out", np.array(3, np.int64)),
                                         ("iou", np.array(0.5, np.float32)),
                                         ("score_th", np.array(0.0, np.float32))])
    g = m.graph
    g.node[0].input[0] = "shifted"
    g.node.insert(0, helper.make_node("Add", ["boxes", "offset"], ["shifted"], name="add"))
    g.initializer.append(numpy_helper.from_array(np.array(5.0, np.float32), "offset"))
    feeds = nms_feeds(NMS_BOXES, NMS_SCORES)
    sess = korvane.session(m)
    korvane.assert_on_provider(sess, ["add", "n0"])
    np.testing.assert_array_equal(sess.run(None, feeds)[0], on_cpu(m, feeds))


def test_nms_nan_scores_and_boxes_stay_in_range():
    boxes = np.array(NMS_BOXES, np.float32)
    boxes[0, 1] = np.nan
    scores = np.array([[[0.9, np.nan, 0.6, np.nan, 0.5, 0.3]]], np.float32)
    got = on_provider(nms_model(1, 1, 6, (2, 3)), nms_feeds(boxes, scores, 6, 0.5))
    # NaN scores rank last, in index order: box 1 (a NaN box, no area) is kept,
    # box 3 falls to box 4.
    assert got.tolist() == [[0, 0, 0], [0, 0, 4], [0, 0, 5], [0, 0, 1]]


def test_nms_declines_with_its_reasons():
    one = nms_model(1, 1, 6)
    one.graph.input[2].type.tensor_type.shape.dim.add().dim_value = 1
    th = nms_model(1, 1, 6)
    th.graph.input[4].type.tensor_type.shape.dim.add().dim_value = 1
    center = nms_model(1, 1, 6, center=2)
    mismatch = nms_model(1, 1, 6)
    mismatch.graph.input[1].type.tensor_type.shape.dim[2].dim_value = 5
    assert decline_reasons([one, th, center, mismatch]) == [
        "max_output_boxes_per_class must be an int64 scalar",
        "threshold input 4 must be a float32 scalar",
        "center_point_box must be 0 or 1",
        "scores must have static shape [batch, classes, boxes]",
    ]
