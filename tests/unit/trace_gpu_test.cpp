/*
 * Checks GPU counters from the loading of symbols up to the samples a tracer keeps. A fake loader
 * hands out the functions in kSymbols, which work on the FakeIoReport that `IO` points to, so a
 * test steers them by changing its fields and then reads back deltas, releases and opened paths.
 * GpuUtil is tested directly first, then through MlxTracer together with a fake Metal device. The
 * tests outside the fixture use the system's platform table or the text helpers alone.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>

#include "trace_fakes.h"
#include "trace/ioreport.h"
#include "trace/tracer.h"

namespace korvane_ep::trace {
namespace {

using ioreport::CFRef;
using ioreport::GpuUtil;

// A fake CoreFoundation and IOReport: strings, samples and deltas are
// objects owned by the fake; releases are counted per object.
struct FakeStr {
  std::string text;
};
struct FakeChannel {
  FakeStr group, name;
  // Pairs of state name and residency; the position in the vector is the index the state functions
  // take.
  std::vector<std::pair<FakeStr, int64_t>> states;
};
struct FakeSample {
  int serial;
};
struct FakeDelta {
  std::vector<FakeChannel> channels;
};

// Nothing is freed on release, so a double release shows up as a count of 2 and objects stay
// readable afterwards. Assigning a new FakeIoReport resets counts and flags but keeps the address
// in `IO` valid.
struct FakeIoReport {
  std::set<std::string> libraries = {"/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                                     "/usr/lib/libIOReport.dylib"};
  std::set<std::string> missing_symbols;
  std::vector<FakeChannel> channels;  // what the next delta holds
  bool fail_sample = false, fail_delta = false, fail_subscription = false;
  std::vector<std::pair<int, int>> deltas;  // (earlier, later) sample serials
  std::map<CFRef, int> released;
  // Handles are addresses of elements, and a deque keeps these valid while it grows at the end; a
  // vector would move them.
  std::deque<FakeStr> strings;
  std::deque<FakeSample> samples;
  std::deque<FakeDelta> delta_objs;
  // Their addresses serve as handles; the values are not used.
  int dict = 0, subscription = 0;
  int serial = 0;
  std::vector<std::string> opened;
};

// The fakes are plain functions without a context argument, so they find their state here. It must
// be set whenever one runs, including releases made while a GpuUtil is destroyed.
FakeIoReport* IO = nullptr;

CFRef fake_create_string(CFRef, const char* text, uint32_t) { return &IO->strings.emplace_back(FakeStr{text}); }
// The terminating NUL needs room too: 127 bytes fit a buffer of 128, while 128 bytes are refused
// with 0 and the buffer is left alone.
unsigned char fake_get_cstring(CFRef s, char* buf, long size, uint32_t encoding) {
  const auto& t = static_cast<const FakeStr*>(s)->text;
  if (encoding != ioreport::kCFStringEncodingUTF8 || static_cast<long>(t.size()) + 1 > size) return 0;
  std::copy(t.begin(), t.end(), buf);
  buf[t.size()] = 0;
  return 1;
}
void fake_release(CFRef r) { IO->released[r] += 1; }
CFRef fake_copy_channels(CFRef group, CFRef, uint64_t, uint64_t, uint64_t) {
  return static_cast<const FakeStr*>(group)->text == "GPU Stats" ? &IO->dict : nullptr;
}
// Comparing the handle with `dict` makes a wrong channels argument fail the subscription.
CFRef fake_subscribe(CFRef, CFRef channels, CFRef*, uint64_t, CFRef) {
  return IO->fail_subscription || channels != &IO->dict ? nullptr : &IO->subscription;
}
CFRef fake_create_samples(CFRef sub, CFRef channels, CFRef) {
  // A failed sample uses up no serial, so serials number the successful samples from 1.
  if (IO->fail_sample || sub != &IO->subscription || channels != &IO->dict) return nullptr;
  return &IO->samples.emplace_back(FakeSample{++IO->serial});
}
CFRef fake_create_delta(CFRef a, CFRef b, CFRef) {
  // Recorded before the failure check, so a refused delta still appears in the list.
  IO->deltas.emplace_back(static_cast<const FakeSample*>(a)->serial, static_cast<const FakeSample*>(b)->serial);
  if (IO->fail_delta) return nullptr;
  // The delta copies the channels as they are now; later changes affect later deltas.
  return &IO->delta_objs.emplace_back(FakeDelta{IO->channels});
}
void fake_iterate(CFRef delta, const ioreport::Block* block) {
  // A block's function takes the block itself as its first argument, followed by the declared
  // ones. The channel's address is its handle and is valid as long as the delta object.
  for (const auto& ch : static_cast<const FakeDelta*>(delta)->channels) block->invoke(block, &ch);
}
const FakeChannel& chan(CFRef c) { return *static_cast<const FakeChannel*>(c); }
CFRef fake_group(CFRef c) { return &chan(c).group; }
CFRef fake_name(CFRef c) { return &chan(c).name; }
int32_t fake_count(CFRef c) { return static_cast<int32_t>(chan(c).states.size()); }
// `at` throws on an index outside the states, so a caller running past the count does not go
// unnoticed.
CFRef fake_state_name(CFRef c, int32_t i) { return &chan(c).states.at(i).first; }
int64_t fake_residency(CFRef c, int32_t i) { return chan(c).states.at(i).second; }

// Also the list of required symbols: the set-up test removes these one at a time.
const std::map<std::string, void*> kSymbols = {
    {"CFStringCreateWithCString", reinterpret_cast<void*>(&fake_create_string)},
    {"CFStringGetCString", reinterpret_cast<void*>(&fake_get_cstring)},
    {"CFRelease", reinterpret_cast<void*>(&fake_release)},
    {"IOReportCopyChannelsInGroup", reinterpret_cast<void*>(&fake_copy_channels)},
    {"IOReportCreateSubscription", reinterpret_cast<void*>(&fake_subscribe)},
    {"IOReportCreateSamples", reinterpret_cast<void*>(&fake_create_samples)},
    {"IOReportCreateSamplesDelta", reinterpret_cast<void*>(&fake_create_delta)},
    {"IOReportIterate", reinterpret_cast<void*>(&fake_iterate)},
    {"IOReportChannelGetGroup", reinterpret_cast<void*>(&fake_group)},
    {"IOReportChannelGetChannelName", reinterpret_cast<void*>(&fake_name)},
    {"IOReportStateGetCount", reinterpret_cast<void*>(&fake_count)},
    {"IOReportStateGetNameForIndex", reinterpret_cast<void*>(&fake_state_name)},
    {"IOReportStateGetResidency", reinterpret_cast<void*>(&fake_residency)},
};

// The lambdas capture nothing and look at `IO` when called, so a loader follows whatever the test
// has set up by then.
LibraryLoader fake_loader() {
  LibraryLoader l;
  l.open = [](const char* path) -> void* {
    // Noted before the lookup, so failed attempts count as well; the tracing-off test relies on
    // this.
    IO->opened.emplace_back(path);
    auto it = IO->libraries.find(path);
    // The element's address is merely a non-null handle. The cast drops the const of set elements
    // to match void*, and nothing writes through it.
    return it == IO->libraries.end() ? nullptr : const_cast<std::string*>(&*it);
  };
  // The library handle is ignored: a symbol is found whichever library is asked.
  l.symbol = [](void*, const char* name) -> void* {
    if (IO->missing_symbols.contains(name)) return nullptr;
    auto it = kSymbols.find(name);
    return it == kSymbols.end() ? nullptr : it->second;
  };
  return l;
}

FakeChannel gpuph(std::vector<std::pair<FakeStr, int64_t>> states) {
  return FakeChannel{{"GPU Stats"}, {"GPUPH"}, std::move(states)};
}

class GpuTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture object and with it a fresh `io`.
  void SetUp() override { IO = &io; }
  void TearDown() override { IO = nullptr; }

  // A tracing tracer over the fake IOReport and a device of the given sizes.
  std::unique_ptr<MlxTracer> tracer(bool with_device = true, bool tracing = true) {
    Platform p = Platform::system();
    p.libraries = fake_loader();
    // The address of `device` is the device handle. The size functions check for it and read their
    // fields at each call.
    p.metal.create_system_default_device = [this, with_device]() -> void* { return with_device ? &device : nullptr; };
    p.metal.current_allocated_size = [this](void* d) { return d == &device ? allocated : 0; };
    p.metal.recommended_max_working_set_size = [this](void* d) { return d == &device ? working_set : 0; };
    testing::Env env;
    // Setting a trace path is what switches tracing on.
    if (tracing) env["KORVANE_EP_TRACE"] = "/tmp/t.json";
    return MlxTracer::from_switches(testing::switches_of(env), std::move(p));
  }

  static std::vector<CounterSample> samples(MlxTracer& t) {
    // Returns a copy, so the checks run on data that later sampling cannot change.
    return t.with_counter_samples([](const std::vector<CounterSample>& s) { return s; });
  }

  FakeIoReport io;
  int device = 0;
  uint64_t allocated = 512;
  uint64_t working_set = 2048;
};

TEST_F(GpuTest, UtilisationAccumulatesGpuphResidencies) {
  // Does not fit the 128-byte buffer. Appended, not concatenated: g++ 12 warns
  // falsely of an overflow on `std::string(130, 'x') + "IDLE"`.
  std::string long_idle(130, 'x');
  // If the name could be read, its 40 would count as idle and the result would be 60%; unreadable,
  // it counts as busy and gives 100%.
  long_idle += "IDLE";
  struct Case {
    const char* what;
    std::vector<FakeChannel> channels;
    // Empty when no residency was found, which differs from 0% for a GPU that was idle throughout.
    std::optional<double> util;
  };
  // The result is the non-idle share of the summed residencies. In the first case 30 + 10 of 100
  // are idle, giving 60%; in the second 50 of 200 over two channels, giving 75%.
  const Case cases[] = {
      {"idle, lower-case down and busy states",
       {gpuph({{{"GPU_IDLE"}, 30}, {{"powered down"}, 10}, {{"ACTIVE"}, 60}})}, 60.0},
      {"off counts as idle; channels add up",
       {gpuph({{{"OFF"}, 50}, {{"ON"}, 50}}), gpuph({{{"busy"}, 100}})}, 75.0},
      {"GPUPH in another group", {FakeChannel{{"CPU Stats"}, {"GPUPH"}, {{{"ACTIVE"}, 10}}}}, std::nullopt},
      {"another GPU Stats channel", {FakeChannel{{"GPU Stats"}, {"GPUPH2"}, {{{"ACTIVE"}, 10}}}}, std::nullopt},
      {"no states", {gpuph({})}, std::nullopt},
      {"no channel at all", {}, std::nullopt},
      {"all idle", {gpuph({{{"Idle"}, 5}})}, 0.0},
      {"a name too long to read is not idle", {gpuph({{{long_idle}, 40}, {{"ACTIVE"}, 60}})}, 100.0},
  };
  auto util = GpuUtil::create(fake_loader());
  ASSERT_TRUE(util.has_value());
  for (const auto& c : cases) {
    // The next delta takes these channels, so one GpuUtil can serve the whole table.
    io.channels = c.channels;
    auto got = util->sample();
    ASSERT_EQ(got.has_value(), c.util.has_value()) << c.what;
    if (got) EXPECT_DOUBLE_EQ(*got, *c.util) << c.what;
  }
}

TEST_F(GpuTest, EachSampleMeasuresFromThePreviousOne) {
  io.channels = {gpuph({{{"ACTIVE"}, 1}})};
  auto util = GpuUtil::create(fake_loader());
  ASSERT_TRUE(util.has_value());
  ASSERT_EQ(io.serial, 1);  // the first sample is taken at set-up
  const FakeSample* first = &io.samples[0];

  // Takes sample 2, measures from 1 to 2 and then lets sample 1 go.
  EXPECT_TRUE(util->sample());
  EXPECT_EQ(io.deltas.back(), std::make_pair(1, 2));
  EXPECT_EQ(io.released[first], 1);
  EXPECT_EQ(io.released[&io.delta_objs.back()], 1);

  // A failed sample keeps the previous one.
  io.fail_sample = true;
  EXPECT_FALSE(util->sample());
  io.fail_sample = false;
  // Without a new sample no delta is requested, and sample 2 remains the starting point for the
  // next call.
  EXPECT_EQ(io.deltas.size(), 1u);
  EXPECT_TRUE(util->sample());
  EXPECT_EQ(io.deltas.back(), std::make_pair(2, 3));

  // A failed delta still replaces it.
  io.fail_delta = true;
  // Sample 4 was taken before the delta from 3 to 4 failed. It still becomes the starting point,
  // so the next delta runs from 4 to 5.
  EXPECT_FALSE(util->sample());
  io.fail_delta = false;
  EXPECT_TRUE(util->sample());
  EXPECT_EQ(io.deltas.back(), std::make_pair(4, 5));
  // Index 3 holds serial 4, released once sample 5 has replaced it.
  EXPECT_EQ(io.released[&io.samples[3]], 1);
}

TEST_F(GpuTest, SetUpNeedsEveryLibrarySymbolAndSubscription) {
  EXPECT_TRUE(GpuUtil::create(fake_loader()));

  // The private framework serves when the dylib is missing.
  io.libraries = {"/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                  "/System/Library/PrivateFrameworks/IOReport.framework/IOReport"};
  EXPECT_TRUE(GpuUtil::create(fake_loader()));

  // IOReport can still be opened here, so the missing CoreFoundation alone must stop the set-up.
  io.libraries.erase("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
  EXPECT_FALSE(GpuUtil::create(fake_loader()));
  io = FakeIoReport{};

  for (const auto& [name, fn] : kSymbols) {
    // Replaces the previous entry, so exactly one symbol is missing per round.
    io.missing_symbols = {name};
    EXPECT_FALSE(GpuUtil::create(fake_loader())) << name;
  }
  io.missing_symbols.clear();

  io.fail_subscription = true;
  // `dict` has kept its address through the earlier attempts, so their releases would add to the
  // count below.
  io.released.clear();
  EXPECT_FALSE(GpuUtil::create(fake_loader()));
  EXPECT_EQ(io.released[&io.dict], 1);  // the channels go with the failure
  io.fail_subscription = false;
  // Set-up includes a first sample, and its failure makes the set-up fail as well.
  io.fail_sample = true;
  EXPECT_FALSE(GpuUtil::create(fake_loader()));
}

TEST_F(GpuTest, TracerWritesMemoryAndUtilisationWithOneTimestamp) {
  // Expected values: 75 of 100 residency is busy, giving 75%, and 512 of 2048 bytes are allocated,
  // giving 25%.
  io.channels = {gpuph({{{"IDLE"}, 25}, {{"ACTIVE"}, 75}})};
  auto t = tracer();
  ASSERT_TRUE(t->has_metal_device());
  ASSERT_TRUE(t->has_gpu_sampler());
  t->sample_gpu_counters();
  auto s = samples(*t);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "mlx.gpu_mem_bytes");
  EXPECT_EQ(s[0].series, "bytes");
  EXPECT_EQ(s[0].value, 512.0);
  EXPECT_EQ(s[1].name, "mlx.gpu_mem_pct");
  EXPECT_EQ(s[1].series, "pct");
  EXPECT_EQ(s[1].value, 25.0);
  EXPECT_EQ(s[2].name, "mlx.gpu_util_pct");
  EXPECT_EQ(s[2].value, 75.0);
  EXPECT_EQ(s[0].ts, s[1].ts);
  EXPECT_EQ(s[1].ts, s[2].ts);

  // No matching channel: memory only.
  io.channels.clear();
  t->sample_gpu_counters();
  // The second call adds the two memory counters to the three samples already kept.
  EXPECT_EQ(samples(*t).size(), 5u);
}

TEST_F(GpuTest, MissingPiecesLeaveTheirCountersOut) {
  // With a working set of 0 there is nothing to divide by, so the percentage is left out and the
  // byte count stays.
  working_set = 0;
  io.libraries.clear();  // no IOReport: memory counters still come
  auto t = tracer();
  EXPECT_FALSE(t->has_gpu_sampler());
  t->sample_gpu_counters();
  auto s = samples(*t);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "mlx.gpu_mem_bytes");

  // Without a device nothing is written, utilisation included.
  io = FakeIoReport{};
  io.channels = {gpuph({{{"ACTIVE"}, 1}})};
  auto no_device = tracer(false);
  // The sampler is created independently of the device; it is the sampling call that writes
  // nothing without one.
  EXPECT_TRUE(no_device->has_gpu_sampler());
  no_device->sample_gpu_counters();
  EXPECT_TRUE(samples(*no_device).empty());

  // Tracing off: no device, no sampler, the libraries are never opened.
  io = FakeIoReport{};
  auto off = tracer(true, false);
  EXPECT_FALSE(off->has_metal_device());
  EXPECT_FALSE(off->has_gpu_sampler());
  EXPECT_TRUE(io.opened.empty());
  off->sample_gpu_counters();
  EXPECT_TRUE(samples(*off).empty());
}

TEST(GpuPlatform, ThisMachineHasNoDeviceAndNoIoReport) {
  auto t = MlxTracer::from_switches(testing::switches_of({{"KORVANE_EP_TRACE", "/tmp/t.json"}}));
  EXPECT_FALSE(t->has_metal_device());
  EXPECT_FALSE(t->has_gpu_sampler());
  t->sample_gpu_counters();
  EXPECT_TRUE(t->with_counter_samples([](const auto& s) { return s.empty(); }));
}

TEST(IoReportText, CfStringsThroughAFixedBuffer) {
  // With its NUL, the first string exactly fills a buffer of 128 bytes. The literal of `broken` is
  // split because a hex escape takes in every hex digit after it, and "c" is one.
  FakeStr fits{std::string(127, 'a')}, too_long{std::string(128, 'a')}, broken{"ab\xff" "c\xe2\x82"};
  EXPECT_EQ(ioreport::cfstr_to_string(nullptr, &fake_get_cstring), "");
  EXPECT_EQ(ioreport::cfstr_to_string(&fits, &fake_get_cstring), fits.text);
  EXPECT_EQ(ioreport::cfstr_to_string(&too_long, &fake_get_cstring), "");
  // The stray 0xFF becomes one replacement character, and the two bytes of a cut-off three-byte
  // sequence together become one.
  EXPECT_EQ(ioreport::cfstr_to_string(&broken, &fake_get_cstring), "ab\uFFFDc\uFFFD");
  // 0xA0 may not follow 0xED in UTF-8, so the three bytes are replaced one by one.
  EXPECT_EQ(ioreport::utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  // A valid four-byte sequence passes unchanged.
  EXPECT_EQ(ioreport::utf8_lossy("\xf0\x9f\x98\x80"), "\U0001F600");
}

}  // namespace
}  // namespace korvane_ep::trace
