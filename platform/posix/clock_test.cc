#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LocalZoneName, FromTz) {
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  const struct {
    const char* tz;
    const char* name;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"Etc/GMT+1", "Etc/GMT+1"},
      {"", "UTC"},
      // No zone of the database: a rule, a name that is no zone, a way out of it.
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
      {"Nowhere/Atlantis", ""},
      {"../../../etc/passwd", ""},
      {"Europe/../Europe/Berlin", ""},
      {"/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_zone_name(), c.name) << c.tz;
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace platform
