#include "calendar/zonerules.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace tavo2 {
namespace {

// The C library's offset for `t` in zone `tz` (TZ set for the call).
int32_t libc_offset(const char* tz, int64_t t) {
  setenv("TZ", tz, 1);
  tzset();
  time_t tt = static_cast<time_t>(t);
  struct tm local;
  localtime_r(&tt, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

// Zones of either hemisphere, half hours, a zone without daylight saving, and
// one whose rule moved in this century; from 1950 to 2100, past the table of
// changes (where the file's rule takes over), every six hours and around each
// change, the offsets agree with the C library's.
TEST(ZoneRules, AgreeWithTheCLibraryForCenturies) {
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                           "Australia/Lord_Howe", "America/Santiago", "Asia/Tokyo", "UTC"}) {
    std::string tzif;
    ASSERT_TRUE(platform::read_zone_file(name, &tzif)) << name;
    std::string error;
    const std::optional<ZoneRules> rules = ZoneRules::parse(tzif, &error);
    ASSERT_TRUE(rules.has_value()) << name << ": " << error;
    int mismatches = 0;
    for (int64_t t = -631152000; t < 4102444800 && mismatches < 3; t += 6 * 3600 + 7) {
      const int32_t expected = libc_offset(name, t);
      if (rules->offset(t) != expected) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << t << ": " << rules->offset(t) << " != " << expected;
      }
      // Each change lands on the second the C library sees it.
      const std::optional<OffsetChange> c = rules->change_at_or_before(t);
      if (c && c->at > t - 6 * 3600 - 7) {
        EXPECT_EQ(libc_offset(name, c->at), c->after) << name << " " << c->at;
        EXPECT_EQ(libc_offset(name, c->at - 1), c->before) << name << " " << c->at;
      }
    }
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ZoneRules, RefusesWhatIsNoZoneFile) {
  std::string error;
  EXPECT_FALSE(ZoneRules::parse("", &error));
  EXPECT_EQ(error, "not a zone file");
  EXPECT_FALSE(ZoneRules::parse("#!/bin/sh\necho hello\n"));
  std::string tzif;
  ASSERT_TRUE(platform::read_zone_file("Europe/Berlin", &tzif));
  EXPECT_FALSE(ZoneRules::parse(tzif.substr(0, tzif.size() / 2), &error));
  EXPECT_EQ(error, "a zone file cut short");
  EXPECT_FALSE(platform::read_zone_file("Nowhere/Else", &tzif));
  EXPECT_FALSE(platform::read_zone_file("../../etc/passwd", &tzif));
  EXPECT_FALSE(platform::read_zone_file("/etc/localtime", &tzif));
}

}  // namespace
}  // namespace tavo2
