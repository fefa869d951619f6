/*
 * Checks spans, collector, clock and JSON output through the public interface. Most cases open an
 * in-memory context, let guards end by scope or by an explicit call, and then compare a snapshot
 * of the collector with the expected events. Timestamps and lane ids vary between runs, so exact
 * texts are built from the recorded values or from hand-made events. Lane numbers are shared by
 * the whole process, which is why tests compare them with each other and not with fixed numbers.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillet/chrome.h"
#include "quillet/context.h"

namespace quillet {
namespace {

// Needs an event that has args, and a string value under the key, since std::get throws for
// another type. A missing key reads as an empty string.
std::string args_text(const TraceEvent& e, std::string_view key) {
  auto* v = e.args->find(key);
  return v ? std::get<std::string>(*v) : "";
}

TEST(Span, DisabledContextRecordsNothing) {
  auto ctx = TraceContext::noop();
  EXPECT_FALSE(ctx.enabled());
  // The arguments are dropped here, because a disabled context returns a guard without state.
  auto guard = ctx.span("a", "b").with_args(Args().with("k", "v"));
  EXPECT_FALSE(guard.is_open());
}

TEST(Span, RecordsCompleteEventWithSourceReplacingCallerKey) {
  auto [ctx, collector] = TraceContext::in_memory();
  EXPECT_EQ(collector->capacity(), 1'000'000u);
  int line = 0;
  {
    // The span's source location defaults to its call site, so the call must stay on the line
    // right after this one.
    line = __LINE__ + 1;
    auto guard = ctx.span("work", "cat").with_args(Args().with("source", "mine").with("n", uint64_t{3}));
  }
  auto events = collector->snapshot();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.name, "work");
  EXPECT_EQ(e.cat, "cat");
  EXPECT_EQ(e.ph, TracePhase::X);
  EXPECT_TRUE(e.dur.has_value());
  // The scope marker belongs to instants; a complete event carries a duration instead.
  EXPECT_FALSE(e.s.has_value());
  EXPECT_EQ(e.tid, TraceContext::current_tid());
  EXPECT_EQ(args_text(e, "source"), std::string(__FILE__) + ":" + std::to_string(line));
  EXPECT_EQ(std::get<uint64_t>(*e.args->find("n")), 3u);
}

TEST(Span, NestedSpansEndInnerFirstAndEventsKeepEmissionOrder) {
  auto [ctx, collector] = TraceContext::in_memory();
  {
    auto outer = ctx.span("outer", "c");
    // Timestamps are whole microseconds, so without the pause outer and inner could share one and
    // the strict comparison at the end would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    { auto inner = ctx.span("inner", "c"); }
    auto late = ctx.span("late", "c");
    late.record();
    late.record();  // a second end does nothing
  }
  auto events = collector->snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "inner");
  EXPECT_EQ(events[1].name, "late");
  EXPECT_EQ(events[2].name, "outer");
  EXPECT_LT(events[2].ts, events[0].ts);  // stored at its end, stamped with its start
}

TEST(Span, EndingOnAnotherThreadCarriesThatThreadsLane) {
  auto [ctx, collector] = TraceContext::in_memory();
  uint64_t other_lane = 0;
  {
    auto outer = ctx.span("outer", "c");
    auto moved = ctx.span("moved", "c");
    // The guard moves into the thread, so it ends there and takes that thread's lane. The lambda
    // is mutable because record() changes the captured guard.
    std::thread t([&, g = std::move(moved)]() mutable {
      other_lane = TraceContext::current_tid();
      g.record();
    });
    // Joining before outer ends fixes the order of the two events and makes other_lane readable
    // without a race.
    t.join();
  }  // outer walks past the dead entry of "moved"
  auto events = collector->snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "moved");
  EXPECT_EQ(events[0].tid, other_lane);
  EXPECT_NE(other_lane, TraceContext::current_tid());
  EXPECT_EQ(events[1].tid, TraceContext::current_tid());
}

TEST(Span, InstantAndMetadataShapes) {
  auto [ctx, collector] = TraceContext::in_memory();
  // An empty Args and no Args are different cases: the first must print "args":{} and the second
  // no key at all.
  ctx.instant("with", "c", Args());
  ctx.instant("without", "c");
  ctx.metadata("thread_name", "lane");
  auto json = collector->to_chrome_json();
  std::string pid = std::to_string(ctx.pid());
  std::string tid = std::to_string(TraceContext::current_tid());
  // Taken separately from the JSON, but nothing is emitted in between, so both hold the same
  // timestamps.
  auto events = collector->snapshot();
  ASSERT_EQ(events.size(), 3u);
  std::string expected = "[{\"name\":\"with\",\"cat\":\"c\",\"ph\":\"i\",\"ts\":" + std::to_string(events[0].ts) +
                         ",\"pid\":" + pid + ",\"tid\":" + tid + ",\"s\":\"t\",\"args\":{}}," +
                         "{\"name\":\"without\",\"cat\":\"c\",\"ph\":\"i\",\"ts\":" + std::to_string(events[1].ts) +
                         ",\"pid\":" + pid + ",\"tid\":" + tid + ",\"s\":\"t\"}," +
                         "{\"name\":\"thread_name\",\"cat\":\"__metadata\",\"ph\":\"M\",\"ts\":0,\"pid\":" + pid +
                         ",\"tid\":" + tid + ",\"args\":{\"name\":\"lane\"}}]";
  EXPECT_EQ(json, expected);
}

TEST(Collector, DropsPastCapacityAndWarnsOnce) {
  auto collector = MemoryCollector::with_capacity(2);
  auto ctx = TraceContext::with_collector(collector);
  testing::internal::CaptureStderr();
  // The first two events fill the collector, the third prints the warning and the fourth is
  // dropped silently.
  for (int i = 0; i < 4; ++i) ctx.instant("e", "c");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(collector->len(), 2u);
  EXPECT_EQ(err,
            "quillet: MemoryCollector reached its 2 event cap; further events are being dropped. Raise it "
            "with MemoryCollector::with_capacity(n), or stream to a FileCollector for unbounded traces.\n");
}

TEST(Clock, MicrosAtOfAnAncientInstantIsZero) {
  // 100 years is 876,000 hours, about 3.2e18 ns, which still fits a signed 64-bit nanosecond
  // count. It exceeds the monotonic clock's reading, so the subtraction clamps to 0.
  auto ancient = std::chrono::steady_clock::now() - std::chrono::hours(24 * 365 * 100);
  EXPECT_EQ(TraceClock::micros_at(ancient), 0u);
  uint64_t before = TraceClock::now_micros();
  uint64_t at = TraceClock::micros_at(std::chrono::steady_clock::now());
  // Two clock reads, each truncated to whole microseconds.
  EXPECT_GE(at + 2, before);
  EXPECT_LE(at, TraceClock::now_micros() + 2);
}

TEST(Clock, LanesAreHandedOutInFirstUseOrder) {
  uint64_t a = 0, b = 0;
  // Each thread is joined before the next starts, so the two numbers are consecutive. Running them
  // together would leave their order open.
  std::thread([&] { a = thread_lane_id(); }).join();
  std::thread([&] { b = thread_lane_id(); }).join();
  EXPECT_EQ(b, a + 1);
  // Asking twice on one thread must not draw a second number.
  EXPECT_EQ(thread_lane_id(), thread_lane_id());
}

TEST(Chrome, EventLayoutAndEscapes) {
  EXPECT_EQ(chrome::to_chrome_json({}), "[]");
  TraceEvent e;
  // Covers a quote, a backslash, the short escapes, a control character without one, and a
  // two-byte character that passes through unchanged. The slash after \x01 is no hex digit, so it
  // ends that escape.
  e.name = "q\"b\\n\nt\t\x01/é";
  e.cat = "op";
  e.ts = 5;
  e.dur = 7;
  e.pid = 1;
  e.tid = 2;
  // Keys come out sorted whatever order they went in.
  e.args = Args().with("shape_key", "k").with("path", "eager").with("nodes", uint64_t{2}).with("cache", "n/a")
               .with("optimized", false);
  TraceEvent bad;
  // 0xFF can never start a UTF-8 sequence, so it must come out as U+FFFD. The fields left unset
  // show that cat prints as an empty string, while dur, s and args disappear.
  bad.name = "\xff";
  bad.ph = TracePhase::M;
  EXPECT_EQ(chrome::to_chrome_json({e, bad}),
            "[{\"name\":\"q\\\"b\\\\n\\nt\\t\\u0001/é\",\"cat\":\"op\",\"ph\":\"X\",\"ts\":5,\"dur\":7,\"pid\":1,"
            "\"tid\":2,\"args\":{\"cache\":\"n/a\",\"nodes\":2,\"optimized\":false,\"path\":\"eager\","
            "\"shape_key\":\"k\"}},"
            "{\"name\":\"\xEF\xBF\xBD\",\"cat\":\"\",\"ph\":\"M\",\"ts\":0,\"pid\":0,\"tid\":0}]");
}

}  // namespace
}  // namespace quillet
