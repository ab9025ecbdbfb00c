#include "check/preview.h"

#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/schedule.h"
#include "daemon/match.h"
#include "platform/clock.h"
#include "tests/dst_table.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::ScratchDir;
using tavo2_test::write_file;

int64_t utc(int y, int mo, int d, int h, int mi) {
  return minute_number(CivilMinute{y, mo, d, h, mi}) * 60;
}

// Europe/Berlin in 2027 by hand: summer time from 28 March 01:00 UTC to
// 31 October 01:00 UTC.
int32_t berlin_2027(int64_t t) {
  return t >= utc(2027, 3, 28, 1, 0) && t < utc(2027, 10, 31, 1, 0) ? 7200 : 3600;
}

// The zone of the process, with TZ set for the test's life.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Zone, InstantsOfLocalMinutesAroundBothChanges) {
  Zone zone(berlin_2027);
  int64_t t[2];
  // An ordinary minute: one instant.
  ASSERT_EQ(zone.instants({2027, 3, 28, 1, 59}, t), 1);
  EXPECT_EQ(t[0], utc(2027, 3, 28, 0, 59));
  // Spring: 02:00 to 02:59 do not exist; they are made up at 03:00 (01:00 UTC).
  EXPECT_EQ(zone.instants({2027, 3, 28, 2, 0}, t), 0);
  EXPECT_EQ(zone.instants({2027, 3, 28, 2, 59}, t), 0);
  EXPECT_EQ(zone.end_of_gap({2027, 3, 28, 2, 30}), utc(2027, 3, 28, 1, 0));
  ASSERT_EQ(zone.instants({2027, 3, 28, 3, 0}, t), 1);
  EXPECT_EQ(t[0], utc(2027, 3, 28, 1, 0));
  // Autumn: 02:00 to 02:59 come twice, an hour apart.
  ASSERT_EQ(zone.instants({2027, 10, 31, 2, 30}, t), 2);
  EXPECT_EQ(t[0], utc(2027, 10, 31, 0, 30));
  EXPECT_EQ(t[1], utc(2027, 10, 31, 1, 30));
  ASSERT_EQ(zone.instants({2027, 10, 31, 3, 0}, t), 1);
  EXPECT_EQ(t[0], utc(2027, 10, 31, 2, 0));
  EXPECT_EQ(zone.local(utc(2027, 10, 31, 1, 30)), (CivilMinute{2027, 10, 31, 2, 30}));
  // Where a span of local minutes begins: the minute's one instant, the first of
  // two, or the end of a change that skips it.
  const std::pair<CivilMinute, int64_t> firsts[] = {
      {{2027, 3, 28, 1, 59}, utc(2027, 3, 28, 0, 59)},
      {{2027, 3, 28, 2, 30}, utc(2027, 3, 28, 1, 0)},
      {{2027, 10, 31, 2, 30}, utc(2027, 10, 31, 0, 30)},
  };
  for (const auto& [m, first] : firsts) EXPECT_EQ(zone.first_instant(m), first) << m.hour;
  // A span asked about far from the first one.
  ASSERT_EQ(zone.instants({2027, 1, 1, 0, 0}, t), 1);
  EXPECT_EQ(t[0], utc(2026, 12, 31, 23, 0));
}

TEST(Zone, TheHostZoneAgreesWithTheHandMadeOne) {
  LocalZone tz("Europe/Berlin");
  Zone host(platform::utc_offset), hand(berlin_2027);
  for (int64_t t = utc(2027, 3, 27, 0, 0); t < utc(2027, 11, 2, 0, 0); t += 7 * 3600 + 60) {
    ASSERT_EQ(host.offset(t), hand.offset(t)) << t;
    ASSERT_EQ(host.local(t), hand.local(t));
  }
  EXPECT_EQ(host.end_of_gap({2027, 3, 28, 2, 15}), utc(2027, 3, 28, 1, 0));
}

class PreviewTest : public testing::Test {
 protected:
  // Reads `content` as the schedule file.
  void read(const std::string& content) {
    write_file(dir_.file("TAVO2.DAT"), content);
    std::string error;
    ASSERT_TRUE(read_schedule_file(dir_.file("TAVO2.DAT"), &schedule_, &error)) << error;
  }
  // The preview from `from` to `until` (inclusive), formatted.
  std::vector<std::string> lines(Zone& zone, int64_t from, int64_t until, int line = 0,
                                 std::size_t count = SIZE_MAX) {
    PreviewRequest request;
    request.from = from;
    request.until = until;
    request.line = line;
    request.count = count;
    std::vector<std::string> out;
    for (const Start& s : preview(schedule_, zone, request)) out.push_back(format_start(zone, s));
    return out;
  }

  ScratchDir dir_;
  Schedule schedule_;
};

TEST_F(PreviewTest, OrderWithinAMinuteIsPeriodicFirstThenFileOrder) {
  read(
      "0,30 10 * * * OS2 BG WIND /bin/b\n"
      "30 10 13 3 5 OS2 BG WIND /bin/a x\n"
      "@\n"
      "03.13.126 10:30 os2 bg wind /bin/at2\n"
      "03.13.126 10:30 os2 bg wind /bin/at1\n"
      "03.13.126 10:29 os2 bg wind /bin/at0\n");
  Zone zone([](int64_t) { return 0; });
  EXPECT_EQ(lines(zone, utc(2026, 3, 13, 10, 0), utc(2026, 3, 13, 10, 59)),
            (std::vector<std::string>{
                "Fri 2026-03-13 10:00  line 1  /bin/b",
                "Fri 2026-03-13 10:29  line 6 (AT)  /bin/at0",
                "Fri 2026-03-13 10:30  line 1  /bin/b",
                "Fri 2026-03-13 10:30  line 2  /bin/a x",
                "Fri 2026-03-13 10:30  line 4 (AT)  /bin/at2",
                "Fri 2026-03-13 10:30  line 5 (AT)  /bin/at1",
            }));
  // One line only; a count.
  EXPECT_EQ(lines(zone, utc(2026, 3, 13, 10, 0), INT64_MAX, 1, 3),
            (std::vector<std::string>{
                "Fri 2026-03-13 10:00  line 1  /bin/b",
                "Fri 2026-03-13 10:30  line 1  /bin/b",
                "Sat 2026-03-14 10:00  line 1  /bin/b",
            }));
  // The span is inclusive at both ends; an AT moment outside it is left out.
  EXPECT_EQ(lines(zone, utc(2026, 3, 13, 10, 30), utc(2026, 3, 13, 10, 30), 4),
            (std::vector<std::string>{"Fri 2026-03-13 10:30  line 4 (AT)  /bin/at2"}));
  EXPECT_TRUE(lines(zone, utc(2026, 3, 13, 10, 31), utc(2027, 1, 1, 0, 0), 4).empty());
}

// The daylight-saving rule in Europe/Berlin, both ways.
TEST_F(PreviewTest, DaylightSavingChangesInBerlin) {
  read(
      "30 2 * * * OS2 BG WIND /bin/fixed\n"
      "15 * * * * OS2 BG WIND /bin/hourly\n"
      "0 3 * * * OS2 BG WIND /bin/three\n"
      "@\n"
      "03.28.127 02:45 os2 bg wind /bin/at-gap\n"
      "10.31.127 02:45 os2 bg wind /bin/at-repeat\n");
  LocalZone tz("Europe/Berlin");
  Zone zone(platform::utc_offset);
  // Spring: the starts of a fixed minute and hour, and of AT entries, in the
  // skipped hour come right after the change, marked late, in the daemon's order
  // of that minute; an entry whose hour is * runs by the new time.
  EXPECT_EQ(lines(zone, utc(2027, 3, 28, 0, 0), utc(2027, 3, 28, 2, 59)),
            (std::vector<std::string>{
                "Sun 2027-03-28 01:15  line 2  /bin/hourly",
                "Sun 2027-03-28 03:00  line 1  /bin/fixed  [late: due 02:30, skipped by a change "
                "of the clock]",
                "Sun 2027-03-28 03:00  line 3  /bin/three",
                "Sun 2027-03-28 03:00  line 5 (AT)  /bin/at-gap  [late: due 02:45, skipped by a "
                "change of the clock]",
                "Sun 2027-03-28 03:15  line 2  /bin/hourly",
                "Sun 2027-03-28 04:15  line 2  /bin/hourly",
            }));
  // Autumn: the repeated hour starts a fixed-hour entry and an AT entry once; an
  // entry whose hour is * keeps its rhythm.
  EXPECT_EQ(lines(zone, utc(2027, 10, 30, 23, 0), utc(2027, 10, 31, 2, 59)),
            (std::vector<std::string>{
                "Sun 2027-10-31 01:15  line 2  /bin/hourly",
                "Sun 2027-10-31 02:15  line 2  /bin/hourly",
                "Sun 2027-10-31 02:30  line 1  /bin/fixed",
                "Sun 2027-10-31 02:45  line 6 (AT)  /bin/at-repeat",
                "Sun 2027-10-31 02:15  line 2  /bin/hourly  [again: the clock repeats this hour]",
                "Sun 2027-10-31 03:00  line 3  /bin/three",
                "Sun 2027-10-31 03:15  line 2  /bin/hourly",
            }));
}

// The preview starts what the daemon starts around both changes: the table the
// daemon's scheduler is tested with (tests/dst_table.h).
TEST_F(PreviewTest, DaylightSavingTableOfTheDaemon) {
  read(tavo2_test::kDstSchedule);
  Zone zone(tavo2_test::berlin_2026);
  for (const tavo2_test::DstWindow& w : tavo2_test::dst_windows()) {
    PreviewRequest request;
    request.from = w.from;
    request.until = w.to - 1;
    std::map<std::string, int> starts;
    for (const Start& s : preview(schedule_, zone, request)) ++starts[s.entry->command];
    EXPECT_EQ(starts, w.starts) << w.what;
  }
}

// In a zone without changes, the preview of many entries equals a scan of every
// minute with the daemon's matching, in the daemon's order.
TEST_F(PreviewTest, EqualsAScanOfEveryMinute) {
  std::string content;
  const char* const fields[] = {"* * * * *",
                                "0,15,30,45 * * * *",
                                "59 23 * * *",
                                "0 0 1 * *",
                                "0,5,10,20,40,55 2-4 * * 1-5",
                                "7 10 13 3 5",
                                "30 * 28-31 2,3 *",
                                "0 12 * * 0"};
  for (int i = 0; i < 40; ++i) {
    content += std::string(fields[i % 8]) + " OS2 BG WIND /bin/e" + std::to_string(i) + "\n";
  }
  read(content);
  Zone zone([](int64_t) { return 0; });
  const int64_t from = utc(2028, 2, 27, 22, 0), until = utc(2028, 3, 2, 1, 59);
  std::vector<std::string> scan;
  for (int64_t t = from; t <= until; t += 60) {
    const CivilMinute m = minute_at(t / 60);
    const platform::DATETIME now = date_time_of(m);
    for (const Entry& e : schedule_.entries) {
      if (is_due(*e.proc, now))
        scan.push_back(
            format_start(zone, Start{.instant = t, .due = m, .line = e.line, .entry = &e}));
    }
  }
  ASSERT_GT(scan.size(), 5000u);
  EXPECT_EQ(lines(zone, from, until), scan);
}

TEST_F(PreviewTest, WeekGridCountsStartsPerHour) {
  read(
      "0,30 9 * * 1-5 OS2 BG WIND /bin/work\n"
      "* 23 * * 0 OS2 BG WIND /bin/sunday\n"
      "@\n"
      "03.14.126 09:10 os2 bg wind /bin/once\n");
  Zone zone([](int64_t) { return 0; });
  const std::string grid = week_grid(schedule_, zone, utc(2026, 3, 13, 17, 45), 0);
  EXPECT_EQ(grid,
            "Starts per hour, Fri 2026-03-13 to Thu 2026-03-19 (. none, ++ 100 or more)\n"
            "        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n"
            "Fri 13  .  .  .  .  .  .  .  .  .  2  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n"
            "Sat 14  .  .  .  .  .  .  .  .  .  1  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n"
            "Sun 15  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  . 60\n"
            "Mon 16  .  .  .  .  .  .  .  .  .  2  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n"
            "Tue 17  .  .  .  .  .  .  .  .  .  2  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n"
            "Wed 18  .  .  .  .  .  .  .  .  .  2  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n"
            "Thu 19  .  .  .  .  .  .  .  .  .  2  .  .  .  .  .  .  .  .  .  .  .  .  .  .\n");
  // One line only, and a hundred starts or more in an hour.
  read("* 23 * * 0 OS2 BG WIND /bin/sunday\n* 23 * * 0 OS2 BG WIND /bin/sunday2\n");
  const std::string busy = week_grid(schedule_, zone, utc(2026, 3, 13, 0, 0), 0);
  EXPECT_NE(
      busy.find("Sun 15  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  .  . ++\n"),
      std::string::npos)
      << busy;
  const std::string one = week_grid(schedule_, zone, utc(2026, 3, 13, 0, 0), 2);
  EXPECT_NE(one.find(" 60\n"), std::string::npos) << one;
}

}  // namespace
}  // namespace tavo2::check

namespace tavo2::check {
namespace {

// Entries after CRON_TZ are previewed in their zone, in the order of real time,
// each with its zone's change of the clock; a random delay shows its window.
TEST_F(PreviewTest, EntriesInTheirZonesWithTheirChangesOfTheClock) {
  read(
      "30 2 * * * OS2 BG WIND /bin/local\n"
      "CRON_TZ=Europe/Berlin\n"
      "30 2 * * * OS2 BG WIND /bin/berlin\n"
      "CRON_TZ=America/New_York\n"
      "RANDOM_DELAY=10\n"
      "30 2 * * * OS2 BG WIND /bin/newyork\n");
  Zone utc_zone([](int64_t) { return 0; });
  EXPECT_EQ(
      lines(utc_zone, tavo2_test::utc_seconds(2026, 3, 28, 12, 0),
            tavo2_test::utc_seconds(2026, 3, 29, 11, 59)),
      (std::vector<std::string>{
          "Sun 2026-03-29 03:00 Europe/Berlin  line 3  /bin/berlin  [late: due 02:30, skipped by "
          "a change of the clock]",
          "Sun 2026-03-29 02:30  line 1  /bin/local",
          "Sun 2026-03-29 02:30 America/New_York  line 6  /bin/newyork  [random delay: starts "
          "within 10 min]",
      }));
}

}  // namespace
}  // namespace tavo2::check
