#include "client/timeexpr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "include/tavo2.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

// A local time "YYYY-MM-DD HH:MM" with its weekday, as localtime() gives it.
struct tm at(const char* when) {
  struct tm t {};
  sscanf(when, "%d-%d-%d %d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min);
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  time_t secs = timegm(&t);  // fills in the weekday
  gmtime_r(&secs, &t);
  return t;
}

void fill(const std::string& words, WordTable& opts) {
  std::istringstream in(words);
  std::string word;
  int row = 0;
  while (in >> word) {
    copy_bounded(opts[row], sizeof opts[row], word.c_str());
    ++row;
  }
  opts[row][0] = '\0';
}

struct Outcome {
  bool ok;
  std::string fields;  // date and time fields, or what was printed
  std::string stop;    // the word at which the job begins
};

Outcome evaluate(const std::string& words, const char* start) {
  WordTable opts;
  fill(words, opts);
  struct tm lt1 {};
  int stop = -1;
  bool ok = false;
  std::string printed =
      tavo2_test::capture_stdout([&] { ok = parse_time(opts, at(start), &lt1, &stop); });
  if (!ok)
    return {false, printed, ""};
  EXPECT_EQ(printed, "");
  return {true, time_fields(lt1), opts[stop]};
}

struct Case {
  const char* words;
  const char* start;
  const char* fields;
  const char* stop = "";
};

// 2026-03-13 is a Friday, 2026-03-16 a Monday.
const Case kCases[] = {
    // Time words and clock times.
    {"now", "2026-03-13 10:07", "03.13.126 10:07 "},
    {"noon", "2026-03-13 10:07", "03.13.126 12:00 "},
    {"midnight", "2026-03-13 23:59", "03.13.126 00:00 "},
    {"10:00", "2026-03-13 11:00", "03.13.126 10:00 "},  // already passed: kept
    {"7", "2026-03-13 10:07", "03.13.126 07:00 "},
    {"7:30pm", "2026-03-13 10:07", "03.13.126 19:30 "},
    {"7p", "2026-03-13 10:07", "03.13.126 19:00 "},
    {"12pm", "2026-03-13 10:07", "03.13.126 12:00 "},
    {"12am", "2026-03-13 10:07", "03.13.126 12:00 "},
    {"0:15", "2026-03-13 10:07", "03.13.126 00:15 "},
    {"7.30", "2026-03-13 10:07", "03.13.126 07:00 "},
    {"25:70", "2026-03-13 10:07", "03.13.126 25:70 "},
    {"0000000000000000000000000000000000000000000000007", "2026-03-13 10:07",
     "03.13.126 07:00 "},  // 49 digits fit the scratch
    // The scan stops at a session type; "pm" as a word of its own is one.
    {"10:00 os2 fg wind x", "2026-03-13 10:07", "03.13.126 10:00 ", "os2"},
    {"10 pm fg", "2026-03-13 10:07", "03.13.126 10:00 ", "pm"},
    {"now tomorrow vdm", "2026-03-13 10:07", "03.14.126 10:07 ", "vdm"},
    // Carries: no 29 February, and an unbounded year count.
    {"now tomorrow", "1999-12-31 10:07", "01.01.100 10:07 "},
    {"now + 1 day", "2024-02-28 10:07", "03.01.124 10:07 "},
    {"23:00 + 90 minutes", "1999-12-31 10:07", "01.01.100 00:30 "},
    {"7:75 + 1 minute", "2026-03-13 10:07", "03.13.126 07:76 "},  // beyond 60: no carry
    {"now + 1 month", "2026-01-31 10:07", "02.31.126 10:07 "},
    {"now + 1 month", "2026-05-31 10:07", "07.01.126 10:07 "},
    {"now + 2 years", "2026-03-13 10:07", "03.13.128 10:07 "},
    // Counts and units: the last of each wins; unit words match on their beginning.
    {"now next week", "2026-03-13 10:07", "03.20.126 10:07 "},
    {"now + 2 weeks", "2026-03-13 10:07", "03.27.126 10:07 "},
    {"now + 2 days + 3 weeks", "2026-03-13 10:07", "04.03.126 10:07 "},
    {"now + 5 days tomorrow", "2026-03-13 10:07", "03.14.126 10:07 "},
    {"now + 3 dayz", "2026-03-13 10:07", "03.16.126 10:07 "},
    {"now +3 days", "2026-03-13 10:07", "03.13.126 10:07 "},
    {"now + -3 days", "2026-03-13 10:07", "03.13.126 10:07 "},
    {"now + x days", "2026-03-13 10:07", "03.13.126 10:07 "},
    {"now +", "2026-03-13 10:07", "03.13.126 10:07 "},  // the count is the end marker
    // Weekdays, counted from today.
    {"now friday", "2026-03-13 10:07", "03.20.126 10:07 "},
    {"now friday next week", "2026-03-13 10:07", "03.20.126 10:07 "},
    {"now friday next week", "2026-03-16 10:07", "03.27.126 10:07 "},
    {"now t", "2026-03-13 10:07", "03.17.126 10:07 "},   // Tuesday
    {"now th", "2026-03-13 10:07", "03.19.126 10:07 "},  // Thursday
    {"now su", "2026-03-13 10:07", "03.15.126 10:07 "},
    {"now 12/25/97 friday", "2026-03-13 10:07", "03.20.97 10:07 "},  // year stays
    // Month names: first match in table order, year rules.
    {"now ma 5", "2026-03-13 10:07", "03.05.127 10:07 "},   // March, passed
    {"now ju 1", "2026-03-13 10:07", "06.01.126 10:07 "},   // June
    {"now j 1", "2026-03-13 10:07", "01.01.127 10:07 "},    // January
    {"now dec 25", "1997-12-25 10:07", "12.25.98 10:07 "},  // today counts as passed
    {"now dec 26", "1997-12-25 10:07", "12.26.97 10:07 "},
    {"now dec 25 2001", "1997-12-25 10:07", "12.25.101 10:07 "},
    {"now dec 25 01", "1997-12-25 10:07", "12.25.01 10:07 "},
    {"now dec", "2026-03-13 10:07", "12.00.126 10:07 "},  // the day is the end marker
    {"now dec 25 os2", "2026-03-13 10:07", "12.25.126 10:07 ", "os2"},
    {"now 12/25 friday dec 3", "2026-03-13 10:07", "12.10.126 10:07 "},  // + 7 days
    // Numeric dates: any separator, no year reduction, missing parts.
    {"now 12/25/97", "2026-03-13 10:07", "12.25.97 10:07 "},
    {"now 12-25-97", "2026-03-13 10:07", "12.25.97 10:07 "},
    {"now 12/25/1997", "2026-03-13 10:07", "12.25.1997 10:07 "},
    {"now 12/25", "2026-03-13 10:07", "12.25.126 10:07 "},  // no year part: the year stays
    {"now 12", "2026-03-13 10:07", "12.13.126 10:07 "},     // no day part: today's
    {"now 12/25/", "2026-03-13 10:07", "12.25.00 10:07 "},  // an empty part is 0
    {"now 12//97x", "2026-03-13 10:07", "12.00.97 10:07 "},
    {"now dec 25 foo 12/1", "2026-03-13 10:07", "12.01.126 10:07 "},  // foo discards dec 25
    {"now dec 25 12/1", "2026-03-13 10:07", "12.25.-1888 10:07 "},    // a 4-character year word
    {"now foo", "2026-03-13 10:07", "03.13.126 10:07 "},
};

TEST(TimeExpr, EvaluatesExpressions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.words) + " @ " + c.start);
    Outcome out = evaluate(c.words, c.start);
    EXPECT_TRUE(out.ok) << out.fields;
    EXPECT_EQ(out.fields, c.fields);
    EXPECT_EQ(out.stop, c.stop);
  }
}

TEST(TimeExpr, RefusesWithMessage) {
  const std::string fifty_digits = std::string(49, '0') + "7";
  const struct {
    std::string words;
    std::string printed;
  } cases[] = {
      {"tomorrow", "Bad time value: tomorrow\n"},
      {"dec", "Bad time value: dec\n"},
      {"now next friday", "Unknown date modifier\n"},
      {"now + 2 min", "Unknown date modifier\n"},
      // Runs beyond the digit scratch, and numbers beyond kMaxNumber.
      {fifty_digits, "Bad time value: " + fifty_digits + "\n"},
      {"7:" + fifty_digits, "Bad time value: 7:" + fifty_digits + "\n"},
      {"1234567", "Bad time value: 1234567\n"},
      {"now + 1000000 days", "Number out of range: 1000000\n"},
      {"now dec 99999999999", "Number out of range: 99999999999\n"},
      {"now dec 1 12345678", "Number out of range: 12345678\n"},
      {"now 12/25/19977", "Number out of range: 12/25/19977\n"},
      {"now 00012/25/97", "Number out of range: 00012/25/97\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    Outcome out = evaluate(c.words, "2026-03-13 10:07");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.fields, c.printed);
  }
}

// Results that can never start a job are named with their reason; real moments
// from the current minute on are accepted, whatever the expression that gave them.
TEST(TimeExpr, JudgesWhetherTheMomentCanRun) {
  const struct {
    const char* words;
    const char* start;
    const char* fields;
    std::string reason;
  } cases[] = {
      // Accepted: the current minute, later ones, and the edge cases that are real.
      {"now", "2026-03-13 10:07", "03.13.126 10:07 ", ""},
      {"now + 1 minute", "2026-03-13 10:07", "03.13.126 10:08 ", ""},
      {"11pm", "2026-03-13 10:07", "03.13.126 23:00 ", ""},
      {"now tomorrow", "1999-12-31 10:07", "01.01.100 10:07 ", ""},
      {"now + 1 day", "2024-02-28 10:07", "03.01.124 10:07 ", ""},
      {"now 2/29/128", "2026-03-13 10:07", "02.29.128 10:07 ", ""},  // 2028 is a leap year
      {"now 2/29/100", "1999-03-13 10:07", "02.29.100 10:07 ", ""},  // so is 2000
      {"now dec 25", "2026-12-25 10:07", "12.25.127 10:07 ", ""},
      {"now + 1 month", "2026-05-31 10:07", "07.01.126 10:07 ", ""},
      {"now + 999999 weeks", "2026-03-13 10:07", "04.05.19304 10:07 ", ""},
      // Passed minutes.
      {"noon", "2026-03-13 17:54", "03.13.126 12:00 ",
       "that minute has passed (it is 03.13.126 17:54)"},
      {"9am", "2026-03-13 20:00", "03.13.126 09:00 ",
       "that minute has passed (it is 03.13.126 20:00)"},
      {"midnight", "2026-03-13 10:07", "03.13.126 00:00 ",
       "that minute has passed (it is 03.13.126 10:07)"},
      {"10:06", "2026-03-13 10:07", "03.13.126 10:06 ",
       "that minute has passed (it is 03.13.126 10:07)"},
      {"now 12/25/97", "2026-03-13 10:07", "12.25.97 10:07 ",
       "that minute has passed (it is 03.13.126 10:07)"},
      {"now 12/25/1997", "2026-03-13 10:07", "12.25.1997 10:07 ", ""},  // year 3897
      // Fields out of range.
      {"25:00", "2026-03-13 10:07", "03.13.126 25:00 ", "there is no hour 25"},
      {"13pm", "2026-03-13 10:07", "03.13.126 25:00 ", "there is no hour 25"},
      {"12:75", "2026-03-13 10:07", "03.13.126 12:75 ", "there is no minute 75"},
      {"7:60", "2026-03-13 10:07", "03.13.126 07:60 ", "there is no minute 60"},
      {"now + 1 month", "2026-01-31 10:07", "02.31.126 10:07 ", "February 2026 has no day 31"},
      {"now 2/29/126", "2026-03-13 10:07", "02.29.126 10:07 ", "February 2026 has no day 29"},
      {"now 2/29/200", "2026-03-13 10:07", "02.29.200 10:07 ", "February 2100 has no day 29"},
      {"now 4/31", "2026-03-13 10:07", "04.31.126 10:07 ", "April 2026 has no day 31"},
      {"now dec", "2026-03-13 10:07", "12.00.126 10:07 ", "December 2026 has no day 0"},
      {"now 13/5", "2026-03-13 10:07", "13.05.126 10:07 ", "there is no month 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words) + " @ " + c.start);
    WordTable opts;
    fill(c.words, opts);
    const struct tm now = at(c.start);
    struct tm lt1 {};
    int stop = -1;
    ASSERT_TRUE(parse_time(opts, now, &lt1, &stop));
    EXPECT_EQ(time_fields(lt1), c.fields);  // evaluated as before
    EXPECT_EQ(never_runs(lt1, now), c.reason);
  }
}

TEST(TimeExpr, LargeCountsStayFast) {
  // The largest count, one unit at a time: 7 million days.
  Outcome out = evaluate("now + 999999 weeks", "2026-03-13 10:07");
  EXPECT_TRUE(out.ok);
  // 6999993 days = 19178 years of 365 days and 23 days; 13 March + 23 days.
  EXPECT_EQ(out.fields, "04.05.19304 10:07 ");
}

TEST(Dominoe, CarriesExactOverflowValuesInOrder) {
  struct tm t {};
  // 23:60 on 31 December: every field carries into the next.
  t.tm_min = 60;
  t.tm_hour = 23;
  t.tm_mday = 31;
  t.tm_mon = 11;
  t.tm_year = 99;
  dominoe(&t);
  EXPECT_EQ(time_fields(t), "01.01.100 00:00 ");

  t = {};
  t.tm_mday = 29;
  t.tm_mon = 1;  // February never has a 29th
  t.tm_year = 124;
  dominoe(&t);
  EXPECT_EQ(time_fields(t), "03.01.124 00:00 ");

  t = {};
  t.tm_min = 61;
  t.tm_hour = 25;
  t.tm_mday = 33;
  t.tm_mon = 13;
  dominoe(&t);  // beyond every overflow value: nothing moves
  EXPECT_EQ(time_fields(t), "14.33.00 25:61 ");
}

}  // namespace
}  // namespace tavo2
