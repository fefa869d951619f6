/*
 * Checks what the tracer emits around work: signpost intervals, span events and timed phases. The
 * Region and phase objects close what they opened when they go out of scope, so the tests nest
 * them in blocks, let them end, and then read the signpost log, the collector or the summary.
 * Inner objects end first, which fixes the order of the recorded spans. Signposts alone fill
 * neither the collector nor the phase summary.
 */
#include <gtest/gtest.h>

#include "trace_fakes.h"
#include "trace/region.h"
#include "trace/tracer.h"

namespace korvane_ep::trace {
namespace {

using testing::Env;
using testing::switches_of;
using Type = signpost::Type;

std::unique_ptr<MlxTracer> tracer_with(const Env& env) { return MlxTracer::from_switches(switches_of(env)); }

// Runs work inside a subgraph region holding an evaluation region, as
// Compute and eager execution nest them; `fail` ends the work early.
bool run_subgraph(MlxTracer& t, bool fail) {
  // The 3 reappears as the span's `nodes` argument.
  Region subgraph = t.subgraph_region(3);
  {
    // An early return destroys this region and then the outer one, so a failure leaves the same
    // four records as a success.
    Region eval = t.eval_region();
    if (fail) return false;
  }
  return true;
}

TEST(Signposts, SwitchedByTracingOrExactlyOne) {
  struct Case {
    Env env;
    bool on;
  };
  // The value must be exactly "1": "true" and " 1" do not count. Tracing turns signposts on even
  // when the variable says "0".
  const Case cases[] = {
      {{}, false},
      {{{"KORVANE_EP_SIGNPOST", "1"}}, true},
      {{{"KORVANE_EP_SIGNPOST", "true"}}, false},
      {{{"KORVANE_EP_SIGNPOST", " 1"}}, false},
      {{{"KORVANE_EP_TRACE", "/tmp/t.json"}, {"KORVANE_EP_SIGNPOST", "0"}}, true},
  };
  for (const auto& c : cases) {
    auto t = tracer_with(c.env);
    EXPECT_EQ(t->signposts(), c.on);
    // With signposts off the call still returns a region, but one that is not open.
    Region r = t->eval_region();
    EXPECT_EQ(r.open(), c.on);
    if (c.on) {
      EXPECT_EQ(t->signpost_log()->category(), "KorvaneExecutionProvider");
      EXPECT_FALSE(t->signpost_log()->subsystem().empty());
    }
  }
}

TEST(Signposts, IntervalsPairAndNestEvenWhenTheWorkFails) {
  auto t = tracer_with({{"KORVANE_EP_SIGNPOST", "1"}});
  for (bool fail : {false, true}) {
    // Both rounds use one tracer, so the first round's records would otherwise add to the
    // second's.
    t->signpost_log()->clear();
    EXPECT_EQ(run_subgraph(*t, fail), !fail);
    auto recs = t->signpost_log()->records();
    ASSERT_EQ(recs.size(), 4u);
    // subgraph begin, eval begin, eval end, subgraph end
    EXPECT_EQ(recs[0].type, Type::IntervalBegin);
    EXPECT_EQ(recs[0].name, "mlx.subgraph");
    EXPECT_EQ(recs[1].type, Type::IntervalBegin);
    EXPECT_EQ(recs[1].name, "mlx.eval");
    EXPECT_EQ(recs[2].type, Type::IntervalEnd);
    EXPECT_EQ(recs[2].name, "mlx.eval");
    EXPECT_EQ(recs[3].type, Type::IntervalEnd);
    EXPECT_EQ(recs[3].name, "mlx.subgraph");
    // The id joins a begin to its end; nested intervals need different ids to be told apart.
    EXPECT_EQ(recs[0].id, recs[3].id);
    EXPECT_EQ(recs[1].id, recs[2].id);
    EXPECT_NE(recs[0].id, recs[1].id);
    for (const auto& r : recs) EXPECT_EQ(r.thread, std::this_thread::get_id());
    // Two readings of the clock may be equal, hence no strict comparison.
    EXPECT_LE(recs[0].ts, recs[1].ts);
    EXPECT_LE(recs[2].ts, recs[3].ts);
  }
  // Signposts alone record no span events.
  EXPECT_FALSE(t->collector());
}

TEST(Signposts, ConcurrentRegionsKeepTheirOwnIds) {
  auto t = tracer_with({{"KORVANE_EP_SIGNPOST", "1"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Even values of k take the early return, so both ways out run concurrently.
      for (int k = 0; k < 50; ++k) run_subgraph(*t, k % 2 == 0);
    });
  }
  for (auto& th : threads) th.join();
  auto recs = t->signpost_log()->records();
  // Four threads with 50 runs of four records each make 800, and with two records per id 400 ids.
  // An id shared between threads would lower the second number.
  ASSERT_EQ(recs.size(), 4u * 50 * 4);
  std::map<uint64_t, std::vector<const signpost::Record*>> by_id;
  // The pointers refer into `recs`, which must stay unchanged while the map is in use.
  for (const auto& r : recs) by_id[r.id].push_back(&r);
  ASSERT_EQ(by_id.size(), 4u * 50 * 2);
  // Records of different threads may interleave, but within one id the begin must precede the end
  // on the same thread.
  for (const auto& [id, pair] : by_id) {
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0]->type, Type::IntervalBegin);
    EXPECT_EQ(pair[1]->type, Type::IntervalEnd);
    EXPECT_EQ(pair[0]->name, pair[1]->name);
    EXPECT_EQ(pair[0]->thread, pair[1]->thread);
  }
}

TEST(Regions, TracingRecordsSpansWithTheirArguments) {
  auto t = tracer_with({{"KORVANE_EP_TRACE", "/tmp/t.json"}});
  // A tracing collector may hold events from the start, so the new ones are counted from here.
  size_t before = t->collector()->len();
  run_subgraph(*t, true);
  auto events = t->collector()->snapshot();
  ASSERT_EQ(events.size(), before + 2);
  // A span is recorded when it ends, so the inner evaluation precedes the subgraph that encloses
  // it.
  const auto& eval = events[before];
  const auto& sub = events[before + 1];
  EXPECT_EQ(eval.name, "mlx.eval");
  EXPECT_EQ(eval.cat, "gpu");
  EXPECT_EQ(std::get<std::string>(*eval.args->find("device")), "gpu");
  EXPECT_EQ(sub.name, "mlx.subgraph");
  EXPECT_EQ(sub.cat, "ep");
  EXPECT_EQ(std::get<uint64_t>(*sub.args->find("nodes")), 3u);
  // The evaluation lies inside the subgraph span.
  EXPECT_GE(eval.ts, sub.ts);
  EXPECT_LE(eval.ts + *eval.dur, sub.ts + *sub.dur);
  // The interval ends before the span does.
  auto recs = t->signpost_log()->records();
  ASSERT_EQ(recs.size(), 4u);
  // recs[2] is the evaluation's end; the comparison allows it one time unit beyond the span.
  EXPECT_LE(recs[2].ts, eval.ts + *eval.dur + 1);
}

TEST(Regions, EndingTwiceOrMovedEmitsOneEnd) {
  auto t = tracer_with({{"KORVANE_EP_SIGNPOST", "1"}});
  {
    // Two explicit ends and two destructors follow, one of them for the moved-from region, yet a
    // single end record may result.
    Region a = t->eval_region();
    Region b = std::move(a);
    b.end();
    b.end();
  }
  auto recs = t->signpost_log()->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].type, Type::IntervalEnd);
}

TEST(PhaseGuards, MadeOnlyWithTracingOrVerbose) {
  auto off = tracer_with({{"KORVANE_EP_SIGNPOST", "1"}});
  EXPECT_FALSE(off->begin_phase("translate").has_value());
  EXPECT_TRUE(off->with_summary([](Summary& s) { return s.phases.empty(); }));

  // Verbose: inert span, but the phase is timed into the summary.
  auto verbose = tracer_with({{"KORVANE_EP_VERBOSE", "1"}});
  // The guard ends with each pass, so the phase is counted twice under one key.
  for (int i = 0; i < 2; ++i) {
    auto g = verbose->begin_phase("compile");
    ASSERT_TRUE(g.has_value());
  }
  verbose->with_summary([](Summary& s) {
    // A failing ASSERT returns from the lambda alone, and the lambda must return void for it to
    // compile.
    ASSERT_EQ(s.phases.size(), 1u);
    EXPECT_EQ(s.phases.at("compile").count, 2u);
  });
}

TEST(PhaseGuards, TracingSpanCarriesOnlyItsSource) {
  auto t = tracer_with({{"KORVANE_EP_TRACE", "/tmp/t.json"}});
  size_t before = t->collector()->len();
  {
    auto outer = t->begin_phase("translate");
    // Destroyed before `outer`, so compile is recorded ahead of translate.
    auto inner = t->begin_phase("compile");
  }
  auto events = t->collector()->snapshot();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].name, "mlx.compile");
  EXPECT_EQ(events[before + 1].name, "mlx.translate");
  for (size_t i = before; i < events.size(); ++i) {
    EXPECT_EQ(events[i].cat, "ep.phase");
    ASSERT_TRUE(events[i].args);
    EXPECT_EQ(events[i].args->size(), 1u);
    EXPECT_TRUE(events[i].args->find("source"));
  }
  // Tracing feeds the phase summary too, not just the spans.
  t->with_summary([](Summary& s) {
    EXPECT_EQ(s.phases.at("translate").count, 1u);
    EXPECT_EQ(s.phases.at("compile").count, 1u);
  });
}

}  // namespace
}  // namespace korvane_ep::trace
