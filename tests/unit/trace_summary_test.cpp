/*
 * Tests the reports made when a session ends and the trace file written with them. The report
 * functions are first called directly on hand-made timings and summaries. The fixture then records
 * a small session in a tracer and passes the summary copied at its start, with the provider's
 * claims, to provider_teardown. The log lines, the JSON file and the contents of a temporary
 * directory show the outcome, including exports that fail.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "trace_fakes.h"
#include "trace/summary.h"
#include "trace/tracer.h"

namespace korvane_ep::trace {
namespace {

using logging::Level;
namespace fs = std::filesystem;

// Returns an empty string if the file cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SlowestOps, KeepsTenOfFifteenWithTotalsOverAll) {
  std::vector<std::pair<std::string, OpTiming>> timings;
  // Operator i takes 100 * i us in i calls, so these fifteen add up to 12000 us; the tied entry
  // below brings the total to 13400.
  for (int i = 1; i <= 15; ++i) timings.push_back({fmt::format("Op{:02}", i), OpTiming{uint64_t(i) * 100, uint64_t(i)}});
  timings.push_back({"AVeryLongOperatorTypeName", OpTiming{1400, 2}});  // ties Op14, comes later
  auto r = slowest_ops_report(timings);
  ASSERT_TRUE(r);
  const char* kind = "build-time (fusion intact; per-kernel GPU detail: KORVANE_EP_GPU_CAPTURE)";
  std::string want = fmt::format("slowest ops ({}), total 13400 us across 10 op-type(s):\n", kind);
  // Shares are taken of the total over all sixteen entries: 1500 / 13400 is 11.2%. The heading
  // counts the ten rows shown.
  want += "   1. Op15                       1500 us   11.2%  (15 call(s))\n";
  want += "   2. Op14                       1400 us   10.4%  (14 call(s))\n";
  // A name wider than its column is printed whole and pushes the rest of the row to the right.
  want += "   3. AVeryLongOperatorTypeName       1400 us   10.4%  (2 call(s))\n";
  // Ranks 4 to 10 go to Op13 down to Op07.
  for (int i = 13, rank = 4; rank <= 10; --i, ++rank) {
    // 100 * i us of 13400 us, as a percentage, is i * 100 / 134.
    want += fmt::format("  {:>2}. Op{:02}                 {:>10} us  {:>5.1f}%  ({} call(s))\n", rank, i, i * 100,
                        i * 100 / 134.0, i);
  }
  EXPECT_EQ(r->text, want);
  // One argument per row shown, plus the timing kind and the total.
  EXPECT_EQ(r->args.size(), 12u);
  EXPECT_EQ(std::get<std::string>(*r->args.find("timing_kind")), kind);
  EXPECT_EQ(std::get<uint64_t>(*r->args.find("total_us")), 13400u);
  EXPECT_EQ(std::get<std::string>(*r->args.find("01_Op15")), "1500us 11.2% x15");
  EXPECT_EQ(std::get<std::string>(*r->args.find("03_AVeryLongOperatorTypeName")), "1400us 10.4% x2");
  EXPECT_EQ(std::get<std::string>(*r->args.find("10_Op07")), "700us 5.2% x7");

  // Without timings there is no report at all.
  EXPECT_FALSE(slowest_ops_report({}));
  // A zero total divides by one.
  auto zero = slowest_ops_report({{"Add", OpTiming{0, 3}}});
  EXPECT_NE(zero->text.find("  0.0%  (3 call(s))"), std::string::npos);
}

Summary rich_summary() {
  Summary s;
  s.get_capability_calls = 2;
  s.claimed_nodes = 7;
  s.total_nodes = 9;
  s.fused_subgraphs = 3;
  s.unclaimed["Cast@1"] = {2, "Cast to STRING"};
  // An empty reason is printed as "no MLX handler / opset".
  s.unclaimed["Foo@com.x"] = {1, ""};
  // In the order decode, prefill, general, eager, as the compute line prints them.
  s.path_counts = {1, 2, 3, 4};
  s.cache_hits = 5;
  s.cache_misses = 6;
  s.cache_retraces = 7;
  s.managed_wraps = 4;
  s.managed_wraps_aligned = 1;
  // 1572864 bytes, printed as 1.50 MiB.
  s.managed_wrap_bytes = 3 * 1048576 / 2;
  s.copy_wraps = 2;
  s.copy_wrap_bytes = 1048576;
  s.delta_copyouts = 1;
  s.delta_copyout_bytes = 524288;
  s.full_copyouts = 2;
  s.full_copyout_bytes = 2 * 1048576;
  // Total microseconds, then the number of runs. The text lists phases by name, so copy comes
  // first although it is added last.
  s.phases["translate"] = {10, 1};
  s.phases["eval"] = {200, 2};
  s.phases["copy"] = {3, 3};
  return s;
}

TEST(SessionSummary, TextLineByLine) {
  auto text = session_summary_text(rich_summary());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "===== Korvane EP session summary =====\n"
            "  claim:   7/9 nodes claimed (77.8%) across 3 fused subgraph(s), 2 GetCapability call(s)\n"
            "           unclaimed (\u2192 CPU):\n"
            "             - Cast@1 x2: Cast to STRING\n"
            "             - Foo@com.x x1: no MLX handler / opset\n"
            "  compute: decode=1 prefill=2 general=3 eager=4  (cache: 5 HIT / 6 MISS / 7 RETRACE)\n"
            "  memory:  managed-wrap 4 (1 zero-copy aligned), 1.50 MiB borrowed; copy-wrap 2, 1.00 MiB\n"
            "           copy-out: delta 1 (0.50 MiB) vs full 2 (2.00 MiB)\n"
            "  timing:  copy=3us (x3), eval=200us (x2), translate=10us (x1)\n"
            "===================================");

  auto args = session_summary_args(rich_summary());
  // Kept as text with one decimal and without the percent sign: 7 of 9 gives 77.8.
  EXPECT_EQ(std::get<std::string>(*args.find("claim_pct")), "77.8");
  EXPECT_EQ(std::get<uint64_t>(*args.find("path_eager")), 4u);
  EXPECT_EQ(std::get<uint64_t>(*args.find("managed_wrap_aligned")), 1u);
  EXPECT_EQ(args.size(), 15u);
}

TEST(SessionSummary, EmptyPartsAndUnclaimedCap) {
  Summary none;
  EXPECT_FALSE(session_summary_text(none));

  // Compute alone is enough; no unclaimed or timing lines; 0 nodes claim 0%.
  Summary compute_only;
  // Index 3 is the eager path.
  compute_only.path_counts[3] = 1;
  auto text = session_summary_text(compute_only);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("0/0 nodes claimed (0.0%)"), std::string::npos);
  EXPECT_EQ(text->find("unclaimed"), std::string::npos);
  EXPECT_EQ(text->find("timing"), std::string::npos);

  // Nine keys: the smallest count, and among equal counts the last key, drops.
  Summary nine;
  nine.get_capability_calls = 1;
  // K0 and K1 get count 1, K2 to K8 count 5. Sorted by count and then key, K0 is eighth and K1
  // ninth, so K1 is the one cut.
  for (int i = 0; i < 9; ++i) nine.unclaimed[fmt::format("K{}", i)] = {i < 2 ? 1u : 5u, "r"};
  text = session_summary_text(nine);
  EXPECT_NE(text->find("- K0 x1: r\n"), std::string::npos);
  EXPECT_EQ(text->find("- K1 x1"), std::string::npos);
  EXPECT_LT(text->find("- K8 x5"), text->find("- K0 x1"));
  size_t lines = 0;
  for (size_t p = text->find("             - "); p != std::string::npos; p = text->find("             - ", p + 1)) ++lines;
  EXPECT_EQ(lines, 8u);
}

class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir = fs::temp_directory_path() / fmt::format("korvane-trace-test-{}-{}", getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<MlxTracer> tracer(const testing::Env& env) {
    return MlxTracer::from_switches(testing::switches_of(env), testing::platform_logging_to(log));
  }

  // Some of what a session records; its claims are the provider's own.
  void record_session(MlxTracer& t) {
    // The tracer's summary keeps growing across sessions, so this copy marks where the session
    // begins. It must be taken before anything is recorded, or that work would be missing from the
    // session's report.
    at_start = t.with_summary([](const Summary& s) { return s; });
    claims = Summary{};
    claims.get_capability_calls = 1;
    claims.claimed_nodes = 2;
    claims.total_nodes = 2;
    struct Node {
      std::string op_type = "Add", domain, name = "add0";
      uint64_t node_index = 0;
    } node;
    std::vector<Node> nodes{node};
    t.record_op_meta(node, std::chrono::steady_clock::now(), std::chrono::microseconds(5), "[2]", "[2];[2]",
                     "float32", 2, 8);
    // Adds one to the eager count that the compute line shows.
    t.record_compute_path(kEager, kNotApplicable, "", 1, nodes);
    t.record_phase("eval", std::chrono::microseconds(7));
  }

  // Uses what the latest record_session left behind; before the first one both summaries are
  // empty.
  void teardown(MlxTracer& t) { t.provider_teardown(at_start, claims); }

  Summary at_start, claims;
  fs::path dir;
  std::shared_ptr<testing::LogLines> log = std::make_shared<testing::LogLines>();
};

TEST_F(TeardownTest, WritesTheWholeTraceAndReportsEachSession) {
  fs::path path = dir / "t.json";
  auto t = tracer({{"KORVANE_EP_TRACE", path.string()}});
  teardown(*t);  // nothing yet: no reports, but the file is written
  auto first = nlohmann::json::parse(slurp(path));
  // The single event names the process, which is why the log line speaks of one span event.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["name"], "process_name");
  EXPECT_EQ(first[0]["args"]["name"], "korvane-ep");
  EXPECT_EQ(log->at(Level::Info),
            std::vector<std::string>{fmt::format("wrote MLX trace (1 span event(s), 0 counter sample(s)) to {}", path.string())});

  // Two sessions share one tracer, which separates totals per process from totals per session.
  for (int provider = 1; provider <= 2; ++provider) {
    log->lines.clear();
    record_session(*t);
    teardown(*t);
    auto info = log->at(Level::Info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_TRUE(info[0].starts_with("slowest ops ("));
    // Add is recorded once per session and its timings accumulate, so the second report shows two
    // calls.
    EXPECT_NE(info[0].find(fmt::format("({} call(s))", provider)), std::string::npos);
    // The slowest operators cover the process; the summary the session alone.
    EXPECT_NE(info[1].find("2/2 nodes claimed (100.0%) across 0 fused subgraph(s), 1 GetCapability call(s)"),
              std::string::npos);
    EXPECT_NE(info[1].find("eager=1 "), std::string::npos);
    EXPECT_NE(info[1].find("eval=7us (x1)"), std::string::npos) << info[1];
    // Read after the teardown, so the numbers include the report instants, which the file and its
    // log line must contain as well.
    size_t events = t->collector()->len();
    size_t samples = t->with_counter_samples([](const auto& s) { return s.size(); });
    EXPECT_EQ(info[2], fmt::format("wrote MLX trace ({} span event(s), {} counter sample(s)) to {}", events, samples,
                                   path.string()));
    auto json = nlohmann::json::parse(slurp(path));
    // Events and counter samples share one flat array.
    ASSERT_EQ(json.size(), events + samples);
    int slowest = 0, summaries = 0;
    for (const auto& e : json) {
      // A comparison adds 1 when true and 0 otherwise.
      slowest += e["name"] == "mlx.slowest_ops";
      summaries += e["name"] == "mlx.session_summary";
    }
    // Each export writes the whole trace again, so the instants of the first session are still
    // there after the second.
    EXPECT_EQ(slowest, provider);
    EXPECT_EQ(summaries, provider);
    // Counter samples come after the events.
    EXPECT_EQ(json.back()["cat"], "gpu_counter");
  }
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(TeardownTest, UnwritablePathIsOneErrorLine) {
  // The directory "missing" is not created, so the file cannot be opened.
  std::string path = (dir / "missing" / "t.json").string();
  auto t = tracer({{"KORVANE_EP_TRACE", path}});
  record_session(*t);
  teardown(*t);
  EXPECT_EQ(log->at(Level::Error),
            std::vector<std::string>{fmt::format("trace export to {} failed: No such file or directory", path)});
  EXPECT_EQ(log->at(Level::Info).size(), 2u);  // both reports still ran
}

TEST_F(TeardownTest, FailedWriteKeepsThePreviousTrace) {
  fs::path path = dir / "t.json";
  auto t = tracer({{"KORVANE_EP_TRACE", path.string()}});
  teardown(*t);
  std::string before = slurp(path);
  // Makes the next trace far larger than the limit set below.
  for (int i = 0; i < 200; ++i) record_session(*t);

  // Let the write fail part-way: files may not grow past a few hundred bytes.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Lowering the soft limit alone allows it to be raised again without privileges. SIGXFSZ is
  // ignored because by default it would end the process; ignored, the oversized write returns an
  // error.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  t->export_trace();
  // The limit applies to the whole process, so it is lifted before the checks, whose output may go
  // to a file.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_EQ(log->at(Level::Error).size(), 1u);
  EXPECT_TRUE(log->at(Level::Error)[0].starts_with(fmt::format("trace export to {} failed: ", path.string())));
  // A failed export must leave the earlier file byte for byte as it was.
  EXPECT_EQ(slurp(path), before);
  // The partly written temporary file must be gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(TeardownTest, VerboseLogsOnlyTheSummary) {
  auto t = tracer({{"KORVANE_EP_VERBOSE", "1"}});
  record_session(*t);
  teardown(*t);
  auto info = log->at(Level::Info);
  // Without a trace path there is no slowest-operator report and no export line.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("===== Korvane EP session summary =====\n"));
  EXPECT_FALSE(t->collector());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(TeardownTest, QuietLoggerStillRecordsTheInstants) {
  // Info is now disabled, while Warn and Error would still be kept.
  log->filter = Level::Warn;
  fs::path path = dir / "t.json";
  auto t = tracer({{"KORVANE_EP_TRACE", path.string()}});
  record_session(*t);
  teardown(*t);
  // The fake log function keeps whatever it is given, so an empty list shows that the level was
  // checked before logging.
  EXPECT_TRUE(log->lines.empty());
  auto json = nlohmann::json::parse(slurp(path));
  std::set<std::string> names;
  for (const auto& e : json) names.insert(e["name"]);
  EXPECT_TRUE(names.contains("mlx.slowest_ops"));
  EXPECT_TRUE(names.contains("mlx.session_summary"));
}

}  // namespace
}  // namespace korvane_ep::trace
