#include "check/schedule.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/preview.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::ScratchDir;
using tavo2_test::write_file;

int64_t utc(int y, int mo, int d, int h, int mi) {
  return minute_number(CivilMinute{y, mo, d, h, mi}) * 60;
}

const char kUnfinished[] = "The command ends at its first %, which it needs; write \\% for a %";

// Whether `got` holds a warning "WARNING: <what> (...) on line <line> of TAVO2.DAT".
bool has_warning(const std::vector<std::string>& got, const std::string& what, int line) {
  const std::string tail = " on line " + std::to_string(line) + " of TAVO2.DAT\n";
  for (const std::string& w : got) {
    if (w.rfind("WARNING: " + what + " (", 0) == 0 && w.size() > tail.size() &&
        w.compare(w.size() - tail.size(), tail.size(), tail) == 0)
      return true;
  }
  return false;
}

class ScheduleTest : public testing::Test {
 protected:
  // Reads `content` as the schedule file.
  void read(const std::string& content) {
    write_file(dir_.file("TAVO2.DAT"), content);
    std::string error;
    EXPECT_TRUE(read_schedule_file(dir_.file("TAVO2.DAT"), &schedule_, &error)) << error;
  }
  std::vector<std::string> warnings(Zone& zone, int64_t now) {
    std::vector<std::string> texts;
    for (const Warning& w : find_warnings(schedule_, zone, now)) texts.push_back(w.text);
    return texts;
  }

  ScratchDir dir_;
  Schedule schedule_;
};

TEST_F(ScheduleTest, RefusalsWarningsAndLines) {
  read(
      "# a comment\n"
      "0 12 * * * OS2 BG WIND /bin/true\r\n"
      "0 0 31 2 * OS2 BG WIND /bin/true\n"
      "0 0 29 2 5 OS2 BG WIND /bin/true\n"
      "0 0 30 2 1-5 OS2 BG WIND /bin/true\n"
      "0 12 * * * OS2 XX WIND /bin/true\n"
      "0 0 * * * OS2 BG WIND Q:\\x\\y.exe\n"
      "0 0 * * * OS2 BG WIND nosuchcommand -v  x\n"
      "0 0 * * * OS2 BG WIND\n"
      "0 12 * * * OS2 BG WIND /bin/true\n"
      "@\n"
      "03.13.126 10:06 os2 bg wind /bin/true\n"
      "03.13.126 10:07 os2 bg wind /bin/true\n"
      "02.30.126 10:05 os2 bg wind /bin/true\n"
      "3.13.126 10:05 os2 bg wind /bin/true\n"
      "12.24.126 18:00 os2 bg wind /bin/true\n"
      "12.24.126 18:00 xx bg wind /bin/true\n"
      "12.24.126 18:01 os2 bg wind /bin/true");
  // The reader's own messages, with their line numbers.
  ASSERT_EQ(schedule_.refusals.size(), 3u);
  EXPECT_EQ(schedule_.refusals[0], "ERROR: Invalid process priority (XX) on line 6 of TAVO2.DAT\n");
  EXPECT_NE(schedule_.refusals[1].find("on line 9 of TAVO2.DAT"), std::string::npos);
  EXPECT_EQ(schedule_.refusals[2],
            "ERROR: Invalid process type (xx) on line 17 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(schedule_.refused_lines, (std::vector<int>{6, 9, 17}));

  std::vector<int> lines;
  for (const Entry& e : schedule_.entries) lines.push_back(e.line);
  EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5, 7, 8, 10, 12, 13, 14, 15, 16, 18}));
  EXPECT_EQ(schedule_.jobs().total_OS2, 7);
  EXPECT_EQ(schedule_.on_line(8)->command, "nosuchcommand -v x");
  EXPECT_TRUE(schedule_.on_line(12)->at);
  EXPECT_EQ(schedule_.on_line(9), nullptr);

  Zone zone([](int64_t) { return 0; });
  EXPECT_EQ(
      warnings(zone, utc(2026, 3, 13, 10, 7) + 30),
      (std::vector<std::string>{
          "WARNING: Never starts: no allowed day of the month exists in an allowed month (0 0 31 "
          "2 *) on line 3 of TAVO2.DAT\n",
          "WARNING: Day of the month and day of the week both restricted: the entry starts only "
          "on days that match both (cron starts on days that match either) (0 0 29 2 5) on line "
          "4 of TAVO2.DAT\n",
          "WARNING: First start more than a year away, at 2036-02-29 00:00 (0 0 29 2 5) on line 4 "
          "of TAVO2.DAT\n",
          "WARNING: Day of the month and day of the week both restricted: the entry starts only "
          "on days that match both (cron starts on days that match either) (0 0 30 2 1-5) on line "
          "5 of TAVO2.DAT\n",
          "WARNING: Never starts: no allowed day of the month exists in an allowed month (0 0 30 "
          "2 1-5) on line 5 of TAVO2.DAT\n",
          "WARNING: Drive Q: is not in the drive map; the command runs through the command "
          "interpreter (Q:\\x\\y.exe) on line 7 of TAVO2.DAT\n",
          "WARNING: Command names no file, and no program on PATH has its name (nosuchcommand) on "
          "line 8 of TAVO2.DAT\n",
          "WARNING: AT moment has passed (Fri 2026-03-13 10:06) on line 12 of TAVO2.DAT (AT "
          "section)\n",
          "WARNING: AT moment does not exist (02.30.126 10:05) on line 14 of TAVO2.DAT (AT "
          "section)\n",
          "WARNING: AT date and time not in the form MM.DD.YYY HH:MM (3.13.126 10:05) on line 15 "
          "of TAVO2.DAT (AT section)\n",
      }));
}

// A command that names no file runs through the command interpreter, which finds
// a bare name on PATH or knows it itself: only what it will not find is warned
// about, unless all are asked for. Messages name the file as it was given.
TEST_F(ScheduleTest, CommandsTheInterpreterFindsAndTheFilesName) {
  write_file(dir_.file("BAD.DAT"),
             "0 12 * * * OS2 BG WIND echo tick >> /tmp/ticks\n"  // 1: on PATH
             "0 12 * * * OS2 BG WIND cd /tmp\n"                  // 2: the interpreter's own
             "0 12 * * * OS2 BG WIND LANG=C date\n"              // 3: an assignment first
             "0 12 * * * OS2 BG WIND /no/such/program\n"         // 4: a directory: never found
             "0 12 * * * OS2 BG WIND tavo2-no-such-program\n"    // 5: nowhere on PATH
             "@weekly\n");                                       // 6
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir_.file("BAD.DAT"), &schedule_, &error, "BAD.DAT")) << error;
  Zone zone([](int64_t) { return 0; });
  const std::string not_on_path =
      "WARNING: Command names no file, and no program on PATH has its name "
      "(tavo2-no-such-program) on line 5 of BAD.DAT\n";
  const std::string weekly =
      "WARNING: Cron's @weekly means nothing here: this line starts the AT section, and the lines "
      "after it are read as AT entries (@weekly) on line 6 of BAD.DAT\n";
  auto through = [](const char* cmd, int line) {
    return std::string(
               "WARNING: Command names no file; it runs through the command interpreter (") +
           cmd + ") on line " + std::to_string(line) + " of BAD.DAT\n";
  };
  std::vector<std::string> texts;
  for (const Warning& w : find_warnings(schedule_, zone, utc(2026, 3, 13, 10, 7)))
    texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{through("/no/such/program", 4), not_on_path, weekly}));
  texts.clear();
  for (const Warning& w : find_warnings(schedule_, zone, utc(2026, 3, 13, 10, 7), true))
    texts.push_back(w.text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{through("echo", 1), through("cd", 2), through("LANG=C", 3),
                                      through("/no/such/program", 4), not_on_path, weekly}));
}

TEST_F(ScheduleTest, AtMomentSkippedByTheChangeToSummerTime) {
  read("0 12 * * * OS2 BG WIND /bin/true\n@\n03.28.127 02:30 os2 bg wind /bin/true\n");
  Zone berlin([](int64_t t) {
    return t >= utc(2027, 3, 28, 1, 0) && t < utc(2027, 10, 31, 1, 0) ? 7200 : 3600;
  });
  EXPECT_EQ(warnings(berlin, utc(2027, 3, 1, 0, 0)),
            (std::vector<std::string>{
                "WARNING: AT moment skipped by a change of the clock; starts late at 2027-03-28 "
                "03:00 (03.28.127 02:30) on line 3 of TAVO2.DAT (AT section)\n"}));
  EXPECT_EQ(warnings(berlin, utc(2027, 3, 28, 1, 1)),
            (std::vector<std::string>{
                "WARNING: AT moment has passed (Sun 2027-03-28 02:30) on line 3 of TAVO2.DAT (AT "
                "section)\n"}));
}

TEST_F(ScheduleTest, AFileThatCannotBeRead) {
  std::string error;
  EXPECT_FALSE(read_schedule_file(dir_.file("NONE.DAT"), &schedule_, &error));
  EXPECT_EQ(error, "cannot read " + dir_.file("NONE.DAT") + ": No such file or directory");
}

}  // namespace
// A line in cron's form ends its command at the first "%": a "%" that the
// command needed leaves it unfinished, and the shell would refuse it whole. Only
// such a command is warned about; one that the "%" ends where it can is meant.
TEST_F(ScheduleTest, ACommandThatAPercentLeavesUnfinishedIsWarnedAbout) {
  struct Case {
    const char* command;
    bool warned;
  } cases[] = {
      {"echo \"step $(date +%M)\" >> /tmp/steps", true},  // in quotes and "$("
      {"tar czf /b/$(date +%F).tgz /home", true},         // in "$("
      {"echo `date +%s`", true},                          // in backquotes
      {"printf '%s\\n' x", true},                         // in single quotes
      {"(cd /tmp && date +%s)", true},                    // in a subshell
      {"date +\\%F >> /tmp/days", false},                 // written "\%"
      {"date +%F >> /tmp/days", true},                    // a date's format
      {"mail -s hi root%the text%", false},               // standard input, as meant
      {"cat >> /tmp/x%it's me", false},                   // the quote is the input's
      {"echo \"a (b\" # it's%x", false},                  // a "(" in quotes, a comment
      {"echo $((1 + 2)) '(x' \"$(echo \\\")\"%x", false},
      {"echo \"$(date \"+%s\")\"", true},
  };
  std::string text;
  for (const Case& c : cases) text += std::string("0 12 * * * ") + c.command + "\n";
  read(text);
  Zone zone([](int64_t) { return 0; });
  const std::vector<std::string> got = warnings(zone, utc(2026, 3, 13, 10, 7));
  int line = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(has_warning(got, kUnfinished, ++line), c.warned) << c.command;
  }
}

// A line in cron's form runs its command through the shell with cron's short
// PATH, or the one an environment line above it sets: a first word that names
// no program there is warned about, with the PATH the job gets.
TEST_F(ScheduleTest, AProgramMissingFromTheJobsPathIsWarnedAbout) {
  ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
  write_file(dir_.file("bin/tavo2-own-tool"), "#!/bin/sh\n");
  ASSERT_EQ(chmod(dir_.file("bin/tavo2-own-tool").c_str(), 0755), 0);
  const std::string own_path = "PATH=" + dir_.file("bin") + ":/usr/bin:/bin";
  struct Case {
    std::string line;
    bool warned;
  } cases[] = {
      {"0 1 * * * tavo2-own-tool --all", true},  // not on cron's PATH
      {"0 1 * * * date >> /tmp/days", false},
      {"0 1 * * * LANG=C tavo2-no-such-program", false},  // an assignment: not looked at
      {"0 1 * * * cd /tmp && tavo2-no-such-program", false},
      {"0 1 * * * time tavo2-no-such-program", false},
      {"0 1 * * * $HOME/bin/x", false},
      {"0 1 * * * tavo2-no-such-program; date", true},
      {"0 1 * * * OS2 BG WIND tavo2-own-tool", true},  // tavo2's form: the check's own PATH
      {own_path, false},
      {"0 1 * * * tavo2-own-tool --all", false},  // on the PATH set above
      {"0 1 * * * tavo2-no-such-program", true},
  };
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  read(text);
  Zone zone([](int64_t) { return 0; });
  const std::vector<std::string> got = warnings(zone, utc(2026, 3, 13, 10, 7));
  int line = 0;
  for (const Case& c : cases) {
    ++line;
    const bool cron_form = c.line.find("OS2") == std::string::npos;
    const std::string path = line > 9 ? dir_.file("bin") + ":/usr/bin:/bin" : "/usr/bin:/bin";
    EXPECT_EQ(has_warning(got,
                          cron_form ? "No program of the command's name on the job's PATH, " +
                                          path + ": name its directory, or set PATH above the line"
                                    : "Command names no file, and no program on PATH has its name",
                          line),
              c.warned)
        << c.line;
  }
  // A line of /etc/crontab pasted with its user field: the user is no program.
  read("17 * * * * root cd / && run-parts --report /etc/cron.hourly\n");
  EXPECT_EQ(warnings(zone, utc(2026, 3, 13, 10, 7)),
            std::vector<std::string>{
                "WARNING: The command begins with a user's name, as a line of /etc/crontab does; "
                "this file has no user field: take the name out (root) on line 1 of TAVO2.DAT\n"});
}

}  // namespace tavo2::check
