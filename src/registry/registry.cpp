#include "registry/registry.h"

#include <mutex>

#include <fmt/format.h>

#include "bindings/element_types.h"
#include "ops/attention/attention.h"
#include "ops/controlflow/controlflow.h"
#include "ops/conv/conv.h"
#include "ops/elementwise/elementwise.h"
#include "ops/math/math.h"
#include "ops/matmul/matmul.h"
#include "ops/misc/misc.h"
#include "ops/norm/norm.h"
#include "ops/onnx_ml_linear/onnx_ml_linear.h"
#include "ops/onnx_ml_preprocess/onnx_ml_preprocess.h"
#include "ops/quant/quant.h"
#include "ops/random/random.h"
#include "ops/recurrent/recurrent.h"
#include "ops/reduction/reduction.h"
#include "ops/shape/shape.h"
#include "ops/signal/signal.h"
#include "ops/ssm/ssm.h"
#include "ops/stragglers/stragglers.h"
#include "ops/vision/vision.h"
#include "registry/node_view.h"

namespace korvane_ep {

const RegisteredOp* OpRegistry::find(std::string_view domain, std::string_view op_type,
                                     int32_t since_version) const {
  for (const RegisteredOp& row : rows_) {
    if (domain == row.domain && op_type == row.op_type && row.admits(since_version)) return &row;
  }
  return nullptr;
}

std::vector<RegisteredOp> build_registry_rows() {
  std::vector<RegisteredOp> rows;
  rows.reserve(227);
  // Build order is lookup order. Modules land one by one; each step stays in
  // its place below.
  elementwise::register_ops(rows);   // 1
  // 2  ImageDecoder row (20+)
  math::register_ops(rows);          // 3
  reduction::register_ops(rows);     // 4
  shape::register_ops(rows);         // 5
  rows.push_back({CompileShapeSafety::safe(), "", "MatMul", matmul::matmul_op,
                  matmul::matmul_claim, -1, -1});  // 6
  rows.push_back({CompileShapeSafety::safe(), "", "Gemm", matmul::gemm_op, matmul::gemm_claim,
                  -1, -1});  // 7
  signal::register_ops(rows);        // 8
  random::register_ops(rows);        // 9
  recurrent::register_ops(rows);     // 10
  ssm::register_ops(rows);           // 11
  misc::register_ops(rows);          // 12
  controlflow::register_ops(rows);   // 13
  norm::register_norm(rows);         // 14
  onnx_ml_linear::register_ops(rows);      // 15
  onnx_ml_preprocess::register_ops(rows);  // 16
  attention::register_attention(rows);  // 17
  conv::register_conv(rows);         // 18
  vision::register_vision(rows);     // 19
  quant::register_ops(rows);         // 20
  rows.push_back({CompileShapeSafety::safe(), "", "Dropout", stragglers::dropout_op,
                  stragglers::dropout_claim, -1, -1});  // 21
  rows.push_back({CompileShapeSafety::safe(), "", "MeanVarianceNormalization",
                  stragglers::mean_variance_normalization_op,
                  stragglers::mean_variance_normalization_claim, -1, -1});  // 22
  return rows;
}

const OpRegistry& registry() {
  // A function-local static is built under the language's once-guard.
  static const OpRegistry REGISTRY(build_registry_rows());
  return REGISTRY;
}

ClaimDecision claim_decision(const NodeView& node) {
  const OpRegistry& reg = registry();
  std::string domain = node.domain();
  std::string op_type = node.op_type();
  int32_t since = node.since_version();
  if (const RegisteredOp* row = reg.find(domain, op_type, since)) return row->claim(node);
  std::string domain_part = domain.empty() ? std::string() : fmt::format(" (domain {})", domain);
  return ClaimDecision::decline(fmt::format(
      "no MLX handler for {}{} at opset {} — add a claim+handler in src/ops and register it",
      op_type, domain_part, since));
}

Result<ShapeSafety> compile_shape_safety(const NodeView& node) {
  const OpRegistry& reg = registry();
  std::string domain = node.domain();
  if (domain == "ai.onnx") domain.clear();
  std::string op_type = node.op_type();
  const RegisteredOp* row = reg.find(domain, op_type, node.since_version());
  if (row == nullptr) {
    return ShapeSafety::shape_specialised_only(
        "no matching registered lowering; shapeless compile denied conservatively");
  }
  ShapeSafety s = row->shape_safety.classifier != nullptr ? row->shape_safety.classifier(node)
                                                         : row->shape_safety.fixed;
  if (!s.is_safe() && (s.reason == nullptr || s.reason[0] == '\0')) {
    return fail(fmt::format("shape classifier for {}::{} returned an empty reason", domain, op_type));
  }
  return s;
}

std::string qualified_op_name(const NodeView& node) {
  std::string op_type = node.op_type();
  std::string domain = node.domain();
  if (domain.empty() || domain == "ai.onnx") return op_type;
  return domain + "." + op_type;
}

bool node_uses_float64(const NodeView& node) {
  size_t n_in = node.num_inputs();
  for (size_t i = 0; i < n_in; ++i) {
    auto info = node.input_info(i);
    if (info && info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) return true;
  }
  size_t n_out = node.num_outputs();
  for (size_t i = 0; i < n_out; ++i) {
    auto info = node.output_info(i);
    if (info && info->elem_type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE) return true;
  }
  return false;
}

bool scalar_or_suffix_broadcast(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  if (a.empty() || b.empty()) return true;
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 1; k <= n; ++k) {
    int64_t x = a[a.size() - k];
    int64_t y = b[b.size() - k];
    if (x >= 0 && y >= 0 && x != 1 && y != 1 && x != y) return false;
  }
  return true;
}

bool is_int_index(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

bool is_signed_integer(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 ||
         t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

bool is_mlx_float(int32_t t) {
  return t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
         t == ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
}

bool is_mlx_float_or_double(int32_t t) {
  return is_mlx_float(t) || t == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

bool is_movable(int32_t t) {
  const ElementType* row = element_type(t);
  return row != nullptr && row->movable;
}

bool is_mlx_supported(int32_t t) {
  return is_movable(t) && t != ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
}

bool is_numeric(int32_t t) { return is_movable(t) && t != ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL; }

bool is_integer(int32_t t) { return is_numeric(t) && !is_mlx_float_or_double(t); }

const char* ort_dtype_name(int32_t t) {
  const ElementType* row = element_type(t);
  return row != nullptr ? row->claim_name : "other";
}

std::string format_shape(const std::vector<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::string quoted_text(std::string_view text, NulEscape nul) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == '\0' && nul == NulEscape::Zero) {
          out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<ClaimDecision> read_unary_io(const NodeView& node, UnaryIo& io) {
  size_t n_in = node.num_inputs();
  size_t n_out = node.num_outputs();
  if (n_in != 1 || n_out != 1) {
    return ClaimDecision::decline(
        fmt::format("expects 1 input and 1 output, got {}in/{}out", n_in, n_out));
  }
  auto x = node.input_info(0);
  auto y = node.output_info(0);
  if (!x || !y) return ClaimDecision::decline("missing tensor type/shape info on input or output");
  io = {std::move(*x), std::move(*y)};
  return std::nullopt;
}

std::optional<ClaimDecision> read_binary_io(const NodeView& node, BinaryIo& io) {
  size_t n_in = node.num_inputs();
  size_t n_out = node.num_outputs();
  if (n_in != 2 || n_out != 1) {
    return ClaimDecision::decline(
        fmt::format("expects 2 inputs and 1 output, got {}in/{}out", n_in, n_out));
  }
  auto a = node.input_info(0);
  auto b = node.input_info(1);
  auto y = node.output_info(0);
  if (!a || !b || !y) {
    return ClaimDecision::decline("missing tensor type/shape info on an input or the output");
  }
  io = {std::move(*a), std::move(*b), std::move(*y)};
  return std::nullopt;
}

ClaimDecision broadcast_claim(const TensorInfo& a, const TensorInfo& b) {
  if (!a.shape.empty() && !b.shape.empty() && !scalar_or_suffix_broadcast(a.shape, b.shape)) {
    return ClaimDecision::decline(
        fmt::format("only scalar or trailing-suffix broadcast is supported (shapes {} vs {})",
                    format_shape(a.shape), format_shape(b.shape)));
  }
  return ClaimDecision::claim();
}

std::optional<ClaimDecision> io_count_decline(const NodeView& node, size_t in_lo, size_t in_hi,
                                              size_t out_lo, size_t out_hi, const char* expects) {
  size_t n_in = node.num_inputs();
  size_t n_out = node.num_outputs();
  if (n_in >= in_lo && n_in <= in_hi && n_out >= out_lo && n_out <= out_hi) return std::nullopt;
  return ClaimDecision::decline(fmt::format("{}, got {}in/{}out", expects, n_in, n_out));
}

}  // namespace korvane_ep
