// TfIdfVectorizer over integer tokens. The n-grams of one length are matched
// for every start position at once: for each skip distance, the k-th items of
// all windows are one slice of the row, compared against the k-th tokens of
// every pooled n-gram of that length.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/plan.h"
#include "ops/misc/helpers.h"
#include "ops/misc/misc.h"
#include "registry/claim_io.h"
#include "registry/claim_steps.h"
#include "registry/node_view.h"

namespace korvane_ep::misc {

namespace {

// Largest dimension or element count accepted for MLX's 32-bit shapes. It is held as 64-bit so
// that comparisons with attribute values are not narrowed first.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// The pooled n-grams of one length, in pool order, with their ordinals.
struct PoolLength {
  // grams[g] and ordinals[g] describe the same n-gram, so the two vectors must grow together. Each
  // gram holds as many tokens as the length this entry stands for.
  std::vector<std::vector<int64_t>> grams;
  std::vector<int64_t> ordinals;
};

// Result of walking the pool. Its contents are complete only when fault is None, because the walk
// stops at the first problem and returns what it had gathered by then.
struct TfidfPool {
  enum class Fault : uint8_t { None, NegativeCount, OutOfBounds, Partial, Duplicate };
  Fault fault = Fault::None;
  // N-gram length at which the walk stopped, used in messages; 0 while there is no fault.
  int64_t fault_n = 0;
  std::vector<PoolLength> by_length;  // index n; index 0 stays empty
  // Number of n-grams stored so far over all lengths, which is also the next ordinal to hand out.
  int64_t pooled = 0;
};

// Walks ngram_counts over the pool: entry k starts the (k + 1)-grams, which
// end where the next entry starts (the last at the pool's end). Ordinals run
// over all lengths in walk order.
TfidfPool tfidf_pool(const std::vector<int64_t>& counts, const std::vector<int64_t>& pool) {
  TfidfPool out;
  // One slot more than there are counts, so that by_length can be indexed by n directly.
  out.by_length.resize(counts.size() + 1);
  const auto pool_len = static_cast<int64_t>(pool.size());
  for (size_t k = 0; k < counts.size(); ++k) {
    const auto n = static_cast<int64_t>(k) + 1;
    const int64_t start = counts[k];
    // With counts {0, 2} and pool {5, 6, 1, 2}, the 1-grams span 0 to 2 and the 2-grams span 2 to
    // 4. This gives {5}, {6} and {1, 2} with ordinals 0, 1 and 2.
    const int64_t end = k + 1 < counts.size() ? counts[k + 1] : pool_len;
    // Records the fault and hands back the partial result, so callers have to test fault before
    // they use by_length.
    auto stop = [&](TfidfPool::Fault f) {
      out.fault = f;
      out.fault_n = n;
      return out;
    };
    // The order of these tests matters: the range must lie inside the pool and hold a whole number
    // of n-grams before the loop below forms iterators from it.
    if (start < 0 || end < 0) return stop(TfidfPool::Fault::NegativeCount);
    if (end < start || end > pool_len) return stop(TfidfPool::Fault::OutOfBounds);
    if ((end - start) % n != 0) return stop(TfidfPool::Fault::Partial);
    // The set is fresh for each length, since n-grams of different lengths cannot be equal.
    std::set<std::vector<int64_t>> seen;
    PoolLength& slot = out.by_length[k + 1];
    for (int64_t i = start; i < end; i += n) {
      std::vector<int64_t> gram(pool.begin() + i, pool.begin() + i + n);
      // insert copies the gram into the set, which leaves the original free to be moved into the
      // slot afterwards.
      if (!seen.insert(gram).second) return stop(TfidfPool::Fault::Duplicate);
      slot.grams.push_back(std::move(gram));
      slot.ordinals.push_back(out.pooled++);
    }
  }
  return out;
}

bool fits_i32_dims(const std::vector<int64_t>& dims) {
  // The running product is compared by division before multiplying, so it cannot overflow. For
  // {65536, 65536}, the second step finds 65536 above 2147483647 / 65536 = 32767 and returns
  // false. A zero dimension makes the count zero and skips the division, yet later dimensions are
  // still checked one by one.
  int64_t count = 1;
  for (int64_t d : dims) {
    if (d < 0 || d > kI32Max) return false;
    if (d != 0 && count > kI32Max / d) return false;
    count *= d;
  }
  return true;
}

// Static integer tokens of rank 1 or 2 in, float32 out, within MLX int32 shapes.
std::optional<ClaimDecision> tfidf_io_decline(const TensorInfo& x, const TensorInfo& y) {
  if (!all_static(x) || !all_static(y)) {
    return ClaimDecision::decline("input and output shapes must be static");
  }
  if (x.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 &&
      x.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    return ClaimDecision::decline(
        "only numeric int32/int64 token inputs are supported (string tensors are not supported)");
  }
  if (y.elem_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return ClaimDecision::decline("output must have float32 element type");
  }
  const size_t rank = x.shape.size();
  if (rank != 1 && rank != 2) return ClaimDecision::decline("input must have rank 1 or 2");
  if (!fits_i32_dims(x.shape)) {
    return ClaimDecision::decline("input dimensions and element count must fit MLX int32 shapes");
  }
  // Only the batch dimension has to be positive. A row length of zero is accepted and simply has
  // no window in which an n-gram could start.
  if (rank == 2 && x.shape[0] < 1) {
    return ClaimDecision::decline("rank-2 input batch dimension must be positive");
  }
  return std::nullopt;
}

// mode and the n-gram lengths and skips.
std::optional<ClaimDecision> tfidf_grams_decline(const NodeView& node) {
  // The attribute type is tested before the value is read, because string_attr would otherwise
  // return its fallback and hide a missing or mistyped mode.
  if (node.attr_type("mode") != ORT_OP_ATTR_STRING) {
    return ClaimDecision::decline("mode must be a required STRING attribute");
  }
  std::string mode = node.string_attr("mode", "");
  if (mode != "TF" && mode != "IDF" && mode != "TFIDF") {
    return ClaimDecision::decline(fmt::format("mode must be TF, IDF, or TFIDF (got {})", mode));
  }
  // These three are required for the same reason: a default used in place of a missing attribute
  // would change which windows are counted.
  for (const char* name : {"min_gram_length", "max_gram_length", "max_skip_count"}) {
    if (node.attr_type(name) != ORT_OP_ATTR_INT) {
      return ClaimDecision::decline(fmt::format("{} must be a required INT attribute", name));
    }
  }
  const int64_t min_gram = node.int_attr("min_gram_length", 0);
  const int64_t max_gram = node.int_attr("max_gram_length", 0);
  const int64_t max_skip = node.int_attr("max_skip_count", 0);
  // Together the tests give 1 <= min_gram_length <= max_gram_length. The skip count may be 0,
  // which allows adjacent items only.
  if (min_gram < 1) return ClaimDecision::decline("min_gram_length must be positive");
  if (max_gram < min_gram) {
    return ClaimDecision::decline("max_gram_length must be at least min_gram_length");
  }
  if (max_skip < 0) return ClaimDecision::decline("max_skip_count must be non-negative");
  return std::nullopt;
}

// The pool walks as whole, distinct n-grams, one per ngram_indexes entry.
std::optional<ClaimDecision> tfidf_pool_decline(const std::vector<int64_t>& counts,
                                                const std::vector<int64_t>& indexes,
                                                const std::vector<int64_t>& pool,
                                                int64_t max_gram) {
  // ngram_counts has one entry per length, so a maximum of 3 needs at least three entries. Extra
  // entries are allowed; their n-grams still take ordinals but are not counted.
  if (static_cast<int64_t>(counts.size()) < max_gram) {
    return ClaimDecision::decline("max_gram_length must be within ngram_counts");
  }
  if (std::any_of(indexes.begin(), indexes.end(), [](int64_t v) { return v < 0; })) {
    return ClaimDecision::decline("ngram_indexes values must be non-negative");
  }
  // The same walk runs again in read_tfidf, so the pool is split by one set of rules at claim time
  // and at run time.
  TfidfPool walk = tfidf_pool(counts, pool);
  switch (walk.fault) {
    case TfidfPool::Fault::None:
      break;
    case TfidfPool::Fault::NegativeCount:
      return ClaimDecision::decline("ngram_counts values must be non-negative");
    case TfidfPool::Fault::OutOfBounds:
      return ClaimDecision::decline("ngram_counts are not monotonic offsets within pool_int64s");
    case TfidfPool::Fault::Partial:
      return ClaimDecision::decline(
          fmt::format("pool_int64s items do not form whole {}-grams", walk.fault_n));
    case TfidfPool::Fault::Duplicate:
      return ClaimDecision::decline(fmt::format("duplicate {}-gram in pool_int64s", walk.fault_n));
  }
  // Ordinal o takes its output column from indexes[o]. Unequal sizes would leave an n-gram without
  // a column or an index without an n-gram.
  if (walk.pooled != static_cast<int64_t>(indexes.size())) {
    return ClaimDecision::decline(
        fmt::format("pooled n-gram count ({}) must equal ngram_indexes size ({})", walk.pooled,
                    indexes.size()));
  }
  return std::nullopt;
}

// The output is [top index + 1], batched as the input is.
std::optional<ClaimDecision> tfidf_output_decline(const std::vector<int64_t>& indexes,
                                                  const TensorInfo& x, const TensorInfo& y) {
  const size_t rank = x.shape.size();
  // max_element is dereferenced, so indexes must not be empty; tfidf_claim makes sure of that
  // before calling.
  const int64_t top = *std::max_element(indexes.begin(), indexes.end());
  // This has to precede the next test, where top + 1 would overflow a signed 64-bit value.
  if (top == std::numeric_limits<int64_t>::max()) {
    return ClaimDecision::decline("ngram_indexes output size overflows");
  }
  if (top + 1 > kI32Max) {
    return ClaimDecision::decline("ngram_indexes output size must fit an MLX int32 dimension");
  }
  // Columns below the top index that no n-gram names still count towards the width. Indexes {0, 4}
  // give 5 columns, and a batch of 2 then expects shape [2, 5].
  std::vector<int64_t> want = {top + 1};
  if (rank == 2) want.insert(want.begin(), x.shape[0]);
  if (y.shape != want) {
    return ClaimDecision::decline(
        fmt::format("output shape must be {}, got {}", format_shape(want), format_shape(y.shape)));
  }
  return std::nullopt;
}

}  // namespace

// Runs the cheap type, shape and attribute checks first and walks the pool last. The order also
// matters to the helpers: the pool and output checks rely on the lists being present and
// non-empty.
ClaimDecision tfidf_claim(const NodeView& node) {
  ClaimIo io;
  if (auto d = read_claim_io(node, {1, 1, 1, 1}, "expects 1 input and 1 output", {0}, {0},
                             decline_text::kInputOrOutputInfo, io)) {
    return *d;
  }
  const TensorInfo &x = io.in[0], &y = io.out[0];
  if (auto d = tfidf_io_decline(x, y)) return *d;
  if (auto d = tfidf_grams_decline(node)) return *d;
  // A missing list and an empty one are declined alike, and the dereferences in the calls below
  // depend on it.
  auto counts = node.ints_attr("ngram_counts");
  if (!counts || counts->empty()) {
    return ClaimDecision::decline("non-empty INTS ngram_counts is required");
  }
  auto indexes = node.ints_attr("ngram_indexes");
  if (!indexes || indexes->empty()) {
    return ClaimDecision::decline("non-empty INTS ngram_indexes is required");
  }
  auto pool = node.ints_attr("pool_int64s");
  if (!pool || pool->empty())
    return ClaimDecision::decline("non-empty INTS pool_int64s is required");
  if (node.has_attr("pool_strings")) {
    return ClaimDecision::decline("pool_strings/string-token form is not supported");
  }
  // weights may be left out, in which case tfidf_op uses 1 for each n-gram.
  if (node.has_attr("weights") && node.attr_type("weights") != ORT_OP_ATTR_FLOATS) {
    return ClaimDecision::decline("weights must be a FLOATS attribute");
  }
  const int64_t max_gram = node.int_attr("max_gram_length", 0);
  if (auto d = tfidf_pool_decline(*counts, *indexes, *pool, max_gram)) return *d;
  if (auto d = tfidf_output_decline(*indexes, x, y)) return *d;
  return ClaimDecision::claim();
}

namespace {

// One TfIdfVectorizer call's input, attributes and pool walk, checked.
struct TfidfCall {
  mx::array x;
  // Whether the input had a batch dimension. The work is done as [B, ...] either way, and this
  // flag decides if that dimension is dropped at the end.
  bool batched;
  // Rows and tokens per row; B is 1 for a rank-1 input.
  int32_t B, L;
  int64_t min_gram, max_gram;
  std::string mode;
  // Both pointers refer to attribute data held outside this struct, which must outlive it. indexes
  // is never null after read_tfidf succeeds, while weights is null when the attribute is not
  // given.
  const std::vector<int64_t>* indexes;
  const std::vector<float>* weights;
  TfidfPool walk;
  int64_t G;  // pooled n-grams
  int32_t S;  // output columns
  int32_t D;  // skip distances tried for n > 1
};

Result<TfidfCall> read_tfidf(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto x, ctx.input(node, 0));
  if (x.ndim() != 1 && x.ndim() != 2) {
    return fail(fmt::format("MLX: TfIdfVectorizer input must have rank 1 or 2, got {}", x.ndim()));
  }
  // A rank-1 input is treated as a single row, so later steps handle one layout only.
  const bool batched = x.ndim() == 2;
  const int32_t B = batched ? x.shape(0) : 1;
  const int32_t L = batched ? x.shape(1) : x.shape(0);

  const int64_t min_gram = node.int_attr("min_gram_length", 1);
  const int64_t max_gram = node.int_attr("max_gram_length", 1);
  const int64_t max_skip = node.int_attr("max_skip_count", 0);
  const std::string mode = node.string_attr("mode", "TF");
  const std::vector<int64_t>* indexes = node.ints_attr("ngram_indexes");
  const std::vector<float>* weights = node.floats_attr("weights");
  // Ordinal o uses weights[o] just as it uses indexes[o], so the two lists must have equal length.
  if (weights != nullptr && indexes != nullptr && weights->size() != indexes->size()) {
    return fail(fmt::format("MLX TfIdfVectorizer: weights size {} must equal ngram_indexes size {}",
                            weights->size(), indexes->size()));
  }
  // The values are used as column subscripts in ordinal_layers, where a negative one would fall
  // outside the vectors.
  if (indexes != nullptr &&
      std::any_of(indexes->begin(), indexes->end(), [](int64_t v) { return v < 0; })) {
    return fail("MLX TfIdfVectorizer: ngram_indexes must be non-negative");
  }
  const std::vector<int64_t>* counts = node.ints_attr("ngram_counts");
  const std::vector<int64_t>* pool = node.ints_attr("pool_int64s");
  if (counts == nullptr) return fail("MLX TfIdfVectorizer: missing ngram_counts");
  if (pool == nullptr) return fail("MLX TfIdfVectorizer: missing pool_int64s");
  if (indexes == nullptr || indexes->empty()) {
    return fail("MLX TfIdfVectorizer: missing ngram_indexes");
  }
  TfidfPool walk = tfidf_pool(*counts, *pool);
  switch (walk.fault) {
    case TfidfPool::Fault::None:
      break;
    case TfidfPool::Fault::NegativeCount:
      return fail("MLX TfIdfVectorizer: negative ngram_counts value");
    case TfidfPool::Fault::OutOfBounds:
      return fail("MLX TfIdfVectorizer: ngram_counts are out of pool bounds");
    case TfidfPool::Fault::Partial:
      return fail(
          fmt::format("MLX TfIdfVectorizer: pool items do not form whole {}-grams", walk.fault_n));
    case TfidfPool::Fault::Duplicate:
      return fail(
          fmt::format("MLX TfIdfVectorizer: duplicate {}-gram in pool_int64s", walk.fault_n));
  }
  // From here on G is both the number of index entries and the number of pooled n-grams, and the
  // column arithmetic in tfidf_op depends on the two being equal.
  const auto G = static_cast<int64_t>(indexes->size());
  if (walk.pooled != G) {
    return fail(
        fmt::format("MLX TfIdfVectorizer: {} pooled n-grams but {} ngram_indexes", walk.pooled, G));
  }
  const int64_t top = *std::max_element(indexes->begin(), indexes->end());
  // Both are kept below the int32 maximum because S is top + 1, and the padded table has G + 1
  // columns with G itself used as an int32 index.
  if (top >= kI32Max || G >= kI32Max) {
    return fail("MLX: TfIdfVectorizer ngram_indexes output size must fit an MLX int32 dimension");
  }
  const auto S = static_cast<int32_t>(top + 1);
  // A 2-gram fits a row of L tokens up to distance L - 1, so larger skips are cut off there. With
  // L = 6 and max_skip_count 1, D is min(5, 2) = 2. The inner max keeps at least one distance for
  // rows of 0 or 1 tokens.
  const int32_t D =
      max_gram < 2 ? 1 : static_cast<int32_t>(std::min<int64_t>(std::max(1, L - 1), max_skip + 1));
  return TfidfCall{.x = x,
                   .batched = batched,
                   .B = B,
                   .L = L,
                   .min_gram = min_gram,
                   .max_gram = max_gram,
                   .mode = mode,
                   .indexes = indexes,
                   .weights = weights,
                   .walk = std::move(walk),
                   .G = G,
                   .S = S,
                   .D = D};
}

// Occurrences [B, gn] of the pooled n-grams of length len in rows [B, L].
Result<mx::array> length_counts(TranslationContext& ctx, const TfidfCall& c, const mx::array& rows,
                                const PoolLength& slot, int64_t len) {
  const auto gn = static_cast<int32_t>(slot.grams.size());
  // The total starts as zeros of full width, so an uncounted length or a row that is too short
  // still yields one column per n-gram.
  KORVANE_ASSIGN(auto total, ctx.zeros({c.B, gn}, mx::float32));
  // Lengths outside the requested range return the zeros instead of nothing, which keeps the
  // column positions equal to the ordinals after concatenation.
  if (len < c.min_gram || len > c.max_gram) return total;
  std::vector<mx::array> tokens;  // [1, 1, gn] per item position
  // Turns the n-grams on their side: entry k holds the k-th token of each n-gram, shaped to
  // broadcast against [B, P, 1].
  for (int64_t k = 0; k < len; ++k) {
    std::vector<int64_t> col(static_cast<size_t>(gn));
    for (int32_t g = 0; g < gn; ++g) col[static_cast<size_t>(g)] = slot.grams[g][k];
    KORVANE_ASSIGN(auto t, ctx.from_host_i64(col, {1, 1, gn}));
    tokens.push_back(t);
  }
  // 1-grams are counted at distance 1 only.
  const int32_t distances = len == 1 ? 1 : c.D;
  // Each distance adds its own matches. For row 1, 2, 1, 2 and the 2-gram {1, 2}, distance 1 finds
  // 2, distance 2 finds 0 and distance 3 finds 1, so three distances give 3.
  for (int32_t d = 1; d <= distances; ++d) {
    // Number of positions at which a window of len items spaced d apart still fits. With L = 4,
    // len = 2 and d = 3 there is one. For len above 1 it shrinks as d grows, so the loop can stop
    // at the first value that is not positive.
    const int64_t starts = static_cast<int64_t>(c.L) - (len - 1) * d;
    if (starts <= 0) break;
    const auto P = static_cast<int32_t>(starts);
    std::optional<mx::array> match;
    for (int64_t k = 0; k < len; ++k) {
      const auto off = static_cast<int32_t>(k * d);
      // Item k of the window starting at p lies at p + k * d, so shifting the slice by k * d lines
      // up the k-th items of all windows. The slice ends at most at L, by the way starts is
      // computed.
      KORVANE_ASSIGN(auto items, ctx.slice(rows, {0, off}, {c.B, off + P}));
      KORVANE_ASSIGN(auto items3, ctx.expand_dims(items, 2));
      KORVANE_ASSIGN(auto eq, ctx.binary(mx::equal, items3, tokens[static_cast<size_t>(k)]));
      // A window matches an n-gram only if all its items do, so the comparisons are joined by and;
      // the first one starts the chain.
      if (match) {
        KORVANE_ASSIGN(match, ctx.binary(mx::logical_and, *match, eq));
      } else {
        match = eq;
      }
    }
    KORVANE_ASSIGN(auto mf, ctx.astype(*match, mx::float32));
    // Summing over axis 1 collapses the start positions and leaves one count per row and n-gram.
    KORVANE_ASSIGN(auto found,
                   ctx.emit([&](const mx::Stream& s) { return mx::sum(mf, 1, false, s); }));
    KORVANE_ASSIGN(total, ctx.add(total, found));
  }
  return total;
}

// Occurrence counts [B, G] in ordinal order (pool order across lengths).
Result<mx::array> occurrence_counts(TranslationContext& ctx, const TfidfCall& c) {
  // Tokens are compared as 64-bit values, as the pool holds them.
  KORVANE_ASSIGN(auto rows, ctx.reshape(c.x, {c.B, c.L}));
  if (rows.dtype() != mx::int64) {
    KORVANE_ASSIGN(rows, ctx.astype(rows, mx::int64));
  }
  std::vector<mx::array> per_length;
  for (size_t n = 1; n < c.walk.by_length.size(); ++n) {
    const PoolLength& slot = c.walk.by_length[n];
    // A length without n-grams has no ordinals, so leaving it out shifts no column.
    if (slot.grams.empty()) continue;
    KORVANE_ASSIGN(auto total, length_counts(ctx, c, rows, slot, static_cast<int64_t>(n)));
    per_length.push_back(total);
  }
  // Lengths are visited in the order in which tfidf_pool handed out ordinals, so column o of the
  // result belongs to ordinal o. The list is not empty, because read_tfidf requires at least one
  // pooled n-gram.
  return ctx.emit([&](const mx::Stream& s) { return mx::concatenate(per_length, 1, s); });
}

// Column c reads its ordinals in pool order, one layer per ordinal rank;
// G marks a column without a further n-gram.
std::vector<std::vector<int32_t>> ordinal_layers(const TfidfCall& c) {
  std::vector<std::vector<int32_t>> layers;
  // Counts for each output column how many ordinals it has received, which is the layer the next
  // one goes to.
  std::vector<int32_t> depth(static_cast<size_t>(c.S), 0);
  for (int64_t o = 0; o < c.G; ++o) {
    const auto col = static_cast<size_t>((*c.indexes)[static_cast<size_t>(o)]);
    // With indexes {0, 2, 0}, G is 3 and S is 3. Ordinals 0 and 1 fill the first layer as [0, 3,
    // 1], and ordinal 2 needs a second layer, [2, 3, 3]. Column 1 holds the marker in both.
    const auto k = static_cast<size_t>(depth[col]++);
    // A column's depth grows by one at a time, so k is at most layers.size() and adding a single
    // layer is enough.
    if (k == layers.size()) {
      layers.emplace_back(static_cast<size_t>(c.S), static_cast<int32_t>(c.G));
    }
    layers[k][col] = static_cast<int32_t>(o);
  }
  return layers;
}

}  // namespace

// Counts each pooled n-gram per row, turns the counts into values by mode, and then gathers those
// values into the output columns named by ngram_indexes. Several n-grams may share a column, which
// is why the gathering is done in layers.
Status tfidf_op(TranslationContext& ctx, const NodeDesc& node) {
  KORVANE_ASSIGN(auto c, read_tfidf(ctx, node));
  KORVANE_ASSIGN(auto occurrences, occurrence_counts(ctx, c));

  // Per-ordinal values [B, G + 1]; the last column is the zero that columns
  // without a further n-gram read.
  std::vector<float> w(static_cast<size_t>(c.G), 1.0f);
  if (c.weights != nullptr) w.assign(c.weights->begin(), c.weights->end());
  KORVANE_ASSIGN(auto w_row, ctx.from_host(w.data(), {1, static_cast<int32_t>(c.G)}, mx::float32));
  KORVANE_ASSIGN(auto zero, ctx.zeros({1}, mx::float32));
  KORVANE_ASSIGN(auto seen, ctx.binary(mx::greater, occurrences, zero));
  // TF keeps the raw counts and ignores the weights. TFIDF multiplies each count by its weight,
  // and IDF takes the weight once if the n-gram occurs at all.
  mx::array values = occurrences;
  if (c.mode == "TFIDF") {
    KORVANE_ASSIGN(values, ctx.mul(occurrences, w_row));
  } else if (c.mode == "IDF") {
    KORVANE_ASSIGN(values, ctx.where_(seen, w_row, zero));
  }
  KORVANE_ASSIGN(auto zero_col, ctx.zeros({c.B, 1}, mx::float32));
  // The zero column lands at index G, the marker used by ordinal_layers, so the take below needs
  // no special case for columns that have run out of n-grams.
  KORVANE_ASSIGN(auto values_pad, ctx.concat2(values, zero_col, 1));
  // Holds the occurrence counts with the same padding, so the IDF branch can test for a hit with
  // the indices it uses for values.
  KORVANE_ASSIGN(auto seen_pad_f, ctx.concat2(occurrences, zero_col, 1));

  // TF and TFIDF add a column's layers; IDF lets the later-visited n-gram that
  // occurs decide.
  std::optional<mx::array> out;
  for (const auto& layer : ordinal_layers(c)) {
    KORVANE_ASSIGN(auto idx, ctx.from_host(layer.data(), {c.S}, mx::int32));
    KORVANE_ASSIGN(auto v,
                   ctx.emit([&](const mx::Stream& s) { return mx::take(values_pad, idx, 1, s); }));
    if (!out) {
      out = v;
    } else if (c.mode == "IDF") {
      // The test uses the count and not the value, because a weight of zero is still a hit and
      // must replace the earlier one. At the marker column the count is 0, so the earlier result
      // stays.
      KORVANE_ASSIGN(
          auto cnt, ctx.emit([&](const mx::Stream& s) { return mx::take(seen_pad_f, idx, 1, s); }));
      KORVANE_ASSIGN(auto hit, ctx.binary(mx::greater, cnt, zero));
      KORVANE_ASSIGN(out, ctx.where_(hit, v, *out));
    } else {
      KORVANE_ASSIGN(out, ctx.add(*out, v));
    }
  }
  // Drops the batch dimension of 1 that read_tfidf introduced for a rank-1 input.
  if (!c.batched) {
    KORVANE_ASSIGN(out, ctx.reshape(*out, {c.S}));
  }
  // out is set by now: there is at least one ordinal, so there is at least one layer.
  return ctx.bind_output(node, 0, *out);
}

}  // namespace korvane_ep::misc
