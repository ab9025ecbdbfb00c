// The programs as a service manager or an administrator runs them: the daemon's
// output to a file or a journal, and --help and --version of both programs.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
  // The stop's two lines, in order; the end of the job that runs at the stop may
  // be told between them.
  const std::size_t cleaned = out.find("\nCleaning up TAVO/2...done!\n");
  ASSERT_NE(cleaned, std::string::npos) << out;
  EXPECT_NE(out.find("\nShutdown performed on Fri  3.13.2026 @ 1", cleaned), std::string::npos)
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
  const std::string usage = "       Usage: tavo2 [-l[logfile]]\n\n";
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
      "tavo2-at [-m] [-l] time [date] [[next | +increment] time_designation] job\n"
      "tavo2-at -L | -r job... | -d job... | -c job...\n";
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
             "#$ passes\n"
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
  // Series by name: a comment, or the hash of the time fields and the command,
  // which tavo2_job_info ties to the line and the command.
  const std::string pass = "{name=\"passes\"}";
  const std::size_t info = text.find("\ntavo2_job_info{name=\"entry-");
  ASSERT_NE(info, std::string::npos) << text;
  const std::string fail = "{name=\"" + text.substr(info + 22, 14) + "\"}";
  EXPECT_NE(text.find("\ntavo2_job_info" + fail.substr(0, fail.size() - 1) +
                      ",line=\"3\",command=\"echo \\\"quoted\\\" && exit 4\"} 1\n"),
            std::string::npos)
      << text;
  const std::string at = "{name=\"at\"}";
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

// An edit that moves an entry to another line keeps its series: its starts go on
// counting under the same name, tavo2_job_info follows the line, and promtool
// finds nothing to complain about in either file.
TEST(Metrics, RenumberedEntryKeepsItsSeries) {
  ScratchDir dir;
  const std::string entry = "* * * * * OS2 BG WIND true\n";
  write_file(dir.file("TAVO2.DAT"), entry);
  Process daemon(kTavo2Binary,
                 {.dir = dir.path(),
                  .env = {{"TAVO2_PIPE_DIR", dir.path()}, {"TAVO2_METRICS_FILE", "tavo2.prom"}}});
  const std::string file = dir.file("tavo2.prom");
  auto promtool = [&] {
    std::string lint;
    EXPECT_EQ(
        exit_code(run_to_end(
            "/bin/sh",
            {.dir = dir.path(), .args = {"-c", "promtool check metrics < " + file}, .start = ""},
            &lint)),
        0)
        << lint;
    EXPECT_EQ(lint, "") << lint;
  };
  ASSERT_TRUE(Process::wait_for_file(file, "tavo2_job_starts_total{name=\"entry-", 30))
      << read_file(file);
  std::string text = read_file(file);
  const std::size_t at = text.find("\ntavo2_job_info{name=\"entry-");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string name = text.substr(at + 22, 14);
  EXPECT_NE(text.find("\ntavo2_job_info{name=\"" + name + "\",line=\"1\"} 1\n"), std::string::npos)
      << text;
  promtool();
  // Two lines above it: line 3 now; the next ticks count on.
  write_file(dir.file("TAVO2.DAT"), "# moved\n0 4 * * * OS2 BG WIND other\n" + entry);
  ASSERT_TRUE(
      Process::wait_for_file(file, "\ntavo2_job_info{name=\"" + name + "\",line=\"3\"} 1\n", 30))
      << read_file(file);
  ASSERT_TRUE(
      Process::wait_for_file(file, "\ntavo2_job_starts_total{name=\"" + name + "\"} 3\n", 30))
      << read_file(file);
  text = read_file(file);
  EXPECT_EQ(count(text, "tavo2_job_starts_total{name=\"" + name + "\"}"), 1) << text;
  EXPECT_EQ(count(text, "line=\"1\""), 0) << text;
  promtool();
  daemon.signal(SIGTERM);
  daemon.wait();
}

// The example alert rules of the package: valid, and their own tests (a failed
// job, a missed start, a stopped daemon, and the runs that must not alert) pass.
TEST(Metrics, ExampleAlertRules) {
  const std::string rules = TAVO2_SOURCE_DIR "/packaging/prometheus/tavo2.rules";
  ScratchDir dir;
  for (const std::string& command :
       {"promtool check rules " + rules + ".yml", "promtool test rules " + rules + ".test.yml"}) {
    std::string out;
    EXPECT_EQ(exit_code(run_to_end(
                  "/bin/sh", {.dir = dir.path(), .args = {"-c", command}, .start = ""}, &out)),
              0)
        << command << "\n"
        << out;
    EXPECT_NE(out.find("SUCCESS"), std::string::npos) << command << "\n" << out;
  }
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

namespace tavo2_test {
namespace {

// Runs a shell command in `dir` on the real clock; its output goes to `*out`.
int shell(const std::string& dir, const std::string& command, std::string* out,
          double seconds = 60) {
  return exit_code(
      run_to_end("/bin/sh", {.dir = dir, .args = {"-c", command}, .start = ""}, out, seconds));
}

// The directory of the daemon under test.
std::string daemon_dir() {
  const std::string binary = kTavo2Binary;
  return binary.substr(0, binary.rfind('/'));
}

// A start directory as the system service has it: the schedule root's alone.
void make_state_dir(const ScratchDir& dir, const std::string& schedule) {
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0700), 0);
  write_file(dir.file("state/TAVO2.DAT"), schedule);
  ASSERT_EQ(chmod(dir.file("state/TAVO2.DAT").c_str(), 0600), 0);
}

// The daemon's parent, when start-stop-daemon has gone, is this test (the
// harness adopts orphans): like init, it reaps every ended child but `keep`,
// since start-stop-daemon and the init script count a zombie as running.
void reap_orphans(pid_t keep) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 ||
        info.si_pid == keep) {
      return;
    }
    waitpid(info.si_pid, nullptr, 0);
  }
}

// The init script, written for the daemon under test, on this machine (no
// systemd): start, status and stop, a second start and stop, a refused schedule
// and a missing one. Its settings come from /etc/default/tavo2, which a mount
// namespace of the test's own replaces.
TEST(InitScript, StartStatusStopWithoutSystemd) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace of its own";
  ScratchDir dir;
  make_state_dir(dir, "0 4 * * * OS2 BG WIND true\n");
  ASSERT_EQ(mkdir(dir.file("default").c_str(), 0755), 0);
  write_file(dir.file("default/tavo2"), "TAVO2_DIR=" + dir.file("state") +
                                            "\nTAVO2_PIPE_DIR=" + dir.file("pipe") +
                                            "\nTAVO2_OUTPUT=" + dir.file("tavo2.out") +
                                            "\nPIDFILE=" + dir.file("tavo2.pid") + "\n");
  std::string out;
  ASSERT_EQ(
      shell(dir.path(),
            "sed 's|@TAVO2_BINDIR@|" + daemon_dir() +
                "|' " TAVO2_SOURCE_DIR "/packaging/sysv/tavo2.init.in >init && chmod 755 init",
            &out),
      0)
      << out;
  struct Step {
    std::string action;
    std::string before;  // a shell command run first
    int code;
    std::string says;
  };
  const std::vector<Step> steps = {
      {"start", "", 0, "tavo2: started (pid "},
      {"status", "", 0, "tavo2 is running (pid "},
      {"start", "", 0, "tavo2: already running (pid "},
      {"stop", "", 0, "tavo2: stopped\n"},
      {"status", "", 3, "tavo2 is not running\n"},
      {"stop", "", 0, "tavo2: not running\n"},
      {"restart", "", 0, "tavo2: started (pid "},
      {"stop", "", 0, "tavo2: stopped\n"},
      {"start", "chmod 0666 state/TAVO2.DAT", 1,
       "FATAL: " + dir.file("state/TAVO2.DAT") + ": other users may write to it"},
      {"status", "", 3, "tavo2 is not running\n"},
      {"start", "rm state/TAVO2.DAT", 0,
       "tavo2: " + dir.file("state/TAVO2.DAT") + " does not exist; not started\n"},
  };
  pid_t daemon = -1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action + " after '" + s.before + "'");
    if (!s.before.empty()) {
      ASSERT_EQ(shell(dir.path(), s.before, &out), 0) << out;
    }
    Process action("/bin/sh", {.dir = dir.path(),
                               .args = {"-c",
                                        "unshare --mount sh -c 'mount --bind default "
                                        "/etc/default && ./init " +
                                            s.action + "' 2>&1"},
                               .start = ""});
    int status = -1;
    for (int i = 0; i < 1200 && status == -1; ++i) {
      reap_orphans(action.pid());
      status = action.wait(0.05);
    }
    reap_orphans(-1);
    out = action.output();
    EXPECT_EQ(exit_code(status), s.code) << out;
    EXPECT_NE(out.find(s.says), std::string::npos) << out;
    const std::size_t started = out.find("tavo2: started (pid ");
    if (started != std::string::npos)
      daemon = atoi(out.c_str() + started + 20);
    if (daemon > 0 && kill(daemon, 0) == -1)
      daemon = -1;
  }
  // The first start served the schedule as the service does: its channel in the
  // pipe directory, whole lines in the output file, a clean end at the stop.
  const std::string output = read_file(dir.file("tavo2.out"));
  EXPECT_NE(output.find("Shutdown performed on"), std::string::npos) << output;
  EXPECT_EQ(output.find('\r'), std::string::npos) << output;
  EXPECT_TRUE(file_exists(dir.file("state/TAVO2.LOG")));
  EXPECT_FALSE(file_exists(dir.file("tavo2.pid")));
  EXPECT_EQ(daemon, -1) << "the last daemon did not end";
}

// The pid of the daemon serving `dir`, from its lock file, once its channel is open.
int serving_pid(const ScratchDir& dir) {
  for (int i = 0; i < 400; ++i) {
    const std::string text = read_file(dir.file("TAVO2.LCK"));
    if (file_exists(dir.file("TAVO2AT")) && !text.empty())
      return atoi(text.c_str());
    usleep(50 * 1000);
  }
  return -1;
}

// A daemon started from a terminal session that then ends (script(1) gives the
// shell a terminal of its own and hangs it up when the shell ends): started in
// the background of that session it gets the hangup and stops; started with
// setsid -f, as tavo2(8) shows, it lives on in a session of its own, without a
// terminal, and still serves its channel.
TEST(Detach, SetsidDaemonOutlivesItsTerminal) {
  struct Case {
    std::string recipe;
    bool survives;
  };
  const std::vector<Case> cases = {
      {"tavo2 -l >>out 2>&1 &", false},
      {"setsid -f tavo2 -l </dev/null >>out 2>&1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe);
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND true\n");
    ASSERT_EQ(chmod(dir.file("TAVO2.DAT").c_str(), 0600), 0);
    std::string out;
    // The shell waits until the daemon serves, then ends, and its terminal with it.
    ASSERT_EQ(shell(dir.path(),
                    "PATH=" + daemon_dir() + ":$PATH TAVO2_PIPE_DIR=. script -qec '" + c.recipe +
                        "\n while [ ! -S TAVO2AT ]; do sleep 0.1; done' /dev/null </dev/null",
                    &out),
              0)
        << out;
    if (!c.survives) {
      EXPECT_TRUE(Process::wait_for_file(dir.file("out"), "Shutdown performed on", 20))
          << read_file(dir.file("out"));
      continue;
    }
    const int pid = serving_pid(dir);
    ASSERT_GT(pid, 0);
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the name: state, ppid, pgrp, session, tty_nr.
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = -1;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 2, "%c %d %d %d %d", &state, &ppid, &pgrp,
                     &session, &tty),
              5)
        << stat;
    EXPECT_NE(state, 'Z');
    EXPECT_EQ(session, pid);
    EXPECT_EQ(tty, 0);
    std::string listing;
    EXPECT_EQ(exit_code(run_to_end(kAtBinary,
                                   {.dir = dir.path(),
                                    .args = {"-l"},
                                    .start = "",
                                    .env = {{"TAVO2_PIPE_DIR", dir.path()}}},
                                   &listing)),
              0)
        << listing;
    kill(pid, SIGTERM);
    EXPECT_TRUE(Process::wait_for_file(dir.file("out"), "Shutdown performed on", 20))
        << read_file(dir.file("out"));
  }
}

// In a container the daemon runs in the foreground as the first process of its
// own PID namespace, where a signal without a handler does nothing: SIGTERM, as
// "docker stop" sends it, still ends it cleanly, and with it the namespace.
TEST(Container, DaemonAsPid1StopsCleanlyOnSigterm) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a PID namespace of its own";
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "0 4 * * * OS2 BG WIND true\n");
  ASSERT_EQ(chmod(dir.file("TAVO2.DAT").c_str(), 0600), 0);
  Process ns("/usr/bin/unshare",
             {.dir = dir.path(),
              .args = {"--pid", "--fork", "--mount-proc", kTavo2Binary, "-l"},
              .start = "",
              .env = {{"TAVO2_PIPE_DIR", dir.path()}, {"TAVO2_CONSOLE", "plain"}}});
  const int pid = serving_pid(dir);
  ASSERT_GT(pid, 0);
  // The lock file holds the pid inside the namespace.
  EXPECT_EQ(pid, 1);
  const std::string children = read_file("/proc/" + std::to_string(ns.pid()) + "/task/" +
                                         std::to_string(ns.pid()) + "/children");
  const int outer = atoi(children.c_str());
  ASSERT_GT(outer, 0) << children;
  ASSERT_EQ(kill(outer, SIGTERM), 0);
  const int status = ns.wait(20);
  ASSERT_NE(status, -1) << "the daemon did not end";
  const std::string out = ns.output();
  EXPECT_NE(out.find("Shutdown performed on"), std::string::npos) << out;
  EXPECT_NE(out.find("Closing down AT pipe...done!"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo2_test
