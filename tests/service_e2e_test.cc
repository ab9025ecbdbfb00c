// The programs as a service manager or an administrator runs them: the daemon's
// output to a file or a journal, and --help and --version of both programs.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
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
  // The queue box, not the banner's (which ends the same way): the change below
  // must come after the first reading, or that reading takes it.
  ASSERT_TRUE(daemon.wait_for_output("VDM processes                  |\n+", 10));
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
  // Each job's output comes as its own line before its end. The job that runs when
  // the daemon stops may write after the daemon has handed its output over (as it
  // is, without the name, while its end may still be told): one line less then.
  // Or its output is told and it ends after the daemon (or before the watcher can
  // tell it): one end less.
  const int told = count(out, "]: tick\n"), ended = count(out, "Ended echo tick (pid ");
  EXPECT_GE(told, ended - 1) << out;
  EXPECT_LE(told, ended + 1) << out;
  EXPECT_GE(count(out, "]: tick\n"), count(out, "Launching echo  on") - 1);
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
  // The queue box, not the banner's (which ends the same way).
  ASSERT_TRUE(daemon.wait_for_output("VDM processes                  │\n└"));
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
  const std::string help_usage = "Usage: tavo2-at [-m] [-v] [-f file] [-t [[CC]YY]MMDDhhmm[.ss] |";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // the output's beginning
  } cases[] = {
      {{"--help"}, 0, help_usage},
      {{"-m", "--help"}, 0, help_usage},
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

// With TAVO2_METRICS_FILE the daemon keeps a Prometheus text file for the textfile
// collector: after a passing and a failing run it holds their values, readable by
// others, and promtool finds nothing to complain about.
TEST(Metrics, FileHoldsTheRunsAndPassesPromtool) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "8 10 * * * OS2 BG WIND true\n"
             "8 10 * * * OS2 BG WIND echo \"quoted\" && exit 4\n"
             "@\n"
             "03.13.126 10:08 os2 bg wind kill -KILL $$\n"
             "03.13.126 12:00 os2 bg wind later\n");
  ASSERT_EQ(mkdir(dir.file("textfile").c_str(), 0755), 0);
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .env = {{"TAVO2_PIPE_DIR", dir.path()},
                                        {"TAVO2_METRICS_FILE", "textfile/tavo2.prom"},
                                        {"TAVO2_METRICS_COMMANDS", "yes"}}});
  // The tick of 10:09 writes what the runs of 10:08 left.
  const std::string file = dir.file("textfile/tavo2.prom");
  ASSERT_TRUE(Process::wait_for_file(file, "tavo2_last_tick_timestamp_seconds 17733965", 30))
      << read_file(file);
  daemon.signal(SIGTERM);
  daemon.wait();
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string text = read_file(file);
  const std::string pass = "{line=\"1\",command=\"true\"}";
  const std::string fail = "{line=\"2\",command=\"echo \\\"quoted\\\" && exit 4\"}";
  const std::string at = "{line=\"at\",name=\"one-shot jobs\"}";
  for (const std::string& expected : {
           "tavo2_job_starts_total" + pass + " 1\n",
           "tavo2_job_failures_total" + pass + " 0\n",
           "tavo2_job_last_exit_status" + pass + " 0\n",
           "tavo2_job_starts_total" + fail + " 1\n",
           "tavo2_job_failures_total" + fail + " 1\n",
           "tavo2_job_last_exit_status" + fail + " 4\n",
           "tavo2_job_starts_total" + at + " 1\n",
           "tavo2_job_failures_total" + at + " 1\n",
           "tavo2_job_last_exit_status" + at + " 137\n",
           std::string("tavo2_late_starts_total 0\n"),
           std::string("tavo2_pending_at_jobs 1\n"),
       }) {
    EXPECT_EQ(count(text, "\n" + expected), 1) << expected << "\n" << text;
  }
  // The starts in the minute of 10:08, the ends after them and before the tick
  // that wrote the file.
  auto value = [&](const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : atof(text.c_str() + at + name.size() + 2);
  };
  const double minute = 1773396480;  // Fri 2026-03-13 10:08 UTC
  const double tick = value("tavo2_last_tick_timestamp_seconds");
  EXPECT_GE(tick, minute + 60);
  for (const std::string& series : {pass, fail}) {
    const double started = value("tavo2_job_last_start_timestamp_seconds" + series);
    const double ended = value("tavo2_job_last_end_timestamp_seconds" + series);
    EXPECT_GE(started, minute) << text;
    EXPECT_LT(started, minute + 60) << text;
    EXPECT_GE(ended, started) << text;
    EXPECT_LE(ended, tick) << text;
  }
  std::string lint;
  EXPECT_EQ(
      run_to_end(
          "/bin/sh",
          {.dir = dir.path(), .args = {"-c", "promtool check metrics < " + file}, .start = ""},
          &lint),
      0)
      << lint;
  EXPECT_EQ(lint, "") << lint;
}

// A datagram socket stands in for systemd: the daemon says READY=1 once it has
// read the schedule and opened its channel, with its next start as its status,
// then WATCHDOG=1 at half the watchdog interval while it waits, and STOPPING=1
// when it stops.
TEST(ServiceManager, ReadyStatusWatchdogAndStopping) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND /bin/true\n");
  const std::string path = dir.file("notify");
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Datagrams as they come, with the time of each.
  auto receive = [&](double seconds) {
    std::vector<std::pair<double, std::string>> got;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const double left =
          seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      struct pollfd p = {fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0)
        return got;
      char buf[512];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.emplace_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            std::string(buf, static_cast<std::size_t>(n)));
      }
    }
  };

  // A watchdog interval of 4 s; the clock at its own speed.
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .speed = 1,
                                .env = {{"TAVO2_PIPE_DIR", dir.path()},
                                        {"NOTIFY_SOCKET", path},
                                        {"WATCHDOG_USEC", "4000000"}}});
  const auto got = receive(7.5);
  ASSERT_FALSE(got.empty()) << daemon.output();
  EXPECT_EQ(got[0].second, "READY=1\nSTATUS=Next start Sat 2026-03-14 04:00, line 1: /bin/true");
  std::vector<double> pings;
  for (const auto& [when, text] : got) {
    if (text.substr(0, 10) == "WATCHDOG=1")
      pings.push_back(when);
  }
  // The first tick's pass at once, then every 2 s of the pause.
  ASSERT_GE(pings.size(), 3u) << got.size();
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 4.0) << i;
  EXPECT_GT(pings.back() - pings.front(), 3.0);
  daemon.signal(SIGTERM);
  ASSERT_NE(daemon.wait(), -1);
  const auto last = receive(1);
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().second, "STOPPING=1");
  close(fd);

  // Without NOTIFY_SOCKET the daemon starts as before, with no service manager.
  Process plain(kTavo2Binary,
                {.dir = dir.path(), .speed = 1, .env = {{"TAVO2_PIPE_DIR", dir.path()}}});
  ASSERT_TRUE(plain.wait_for_output("QUEUE"));
}

}  // namespace
}  // namespace tavo2_test
