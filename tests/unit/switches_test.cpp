#include "lib/switches.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace korvane_ep;

namespace {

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

}  // namespace
