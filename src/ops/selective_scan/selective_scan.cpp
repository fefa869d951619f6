/*
 * Recognises one fixed recurrence in an ONNX Scan body, h' = exp(dt * A) * h + B * (dt * x) with y
 * = sum(h' * C), and runs all its steps in one custom Metal kernel. match_body walks back by name
 * from the body's outputs, notes which body input plays each part, and returns the positions of
 * the four scan inputs. emit takes the arrays already sorted into those parts, checks types and
 * shapes, and launches one thread per batch and channel. A body or a set of arrays that does not
 * fit gives an empty optional rather than an error, so the Scan can be unrolled instead.
 */
#include "ops/selective_scan/selective_scan.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "lib/switches.h"

namespace korvane_ep::selective_scan {

namespace {

// Per-thread recurrence: one thread per (batch, channel) keeps its NSTATE
// state values and its row of A in registers and walks the T steps.
constexpr const char* kSource = R"(
    uint gid = thread_position_in_grid.x;
    uint BD = uint(B) * uint(D);
    if (gid >= BD) return;
    uint b = gid / uint(D);
    uint d = gid % uint(D);
    float h[NSTATE];
    float an[NSTATE];
    for (uint n = 0; n < uint(NSTATE); ++n) {
      h[n] = h0[(b * uint(D) + d) * uint(NSTATE) + n];
      an[n] = a[d * uint(NSTATE) + n];
    }
    for (uint i = 0; i < uint(T); ++i) {
      uint t = IN_REVERSE ? uint(T) - 1 - i : i;
      uint o = OUT_REVERSE ? uint(T) - 1 - i : i;
      float s = dt[(t * uint(B) + b) * uint(D) + d];
      float sx = s * x[(t * uint(B) + b) * uint(D) + d];
      float acc = 0.0f;
      for (uint n = 0; n < uint(NSTATE); ++n) {
        float decay = metal::precise::exp(s * an[n]);
        h[n] = decay * h[n] + sx * bmat[(t * uint(B) + b) * uint(NSTATE) + n];
        acc += h[n] * cmat[(t * uint(B) + b) * uint(NSTATE) + n];
      }
      y[(o * uint(B) + b) * uint(D) + d] = acc;
    }
    for (uint n = 0; n < uint(NSTATE); ++n) {
      hout[(b * uint(D) + d) * uint(NSTATE) + n] = h[n];
    }
)";

// A read-only index over one body.
class Matcher {
 public:
  // Keeps a reference to the body and pointers to its nodes, so the body must outlive the matcher
  // and stay unchanged. Outputs without a name are omitted optional ones and are not indexed.
  explicit Matcher(const SubgraphDesc& body) : body_(body) {
    for (const NodeDesc& n : body.nodes) {
      for (const OutRef& o : n.outputs) {
        if (!o.name.empty()) producer_[o.name] = &n;
      }
    }
  }

  // The node that produces name, provided it is op from the default ONNX domain. Body inputs and
  // initializers have no producer and give null, as does an operator of the same name from another
  // domain.
  const NodeDesc* def(const std::string& name, const char* op) const {
    auto it = producer_.find(name);
    if (it == producer_.end()) return nullptr;
    const NodeDesc* n = it->second;
    if (n->op_type != op || !n->domain.empty()) return nullptr;
    return n;
  }

  // Operand names in the order the node lists them. Mul and Add commute, so callers pass the pair
  // to either_order.
  std::optional<std::array<std::string, 2>> binary(const std::string& name, const char* op) const {
    const NodeDesc* n = def(name, op);
    if (n == nullptr || n->inputs.size() != 2) return std::nullopt;
    return std::array<std::string, 2>{n->inputs[0].name, n->inputs[1].name};
  }

  // The position among the body's inputs: the carried values are 0 and 1, the scan inputs 2 to 5.
  std::optional<size_t> input_slot(const std::string& name) const {
    for (size_t i = 0; i < body_.input_names.size(); ++i) {
      if (body_.input_names[i] == name) return i;
    }
    return std::nullopt;
  }

  // The axis is compared as written, without wrapping, so a positive axis that means the same as
  // -1 does not match.
  std::optional<size_t> unsqueeze_of_input(const std::string& name, int64_t axis) const {
    const NodeDesc* n = def(name, "Unsqueeze");
    if (n == nullptr || n->inputs.empty()) return std::nullopt;
    std::optional<std::vector<int64_t>> axes;
    // ONNX moved the Unsqueeze axes from an attribute to a second input, so both forms are read.
    // An axes input that is not constant leaves the list empty and the match fails.
    if (n->inputs.size() > 1) {
      axes = static_ints(n->inputs[1]);
    } else if (const auto* a = n->ints_attr("axes")) {
      axes = *a;
    }
    if (!axes || axes->size() != 1 || (*axes)[0] != axis) return std::nullopt;
    return input_slot(n->inputs[0].name);
  }

  // Constant INT64 values of an input: an initializer, or a Constant node's value.
  std::optional<std::vector<int64_t>> static_ints(const TensorRef& t) const {
    if (t.absent() || t.name.empty()) return std::nullopt;
    if (t.kind == TensorKind::Initializer && t.init && t.init->data != nullptr) {
      if (t.init->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) return std::nullopt;
      std::vector<int64_t> v(t.init->element_count);
      std::memcpy(v.data(), t.init->data, v.size() * sizeof(int64_t));
      return v;
    }
    // The tensor is no initializer with data, so the one remaining constant source is a Constant
    // node inside the body.
    const NodeDesc* c = def(t.name, "Constant");
    if (c == nullptr) return std::nullopt;
    const ConstTensor* value = c->tensor_attr("value");
    // The byte count is compared with the element count so that the copy below cannot read past
    // the stored bytes.
    if (value == nullptr || value->elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 ||
        value->bytes.size() < value->element_count * sizeof(int64_t)) {
      return std::nullopt;
    }
    std::vector<int64_t> v(value->element_count);
    std::memcpy(v.data(), value->bytes.data(), v.size() * sizeof(int64_t));
    return v;
  }

 private:
  const SubgraphDesc& body_;
  std::unordered_map<std::string, const NodeDesc*> producer_;
};

// Both operand orders of a two-operand pattern.
template <typename F>
bool either_order(const std::array<std::string, 2>& ops, F&& f) {
  // The second order is tried only if the first fails. Callbacks write into captured slots even on
  // failure, so each must set everything it needs again before returning true.
  return f(ops[0], ops[1]) || f(ops[1], ops[0]);
}

// The body input slots the recurrence reads.
struct Slots {
  // Filled in stages: c by output_c_slot, then dt, a and h by decay_term, then b and x by
  // input_term. A failed attempt can leave values behind, so the slots count only once the whole
  // match succeeds.
  std::optional<size_t> h, dt, a, b, c, x;
};

// y = ReduceSum(h' * Unsqueeze(C, 1), axis -1 or 2, keepdims 0): C's slot.
std::optional<size_t> output_c_slot(const Matcher& m, const SubgraphDesc& body) {
  // Indexes outputs 0 and 2 directly, so match_body must have checked that there are three
  // outputs.
  const std::string& h_new = body.output_names[0];
  const NodeDesc* reduce = m.def(body.output_names[2], "ReduceSum");
  if (reduce == nullptr || reduce->inputs.empty()) return std::nullopt;
  auto keep = reduce->int_attrs.find("keepdims");
  // ONNX defaults keepdims to 1, so a missing attribute is a mismatch too; the kernel writes y
  // without a state axis.
  if (keep == reduce->int_attrs.end() || keep->second != 0) return std::nullopt;
  std::optional<std::vector<int64_t>> axes;
  if (reduce->inputs.size() < 2) {
    if (const auto* a = reduce->ints_attr("axes")) axes = *a;
  } else {
    axes = m.static_ints(reduce->inputs[1]);
  }
  // The product has the axes batch, channel and state, so -1 and 2 both name the state axis that
  // the kernel sums over.
  if (!axes || axes->size() != 1 || ((*axes)[0] != -1 && (*axes)[0] != 2)) return std::nullopt;
  auto y_mul = m.binary(reduce->inputs[0].name, "Mul");
  if (!y_mul) return std::nullopt;
  std::optional<size_t> c_slot;
  // The result is carried by c_slot, which stays empty when neither order fits.
  either_order(*y_mul, [&](const std::string& a, const std::string& b) {
    if (a != h_new) return false;
    c_slot = m.unsqueeze_of_input(b, 1);
    return c_slot.has_value();
  });
  return c_slot;
}

// Exp(Unsqueeze(dt, -1) * Unsqueeze(A, 0)) * h
bool decay_term(const Matcher& m, const std::string& name, Slots& s) {
  auto mul = m.binary(name, "Mul");
  if (!mul) return false;
  return either_order(*mul, [&](const std::string& e, const std::string& h) {
    const NodeDesc* exp = m.def(e, "Exp");
    if (exp == nullptr || exp->inputs.empty()) return false;
    auto inner = m.binary(exp->inputs[0].name, "Mul");
    if (!inner) return false;
    // The Unsqueeze axes tell the operands apart: dt (batch, channel) gains a last axis and A
    // (channel, state) gains a first one, so that the two broadcast to (batch, channel, state).
    bool ok = either_order(*inner, [&](const std::string& p, const std::string& q) {
      s.dt = m.unsqueeze_of_input(p, -1);
      s.a = m.unsqueeze_of_input(q, 0);
      return s.dt && s.a;
    });
    if (!ok) return false;
    s.h = m.input_slot(h);
    return s.h.has_value();
  });
}

// Unsqueeze(B, 1) * (Unsqueeze(dt, -1) * Unsqueeze(x, -1)), dt the decay's.
bool input_term(const Matcher& m, const std::string& name, Slots& s) {
  auto mul = m.binary(name, "Mul");
  if (!mul) return false;
  return either_order(*mul, [&](const std::string& bu, const std::string& dx) {
    // B is (batch, state), so it gains its channel axis at position 1.
    s.b = m.unsqueeze_of_input(bu, 1);
    if (!s.b) return false;
    auto inner = m.binary(dx, "Mul");
    if (!inner) return false;
    return either_order(*inner, [&](const std::string& p, const std::string& q) {
      auto dt2 = m.unsqueeze_of_input(p, -1);
      s.x = m.unsqueeze_of_input(q, -1);
      // dt and x are both unsqueezed at -1, so only the comparison with the decay's dt tells them
      // apart. The kernel reads a single dt for both terms, so a body with two different step
      // inputs must not match.
      return dt2 && s.x && dt2 == s.dt;
    });
  });
}

// dt, B, C and x each in a distinct scan slot (body inputs 2..5).
std::optional<Match> scan_match(const Slots& s) {
  std::array<size_t, 4> scans{};
  const std::array<const std::optional<size_t>*, 4> slots{&s.dt, &s.b, &s.c, &s.x};
  for (size_t i = 0; i < 4; ++i) {
    // Body input 2 is scan input 0, so a dt found in body input 4 becomes dt_slot 2. Carried
    // inputs 0 and 1 cannot stand in for a scan input.
    if (!*slots[i] || **slots[i] < 2 || **slots[i] > 5) return std::nullopt;
    scans[i] = **slots[i] - 2;
  }
  // A copy is sorted so that scans keeps its dt, B, C, x order. Four distinct values from 0 to 3
  // also mean that each scan input is used exactly once.
  std::array<size_t, 4> sorted = scans;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  Match match;
  match.dt_slot = scans[0];
  match.b_slot = scans[1];
  match.c_slot = scans[2];
  match.x_slot = scans[3];
  return match;
}

}  // namespace

// The three outputs are expected in the order h', A, y. Every test must pass, because the kernel
// replaces the whole body and would drop anything else it computes.
std::optional<Match> match_body(const SubgraphDesc& body, size_t n_carried, size_t n_scan) {
  if (n_carried != 2 || n_scan != 4 || body.input_names.size() != 6 ||
      body.output_names.size() != 3) {
    return std::nullopt;
  }
  const Matcher m(body);
  Slots s;
  s.c = output_c_slot(m, body);
  if (!s.c) return std::nullopt;

  // h' = decay term + input term
  auto add = m.binary(body.output_names[0], "Add");
  if (!add) return std::nullopt;
  // decay_term has to run first, since input_term compares its dt with the one found there.
  bool recurrence = either_order(*add, [&](const std::string& p, const std::string& q) {
    return decay_term(m, p, s) && input_term(m, q, s);
  });
  if (!recurrence) return std::nullopt;

  // A passes through unchanged in carried slot 1; h is carried slot 0.
  const NodeDesc* pass = m.def(body.output_names[1], "Identity");
  if (pass == nullptr || pass->inputs.empty()) return std::nullopt;
  auto pass_slot = m.input_slot(pass->inputs[0].name);
  // The kernel loads A once before its loop, which is right only if the body hands A on unchanged.
  // The state must likewise come from the slot that h' is carried back into.
  if (!pass_slot || *pass_slot != 1 || s.a != pass_slot || s.h != 0u) return std::nullopt;
  return scan_match(s);
}

// match_body and emit do not look at this switch themselves.
bool disabled() { return env_switch_set("KORVANE_EP_NO_SELECTIVE_SCAN"); }

bool available() { return mx::metal::is_available(); }

const char* kernel_source() { return kSource; }

// Expects the arrays by part, not in the Scan's own input order, so the caller has to apply the
// slots of a Match first. On success the outputs are the final state and y.
Result<std::optional<Outputs>> emit(TranslationContext& ctx, const mx::array& h0,
                                    const mx::array& a, const mx::array& dt, const mx::array& b,
                                    const mx::array& c, const mx::array& x, bool in_reverse,
                                    bool out_reverse) {
  const std::optional<Outputs> unsupported;
  // The kernel source computes in float throughout, so other element types are left to the
  // unrolled form.
  for (const mx::array* v : {&h0, &a, &dt, &b, &c, &x}) {
    if (v->dtype() != mx::float32) return unsupported;
  }
  // Ranks are checked before the sizes, because shape(0) to shape(2) are read next.
  if (h0.ndim() != 3 || a.ndim() != 2 || dt.ndim() != 3 || x.ndim() != 3 || b.ndim() != 3 ||
      c.ndim() != 3) {
    return unsupported;
  }
  const int T = dt.shape(0), B = dt.shape(1), D = dt.shape(2);
  if (D < 1 || B < 1 || T < 1) return unsupported;
  const int NS = a.shape(1);
  // Each thread holds two float arrays of NS entries, h and its row of A, so the limit of 32 keeps
  // them to 256 bytes.
  if (NS < 1 || NS > 32 || a.shape(0) != D) return unsupported;
  // The kernel computes flat offsets from T, B, D and NS alone, so each array must have exactly
  // these sizes; one that merely broadcasts would be read at wrong places.
  if (h0.shape() != mx::Shape{B, D, NS} || x.shape() != mx::Shape{T, B, D} ||
      b.shape() != mx::Shape{T, B, NS} || c.shape() != mx::Shape{T, B, NS}) {
    return unsupported;
  }
  // A Metal kernel: without a Metal device the Scan is unrolled.
  if (!available()) return unsupported;
  try {
    // The true argument asks MLX for row-contiguous inputs, which the flat indexing in the source
    // depends on. The name lists must match the identifiers used there.
    auto kernel =
        mx::fast::metal_kernel("korvane_selective_scan", {"h0", "a", "dt", "bmat", "cmat", "x"},
                               {"hout", "y"}, kSource, "", true, false);
    int bd = 0;
    if (__builtin_mul_overflow(B, D, &bd)) bd = INT_MAX;
    // The grid has one thread per batch and channel: with B = 2 and D = 3, thread 4 handles batch
    // 1, channel 1. Sizes and directions are template arguments, so a new combination needs its
    // own compiled kernel.
    auto outs =
        kernel({h0, a, dt, b, c, x}, {mx::Shape{B, D, NS}, mx::Shape{T, B, D}},
               {mx::float32, mx::float32}, {bd, 1, 1}, {std::min(std::max(bd, 1), 256), 1, 1},
               {{"T", T},
                {"B", B},
                {"D", D},
                {"NSTATE", NS},
                {"IN_REVERSE", in_reverse ? 1 : 0},
                {"OUT_REVERSE", out_reverse ? 1 : 0}},
               std::nullopt, false, ctx.stream());
    if (outs.size() != 2) return unsupported;
    // In the order of the declared output names: the last state first, then y.
    return std::optional<Outputs>(Outputs{ctx.keep(outs[0]), ctx.keep(outs[1])});
  } catch (const std::exception&) {
    // An exception from setting up the kernel is treated like an unsupported shape, so it does not
    // fail the translation.
    return unsupported;
  }
}

}  // namespace korvane_ep::selective_scan
