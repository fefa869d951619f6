// Claim tables over a one-node fake graph whose inputs may be graph inputs,
// constant initializers, values computed by an earlier node or absent
// optional inputs: one row per case, the decline text or a claim expected.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "claim_cases.h"

namespace claim_table {

using claim_cases::Io;
using claim_cases::Shape;

struct In {
  Io io;
  std::optional<fake_graph::TensorData> init = std::nullopt;
  bool computed = false;
  bool absent = false;
};

inline In x(int32_t t, Shape s) { return In{{t, std::move(s)}}; }
inline In constant(fake_graph::TensorData d) {
  return In{{d.shape.elem, d.shape.dims}, std::move(d)};
}
inline In computed(int32_t t, Shape s) { return In{{t, std::move(s)}, std::nullopt, true}; }
inline In absent() { return In{{0, {}}, std::nullopt, false, true}; }
// An output slot left unnamed (absent optional output).
inline Io unnamed() { return Io{0, {-7}}; }

struct Case {
  const char* op;
  int since;
  std::vector<In> ins;
  std::vector<Io> outs;
  std::function<void(fake_graph::Node&)> attrs;  // may be empty
  std::optional<std::string> decline;            // none: claimed
  const char* domain = "";
};

inline bool is_unnamed(const Io& o) { return o.type == 0 && o.shape == Shape{-7}; }

// The decline text, or empty when the node is claimed.
inline std::string run_claim(const Case& c) {
  auto api = fake_graph::make_api();
  fake_graph::Graph g;
  std::vector<std::string> ins, outs;
  for (size_t i = 0; i < c.ins.size(); ++i) {
    std::string name = "in" + std::to_string(i);
    const In& in = c.ins[i];
    if (in.absent) {
      name.clear();
    } else if (in.init) {
      g.initializer(name, *in.init);
    } else if (in.computed) {
      g.tensor(name, in.io.type, in.io.shape);
      g.add("Shape", {}, {name});
    } else {
      g.input(name, in.io.type, in.io.shape);
    }
    ins.push_back(name);
  }
  for (size_t i = 0; i < c.outs.size(); ++i) {
    std::string name;
    if (!is_unnamed(c.outs[i])) {
      name = "out" + std::to_string(i);
      g.tensor(name, c.outs[i].type, c.outs[i].shape);
    }
    outs.push_back(name);
  }
  auto& n = g.add(c.op, ins, outs);
  n.since_version = c.since;
  n.domain = c.domain;
  if (c.attrs) c.attrs(n);
  korvane_ep::ClaimDecision d =
      korvane_ep::claim_decision(korvane_ep::NodeView(api.get(), fake_graph::handle(&n)));
  EXPECT_EQ(fake_graph::state().live_statuses, 0);
  return d.claimed() ? std::string() : d.reason();
}

inline void check_table(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.domain) + " " + c.op + " at " + std::to_string(c.since) + ", row " +
                 std::to_string(i));
    std::string got = run_claim(c);
    if (c.decline) {
      EXPECT_EQ(got, *c.decline);
    } else {
      EXPECT_EQ(got, "") << "expected a claim";
    }
  }
}

inline auto int_attr(const char* name, int64_t v) {
  return [name, v](fake_graph::Node& n) { n.attr_int(name, v); };
}
inline auto ints_attr(const char* name, std::vector<int64_t> v) {
  return [name, v](fake_graph::Node& n) { n.attr_ints(name, v); };
}

}  // namespace claim_table
