/*
 * Checks the daemon's tick planning against clock scenarios, writing every planned tick as text so
 * that each case reads as a list of expected lines. The table test builds the last TickState and a
 * Reading of calendar and monotonic milliseconds from each case, then compares the ticks and the
 * count of minutes the clock skipped. Berlin's 2026 changes and a fixed UTC zone stand in for the
 * zone rules. The repeated-hour test feeds each plan's `next` state into the following call,
 * minute by minute.
 */
#include "daemon/tickplan.h"

#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace tavo2 {
namespace {

int64_t utc_sec(int year, int month, int day, int hours, int minutes, int seconds = 0) {
  return tavo2_test::utc_seconds(year, month, day, hours, minutes, seconds);
}

// Berlin in 2026: CET (UTC+1), CEST (UTC+2) from 29 March 01:00 UTC to 25 October
// 01:00 UTC.
int32_t berlin(int64_t t) {
  // 00:59 UTC on 29 March gives 3600 and 01:00 UTC gives 7200, so the offset changes exactly at
  // the window's start.
  return t >= utc_sec(2026, 3, 29, 1, 0) && t < utc_sec(2026, 10, 25, 1, 0) ? 7200 : 3600;
}
int32_t utc(int64_t) {
  return 0;
}

std::string hhmm(const platform::DATETIME& d) {
  char text[32];
  snprintf(text, sizeof text, "%02d.%02d %02d:%02d", d.month, d.day, d.hours, d.minutes);
  return text;
}

// The ticks as "MM.DD HH:MM" with a mark for their kind: "+N" late by N minutes,
// the local minutes a daylight saving change skipped before it, "r" repeated.
std::vector<std::string> shown(const TickPlan& plan) {
  std::vector<std::string> v;
  for (const Tick& t : plan.ticks) {
    std::string s = hhmm(t.local);
    if (t.kind == TickKind::kLate)
      s += " +" + std::to_string(t.late_minutes);
    // A negative first minute means the tick carries no such range. Minute numbers are turned back
    // into dates by skipped_date_time().
    if (t.skipped_first >= 0) {
      s += " skipped " + hhmm(skipped_date_time(t.skipped_first)) + " to " +
           hhmm(skipped_date_time(t.skipped_last));
    }
    // stepped_fixed only chooses between "stepped+" and "stepped " in the text.
    if (t.stepped_first >= 0) {
      s += std::string(t.stepped_fixed ? " stepped+" : " stepped ") +
           hhmm(skipped_date_time(t.stepped_first)) + " to " +
           hhmm(skipped_date_time(t.stepped_last));
    }
    if (t.repeated)
      s += " r";
    v.push_back(s);
  }
  return v;
}

TEST(LocalDateTime, CalendarAndWeekday) {
  platform::DATETIME d = local_date_time(utc_sec(2026, 3, 13, 10, 7, 20), 0);
  EXPECT_EQ(d.year, 2026);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 13);
  EXPECT_EQ(d.weekday, 5);  // Friday
  EXPECT_EQ(d.hours, 10);
  EXPECT_EQ(d.minutes, 7);
  EXPECT_EQ(d.seconds, 20);
  // 23:59 UTC on 29 February plus an hour is 00:59 UTC on 1 March, and 01:59 local at +3600. The
  // offset of 3600 seconds east shows as timezone -60, in minutes west.
  d = local_date_time(utc_sec(2024, 2, 29, 23, 59) + 3600, 3600);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 1);
  EXPECT_EQ(d.weekday, 5);
  EXPECT_EQ(d.timezone, -60);
  d = local_date_time(utc_sec(1999, 12, 31, 0, 0), 0);
  EXPECT_EQ(d.year, 1999);
  EXPECT_EQ(d.weekday, 5);
}

TEST(FirstTick, CurrentMinuteExceptMinuteZero) {
  const int64_t at1000 = utc_sec(2026, 3, 13, 10, 0, 20) * 1000;
  const int64_t at1007 = utc_sec(2026, 3, 13, 10, 7, 20) * 1000;
  // At 10:00:20 the first state's minute is the current minute. At 10:07:20 it is the one before,
  // one less than at1007 / 60000.
  EXPECT_EQ(first_state({at1000, 0}, utc).minute, at1000 / 60000);
  EXPECT_EQ(first_state({at1007, 0}, utc).minute, at1007 / 60000 - 1);
}

struct PlanCase {
  const char* what;
  int64_t last_minute_sec;  // start of the last ticked minute, UTC
  int64_t seen_sec;         // the clock when the daemon last looked
  int64_t now_sec;          // the calendar clock now
  int64_t lived_sec;        // how much time really passed since it looked
  int32_t (*offset)(int64_t);
  std::vector<std::string> ticks;
  int skipped;  // minutes the clock skipped
};

// t is 10:07:00 UTC on 13 March, a date with no daylight saving change in either zone.
TEST(PlanTicks, Table) {
  const int64_t t = utc_sec(2026, 3, 13, 10, 7);
  const PlanCase cases[] = {
      {"on time", t - 60, t - 1, t, 1, utc, {"03.13 10:07"}, 0},
      {"same minute", t, t + 1, t + 50, 49, utc, {}, 0},
      {"busy into later minutes",
       t,
       t + 150,
       t + 150 + 30,
       30,
       utc,
       {"03.13 10:08 +2", "03.13 10:09 +1", "03.13 10:10"},
       0},
      {"set forward an hour",
       t,
       t + 10,
       t + 3600 + 60,
       50,
       utc,
       {"03.13 11:08 stepped+03.13 10:08 to 03.13 11:07"},
       60},
      {"set forward 3 hours",
       t,
       t + 10,
       t + 3 * 3600 + 60,
       50,
       utc,
       {"03.13 13:08 stepped 03.13 10:08 to 03.13 13:07"},
       180},
      {"set forward in Berlin",
       t,
       t + 10,
       t + 3600 + 60,
       50,
       berlin,
       {"03.13 12:08 stepped+03.13 11:08 to 03.13 12:07"},
       60},
      {"set forward while busy",
       t,
       t + 90,
       t + 3600,
       20,
       utc,
       {"03.13 10:08 +59", "03.13 11:07 stepped+03.13 10:09 to 03.13 11:06"},
       58},
      {"set back", t, t + 10, t - 2400, 50, utc, {"03.13 09:27 r"}, 0},
      {"set back 3 hours", t, t + 10, t - 3 * 3600, 50, utc, {"03.13 07:07"}, 0},
      {"set back within the minute", t, t + 10, t + 2, 50, utc, {}, 0},
      // Berlin, 29 March: 02:00 CET becomes 03:00 CEST.
      {"spring forward",
       utc_sec(2026, 3, 29, 0, 59),
       utc_sec(2026, 3, 29, 0, 59, 50),
       utc_sec(2026, 3, 29, 1, 0),
       10,
       berlin,
       {"03.29 03:00 skipped 03.29 02:00 to 03.29 02:59"},
       0},
      // Berlin, 25 October: 03:00 CEST becomes 02:00 CET.
      {"fall back",
       utc_sec(2026, 10, 25, 0, 59),
       utc_sec(2026, 10, 25, 0, 59, 50),
       utc_sec(2026, 10, 25, 1, 0),
       10,
       berlin,
       {"10.25 02:00 r"},
       0},
      {"an ordinary Berlin minute",
       utc_sec(2026, 10, 24, 0, 59),
       utc_sec(2026, 10, 24, 0, 59, 50),
       utc_sec(2026, 10, 24, 1, 0),
       10,
       berlin,
       {"10.24 03:00"},
       0},
  };
  for (const auto& c : cases) {
    TickState last;
    last.minute = c.last_minute_sec / 60;
    last.offset = c.offset(c.last_minute_sec);
    // The calendar and monotonic clocks both start from the case: seen_sec in milliseconds, and
    // 5000000 ms on the monotonic clock.
    last.seen = {c.seen_sec * 1000, 5000000};
    // Both clocks move 200 ms past the case's values. For "set forward an hour" the calendar clock
    // moves 3650 s while the monotonic clock moves only 50 s.
    const Reading now = {c.now_sec * 1000 + 200, 5000000 + c.lived_sec * 1000 + 200};
    TickPlan plan = plan_ticks(last, now, c.offset);
    EXPECT_EQ(shown(plan), c.ticks) << c.what;
    // The count is inclusive. For example, 10:08 to 11:07 is 60 minutes.
    const int skipped =
        plan.clock_skipped_first < 0
            ? 0
            : static_cast<int>(plan.clock_skipped_last - plan.clock_skipped_first + 1);
    EXPECT_EQ(skipped, c.skipped) << c.what;
  }
}

// Through the whole repeated hour of 25 October, minute by minute.
TEST(PlanTicks, RepeatedHourEndsOnTime) {
  // 00:59 UTC is 02:59 CEST, the last minute before the clocks go back, hence the offset of 7200.
  TickState state;
  state.minute = utc_sec(2026, 10, 25, 0, 59) / 60;
  state.offset = 7200;
  state.seen = {state.minute * 60000 + 50000, 0};
  std::vector<std::string> all;
  for (int m = 0; m <= 61; ++m) {
    const int64_t now_ms = (utc_sec(2026, 10, 25, 1, 0) + 60 * m) * 1000 + 200;
    TickPlan plan =
        plan_ticks(state, {now_ms, now_ms - state.seen.utc_ms + state.seen.mono_ms}, berlin);
    if (m == 0) {
      // 01:00 to 01:59 UTC is 02:00 to 02:59 CET, the local minutes that 00:00 to 00:59 UTC
      // already showed in CEST.
      EXPECT_EQ(plan.repeat_first, utc_sec(2026, 10, 25, 1, 0) / 60);
      EXPECT_EQ(plan.repeat_last, utc_sec(2026, 10, 25, 1, 59) / 60);
    }
    for (const std::string& s : shown(plan)) all.push_back(s);
    state = plan.next;
  }
  // Steps m = 0 to 61 give one tick each. 02:00 to 02:59 carry "r", and 03:00 CET (02:00 UTC) and
  // 03:01 carry no mark.
  ASSERT_EQ(all.size(), 62u);
  EXPECT_EQ(all[0], "10.25 02:00 r");
  EXPECT_EQ(all[59], "10.25 02:59 r");
  EXPECT_EQ(all[60], "10.25 03:00");
  EXPECT_EQ(all[61], "10.25 03:01");
}

}  // namespace
}  // namespace tavo2
