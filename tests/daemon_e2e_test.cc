// The real tavo2 daemon in a scratch directory, against a chosen clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

constexpr char kBanner[] =
    "┌────────────────────────────────────┐\n"
    "│            T A V O / 2             │\n"
    "├────────────────────────────────────┤\n"
    "│                                    │\n"
    "│           version 1.41             │\n"
    "│                                    │\n"
    "└────────────────────────────────────┘\n\n";

constexpr char kStartMessage[] =
    "===================================================\n"
    "TAVO/2 STARTED  on Fri  3.13.2026 @ 10:07\n"
    "===================================================\n";

constexpr char kUsage[] = "       Usage: TAVO2 [-l[logfile]]\n\n";

constexpr char kOneOs2Job[] = "0 4 * * * OS2 BG WIND job\n";

TEST(DaemonStart, BannerSummaryAndClockLine) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0 2 * * * PM FG FULL pm1\n"
             "0 3 * * * PM FG FULL pm2\n" +
                 std::string(kOneOs2Job));
  Process daemon(kTavo2Binary, {.dir = dir.path()});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  const std::string expected = std::string(kBanner) +
                               "┌─ QUEUE ────────────────────────────┐\n"
                               "│   2 Presentation Manager processes │\n"
                               "│   1 OS/2 process                   │\n"
                               "│  no VDM processes                  │\n"
                               "└────────────────────────────────────┘\n\n"
                               "Fri  3.13.2026 10:07\r";
  EXPECT_EQ(daemon.output().substr(0, expected.size()), expected);
  // Logging is off without -l.
  EXPECT_FALSE(file_exists(dir.file("TAVO2.LOG")));
}

TEST(DaemonStart, AStartSpacingThatIsNoNumberIsRefused) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), kOneOs2Job);
  Process daemon(kTavo2Binary,
                 {.dir = dir.path(), .args = {"-l"}, .env = {{"TAVO2_START_SPACING_MS", "1s"}}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  const char kWarning[] =
      "WARNING: TAVO2_START_SPACING_MS: \"1s\" is not a number of milliseconds from 0 to 60000; "
      "500 is used\n";
  EXPECT_NE(daemon.output().find(kWarning), std::string::npos);
  EXPECT_NE(read_file(dir.file("TAVO2.LOG")).find(kWarning), std::string::npos);
}

TEST(DaemonStart, CodePage850OnANonUtf8Console) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), kOneOs2Job);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .env = {{"LC_ALL", "C"}}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  EXPECT_EQ(daemon.output().substr(0, 6), "\xDA\xC4\xC4\xC4\xC4\xC4");
}

TEST(DaemonStart, LogOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string log;  // the log file's name
    int start_messages;
  } cases[] = {
      {{"-l"}, "TAVO2.LOG", 1},
      {{"-lnight.log"}, "night.log", 1},
      {{"-l", "-l"}, "TAVO2.LOG", 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), "#$ nightly\n0 4 * * * OS2 BG WIND job\n");
    Process daemon(kTavo2Binary, {.dir = dir.path(), .args = c.args});
    ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
    daemon.signal(SIGTERM);
    daemon.wait();
    std::string log = read_file(dir.file(c.log));
    std::string starts;
    for (int i = 0; i < c.start_messages; ++i) starts += kStartMessage;
    EXPECT_EQ(log.substr(0, starts.size() + 7), starts + "Queue:\n") << c.log;
    EXPECT_NE(log.find("  1 OS/2 process    \n no VDM processes  \n"), std::string::npos);
    EXPECT_NE(log.find("Cleaning up TAVO/2...done!\nShutdown performed on Fri  3.13.2026 @ 10:0"),
              std::string::npos)
        << log;
    if (c.log != "TAVO2.LOG") {
      EXPECT_FALSE(file_exists(dir.file("TAVO2.LOG")));
    }
  }
}

TEST(DaemonStart, RejectedSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string rejected;
    std::string log;  // what TAVO2.LOG holds afterwards
  } cases[] = {
      {{"-L"}, "-L", ""},
      {{"-x"}, "-x", ""},
      {{"-"}, "-", ""},
      {{"word"}, "word", ""},
      {{"-l", "-x"}, "-x", kStartMessage},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), kOneOs2Job);
    std::string out;
    int status = run_to_end(kTavo2Binary, {.dir = dir.path(), .args = c.args}, &out);
    EXPECT_EQ(exit_code(status), 2) << c.rejected;
    EXPECT_EQ(out, std::string(kBanner) + "ERROR: Invalid command line switch: " + c.rejected +
                       "\n" + kUsage);
    EXPECT_EQ(read_file(dir.file("TAVO2.LOG")), c.log);
  }
}

TEST(DaemonStart, MissingScheduleFileEndsWithCode1) {
  ScratchDir dir;
  std::string out;
  int status = run_to_end(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}}, &out);
  EXPECT_EQ(exit_code(status), 1);
  const std::string tail =
      "FATAL: Cannot access TAVO2.DAT file\n"
      "Cleaning up TAVO/2...done!\n"
      "Shutdown performed on Fri  3.13.2026 @ 10:07\n";
  EXPECT_EQ(out, kBanner + tail);
  EXPECT_EQ(read_file(dir.file("TAVO2.LOG")), kStartMessage + tail);
}

// A schedule of one-shot jobs alone, or an empty one, is a daemon for one-shot
// jobs: it starts with a note, serves its channel and runs what comes.
TEST(DaemonStart, OneShotJobsAloneOrAnEmptyScheduleAreServed) {
  for (const std::string schedule :
       {"# only one-shot jobs\n@\n03.13.126 10:30 os2 bg wind /bin/true \n", ""}) {
    SCOPED_TRACE(schedule);
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), schedule);
    const std::map<std::string, std::string> env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}};
    Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}, .env = env});
    ASSERT_TRUE(daemon.wait_for_output("10:07\r")) << daemon.output();
    EXPECT_NE(daemon.output().find(
                  "NOTE: No periodic entries in TAVO2.DAT; the daemon serves one-shot jobs\n"),
              std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.output().find("FATAL"), std::string::npos) << daemon.output();
    // A job for now starts at the next tick.
    std::string out;
    int status = -1;
    for (int i = 0; i < 500; ++i) {  // until the channel is up
      status =
          run_to_end(kAtBinary,
                     {.dir = dir.path(),
                      .args = {"now", "os2", "bg", "wind", "echo", "ran", ">", dir.file("ran")},
                      .env = env},
                     &out);
      if (out.find("Failed to open") == std::string::npos)
        break;
      usleep(10000);
    }
    EXPECT_EQ(exit_code(status), 0) << out;
    EXPECT_TRUE(Process::wait_for_file(dir.file("ran"), "ran\n")) << daemon.output();
    daemon.signal(SIGTERM);
    status = daemon.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << daemon.output();
  }
}

TEST(DaemonStart, MalformedLinesAreReportedWithTheirNumbers) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "# comment\n"
             "0 4 * * * OS3 BG WIND job\n"
             "\n"
             "0 4 * * * OS2 BG WIND good\n"
             "0 4 * * * OS2 BG\n"
             "@\n"
             "03.20.126 10:00 os2 bg full- x \n"
             "03.20.126 10:00 os2 xx wind x \n");
  Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  const std::string errors =
      "ERROR: Invalid process type (OS3) on line 2 of TAVO2.DAT\n"
      "ERROR: Incomplete entry, no command on line 5 of TAVO2.DAT\n"
      "ERROR: Invalid process priority (xx) on line 8 of TAVO2.DAT (AT section)\n";
  EXPECT_EQ(daemon.output().substr(0, sizeof kBanner - 1 + errors.size()), kBanner + errors);
  EXPECT_EQ(read_file(dir.file("TAVO2.LOG")).substr(0, sizeof kStartMessage - 1 + errors.size()),
            kStartMessage + errors);
  EXPECT_NE(daemon.output().find("│   1 OS/2 process"), std::string::npos);
}

TEST(DaemonLoop, ReloadsWhenTheModificationTimeChanges) {
  ScratchDir dir;
  const std::string schedule = dir.file("TAVO2.DAT");
  write_file(schedule, kOneOs2Job);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}});
  ASSERT_TRUE(daemon.wait_for_output("10:08\r"));
  EXPECT_EQ(count(daemon.output(), "Reprocessing"), 0);

  // An older time counts as a change too; the content need not change.
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, schedule.c_str(), old_times, 0), 0);
  ASSERT_TRUE(daemon.wait_for_output("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:"));
  ASSERT_TRUE(daemon.wait_for_output("│   1 OS/2 process                   │\n", 5));

  // A line added to the file is read at the next minute. It is appended in one
  // write, so a reading at any moment finds the file whole.
  {
    std::ofstream append(schedule, std::ios::binary | std::ios::app);
    append << "* * * * * VDM BG WIND added\n";
  }
  ASSERT_TRUE(daemon.wait_for_output("Launching added  on Fri  3.13.2026 @ 10:"));
  std::string out = daemon.output();
  EXPECT_EQ(count(out, "Reprocessing"), 2);
  EXPECT_NE(out.find("│   1 VDM process"), std::string::npos);
  std::string log = read_file(dir.file("TAVO2.LOG"));
  EXPECT_NE(log.find("---------------------------------------------------\n"
                     "Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:"),
            std::string::npos);
}

TEST(DaemonLoop, FirstTickRule) {
  {
    // Started during minute 0 of the hour: the first tick is minute 1.
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"),
               "0 10 * * * OS2 BG WIND at1000\n1 10 * * * OS2 BG WIND at1001\n");
    Process daemon(kTavo2Binary, {.dir = dir.path(), .start = "2026-03-13 10:00:20"});
    ASSERT_TRUE(daemon.wait_for_output("Launching at1001  on Fri  3.13.2026 @ 10:01..."));
    EXPECT_EQ(daemon.output().find("at1000"), std::string::npos);
  }
  {
    // Started in any other minute: a tick at once, for that minute.
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), "7 10 * * * OS2 BG WIND at1007\n");
    Process daemon(kTavo2Binary, {.dir = dir.path(), .start = "2026-03-13 10:07:20"});
    ASSERT_TRUE(daemon.wait_for_output("Launching at1007  on Fri  3.13.2026 @ 10:07..."));
  }
}

TEST(DaemonLoop, DayOfMonthAndWeekdayMustBothMatch) {
  const char kEntry[] = "* * 13 * 5 OS2 BG WIND friday13\n";
  {
    // Thursday the 12th: nothing; Friday the 13th from midnight on.
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), kEntry);
    Process daemon(kTavo2Binary, {.dir = dir.path(), .start = "2026-03-12 23:58:20"});
    ASSERT_TRUE(daemon.wait_for_output("Launching friday13  on "));
    std::string out = daemon.output();
    // The first start is the one at midnight.
    EXPECT_EQ(out.find("Launching"), out.find("Launching friday13  on Fri  3.13.2026 @ 00:00..."));
    EXPECT_EQ(out.find("@ 23:5"), std::string::npos);
  }
  {
    // Sunday the 13th: never.
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), kEntry);
    Process daemon(kTavo2Binary, {.dir = dir.path(), .start = "2026-09-12 23:59:20"});
    ASSERT_TRUE(daemon.wait_for_output("Sun  9.13.2026 00:02\r"));
    EXPECT_EQ(daemon.output().find("Launching"), std::string::npos);
  }
}

// Berlin's two changes of time under a clock that runs 300 times faster: skipped
// minutes start once right after the change, one-shot entries too; in the
// repeated hour a fixed-hour entry does not start again, a "*"-hour entry does.
TEST(DaemonLoop, DaylightSavingInBerlin) {
  const std::string schedule =
      "30 2 * * * OS2 BG WIND at0230\n"
      "30 * * * * OS2 BG WIND every30\n"
      "@\n"
      "03.29.126 02:45 os2 bg wind oneshot \n";
  struct Case {
    const char* start;  // local time
    const char* until;  // a clock line to wait for after the note
    int at0230, every30, oneshot;
    const char* note;
  } cases[] = {
      {"2026-03-29 01:58:20", "Sun  3.29.2026 03:32\r", 1, 2, 1,
       "NOTE: Daylight saving time skipped Sun  3.29.2026 @ 02:00 to Sun  3.29.2026 @ 02:59; "
       "jobs due then start now\n"},
      {"2026-10-25 01:58:20", "Sun 10.25.2026 02:32\r", 1, 2, 0,
       "NOTE: Daylight saving time repeats Sun 10.25.2026 @ 02:00 to Sun 10.25.2026 @ 02:59; "
       "jobs with a fixed hour do not start again\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), schedule);
    Process daemon(kTavo2Binary, {.dir = dir.path(),
                                  .args = {"-l"},
                                  .start = c.start,
                                  .speed = 300,
                                  .env = {{"TZ", "Europe/Berlin"}}});
    // The note of the change, then the clock line of the minute after the last
    // half hour: that minute's work, its clean-up included, is done.
    auto done = [&] {
      const std::string out = daemon.output();
      std::size_t note = out.find(c.note);
      return note != std::string::npos && out.find(c.until, note) != std::string::npos;
    };
    for (int i = 0; i < 1200 && !done(); ++i) usleep(50000);
    const std::string out = daemon.output();
    ASSERT_TRUE(done()) << c.start << "\n" << out;
    EXPECT_EQ(count(out, "Launching at0230  on"), c.at0230) << c.start;
    EXPECT_EQ(count(out, "Launching every30  on"), c.every30) << c.start;
    EXPECT_EQ(count(out, "Launching AT command oneshot"), c.oneshot) << c.start;
    EXPECT_NE(read_file(dir.file("TAVO2.LOG")).find(c.note), std::string::npos) << c.start;
    // A started one-shot entry has left the file; one for another day waits.
    EXPECT_EQ(read_file(dir.file("TAVO2.DAT")).find("oneshot") == std::string::npos, c.oneshot == 1)
        << c.start;
  }
}

TEST(DaemonStop, SignalsRunTheShutdownRoutineOnce) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), kOneOs2Job);
    Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}});
    ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
    daemon.signal(sig);
    int status = daemon.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    std::string out = daemon.output();
    EXPECT_EQ(count(out, "Cleaning up TAVO/2..."), 1) << sig;
    EXPECT_NE(out.find("Cleaning up TAVO/2...done!\nShutdown performed on Fri  3.13.2026 @ 10:0"),
              std::string::npos)
        << out;
    std::string log = read_file(dir.file("TAVO2.LOG"));
    EXPECT_EQ(count(log, "Shutdown performed on Fri  3.13.2026 @ 10:0"), 1);
  }
}

}  // namespace
}  // namespace tavo2_test
