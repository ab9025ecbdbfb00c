// tavo2-check's exports read by real peers: systemd's calendar and unit checks,
// and, from the npm registry (tests/node, installed by scripts/deps), a
// Kubernetes schema validator and a five-field cron parser. Each must start an
// entry at the minutes the preview lists.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

const char* const kCheckBinary = CHECK_BINARY;
const std::string kPeers = std::string(TAVO2_SOURCE_DIR) + "/tests/node";

// The program `name` on PATH, or an empty string.
std::string on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `binary` in `dir` at the real time in Europe/Berlin; returns its exit code.
int run(const std::string& binary, const std::vector<std::string>& args, const std::string& dir,
        std::string* out) {
  return exit_code(run_to_end(
      binary, {.dir = dir, .args = args, .start = "", .env = {{"TZ", "Europe/Berlin"}}}, out, 60));
}

// node, when it and the peer `module` of tests/node are installed; else empty.
std::string node_with(const std::string& module) {
  const std::string node = on_path("node");
  if (node.empty() || !file_exists(kPeers + "/node_modules/" + module + "/package.json"))
    return "";
  return node;
}

// systemd accepts the unit files `files` without a word, when systemd-analyze is
// installed (scripts/deps installs it).
void expect_systemd_accepts(const std::vector<std::string>& files, const std::string& dir) {
  const std::string analyze = on_path("systemd-analyze");
  if (analyze.empty())
    return;
  std::vector<std::string> args = {"verify"};
  args.insert(args.end(), files.begin(), files.end());
  std::string out;
  EXPECT_EQ(run(analyze, args, dir, &out), 0) << out;
  EXPECT_EQ(out, "");
}

// Entries with lists, ranges, both day fields, month ends, the leap day and every
// weekday, and how many starts to compare from Mon 2027-01-04 00:00 in
// Europe/Berlin; none is due in an hour that a change of the clock skips or
// repeats. Lines in cron's form (steps, names, shortcuts, cron's day rule) run
// their command through the shell.
struct Row {
  const char* fields;
  std::size_t starts;
  bool cron = false;     // a line in cron's form
  bool guarded = false;  // a CronJob needs --guard: the daemon needs both day fields
};
const Row kRows[] = {
    {"0,30 9-17 * * 1-5", 12},  // lists, ranges, weekdays
    {"15 8 1,15 * *", 6},       // days of the month
    {"59 23 31 * *", 6},        // month ends
    {"0 6 30 4,6,9,11 *", 5},   // the end of the short months
    {"45 23 28-31 2 *", 5},     // the end of February, leap day included
    {"0 0 29 2 *", 3},          // the leap day
    {"5 7 * * 0,2,4,6", 8},     // every weekday between this row and the next
    {"5 7 * * 1,3,5", 8},
    {"* 14 1 1 *", 10},                   // every minute of an hour
    {"0 22 * 1-3,10-12 0", 6},            // Sundays of the winter months
    {"0 12 13 * 5", 3, false, true},      // both day fields: Friday the 13th
    {"*/20 9-10 * * mon-fri", 12, true},  // steps and names
    {"@weekly", 3, true},
    {"@monthly", 3, true},
    {"0 12 13 * fri", 8, true},        // cron's day rule: the 13th, or a Friday
    {"0 6 1,15 * SUN", 8, true},       // the 1st, the 15th, or a Sunday
    {"30 7 */10 * 1", 3, true, true},  // "*/10" is cron's "*": the 1st ... 31st that is a Monday
};
const char kFrom[] = "2027-01-04 00:00";
const char kFromInstant[] = "2027-01-04T00:00:00+01:00";

std::string table_schedule() {
  std::string text;
  for (const Row& row : kRows)
    text +=
        std::string(row.fields) + (row.cron ? " /bin/echo ran\n" : " OS2 BG WIND /bin/echo ran\n");
  return text;
}

std::string name_of(int line) {
  return "tavo2-" + std::to_string(line) + "-echo-ran";
}

// The preview's first `n` starts of line `line` from kFrom, as "Mon 2027-01-04 09:00".
std::vector<std::string> preview(const std::string& dir, int line, std::size_t n) {
  std::string out;
  EXPECT_EQ(run(kCheckBinary,
                {"--from", kFrom, "--next", std::to_string(n), "--line", std::to_string(line)}, dir,
                &out),
            0)
      << out;
  std::vector<std::string> starts;
  for (const std::string& l : lines_of(out)) starts.push_back(l.substr(0, 20));
  return starts;
}

TEST(ExportPeers, SystemdStartsWhatThePreviewLists) {
  const std::string analyze = on_path("systemd-analyze");
  if (analyze.empty())
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/deps installs the systemd package)";
  ScratchDir dir, out_dir;
  write_file(dir.file("TAVO2.DAT"), table_schedule());
  std::string out;
  ASSERT_EQ(run(kCheckBinary, {"--export", "systemd", out_dir.path()}, dir.path(), &out), 0) << out;
  const std::size_t n = std::size(kRows);
  EXPECT_EQ(out,
            "WARNING: Session words dropped: systemd starts every job alike, without a session "
            "kind, window or wrapper (OS2 BG WIND)\n" +
                std::to_string(n) + " entries exported to " + out_dir.path() + " (" +
                std::to_string(2 * n) + " files), 0 refused, 0 guarded\n");

  const std::string base = "--base-time=@" + std::to_string(utc_seconds(2027, 1, 3, 23, 0) - 1);
  std::vector<std::string> units;
  for (int line = 1; line <= static_cast<int>(n); ++line) {
    const Row& row = kRows[line - 1];
    const std::string timer = out_dir.file(name_of(line) + ".timer");
    units.push_back(timer);
    units.push_back(out_dir.file(name_of(line) + ".service"));
    std::vector<std::string> args = {"calendar", "--iterations=" + std::to_string(row.starts),
                                     base};
    for (const std::string& l : lines_of(read_file(timer))) {
      if (l.rfind("OnCalendar=", 0) == 0)
        args.push_back(l.substr(11));
    }
    ASSERT_GT(args.size(), 3u) << read_file(timer);
    std::string calendar;
    ASSERT_EQ(run(analyze, args, dir.path(), &calendar), 0) << calendar;
    // "    Next elapse: Mon 2027-01-04 09:00:00 CET", "       Iter. #2: ..." for each
    // value; a timer of two values starts at whichever comes first.
    std::vector<std::string> elapses;
    for (const std::string& l : lines_of(calendar)) {
      const std::size_t at = l.find(": ");
      if (l.find("Next elapse:") != std::string::npos || l.find("Iter. #") != std::string::npos)
        elapses.push_back(l.substr(at + 2, 20));
    }
    // The local times sort as the instants do: no row is due in repeated time.
    std::sort(elapses.begin(), elapses.end(),
              [](const std::string& a, const std::string& b) { return a.substr(4) < b.substr(4); });
    elapses.erase(std::unique(elapses.begin(), elapses.end()), elapses.end());
    elapses.resize(std::min(elapses.size(), row.starts));
    EXPECT_EQ(elapses, preview(dir.path(), line, row.starts)) << row.fields << " as " << args[3];
  }
  std::vector<std::string> args = {"verify"};
  args.insert(args.end(), units.begin(), units.end());
  EXPECT_EQ(run(analyze, args, dir.path(), &out), 0) << out;
  EXPECT_EQ(out, "");
}

// What the node helper says of one exported CronJob.
struct CronJobReading {
  std::vector<std::string> args;  // the command's words, as JSON texts
  std::vector<std::string> ran;   // starts at which the job itself runs
  std::size_t skipped = 0;        // starts that a guard held back
};

CronJobReading read_cronjob(const std::string& node, const std::string& file, std::size_t n) {
  CronJobReading reading;
  std::string out;
  EXPECT_EQ(run(node, {kPeers + "/check_export.mjs", file, kFromInstant, std::to_string(n)}, kPeers,
                &out),
            0)
      << out;
  for (const std::string& l : lines_of(out)) {
    if (l.rfind("arg ", 0) == 0) {
      reading.args.push_back(l.substr(4));
    } else if (l.rfind("start ", 0) == 0) {
      if (l.size() > 26 && l.substr(26) == " skipped") {
        ++reading.skipped;
      } else {
        reading.ran.push_back(l.substr(6, 20));
      }
    }
  }
  EXPECT_NE(out.find("valid "), std::string::npos) << out;
  return reading;
}

TEST(ExportPeers, CronJobsAreValidAndStartWhatThePreviewLists) {
  const std::string node = on_path("node");
  if (node.empty())
    GTEST_SKIP() << "node is not installed (scripts/deps installs it)";
  if (!file_exists(kPeers + "/node_modules/cron-parser/package.json") ||
      !file_exists(kPeers + "/node_modules/kubernetes-models/package.json")) {
    GTEST_SKIP() << "the peers in tests/node are not installed (scripts/deps runs npm ci there)";
  }
  ScratchDir dir, out_dir, guarded_dir;
  write_file(dir.file("TAVO2.DAT"), table_schedule());

  // Without --guard the entries whose day fields CronJobs read otherwise are
  // refused, named.
  std::string out;
  ASSERT_EQ(run(kCheckBinary, {"--export", "kubernetes", out_dir.path(), "--image", "debian:12"},
                dir.path(), &out),
            1);
  EXPECT_EQ(lines_of(out).at(0),
            "ERROR: Not exported: both day fields are restricted (0 12 13 * 5): a CronJob starts "
            "on a day that either allows, the daemon only on a day that both allow (--guard "
            "exports it with a weekday test in its command) on line 11 of TAVO2.DAT");
  EXPECT_EQ(lines_of(out).at(1),
            "ERROR: Not exported: a day field is written \"*\" with a step (30 7 */10 * 1): the "
            "daemon, as cron, starts only on a day that both day fields allow, a CronJob on a day "
            "that either allows (--guard exports it with a weekday test in its command) on line "
            "17 of TAVO2.DAT");
  EXPECT_FALSE(file_exists(out_dir.file(name_of(11) + ".yaml")));
  EXPECT_FALSE(file_exists(out_dir.file(name_of(17) + ".yaml")));

  ASSERT_EQ(run(kCheckBinary,
                {"--export", "kubernetes", guarded_dir.path(), "--image", "debian:12", "--guard"},
                dir.path(), &out),
            1);
  EXPECT_EQ(lines_of(out).at(0),
            "WARNING: Guarded: the schedule starts on the days of the month alone; a test in the "
            "command runs the job only on Fri in Europe/Berlin, from the image's date and zone "
            "data on line 11 of TAVO2.DAT");
  for (int line = 1; line <= static_cast<int>(std::size(kRows)); ++line) {
    const Row& row = kRows[line - 1];
    // A guarded schedule starts on each of the days of the month: read enough of
    // them to see the allowed weekdays among them.
    const std::size_t n = row.guarded ? 30 : row.starts;
    const CronJobReading reading = read_cronjob(node, guarded_dir.file(name_of(line) + ".yaml"), n);
    if (!row.guarded) {
      EXPECT_EQ(reading.args,
                row.cron ? (std::vector<std::string>{"\"/bin/sh\"", "\"-c\"", "\"/bin/echo ran\""})
                         : (std::vector<std::string>{"\"/bin/echo\"", "\"ran\""}));
      EXPECT_EQ(reading.skipped, 0u);
    }
    ASSERT_FALSE(reading.ran.empty()) << row.fields;
    EXPECT_EQ(reading.ran, preview(dir.path(), line, reading.ran.size())) << row.fields;
    if (row.guarded) {
      EXPECT_EQ(reading.ran.size() + reading.skipped, n);
    }
  }
  // The same CronJobs, not guarded, for the other entries.
  EXPECT_EQ(read_file(out_dir.file(name_of(1) + ".yaml")),
            read_file(guarded_dir.file(name_of(1) + ".yaml")));
}

// Words that a shell, systemd or Kubernetes would read otherwise reach the job as
// the daemon passes them.
TEST(ExportPeers, CommandWordsArriveIntact) {
  ScratchDir dir, k8s, units, bin;
  write_file(dir.file("TAVO2.DAT"),
             "0 12 * * * OS2 BG WIND /bin/echo \"a $(HOME) it's 100% C:\\x ;\n"
             "@\n"
             "01.01.199 12:00 os2 bg wind /bin/echo $HOME 'q' %n ;\n");

  // The one-shot script, with a systemd-run that prints what it is given.
  write_file(bin.file("systemd-run"),
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
  chmod(bin.file("systemd-run").c_str(), 0755);
  std::string out;
  ASSERT_EQ(run(kCheckBinary, {"--export", "systemd", units.path()}, dir.path(), &out), 0) << out;
  std::string called;
  ASSERT_EQ(exit_code(run_to_end("/bin/sh",
                                 {.dir = dir.path(),
                                  .args = {units.file("tavo2-at-jobs.sh"), "--user"},
                                  .start = "",
                                  .env = {{"PATH", bin.path() + ":/usr/bin:/bin"}}},
                                 &called)),
            0)
      << called;
  const std::vector<std::string> lines = lines_of(called);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "--user");
  const auto dashes = std::find(lines.begin(), lines.end(), "--");
  ASSERT_NE(dashes, lines.end()) << called;
  // The service manager turns "$$" back into "$" when it starts the job.
  EXPECT_EQ(std::vector<std::string>(dashes + 1, lines.end()),
            (std::vector<std::string>{"/bin/echo", "$$HOME", "'q'", "%n", ";"}));
  EXPECT_NE(called.find("--on-calendar=2099-01-01 12:00:00 Europe/Berlin\n"), std::string::npos)
      << called;

  // The unit holds the same words in its own quoting, which systemd accepts whole.
  const std::string analyze = on_path("systemd-analyze");
  if (!analyze.empty()) {
    EXPECT_NE(
        read_file(units.file("tavo2-1-echo-a-home-it-s-100-c-x.service"))
            .find(
                "\nExecStart=/bin/echo \"\\\"a\" \"$$(HOME)\" \"it's\" 100%% \"C:\\\\x\" \";\"\n"),
        std::string::npos)
        << read_file(units.file("tavo2-1-echo-a-home-it-s-100-c-x.service"));
  }
  expect_systemd_accepts({units.file("tavo2-1-echo-a-home-it-s-100-c-x.service")}, dir.path());

  const std::string node = node_with("kubernetes-models");
  if (node.empty())
    GTEST_SKIP() << "node or the peers in tests/node are not installed (scripts/deps)";
  ASSERT_EQ(run(kCheckBinary, {"--export", "kubernetes", k8s.path(), "--image", "debian:12"},
                dir.path(), &out),
            1);
  const CronJobReading reading =
      read_cronjob(node, k8s.file("tavo2-1-echo-a-home-it-s-100-c-x.yaml"), 1);
  std::vector<std::string> json = {"\"/bin/echo\""};
  for (const char* w : {"\\\"a", "$(HOME)", "it's", "100%", "C:\\\\x", ";"})
    json.push_back(std::string(1, '"') + w + '"');
  EXPECT_EQ(reading.args, json);
}

// A line in cron's form with environment lines and standard input: systemd
// takes its variables and input whole; a CronJob its variables, and refuses the
// input, which it has no place for.
TEST(ExportPeers, CronLinesVariablesAndInput) {
  ScratchDir dir, units, k8s;
  write_file(dir.file("TAVO2.DAT"),
             "SHELL=/bin/bash\n"
             "HOME=/tmp\n"
             "MAILTO = \"ops@example.org\"\n"
             "GREETING=\"it's 100% $(HOME) \\n\"\n"
             "0 8 * * * cat >>mail.txt%Dear all,%%  50\\% off \\ %bye\n"
             "0 9 * * * echo \"$GREETING\" $HOME\n"
             "@reboot echo up\n");
  std::string out;
  ASSERT_EQ(run(kCheckBinary, {"--export", "systemd", units.path()}, dir.path(), &out), 0) << out;
  const std::string service = read_file(units.file("tavo2-5-cat-mail-txt.service"));
  EXPECT_NE(read_file(units.file("tavo2-7-echo-up.timer")).find("\nOnBootSec=0\n"),
            std::string::npos);
  EXPECT_NE(service.find("\nWorkingDirectory=/tmp\n"
                         "Environment=\"HOME=/tmp\"\n"
                         "Environment=\"SHELL=/bin/bash\"\n"
                         "Environment=\"PATH=/usr/bin:/bin\"\n"
                         "Environment=\"MAILTO=ops@example.org\"\n"
                         "Environment=\"GREETING=it's 100%% $(HOME) \\\\n\"\n"
                         "ExecStart=/bin/bash -c \"cat >>mail.txt\"\n"
                         "StandardInputText=Dear all,\n"
                         "StandardInputText=\\n  50%% off \\\\\\x20\n"
                         "StandardInputText=bye\n"),
            std::string::npos)
      << service;
  expect_systemd_accepts(
      {units.file("tavo2-5-cat-mail-txt.service"), units.file("tavo2-6-echo-greeting-home.service"),
       units.file("tavo2-7-echo-up.timer")},
      dir.path());

  const std::string node = node_with("kubernetes-models");
  if (node.empty())
    GTEST_SKIP() << "node or the peers in tests/node are not installed (scripts/deps)";
  ASSERT_EQ(run(kCheckBinary, {"--export", "kubernetes", k8s.path(), "--image", "debian:12"},
                dir.path(), &out),
            1);
  EXPECT_EQ(out,
            "ERROR: Not exported: a CronJob has no standard input for the text after \"%\" in its "
            "command on line 5 of TAVO2.DAT\n"
            "ERROR: Not exported: an @reboot entry: a CronJob has no start at a boot on line 7 "
            "of TAVO2.DAT\n"
            "1 entry exported to " +
                k8s.path() + " (1 file), 2 refused, 0 guarded\n");
  std::string peer;
  ASSERT_EQ(run(node,
                {kPeers + "/check_export.mjs", k8s.file("tavo2-6-echo-greeting-home.yaml"),
                 kFromInstant, "1"},
                kPeers, &peer),
            0)
      << peer;
  EXPECT_NE(peer.find("arg \"/bin/bash\"\narg \"-c\"\narg \"echo \\\"$GREETING\\\" $HOME\"\n"
                      "env \"HOME=/tmp\"\nenv \"SHELL=/bin/bash\"\nenv \"PATH=/usr/bin:/bin\"\n"
                      "env \"MAILTO=ops@example.org\"\nenv \"GREETING=it's 100% $(HOME) \\\\n\"\n"),
            std::string::npos)
      << peer;
}

// Every setting reaches both targets: systemd accepts the keys and starts by the
// entry's zone, the CronJob passes the schema and starts by it too; its random
// delay, which a CronJob has no key for, is named.
TEST(ExportPeers, SettingsReachBothTargets) {
  ScratchDir dir, units, k8s;
  write_file(dir.file("TAVO2.DAT"),
             "CRON_TZ=America/New_York\n"
             "RANDOM_DELAY=5\n"
             "TAVO2_TIMEOUT=90m\n"
             "TAVO2_CATCH_UP=yes\n"
             "TAVO2_OVERLAP=skip\n"
             "0 9 * * 1-5 /bin/echo ran\n");
  std::string out;
  ASSERT_EQ(run(kCheckBinary, {"--export", "systemd", units.path()}, dir.path(), &out), 0) << out;
  const std::string timer = read_file(units.file("tavo2-6-echo-ran.timer"));
  const std::string service = read_file(units.file("tavo2-6-echo-ran.service"));
  EXPECT_NE(timer.find("\nOnCalendar=Mon..Fri *-*-* 09:00:00 America/New_York\nAccuracySec=1s\n"
                       "RandomizedDelaySec=5min\nPersistent=true\n"),
            std::string::npos)
      << timer;
  EXPECT_NE(service.find("\nRuntimeMaxSec=1h 30min\nTimeoutStopSec=10s\n"), std::string::npos)
      << service;
  expect_systemd_accepts(
      {units.file("tavo2-6-echo-ran.timer"), units.file("tavo2-6-echo-ran.service")}, dir.path());
  const std::string analyze = on_path("systemd-analyze");
  if (!analyze.empty()) {
    // 09:00 in New York is 15:00 in Berlin, where the checker runs.
    ASSERT_EQ(run(analyze,
                  {"calendar", "--base-time=@" + std::to_string(utc_seconds(2027, 1, 3, 23, 0)),
                   "Mon..Fri *-*-* 09:00:00 America/New_York"},
                  dir.path(), &out),
              0);
    EXPECT_NE(out.find("Next elapse: Mon 2027-01-04 15:00:00 CET"), std::string::npos) << out;
  }

  const std::string node = node_with("kubernetes-models");
  if (node.empty())
    GTEST_SKIP() << "node or the peers in tests/node are not installed (scripts/deps)";
  ASSERT_EQ(run(kCheckBinary, {"--export", "kubernetes", k8s.path(), "--image", "debian:12"},
                dir.path(), &out),
            0);
  EXPECT_EQ(out,
            "WARNING: RANDOM_DELAY=5 is not carried: a CronJob has no random delay, and starts the "
            "job at its minute on line 6 of TAVO2.DAT\n"
            "1 entry exported to " +
                k8s.path() + " (1 file), 0 refused, 0 guarded\n");
  const std::string yaml = read_file(k8s.file("tavo2-6-echo-ran.yaml"));
  for (const char* key : {"\n  timeZone: \"America/New_York\"\n", "\n  concurrencyPolicy: Forbid\n",
                          "\n      activeDeadlineSeconds: 5400\n",
                          "\n          terminationGracePeriodSeconds: 10\n"}) {
    EXPECT_NE(yaml.find(key), std::string::npos) << key << yaml;
  }
  EXPECT_EQ(yaml.find("startingDeadlineSeconds"), std::string::npos) << yaml;
  const CronJobReading reading = read_cronjob(node, k8s.file("tavo2-6-echo-ran.yaml"), 3);
  EXPECT_EQ(reading.ran, (std::vector<std::string>{"Mon 2027-01-04 09:00", "Tue 2027-01-05 09:00",
                                                   "Wed 2027-01-06 09:00"}));
}

// A zone that has no name in the zone database can be written in neither target:
// nothing is exported.
TEST(Export, ZoneWithoutANameRefusesTheWholeExport) {
  ScratchDir dir, out_dir;
  write_file(dir.file("TAVO2.DAT"), "0 12 * * * OS2 BG WIND /bin/true\n");
  std::string out;
  EXPECT_EQ(exit_code(run_to_end(kCheckBinary,
                                 {.dir = dir.path(),
                                  .args = {"--export", "systemd", out_dir.file("units")},
                                  .env = {{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}}},
                                 &out)),
            1);
  EXPECT_EQ(out,
            "tavo2-check: the local time zone (TZ=CET-1CEST,M3.5.0,M10.5.0/3) has no name in the "
            "zone database; set TZ to one, such as Europe/Berlin\n");
  EXPECT_FALSE(file_exists(out_dir.file("units")));
}

// The next `count` starts (minute and weekday columns) that tavo2-check lists for
// the schedule `file` in `dir` from Mon 2027-01-04 00:00 UTC, with `args`.
std::vector<std::string> our_starts(const std::string& dir, const std::string& file,
                                    const std::string& count, std::vector<std::string> args = {}) {
  args.insert(args.begin(), {file, "--next", count, "--from", "2027-01-04 00:00"});
  std::string out;
  EXPECT_EQ(
      exit_code(run_to_end(
          kCheckBinary, {.dir = dir, .args = args, .start = "", .env = {{"TZ", "UTC"}}}, &out, 60)),
      0)
      << out;
  return lines_of(out);
}

// The next `count` starts that cron-parser gives for the time fields `expression`
// from the same moment, in the same form.
std::vector<std::string> peer_starts(const std::string& node, const std::string& count,
                                     const std::string& expression) {
  std::string peer;
  EXPECT_EQ(run(node, {kPeers + "/next_starts.mjs", "2027-01-04T00:00:00Z", count, expression},
                kPeers, &peer),
            0)
      << peer;
  return lines_of(peer);
}

// Crontab lines start at the minutes cron-parser gives for their time fields, in
// UTC from Mon 2027-01-04 00:00: steps, names in any case, 7 for Sunday.
TEST(CronPeers, CrontabLinesStartWhenCronParserSays) {
  const std::string node = node_with("cron-parser");
  if (node.empty())
    GTEST_SKIP() << "node or the peers in tests/node are not installed (scripts/deps)";
  struct Row {
    const char* line;        // a line of the schedule
    const char* expression;  // its time fields, for cron-parser
  };
  const Row rows[] = {
      {"*/15 * * * * OS2 BG WIND x", "*/15 * * * *"},
      {"5-55/10 9 * * * OS2 BG WIND x", "5-55/10 9 * * *"},
      {"50/3 8 * * * OS2 BG WIND x", "50/3 8 * * *"},
      {"0 9 * * mon-fri OS2 BG WIND x", "0 9 * * mon-fri"},
      {"30 6 * jan,JUL sun OS2 BG WIND x", "30 6 * jan,JUL sun"},
      {"0 */6 * * * OS2 BG WIND x", "0 */6 * * *"},
      {"0 9 * Mar-May/2 Sat,7 OS2 BG WIND x", "0 9 * Mar-May/2 Sat,7"},
      {"0 0 1 */4 * OS2 BG WIND x", "0 0 1 */4 *"},
      {"0 12 * * 7 OS2 BG WIND x", "0 12 * * 7"},
      {"0 22 * * 5-7 OS2 BG WIND x", "0 22 * * 5-7"},
      {"0 1 1-10/3 * * OS2 BG WIND x", "0 1 1-10/3 * *"},
      // A weekday's step without a range runs to 7, Sunday.
      {"0 9 * * 1/2 OS2 BG WIND x", "0 9 * * 1/2"},
      {"0 9 * * tue/5 OS2 BG WIND x", "0 9 * * tue/5"},
      {"0 9 * * 7/2 OS2 BG WIND x", "0 9 * * 7/2"},
      // Cron's form: either day field, when both are restricted.
      {"0 9 1,15 * mon /bin/true", "0 9 1,15 * mon"},
      {"30 18 13 * fri\tdate", "30 18 13 * fri"},
      {"0 0 * * sun,wed echo %x", "0 0 * * sun,wed"},
      {"5-55/10 9-17 * * 1-5 /usr/bin/backup --full", "5-55/10 9-17 * * 1-5"},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    write_file(dir.file("TAVO2.DAT"), std::string(row.line) + "\n");
    std::vector<std::string> ours;
    for (const std::string& l : our_starts(dir.path(), "TAVO2.DAT", "8"))
      ours.push_back(l.substr(0, 20));
    EXPECT_EQ(ours, peer_starts(node, "8", row.expression)) << row.line;
  }
}

// The cron files that Debian's packages ship, and Debian's /etc/crontab, without
// their user field, are read whole: every line in cron's form, each starting at
// cron-parser's minutes with its whole shell command ("\\%" a "%").
TEST(CronPeers, TheCronFilesOfDebiansPackagesAreReadAsCronReadsThem) {
  const std::string node = node_with("cron-parser");
  if (node.empty())
    GTEST_SKIP() << "node or the peers in tests/node are not installed (scripts/deps)";
  const std::string file = std::string(TAVO2_SOURCE_DIR) + "/tests/crontabs/debian_packages";
  ScratchDir dir;
  std::string out;
  ASSERT_EQ(exit_code(run_to_end(kCheckBinary, {.dir = dir.path(), .args = {file}, .start = ""},
                                 &out, 60)),
            0);
  EXPECT_EQ(out, "14 periodic entries, 0 AT entries, 0 lines refused, 0 warnings\n");
  const std::vector<std::string> lines = lines_of(read_file(file));
  int entries = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#' || line.find('=') < line.find(' '))
      continue;  // a comment or an environment line
    ++entries;
    // The five time fields, then the command as the shell gets it.
    std::istringstream words(line);
    std::string field, expression;
    for (int f = 0; f < 5 && words >> field; ++f) expression += (f > 0 ? " " : "") + field;
    std::string command;
    std::getline(words >> std::ws, command);
    for (std::size_t at; (at = command.find("\\%")) != std::string::npos;) command.erase(at, 1);
    const std::string n = std::to_string(i + 1);
    const std::vector<std::string> ours = our_starts(dir.path(), file, "4", {"--line", n});
    std::vector<std::string> minutes;
    for (const std::string& l : ours) {
      minutes.push_back(l.substr(0, 20));
      EXPECT_EQ(l.substr(20), "  line " + n + "  " + command) << line;
    }
    EXPECT_EQ(minutes, peer_starts(node, "4", expression)) << line;
  }
  EXPECT_EQ(entries, 14);
}

}  // namespace
}  // namespace tavo2_test
