// The limits an entry's settings put on its runs, on the real daemon under a
// fast clock: a start skipped while the entry's previous run still runs
// (TAVO2_OVERLAP=skip), and a run ended with its process group when it runs too
// long (TAVO2_TIMEOUT), each in the log, the run records, the metrics, the
// failure hook and tavo2-check.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

const char* const kCheckBinary = CHECK_BINARY;

constexpr char kStamp[] = "on Fri  3.13.2026 @ ";

class LimitsE2E : public testing::Test {
 protected:
  LimitsE2E() {
    char* real = realpath(scratch_.path().c_str(), nullptr);
    dir_ = real;
    free(real);
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  void script(const std::string& name, const std::string& body) const {
    write_file(file(name), "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(file(name).c_str(), 0700), 0) << name;
  }

  // The daemon with a log (and so run records) and a metrics file, its clock
  // from `start` at 60 times the real speed: a minute a second.
  RunOptions daemon_options(const std::string& start,
                            std::map<std::string, std::string> env = {}) const {
    env["TAVO2_METRICS_FILE"] = file("metrics.prom");
    return {.dir = dir_, .args = {"-l"}, .start = start, .speed = 60, .env = env};
  }

  // tavo2-check's answer to `args` at `at`, on the real clock's speed.
  std::string check(const std::vector<std::string>& args, const std::string& at) const {
    std::string out;
    run_to_end(kCheckBinary, {.dir = dir_, .args = args, .start = at, .speed = 1}, &out);
    return out;
  }

  ScratchDir scratch_;
  std::string dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A start put off by RANDOM_DELAY is skipped as an undelayed one is: the runs of
// an entry with both settings never overlap, and the skipped starts are said.
TEST_F(LimitsE2E, ADelayedStartIsSkippedWhileThePreviousRunRuns) {
  script("slow.sh",
         "echo \"$1 start $$\" >> runs.txt\nsleep 150\necho \"$1 end $$\" >> runs.txt\n");
  write_file(file("TAVO2.DAT"), "TAVO2_OVERLAP=skip\nRANDOM_DELAY=1\n* * * * * OS2 BG WIND " +
                                    file("slow.sh") + " delayed\n");
  Process daemon(kTavo2Binary, daemon_options("2026-03-13 10:07:20"));
  ASSERT_TRUE(Process::wait_for_file(file("runs.txt"), "delayed end", 30)) << daemon.output();
  // The next minute's start, whatever its delay, comes while the run goes on.
  ASSERT_TRUE(daemon.wait_for_output("NOTE: Skipped " + file("slow.sh"), 30)) << daemon.output();
  daemon.signal(SIGTERM);
  daemon.wait();
  const std::vector<std::string> runs = lines_of(read_file(file("runs.txt")));
  ASSERT_GE(runs.size(), 2u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].rfind(i % 2 == 0 ? "delayed start " : "delayed end ", 0), 0u)
        << read_file(file("runs.txt"));
  }
}

// A run of `tag` writes "<tag> start" and "<tag> end" around a sleep of two and a
// half minutes. With TAVO2_OVERLAP=skip the 10:08 and 10:09 starts find the 10:07
// run still going and are skipped, so that its runs never overlap; the entry
// below, after the setting is given back its default, starts every minute,
// overlapping its own runs as cron's do.
TEST_F(LimitsE2E, AStartDueWhileThePreviousRunRunsIsSkipped) {
  script("slow.sh",
         "echo \"$1 start $$\" >> runs.txt\nsleep 150\necho \"$1 end $$\" >> runs.txt\n");
  write_file(file("TAVO2.DAT"),
             "TAVO2_OVERLAP=skip\n" + ("* * * * * OS2 BG WIND " + file("slow.sh") + " skip\n") +
                 "TAVO2_OVERLAP=\n" + ("* * * * * OS2 BG WIND " + file("slow.sh") + " allow\n"));
  Process daemon(kTavo2Binary, daemon_options("2026-03-13 10:07:20"));
  // The skipped entry's second run: after its first one's end.
  ASSERT_TRUE(Process::wait_for_file(file("runs.txt"), "skip end", 30)) << daemon.output();
  ASSERT_TRUE(daemon.wait_for_output("Launching " + file("slow.sh") + "  " + kStamp + "10:10", 30))
      << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("metrics.prom"),
                                     "\ntavo2_skipped_starts_total{reason=\"overlap\"} 2\n", 30));
  daemon.signal(SIGTERM);
  daemon.wait();
  const std::string out = daemon.output();

  // The runs of the skipping entry one after the other; the other entry's overlap.
  std::vector<std::string> skip_runs, allow_starts;
  std::string first_pid;
  int allow_running = 0, allow_most = 0;
  for (const std::string& line : lines_of(read_file(file("runs.txt")))) {
    std::istringstream words(line);
    std::string tag, what, pid;
    words >> tag >> what >> pid;
    if (tag == "skip") {
      skip_runs.push_back(what);
      if (first_pid.empty())
        first_pid = pid;
    } else {
      allow_running += what == "start" ? 1 : -1;
      allow_most = std::max(allow_most, allow_running);
    }
  }
  ASSERT_GE(skip_runs.size(), 3u) << read_file(file("runs.txt"));
  for (std::size_t i = 0; i < skip_runs.size(); ++i)
    EXPECT_EQ(skip_runs[i], i % 2 == 0 ? "start" : "end") << read_file(file("runs.txt"));
  EXPECT_GE(allow_most, 2) << read_file(file("runs.txt"));

  // Said in place of the launch line, naming the run that still runs.
  for (const char* minute : {"10:08", "10:09"}) {
    const std::string note = "NOTE: Skipped " + file("slow.sh") + "  " + kStamp + minute +
                             ": its run started on Fri  3.13.2026 @ 10:07 (pid " + first_pid +
                             ") still runs\n";
    EXPECT_EQ(count(out, note), 1) << note << out;
    EXPECT_EQ(count(read_file(file("TAVO2.LOG")), note), 1) << note;
  }
  EXPECT_EQ(count(out, "NOTE: Skipped"), 2) << out;

  const std::string records = read_file(file("TAVO2.RUNS"));
  const std::string skip = "{\"event\":\"skip\",\"line\":2,\"entry\":\"* * * * * OS2 BG WIND " +
                           file("slow.sh") +
                           " skip\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-03-13T10:08:"
                           "00+00:00\",\"time\":\"2026-03-13T10:08:";
  EXPECT_NE(records.find(skip), std::string::npos) << records;
  EXPECT_EQ(
      count(records, ",\"pid\":null,\"reason\":\"overlap\",\"running_pid\":" + first_pid + "}\n"),
      2)
      << records;

  // tavo2-check reads the records without a complaint and says why.
  const std::string why = check({"--why", "2", "--at", "2026-03-13 10:09"}, "2026-03-13 10:30:00");
  EXPECT_TRUE(why.starts_with("Line 2 was due on Fri 2026-03-13 10:09:0")) << why;
  EXPECT_NE(why.find(" and skipped: its run started on Fri 2026-03-13 10:07:"), std::string::npos)
      << why;
  EXPECT_TRUE(why.ends_with(" (pid " + first_pid +
                            ") still ran, and the entry's runs do not overlap "
                            "(TAVO2_OVERLAP=skip).\n"))
      << why;
  const std::string status = check({"--status"}, "2026-03-13 10:30:00");
  EXPECT_EQ(status.find("WARNING"), std::string::npos) << status;
}

// A run still going after TAVO2_TIMEOUT gets SIGTERM with its whole process
// group: the script, its background sleep and its foreground one all end. One
// that ignores SIGTERM gets SIGKILL 10 s later, with what it started. Each end
// says that it timed out, in the log, the record, the metrics and the failure
// hook, and counts as failed.
TEST_F(LimitsE2E, ARunPastItsTimeLimitEndsWithItsProcessGroup) {
  const std::string body = "sleep 1000 & echo $! > $1.bg\necho $$ > $1.fg\nsleep 1000\n";
  script("job.sh", body);
  script("stubborn.sh", "trap '' TERM\n" + body);
  write_file(file("TAVO2.DAT"),
             "TAVO2_TIMEOUT=1m\n" + ("8 10 * * * OS2 BG WIND " + file("job.sh") + " job\n") +
                 ("8 10 * * * OS2 BG WIND " + file("stubborn.sh") + " stubborn\n"));
  Process daemon(
      kTavo2Binary,
      daemon_options("2026-03-13 10:07:50",
                     {{"TAVO2_ON_FAILURE",
                       "echo \"$TAVO2_JOB_NAME $TAVO2_JOB_ERROR\" >> " + file("hook.txt")}}));
  ASSERT_TRUE(Process::wait_for_file(file("hook.txt"), "job.sh", 30)) << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("hook.txt"), "stubborn.sh", 30)) << daemon.output();
  ASSERT_TRUE(Process::wait_for_file(file("metrics.prom"), "tavo2_timeouts_total 2\n", 30));
  const std::string out = daemon.output();

  for (const char* tag : {"job", "stubborn"}) {
    SCOPED_TRACE(tag);
    // Every process of the run is gone (or, ended, waits for this test to reap it).
    for (const char* which : {".fg", ".bg"}) {
      const std::string pid = read_file(file(std::string(tag) + which));
      ASSERT_FALSE(pid.empty());
      const std::string stat = read_file("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
      const std::size_t close = stat.rfind(')');
      EXPECT_TRUE(close == std::string::npos || stat.substr(close + 2, 1) == "Z") << which << stat;
    }
    const std::string pid = read_file(file(std::string(tag) + ".fg"));
    const std::string job =
        file(std::string(tag) + ".sh") + " " + tag + " (pid " + pid.substr(0, pid.size() - 1) + ")";
    EXPECT_EQ(count(out, "NOTE: " + job +
                             " timed out after 1 min: it and its process group get SIGTERM, and "
                             "SIGKILL in 10 s\n"),
              1)
        << out;
    const std::string signal =
        tag == std::string("job") ? "signal 15 (SIGTERM)" : "signal 9 (SIGKILL)";
    const std::string end = "ERROR: Ended " + job + "  " + kStamp +
                            "10:09: timed out after 1 min, " + signal + " after 1 min ";
    EXPECT_EQ(count(out, end), 1) << end << "\n" << out;
    EXPECT_EQ(count(read_file(file("TAVO2.LOG")), end), 1) << end;
    EXPECT_NE(read_file(file("hook.txt")).find(std::string(tag) + ".sh timed out after 1 min\n"),
              std::string::npos)
        << read_file(file("hook.txt"));
  }
  // SIGKILL only for what SIGTERM left.
  EXPECT_EQ(count(out, "still runs 10 s after SIGTERM gets SIGKILL\n"), 1) << out;
  EXPECT_NE(out.find("stubborn.sh stubborn (pid"), std::string::npos);

  const std::string records = read_file(file("TAVO2.RUNS"));
  EXPECT_EQ(count(records, ",\"output_bytes\":0,\"timed_out_s\":60}\n"), 2) << records;
  // Each entry's run failed.
  int failures = 0;
  for (const std::string& line : lines_of(read_file(file("metrics.prom")))) {
    if (line.starts_with("tavo2_job_failures_total{name=\"entry-")) {
      EXPECT_TRUE(line.ends_with("} 1")) << line;
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2) << read_file(file("metrics.prom"));

  const std::string status = check({"--status"}, "2026-03-13 10:30:00");
  EXPECT_NE(status.find("timed out after 1 min (signal TERM)"), std::string::npos) << status;
  EXPECT_NE(status.find("timed out after 1 min (signal KILL)"), std::string::npos) << status;
  EXPECT_NE(status.find("2 entries, 2 failed last time"), std::string::npos) << status;
  daemon.signal(SIGTERM);
  daemon.wait();
}

}  // namespace
}  // namespace tavo2_test
