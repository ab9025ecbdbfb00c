#include "daemon/loop.h"

#include <errno.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobid.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/reader.h"
#include "daemon/store.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::FakeClock;
using tavo2_test::FakeLauncher;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::VirtualFileSystem;

platform::DATETIME at(int year, int month, int day, int weekday, int hours, int minutes) {
  platform::DATETIME d{};
  d.year = static_cast<uint16_t>(year);
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(day);
  d.weekday = static_cast<uint8_t>(weekday);
  d.hours = static_cast<uint8_t>(hours);
  d.minutes = static_cast<uint8_t>(minutes);
  return d;
}

// Milliseconds since 1970 of a UTC date and time.
int64_t utc_ms(int year, int month, int day, int hours, int minutes, int seconds = 0) {
  return tavo2_test::utc_seconds(year, month, day, hours, minutes, seconds) * 1000;
}

struct DueCase {
  const char* fields;  // the five time fields
  platform::DATETIME now;
  bool repeated;
  bool due;
};

TEST(Matching, AllFiveFieldsMustAllowTheMinute) {
  const DueCase cases[] = {
      {"* * * * *", at(2026, 3, 13, 5, 10, 7), false, true},
      // Day of the month and day of the week must both match.
      {"* * 13 * 5", at(2026, 3, 13, 5, 0, 0), false, true},   // Friday the 13th
      {"* * 13 * 5", at(2026, 9, 13, 0, 0, 0), false, false},  // Sunday the 13th
      {"* * 13 * 5", at(2026, 3, 20, 5, 0, 0), false, false},  // Friday the 20th
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 30), false, true},
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 31), false, false},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 4, 0), false, true},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 5, 0), false, false},
      {"* * * 12 *", at(2026, 12, 1, 2, 0, 0), false, true},
      {"* * * 12 *", at(2026, 11, 1, 0, 0, 0), false, false},
      {"* * * * 0", at(2026, 3, 15, 0, 0, 0), false, true},  // Sunday is 0
      {"* * * * 0", at(2026, 3, 16, 1, 0, 0), false, false},
      // Local time that daylight saving repeats: a fixed hour does not start again,
      // an hour of "*" keeps its rhythm.
      {"30 2 * * *", at(2026, 10, 25, 0, 2, 30), true, false},
      {"30 * * * *", at(2026, 10, 25, 0, 2, 30), true, true},
      {"30 2 * * *", at(2026, 10, 25, 0, 2, 30), false, true},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.fields) + " OS2 BG WIND x";
    Reader reader;
    PROCESS* proc = parse_line(line.data(), 1, reader);
    ASSERT_NE(proc, nullptr) << c.fields;
    EXPECT_EQ(is_due(*proc, c.now, c.repeated), c.due) << c.fields;
    killProc(proc);
  }
}

TEST(PipeFailure, ReportTexts) {
  const std::pair<int, const char*> cases[] = {
      {-1, "OPEN FAILED\n"},
      {-3, "PIPE CONNECT FAILED\n"},
      {-4, "PIPE READ FAILED\n"},
      {-5, "PIPE WRITE FAILED\n"},
      {-6, "PIPE DISCONNECT FAILED\n"},
      {-2, "UNKNOWN ERROR: code=-2\n"},
      {-9, "UNKNOWN ERROR: code=-9\n"},
  };
  Log out;
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(capture_stdout([&, code = code] { report_pipe_failure(code, out); }),
              std::string("\nWARNING: The AT pipe thread has failed: ") + text);
  }
}

TEST(StartPause, ShrinksSoThatTheMinutesStartsEndInIt) {
  struct Case {
    unsigned spacing;
    int64_t now, deadline;
    std::size_t left;
    unsigned pause;
  } cases[] = {
      {500, 0, 59000, 10, 500},   // 10 starts fit with 500 ms between them
      {500, 0, 59000, 130, 453},  // 130 do not: 59000 / 130
      {500, 58000, 59000, 4, 250}, {500, 60000, 59000, 4, 0},  // a late minute starts back to back
      {0, 0, 59000, 10, 0},        {500, 0, 59000, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_pause_ms(c.spacing, c.now, c.deadline, c.left), c.pause)
        << c.left << " starts at " << c.now;
  }
}

// The scheduler on a schedule in memory, a clock and a launcher moved by hand.
class SchedulerTest : public testing::Test {
 protected:
  static constexpr char kDat[] = "/v/TAVO2.DAT";

  void load(const std::string& text) {
    fs_.create(kDat, text);
    capture_stdout([&] { ASSERT_EQ(store_.read_schedule(), 0); });
  }
  // A tick for the minute the clock is in, on time.
  Tick tick_now() {
    Tick tick;
    tick.run_minute = clock_.now().utc_ms / 60000;
    tick.local = minute_date_time(tick.run_minute, [](int64_t) { return 0; });
    return tick;
  }
  // Runs passes and pauses until the clock reaches `until_ms`; returns the console.
  std::string run_until(int64_t until_ms, int* code = nullptr) {
    return capture_stdout([&] {
      while (clock_.now().utc_ms < until_ms) {
        int rc = sched_.pass();
        if (code != nullptr)
          *code = rc;
        if (rc != 0)
          return;
        sched_.sleep_to_next_minute();
      }
    });
  }

  ScratchDir dir_;
  const std::string logname = dir_.file("TAVO2.LOG");
  Log log_{logname};
  VirtualFileSystem fs_;
  Store store_{fs_, log_, kDat, "/v/TAVO2.BAK"};
  FakeClock clock_{utc_ms(2026, 3, 13, 10, 7, 20)};
  FakeLauncher launcher_{log_, &clock_, 1};
  std::atomic<int16_t> at_error_{0};
  Scheduler sched_{store_, clock_, launcher_, log_, 500, &at_error_};
};

TEST_F(SchedulerTest, AnnouncesDueEntriesAndRemovesStartedAtLines) {
  load(
      "#$ the comment\n"
      "7 10 * * * OS2 BG WIND first\n"
      "8 10 * * * OS2 BG WIND notnow\n"
      "* * * * * OS2 BG WIND second\n"
      "@\n"
      "03.13.126 10:07 os2 bg wind atnow 0 \n"
      "\n"
      "03.13.126 10:08 os2 bg wind atlater \n"
      "03.13.26 10:07 os2 bg wind twodigityear \n");
  const int64_t start = clock_.now().utc_ms;
  std::string out = capture_stdout([&] { EXPECT_EQ(sched_.check_launch(tick_now()), 0); });

  const std::string atnow = "Launching AT command atnow (job " +
                            job_id_text(line_job_id("03.13.126 10:07 os2 bg wind atnow 0 ")) +
                            ")...done!\n";
  EXPECT_EQ(out,
            "Fri  3.13.2026 10:07\r"
            "Launching first  on Fri  3.13.2026 @ 10:07...done!\n"
            "Launching second  on Fri  3.13.2026 @ 10:07...done!\n" +
                atnow + "Fri  3.13.2026 10:07\r");
  EXPECT_EQ(read_file(logname),
            "\n# the comment\n"
            "Launching first  on Fri  3.13.2026 @ 10:07...done!\n\n"
            "Launching second  on Fri  3.13.2026 @ 10:07...done!\n" +
                atnow);
  // Half a second before each start, periodic before AT, in file order.
  EXPECT_EQ(launcher_.started, (std::vector<std::string>{"first", "second", "atnow"}));
  EXPECT_EQ(launcher_.times, (std::vector<int64_t>{start + 501, start + 1002, start + 1503}));
  // The started line and the AT section's empty line are gone; nothing else moved.
  EXPECT_EQ(fs_.text(kDat),
            "#$ the comment\n"
            "7 10 * * * OS2 BG WIND first\n"
            "8 10 * * * OS2 BG WIND notnow\n"
            "* * * * * OS2 BG WIND second\n"
            "@\n"
            "03.13.126 10:08 os2 bg wind atlater \n"
            "03.13.26 10:07 os2 bg wind twodigityear \n");
  ASSERT_NE(store_.jobs().atHead, nullptr);
  EXPECT_STREQ(store_.jobs().atHead->exec, "atlater");
  // The rewrite is no change for the loop.
  EXPECT_FALSE(store_.changed());
}

// A line appended after its minute's matching starts at the next tick, once: not
// again after a rewrite that failed (the line stays), nor after the reloads and
// ticks that follow. A line written by hand starts only in its own minute, and an
// appended one for a later minute in that minute.
TEST_F(SchedulerTest, ALateArrivalStartsAtTheNextTickOnce) {
  load("0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:06 os2 bg wind byhand \n");
  sched_.start();  // at 10:07:20: the first tick is 10:07
  run_until(utc_ms(2026, 3, 13, 10, 7, 40));
  EXPECT_EQ(launcher_.started, std::vector<std::string>{});

  fs_.fail_writes("/v/TAVO2.BAK", EIO);
  ASSERT_TRUE(store_.submit("03.13.126 10:07 os2 bg wind late ").stored);
  ASSERT_TRUE(store_.submit("03.13.126 10:09 os2 bg wind ontime ").stored);
  run_until(utc_ms(2026, 3, 13, 10, 8, 40));
  EXPECT_EQ(launcher_.started, std::vector<std::string>{"late"});
  EXPECT_NE(fs_.text(kDat).find(" late \n"), std::string::npos);  // the rewrite failed

  fs_.create(kDat, fs_.text(kDat) + "# touched\n");
  run_until(utc_ms(2026, 3, 13, 10, 12, 0));
  EXPECT_EQ(launcher_.started, (std::vector<std::string>{"late", "ontime"}));
}

TEST_F(SchedulerTest, SpacingZeroStartsBackToBack) {
  load("* * * * * OS2 BG WIND a\n* * * * * OS2 BG WIND b\n* * * * * OS2 BG WIND c\n");
  Scheduler sched(store_, clock_, launcher_, log_, 0, nullptr);
  const int64_t start = clock_.now().utc_ms;
  capture_stdout([&] { EXPECT_EQ(sched.check_launch(tick_now()), 0); });
  EXPECT_EQ(launcher_.times, (std::vector<int64_t>{start + 1, start + 2, start + 3}));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(SchedulerTest, ReloadsOnAnyChangeOfTheFile) {
  load("0 4 * * * OS2 BG WIND job\n");
  EXPECT_EQ(capture_stdout([&] { sched_.run_tick(tick_now()); }).find("Reprocessing"),
            std::string::npos);
  // Replaced by another program (in the same second: the status differs only in
  // its nanoseconds).
  fs_.create(kDat, "0 4 * * * OS2 BG WIND job\n* * * * * OS2 BG WIND added\n");
  std::string out = capture_stdout([&] { sched_.run_tick(tick_now()); });
  EXPECT_NE(out.find("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:07\n"), std::string::npos);
  EXPECT_NE(out.find("│   2 OS/2 processes                 │"), std::string::npos);
  EXPECT_NE(out.find("Launching added"), std::string::npos);
  EXPECT_NE(read_file(logname).find("---------------------------------------------------\n"
                                    "Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:07\n"),
            std::string::npos);
}

TEST_F(SchedulerTest, FatalReloadsEndThePass) {
  load("* * * * * OS2 BG WIND job\n");
  sched_.start();
  int code = 0;
  run_until(clock_.now().utc_ms + 1, &code);
  // A file that is gone for a while: its status cannot be taken, the lists stay.
  fs_.remove(kDat);
  run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(launcher_.started.size(), 2u);

  // Back with one-shot entries alone: something to do. Empty, and without a
  // channel on which jobs could come: nothing to do.
  fs_.create(kDat, "@\n03.13.126 10:07 os2 bg wind a \n");
  std::string out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 0);
  fs_.create(kDat, "");
  out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n"),
            std::string::npos);

  // Changed, but it cannot be read.
  clock_.advance(60000);
  fs_.fail(kDat, EACCES);
  fs_.create(kDat, "* * * * * OS2 BG WIND job\n");
  out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("FATAL: Cannot access TAVO2.DAT file\n"), std::string::npos);
}

// 130 entries due every minute: each minute's starts end within the minute, and
// no minute goes without its tick.
TEST_F(SchedulerTest, ManyStartsShrinkTheSpacingAndNoMinuteIsLost) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "* * * * * OS2 BG WIND job" + std::to_string(i) + "\n";
  load(text);
  sched_.start();
  const int64_t first_minute = clock_.now().utc_ms / 60000;
  std::string out = run_until(clock_.now().utc_ms + 10 * 60000);
  ASSERT_EQ(launcher_.times.size() % 130, 0u);
  const std::size_t minutes = launcher_.times.size() / 130;
  EXPECT_GE(minutes, 10u);
  for (std::size_t i = 0; i < launcher_.times.size(); ++i) {
    EXPECT_EQ(launcher_.times[i] / 60000, first_minute + static_cast<int64_t>(i / 130)) << i;
  }
  EXPECT_EQ(out.find("late"), std::string::npos);
}

TEST_F(SchedulerTest, BusyMinutesComeLateInOrderSkippedOnesAreNamed) {
  load("* * * * * OS2 BG WIND every\n");
  FakeLauncher slow(log_, &clock_, 150000);  // each start takes two and a half minutes
  Scheduler sched(store_, clock_, slow, log_, 500, nullptr);
  sched.start();
  std::string out = capture_stdout([&] { EXPECT_EQ(sched.pass(), 0); });  // 10:07, ends 10:09:50
  out += capture_stdout([&] { EXPECT_EQ(sched.pass(), 0); });             // 10:08 and 10:09, late
  EXPECT_NE(out.find("NOTE: The starts of Fri  3.13.2026 @ 10:08 come 1 min late; the daemon "
                     "was busy\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(slow.started.size(), 3u);
  std::string log_text = read_file(logname);
  EXPECT_NE(log_text.find("come 1 min late"), std::string::npos);
}

TEST_F(SchedulerTest, MinutesTheClockSkipsAreNamedNotRun) {
  load("* * * * * OS2 BG WIND every\n");
  sched_.start();
  std::string out = capture_stdout([&] {
    EXPECT_EQ(sched_.pass(), 0);  // 10:07
    sched_.sleep_to_next_minute();
    clock_.set_utc(clock_.now().utc_ms + 3600000);  // set forward by an hour
    EXPECT_EQ(sched_.pass(), 0);                    // 11:08
  });
  EXPECT_NE(out.find("WARNING: The clock skipped Fri  3.13.2026 @ 10:08 to Fri  3.13.2026 @ "
                     "11:07; jobs due then do not start\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Launching every  on Fri  3.13.2026 @ 11:08"), std::string::npos);
  EXPECT_EQ(launcher_.started.size(), 2u);

  // Set back by an hour: the new minute ticks at once, though it ran before.
  out = capture_stdout([&] {
    sched_.sleep_to_next_minute();
    clock_.set_utc(clock_.now().utc_ms - 3600000);
    EXPECT_EQ(sched_.pass(), 0);
  });
  EXPECT_NE(out.find("Launching every  on Fri  3.13.2026 @ 10:09"), std::string::npos) << out;
  EXPECT_EQ(launcher_.started.size(), 3u);
}

TEST_F(SchedulerTest, APipeFailureIsReportedOnceAtTheNextPass) {
  load("0 4 * * * OS2 BG WIND job\n");
  sched_.start();
  at_error_ = -4;
  std::string out = run_until(clock_.now().utc_ms + 3 * 60000);
  const std::string report = "WARNING: The AT pipe thread has failed: PIPE READ FAILED\n";
  const std::size_t first = out.find(report);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(report, first + 1), std::string::npos);
}

// Berlin in 2026: CET (UTC+1), CEST (UTC+2) from 29 March 01:00 UTC to 25 October
// 01:00 UTC.
int32_t berlin(int64_t t) {
  return t >= utc_ms(2026, 3, 29, 1, 0) / 1000 && t < utc_ms(2026, 10, 25, 1, 0) / 1000 ? 7200
                                                                                        : 3600;
}

// Both changes of the Berlin time, minute by minute on the fake clock: skipped
// minutes start once right after the change (one-shot entries too), fixed-hour
// entries run once in the repeated hour, "*"-hour entries keep their rhythm.
TEST_F(SchedulerTest, DaylightSavingBothWays) {
  const std::string schedule =
      "0 2 * * * OS2 BG WIND at0200\n"
      "30 2 * * * OS2 BG WIND at0230\n"
      "30 * * * * OS2 BG WIND every30\n"
      "59 1 * * * OS2 BG WIND at0159\n"
      "0 3 * * * OS2 BG WIND at0300\n"
      "* * * * * OS2 BG WIND everymin\n"
      "@\n"
      "03.29.126 02:30 os2 bg wind oneshot0330 \n"
      "10.25.126 02:45 os2 bg wind oneshot1025 \n";
  struct Case {
    const char* what;
    int64_t from, to;  // UTC
    std::map<std::string, int> starts;
    const char* note;
  } cases[] = {
      {"spring forward: 01:50 CET to 03:40 CEST",
       utc_ms(2026, 3, 29, 0, 50),
       utc_ms(2026, 3, 29, 1, 40),
       {{"at0159", 1},
        {"at0200", 1},
        {"at0230", 1},
        {"every30", 2},
        {"at0300", 1},
        // 01:50 to 01:59, once for the whole skipped hour, 03:00 to 03:39.
        {"everymin", 10 + 1 + 40},
        {"oneshot0330", 1}},
       "NOTE: Daylight saving time skipped Sun  3.29.2026 @ 02:00 to Sun  3.29.2026 @ 02:59; jobs "
       "due then start now\n"},
      {"fall back: 01:50 CEST to 03:40 CET",
       utc_ms(2026, 10, 24, 23, 50),
       utc_ms(2026, 10, 25, 2, 40),
       {{"at0159", 1},
        {"at0200", 1},
        {"at0230", 1},
        {"every30", 3},
        {"at0300", 1},
        // 01:50 to 01:59, the hour from 02:00 twice, 03:00 to 03:39.
        {"everymin", 10 + 60 + 60 + 40},
        {"oneshot1025", 1}},
       "NOTE: Daylight saving time repeats Sun 10.25.2026 @ 02:00 to Sun 10.25.2026 @ 02:59; jobs "
       "with a fixed hour do not start again\n"},
  };
  clock_.set_offset(berlin);
  for (const auto& c : cases) {
    load(schedule);
    launcher_.started.clear();
    clock_.set_utc(c.from + 20000);
    sched_.start();
    std::string out = run_until(c.to);
    std::map<std::string, int> starts;
    for (const std::string& exec : launcher_.started) ++starts[exec];
    EXPECT_EQ(starts, c.starts) << c.what;
    EXPECT_NE(out.find(c.note), std::string::npos) << c.what << "\n" << out;
    // (The spring's one-shot entry has passed by autumn, and each reading says so.)
    EXPECT_EQ(out.find("WARNING: The clock skipped"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace tavo2
