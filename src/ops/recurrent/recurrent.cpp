/*
 * Translates RNN, GRU and LSTM nodes into MLX operations by unrolling them over time. The claim
 * functions accept only the forms the translator handles, such as default activations and a static
 * sequence length. recurrent_op reads the inputs, checks their shapes and calls run_direction once
 * or twice. That prepares what is constant for a direction, then calls the step function of the
 * cell for each time step, handing the hidden state (and the LSTM cell state) from one step to the
 * next. The results per direction are finally joined into the node's outputs.
 */
#include "ops/recurrent/recurrent.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "bindings/element_types.h"
#include "engine/context.h"
#include "engine/plan.h"
#include "registry/claim_io.h"
#include "registry/domains.h"
#include "registry/node_view.h"

namespace korvane_ep::recurrent {

using domains::kDefault;

namespace {

// The reason attached to all three rows: weights, gates and time steps are cut out with MLX's
// Slice primitive.
constexpr const char* kSliceReason = lacks_output_shapes(MlxPrimitive::Slice);

// Changes only A to Z, so the result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  // Both strings must end together; otherwise "tan" would match "tanh".
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// One translator serves all three operators and tells them apart by op_type; only the claim
// functions differ.
void register_ops(std::vector<RegisteredOp>& rows) {
  const auto shape = CompileShapeSafety::shape_specialised_only(kSliceReason);
  rows.push_back({shape, kDefault, "RNN", recurrent_op, rnn_claim, -1, -1});
  rows.push_back({shape, kDefault, "GRU", recurrent_op, gru_claim, -1, -1});
  rows.push_back({shape, kDefault, "LSTM", recurrent_op, lstm_claim, -1, -1});
}

bool activations_are_default(const std::string& op, const std::vector<std::string>& acts) {
  static const char* const kRnn[] = {"tanh"};
  static const char* const kGru[] = {"sigmoid", "tanh"};
  static const char* const kLstm[] = {"sigmoid", "tanh", "tanh"};
  const char* const* dflt = kLstm;
  size_t k = 3;
  if (op == "RNN") {
    dflt = kRnn;
    k = 1;
  } else if (op == "GRU") {
    dflt = kGru;
    k = 2;
  }
  // An attribute that is present but empty is refused. A missing attribute never gets here,
  // because recurrent_claim calls this only when it has a list.
  if (acts.empty()) return false;
  for (size_t i = 0; i < acts.size(); ++i) {
    // The defaults repeat for each direction. A bidirectional GRU lists sigmoid, tanh, sigmoid,
    // tanh: entry 2 is compared with default 2 % 2 = 0, sigmoid again.
    if (!iequals(acts[i], dflt[i % k])) return false;
  }
  return true;
}

// op is used to choose the default activations and to word their decline; the other checks are the
// same for the three operators.
ClaimDecision recurrent_claim(const NodeView& node, const char* op) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {3, kAnyCount, 1, kAnyCount},
                             "expects at least 3 inputs and at least 1 output", {0, 1, 2}, {},
                             "missing tensor type/shape info on X, W, or R", io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &w = io.in[1], &r = io.in[2];
  if (!is_mlx_float(x.elem_type) || w.elem_type != x.elem_type || r.elem_type != x.elem_type) {
    return ClaimDecision::decline(fmt::format(
        "X, W, and R must share one MLX float dtype, got {}, {}, {}", ort_dtype_name(x.elem_type),
        ort_dtype_name(w.elem_type), ort_dtype_name(r.elem_type)));
  }
  // The length must be known because the translator emits separate operations for each time step.
  // An unknown length is negative and fails the same test as 0. The batch and input sizes may stay
  // unknown.
  if (x.shape.size() != 3 || x.shape[0] < 1) {
    return ClaimDecision::decline(
        fmt::format("X must have rank 3 and a static positive sequence length, got shape {}",
                    format_shape(x.shape)));
  }
  // These are B, initial_h, initial_c and P. Input 4, sequence_lens, holds lengths rather than
  // values of X's type and is handled on its own below.
  for (size_t i : {3, 5, 6, 7}) {
    if (!node.input_present(i)) continue;
    auto info = node.input_info(i);
    if (!info || info->elem_type != x.elem_type) {
      return ClaimDecision::decline(fmt::format(
          "optional input {} must have X dtype {} when present", i, ort_dtype_name(x.elem_type)));
    }
  }
  // The step loop runs each batch entry over the full sequence, so separate lengths cannot be
  // honoured.
  if (node.input_present(4)) return ClaimDecision::decline("sequence_lens is unsupported");
  if (node.int_attr("layout", 0) != 0) return ClaimDecision::decline("only layout=0 is supported");
  // Only its presence is tested here; recurrent_op checks the range.
  if (!node.has_attr("hidden_size")) {
    return ClaimDecision::decline("missing required hidden_size attribute");
  }
  std::string direction = node.string_attr("direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional") {
    return ClaimDecision::decline(
        fmt::format("unsupported direction {}", quoted_text(direction, NulEscape::Zero)));
  }
  // A node without the attribute uses the defaults and passes.
  if (auto acts = node.strings_attr("activations")) {
    if (!activations_are_default(op, *acts)) {
      std::string list = "[";
      for (size_t i = 0; i < acts->size(); ++i) {
        if (i > 0) list += ", ";
        list += quoted_text((*acts)[i], NulEscape::Zero);
      }
      list += "]";
      return ClaimDecision::decline(
          fmt::format("only default {} activations are supported, got {}", op, list));
    }
  }
  return ClaimDecision::claim();
}

ClaimDecision rnn_claim(const NodeView& node) { return recurrent_claim(node, "RNN"); }
ClaimDecision gru_claim(const NodeView& node) { return recurrent_claim(node, "GRU"); }
ClaimDecision lstm_claim(const NodeView& node) { return recurrent_claim(node, "LSTM"); }

namespace {

// The node's inputs as read, still holding all directions on their leading axis, except x, which
// the directions share. An empty optional is an input the node does not give.
struct Inputs {
  mx::array x, w, r;
  std::optional<mx::array> b, h0, c0, p;
};

// What one direction hands back to recurrent_op; c is set for LSTM only.
struct DirResult {
  std::vector<mx::array> ys;  // by input time position
  mx::array h;
  std::optional<mx::array> c;
};

struct Dims {
  int32_t t, b, h, gh;  // steps, batch, hidden, gates * hidden
};

// array[d] with the leading axis removed.
Result<mx::array> dir_slab(TranslationContext& ctx, const mx::array& a, int32_t d) {
  // For W of shape [2, 16, 10] and d = 1 the slice runs from [1, 0, 0] to [2, 16, 10], and the
  // reshape drops the axis of size 1 to give [16, 10].
  std::vector<int32_t> start(a.ndim(), 0);
  std::vector<int32_t> stop = ctx.shape_of(a);
  if (stop.empty()) return fail("MLX: recurrent weight of rank 0");
  start[0] = d;
  stop[0] = d + 1;
  KORVANE_ASSIGN(auto s, ctx.slice(a, start, stop));
  std::vector<int32_t> shape(stop.begin() + 1, stop.end());
  return ctx.reshape(s, shape);
}

// array[t, 0:b, 0:width] as [b, width].
Result<mx::array> step_slab(TranslationContext& ctx, const mx::array& a, int32_t t, int32_t b,
                            int32_t width) {
  // The slice keeps a leading axis of size 1, which the reshape removes so that the steps work on
  // matrices.
  KORVANE_ASSIGN(auto s, ctx.slice(a, {t, 0, 0}, {t + 1, b, width}));
  return ctx.reshape(s, {b, width});
}

// Columns k*h .. k*h+h of a matrix.
Result<mx::array> gate_col(TranslationContext& ctx, const mx::array& m, int32_t k, int32_t h) {
  // With h = 4, gate 2 takes columns 8 up to but not including 12.
  return ctx.slice(m, {0, k * h}, {m.shape(0), k * h + h});
}

// Rows start .. end of a matrix.
Result<mx::array> rows(TranslationContext& ctx, const mx::array& m, int32_t start, int32_t end) {
  return ctx.slice(m, {start, 0}, {end, m.shape(1)});
}

// Elements start .. end of a vector.
Result<mx::array> span(TranslationContext& ctx, const mx::array& v, int32_t start, int32_t end) {
  return ctx.slice(v, {start}, {end});
}

Result<mx::array> clip_(TranslationContext& ctx, const mx::array& x, mx::Dtype dt, float clip) {
  // Zero, the default when the node has no clip attribute, means no clipping; negative values and
  // NaN also return x unchanged.
  if (!(clip > 0.0f)) return x;
  // The limits are made in the working type, so that a float16 computation is not widened by a
  // float32 scalar.
  KORVANE_ASSIGN(auto hi, ctx.scalar_as(clip, dt));
  KORVANE_ASSIGN(auto lo, ctx.scalar_as(-clip, dt));
  KORVANE_ASSIGN(auto y, ctx.binary(mx::minimum, x, hi));
  return ctx.binary(mx::maximum, y, lo);
}

Result<mx::array> sigmoid(TranslationContext& ctx, const mx::array& a) {
  return ctx.emit([&](const mx::Stream& s) { return mx::sigmoid(a, s); });
}

Result<mx::array> tanh_(TranslationContext& ctx, const mx::array& a) {
  return ctx.emit([&](const mx::Stream& s) { return mx::tanh(a, s); });
}

// The weights' shapes must agree with hidden_size, or the gate columns would
// silently read the wrong blocks.
Status check_shapes(TranslationContext& ctx, const Inputs& in, const Dims& d, int32_t dirs) {
  auto want = [&](const char* what, const std::optional<mx::array>& a,
                  const std::vector<int32_t>& shape) -> Status {
    // An absent optional input passes; W and R are always given.
    if (!a || ctx.shape_of(*a) == shape) return success();
    return fail(
        fmt::format("MLX: recurrent {} has shape {}, expected {}", what,
                    format_shape(std::vector<int64_t>(a->shape().begin(), a->shape().end())),
                    format_shape(std::vector<int64_t>(shape.begin(), shape.end()))));
  };
  // X is known to have rank 3, since recurrent_op tests that before calling.
  int32_t in_size = in.x.shape(2);
  KORVANE_TRY(want("W", in.w, {dirs, d.gh, in_size}));
  KORVANE_TRY(want("R", in.r, {dirs, d.gh, d.h}));
  // B holds the input biases of all gates followed by the recurrent biases, hence twice the gate
  // width: 32 for an LSTM with 4 hidden units.
  KORVANE_TRY(want("B", in.b, {dirs, 2 * d.gh}));
  KORVANE_TRY(want("initial_h", in.h0, {dirs, d.b, d.h}));
  KORVANE_TRY(want("initial_c", in.c0, {dirs, d.b, d.h}));
  KORVANE_TRY(want("P", in.p, {dirs, 3 * d.h}));
  return success();
}

// The node's attributes in the form the steps use. gates is 1 for RNN, 3 for GRU and 4 for LSTM,
// and also serves as the cell type when run_direction picks a step.
struct Flags {
  int gates;
  float clip;
  bool linear_before_reset;
  bool input_forget;
};

// One direction's transposed weights, biases, peepholes and starting state.
struct DirState {
  // R transposed, so that a row-per-batch state can be multiplied from the left for all gates at
  // once.
  mx::array rt;
  mx::array xw;  // the input projection of every step, input bias added
  std::optional<mx::array> rb;
  mx::array h;
  // Meaningful for LSTM only; for the others it is a copy of h, because mx::array has no default
  // constructor.
  mx::array c;
  std::optional<mx::array> pi, po, pf;  // LSTM peepholes
  std::optional<mx::array> rt_h, rb_h;  // GRU h-gate recurrence when reset comes first
  // The constant 1 in the working type, used for 1 - z in the GRU and 1 - i in the LSTM.
  mx::array one;
};

// Does the work that does not change from step to step once, before the loop, and sets the initial
// state.
Result<DirState> prepare_direction(TranslationContext& ctx, const Inputs& in, int32_t dir,
                                   const Dims& d, const Flags& f, mx::Dtype dt) {
  KORVANE_ASSIGN(auto w_d, dir_slab(ctx, in.w, dir));
  KORVANE_ASSIGN(auto r_d, dir_slab(ctx, in.r, dir));
  KORVANE_ASSIGN(auto wt, ctx.transpose(w_d, {1, 0}));
  KORVANE_ASSIGN(auto rt, ctx.transpose(r_d, {1, 0}));
  // Projects the whole sequence in one product: [t, b, input] times [input, gh] gives [t, b, gh],
  // from which step_slab later cuts each step.
  KORVANE_ASSIGN(auto xw, ctx.matmul(in.x, wt));
  std::optional<mx::array> rb;
  if (in.b) {
    KORVANE_ASSIGN(auto b_d, dir_slab(ctx, *in.b, dir));
    KORVANE_ASSIGN(auto wb, span(ctx, b_d, 0, d.gh));
    // The second half of B. It is kept apart because it belongs to the product with the hidden
    // state, which exists only inside the loop.
    KORVANE_ASSIGN(rb, span(ctx, b_d, d.gh, 2 * d.gh));
    KORVANE_ASSIGN(xw, ctx.add(xw, wb));
  }
  // A placeholder, as mx::array cannot be empty; both branches below replace it.
  mx::array h = in.x;
  if (in.h0) {
    KORVANE_ASSIGN(h, dir_slab(ctx, *in.h0, dir));
  } else {
    KORVANE_ASSIGN(h, ctx.zeros({d.b, d.h}, dt));
  }
  mx::array c = h;
  std::optional<mx::array> pi, po, pf;
  std::optional<mx::array> rt_h, rb_h;
  if (f.gates == 4) {
    if (in.c0) {
      KORVANE_ASSIGN(c, dir_slab(ctx, *in.c0, dir));
    } else {
      KORVANE_ASSIGN(c, ctx.zeros({d.b, d.h}, dt));
    }
    if (in.p) {
      KORVANE_ASSIGN(auto p_d, dir_slab(ctx, *in.p, dir));
      // The peepholes are stored in the order input, output, forget. The three are set together,
      // so lstm_step may test pi and then use pf.
      KORVANE_ASSIGN(pi, span(ctx, p_d, 0, d.h));
      KORVANE_ASSIGN(po, span(ctx, p_d, d.h, 2 * d.h));
      KORVANE_ASSIGN(pf, span(ctx, p_d, 2 * d.h, 3 * d.h));
    }
  }
  // When the reset gate is applied before the projection, the candidate state needs its own
  // product with r * h. This takes the third gate block of R and of the recurrent bias for it;
  // with linear_before_reset the shared product already holds what is needed.
  if (f.gates == 3 && !f.linear_before_reset) {
    KORVANE_ASSIGN(auto r_h, rows(ctx, r_d, 2 * d.h, 3 * d.h));
    KORVANE_ASSIGN(rt_h, ctx.transpose(r_h, {1, 0}));
    if (rb) {
      KORVANE_ASSIGN(rb_h, span(ctx, *rb, 2 * d.h, 3 * d.h));
    }
  }
  KORVANE_ASSIGN(auto one, ctx.scalar_as(1.0f, dt));
  return DirState{rt, xw, rb, h, c, pi, po, pf, rt_h, rb_h, one};
}

// Gate k's input and recurrent projections summed.
Result<mx::array> gate_sum(TranslationContext& ctx, const mx::array& xt, const mx::array& hr,
                           int32_t k, int32_t h) {
  // Both operands already include their biases when the node has B, so none is added here.
  KORVANE_ASSIGN(auto a, gate_col(ctx, xt, k, h));
  KORVANE_ASSIGN(auto b, gate_col(ctx, hr, k, h));
  return ctx.add(a, b);
}

Result<mx::array> rnn_step(TranslationContext& ctx, const mx::array& xt, const mx::array& hr,
                           const Flags& f, mx::Dtype dt) {
  // A single gate needs no column slicing: xt and hr are already [b, h].
  KORVANE_ASSIGN(auto pre, ctx.add(xt, hr));
  KORVANE_ASSIGN(pre, clip_(ctx, pre, dt, f.clip));
  return tanh_(ctx, pre);
}

// Gate blocks lie in the order update, reset, candidate, as 0, 1 and 2. hr is the previous state h
// times the whole of R, while h itself is needed for the reset product and the final mix.
Result<mx::array> gru_step(TranslationContext& ctx, const DirState& st, const mx::array& xt,
                           const mx::array& hr, const mx::array& h, const Dims& d, const Flags& f,
                           mx::Dtype dt) {
  KORVANE_ASSIGN(auto z_pre, gate_sum(ctx, xt, hr, 0, d.h));
  KORVANE_ASSIGN(z_pre, clip_(ctx, z_pre, dt, f.clip));
  KORVANE_ASSIGN(auto z, sigmoid(ctx, z_pre));
  KORVANE_ASSIGN(auto r_pre, gate_sum(ctx, xt, hr, 1, d.h));
  KORVANE_ASSIGN(r_pre, clip_(ctx, r_pre, dt, f.clip));
  KORVANE_ASSIGN(auto r, sigmoid(ctx, r_pre));
  KORVANE_ASSIGN(auto xt_h, gate_col(ctx, xt, 2, d.h));
  mx::array n = xt_h;
  if (f.linear_before_reset) {
    // hr's h block already holds the recurrent bias.
    KORVANE_ASSIGN(auto hr_h, gate_col(ctx, hr, 2, d.h));
    KORVANE_ASSIGN(auto rh, ctx.mul(r, hr_h));
    KORVANE_ASSIGN(n, ctx.add(xt_h, rh));
  } else {
    // The reset gate scales the old state first, and the scaled state is then projected; hr cannot
    // be used because it was made from the unscaled h.
    KORVANE_ASSIGN(auto rh, ctx.mul(r, h));
    KORVANE_ASSIGN(auto proj, ctx.matmul(rh, *st.rt_h));
    if (st.rb_h) {
      KORVANE_ASSIGN(proj, ctx.add(proj, *st.rb_h));
    }
    KORVANE_ASSIGN(n, ctx.add(xt_h, proj));
  }
  KORVANE_ASSIGN(n, clip_(ctx, n, dt, f.clip));
  KORVANE_ASSIGN(auto hh, tanh_(ctx, n));
  // The new state is (1 - z) * hh + z * h, so z near 1 keeps the old state. With z = 0.75, h = 4
  // and hh = 0 it is 3.
  KORVANE_ASSIGN(auto one_z, ctx.sub(st.one, z));
  KORVANE_ASSIGN(auto a, ctx.mul(one_z, hh));
  KORVANE_ASSIGN(auto b, ctx.mul(z, h));
  return ctx.add(a, b);
}

// Updates the cell state c and returns the new hidden state.
Result<mx::array> lstm_step(TranslationContext& ctx, const DirState& st, const mx::array& xt,
                            const mx::array& hr, mx::array& c, const Dims& d, const Flags& f,
                            mx::Dtype dt) {
  // Gate blocks lie in the order input, output, forget, cell, so the forget gate is block 2 and
  // the output gate block 1.
  KORVANE_ASSIGN(auto i_pre, gate_sum(ctx, xt, hr, 0, d.h));
  KORVANE_ASSIGN(auto f_pre, gate_sum(ctx, xt, hr, 2, d.h));
  // The input and forget peepholes look at the previous cell state, so this has to run before c is
  // updated below.
  if (st.pi) {
    KORVANE_ASSIGN(auto a, ctx.mul(*st.pi, c));
    KORVANE_ASSIGN(i_pre, ctx.add(i_pre, a));
    KORVANE_ASSIGN(auto b, ctx.mul(*st.pf, c));
    KORVANE_ASSIGN(f_pre, ctx.add(f_pre, b));
  }
  KORVANE_ASSIGN(i_pre, clip_(ctx, i_pre, dt, f.clip));
  KORVANE_ASSIGN(auto i, sigmoid(ctx, i_pre));
  mx::array fg = i;
  // With input_forget the two gates are coupled: an input gate of 0.3 gives a forget gate of 0.7,
  // and f_pre plays no part.
  if (f.input_forget) {
    KORVANE_ASSIGN(fg, ctx.sub(st.one, i));
  } else {
    KORVANE_ASSIGN(f_pre, clip_(ctx, f_pre, dt, f.clip));
    KORVANE_ASSIGN(fg, sigmoid(ctx, f_pre));
  }
  KORVANE_ASSIGN(auto g_pre, gate_sum(ctx, xt, hr, 3, d.h));
  KORVANE_ASSIGN(g_pre, clip_(ctx, g_pre, dt, f.clip));
  KORVANE_ASSIGN(auto g, tanh_(ctx, g_pre));
  KORVANE_ASSIGN(auto fc, ctx.mul(fg, c));
  KORVANE_ASSIGN(auto ig, ctx.mul(i, g));
  // c refers to the caller's variable, so this carries the cell state to the next step. Both
  // products above were built from the old value.
  KORVANE_ASSIGN(c, ctx.add(fc, ig));
  KORVANE_ASSIGN(auto o_pre, gate_sum(ctx, xt, hr, 1, d.h));
  // Unlike the other two, the output peephole looks at the cell state just updated, so this must
  // stay below the assignment to c.
  if (st.po) {
    KORVANE_ASSIGN(auto a, ctx.mul(*st.po, c));
    KORVANE_ASSIGN(o_pre, ctx.add(o_pre, a));
  }
  KORVANE_ASSIGN(o_pre, clip_(ctx, o_pre, dt, f.clip));
  KORVANE_ASSIGN(auto o, sigmoid(ctx, o_pre));
  KORVANE_ASSIGN(auto tc, tanh_(ctx, c));
  return ctx.mul(o, tc);
}

Result<DirResult> run_direction(TranslationContext& ctx, const Inputs& in, int32_t dir,
                                bool reversed, const Dims& d, const Flags& f, mx::Dtype dt) {
  KORVANE_ASSIGN(auto st, prepare_direction(ctx, in, dir, d, f, dt));
  mx::array h = st.h;
  mx::array c = st.c;
  // The vector is filled with the initial state only because its elements need some value; the
  // loop replaces each one.
  DirResult out{std::vector<mx::array>(d.t, h), h, std::nullopt};
  for (int32_t s = 0; s < d.t; ++s) {
    // For four steps in reverse, s = 0, 1, 2, 3 visits t = 3, 2, 1, 0.
    int32_t t = reversed ? d.t - 1 - s : s;
    KORVANE_ASSIGN(auto xt, step_slab(ctx, st.xw, t, d.b, d.gh));
    // One product covers all gates: [b, h] times [h, gh] gives [b, gh]. It must use the state from
    // the previous step, so it comes before h is replaced.
    KORVANE_ASSIGN(auto hr, ctx.matmul(h, st.rt));
    if (st.rb) {
      KORVANE_ASSIGN(hr, ctx.add(hr, *st.rb));
    }
    if (f.gates == 1) {
      KORVANE_ASSIGN(h, rnn_step(ctx, xt, hr, f, dt));
    } else if (f.gates == 3) {
      KORVANE_ASSIGN(h, gru_step(ctx, st, xt, hr, h, d, f, dt));
    } else {
      KORVANE_ASSIGN(h, lstm_step(ctx, st, xt, hr, c, d, f, dt));
    }
    // Stored under the input position rather than the order of processing, so a reversed direction
    // lines up with the forward one.
    out.ys[t] = h;
  }
  // The state after the last step processed; in a reversed direction that is the one at time
  // position 0.
  out.h = h;
  if (f.gates == 4) out.c = c;
  return out;
}

Result<std::optional<mx::array>> optional_input(TranslationContext& ctx, const NodeDesc& node,
                                                size_t i) {
  // An input the node leaves out becomes an empty optional, not an error.
  if (!node.has_input(i)) return std::optional<mx::array>();
  KORVANE_ASSIGN(auto a, ctx.input(node, i));
  return std::optional<mx::array>(a);
}

// The per-direction arrays with a new axis `axis`, joined on it.
Result<mx::array> join_dirs(TranslationContext& ctx, const std::vector<mx::array>& parts,
                            int32_t axis) {
  // parts must not be empty. Two [t, b, h] arrays joined on axis 1 give [t, 2, b, h]; a single one
  // still gets the axis, with size 1.
  KORVANE_ASSIGN(auto out, ctx.expand_dims(parts[0], axis));
  for (size_t k = 1; k < parts.size(); ++k) {
    KORVANE_ASSIGN(auto next, ctx.expand_dims(parts[k], axis));
    KORVANE_ASSIGN(out, ctx.concat2(out, next, axis));
  }
  return out;
}

}  // namespace

// The steps depend on each other: the range check protects the size arithmetic, the rank check the
// reads of X's shape, and check_shapes the slicing done by run_direction.
Status recurrent_op(TranslationContext& ctx, const NodeDesc& node) {
  if (node.int_attrs.find("hidden_size") == node.int_attrs.end()) {
    return fail("MLX recurrent: missing hidden_size");
  }
  int64_t hidden = node.int_attr("hidden_size", 0);
  Flags f{};
  f.gates = node.op_type == "GRU" ? 3 : node.op_type == "LSTM" ? 4 : 1;
  f.clip = node.float_attr("clip", 0.0f);
  f.linear_before_reset = node.int_attr("linear_before_reset", 0) != 0;
  f.input_forget = node.int_attr("input_forget", 0) != 0;
  std::string direction = node.string_attr("direction", "forward");
  // Keeps 2 * gates * hidden, the width of B, within int32. For an LSTM the limit is 2147483647 /
  // 8 = 268435455.
  if (hidden < 1 || hidden > INT32_MAX / (2 * f.gates)) {
    return fail(fmt::format("MLX: recurrent hidden_size {} out of range", hidden));
  }

  // mx::array has no default constructor, so x, w and r start as scalars and are replaced just
  // below.
  Inputs in{.x = ctx.scalar_f32(0),
            .w = ctx.scalar_f32(0),
            .r = ctx.scalar_f32(0),
            .b = {},
            .h0 = {},
            .c0 = {},
            .p = {}};
  KORVANE_ASSIGN(in.x, ctx.input(node, 0));
  if (in.x.ndim() != 3) return fail("MLX: recurrent X must have rank 3");
  KORVANE_ASSIGN(in.w, ctx.input(node, 1));
  KORVANE_ASSIGN(in.r, ctx.input(node, 2));
  KORVANE_ASSIGN(in.b, optional_input(ctx, node, 3));
  KORVANE_ASSIGN(in.h0, optional_input(ctx, node, 5));
  // Only LSTM has a cell state and peepholes. For the others both stay empty and check_shapes
  // passes over them.
  if (f.gates == 4) {
    KORVANE_ASSIGN(in.c0, optional_input(ctx, node, 6));
    KORVANE_ASSIGN(in.p, optional_input(ctx, node, 7));
  }
  // X sets the working type for the zero states and the scalar constants.
  mx::Dtype dt = in.x.dtype();
  auto h32 = static_cast<int32_t>(hidden);
  Dims d{in.x.shape(0), in.x.shape(1), h32, f.gates * h32};
  bool bidi = direction == "bidirectional";
  KORVANE_TRY(check_shapes(ctx, in, d, bidi ? 2 : 1));

  std::vector<DirResult> dirs;
  if (bidi) {
    // Index 0 of each weight is the forward direction and index 1 the reverse one. The results are
    // pushed in that order, which is also their order in the outputs.
    KORVANE_ASSIGN(auto fw, run_direction(ctx, in, 0, false, d, f, dt));
    dirs.push_back(std::move(fw));
    KORVANE_ASSIGN(auto bw, run_direction(ctx, in, 1, true, d, f, dt));
    dirs.push_back(std::move(bw));
  } else {
    // With a single direction the weights are at index 0 even when it runs in reverse.
    KORVANE_ASSIGN(auto one, run_direction(ctx, in, 0, direction == "reverse", d, f, dt));
    dirs.push_back(std::move(one));
  }

  // Outputs the node does not use stay empty. All wanted ones are built before the first is bound,
  // so a failure while building leaves none bound.
  std::optional<mx::array> y, yh, yc;
  if (node.has_output(0)) {
    std::vector<mx::array> per_dir;
    for (const DirResult& r : dirs) {
      // Stacking the steps gives [t, b, h]; the direction axis then goes in at position 1, for [t,
      // dirs, b, h].
      KORVANE_ASSIGN(auto ys, ctx.stack(r.ys, 0));
      per_dir.push_back(ys);
    }
    KORVANE_ASSIGN(y, join_dirs(ctx, per_dir, 1));
  }
  if (node.has_output(1)) {
    std::vector<mx::array> hs;
    for (const DirResult& r : dirs) hs.push_back(r.h);
    // The final states have no time axis, so the direction axis comes first: [dirs, b, h].
    KORVANE_ASSIGN(yh, join_dirs(ctx, hs, 0));
  }
  if (f.gates == 4 && node.has_output(2)) {
    std::vector<mx::array> cs;
    // Each c is set here, because run_direction fills it under the same gates == 4 condition.
    for (const DirResult& r : dirs) cs.push_back(*r.c);
    KORVANE_ASSIGN(yc, join_dirs(ctx, cs, 0));
  }
  if (y) KORVANE_TRY(ctx.bind_output(node, 0, *y));
  if (yh) KORVANE_TRY(ctx.bind_output(node, 1, *yh));
  if (yc) KORVANE_TRY(ctx.bind_output(node, 2, *yc));
  return success();
}

}  // namespace korvane_ep::recurrent
