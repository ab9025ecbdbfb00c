#include "daemon/loop.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobid.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/reader.h"
#include "daemon/store.h"
#include "daemon/tavoat.h"
#include "tests/dst_table.h"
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
  bool due;
};

TEST(Matching, AllFiveFieldsMustAllowTheMinute) {
  const DueCase cases[] = {
      {"* * * * *", at(2026, 3, 13, 5, 10, 7), true},
      // Day of the month and day of the week must both match.
      {"* * 13 * 5", at(2026, 3, 13, 5, 0, 0), true},   // Friday the 13th
      {"* * 13 * 5", at(2026, 9, 13, 0, 0, 0), false},  // Sunday the 13th
      {"* * 13 * 5", at(2026, 3, 20, 5, 0, 0), false},  // Friday the 20th
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 30), true},
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 31), false},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 4, 0), true},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 5, 0), false},
      {"* * * 12 *", at(2026, 12, 1, 2, 0, 0), true},
      {"* * * 12 *", at(2026, 11, 1, 0, 0, 0), false},
      {"* * * * 0", at(2026, 3, 15, 0, 0, 0), true},  // Sunday is 0
      {"* * * * 0", at(2026, 3, 16, 1, 0, 0), false},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.fields) + " OS2 BG WIND x";
    Reader reader;
    PROCESS* proc = parse_line(line.data(), 1, reader);
    ASSERT_NE(proc, nullptr) << c.fields;
    EXPECT_EQ(is_due(*proc, c.now), c.due) << c.fields;
  }
}

TEST(PipeFailure, ReportTexts) {
  // The codes' numbers are what the log shows for one without a text.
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
    const auto failure = static_cast<PipeFailure>(code);
    EXPECT_EQ(capture_stdout([&] { report_pipe_failure(failure, out); }),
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
  std::atomic<PipeFailure> at_error_{PipeFailure::kNone};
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
  EXPECT_STREQ(store_.jobs().atHead->exec(), "atlater");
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
  // It was due in its own minute: the run records count its lateness from there.
  ASSERT_EQ(launcher_.dues.size(), 1u);
  EXPECT_TRUE(launcher_.dues[0].at);
  EXPECT_EQ(iso_minute(launcher_.dues[0].local), "2026-03-13T10:07:00+00:00");
  EXPECT_EQ(launcher_.dues[0].utc_ms, utc_ms(2026, 3, 13, 10, 7));
  EXPECT_GE(launcher_.times[0], utc_ms(2026, 3, 13, 10, 8));
  EXPECT_NE(fs_.text(kDat).find(" late \n"), std::string::npos);  // the rewrite failed

  fs_.create(kDat, fs_.text(kDat) + "# touched\n");
  run_until(utc_ms(2026, 3, 13, 10, 12, 0));
  EXPECT_EQ(launcher_.started, (std::vector<std::string>{"late", "ontime"}));
}

// Without a spacing, starts follow each other without a pause.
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

// A schedule that is gone or cannot be read starts nothing from the lists of its
// last reading: it is said once, and the file is read again once it is back.
TEST_F(SchedulerTest, AScheduleGoneOrUnreadableStartsNothingUntilItIsBack) {
  load("* * * * * OS2 BG WIND job\n");
  sched_.start();
  int code = 0;
  run_until(clock_.now().utc_ms + 1, &code);
  ASSERT_EQ(launcher_.started.size(), 1u);

  fs_.remove(kDat);
  std::string out = run_until(clock_.now().utc_ms + 3 * 60000, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(launcher_.started.size(), 1u);
  const std::string gone =
      "ERROR: Cannot access TAVO2.DAT file (No such file or directory); no job starts until it "
      "can be read\n";
  // Once, and nothing else but the clock.
  EXPECT_EQ(out.find(gone), out.rfind(gone));
  EXPECT_NE(out.find(gone), std::string::npos) << out;
  EXPECT_EQ(out.find("Launching"), std::string::npos) << out;
  EXPECT_EQ(out.find("Reprocessing"), std::string::npos) << out;
  EXPECT_NE(read_file(logname).find(gone), std::string::npos);

  fs_.create(kDat, "* * * * * OS2 BG WIND back\n");
  out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:11\n"), std::string::npos);
  EXPECT_EQ(launcher_.started, (std::vector<std::string>{"job", "back"}));

  // Changed, but refused: the same; once it can be read again, without a change
  // of its time, it is taken.
  fs_.fail(kDat, EACCES);
  fs_.create(kDat, "* * * * * OS2 BG WIND again\n");
  out = run_until(clock_.now().utc_ms + 2 * 60000, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.find("Reprocessing"), std::string::npos) << out;
  EXPECT_EQ(launcher_.started.size(), 2u);
  EXPECT_NE(out.find("ERROR: Cannot access TAVO2.DAT file (Permission denied); no job starts until "
                     "it can be read\n"),
            std::string::npos)
      << out;
  fs_.fail(kDat, 0);
  run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(launcher_.started.back(), "again");

  // Back with one-shot entries alone: something to do. Empty, and without a
  // channel on which jobs could come: nothing to do.
  fs_.create(kDat, "@\n03.13.126 10:07 os2 bg wind a \n");
  out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 0);
  fs_.create(kDat, "");
  out = run_until(clock_.now().utc_ms + 60000, &code);
  EXPECT_EQ(code, 2);
  EXPECT_NE(out.find("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n"),
            std::string::npos);
}

// A daemon whose start directory has been removed (the file with it) says so and
// ends, also when the file went first.
TEST_F(SchedulerTest, ARemovedStartDirectoryEndsTheDaemon) {
  for (bool file_first : {false, true}) {
    load("* * * * * OS2 BG WIND job\n");
    fs_.removed_directories.clear();
    sched_.start();
    int code = 0;
    run_until(clock_.now().utc_ms + 1, &code);
    fs_.remove(kDat);
    if (file_first) {
      run_until(clock_.now().utc_ms + 60000, &code);
      ASSERT_EQ(code, 0);
    }
    fs_.removed_directories.insert("/v");
    const std::string out = run_until(clock_.now().utc_ms + 60000, &code);
    EXPECT_EQ(code, 1) << file_first;
    EXPECT_NE(out.find("FATAL: The start directory /v has been removed; TAVO/2 stops\n"),
              std::string::npos)
        << out;
  }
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
  // Each start is due in its own minute, which the late ones started after.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(slow.dues[i].at);
    EXPECT_EQ(slow.dues[i].utc_ms, utc_ms(2026, 3, 13, 10, 7 + i)) << i;
    EXPECT_EQ(slow.dues[i].local.minutes, 7 + i) << i;
  }
  EXPECT_GT(slow.times[1], utc_ms(2026, 3, 13, 10, 9));
  std::string log_text = read_file(logname);
  EXPECT_NE(log_text.find("come 1 min late"), std::string::npos);
}

// A clock set forward: the one-shot jobs of the skipped minutes start once, late,
// with a note; under 3 hours the entries with a fixed minute and hour due then are
// made up once, while those with "*" run by the new time alone; from 3 hours on
// no periodic entry is made up, and the warning says so.
TEST_F(SchedulerTest, AClockSetForwardStartsTheSkippedOneShotJobs) {
  const std::string oneshot = "03.13.126 10:40 os2 bg wind oneshot ";
  const std::string id = job_id_text(line_job_id(oneshot));
  const struct {
    int hours;
    const char* said;
    std::vector<std::string> started;
  } cases[] = {
      {1,
       "NOTE: The clock skipped Fri  3.13.2026 @ 10:08 to Fri  3.13.2026 @ 11:07; one-shot jobs "
       "and entries with a fixed minute and hour due then start now, once\n",
       {"every", "every", "fixed", "oneshot", "every"}},
      {4,
       "WARNING: The clock skipped Fri  3.13.2026 @ 10:08 to Fri  3.13.2026 @ 14:07, 3 hours or "
       "more; periodic entries due then do not start, one-shot jobs start now\n",
       {"every", "every", "oneshot", "every"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    VirtualFileSystem fs;
    fs.create(kDat,
              "* * * * * OS2 BG WIND every\n30 10 * * * OS2 BG WIND fixed\n@\n" + oneshot + "\n");
    Store store{fs, log_, kDat, "/v/TAVO2.BAK"};
    FakeClock clock{utc_ms(2026, 3, 13, 10, 7, 20)};
    FakeLauncher launcher{log_, &clock, 1};
    Scheduler sched{store, clock, launcher, log_, 500, nullptr};
    std::string out = capture_stdout([&] {
      sched.start();
      EXPECT_EQ(sched.pass(), 0);  // 10:07
      sched.sleep_to_next_minute();
      clock.set_utc(clock.now().utc_ms + c.hours * 3600000);
      EXPECT_EQ(sched.pass(), 0);
      sched.sleep_to_next_minute();
      EXPECT_EQ(sched.pass(), 0);  // a minute later: nothing made up again
    });
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_EQ(launcher.started, c.started) << out;
    const std::string late = std::to_string(c.hours * 60 - 32);
    EXPECT_NE(out.find("NOTE: AT command oneshot (job " + id +
                       ") was due 03.13.126 10:40, which the clock skipped; started " + late +
                       " min late\nLaunching AT command oneshot (job " + id +
                       ") (due 10:40, skipped by the clock)...done!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fs.text(kDat).find(oneshot), std::string::npos) << fs.text(kDat);
  }
}

// A clock set back: said; entries with a fixed minute and hour do not start
// again in the minutes it repeats, while those with "*" run by the clock.
TEST_F(SchedulerTest, AClockSetBackRepeatsNoFixedStart) {
  load("* * * * * OS2 BG WIND every\n30 10 * * * OS2 BG WIND fixed\n");
  sched_.start();
  std::string out = run_until(utc_ms(2026, 3, 13, 10, 31));
  ASSERT_EQ(std::count(launcher_.started.begin(), launcher_.started.end(), "fixed"), 1) << out;
  const std::size_t before = launcher_.started.size();
  clock_.set_utc(clock_.now().utc_ms - 3600000);  // 10:31 becomes 09:31
  out = run_until(utc_ms(2026, 3, 13, 10, 35));
  EXPECT_NE(out.find("NOTE: The clock was set back from Fri  3.13.2026 @ 10:30 to Fri  3.13.2026 "
                     "@ 09:31; entries with a fixed minute and hour do not start again until "
                     "after Fri  3.13.2026 @ 10:30\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(launcher_.started.begin(), launcher_.started.end(), "fixed"), 1) << out;
  EXPECT_EQ(launcher_.started.size() - before, 64u) << out;  // every: 09:31 to 10:34
}

TEST_F(SchedulerTest, APipeFailureIsReportedOnceAtTheNextPass) {
  load("0 4 * * * OS2 BG WIND job\n");
  sched_.start();
  at_error_ = PipeFailure::kRead;
  std::string out = run_until(clock_.now().utc_ms + 3 * 60000);
  const std::string report = "WARNING: The AT pipe thread has failed: PIPE READ FAILED\n";
  const std::size_t first = out.find(report);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(out.find(report, first + 1), std::string::npos);
}

// Both changes of the Berlin time, minute by minute on the fake clock, by the
// table of which entries start (tests/dst_table.h). A start made up for a skipped
// minute names it and the real time; no clock line shows a minute that did not
// exist.
TEST_F(SchedulerTest, DaylightSavingBothWays) {
  clock_.set_offset(tavo2_test::berlin_2026);
  std::vector<std::string> outs;
  for (const tavo2_test::DstWindow& w : tavo2_test::dst_windows()) {
    load(tavo2_test::kDstSchedule);
    launcher_.started.clear();
    launcher_.dues.clear();
    clock_.set_utc(w.from * 1000 + 20000);
    sched_.start();
    outs.push_back(run_until(w.to * 1000));
    std::map<std::string, int> starts;
    for (const std::string& exec : launcher_.started) ++starts[exec];
    EXPECT_EQ(starts, w.starts) << w.what;
    // No warning, but that the other window's one-shot entry has passed.
    std::string warnings = outs.back();
    for (std::size_t at;
         (at = warnings.find("WARNING: AT moment has passed")) != std::string::npos;)
      warnings.erase(at, 7);
    EXPECT_EQ(warnings.find("WARNING"), std::string::npos) << w.what;
    if (outs.size() == 1) {
      // In spring 02:30 was due in local time that never came (at the offset
      // before the change); its start was due in the first minute after it.
      const std::size_t i =
          std::find(launcher_.started.begin(), launcher_.started.end(), "fixed0230") -
          launcher_.started.begin();
      ASSERT_LT(i, launcher_.dues.size());
      EXPECT_EQ(iso_minute(launcher_.dues[i].local), "2026-03-29T02:30:00+01:00");
      EXPECT_EQ(launcher_.dues[i].utc_ms, utc_ms(2026, 3, 29, 1, 0));
    }
  }
  const std::string& spring = outs[0];
  const std::string& autumn = outs[1];
  EXPECT_NE(spring.find("NOTE: Daylight saving time skipped Sun  3.29.2026 @ 02:00 to Sun  "
                        "3.29.2026 @ 02:59; entries with a fixed minute and hour due then start "
                        "now\n"),
            std::string::npos)
      << spring;
  EXPECT_NE(spring.find("Launching fixed0230  on Sun  3.29.2026 @ 03:00 (due 02:30, skipped by "
                        "daylight saving time)..."),
            std::string::npos)
      << spring;
  const std::size_t oneshot = spring.find("Launching AT command oneshotspring (job ");
  ASSERT_NE(oneshot, std::string::npos) << spring;
  EXPECT_EQ(spring.find(") (due 02:30, skipped by daylight saving time)...", oneshot),
            oneshot + strlen("Launching AT command oneshotspring (job 123456"))
      << spring;
  EXPECT_NE(spring.find("Launching fixed0300  on Sun  3.29.2026 @ 03:00..."), std::string::npos);
  EXPECT_EQ(spring.find("3.29.2026 02:"), std::string::npos) << spring;  // no clock line
  // Only the note names the skipped minutes with a date stamp.
  std::size_t stamps = 0;
  for (std::size_t at = spring.find("3.29.2026 @ 02:"); at != std::string::npos;
       at = spring.find("3.29.2026 @ 02:", at + 1)) {
    ++stamps;
  }
  EXPECT_EQ(stamps, 2u) << spring;
  EXPECT_NE(autumn.find("NOTE: Daylight saving time repeats Sun 10.25.2026 @ 02:00 to Sun "
                        "10.25.2026 @ 02:59; entries with a fixed minute and hour do not start "
                        "again\n"),
            std::string::npos)
      << autumn;
}

}  // namespace
}  // namespace tavo2
