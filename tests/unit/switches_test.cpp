/*
 * Drives the environment switches through the real process environment: first the basic reading
 * rules, then the parsers of switches that carry a value. Each case sets a variable, reads it
 * through the code under test and leaves it unset. The environment, the record of warnings already
 * given and stderr are shared by the whole process, so cases must run one after another.
 */
#include "lib/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bindings/mlx_cache.h"
#include "engine/memory_budget.h"
#include "ep/layer_partition.h"
#include "logging/logger.h"
#include "trace/tracer.h"

using namespace korvane_ep;

namespace {

// An empty value counts as present but not set. Only the exact string "0" switches off, so "00" is
// set, and only the exact string "1" is one, so "1 " with its trailing space is not.
TEST(Switches, EachReadingRuleOverOneVariable) {
  constexpr const char* kName = "KORVANE_EP_TEST_SWITCH";
  struct Case {
    const char* value;  // null: unset
    bool set, present, one;
  };
  const Case cases[] = {
      {nullptr, false, false, false}, {"", false, true, false},  {"0", false, true, false},
      {"1", true, true, true},        {"00", true, true, false}, {"yes", true, true, false},
      {"1 ", true, true, false},
  };
  for (const Case& c : cases) {
    // setenv needs a real string, so the null case removes the variable, which also clears the
    // value left by the previous case.
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    const char* label = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(env_switch_set(kName), c.set) << label;
    EXPECT_EQ(env_present(kName), c.present) << label;
    EXPECT_EQ(env_is_one(kName), c.one) << label;
    EXPECT_EQ(env_value(kName) != nullptr, c.present) << label;
  }
  unsetenv(kName);
}

// Every switch that carries a value: a malformed value keeps the switch's
// default and logs one Warning naming the switch and the value; the accepted
// forms log nothing.
TEST(Switches, MalformedValuesWarnAndKeepTheDefault) {
  using Read = std::function<std::string()>;
  const char* budget = kMemoryBudgetSwitch;
  // Cleared first, so that a value inherited from the shell is not recorded as the default.
  unsetenv(budget);
  const std::string default_budget = std::to_string(memory_budget());
  Read read_budget = [] { return std::to_string(memory_budget()); };
  // An empty result becomes the word "default", which keeps it apart from "0", a valid value for
  // this switch.
  Read read_cache = [] {
    auto mib = env_decimal_u64(mlx_cache::kSwitch, "a decimal number of MiB");
    return mib ? std::to_string(*mib) : std::string("default");
  };
  Read read_layers = [] {
    auto n = ep::layers_per_part(env_value("KORVANE_EP_LAYER_PARTITIONS"), 30);
    return n ? std::to_string(*n) : std::string("uncut");
  };
  Read read_capture = [] {
    return std::to_string(trace::Switches::read(env_value).capture_eval_index);
  };
  struct Case {
    const char* name;
    const char* value;
    const Read* read;
    std::string want;
    bool warns;
  };
  // The budget rejects 0 and surrounding spaces, while the layer and capture switches trim spaces.
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold.
  const Case cases[] = {
      {budget, "4096", &read_budget, "4096", false},
      {budget, "+4096", &read_budget, "4096", false},
      {budget, "4GB", &read_budget, default_budget, true},
      {budget, "1e9", &read_budget, default_budget, true},
      {budget, "-1", &read_budget, default_budget, true},
      {budget, "0x1000", &read_budget, default_budget, true},
      {budget, "0", &read_budget, default_budget, true},
      {budget, "", &read_budget, default_budget, true},
      {budget, " 4096", &read_budget, default_budget, true},
      {budget, "18446744073709551616", &read_budget, default_budget, true},
      {mlx_cache::kSwitch, "0", &read_cache, "0", false},
      {mlx_cache::kSwitch, "512MB", &read_cache, "default", true},
      {mlx_cache::kSwitch, "", &read_cache, "default", true},
      {"KORVANE_EP_LAYER_PARTITIONS", " 3 ", &read_layers, "3", false},
      {"KORVANE_EP_LAYER_PARTITIONS", "", &read_layers, "5", false},
      {"KORVANE_EP_LAYER_PARTITIONS", "off", &read_layers, "uncut", false},
      {"KORVANE_EP_LAYER_PARTITIONS", "Auto", &read_layers, "uncut", true},
      {"KORVANE_EP_LAYER_PARTITIONS", "-1", &read_layers, "uncut", true},
      {"KORVANE_EP_LAYER_PARTITIONS", "\xff", &read_layers, "5", true},
      {"KORVANE_EP_GPU_CAPTURE_EVAL", " 2 ", &read_capture, "2", false},
      {"KORVANE_EP_GPU_CAPTURE_EVAL", "2nd", &read_capture, "0", true},
      {"KORVANE_EP_GPU_CAPTURE_EVAL", "", &read_capture, "0", true},
  };
  logging::init();
  for (const Case& c : cases) {
    // Warnings are given once, so the record is cleared to stop an earlier case from silencing
    // this one.
    forget_switch_warnings();
    setenv(c.name, c.value, 1);
    testing::internal::CaptureStderr();
    std::string got = (*c.read)();
    // The second read must give the same value without adding a second warning.
    std::string again = (*c.read)();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv(c.name);
    std::string label = std::string(c.name) + "=\"" + c.value + "\"";
    EXPECT_EQ(got, c.want) << label;
    EXPECT_EQ(again, c.want) << label;
    if (!c.warns) {
      EXPECT_EQ(err, "") << label;
      continue;
    }
    // The byte 0xff is not valid UTF-8 and is logged as the four characters \xff, so the expected
    // text is escaped too.
    std::string shown = c.value[0] == '\xff' ? "\\xff" : c.value;
    std::string line = "WARN: " + std::string(c.name) + "=\"" + shown + "\" is not ";
    EXPECT_NE(err.find(line), std::string::npos) << label << ": " << err;
    // The first and last match coincide only when the line appears once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << label << ": warned more than once";
  }
}

}  // namespace
