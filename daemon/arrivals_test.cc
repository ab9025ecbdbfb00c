#include "daemon/arrivals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo2 {
namespace {

using Lines = std::vector<std::string>;

platform::DATETIME clock_at(int year, int month, int day, int hour, int minute) {
  platform::DATETIME dt{};
  dt.year = static_cast<uint16_t>(year);
  dt.month = static_cast<uint8_t>(month);
  dt.day = static_cast<uint8_t>(day);
  dt.hours = static_cast<uint8_t>(hour);
  dt.minutes = static_cast<uint8_t>(minute);
  return dt;
}

TEST(LineMinuteKey, OnlyTheClocksOwnFormOfARealMoment) {
  const MinuteKey ten_seven = minute_key(clock_at(2026, 3, 13, 10, 7));
  const struct {
    const char* line;
    bool real;
  } cases[] = {
      {"03.13.126 10:07 os2 bg wind x ", true},
      {"12.25.97 22:00 os2 bg wind x ", true},
      {"02.29.128 10:07 os2 bg wind x ", true},  // 2028 is a leap year
      {"02.29.126 10:07 os2 bg wind x ", false},
      {"04.31.126 10:07 os2 bg wind x ", false},
      {"13.05.126 10:07 os2 bg wind x ", false},
      {"03.13.126 25:00 os2 bg wind x ", false},
      {"03.13.126 12:75 os2 bg wind x ", false},
      {"3.13.126 10:07 os2 bg wind x ", false},  // the clock writes two digits
      {"03.13.26 10:07 os2 bg wind x ", true},   // 1926: a form the clock writes
      {"03.13.0126 10:07 os2 bg wind x ", false},
      {"03.13.126 10:7 os2 bg wind x ", false},
      {"03-13-126 10:07 os2 bg wind x ", false},
      {"03.13.126 10:07", false},  // no job after the time
      {"0 4 * * * OS2 BG WIND job", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MinuteKey key = 0;
    EXPECT_EQ(line_minute_key(c.line, &key), c.real);
  }
  MinuteKey key = 0;
  ASSERT_TRUE(line_minute_key("03.13.126 10:07 os2 bg wind x ", &key));
  EXPECT_EQ(key, ten_seven);
  ASSERT_TRUE(line_minute_key("03.13.126 10:06 os2 bg wind x ", &key));
  EXPECT_LT(key, ten_seven);
  ASSERT_TRUE(line_minute_key("01.01.127 00:00 os2 bg wind x ", &key));
  EXPECT_GT(key, minute_key(clock_at(2026, 12, 31, 23, 59)));
}

constexpr char kAt1007[] = "03.13.126 10:07 os2 bg wind a ";
constexpr char kAt1008[] = "03.13.126 10:08 os2 bg wind b ";

// The road of lines through appending, reading and matching.
TEST(Arrivals, LateLinesStartAtTheNextMatchingOnce) {
  Arrivals arrivals;
  arrivals.first_minute(minute_key(clock_at(2026, 3, 13, 10, 7)));
  // Before the first matching: 10:07 is still to come, nothing is late.
  arrivals.appended(kAt1007);
  EXPECT_EQ(arrivals.unread(), Lines{kAt1007});
  uint64_t mark = arrivals.text_read();
  arrivals.appended(kAt1008);  // while the lists are made: not in them
  arrivals.lists_taken(mark);
  EXPECT_EQ(arrivals.unread(), Lines{kAt1008});
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 7))), Lines{});

  // After the 10:07 matching a 10:07 line is late: it waits until the lists hold it.
  arrivals.appended(kAt1007);
  EXPECT_EQ(arrivals.unread(), (Lines{kAt1008, kAt1007}));
  mark = arrivals.text_read();
  arrivals.lists_taken(mark);
  EXPECT_EQ(arrivals.unread(), Lines{});
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 8))), Lines{kAt1007});
  // Owed until it starts (a restart would start it), then forgotten; matched once:
  // a reading or matching after that never gives it again.
  EXPECT_EQ(arrivals.owed(), Lines{kAt1007});
  arrivals.started(kAt1007);
  EXPECT_EQ(arrivals.owed(), Lines{});
  arrivals.matching_done();
  arrivals.lists_taken(arrivals.text_read());
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 9))), Lines{});
}

TEST(Arrivals, ALineThatMissedItsMatchingWhileUnreadIsLate) {
  Arrivals arrivals;
  arrivals.first_minute(minute_key(clock_at(2026, 3, 13, 10, 7)));
  arrivals.appended(kAt1008);
  // The 10:08 matching uses lists that do not hold it yet.
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 8))), Lines{});
  arrivals.lists_taken(arrivals.text_read());
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 9))), Lines{kAt1008});
}

TEST(Arrivals, MinutesBeforeTheFirstTickAndImpossibleLines) {
  Arrivals arrivals;
  // A daemon started in minute 10:00 has its first tick at 10:01.
  arrivals.first_minute(minute_key(clock_at(2026, 3, 13, 10, 1)));
  arrivals.appended("03.13.126 10:00 os2 bg wind now ");
  arrivals.appended("02.31.126 10:00 os2 bg wind never ");
  arrivals.appended("3.13.126 10:00 os2 bg wind never ");
  arrivals.lists_taken(arrivals.text_read());
  EXPECT_EQ(arrivals.match(minute_key(clock_at(2026, 3, 13, 10, 1))),
            Lines{"03.13.126 10:00 os2 bg wind now "});
  EXPECT_EQ(arrivals.unread(), Lines{});

  // A line that came before the first minute was known is judged again.
  Arrivals early;
  early.appended("03.13.126 10:00 os2 bg wind early ");
  early.first_minute(minute_key(clock_at(2026, 3, 13, 10, 1)));
  early.lists_taken(early.text_read());
  EXPECT_EQ(early.match(minute_key(clock_at(2026, 3, 13, 10, 1))),
            Lines{"03.13.126 10:00 os2 bg wind early "});
}

}  // namespace
}  // namespace tavo2
