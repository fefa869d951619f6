// NonMaxSuppression: its output length depends on the data, so boxes and
// scores are evaluated, the greedy selection runs on the host and the
// selected (batch, class, box) rows are uploaded as an int64 array.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/context.h"
#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/vision/vision.h"
#include "registry/claim_io.h"

namespace korvane_ep::vision {

namespace {

constexpr int64_t kMaxOutputInput = 2;
constexpr size_t kIouInput = 3;
constexpr size_t kScoreInput = 4;

// Box corners and area; extents that are negative or NaN count as 0.
struct Box {
  float lo[2], hi[2];
  float area;
};

// fmaxf / fminf ignore a NaN operand when the other is a number.
Box make_box(const float* b, bool center) {
  Box r{};
  if (center) {
    // [x_center, y_center, width, height]
    r.lo[0] = b[1] - b[3] * 0.5f;
    r.hi[0] = b[1] + b[3] * 0.5f;
    r.lo[1] = b[0] - b[2] * 0.5f;
    r.hi[1] = b[0] + b[2] * 0.5f;
  } else {
    // [y1, x1, y2, x2], the corners in either order
    r.lo[0] = std::fmin(b[0], b[2]);
    r.hi[0] = std::fmax(b[0], b[2]);
    r.lo[1] = std::fmin(b[1], b[3]);
    r.hi[1] = std::fmax(b[1], b[3]);
  }
  r.area = std::fmax(r.hi[0] - r.lo[0], 0.0f) * std::fmax(r.hi[1] - r.lo[1], 0.0f);
  return r;
}

float iou(const Box& a, const Box& k) {
  float inter = 1.0f;
  for (int d = 0; d < 2; ++d) {
    inter *= std::fmax(std::fmin(a.hi[d], k.hi[d]) - std::fmax(a.lo[d], k.lo[d]), 0.0f);
  }
  float uni = a.area + k.area - inter;
  if (uni > 0.0f || std::isnan(uni)) return inter / uni;
  return 0.0f;
}

// The float32 host copy of one evaluated input.
struct HostF32 {
  mx::array array;
  const float* data;
};

Result<HostF32> host_f32(TranslationContext& ctx, const mx::array& a) {
  mx::array f = a;
  if (a.dtype() != mx::float32) {
    KORVANE_ASSIGN(f, ctx.astype(a, mx::float32));
  }
  KORVANE_ASSIGN(auto c, ctx.contiguous_eval(f));
  const float* p = c.size() == 0 ? nullptr : c.data<float>();
  return HostF32{c, p};
}

// The one value of a scalar input, read on the host.
Result<mx::array> host_scalar(TranslationContext& ctx, const NodeDesc& node, size_t i,
                              mx::Dtype dt) {
  KORVANE_ASSIGN(auto a, ctx.input(node, i));
  if (a.size() != 1) return fail(fmt::format("input {} must be a scalar", i));
  mx::array v = a;
  if (a.dtype() != dt) {
    KORVANE_ASSIGN(v, ctx.astype(a, dt));
  }
  return ctx.contiguous_eval(v);
}

// An absent or unnamed input reads as 0.
Result<float> scalar_f32_input(TranslationContext& ctx, const NodeDesc& node, size_t i) {
  if (!node.has_input(i)) return 0.0f;
  KORVANE_ASSIGN(auto v, host_scalar(ctx, node, i, mx::float32));
  return *v.data<float>();
}

// Candidates of one (batch, class): indices scoring above the threshold,
// highest score first, equal scores by the smaller index. A NaN score (a
// candidate only without a threshold) ranks as -inf, so the order is total.
std::vector<int64_t> ranked_candidates(const float* scores, int64_t n,
                                       std::optional<float> threshold) {
  std::vector<int64_t> cand;
  for (int64_t i = 0; i < n; ++i) {
    if (!threshold || scores[i] > *threshold) cand.push_back(i);
  }
  auto rank = [&](int64_t i) {
    return std::isnan(scores[i]) ? -std::numeric_limits<float>::infinity() : scores[i];
  };
  std::stable_sort(cand.begin(), cand.end(),
                   [&](int64_t a, int64_t b) { return rank(a) > rank(b); });
  return cand;
}

}  // namespace

ClaimDecision non_max_suppression_claim(const NodeView& node) {
  if (auto d = io_count_decline(node, {2, 5, 1, 1}, FixedText{"expects 2-5 inputs and 1 output"})) {
    return *d;
  }
  auto boxes = node.input_info(0);
  auto scores = node.input_info(1);
  auto out = node.output_info(0);
  if (!boxes || !scores || !out) return ClaimDecision::decline(decline_text::kInfo);
  if (boxes->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      scores->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return ClaimDecision::decline("boxes and scores must be float32");
  }
  const auto& bs = boxes->shape;
  if (bs.size() != 3 || bs[2] != 4 || bs[0] <= 0 || bs[1] < 0) {
    return ClaimDecision::decline("boxes must have static shape [batch, boxes, 4]");
  }
  const auto& ss = scores->shape;
  if (ss.size() != 3 || ss[0] != bs[0] || ss[2] != bs[1] || ss[1] < 0) {
    return ClaimDecision::decline("scores must have static shape [batch, classes, boxes]");
  }
  if (out->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline("selected_indices output must be int64");
  }
  if (node.input_present(kMaxOutputInput)) {
    auto m = node.input_info(kMaxOutputInput);
    if (!m) return ClaimDecision::decline("max_output_boxes_per_class lacks tensor type info");
    if (m->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 || !m->has_shape || !m->shape.empty()) {
      return ClaimDecision::decline("max_output_boxes_per_class must be an int64 scalar");
    }
  }
  for (size_t i : {kIouInput, kScoreInput}) {
    if (!node.input_present(i)) continue;
    auto t = node.input_info(i);
    if (!t) {
      return ClaimDecision::decline(fmt::format("threshold input {} lacks tensor type info", i));
    }
    if (t->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || !t->has_shape || !t->shape.empty()) {
      return ClaimDecision::decline(fmt::format("threshold input {} must be a float32 scalar", i));
    }
  }
  auto cpb = static_cast<uint64_t>(node.int_attr("center_point_box", 0));
  if (cpb > 1) return ClaimDecision::decline("center_point_box must be 0 or 1");
  return ClaimDecision::claim();
}

Status non_max_suppression_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto boxes_in, ctx.input(node, 0));
  KORVANE_ASSIGN(auto scores_in, ctx.input(node, 1));
  // The host loops index with these shapes, so the arrays must hold them.
  if (boxes_in.ndim() != 3 || boxes_in.shape(2) != 4 || scores_in.ndim() != 3 ||
      scores_in.shape(0) != boxes_in.shape(0) || scores_in.shape(2) != boxes_in.shape(1)) {
    return fail(fmt::format(
        "MLX: NonMaxSuppression needs boxes [B, N, 4] and scores [B, C, N], got [{}] and [{}]",
        fmt::join(boxes_in.shape(), ", "), fmt::join(scores_in.shape(), ", ")));
  }
  const int64_t nb = boxes_in.shape(0);
  const int64_t nn = boxes_in.shape(1);
  const int64_t nc = scores_in.shape(1);
  KORVANE_ASSIGN(HostF32 boxes, host_f32(ctx, boxes_in));
  KORVANE_ASSIGN(HostF32 scores, host_f32(ctx, scores_in));

  int64_t max_output = 0;
  if (node.has_input(kMaxOutputInput)) {
    KORVANE_ASSIGN(auto v, host_scalar(ctx, node, kMaxOutputInput, mx::int64));
    max_output = *v.data<int64_t>();
  }
  KORVANE_ASSIGN(float iou_threshold, scalar_f32_input(ctx, node, kIouInput));
  std::optional<float> score_threshold;
  if (node.has_input(kScoreInput)) {
    KORVANE_ASSIGN(score_threshold, scalar_f32_input(ctx, node, kScoreInput));
  }
  const bool center = node.int_attr("center_point_box", 0) != 0;

  std::vector<int64_t> rows;
  if (nb > 0 && nc > 0 && nn > 0 && max_output > 0) {
    std::vector<Box> kept;
    for (int64_t b = 0; b < nb; ++b) {
      const float* batch_boxes = boxes.data + b * nn * 4;
      for (int64_t c = 0; c < nc; ++c) {
        const float* cls_scores = scores.data + (b * nc + c) * nn;
        kept.clear();
        for (int64_t i : ranked_candidates(cls_scores, nn, score_threshold)) {
          Box cand = make_box(batch_boxes + i * 4, center);
          // A NaN IoU or threshold never suppresses.
          bool suppressed = std::any_of(kept.begin(), kept.end(),
                                        [&](const Box& k) { return iou(cand, k) > iou_threshold; });
          if (suppressed) continue;
          kept.push_back(cand);
          rows.insert(rows.end(), {b, c, i});
          if (static_cast<int64_t>(kept.size()) >= max_output) break;
        }
      }
    }
  }
  if (rows.empty()) {
    KORVANE_ASSIGN(auto none, ctx.zeros({0, 3}, mx::int64));
    return ctx.bind_output(node, 0, none);
  }
  KORVANE_ASSIGN(int32_t k, index_safety::shape_dim(static_cast<int64_t>(rows.size() / 3)));
  KORVANE_ASSIGN(auto selected, ctx.from_host_i64(rows, {k, 3}));
  return ctx.bind_output(node, 0, selected);
}

}  // namespace korvane_ep::vision
