// The settings lines on the real daemon, against a chosen clock: entries in two
// zones across both zones' changes of the clock, a catch-up after a downtime, a
// random delay across a kill, and the refused values.
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

// Makes the programs that `schedule` names (empty scripts) in `dir`.
void write_commands(const ScratchDir& dir, const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    write_file(dir.file(command), "#!/bin/sh\n");
    chmod(dir.file(command).c_str(), 0755);
  }
}

int launches(const std::string& out, const std::string& command) {
  return count(out, "Launching " + command + "  on ");
}

// The daemon runs by UTC; its entries keep the time of Berlin and of New York.
// Around each change of each zone's clock, the entries of the changing zone
// follow its rule (a fixed minute that summer time skips is made up once; one
// that winter time repeats starts once), and those of the other zone keep theirs.
TEST(Settings, EntriesInTwoZonesAcrossBothZonesChangesOfTheClock) {
  const std::string schedule =
      "CRON_TZ=Europe/Berlin\n"
      "30 2 * * * OS2 BG WIND berlin0230\n"
      "CRON_TZ=America/New_York\n"
      "30 1 * * * OS2 BG WIND ny0130\n"
      "30 2 * * * OS2 BG WIND ny0230\n"
      "0 21 * * * OS2 BG WIND ny2100\n";
  const struct Run {
    const char* what;
    const char* start;  // UTC
    const char* until;  // the clock line (UTC) after the window
    std::map<std::string, int> starts;
    const char* line;  // a launch line the run shows
  } runs[] = {
      {"Berlin, summer time",
       "2026-03-29 00:50:20",
       "Sun  3.29.2026 02:40\r",
       {{"berlin0230", 1}, {"ny2100", 1}},
       "Launching berlin0230  on Sun  3.29.2026 @ 03:00 Europe/Berlin (due 02:30, skipped by "
       "daylight saving time)...done!\n"},
      {"New York, summer time",
       "2026-03-08 06:20:20",
       "Sun  3.08.2026 08:10\r",
       {{"ny0130", 1}, {"ny0230", 1}},
       "Launching ny0230  on Sun  3.08.2026 @ 03:00 America/New_York (due 02:30, skipped by "
       "daylight saving time)...done!\n"},
      {"Berlin, winter time",
       "2026-10-24 23:50:20",
       "Sun 10.25.2026 01:40\r",
       {{"berlin0230", 1}, {"ny2100", 1}},
       "Launching berlin0230  on Sun 10.25.2026 @ 02:30 Europe/Berlin...done!\n"},
      {"New York, winter time",
       "2026-11-01 05:20:20",
       "Sun 11.01.2026 06:40\r",
       {{"ny0130", 1}},
       "Launching ny0130  on Sun 11.01.2026 @ 01:30 America/New_York...done!\n"},
  };
  for (const Run& run : runs) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), schedule);
    write_commands(dir, {"berlin0230", "ny0130", "ny0230", "ny2100"});
    Process daemon(kTavo2Binary, {.dir = dir.path(),
                                  .start = run.start,
                                  .speed = 600,
                                  .env = {{"TZ", "UTC"}, {"TAVO2_PIPE_DIR", dir.file("pipe")}}});
    ASSERT_TRUE(daemon.wait_for_output(run.until, 60)) << run.what << "\n" << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    std::string out = daemon.output();
    out.resize(out.find(run.until));
    std::map<std::string, int> starts;
    for (const char* command : {"berlin0230", "ny0130", "ny0230", "ny2100"}) {
      if (const int n = launches(out, command); n > 0)
        starts[command] = n;
    }
    EXPECT_EQ(starts, run.starts) << run.what << "\n" << out;
    EXPECT_EQ(count(out, run.line), 1) << run.what << "\n" << out;
  }
}

// An entry with TAVO2_CATCH_UP=yes that was due while the daemon was stopped
// for three hours starts once when it starts again, naming the minute it
// missed; one without the setting does not; a second restart starts nothing
// more.
TEST(Settings, CatchUpAfterAStopOfThreeHoursStartsOnce) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0 11 * * * OS2 BG WIND plain\n"
             "TAVO2_CATCH_UP=yes\n"
             "0 11 * * * OS2 BG WIND hourly\n"
             "0 12 * * * OS2 BG WIND noon\n");
  write_commands(dir, {"plain", "hourly", "noon"});
  const std::map<std::string, std::string> env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}};
  {
    Process daemon(kTavo2Binary,
                   {.dir = dir.path(), .start = "2026-03-13 10:07:20", .speed = 60, .env = env});
    ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 10:09\r", 30)) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
  }
  // Three hours later.
  {
    Process daemon(kTavo2Binary,
                   {.dir = dir.path(), .start = "2026-03-13 13:09:20", .speed = 60, .env = env});
    ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 13:11\r", 30)) << daemon.output();
    daemon.signal(SIGTERM);
    daemon.wait();
    const std::string out = daemon.output();
    EXPECT_EQ(count(out,
                    "NOTE: hourly (line 3) was due Fri 2026-03-13 11:00 while the daemon was "
                    "not running; started now, once (catch-up)\n"),
              1)
        << out;
    EXPECT_EQ(launches(out, "hourly"), 1) << out;
    EXPECT_EQ(launches(out, "noon"), 1) << out;  // its first missed minute: 12:00
    EXPECT_EQ(count(out, "NOTE: noon (line 4) was due Fri 2026-03-13 12:00"), 1) << out;
    EXPECT_EQ(launches(out, "plain"), 0) << out;
  }
  // A stop of a few minutes after it missed nothing.
  Process daemon(kTavo2Binary,
                 {.dir = dir.path(), .start = "2026-03-13 13:20:20", .speed = 60, .env = env});
  ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 13:22\r", 30)) << daemon.output();
  EXPECT_EQ(launches(daemon.output(), "hourly") + launches(daemon.output(), "noon"), 0)
      << daemon.output();
}

// A start with RANDOM_DELAY=5 waits a random number of seconds below 300, said
// when it is due; a kill during the wait and a restart before its end start it
// once, at its time, as the record owes it.
TEST(Settings, ARandomDelayStartsInsideItsWindowAndNeverTwiceAcrossAKill) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "RANDOM_DELAY=5\n"
             "10 10 * * * OS2 BG WIND delayed\n");
  write_commands(dir, {"delayed"});
  const std::map<std::string, std::string> env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}};
  const std::regex note(
      "NOTE: delayed \\(line 2\\), due Fri  3.13.2026 @ 10:10, starts after its "
      "random delay of ([0-9]+) s \\(up to 5 min\\)\n");
  std::string first_out;
  int delay = -1;
  {
    Process daemon(kTavo2Binary,
                   {.dir = dir.path(), .start = "2026-03-13 10:09:20", .speed = 60, .env = env});
    ASSERT_TRUE(daemon.wait_for_output("random delay of", 30)) << daemon.output();
    daemon.signal(SIGKILL);
    daemon.wait();
    first_out = daemon.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first_out, m, note)) << first_out;
    delay = std::stoi(m[1]);
  }
  EXPECT_GE(delay, 0);
  EXPECT_LT(delay, 300);
  const int started_before_kill = launches(first_out, "delayed");
  if (started_before_kill == 0) {
    EXPECT_NE(read_file(dir.file("TAVO2.STA")).find(" 10 10 * * * OS2 BG WIND delayed\n"),
              std::string::npos);
  }
  // Restarted inside the delay (halfway, or half a minute after the due minute
  // for a short one).
  // (A start made before the kill: the restart comes in the next minute, which
  // the entry is not due in.)
  const int back = started_before_kill > 0 ? 90 : delay >= 20 ? delay / 2 : 30;
  char start[32];
  snprintf(start, sizeof start, "2026-03-13 10:%02d:%02d", 10 + back / 60, back % 60);
  Process daemon(kTavo2Binary, {.dir = dir.path(), .start = start, .speed = 60, .env = env});
  const int end_minute = 10 + (delay + 60) / 60 + 1;
  char until[32];
  snprintf(until, sizeof until, "Fri  3.13.2026 10:%02d\r", end_minute);
  ASSERT_TRUE(daemon.wait_for_output(until, 30)) << daemon.output();
  const std::string out = daemon.output();
  EXPECT_EQ(started_before_kill + launches(out, "delayed"), 1) << first_out << "\n" << out;
  // Started at its time: in the minute the delay ends in, saying the delay.
  char launch[96];
  snprintf(launch, sizeof launch,
           "Launching delayed  on Fri  3.13.2026 @ 10:%02d (due 10:10, "
           "random delay %d s)",
           10 + delay / 60, delay);
  EXPECT_EQ(count(first_out + out, launch), 1) << first_out << "\n" << out;
  EXPECT_EQ(count(out, "random delay of"), 0) << out;  // no second delay chosen
}

// Identical lines with a random delay are two entries, each owing a start of its
// own, as they are without the delay: neither stands for the other.
TEST(Settings, IdenticalLinesWithARandomDelayEachStart) {
  ScratchDir dir;
  const std::string job = "echo twin >> " + dir.file("runs.txt");
  write_file(dir.file("TAVO2.DAT"),
             "RANDOM_DELAY=1\n10 10 * * * " + job + "\n10 10 * * * " + job + "\n");
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .args = {"-l"},
                                .start = "2026-03-13 10:09:50",
                                .speed = 60,
                                .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 10:12\r", 30)) << daemon.output();
  const std::string out = daemon.output();
  for (const char* line : {"(line 2)", "(line 3)"})
    EXPECT_EQ(count(out, std::string("NOTE: ") + job + " " + line + ", due Fri  3.13.2026 @ 10:10"),
              1)
        << line << "\n"
        << out;
  EXPECT_EQ(launches(out, job), 2) << out;
  EXPECT_EQ(read_file(dir.file("runs.txt")), "twin\ntwin\n") << out;
  // Each line's own start, in the run records that --status reads.
  const std::string records = read_file(dir.file("TAVO2.RUNS"));
  for (const char* line : {"2", "3"})
    EXPECT_EQ(count(records, std::string("{\"event\":\"start\",\"line\":") + line + ","), 1)
        << line << "\n"
        << records;
}

// Bad values are refused with their line, and change nothing.
TEST(Settings, BadValuesAreRefusedWithTheirLine) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "CRON_TZ=Nowhere/Else\n"
             "TAVO2_TIMEOUT=soon\n"
             "RANDOM_DELAY=-1\n"
             "0 4 * * * OS2 BG WIND job\n");
  write_commands(dir, {"job"});
  Process daemon(kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", dir.file("pipe")}}});
  ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 10:08\r", 30)) << daemon.output();
  const std::string out = daemon.output();
  for (const char* line :
       {"ERROR: Unknown time zone Nowhere/Else (CRON_TZ=Nowhere/Else) on line 1 of TAVO2.DAT\n",
        "ERROR: TAVO2_TIMEOUT takes a duration such as 90s, 30m or 2h (at most 7d), not soon "
        "(TAVO2_TIMEOUT=soon) on line 2 of TAVO2.DAT\n",
        "ERROR: RANDOM_DELAY takes whole minutes from 0 to 1440, not -1 (RANDOM_DELAY=-1) on line "
        "3 of TAVO2.DAT\n"}) {
    EXPECT_EQ(count(out, line), 1) << line << "\n" << out;
  }
  // The checker says the same, and shows no setting on the entry.
  std::string checked;
  run_to_end(CHECK_BINARY, {.dir = dir.path(), .args = {"--line", "4", "--verbose", "--next", "1"}},
             &checked);
  EXPECT_EQ(count(checked, "on line 2 of"), 1) << checked;
  EXPECT_EQ(count(checked, "settings:"), 0) << checked;
}

}  // namespace
}  // namespace tavo2_test
