#include <fmt/format.h>

#include <algorithm>

#include "engine/index_safety.h"
#include "engine/plan.h"
#include "ops/controlflow/controlflow.h"
#include "ops/selective_scan/selective_scan.h"
#include "registry/node_view.h"

namespace korvane_ep::controlflow {

namespace {

// A claim-time integer-list attribute of the expected length, or zeros.
std::optional<std::vector<int64_t>> claim_list(const NodeView& node, const char* name,
                                               size_t expected, std::string* decline) {
  auto v = node.ints_attr(name);
  if (!v) return std::vector<int64_t>(expected, 0);
  if (v->size() != expected) {
    *decline = fmt::format("{} has {} values, expected {}", name, v->size(), expected);
    return std::nullopt;
  }
  return v;
}

bool zero_or_one(const std::vector<int64_t>& v) {
  return std::all_of(v.begin(), v.end(), [](int64_t d) { return d == 0 || d == 1; });
}

// Bounds of the slice that keeps position `index` along `axis`.
std::pair<std::vector<int32_t>, std::vector<int32_t>> step_bounds(const std::vector<int32_t>& dims,
                                                                  int32_t axis, int32_t index) {
  std::vector<int32_t> start(dims.size(), 0), stop = dims;
  start[axis] = index;
  stop[axis] = index + 1;
  return {start, stop};
}

}  // namespace

Result<std::vector<int64_t>> scan_attr(const NodeDesc& node, const char* name, size_t expected) {
  const auto* v = node.ints_attr(name);
  if (v == nullptr) return std::vector<int64_t>(expected, 0);
  if (v->size() != expected) {
    return fail(fmt::format("MLX Scan: {} has {} values, expected {}", name, v->size(), expected));
  }
  return *v;
}

namespace {

// The scan inputs (inputs carried.. of the node): typed, each scan axis in
// range and non-empty or dynamic, and the known sequence lengths equal.
std::optional<ClaimDecision> scan_inputs_decline(const NodeView& node, int64_t carried,
                                                 const std::vector<int64_t>& in_axes) {
  int64_t known = -1;
  for (size_t j = 0; j < in_axes.size(); ++j) {
    const int64_t idx = carried + static_cast<int64_t>(j);
    auto info = node.input_info(idx);
    if (!info) {
      return ClaimDecision::decline(fmt::format("scan input {} lacks tensor type/shape info", idx));
    }
    const int64_t r = static_cast<int64_t>(info->shape.size());
    const auto a = index_safety::normalize_index(in_axes[j], r);
    if (!a) {
      return ClaimDecision::decline(
          fmt::format("scan input {} axis {} is invalid for rank {}", idx, in_axes[j], r));
    }
    const int64_t d = info->shape[*a];
    if (d == 0 || d < -1) {
      return ClaimDecision::decline(
          fmt::format("scan input {} axis {} must be non-empty or dynamic, got shape {}", idx,
                      in_axes[j], format_shape(info->shape)));
    }
    if (d > 0) {
      if (known > 0 && d != known) {
        return ClaimDecision::decline(fmt::format(
            "scan inputs must have equal known sequence lengths, got {} and {}", known, d));
      }
      if (known < 0) known = d;
    }
  }
  return std::nullopt;
}

// The scan outputs' axes, each in range for its output's rank.
std::optional<ClaimDecision> scan_outputs_decline(const NodeView& node, int64_t carried,
                                                  const std::vector<int64_t>& out_axes) {
  for (size_t o = 0; o < out_axes.size(); ++o) {
    const int64_t idx = carried + static_cast<int64_t>(o);
    auto info = node.output_info(idx);
    if (!info) {
      return ClaimDecision::decline(
          fmt::format("scan output {} lacks tensor type/shape info", idx));
    }
    const int64_t r = static_cast<int64_t>(info->shape.size());
    if (!index_safety::normalize_index(out_axes[o], r)) {
      return ClaimDecision::decline(
          fmt::format("scan output {} axis {} is invalid for rank {}", idx, out_axes[o], r));
    }
  }
  return std::nullopt;
}

}  // namespace

ClaimDecision scan_claim(const NodeView& node) {
  ClaimDecision boundary = require_tensor_control_flow_boundary(node, "Scan");
  if (boundary.declined()) return boundary;
  const int64_t n = static_cast<int64_t>(node.num_inputs());
  const int64_t m = static_cast<int64_t>(node.num_outputs());
  const int64_t s = node.int_attr("num_scan_inputs", -1);
  if (s < 1 || s > n) {
    return ClaimDecision::decline(fmt::format(
        "num_scan_inputs must be positive and no greater than the {} inputs, got {}", n, s));
  }
  const int64_t carried = n - s;
  std::string why;
  auto in_axes = claim_list(node, "scan_input_axes", s, &why);
  if (!in_axes) return ClaimDecision::decline(why);
  auto in_dirs = claim_list(node, "scan_input_directions", s, &why);
  if (!in_dirs) return ClaimDecision::decline(why);
  if (!zero_or_one(*in_dirs))
    return ClaimDecision::decline("scan_input_directions values must be 0 or 1");
  if (auto d = scan_inputs_decline(node, carried, *in_axes)) return *d;
  auto bodies = node.subgraphs();
  if (bodies.size() != 1 || bodies[0].first != "body") {
    return ClaimDecision::decline("requires exactly one body subgraph");
  }
  const GraphView& body = bodies[0].second;
  const int64_t body_in = static_cast<int64_t>(body.input_names().size());
  const int64_t body_out = static_cast<int64_t>(body.output_names().size());
  if (body_in != n) {
    return ClaimDecision::decline(
        fmt::format("body has {} inputs, expected {} carried-state plus scan inputs", body_in, n));
  }
  if (body_out < carried) {
    return ClaimDecision::decline(fmt::format(
        "body has {} outputs but requires at least {} carried-state outputs", body_out, carried));
  }
  if (body_out != m) {
    return ClaimDecision::decline(fmt::format("Scan has {} outputs but body has {}", m, body_out));
  }
  if (!body_claimable(body)) return ClaimDecision::decline(body_rejection(body));
  const int64_t k = m - carried;
  auto out_axes = claim_list(node, "scan_output_axes", k, &why);
  if (!out_axes) return ClaimDecision::decline(why);
  auto out_dirs = claim_list(node, "scan_output_directions", k, &why);
  if (!out_dirs) return ClaimDecision::decline(why);
  if (!zero_or_one(*out_dirs))
    return ClaimDecision::decline("scan_output_directions values must be 0 or 1");
  if (node.ints_attr("scan_output_axes")) {
    if (auto d = scan_outputs_decline(node, carried, *out_axes)) return *d;
  }
  return ClaimDecision::claim();
}

Status scan_op(TranslationContext& ctx, const NodeDesc& node) {
  const auto s_it = node.int_attrs.find("num_scan_inputs");
  if (s_it == node.int_attrs.end()) return fail("MLX Scan: missing num_scan_inputs");
  const SubgraphDesc* body = find_body(node, "body");
  if (body == nullptr) return fail("MLX Scan: missing body subgraph");
  const size_t n = node.inputs.size();
  const int64_t s_attr = s_it->second;
  if (s_attr < 1 || static_cast<size_t>(s_attr) > n) {
    return fail("MLX: Scan num_scan_inputs out of range");
  }
  const size_t s = static_cast<size_t>(s_attr);
  const size_t carried_n = n - s;
  std::vector<mx::array> carried, scans;
  for (size_t i = 0; i < n; ++i) {
    KORVANE_ASSIGN(mx::array v, ctx.input(node, i));
    (i < carried_n ? carried : scans).push_back(v);
  }
  if (body->output_names.size() < carried_n) return fail("MLX Scan: body output arity");
  const size_t k = body->output_names.size() - carried_n;
  KORVANE_ASSIGN(auto in_axes, scan_attr(node, "scan_input_axes", s));
  KORVANE_ASSIGN(auto in_dirs, scan_attr(node, "scan_input_directions", s));
  KORVANE_ASSIGN(auto out_axes, scan_attr(node, "scan_output_axes", k));
  KORVANE_ASSIGN(auto out_dirs, scan_attr(node, "scan_output_directions", k));

  std::vector<std::vector<int32_t>> dims(s);
  std::vector<int32_t> axes(s);
  for (size_t j = 0; j < s; ++j) {
    dims[j] = ctx.shape_of(scans[j]);
    const int64_t r = static_cast<int64_t>(dims[j].size());
    const auto a = index_safety::normalize_index(in_axes[j], r);
    if (!a) return fail(fmt::format("MLX Scan: input axis {} invalid for rank {}", in_axes[j], r));
    axes[j] = static_cast<int32_t>(*a);
  }
  const int32_t steps = dims[0][axes[0]];
  for (size_t j = 1; j < s; ++j) {
    if (dims[j][axes[j]] != steps) return fail("MLX Scan: scan input sequence lengths differ");
  }
  auto output_axis = [&](size_t o, size_t rank) -> Result<int32_t> {
    // The scan axis is an axis of the stacked output, of rank + 1.
    const int64_t q = static_cast<int64_t>(rank) + 1;
    const auto a = index_safety::normalize_index(out_axes[o], q);
    if (!a) {
      return fail(fmt::format("MLX Scan: output axis {} invalid for rank {}", out_axes[o], q));
    }
    return static_cast<int32_t>(*a);
  };

  if (steps == 0) {
    for (size_t i = 0; i < carried_n; ++i) KORVANE_TRY(ctx.bind_output(node, i, carried[i]));
    if (k == 0) return success();
    std::vector<mx::array> args = carried;
    for (size_t j = 0; j < s; ++j) {
      std::vector<int32_t> step = dims[j];
      step.erase(step.begin() + axes[j]);
      KORVANE_ASSIGN(mx::array z, ctx.zeros(step, scans[j].dtype()));
      args.push_back(z);
    }
    KORVANE_ASSIGN(auto outs, ctx.run_subgraph(*body, args));
    for (size_t o = 0; o < k; ++o) {
      const mx::array& r = outs[carried_n + o];
      KORVANE_ASSIGN(int32_t a, output_axis(o, r.ndim()));
      std::vector<int32_t> shape = ctx.shape_of(r);
      shape.insert(shape.begin() + a, 0);
      KORVANE_ASSIGN(mx::array empty, ctx.zeros(shape, r.dtype()));
      KORVANE_TRY(ctx.bind_output(node, carried_n + o, empty));
    }
    return success();
  }

  // The fused kernel, when the body is a selective scan of the one form it handles.
  const bool fusable =
      k == 1 &&
      std::all_of(in_dirs.begin(), in_dirs.end(), [&](int64_t d) { return d == in_dirs[0]; }) &&
      std::all_of(axes.begin(), axes.end(), [](int32_t a) { return a == 0; }) && out_axes[0] == 0;
  const bool scan_shaped = s == 4 && carried_n == 2 && k == 1;
  std::string note;
  if (auto match = selective_scan::match_body(*body, carried_n, s)) {
    if (selective_scan::disabled()) {
      note = "fused selective scan disabled by kill-switch -> unrolled per timestep";
    } else if (!fusable) {
      note = "selective-scan form (axes/directions/outputs) not fusable -> unrolled";
    } else if (!selective_scan::available()) {
      note =
          "fused selective scan needs a Metal device, which is unavailable -> unrolled per "
          "timestep";
    } else {
      const size_t state = match->state_slot, pass = match->passthrough_slot;
      KORVANE_ASSIGN(auto fused,
                     selective_scan::emit(ctx, carried[state], carried[pass], scans[match->dt_slot],
                                          scans[match->b_slot], scans[match->c_slot],
                                          scans[match->x_slot], in_dirs[0] == 1, out_dirs[0] == 1));
      if (fused) {
        KORVANE_TRY(ctx.bind_output(node, state, fused->final_state));
        KORVANE_TRY(ctx.bind_output(node, pass, carried[pass]));
        KORVANE_TRY(ctx.bind_output(node, match->output_slot, fused->per_step));
        ctx.mark_fast("mlx_selective_scan");
        return success();
      }
      note =
          "selective-scan body matched but shape/dtype unsupported by the fused kernel -> unrolled";
    }
  } else if (scan_shaped) {
    note = "selective-scan-shaped body was not recognised -> unrolled per timestep";
  }

  std::vector<std::vector<mx::array>> per_step(k);
  for (int32_t t = 0; t < steps; ++t) {
    std::vector<mx::array> args = carried;
    for (size_t j = 0; j < s; ++j) {
      const int32_t index = in_dirs[j] == 0 ? t : steps - 1 - t;
      auto [start, stop] = step_bounds(dims[j], axes[j], index);
      KORVANE_ASSIGN(mx::array slice, ctx.slice(scans[j], start, stop));
      KORVANE_ASSIGN(slice, ctx.squeeze(slice, axes[j]));
      args.push_back(slice);
    }
    KORVANE_ASSIGN(auto outs, ctx.run_subgraph(*body, args));
    std::copy_n(outs.begin(), carried_n, carried.begin());
    for (size_t o = 0; o < k; ++o) per_step[o].push_back(outs[carried_n + o]);
  }
  for (size_t i = 0; i < carried_n; ++i) KORVANE_TRY(ctx.bind_output(node, i, carried[i]));
  for (size_t o = 0; o < k; ++o) {
    if (per_step[o].empty()) return fail("MLX Scan: cannot stack an empty scan output");
    KORVANE_ASSIGN(int32_t a, output_axis(o, per_step[o][0].ndim()));
    if (out_dirs[o] != 0) std::reverse(per_step[o].begin(), per_step[o].end());
    KORVANE_ASSIGN(mx::array stacked, ctx.stack(per_step[o], a));
    KORVANE_TRY(ctx.bind_output(node, carried_n + o, stacked));
  }
  if (!note.empty()) ctx.mark_composed(note);
  return success();
}

}  // namespace korvane_ep::controlflow
