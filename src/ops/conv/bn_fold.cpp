// A constant BatchNormalization folded into the Conv whose output it alone
// reads, decided when the plan is built: the Conv takes the normalization's
// scale, B, mean and variance as inputs 3 to 6 (and its epsilon) and computes
// the normalized result with its weight scaled per output channel and its
// bias shifted; the normalization, absorbed, binds its input.
#include <fmt/format.h>

#include <string>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/conv/conv.h"

namespace korvane_ep::conv {

namespace {

constexpr int32_t kFloat = 1;
constexpr float kDefaultEps = 1e-5f;
constexpr const char* kEpsilon = "batch_norm_epsilon";
constexpr size_t kFoldedInputs = 7;

// A float32 initializer of exactly `count` elements (any count when 0).
bool float_initializer(const TensorRef* ref, uint64_t count) {
  return ref != nullptr && ref->kind == TensorKind::Initializer && ref->init &&
         ref->init->elem_type == kFloat && (count == 0 || ref->init->element_count == count);
}

// How often `name` is read by the nodes, control-flow bodies included.
size_t readers(const std::vector<NodeDesc>& nodes, const std::string& name, const NodeDesc** last) {
  size_t n = 0;
  for (const NodeDesc& node : nodes) {
    for (const TensorRef& in : node.inputs) {
      if (in.kind == TensorKind::Intermediate && in.name == name) {
        ++n;
        *last = &node;
      }
    }
    for (const SubgraphDesc& body : node.subgraphs) {
      for (const TensorRef& out : body.output_refs) n += out.name == name ? 1 : 0;
      n += readers(body.nodes, name, last);
    }
  }
  return n;
}

bool foldable_conv(const NodeDesc& conv) {
  if (conv.op_type != "Conv" || !conv.domain.empty() || !conv.has_output(0)) return false;
  const OutRef& y = conv.outputs[0];
  if (y.is_graph_output || y.elem_type != kFloat || conv.outputs.size() != 1) return false;
  const TensorRef* w = conv.input(1);
  if (!float_initializer(w, 0) || w->init->dims.empty() || w->init->dims[0] < 1) return false;
  return !conv.has_input(2) ||
         float_initializer(conv.input(2), static_cast<uint64_t>(w->init->dims[0]));
}

bool foldable_batch_norm(const NodeDesc& bn, const std::string& x, uint64_t channels) {
  if (bn.op_type != "BatchNormalization" || !bn.domain.empty() || bn.inputs.size() != 5 ||
      bn.outputs.size() != 1 || bn.int_attr("training_mode", 0) != 0) {
    return false;
  }
  if (bn.inputs[0].name != x) return false;
  for (size_t i = 1; i <= 4; ++i) {
    if (!float_initializer(bn.input(i), channels)) return false;
  }
  return true;
}

}  // namespace

const NodeDesc* folded_batch_norm(const std::vector<NodeDesc>& nodes, const NodeDesc& conv) {
  if (!foldable_conv(conv) || conv.inputs.size() > 3) return nullptr;
  const std::string& y = conv.outputs[0].name;
  const NodeDesc* reader = nullptr;
  if (readers(nodes, y, &reader) != 1 || reader == nullptr) return nullptr;
  const auto channels = static_cast<uint64_t>(conv.inputs[1].init->dims[0]);
  return foldable_batch_norm(*reader, y, channels) ? reader : nullptr;
}

void fold_batch_norm_hook(std::vector<NodeDesc>& nodes, size_t index) {
  NodeDesc& conv = nodes[index];
  const NodeDesc* found = folded_batch_norm(nodes, conv);
  if (found == nullptr) return;
  NodeDesc& bn = nodes[static_cast<size_t>(found - nodes.data())];
  conv.inputs.resize(3);  // an absent bias stays absent
  for (size_t i = 1; i <= 4; ++i) conv.inputs.push_back(bn.inputs[i]);
  conv.float_attrs[kEpsilon] = bn.float_attr("epsilon", kDefaultEps);
  bn.absorbed = true;
}

bool has_folded_batch_norm(const NodeDesc& conv) {
  return conv.inputs.size() == kFoldedInputs && conv.float_attrs.count(kEpsilon) != 0;
}

Result<FoldedConv> fold_batch_norm(TranslationContext& ctx, const NodeDesc& conv,
                                   const mx::array& w) {
  const std::string key = fmt::format("{}#conv#bn:{}", conv.inputs[1].name, conv.outputs[0].name);
  const std::string wkey = key + "#w", bkey = key + "#b";
  if (const mx::array* fw = ctx.cache_get(wkey)) {
    if (const mx::array* fb = ctx.cache_get(bkey)) return FoldedConv{*fw, *fb, key};
  }
  const auto m = static_cast<int32_t>(w.shape(0));
  std::vector<mx::array> p;  // scale, B, mean, var
  for (size_t i = 3; i < kFoldedInputs; ++i) {
    KORVANE_ASSIGN(mx::array a, ctx.input(conv, i));
    KORVANE_ASSIGN(a, ctx.reshape(a, {m}));
    p.push_back(a);
  }
  // The normalization's own per-channel terms: a = scale / sqrt(var + eps),
  // shift = B - mean * a.
  const mx::array eps = ctx.scalar_f32(conv.float_attr(kEpsilon, kDefaultEps));
  KORVANE_ASSIGN(mx::array ve, ctx.add(p[3], eps));
  KORVANE_ASSIGN(mx::array inv, ctx.emit([&](const mx::Stream& s) { return mx::rsqrt(ve, s); }));
  KORVANE_ASSIGN(mx::array a, ctx.mul(p[0], inv));
  KORVANE_ASSIGN(mx::array ma, ctx.mul(p[2], a));
  KORVANE_ASSIGN(mx::array shift, ctx.sub(p[1], ma));
  std::vector<int32_t> per_m(w.ndim(), 1);
  per_m[0] = m;
  KORVANE_ASSIGN(mx::array am, ctx.reshape(a, per_m));
  KORVANE_ASSIGN(mx::array fw, ctx.mul(w, am));
  mx::array fb = shift;
  if (conv.has_input(2)) {
    KORVANE_ASSIGN(mx::array b, ctx.input(conv, 2));
    KORVANE_ASSIGN(mx::array ba, ctx.mul(b, a));
    KORVANE_ASSIGN(fb, ctx.add(ba, shift));
  }
  KORVANE_ASSIGN(fw, ctx.contiguous(fw));
  return FoldedConv{ctx.cache_put(wkey, fw), ctx.cache_put(bkey, fb), key};
}

}  // namespace korvane_ep::conv
