// The real tavo2 daemon in a scratch directory, against a chosen clock.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobid.h"
#include "tests/dst_table.h"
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

constexpr char kUsage[] = "       Usage: tavo2 [-l[logfile]]\n\n";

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

// A daemon ticks at once for the minute it starts in, but a restart in a minute
// whose starts the daemon before it made does not make them again; the next
// minute starts as usual.
TEST(DaemonStart, ARestartInTheSameMinuteDoesNotStartItsEntriesAgain) {
  ScratchDir dir;
  const std::string ran = dir.file("ran");
  write_file(dir.file("TAVO2.DAT"), "* * * * * echo run >> " + ran + "\n");
  {
    Process first(kTavo2Binary, {.dir = dir.path(), .start = "2026-03-13 10:07:05", .speed = 1});
    ASSERT_TRUE(Process::wait_for_file(ran, "run\n")) << first.output();
    ASSERT_TRUE(first.wait_for_output("Ended ")) << first.output();
    first.signal(SIGTERM);
    first.wait();
  }
  Process second(kTavo2Binary, {.dir = dir.path(), .start = "2026-03-13 10:07:30"});
  ASSERT_TRUE(
      second.wait_for_output("NOTE: The starts of Fri  3.13.2026 @ 10:07 were made before "
                             "the restart; they are not made again\n"))
      << second.output();
  ASSERT_TRUE(second.wait_for_output("Fri  3.13.2026 10:08\r")) << second.output();
  ASSERT_TRUE(Process::wait_for_file(ran, "run\nrun\n")) << second.output();
  const std::string out = second.output();
  EXPECT_EQ(count(out, "3.13.2026 @ 10:07..."), 0) << out;  // no launch line of 10:07
  EXPECT_EQ(count(out, "3.13.2026 @ 10:08..."), 1) << out;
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
    // A job for now starts at once.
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
             "0 0 1,15 * 1 OS2 BG WIND both\n"
             "@daily\n"
             "0 5 * * * OS2 BG WIND after\n"
             "03.20.126 10:00 os2 bg full- x \n"
             "03.20.126 10:00 os2 xx wind x \n");
  Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}});
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  // Refusals and the warnings about cron's habits, in file order.
  const std::string errors =
      "ERROR: Invalid process type (OS3) on line 2 of TAVO2.DAT\n"
      "ERROR: Incomplete entry, no command on line 5 of TAVO2.DAT\n"
      "WARNING: Day of the month and day of the week both restricted: the entry starts only on "
      "days that match both (cron starts on days that match either) (0 0 1,15 * 1) on line 6 of "
      "TAVO2.DAT\n"
      "WARNING: Cron's @daily means nothing here: this line starts the AT section, and the lines "
      "after it are read as AT entries (@daily) on line 7 of TAVO2.DAT\n"
      "ERROR: Invalid process type (*) on line 8 of TAVO2.DAT (AT section)\n"
      "ERROR: Invalid process priority (xx) on line 10 of TAVO2.DAT (AT section)\n";
  EXPECT_EQ(daemon.output().substr(0, sizeof kBanner - 1 + errors.size()), kBanner + errors);
  EXPECT_EQ(read_file(dir.file("TAVO2.LOG")).substr(0, sizeof kStartMessage - 1 + errors.size()),
            kStartMessage + errors);
  EXPECT_NE(daemon.output().find("│   2 OS/2 processes"), std::string::npos);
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

// A schedule removed under a running daemon starts nothing more from what it
// held: an ERROR once, and the file is read again when it is back. A daemon whose
// start directory is removed says so and ends.
TEST(DaemonLoop, AScheduleThatIsGoneStartsNothingUntilItIsBack) {
  ScratchDir dir;
  write_file(dir.file("tick.sh"), "#!/bin/sh\necho tick >> \"$(dirname \"$0\")/ticks\"\n");
  chmod(dir.file("tick.sh").c_str(), 0755);
  const std::string schedule = "* * * * * OS2 BG WIND " + dir.file("tick.sh") + "\n";
  write_file(dir.file("TAVO2.DAT"), schedule);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .args = {"-l"}});
  ASSERT_TRUE(Process::wait_for_file(dir.file("ticks"), "tick\n"));
  ASSERT_EQ(unlink(dir.file("TAVO2.DAT").c_str()), 0);
  const std::string gone =
      "ERROR: Cannot access TAVO2.DAT file (No such file or directory); no job starts until it "
      "can be read\n";
  ASSERT_TRUE(daemon.wait_for_output(gone)) << daemon.output();
  const std::string ticks = read_file(dir.file("ticks"));
  const std::string at_error = daemon.output();
  const std::string later = at_error.substr(at_error.rfind("Fri  3.13.2026 10:"), 20);
  // Three more minutes: nothing starts, nothing more is said.
  const std::string three_on =
      "Fri  3.13.2026 10:" + std::to_string(std::stoi(later.substr(18, 2)) + 3) + "\r";
  ASSERT_TRUE(daemon.wait_for_output(three_on)) << daemon.output();
  EXPECT_EQ(count(daemon.output(), "Launching"), count(at_error, "Launching"));
  EXPECT_EQ(count(daemon.output(), gone), 1);
  EXPECT_EQ(count(read_file(dir.file("TAVO2.LOG")), gone), 1);

  write_file(dir.file("TAVO2.DAT"), schedule);
  ASSERT_TRUE(daemon.wait_for_output("Reprocessing TAVO2.DAT... on ")) << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(dir.file("ticks"), ticks + "tick\n"));

  // The start directory goes, the schedule with it.
  const std::string kept_output = dir.path() + ".output";
  ASSERT_EQ(link(daemon.output_path().c_str(), kept_output.c_str()), 0);
  std::filesystem::remove_all(dir.path());
  const int status = daemon.wait(30);
  const std::string out = read_file(kept_output);
  unlink(kept_output.c_str());
  EXPECT_EQ(exit_code(status), 1) << out;
  EXPECT_NE(
      out.find("FATAL: The start directory " + dir.path() + " has been removed; TAVO/2 stops\n"),
      std::string::npos)
      << out;
}

// A schedule that its owner is rewriting in place when the daemon reads it is read
// once it is whole: the daemon runs the line's whole command, never the part that
// was written first. The daemon's clock runs at the real speed here, as the file's
// times do.
TEST(DaemonLoop, AHalfWrittenScheduleIsReadWhole) {
  ScratchDir dir;
  write_file(dir.file("job.sh"), "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/ran\"\n");
  chmod(dir.file("job.sh").c_str(), 0755);
  const std::string half = "* * * * * OS2 BG WIND " + dir.file("job.sh") + " LINE-COMPLETE";
  write_file(dir.file("TAVO2.DAT"), half);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .speed = 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::ofstream rest(dir.file("TAVO2.DAT"), std::ios::binary | std::ios::app);
    rest << " WHOLE\n";
  }
  ASSERT_TRUE(Process::wait_for_file(dir.file("ran"), "\n")) << daemon.output();
  EXPECT_EQ(read_file(dir.file("ran")), "LINE-COMPLETE WHOLE\n") << daemon.output();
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

// A crontab pasted as it stands (environment lines, tabs, steps, names,
// shortcuts, %, both day fields) starts each job at its minute, through the
// shell in $HOME, with its variables and its standard input.
TEST(DaemonLoop, APastedCrontabRunsAsCronRunsIt) {
  ScratchDir dir;
  const std::string home = dir.file("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  write_file(dir.file("TAVO2.DAT"),
             "SHELL=/bin/sh\n"
             "PATH = /usr/local/bin:/usr/bin:/bin\n"
             "MAILTO=\"ops@example.org\"\n"
             "# m h dom mon dow command\n"
             "*/2 * * * * echo step >> steps\n"
             "0 0 * jan mon-fri echo named >> named\n"
             "0 0 * feb mon-fri echo never >> never\n"
             "0 0 15 * MON\techo either >> either\n"
             "@hourly echo hourly >> hourly\n"
             "@daily cat > daily%first%second \\% line\n"
             "5-55/10\t*\t*\t*\t*\techo \"$PWD $SHELL $PATH $MAILTO $LOGNAME\" > env\n"
             "HOME=" +
                 dir.file("gone") +
                 "\n"
                 "* * * * * echo lost\n"
                 "HOME=" +
                 home + "\nSHELL=" + dir.file("no-shell") + "\n* * * * * echo shell-less\n");
  // Sunday 3 January 2027, then Monday the 4th from midnight on. LOGNAME is the
  // user's, as cron sets it, whatever the daemon's environment says.
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .start = "2027-01-03 23:56:30",
                                .env = {{"HOME", home}, {"LOGNAME", "not-the-user"}}});
  ASSERT_TRUE(Process::wait_for_file(home + "/env", "\n", 60)) << daemon.output();
  const struct passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(read_file(home + "/env"),
            home + " /bin/sh /usr/local/bin:/usr/bin:/bin ops@example.org " + user->pw_name + "\n");
  EXPECT_EQ(read_file(home + "/daily"), "first\nsecond % line\n");
  EXPECT_EQ(read_file(home + "/named"), "named\n");
  EXPECT_EQ(read_file(home + "/either"), "either\n");  // a Monday, not the 15th
  EXPECT_EQ(read_file(home + "/hourly"), "hourly\n");
  // 23:58 to 00:04 at least (the first minute and 00:06 may have their start too).
  EXPECT_EQ(read_file(home + "/steps").rfind("step\nstep\nstep\nstep\n", 0), 0u);
  EXPECT_FALSE(file_exists(home + "/never"));
  // A HOME that is gone: the start fails and says why.
  EXPECT_NE(daemon.output().find("...ERROR: DosStartSession failed: 2 (No such file or directory); "
                                 "HOME (" +
                                 dir.file("gone") + ") is not a directory\n"),
            std::string::npos)
      << daemon.output();
  // A SHELL that is no program: the same, naming it.
  EXPECT_NE(daemon.output().find("...ERROR: DosStartSession failed: 2 (No such file or directory); "
                                 "SHELL (" +
                                 dir.file("no-shell") + ") cannot be started\n"),
            std::string::npos)
      << daemon.output();
}

// An "@reboot" entry starts at the daemon's first start in this boot of the
// machine, before the entries of that minute, and not again when the daemon is
// restarted: the record beside the schedule names the boot.
TEST(DaemonLoop, RebootStartsOncePerBoot) {
  ScratchDir dir;
  const std::string home = dir.file("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  write_file(dir.file("TAVO2.DAT"),
             "@reboot echo \"up $1\" >> booted\n* * * * * echo tick >> ticks\n");
  const char* starts[] = {"2027-01-04 10:07:30", "2027-01-04 10:09:30", "2027-01-04 10:11:30"};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    Process daemon(kTavo2Binary, {.dir = dir.path(), .start = starts[n], .env = {{"HOME", home}}});
    // The first minute's matching is over once its entry has started.
    ASSERT_TRUE(Process::wait_for_file(home + "/ticks", "tick\n", 60)) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    const std::string out = daemon.output();
    EXPECT_EQ(count(out,
                    "NOTE: The machine has started since the daemon last ran: @reboot entry "
                    "of line 1\n"),
              n == 0 ? 1 : 0)
        << out;
    EXPECT_EQ(count(out, "Launching echo \"up $1\" >> booted  on "), n == 0 ? 1 : 0) << out;
    std::remove((home + "/ticks").c_str());
  }
  EXPECT_EQ(read_file(home + "/booted"), "up \n");
  FILE* f = fopen("/proc/sys/kernel/random/boot_id", "r");
  if (f != nullptr) {
    char id[64] = {};
    ASSERT_NE(fgets(id, sizeof id, f), nullptr);
    fclose(f);
    EXPECT_NE(read_file(dir.file("TAVO2.STA")).find(std::string("\nboot ") + id),
              std::string::npos);
  }
}

// Berlin's two changes of time under a clock that runs 600 times faster: the
// daemon starts what the table of the rule says (tests/dst_table.h). After the
// change to summer time, a made-up start shows the real time and names the minute
// that was skipped, and no clock line or launch line shows a minute that did not
// exist.
TEST(DaemonLoop, DaylightSavingInBerlin) {
  struct Run {
    const char* start;  // local time, ten minutes before the change
    const char* until;  // the clock line after the window
    std::vector<std::string> lines;
  } runs[] = {
      {"2026-03-29 01:50:20",
       "Sun  3.29.2026 03:40\r",
       {"NOTE: Daylight saving time skipped Sun  3.29.2026 @ 02:00 to Sun  3.29.2026 @ 02:59; "
        "entries with a fixed minute and hour due then start now\n",
        "Launching fixed0230  on Sun  3.29.2026 @ 03:00 (due 02:30, skipped by daylight saving "
        "time)...done!\n",
        "Launching AT command oneshotspring (job " +
            tavo2::job_id_text(tavo2::line_job_id("03.29.126 02:30 os2 bg wind oneshotspring ")) +
            ") (due 02:30, skipped by daylight saving time)...done!\n"}},
      {"2026-10-25 01:50:20",
       "Sun 10.25.2026 03:40\r",
       {"NOTE: Daylight saving time repeats Sun 10.25.2026 @ 02:00 to Sun 10.25.2026 @ 02:59; "
        "entries with a fixed minute and hour do not start again\n"}},
  };
  const std::vector<DstWindow> windows = dst_windows();
  for (std::size_t i = 0; i < 2; ++i) {
    const Run& run = runs[i];
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), kDstSchedule);
    for (const DstWindow& w : windows) {
      for (const auto& [command, n] : w.starts) {
        write_file(dir.file(command), "#!/bin/sh\n");
        chmod(dir.file(command).c_str(), 0755);
      }
    }
    Process daemon(kTavo2Binary,
                   {.dir = dir.path(),
                    .args = {"-l"},
                    .start = run.start,
                    .speed = 600,
                    .env = {{"TZ", "Europe/Berlin"}, {"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output(run.until, 60)) << run.start << "\n" << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    // Up to the clock line after the window: what the window started.
    std::string out = daemon.output();
    out.resize(out.find(run.until));
    // Periodic and one-shot starts of every command, as the console names them.
    std::map<std::string, int> starts;
    for (const DstWindow& w : windows) {
      for (const auto& [command, n] : w.starts) {
        const int started = count(out, "Launching " + command + "  on ") +
                            count(out, "Launching AT command " + command + " (job ");
        if (started > 0)
          starts[command] = started;
      }
    }
    EXPECT_EQ(starts, windows[i].starts) << run.start;
    for (const std::string& line : run.lines) {
      EXPECT_EQ(count(out, line), 1) << run.start << ": " << line << "\n" << out;
    }
    if (i == 0) {
      EXPECT_EQ(count(out, "3.29.2026 02:"), 0) << out;    // a clock line
      EXPECT_EQ(count(out, "3.29.2026 @ 02:"), 2) << out;  // the note alone
    }
    const std::string log = read_file(dir.file("TAVO2.LOG"));
    EXPECT_NE(log.find(run.lines[0]), std::string::npos) << run.start;
    // A started one-shot entry has left the file; one for another day waits.
    const std::string left = read_file(dir.file("TAVO2.DAT"));
    EXPECT_EQ(left.find(i == 0 ? "oneshotspring" : "oneshotautumn"), std::string::npos);
    EXPECT_NE(left.find(i == 0 ? "oneshotautumn" : "oneshotspring"), std::string::npos);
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
