// The programs as a service manager or an administrator runs them: the daemon's
// output to a file or a journal, and --help and --version of both programs.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

// Whole lines only: no carriage return anywhere, the output ends with a line end.
void expect_whole_lines(const std::string& out) {
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n') << out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// An hour of the daemon with its output in a file, no TAVO2_CONSOLE and no UTF-8:
// plain mode by itself, with jobs, a one-shot job, a change of the schedule and a
// refused line on the way.
TEST(PlainConsole, AnHourToAFileHoldsWholeLinesOnly) {
  ScratchDir dir;
  const std::string schedule =
      "#$ quarter-hour tick\n"
      "0,15,30,45 * * * * OS2 BG WIND echo tick\n"
      "5,35 * * * * OS2 BG WIND no-such-program-anywhere\n"
      "@\n"
      "03.13.126 10:12 os2 bg wind echo one-shot \n";
  write_file(dir.file("TAVO2.DAT"), schedule);
  // 120 times faster: the hour from 10:07:20 passes in 30 seconds.
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .args = {"-l"},
                                .speed = 120,
                                .env = {{"LC_ALL", "C"}, {"TAVO2_PIPE_DIR", dir.path()}},
                                .unset_env = {"TAVO2_CONSOLE"}});
  ASSERT_TRUE(daemon.wait_for_output("+\n\n", 10));  // the queue summary
  // A change of the schedule, read at the next minute: a second summary box.
  write_file(dir.file("TAVO2.DAT"), schedule + "badline\n");
  ASSERT_TRUE(daemon.wait_for_output("Reprocessing TAVO2.DAT...", 20));
  ASSERT_TRUE(Process::wait_for_file(dir.file("TAVO2.LOG"), "@ 11:0", 60));
  daemon.signal(SIGTERM);
  ASSERT_NE(daemon.wait(), -1);
  const std::string out = daemon.output();

  expect_whole_lines(out);
  const std::vector<std::string> lines = lines_of(out);
  // The banner and the summary in plain ASCII.
  ASSERT_GT(lines.size(), 14u);
  EXPECT_EQ(lines[0], "+------------------------------------+");
  EXPECT_EQ(lines[4], "|           version 1.41             |");
  EXPECT_EQ(lines[8], "+- QUEUE ----------------------------+");
  EXPECT_EQ(lines[10], "|   2 OS/2 processes                 |");
  int launches = 0;
  for (const std::string& line : lines) {
    // Nothing but ASCII, and no clock line (which has no "@").
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
    EXPECT_FALSE(starts_with(line, "Fri  3.13.2026 ")) << line;
    // A progress line goes out whole, with its outcome.
    if (line.find("Launching") != std::string::npos) {
      ++launches;
      EXPECT_TRUE(starts_with(line, "Launching ")) << line;
      EXPECT_NE(line.find("...done!"), std::string::npos) << line;
    }
  }
  // 10:12 (one-shot), then 10:15, 10:30, 10:35, 10:45, 11:00 at least; a busy
  // machine may let the daemon skip a minute, so only a few are required.
  EXPECT_GE(launches, 4);
  EXPECT_EQ(count(out, "tick\n"), count(out, "Launching echo  on"));
  EXPECT_NE(out.find("on line 6 of TAVO2.DAT (AT section)\n"), std::string::npos);
  // Nothing started since the last clean-up: the shutdown neither rewrites nor
  // reads the file, so the refused line is reported once only.
  EXPECT_EQ(count(out, "on line 6 of TAVO2.DAT (AT section)\n"), 1) << out;
  EXPECT_NE(out.find("\nCleaning up TAVO/2...done!\nShutdown performed on Fri  3.13.2026 @ 1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nClosing down AT pipe...done!\n"), std::string::npos) << out;
}

TEST(PlainConsole, UnknownSettingIsReportedAndOutputFollowsTheFile) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND job\n");
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .args = {"-l"},
                                .env = {{"TAVO2_CONSOLE", "journal"},  // LC_ALL=C.UTF-8
                                        {"TAVO2_PIPE_DIR", dir.path()}}});
  ASSERT_TRUE(daemon.wait_for_output("└────────────────────────────────────┘\n\n"));
  daemon.signal(SIGTERM);
  ASSERT_NE(daemon.wait(), -1);
  const std::string out = daemon.output();
  expect_whole_lines(out);
  // UTF-8 boxes when the locale is UTF-8.
  EXPECT_TRUE(starts_with(out, "┌────────────────────────────────────┐\n")) << out;
  const std::string warning =
      "WARNING: TAVO2_CONSOLE: \"journal\" is not terminal or plain; ignored\n";
  EXPECT_EQ(count(out, warning), 1) << out;
  EXPECT_EQ(count(read_file(dir.file("TAVO2.LOG")), warning), 1);
}

// On a terminal, without TAVO2_CONSOLE, the clock line is there. The daemon runs
// under script(1), which gives it a pseudo-terminal.
TEST(PlainConsole, TerminalKeepsTheClockLine) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND job\n");
  Process script("/usr/bin/script",
                 {.dir = dir.path(),
                  .args = {"-q", "-c", std::string("exec ") + kTavo2Binary + " -l", "/dev/null"},
                  .env = {{"TAVO2_PIPE_DIR", dir.path()}},
                  .unset_env = {"TAVO2_CONSOLE"}});
  EXPECT_TRUE(script.wait_for_output("Fri  3.13.2026 10:07\r")) << script.output();
  // Ending script hangs the terminal up, which stops the daemon.
  script.signal(SIGKILL);
  script.wait();
  EXPECT_TRUE(Process::wait_for_file(dir.file("TAVO2.LOG"), "Closing down AT pipe...done!\n"));
}

TEST(HelpAndVersion, Daemon) {
  const std::string usage = "       Usage: TAVO2 [-l[logfile]]\n\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string begins;  // the output's beginning
  } cases[] = {
      {{"--help"}, 0, usage + "Starts the jobs of the schedule file TAVO2.DAT"},
      {{"-l", "--help"}, 0, usage},
      {{"--version"}, 0, "tavo2 1.41\n"},
      {{"--version", "--help"}, 0, "tavo2 1.41\n"},
      // Anything refused in front of them keeps its refusal.
      {{"-x", "--help"}, 2, "┌"},
      {{"--helpme"}, 2, "┌"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND job\n");
    std::string out;
    int status = run_to_end(kTavo2Binary, {.dir = dir.path(), .args = c.args}, &out);
    EXPECT_EQ(exit_code(status), c.code);
    EXPECT_TRUE(starts_with(out, c.begins)) << out;
    if (c.code == 0) {
      // Nothing else runs: no banner, no log.
      EXPECT_EQ(out.find("T A V O"), std::string::npos);
      EXPECT_FALSE(file_exists(dir.file("TAVO2.LOG")));
    }
  }
}

TEST(HelpAndVersion, Client) {
  const std::string usage =
      "at [-m] [-l] time [date] [[next | +increment] time_designation] job\n"
      "at -L | -r job... | -d job... | -c job...\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the output's beginning
  } cases[] = {
      {{"--help"}, 0, usage + "Hands a one-shot job to the tavo2 daemon"},
      {{"-m", "--help"}, 0, usage},
      {{"--version"}, 0, "tavo2-at 1.41\n"},
      {{"-x", "--help"}, 1, "Invalid command line option: -x\n" + usage},
      {{"--helpme"}, 1, "Invalid command line option: --helpme\n" + usage},
      // After the options it is a word of the job: no daemon here to take it.
      {{"now", "os2", "bg", "wind", "--help"}, 1, "Failed to open named pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    ScratchDir dir;
    std::string out;
    int status = run_to_end(
        kAtBinary, {.dir = dir.path(), .args = c.args, .env = {{"TAVO2_PIPE_DIR", dir.path()}}},
        &out);
    EXPECT_EQ(exit_code(status), c.code);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tavo2_test
