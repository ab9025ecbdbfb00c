/*
 * Tests the Kubernetes export: yaml_string's escapes, whole CronJobs and refusals made by
 * export_kubernetes from a schedule file and from lines in cron's form, the CronJob keys each
 * setting decides, and weekday_guard's script run by a real /bin/sh. The export tests read their
 * schedules through read_schedule_file or read_schedule_text and compare messages and file text
 * exactly. The guard tests write the script into a scratch directory and run it with system(), so
 * they need the host's zone data and a date that reads "@SECONDS".
 */
#include "check/export_kubernetes.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/drives.h"
#include "platform/files.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::ScratchDir;
using tavo2_test::write_file;

// An export in UTC at 2027-01-01 00:00 of the schedule file `file`.
ExportSetting utc_setting(const std::string& file) {
  // Every offset is 0, which makes the zone UTC. It is static because ExportSetting keeps only a
  // raw Zone*, which must stay valid after this function returns.
  static Zone zone([](int64_t) { return 0; });
  ExportSetting setting;
  setting.zone_name = "Etc/UTC";
  setting.zone = &zone;
  // clock_notes looks 28 years on from here. UTC has no changes of the clock, so no expected
  // message below carries a clock note.
  setting.now = tavo2_test::utc_seconds(2027, 1, 1, 0, 0);
  setting.schedule_file = file;
  return setting;
}

TEST(YamlString, EscapesWhatYamlWouldRead) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" C:\\x", "\"say \\\"hi\\\" C:\\\\x\""},
      {"tab\t#: - [x]", "\"tab\\x09#: - [x]\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xc2\x85 \xe2\x80\xa8 \xef\xbb\xbf", "\"\\u0085 \\u2028 \\ufeff\""},
  };
  // The input is printed with a failure so the case that failed can be told apart.
  for (const auto& c : cases) EXPECT_EQ(yaml_string(c.text), c.want) << c.text;
}

TEST(ExportKubernetes, RefusalsAndTheGuard) {
  ScratchDir dir;
  const std::string old_dir = platform::current_directory();
  const std::string here = std::filesystem::canonical(dir.path());
  // The export states the job's directory absolutely and takes it from the current directory. The
  // expected workingDir is therefore the canonical scratch path, and the old directory is restored
  // before any check.
  ASSERT_EQ(platform::set_current_dir(dir.path().c_str()), 0);
  write_file(dir.file("TAVO2.DAT"),
             "0,30 9-17 * * 1-5 OS2 BG WIND /bin/echo $(HOME) it's\n"
             "0 12 13 * 5 OS2 BG WIND /bin/echo friday\n"
             "0 12 31 2 * OS2 BG WIND /bin/true\n"
             "@\n"
             "06.24.127 14:30 os2 bg wind /bin/true\n");
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  const ExportSetting setting = utc_setting(dir.file("TAVO2.DAT"));
  const Export plain = export_kubernetes(schedule, setting, "registry.example/tools:1", false);
  const Export guarded = export_kubernetes(schedule, setting, "registry.example/tools:1", true);
  // A value is never read for the places of others.
  const Export marks = export_kubernetes(schedule, setting, "tools@DIR@", false);
  platform::set_current_dir(old_dir.c_str());

  const std::string never =
      "ERROR: Not exported: it never starts: no allowed day of the month exists in an allowed "
      "month on line 3 of TAVO2.DAT\n";
  const std::string one_shot =
      "ERROR: Not exported: a one-shot entry: a CronJob has no single start on line 5 of "
      "TAVO2.DAT (AT section)\n";
  const std::string words =
      "WARNING: Session words dropped: a CronJob starts every job alike, without a session kind, "
      "window or wrapper (OS2 BG WIND)\n";
  // Refusals come in line order. The single session-word warning comes last, because
  // export_kubernetes collects the words of exported entries in a set and adds it after the loop.
  EXPECT_EQ(plain.messages,
            (std::vector<std::string>{
                "ERROR: Not exported: both day fields are restricted (0 12 13 * 5): a CronJob "
                "starts on a day that either allows, the daemon only on a day that both allow "
                "(--guard exports it with a weekday test in its command) on line 2 of "
                "TAVO2.DAT\n",
                never, one_shot, words}));
  EXPECT_EQ(plain.exported, 1);
  EXPECT_EQ(plain.refused, 3);
  EXPECT_EQ(plain.guarded, 0);
  ASSERT_EQ(plain.files.size(), 1u);
  // "tavo2-", the line number, then "echo" without its directory. "$(HOME)" gives "home", and
  // "it's" gives "it-s", as each run of other characters becomes one dash.
  EXPECT_EQ(plain.files[0].name, "tavo2-1-echo-home-it-s.yaml");
  EXPECT_EQ(plain.files[0].text,
            "# Exported by tavo2-check from line 1 of " + dir.file("TAVO2.DAT") +
                ":\n"
                "#   0,30 9-17 * * 1-5 OS2 BG WIND /bin/echo $(HOME) it's\n"
                "apiVersion: batch/v1\n"
                "kind: CronJob\n"
                "metadata:\n"
                "  name: tavo2-1-echo-home-it-s\n"
                "spec:\n"
                "  schedule: \"0,30 9-17 * * 1-5\"\n"
                "  timeZone: \"Etc/UTC\"\n"
                "  concurrencyPolicy: Allow\n"
                "  startingDeadlineSeconds: 60\n"
                "  jobTemplate:\n"
                "    spec:\n"
                "      backoffLimit: 0\n"
                "      template:\n"
                "        spec:\n"
                "          restartPolicy: Never\n"
                "          containers:\n"
                "            - name: job\n"
                "              image: \"registry.example/tools:1\"\n"
                "              workingDir: \"" +
                here +
                "\"\n"
                "              # Kubernetes reads \"$$\" in a command as \"$\".\n"
                "              command:\n"
                "                - \"/bin/echo\"\n"
                "                - \"$$(HOME)\"\n"
                "                - \"it's\"\n");

  ASSERT_EQ(marks.files.size(), 1u);
  EXPECT_NE(marks.files[0].text.find("\n              image: \"tools@DIR@\"\n"), std::string::npos)
      << marks.files[0].text;

  EXPECT_EQ(guarded.messages,
            (std::vector<std::string>{
                "WARNING: Guarded: the schedule starts on the days of the month alone; a test in "
                "the command runs the job only on Fri in Etc/UTC, from the image's date and zone "
                "data on line 2 of TAVO2.DAT\n",
                never, one_shot, words}));
  EXPECT_EQ(guarded.exported, 2);
  EXPECT_EQ(guarded.guarded, 1);
  ASSERT_EQ(guarded.files.size(), 2u);
  const std::string& text = guarded.files[1].text;
  // The weekday field is "*" because both_days passes any_weekday to cron_schedule; the guard
  // script tests Friday instead.
  EXPECT_NE(text.find("  schedule: \"0 12 13 * *\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("                - \"tavo2-guard\"\n"
                      "                - \"/bin/echo\"\n"
                      "                - \"friday\"\n"
                      "              env:\n"
                      "                - name: TAVO2_JOB_NAME\n"),
            std::string::npos)
      << text;
}

// The CronJob of each line in cron's form: the schedule from the daemon's own
// time lists (cron's day rule as a CronJob has it), SHELL -c COMMAND in HOME with
// the variables in env; or the refusal.
TEST(ExportKubernetes, CronLines) {
  const struct {
    const char* line;
    const char* schedule;  // or null: refused
    const char* why;       // the refusal, or what the guard says
  } cases[] = {
      {"*/15 * * * * x", "0,15,30,45 * * * *", nullptr},
      {"5-55/10 9-17 * * * x", "5,15,25,35,45,55 9-17 * * *", nullptr},
      {"0 9 * * mon-fri x", "0 9 * * 1-5", nullptr},
      {"30 6 * jan,JUL sun,7 x", "30 6 * 1,7 0", nullptr},
      {"@daily x", "0 0 * * *", nullptr},
      {"@weekly x", "0 0 * * 0", nullptr},
      {"@monthly x", "0 0 1 * *", nullptr},
      {"@yearly x", "0 0 1 1 *", nullptr},
      // Either day field, as a CronJob has it when both are written as values.
      {"0 9 1,15 * mon x", "0 9 1,15 * 1", nullptr},
      // A field that allows every day: every day.
      {"0 9 1-31 * mon x", "0 9 * * *", nullptr},
      // A day field written "*" with a step needs both; a CronJob takes either.
      {"0 9 */10 * mon x", nullptr,
       "a day field is written \"*\" with a step (0 9 */10 * mon): the daemon, as cron, starts "
       "only on a day that both day fields allow, a CronJob on a day that either allows (--guard "
       "exports it with a weekday test in its command)"},
      {"@reboot x", nullptr, "an @reboot entry: a CronJob has no start at a boot"},
      {"0 8 * * * mail -s hi root%body", nullptr,
       "a CronJob has no standard input for the text after \"%\" in its command"},
  };
  const ExportSetting setting = utc_setting("/etc/TAVO2.DAT");
  for (const auto& c : cases) {
    Schedule schedule;
    std::string error;
    ASSERT_TRUE(read_schedule_text("HOME=/h\n" + std::string(c.line) + "\n", &schedule, &error));
    const Export out = export_kubernetes(schedule, setting, "debian:12", false);
    // A refused line yields exactly its refusal and no file.
    if (c.schedule == nullptr) {
      EXPECT_EQ(out.messages,
                std::vector<std::string>{"ERROR: Not exported: " + std::string(c.why) +
                                         " on line 2 of TAVO2.DAT\n"});
      EXPECT_TRUE(out.files.empty());
      continue;
    }
    // Lines in cron's form carry no session words, and UTC gives no clock notes, so nothing is
    // said.
    EXPECT_EQ(out.messages, std::vector<std::string>{}) << c.line;  // no session words
    ASSERT_EQ(out.files.size(), 1u) << c.line;
    EXPECT_NE(out.files[0].text.find("\n  schedule: \"" + std::string(c.schedule) + "\"\n"),
              std::string::npos)
        << c.line << "\n"
        << out.files[0].text;
  }

  // The whole CronJob of a line with environment lines: cron's variables, then
  // theirs, and "$" doubled where Kubernetes would read a variable.
  Schedule schedule;
  std::string error;
  // MY-VAR passes variable_name because "-" is allowed in a Kubernetes name. Its "$(HOME)" is
  // doubled so Kubernetes does not substitute it.
  ASSERT_TRUE(
      read_schedule_text("SHELL=/bin/bash\nHOME=/srv/me\nMY-VAR=$(HOME) 'x'\n"
                         "0 9 */10 * mon /usr/bin/backup --to $HOME/b\n",
                         &schedule, &error));
  const Export out = export_kubernetes(schedule, setting, "debian:12", true);
  EXPECT_EQ(out.guarded, 1);
  ASSERT_EQ(out.files.size(), 1u);
  EXPECT_EQ(out.files[0].name, "tavo2-4-backup-to-home-b.yaml");
  const std::string& text = out.files[0].text;
  EXPECT_NE(text.find("  schedule: \"0 9 1,11,21,31 * *\"\n"), std::string::npos) << text;
  // A variable's value holds "$$", so the longer dollar comment appears, the one that also names
  // variables.
  EXPECT_NE(text.find("              workingDir: \"/srv/me\"\n"
                      "              # Kubernetes reads \"$$\" in a command and a variable's "
                      "value as \"$\".\n"
                      "              command:\n"
                      "                - \"/bin/sh\"\n"),
            std::string::npos)
      << text;
  // "tavo2-guard" is the script's $0, and the words after it are "$@", which the guard execs. The
  // expected env lists HOME, SHELL and PATH first, then the line's own MY-VAR, and finally the
  // job-name label.
  EXPECT_NE(text.find("                - \"tavo2-guard\"\n"
                      "                - \"/bin/bash\"\n"
                      "                - \"-c\"\n"
                      "                - \"/usr/bin/backup --to $$HOME/b\"\n"
                      "              env:\n"
                      "                - name: \"HOME\"\n"
                      "                  value: \"/srv/me\"\n"
                      "                - name: \"SHELL\"\n"
                      "                  value: \"/bin/bash\"\n"
                      "                - name: \"PATH\"\n"
                      "                  value: \"/usr/bin:/bin\"\n"
                      "                - name: \"MY-VAR\"\n"
                      "                  value: \"$$(HOME) 'x'\"\n"
                      "                - name: TAVO2_JOB_NAME\n"),
            std::string::npos)
      << text;
}

// Each setting where a CronJob has it; the random delay, which it has not, is
// said by name, and the export goes on.
TEST(ExportKubernetes, Settings) {
  // A key missing from `keys` must be absent from the CronJob: catch-up drops
  // startingDeadlineSeconds, and only a timeout adds the deadline and the 10 s grace.
  const struct {
    const char* settings;
    std::vector<std::string> keys;  // the CronJob's keys that the settings decide
    const char* note;               // a warning, or null
  } cases[] = {
      {"",
       {"timeZone: \"Etc/UTC\"", "concurrencyPolicy: Allow", "startingDeadlineSeconds: 60"},
       nullptr},
      {"CRON_TZ=America/New_York\n",
       {"timeZone: \"America/New_York\"", "concurrencyPolicy: Allow",
        "startingDeadlineSeconds: 60"},
       nullptr},
      {"TAVO2_OVERLAP=skip\n",
       {"timeZone: \"Etc/UTC\"", "concurrencyPolicy: Forbid", "startingDeadlineSeconds: 60"},
       nullptr},
      // Catch-up: nothing bounds how late the controller may make up a start.
      {"TAVO2_CATCH_UP=yes\n", {"timeZone: \"Etc/UTC\"", "concurrencyPolicy: Allow"}, nullptr},
      {"TAVO2_TIMEOUT=30m\n",
       {"timeZone: \"Etc/UTC\"", "concurrencyPolicy: Allow", "startingDeadlineSeconds: 60",
        "activeDeadlineSeconds: 1800", "terminationGracePeriodSeconds: 10"},
       nullptr},
      {"RANDOM_DELAY=5\n",
       {"timeZone: \"Etc/UTC\"", "concurrencyPolicy: Allow", "startingDeadlineSeconds: 60"},
       "WARNING: RANDOM_DELAY=5 is not carried: a CronJob has no random delay, and starts the job "
       "at its minute on line 3 of TAVO2.DAT\n"},
  };
  const ExportSetting setting = utc_setting("/etc/TAVO2.DAT");
  for (const auto& c : cases) {
    Schedule schedule;
    std::string error;
    ASSERT_TRUE(read_schedule_text(
        "HOME=/h\n" + std::string(c.settings) + "0 9 * * 1-5 /bin/true\n", &schedule, &error));
    ASSERT_EQ(schedule.entries.size(), 1u) << c.settings;
    const Export out = export_kubernetes(schedule, setting, "debian:12", false);
    EXPECT_EQ(out.messages,
              c.note == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    ASSERT_EQ(out.files.size(), 1u);
    std::vector<std::string> keys;
    // Keys are taken in this fixed order, so the expected list follows it, whatever the order in
    // the YAML.
    for (const char* key : {"timeZone:", "concurrencyPolicy:", "startingDeadlineSeconds:",
                            "activeDeadlineSeconds:", "terminationGracePeriodSeconds:"}) {
      const std::string& text = out.files[0].text;
      const std::size_t at = text.find(std::string("\n") + key);
      const std::size_t indented = text.find(std::string(" ") + key);
      // Every key here is indented, so the match after a blank applies. Each found key is read up
      // to its line end, for example "activeDeadlineSeconds: 1800" for 30m.
      const std::size_t p = at != std::string::npos         ? at + 1
                            : indented != std::string::npos ? indented + 1
                                                            : std::string::npos;
      if (p != std::string::npos)
        keys.push_back(text.substr(p, text.find('\n', p) - p));
    }
    EXPECT_EQ(keys, c.keys) << c.settings << out.files[0].text;
  }
}

// Runs the guard of `name` as a Pod of the Job `job_name` would, with the command
// "/bin/echo ran"; returns its exit status and what it printed.
int run_guard(const ScratchDir& dir, const std::string& script, const std::string& job_name,
              std::string* out) {
  write_file(dir.file("guard.sh"), script);
  // The script runs as the CronJob runs it, sh -c SCRIPT tavo2-guard COMMAND. Both output streams
  // go to "out", so an error message can be checked.
  const std::string command = "cd " + dir.path() + " && TAVO2_JOB_NAME=" + job_name +
                              " /bin/sh -c \"$(cat guard.sh)\" tavo2-guard /bin/echo ran >out 2>&1";
  const int status = system(command.c_str());
  *out = tavo2_test::read_file(dir.file("out"));
  // The result is -1 when the shell did not exit normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WeekdayGuard, TestsTheScheduledDayInTheZone) {
  ScratchDir dir;
  // Bit d stands for the weekday that date's %w prints, 0 being Sunday, so 1 << 5 allows Friday
  // only.
  const std::string friday = weekday_guard("tavo2-2-x", "Europe/Berlin", 1 << 5);
  // The Job's name carries whole minutes since 1970 in UTC, hence the division by 60. In August
  // Berlin is two hours ahead, so 23:30 UTC on Thursday is 01:30 on Friday there.
  const int64_t fri_0130 =
      tavo2_test::utc_seconds(2027, 8, 12, 23, 30) / 60;  // Fri 01:30 in Berlin
  const int64_t thu_2330 =
      tavo2_test::utc_seconds(2027, 8, 12, 21, 30) / 60;  // Thu 23:30 in Berlin
  std::string out;
  // The minute at the end of the Job's name decides, in the zone, not in UTC.
  EXPECT_EQ(run_guard(dir, friday, "tavo2-2-x-" + std::to_string(fri_0130), &out), 0);
  EXPECT_EQ(out, "ran\n");
  // Thursday in Berlin does not match. The case falls through without exec, and the script ends
  // with status 0 and prints nothing.
  EXPECT_EQ(run_guard(dir, friday, "tavo2-2-x-" + std::to_string(thu_2330), &out), 0);
  EXPECT_EQ(out, "");
  // The same minute read in UTC is Thursday 23:30, so a Friday-only guard in UTC does not run.
  EXPECT_EQ(run_guard(dir, weekday_guard("tavo2-2-x", "Etc/UTC", 1 << 5),
                      "tavo2-2-x-" + std::to_string(fri_0130), &out),
            0);
  EXPECT_EQ(out, "");
  // 21:30 UTC on Thursday matches once Thursday (bit 4) is also allowed.
  EXPECT_EQ(run_guard(dir, weekday_guard("tavo2-2-x", "Etc/UTC", 1 << 4 | 1 << 5),
                      "tavo2-2-x-" + std::to_string(thu_2330), &out),
            0);
  EXPECT_EQ(out, "ran\n");
  // Without the zone's data the guard fails and says why, rather than guess.
  EXPECT_EQ(run_guard(dir, weekday_guard("tavo2-2-x", "Nowhere/Atlantis", 0x7f),
                      "tavo2-2-x-" + std::to_string(fri_0130), &out),
            1);
  // The message reaches "out" only through the 2>&1 that run_guard adds, because the script writes
  // it to standard error.
  EXPECT_EQ(out, "tavo2 guard: no zone data for Nowhere/Atlantis in this image\n");
}

}  // namespace
}  // namespace tavo2::check
