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
    {"midnight", "2026-03-13 23:59", "03.14.126 00:00 "},  // passed today: the next day
    {"10:00", "2026-03-13 11:00", "03.14.126 10:00 "},
    {"7", "2026-03-13 10:07", "03.14.126 07:00 "},
    {"7:30pm", "2026-03-13 10:07", "03.13.126 19:30 "},
    {"7p", "2026-03-13 10:07", "03.13.126 19:00 "},
    {"12pm", "2026-03-13 10:07", "03.13.126 12:00 "},
    {"12am", "2026-03-13 10:07", "03.14.126 00:00 "},  // midnight
    {"0:15", "2026-03-13 10:07", "03.14.126 00:15 "},
    {"7.30", "2026-03-13 10:07", "03.14.126 07:30 "},
    {"25:70", "2026-03-13 10:07", "03.13.126 25:70 "},
    {"9am", "2028-02-28 10:07", "02.29.128 09:00 "},  // the next day by the calendar
    {"0000000000000000000000000000000000000000000000007", "2026-03-13 10:07",
     "03.14.126 07:00 "},  // 49 digits fit the scratch
    // The scan stops at a session type. "pm" right after a clock time is its
    // meridian; after a meridian in the word, or after another word, a session type.
    {"10:00 os2 fg wind x", "2026-03-13 10:07", "03.14.126 10:00 ", "os2"},
    {"10 pm os2", "2026-03-13 10:07", "03.13.126 22:00 ", "os2"},
    {"10pm pm fg", "2026-03-13 10:07", "03.13.126 22:00 ", "pm"},
    {"11:00 today pm", "2026-03-13 10:07", "03.13.126 11:00 ", "pm"},
    {"now pm", "2026-03-13 10:07", "03.13.126 10:07 ", "pm"},
    {"now tomorrow vdm", "2026-03-13 10:07", "03.14.126 10:07 ", "vdm"},
    // Carries: no 29 February, and an unbounded year count.
    {"now tomorrow", "1999-12-31 10:07", "01.01.100 10:07 "},
    {"now + 1 day", "2024-02-28 10:07", "03.01.124 10:07 "},
    {"23:00 + 90 minutes", "1999-12-31 10:07", "01.01.100 00:30 "},
    {"7:75 + 1 minute", "2026-03-13 10:07", "03.13.126 07:76 "},  // beyond 60: no carry
    {"now + 1 month", "2026-01-31 10:07", "02.31.126 10:07 "},
    {"now + 1 month", "2026-05-31 10:07", "07.01.126 10:07 "},
    {"now + 2 years", "2026-03-13 10:07", "03.13.128 10:07 "},
    // Counts and units: every count adds to the others.
    {"now next week", "2026-03-13 10:07", "03.20.126 10:07 "},
    {"now + 2 weeks", "2026-03-13 10:07", "03.27.126 10:07 "},
    {"now + 2 days + 3 weeks", "2026-03-13 10:07", "04.05.126 10:07 "},
    {"now + 5 days tomorrow", "2026-03-13 10:07", "03.19.126 10:07 "},
    {"now + 1 day +2hours +5mins", "2026-03-13 10:07", "03.14.126 12:12 "},
    {"now +3 days", "2026-03-13 10:07", "03.16.126 10:07 "},  // as "+ 3"
    {"now +3days", "2026-03-13 10:07", "03.16.126 10:07 "},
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
    {"now dec 25 01", "1997-12-25 10:07", "12.25.101 10:07 "},  // two digits: 1970 to 2069
    {"now dec 25 os2", "2026-03-13 10:07", "12.25.126 10:07 ", "os2"},
    {"now 12/25 friday dec 3", "2026-03-13 10:07", "12.10.126 10:07 "},  // + 7 days
    // Numeric dates: any separator, no year reduction, missing parts.
    {"now 12/25/97", "2026-03-13 10:07", "12.25.97 10:07 "},
    {"now 12-25-97", "2026-03-13 10:07", "12.25.97 10:07 "},
    {"now 12/25/1997", "2026-03-13 10:07", "12.25.97 10:07 "},    // four digits: that year
    {"now 12/25", "2026-03-13 10:07", "12.25.126 10:07 "},        // no year part: the year stays
    {"now dec 25 12/1", "2026-03-13 10:07", "12.01.126 10:07 "},  // a year is all digits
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

// What at does with the words: the date and time fields it sends, or what it
// prints when it refuses (a reading error, or a moment that never comes).
std::string outcome(const std::string& words, const char* start) {
  WordTable opts;
  fill(words, opts);
  const struct tm now = at(start);
  struct tm lt1 {};
  int stop = -1;
  bool ok = false;
  std::string printed =
      tavo2_test::capture_stdout([&] { ok = parse_time(opts, now, &lt1, &stop); });
  if (!ok)
    return printed;
  if (std::string refused = refusal(opts, stop, lt1, now); !refused.empty())
    return refused + "\n";
  return time_fields(lt1);
}

// Expressions as people type them, at three reference times, with the moment
// Debian's at gives them, or a refusal where it refuses them too. Rows marked
// "(own)" differ from that at on purpose: a reading where it refuses, or a
// refusal of a moment that does not exist where it moves on to a later one.
constexpr char kMorning[] = "2026-03-16 08:40";  // a Monday
constexpr char kEvening[] = "2026-03-18 19:25";  // a Wednesday
constexpr char kYearEnd[] = "2026-12-31 23:20";  // a Thursday

TEST(TimeExpr, ReadsTimesAsTyped) {
  const struct {
    const char* words;
    const char* start;
    std::string result;
  } cases[] = {
      // Named times and days.
      {"teatime", kMorning, "03.16.126 16:00 "},
      {"teatime", kEvening, "03.19.126 16:00 "},
      {"today", kEvening, "03.18.126 19:25 "},
      {"tomorrow", kYearEnd, "01.01.127 23:20 "},
      {"noon tomorrow", kEvening, "03.19.126 12:00 "},
      {"tomorrow + 2 hours", kYearEnd, "01.02.127 01:20 "},
      {"tomorrow today", kEvening, "03.18.126 19:25 "},  // (own) the last date wins
      // The hour unit, also after "next", and counts written to their "+".
      {"now + 1 hour", kYearEnd, "01.01.127 00:20 "},
      {"now + 30 hours", kEvening, "03.20.126 01:25 "},
      {"next hour", kMorning, "03.16.126 09:40 "},
      {"now +1 hour", kMorning, "03.16.126 09:40 "},
      {"now +2 days", kYearEnd, "01.02.127 23:20 "},
      {"now + 1 fortnight", kMorning,
       "Unknown date modifier\nNot a unit: fortnight (the units are min, minute, hour, day, "
       "week, month and year, or their plurals)\n"},
      // The unit words Debian's at reads, and "mins" (own); counts add up.
      {"now + 5 min", kMorning, "03.16.126 08:45 "},
      {"now + 1 minutes", kEvening, "03.18.126 19:26 "},
      {"now + 2 mins", kEvening, "03.18.126 19:27 "},  // (own)
      {"tomorrow + 1 day", kMorning, "03.18.126 08:40 "},
      {"10am tomorrow + 1 day", kEvening, "03.20.126 10:00 "},
      {"now + 1 week + 1 day", kMorning, "03.24.126 08:40 "},  // (own)
      // "next" and a weekday: that weekday, today's own a week on.
      {"next monday", kMorning, "03.23.126 08:40 "},
      {"next wednesday", kMorning, "03.18.126 08:40 "},
      {"next wednesday", kEvening, "03.25.126 19:25 "},
      {"10am next monday", kEvening, "03.23.126 10:00 "},
      {"next friday", kYearEnd, "01.01.127 23:20 "},
      // A weekday, a month and day, or a day and month first: that day at the
      // current minute (today's own weekday is next week's).
      {"monday", kMorning, "03.23.126 08:40 "},
      {"thursday", kEvening, "03.19.126 19:25 "},
      {"friday", kYearEnd, "01.01.127 23:20 "},
      {"next week", kEvening, "03.25.126 19:25 "},
      {"dec 25", kMorning, "12.25.126 08:40 "},
      {"dec 25", kYearEnd, "12.25.127 23:20 "},
      {"dec 31", kYearEnd, "12.31.126 23:20 "},  // today, at the current minute
      {"mar 15", kMorning, "03.15.127 08:40 "},
      {"25 dec", kEvening, "12.25.126 19:25 "},
      {"1 jan", kYearEnd, "01.01.127 23:20 "},
      {"4 jul 2027", kMorning, "07.04.127 08:40 "},
      {"dec 25 2027", kYearEnd, "12.25.127 23:20 "},
      {"10am 25 dec", kMorning, "12.25.126 10:00 "},
      {"3pm 1 apr 2027", kEvening, "04.01.127 15:00 "},
      // Three or four digits are hour and minute.
      {"0900", kMorning, "03.16.126 09:00 "},
      {"2230", kEvening, "03.18.126 22:30 "},
      {"1300", kYearEnd, "01.01.127 13:00 "},
      {"1030pm", kMorning, "03.16.126 22:30 "},  // (own)
      // Numeric and ISO dates; a four-digit year is that year.
      {"2027-12-25", kEvening, "12.25.127 19:25 "},
      {"2028-02-29", kYearEnd, "02.29.128 23:20 "},
      {"10am 2027-12-25", kMorning, "12.25.127 10:00 "},
      {"12/25/2027", kMorning, "12.25.127 08:40 "},
      {"10am 12/25/2027", kMorning, "12.25.127 10:00 "},
      {"7pm 1/1/2027", kYearEnd, "01.01.127 19:00 "},
      {"12/25", kMorning, "12.25.126 08:40 "},  // (own) the date it writes
      {"13/5", kMorning, "Cannot submit for \"13/5\": there is no month 13\n"},
      {"2027-02-30", kMorning, "Cannot submit for \"2027-02-30\": February 2027 has no day 30\n"},
      // A time of day alone that has come today, this minute included, is the
      // next day's; with a date or a count it is not moved.
      {"noon", kEvening, "03.19.126 12:00 "},
      {"midnight", kMorning, "03.17.126 00:00 "},
      {"8:39", kMorning, "03.17.126 08:39 "},
      {"0840", kMorning, "03.17.126 08:40 "},
      {"8:41", kMorning, "03.16.126 08:41 "},
      {"11pm", kYearEnd, "01.01.127 23:00 "},
      {"0:05", kYearEnd, "01.01.127 00:05 "},
      {"10.30", kEvening, "03.19.126 10:30 "},
      {"8am + 1 day", kMorning, "03.17.126 08:00 "},
      {"9am thursday", kEvening, "03.19.126 09:00 "},
      {"8am today", kMorning,
       "Cannot submit for \"8am today\": Mon 2026-03-16 08:00 has passed (it is Mon "
       "2026-03-16 08:40)\n"},
      // Meridians: a word of their own after a clock time; 12am is midnight.
      {"10 pm", kMorning, "03.16.126 22:00 "},
      {"7 am", kEvening, "03.19.126 07:00 "},
      {"10:30 pm", kMorning, "03.16.126 22:30 "},
      {"12am", kMorning, "03.17.126 00:00 "},
      {"12 am", kEvening, "03.19.126 00:00 "},
      {"12pm", kMorning, "03.16.126 12:00 "},
      {"12:05am", kEvening, "03.19.126 00:05 "},
      {"0pm", kMorning, "03.16.126 12:00 "},
      // Refusals name the words typed.
      {"now 12/2027", kMorning,
       "Cannot submit for \"now 12/2027\": December 2026 has no day 2027\n"},
      {"13pm", kMorning, "Bad time value: 13pm\n"},
      {"15am", kMorning, "Bad time value: 15am\n"},
      {"15 am", kEvening, "Bad time value: 15 am\n"},
      // A word nothing reads is refused by its name, never passed over.
      {"noon dec 25 foo", kMorning, "Unknown word \"foo\"\n"},
      {"10am tomorow", kMorning, "Unknown word \"tomorow\"\n"},
      {"now nxt week", kMorning, "Unknown word \"nxt\"\n"},
      {"now + 3 dayz", kMorning,
       "Unknown date modifier\nNot a unit: dayz (the units are min, minute, hour, day, week, "
       "month and year, or their plurals)\n"},
      // A clock time after the first word is no date (Debian's at refuses it too).
      {"now 10:30", kMorning,
       "Bad time value: 10:30\nThe time of day is the first word: 10am tomorrow, not tomorrow "
       "10am\n"},
      // A session word taken by the expression as its own operand: the job has
      // no type.
      {"5 pm bg full x", kMorning, "missing type\n"},
      {"noon + os2 1 day os2 fg wind x", kMorning, "missing type\n"},
      {"noon june os2 fg full x", kMorning, "missing type\n"},
      {"noon next fg wind x", kMorning, "missing type\n"},
      // 24:00 is the midnight that ends the day; no other time has hour 24.
      {"24:00", kMorning, "03.17.126 00:00 "},
      {"2400", kYearEnd, "01.01.127 00:00 "},
      {"24:00 dec 25", kEvening, "12.26.126 00:00 "},
      {"24:30", kMorning, "Cannot submit for \"24:30\": there is no hour 24\n"},  // (own)
      // Dates of digits alone, years of two digits (1970 to 2069), and a date of
      // points whose first part is no month: day first.
      {"123126", kMorning, "12.31.126 08:40 "},
      {"12252027", kEvening, "12.25.127 19:25 "},
      {"12/25/27", kYearEnd, "12.25.127 23:20 "},
      {"10am 12/25/27", kMorning, "12.25.127 10:00 "},
      {"dec 25 27", kEvening, "12.25.127 19:25 "},
      {"12/25/70", kMorning,
       "Cannot submit for \"12/25/70\": Fri 1970-12-25 08:40 has passed (it is Mon 2026-03-16 "
       "08:40)\n"},
      {"25.12.2027", kMorning, "12.25.127 08:40 "},
      {"31.12.2026", kYearEnd, "12.31.126 23:20 "},
      {"3.4.2027", kMorning, "03.04.127 08:40 "},  // (own) month first, as 12.25.2027
      {"12345", kMorning, "Cannot submit for \"12345\": there is no hour 12345\n"},  // (own)
      // A count written to the time, or its unit to the count.
      {"now+1day", kYearEnd, "01.01.127 23:20 "},
      {"noon+1day", kEvening, "03.19.126 12:00 "},
      {"11pm+1day", kMorning, "03.17.126 23:00 "},
      {"now+ 1 day", kMorning, "03.17.126 08:40 "},
      {"now + 1day", kEvening, "03.19.126 19:25 "},
      {"now+1", kMorning,
       "Unknown date modifier\nA count needs a unit: min, minute, hour, day, week, month or "
       "year, or their plurals\n"},
      // (own) days that their month does not have, and minutes beyond 59, are
      // refused rather than moved on to a later day or hour.
      {"2/30/2027", kMorning, "Cannot submit for \"2/30/2027\": February 2027 has no day 30\n"},
      {"feb 29", kEvening, "Cannot submit for \"feb 29\": February 2027 has no day 29\n"},
      {"0960", kMorning, "Cannot submit for \"0960\": there is no minute 60\n"},
      // (own) a minute of one digit: 9.5 may be 09:05 or half past nine.
      {"9.5", kMorning, "Bad time value: 9.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.words) + " @ " + c.start);
    EXPECT_EQ(outcome(c.words, c.start), c.result);
  }
}

// The moment as the confirmation shows it.
TEST(TimeExpr, DescribesMoments) {
  EXPECT_EQ(describe_moment(at("2026-03-16 08:40")), "Mon 2026-03-16 08:40");
  EXPECT_EQ(describe_moment(at("2028-02-29 00:05")), "Tue 2028-02-29 00:05");
  struct tm far = at("2026-03-13 10:07");
  far.tm_year += 999999;  // now + 999999 years: 2500 cycles of 400 years after 2025
  EXPECT_EQ(describe_moment(far), "Thu 1002025-03-13 10:07");
}

TEST(TimeExpr, RefusesWithMessage) {
  const std::string fifty_digits = std::string(49, '0') + "7";
  const struct {
    std::string words;
    std::string printed;
  } cases[] = {
      {"dec", "Bad time value: dec\n"},  // a month name without a day
      {"now next",
       "Unknown date modifier\n"
       "A count needs a unit: min, minute, hour, day, week, month or year, or their plurals\n"},
      {"now + 3",
       "Unknown date modifier\n"
       "A count needs a unit: min, minute, hour, day, week, month or year, or their plurals\n"},
      {"now +",
       "Unknown date modifier\n"
       "A count needs a unit: min, minute, hour, day, week, month or year, or their plurals\n"},
      {"now day", "A unit needs a count before it: + 2 day\n"},
      {"now + x days", "Unknown word \"x\"\n"},
      {"now + -3 days", "Unknown word \"-3\"\n"},
      {"now +3x days", "Unknown word \"+3x\"\n"},
      {"now foo", "Unknown word \"foo\"\n"},
      {"now 12//97x", "Unknown word \"12//97x\"\n"},
      {"now 12/25/", "Unknown word \"12/25/\"\n"},  // an empty part
      {"now dec", "A month needs its day: dec 25\n"},
      {"now dec 25 foo 12/1", "Unknown word \"foo\"\n"},
      {"now 12",
       "Bad time value: 12\nThe time of day is the first word: 10am tomorrow, not tomorrow "
       "10am\n"},
      // A first word with characters it does not read, and a clock time after a date.
      {"7x", "Bad time value: 7x\n"},
      {"10:30:15", "Bad time value: 10:30:15\n"},
      {"12/25x", "Bad time value: 12/25x\n"},
      {"+1", "Bad time value: +1\n"},
      {"tomorrow evening", "Unknown word \"evening\"\n"},
      {"tomorrow 10am",
       "Bad time value: 10am\nThe time of day is the first word: 10am tomorrow, not tomorrow "
       "10am\n"},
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
      // A time of day alone that has come today is the next day's.
      {"noon", "2026-03-13 17:54", "03.14.126 12:00 ", ""},
      {"9am", "2026-03-13 20:00", "03.14.126 09:00 ", ""},
      {"midnight", "2026-03-13 10:07", "03.14.126 00:00 ", ""},
      {"10:06", "2026-03-13 10:07", "03.14.126 10:06 ", ""},
      // Passed minutes.
      {"noon today", "2026-03-13 17:54", "03.13.126 12:00 ",
       "Fri 2026-03-13 12:00 has passed (it is Fri 2026-03-13 17:54)"},
      {"now 12/25/97", "2026-03-13 10:07", "12.25.97 10:07 ",
       "Thu 1997-12-25 10:07 has passed (it is Fri 2026-03-13 10:07)"},
      {"now 12/25/1997", "2026-03-13 10:07", "12.25.97 10:07 ",
       "Thu 1997-12-25 10:07 has passed (it is Fri 2026-03-13 10:07)"},
      // Fields out of range.
      {"25:00", "2026-03-13 10:07", "03.13.126 25:00 ", "there is no hour 25"},
      {"12:75", "2026-03-13 10:07", "03.13.126 12:75 ", "there is no minute 75"},
      {"7:60", "2026-03-13 10:07", "03.13.126 07:60 ", "there is no minute 60"},
      {"now + 1 month", "2026-01-31 10:07", "02.31.126 10:07 ", "February 2026 has no day 31"},
      {"now 2/29/126", "2026-03-13 10:07", "02.29.126 10:07 ", "February 2026 has no day 29"},
      {"now 2/29/200", "2026-03-13 10:07", "02.29.200 10:07 ", "February 2100 has no day 29"},
      {"now 4/31", "2026-03-13 10:07", "04.31.126 10:07 ", "April 2026 has no day 31"},
      {"now dec 0", "2026-03-13 10:07", "12.00.126 10:07 ", "December 2026 has no day 0"},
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

// -t's moments: [[CC]YY]MMDDhhmm[.ss], every field in range, digits only.
TEST(TimeExpr, ReadsPosixMoments) {
  const struct {
    const char* text;
    std::string result;  // the fields, or what was printed
  } cases[] = {
      {"202612141000", "12.14.126 10:00 "},
      {"2612141000", "12.14.126 10:00 "},
      {"6912141000", "12.14.69 10:00 "},  // two digits: 1969 to 2068
      {"6812141000", "12.14.168 10:00 "},
      {"12141000", "12.14.126 10:00 "},  // the current year
      {"12141000.30", "12.14.126 10:00 "},
      {"02291200", "invalid date format: 02291200\n"},  // 2026 is no leap year
      {"202802291200", "02.29.128 12:00 "},
      {"13141000", "invalid date format: 13141000\n"},
      {"12142400", "invalid date format: 12142400\n"},
      {"12141060", "invalid date format: 12141060\n"},
      {"12141000.61", "invalid date format: 12141000.61\n"},
      {"12141000.5", "invalid date format: 12141000.5\n"},
      {"1214100", "invalid date format: 1214100\n"},
      {"2612141000x", "invalid date format: 2612141000x\n"},
      {"", "invalid date format: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    struct tm lt1 {};
    bool ok = false;
    const std::string printed = tavo2_test::capture_stdout(
        [&] { ok = posix_moment(c.text, at("2026-03-13 10:07"), &lt1); });
    EXPECT_EQ(ok ? time_fields(lt1) : printed, c.result);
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
