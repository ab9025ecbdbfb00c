#include "daemon/nextmatch.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobs.h"
#include "daemon/match.h"
#include "daemon/reader.h"

namespace tavo2 {
namespace {

// A periodic entry with the reader that owns it.
struct Record {
  std::unique_ptr<Reader> reader = std::make_unique<Reader>();
  PROCESS* proc = nullptr;
  PROCESS& operator*() const { return *proc; }
  bool operator==(std::nullptr_t) const { return proc == nullptr; }
};

// A periodic entry with the five time fields `fields`, read by the daemon's reader.
Record entry(const std::string& fields) {
  std::string line = fields + " OS2 BG WIND x";
  Record r;
  r.proc = parse_line(line.data(), 1, *r.reader);
  return r;
}

// A periodic entry whose time lists hold `values` as they stand (an empty list
// allows everything), also values outside their range that the reader would
// refuse, as far as the list's bits reach.
Record lists(std::initializer_list<std::vector<int>> values) {
  Record r;
  r.proc = r.reader->lists.records.add();
  PROCESS& p = *r.proc;
  const int widths[] = {64, 32, 32, 16, 8};
  const int lo[] = {0, 0, 1, 1, 0}, hi[] = {59, 23, 31, 12, 6};
  uint64_t bits[5] = {};
  int f = 0;
  for (const std::vector<int>& field : values) {
    if (field.empty()) {
      for (int v = lo[f]; v <= hi[f]; ++v) bits[f] |= uint64_t{1} << v;
    }
    for (int v : field) {
      if (v >= 0 && v < widths[f])
        bits[f] |= uint64_t{1} << v;
    }
    ++f;
  }
  p.minutes = bits[0];
  p.hours = static_cast<uint32_t>(bits[1]);
  p.days = static_cast<uint32_t>(bits[2]);
  p.months = static_cast<uint16_t>(bits[3]);
  p.dow = static_cast<uint8_t>(bits[4]);
  return r;
}

CivilMinute cm(int y, int mo, int d, int h, int mi) {
  return {y, mo, d, h, mi};
}

std::string text(const CivilMinute& m) {
  return minute_text(m, false);
}

TEST(AtMinute, OnlyTheFormTheDaemonComparesWith) {
  struct Case {
    const char* date;
    const char* time;
    bool form_ok;
    bool exists;
    CivilMinute moment;
  };
  const Case cases[] = {
      {"06.25.124", "22:00", true, true, {2024, 6, 25, 22, 0}},
      {"06.25.99", "00:00", true, true, {1999, 6, 25, 0, 0}},
      {"02.29.128", "12:00", true, true, {2028, 2, 29, 12, 0}},
      {"02.29.127", "12:00", true, false, {}},  // no 29 February in 2027
      {"02.30.126", "12:00", true, false, {}},
      {"13.01.126", "12:00", true, false, {}},
      {"06.25.124", "24:00", true, false, {}},
      {"06.25.124", "10:60", true, false, {}},
      {"6.25.124", "22:00", false, false, {}},                  // the daemon writes 06
      {"06.25.24", "22:00", true, true, {1924, 6, 25, 22, 0}},  // years since 1900
      {"06.25.024", "22:00", false, false, {}},
      {"06.25.124", "22:0", false, false, {}},
      {"06-25-124", "22:00", false, false, {}},
      {"06.25.124", "22:00x", false, false, {}},
  };
  for (const Case& c : cases) {
    AtPROCESS proc;
    copy_bounded(proc.date, sizeof proc.date, c.date);
    copy_bounded(proc.time, sizeof proc.time, c.time);
    CivilMinute m;
    bool form_ok = !c.form_ok;
    EXPECT_EQ(at_minute(proc, &m, &form_ok), c.exists) << c.date << " " << c.time;
    EXPECT_EQ(form_ok, c.form_ok) << c.date << " " << c.time;
    if (c.exists) {
      EXPECT_EQ(m, c.moment) << c.date;
    }
  }
}

struct NextCase {
  const char* fields;
  CivilMinute from;
  std::vector<CivilMinute> expected;  // the next starts, in order
};

TEST(NextMatch, AcrossHourDayMonthAndYearEnds) {
  const NextCase cases[] = {
      {"* * * * *",
       cm(2026, 12, 31, 23, 59),
       {cm(2026, 12, 31, 23, 59), cm(2027, 1, 1, 0, 0), cm(2027, 1, 1, 0, 1)}},
      {"0 * * * *", cm(2026, 3, 13, 10, 7), {cm(2026, 3, 13, 11, 0), cm(2026, 3, 13, 12, 0)}},
      {"15,45 9 * * *",
       cm(2026, 3, 13, 9, 46),
       {cm(2026, 3, 14, 9, 15), cm(2026, 3, 14, 9, 45), cm(2026, 3, 15, 9, 15)}},
      {"59 23 31 12 *", cm(2026, 6, 1, 0, 0), {cm(2026, 12, 31, 23, 59), cm(2027, 12, 31, 23, 59)}},
      // The 31st only in months that have one.
      {"30 1-2 31 * *",
       cm(2026, 1, 31, 2, 31),
       {cm(2026, 3, 31, 1, 30), cm(2026, 3, 31, 2, 30), cm(2026, 5, 31, 1, 30)}},
      // 29 February: leap years only, and 2100 is none.
      {"0 0 29 2 *", cm(2026, 1, 1, 0, 0), {cm(2028, 2, 29, 0, 0), cm(2032, 2, 29, 0, 0)}},
      {"0 0 29 2 *", cm(2099, 3, 1, 0, 0), {cm(2104, 2, 29, 0, 0)}},
      {"0 0 29 2 5", cm(2026, 1, 1, 0, 0), {cm(2036, 2, 29, 0, 0), cm(2064, 2, 29, 0, 0)}},
      // Friday the 13th: day AND weekday.
      {"0 12 13 * 5",
       cm(2026, 1, 1, 0, 0),
       {cm(2026, 2, 13, 12, 0), cm(2026, 3, 13, 12, 0), cm(2026, 11, 13, 12, 0)}},
      {"0 0 * * 1", cm(2026, 3, 15, 23, 59), {cm(2026, 3, 16, 0, 0), cm(2026, 3, 23, 0, 0)}},
  };
  for (const NextCase& c : cases) {
    Record proc = entry(c.fields);
    ASSERT_NE(proc, nullptr) << c.fields;
    const TimeMask mask = time_mask(*proc);
    CivilMinute at = c.from;
    for (const CivilMinute& want : c.expected) {
      CivilMinute got;
      ASSERT_TRUE(next_match(mask, at, cm(2200, 1, 1, 0, 0), &got)) << c.fields;
      EXPECT_EQ(text(got), text(want)) << c.fields << " from " << text(c.from);
      at = minute_at(minute_number(got) + 1);
    }
  }
}

// Values outside their range in a time list (which the reader refuses, but a
// record's bits may hold) are left out of the mask; the rest still match.
TEST(NextMatch, ValuesOutsideTheirRangeNeverMatch) {
  CivilMinute got;
  ASSERT_TRUE(next_match(time_mask(*lists({{75, 5}, {}, {}, {13, 1}, {}})), cm(2026, 12, 31, 23, 6),
                         cm(2200, 1, 1, 0, 0), &got));
  EXPECT_EQ(text(got), text(cm(2027, 1, 1, 0, 5)));
  const char* const why[] = {"no minute from 0 to 59", "no hour from 0 to 23",
                             "no day of the month from 1 to 31", "no month from 1 to 12",
                             "no day of the week from 0 (Sunday) to 6"};
  const std::initializer_list<std::vector<int>> cases[] = {
      {{75}, {}, {}, {}, {}}, {{}, {24}, {}, {}, {}}, {{}, {}, {0, 32}, {}, {}},
      {{}, {}, {}, {13}, {}}, {{}, {}, {}, {}, {7}},
  };
  for (int i = 0; i < 5; ++i) {
    const TimeMask mask = time_mask(*lists(cases[i]));
    EXPECT_STREQ(never_matches(mask), why[i]);
    EXPECT_FALSE(next_match(mask, cm(2026, 1, 1, 0, 0), cm(2426, 1, 1, 0, 0), &got));
  }
}

TEST(NextMatch, EntriesThatNeverMatch) {
  const char* const cases[] = {"0 0 31 2 *", "0 0 30 2 *", "0 0 31 4,6,9,11 *", "0 0 30,31 2 1-5"};
  for (const char* fields : cases) {
    Record proc = entry(fields);
    ASSERT_NE(proc, nullptr) << fields;
    const TimeMask mask = time_mask(*proc);
    EXPECT_STREQ(never_matches(mask), "no allowed day of the month exists in an allowed month")
        << fields;
    CivilMinute got;
    EXPECT_FALSE(next_match(mask, cm(2026, 1, 1, 0, 0), cm(2426, 1, 1, 0, 0), &got)) << fields;
  }
  // 31 in a list with a month that has it can match.
  EXPECT_EQ(never_matches(time_mask(*entry("0 0 31 2,3 *"))), nullptr);
  EXPECT_EQ(never_matches(time_mask(*entry("0 0 29 2 *"))), nullptr);
}

TEST(NextMatch, StopsAtTheLastMinute) {
  Record proc = entry("0 12 * * *");
  CivilMinute got;
  EXPECT_TRUE(next_match(time_mask(*proc), cm(2026, 3, 13, 12, 1), cm(2026, 3, 14, 12, 0), &got));
  EXPECT_FALSE(next_match(time_mask(*proc), cm(2026, 3, 13, 12, 1), cm(2026, 3, 14, 11, 59), &got));
}

// The walk over the time lists finds exactly the minutes in which the daemon's
// own test says the entry is due, for random entries over a winter of a leap year.
TEST(NextMatch, AgreesWithTheDaemonsMatchingMinuteByMinute) {
  std::mt19937 rng(12);
  auto field = [&](int lo, int hi) -> std::string {
    switch (rng() % 4) {
      case 0:
        return "*";
      case 1:
        return std::to_string(lo + static_cast<int>(rng() % (hi - lo + 1)));
      case 2: {
        int a = lo + static_cast<int>(rng() % (hi - lo + 1));
        return std::to_string(a) + "-" +
               std::to_string(std::min(hi, a + static_cast<int>(rng() % 4)));
      }
      default:
        return std::to_string(lo + static_cast<int>(rng() % (hi - lo + 1))) + "," +
               std::to_string(lo + static_cast<int>(rng() % (hi - lo + 1)));
    }
  };
  const CivilMinute first = cm(2027, 12, 20, 0, 0), last = cm(2028, 3, 10, 23, 59);
  for (int n = 0; n < 40; ++n) {
    std::string fields = field(0, 59) + " " + field(0, 23) + " " + field(1, 31) + " " +
                         (n % 2 ? field(1, 12) : "12,1,2,3") + " " + field(0, 6);
    Record proc = entry(fields);
    ASSERT_NE(proc, nullptr) << fields;
    const TimeMask mask = time_mask(*proc);
    CivilMinute next;
    bool have = next_match(mask, first, last, &next);
    for (int64_t k = minute_number(first); k <= minute_number(last); ++k) {
      const CivilMinute m = minute_at(k);
      const platform::DATETIME now = date_time_of(m);
      if (!is_due(*proc, now))
        continue;
      ASSERT_TRUE(have) << fields << " at " << text(m);
      ASSERT_EQ(text(next), text(m)) << fields;
      have = next_match(mask, minute_at(k + 1), last, &next);
    }
    EXPECT_FALSE(have) << fields << " found " << text(next);
  }
}

}  // namespace
}  // namespace tavo2
