/*
 * Checks start_spacing_setting against unset, boundary and malformed values of
 * TAVO2_START_SPACING_MS.
 */
#include "daemon/startup.h"

#include <string>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

TEST(StartSpacing, ValuesOfTheVariable) {
  struct Case {
    const char* value;
    unsigned ms;
    bool refused;
  } cases[] = {
      {nullptr, 500, false},      {"0", 0, false},
      {"250", 250, false},        {"60000", 60000, false},
      {"", 500, false},           {"60001", 500, true},
      {"-1", 500, true},          {"10ms", 500, true},
      {" 5", 500, true},          {"abc", 500, true},
      {"99999999999", 500, true},
  };
  // An unset or empty value gives the default 500 with no problem; a refused value, whether it has
  // a leading space, units or overflow, also gives 500 but fills in the problem text.
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(start_spacing_setting(c.value, &problem), c.ms) << (c.value ? c.value : "unset");
    EXPECT_EQ(!problem.empty(), c.refused) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace tavo2
