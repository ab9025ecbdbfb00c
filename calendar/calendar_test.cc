/*
 * Tests the calendar functions against the C library's UTC calendar, against each other day by day
 * across years divisible by 400 and negative years, and the AT texts. Every AT text written must
 * read back as the same minute, and no text in another form may read at all. The day-count checks
 * use only gmtime_r and the functions' own round trips, so no time zone or clock affects them.
 */
#include "calendar/calendar.h"

#include <time.h>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

TEST(Calendar, WeekdaysAndDayNumbersAgreeWithTheCLibrary) {
  // Samples every 97th day from late 1967 to past the year 2500; 97 is not a multiple of 7, so the
  // samples fall on every weekday in turn.
  for (int64_t day = -800; day < 200000; day += 97) {
    // Midnight UTC of day `day`: gmtime_r works in UTC, so the local zone cannot shift the date.
    time_t t = static_cast<time_t>(day) * 86400;
    struct tm tm;
    gmtime_r(&t, &tm);
    const int y = tm.tm_year + 1900, mo = tm.tm_mon + 1;
    ASSERT_EQ(days_from_civil(y, mo, tm.tm_mday), day);
    ASSERT_EQ(weekday_of(y, mo, tm.tm_mday), tm.tm_wday) << y << "-" << mo << "-" << tm.tm_mday;
    const CivilDate date = civil_from_days(day);
    ASSERT_EQ(date.year, y);
    ASSERT_EQ(date.month, mo);
    ASSERT_EQ(date.day, tm.tm_mday);
    // 1439 is the day's last minute (24 * 60 - 1): it must stay on the same date, not roll into
    // the next.
    const CivilMinute m = minute_at(day * 1440 + 1439);
    ASSERT_EQ(m, (CivilMinute{y, mo, tm.tm_mday, 23, 59}));
    ASSERT_EQ(minute_number(m), day * 1440 + 1439);
  }
  EXPECT_EQ(days_in_month(2028, 2), 29);
  EXPECT_EQ(days_in_month(2100, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(2026, 4), 30);
}

// Far from 1970 and before the year 1 the day count still runs on, one day at a
// time across every month end, with the weekday turning once a day.
TEST(Calendar, DayNumbersRunOnAcrossErasAndBeforeYearOne) {
  // Each start lies shortly before a year divisible by 400 (-400, 1600, 10000), so the 900 days
  // run through its leap day and the 1 March on which a new era of the day count begins.
  for (int64_t start :
       {days_from_civil(-401, 1, 1), days_from_civil(1599, 12, 1), days_from_civil(9999, 11, 1)}) {
    CivilDate prev = civil_from_days(start);
    for (int64_t d = start + 1; d < start + 900; ++d) {
      const CivilDate date = civil_from_days(d);
      ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
      ASSERT_TRUE(is_real_date(date.year, date.month, date.day));
      const bool next_in_month = date.day == prev.day + 1 && date.month == prev.month;
      // Day 1 may follow only the last day of the previous month, so a skipped or repeated day at
      // a month end, 29 February included, fails here.
      const bool first_of_next = date.day == 1 && prev.day == days_in_month(prev.year, prev.month);
      ASSERT_TRUE(next_in_month || first_of_next) << date.year << "-" << date.month;
      // This also holds across negative day numbers, where a plain % would give a negative
      // weekday.
      ASSERT_EQ(weekday_of_day(d), (weekday_of_day(d - 1) + 1) % 7);
      prev = date;
    }
  }
  // The leap rule on negative years: the remainders are negative, but zero exactly when the year
  // is divisible.
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_EQ(weekday_of_day(0), 4);   // 1970-01-01, a Thursday
  EXPECT_EQ(weekday_of_day(-1), 3);  // the Wednesday before
}

TEST(Calendar, FloorDivisionRoundsTowardMinusInfinity) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(-8, 2), -4);
  // Plain division gives 0 for -1 / 60000; floor gives -1, the minute before 1970.
  EXPECT_EQ(floor_div(-1, 60000), -1);  // the minute of a millisecond before 1970
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_div(-7, -2), 3);
}

TEST(Calendar, RealDates) {
  EXPECT_TRUE(is_real_date(2028, 2, 29));
  EXPECT_FALSE(is_real_date(2027, 2, 29));
  EXPECT_FALSE(is_real_date(2026, 4, 31));
  EXPECT_FALSE(is_real_date(2026, 13, 1));
  EXPECT_FALSE(is_real_date(2026, 0, 1));
  EXPECT_FALSE(is_real_date(2026, 1, 0));
}

TEST(Calendar, MinuteText) {
  EXPECT_EQ(minute_text({2026, 3, 13, 10, 7}), "Fri 2026-03-13 10:07");
  EXPECT_EQ(minute_text({2026, 3, 13, 10, 7}, false), "2026-03-13 10:07");
  EXPECT_EQ(minute_text({999, 12, 31, 0, 0}, false), "0999-12-31 00:00");
  EXPECT_EQ(minute_text({12026, 1, 1, 23, 59}, false), "12026-01-01 23:59");
  std::string line = "at ";
  append_minute_text(&line, {2028, 2, 29, 9, 5});
  EXPECT_EQ(line, "at Tue 2028-02-29 09:05");
}

// The AT texts of days over ten thousand years read back as the same minute, and
// only the form written reads at all.
TEST(AtTexts, WrittenFormReadsBackAndNoOtherReads) {
  // Every 71st day from 1900 to 11899, so the year count runs from two to four digits.
  for (int64_t d = days_from_civil(1900, 1, 1); d < days_from_civil(11900, 1, 1); d += 71) {
    const CivilDate date = civil_from_days(d);
    const int years = static_cast<int>(date.year - 1900);
    const std::string text = at_date_text(date.month, date.day, years);
    AtMinute m;
    ASSERT_TRUE(read_at_texts(text, at_time_text(23, 59), &m)) << text;
    ASSERT_EQ(m.month, date.month);
    ASSERT_EQ(m.day, date.day);
    ASSERT_EQ(m.years, years);
    ASSERT_EQ(m.hour, 23);
    ASSERT_EQ(m.minute, 59);
    ASSERT_TRUE(is_real_minute(m));
  }
  EXPECT_EQ(at_date_text(6, 25, 124), "06.25.124");
  EXPECT_EQ(at_date_text(12, 25, 97), "12.25.97");
  EXPECT_EQ(at_date_text(1, 1, 5), "01.01.05");
  EXPECT_EQ(at_date_text(14, 33, 0), "14.33.00");  // written as asked
  EXPECT_EQ(at_time_text(9, 5), "09:05");

  // `reads` is what read_at_texts() returns; `real` is what is_real_minute() says of the minute
  // read, checked only when it reads.
  const struct {
    const char* date;
    const char* time;
    bool reads;
    bool real;
  } cases[] = {
      {"06.25.124", "22:00", true, true},
      {"06.25.05", "00:00", true, true},    // 1905
      {"02.29.100", "12:00", true, true},   // 2000 is a leap year
      {"02.29.200", "12:00", true, false},  // 2100 is not
      {"04.31.126", "12:00", true, false},
      {"00.10.126", "12:00", true, false},
      {"13.01.126", "12:00", true, false},
      {"06.25.124", "24:00", true, false},
      {"06.25.124", "10:60", true, false},
      {"6.25.124", "22:00", false, false},  // the clock writes two digits
      {"06.25.5", "22:00", false, false},
      {"06.25.024", "22:00", false, false},
      {"06.25.1124", "12:00", true, true},  // 3024
      {"06.25.0124", "22:00", false, false},
      {"06.25.11245", "22:00", false, false},
      {"06-25-124", "22:00", false, false},
      {"06.25.12x", "22:00", false, false},
      {"06.25.124", "22:0", false, false},
      {"06.25.124", "22:00 ", false, false},
      {"06.25.124", "2200", false, false},
      {"+6.25.124", "22:00", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    AtMinute m;
    // On a false return `m` is not looked at: read_at_texts() writes `out` only on success.
    ASSERT_EQ(read_at_texts(c.date, c.time, &m), c.reads);
    if (c.reads) {
      EXPECT_EQ(is_real_minute(m), c.real);
    }
  }
}

}  // namespace
}  // namespace tavo2
