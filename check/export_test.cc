#include "check/export.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/export_kubernetes.h"
#include "check/export_systemd.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

// Europe/Berlin in 2027 by hand: summer time from 28 March 01:00 UTC to
// 31 October 01:00 UTC.
int32_t berlin_2027(int64_t t) {
  return t >= tavo2_test::utc_seconds(2027, 3, 28, 1, 0) &&
                 t < tavo2_test::utc_seconds(2027, 10, 31, 1, 0)
             ? 7200
             : 3600;
}

// The OS/2 name of the host file `name` on drive C:, whose root is "/".
std::string os2_name(const std::string& name) {
  std::string os2 = "C:" + name;
  for (char& c : os2) c = c == '/' ? '\\' : c;
  return os2;
}

// A schedule read in its own directory, which is current meanwhile, as it is for
// tavo2-check.
class ExportTest : public testing::Test {
 protected:
  ExportTest() : old_dir_(platform::current_directory()) {
    EXPECT_EQ(platform::set_current_dir(dir_.path().c_str()), 0);
  }
  ~ExportTest() override { platform::set_current_dir(old_dir_.c_str()); }

  void read(const std::string& content) {
    write_file(dir_.file("TAVO2.DAT"), content);
    std::string error;
    ASSERT_TRUE(read_schedule_file(dir_.file("TAVO2.DAT"), &schedule_, &error)) << error;
    ASSERT_TRUE(schedule_.refusals.empty()) << schedule_.refusals[0];
  }

  ScratchDir dir_;
  std::string old_dir_;
  Schedule schedule_;
};

TEST_F(ExportTest, JobCommandIsTheLaunchersOwn) {
  write_file(dir_.file("run.cmd"), "echo\n");
  write_file(dir_.file("tool"), "#!/bin/sh\n");
  chmod(dir_.file("tool").c_str(), 0755);
  std::filesystem::create_directory(dir_.file("sub"));
  write_file(dir_.file("sub/prog"), "#!/bin/sh\n");
  const std::string sub = std::filesystem::canonical(dir_.file("sub"));
  read(
      "0 12 * * * OS2 BG WIND /bin/echo a  \"b c\"\n"
      "0 12 * * * OS2 BG WIND " +
      os2_name(sub + "/prog") +
      " -q\n"
      "0 12 * * * OS2 BG WIND run.cmd x y\n"
      "0 12 * * * OS2 BG WIND tool\n"
      "0 12 * * * OS2 BG WIND echo $HOME\n");
  struct Want {
    std::string dir, program;
    std::vector<std::string> argv;
  };
  const std::string here = platform::current_directory();
  const Want want[] = {
      // A program with arguments, split at blanks.
      {here, "/bin/echo", {"/bin/echo", "a", "\"b", "c\""}},
      // Drive and directory: the program starts there, under its own name.
      {sub, sub + "/prog", {"prog", "-q"}},
      // A command file through the interpreter, the file named from the job's
      // directory.
      {here, "/bin/sh", {"/bin/sh", "-c", "./run.cmd x y"}},
      {here, here + "/tool", {"tool"}},
      // No such file: the whole command to the interpreter.
      {here, "/bin/sh", {"/bin/sh", "-c", "echo $HOME"}},
  };
  ASSERT_EQ(schedule_.entries.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    JobCommand c;
    std::string why;
    ASSERT_TRUE(job_command(schedule_.entries[i], nullptr, &c, &why)) << i << ": " << why;
    EXPECT_EQ(c.dir, want[i].dir) << i;
    EXPECT_EQ(c.program, want[i].program) << i;
    EXPECT_EQ(c.argv, want[i].argv) << i;
  }
  // COMSPEC names the interpreter, as for the daemon; the caller's directory is
  // back afterwards.
  JobCommand c;
  std::string why;
  ASSERT_TRUE(job_command(schedule_.entries[2], "/bin/bash", &c, &why)) << why;
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/bin/bash", "-c", "./run.cmd x y"}));
  EXPECT_EQ(platform::current_directory(), here);
}

TEST_F(ExportTest, JobCommandRefusesWhatItCannotState) {
  std::filesystem::create_directory(dir_.file("sub"));
  write_file(dir_.file("sub/prog"), "#!/bin/sh\n");
  write_file(dir_.file("true"), "#!/bin/sh\n");
  const std::string sub = dir_.file("sub");
  const std::string os2_sub = os2_name(sub);
  read(
      "0 12 * * * OS2 BG WIND C:true\n"
      "0 12 * * * OS2 BG WIND " +
      os2_sub +
      "\\prog\n"
      "0 12 * * * OS2 BG WIND run.cmd\n"
      "0 12 * * * OS2 BG WIND /bin/echo \xff\n");
  std::filesystem::remove_all(sub);  // gone after the reading
  const struct {
    std::size_t entry;
    const char* comspec;
    std::string why;
  } cases[] = {
      {0, nullptr,
       "the command names drive C: without a directory, so it starts in that drive's current "
       "directory, which other jobs move"},
      {1, nullptr,
       "the daemon cannot start it: DosChdir failed: 2 (path: " + os2_sub.substr(2) + ")"},
      {2, "bash",
       "the program bash names no file in " + platform::current_directory() +
           ", so the daemon looks it up on its own PATH"},
      {3, nullptr, "the command is not valid UTF-8 (?)"},
  };
  for (const auto& c : cases) {
    JobCommand command;
    std::string why;
    EXPECT_FALSE(job_command(schedule_.entries[c.entry], c.comspec, &command, &why)) << c.entry;
    EXPECT_EQ(why, c.why);
  }
}

TEST_F(ExportTest, NamesAreStableAndValidEverywhere) {
  read(
      "0 12 * * * OS2 BG WIND C:\\bin\\true\n"
      "0 12 * * * OS2 BG WIND /usr/bin/My_Backup.Tool.EXE --all  -v\n"
      "0 12 * * * OS2 BG WIND \xc3\xa9t\xc3\xa9\n"
      "0 12 * * * OS2 BG WIND ___\n"
      "0 12 * * * OS2 BG WIND "
      "a-very-long-program-name-that-goes-on-and-on-beyond-any-limit.sh\n");
  const char* const want[] = {"tavo2-1-true", "tavo2-2-my-backup-tool-exe-all-v", "tavo2-3-t",
                              "tavo2-4", "tavo2-5-a-very-long-program-name-that-goes-on-and-on"};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const std::string name = export_name(schedule_.entries[i]);
    EXPECT_EQ(name, want[i]);
    EXPECT_LE(name.size(), 52u);
    EXPECT_EQ(export_name(schedule_.entries[i]), name);
  }
}

// The time fields as systemd and as five-field cron write them. Both "*" where a
// field allows every value: cron reads a restricted day field beside "*" as the
// daemon does.
TEST_F(ExportTest, TimeFieldsForBothTargets) {
  const struct {
    const char* fields;
    const char* calendar;
    const char* cron;
  } cases[] = {
      {"* * * * *", "*-*-* *:*:00 Europe/Berlin", "* * * * *"},
      {"0,30 9-17 * * 1-5", "Mon..Fri *-*-* 09..17:00,30:00 Europe/Berlin", "0,30 9-17 * * 1-5"},
      {"0 12 13 * 5", "Fri *-*-13 12:00:00 Europe/Berlin", "0 12 13 * 5"},
      {"59 23 31 1,3,5,7-8,10,12 *", "*-01,03,05,07,08,10,12-31 23:59:00 Europe/Berlin",
       "59 23 31 1,3,5,7,8,10,12 *"},
      {"0 0 29 2 *", "*-02-29 00:00:00 Europe/Berlin", "0 0 29 2 *"},
      {"5 7 * * 0,2,4,6", "Sun,Tue,Thu,Sat *-*-* 07:05:00 Europe/Berlin", "5 7 * * 0,2,4,6"},
      {"5 7 1-31 1-12 0-6", "*-*-* 07:05:00 Europe/Berlin", "5 7 * * *"},
  };
  for (const auto& c : cases) {
    read(std::string(c.fields) + " OS2 BG WIND /bin/true\n");
    ASSERT_EQ(schedule_.entries.size(), 1u);
    const TimeMask mask = time_mask(*schedule_.entries[0].proc);
    EXPECT_EQ(on_calendar(mask, "Europe/Berlin"), c.calendar) << c.fields;
    EXPECT_EQ(cron_schedule(mask, false), c.cron) << c.fields;
  }
  // A guarded CronJob leaves the weekdays to its command.
  read("0 12 13 * 5 OS2 BG WIND /bin/true\n");
  EXPECT_EQ(cron_schedule(time_mask(*schedule_.entries[0].proc), true), "0 12 13 * *");
}

TEST(ExportText, Utf8AndComments) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  EXPECT_EQ(comment_text("a\tb\x01\xff\xc3\xa9\x7f"), "a\tb??\xc3\xa9?");
}

// What the daemon does at the two changes of 2027, against what systemd does:
// the notes name the minutes and say where the starts differ.
TEST_F(ExportTest, ClockNotesStateTheDifference) {
  read(
      "30 2 * * * OS2 BG WIND /bin/true\n"
      "15,45 * * * * OS2 BG WIND /bin/true\n"
      "0 12 * * * OS2 BG WIND /bin/true\n"
      "30 2 * * 1 OS2 BG WIND /bin/true\n"
      "@\n"
      "03.28.127 02:30 os2 bg wind /bin/true\n"
      "10.31.127 02:30 os2 bg wind /bin/true\n");
  Zone zone(berlin_2027);
  ExportSetting setting;
  setting.zone = &zone;
  setting.now = tavo2_test::utc_seconds(2027, 1, 1, 0, 0);
  const std::string spring =
      "Daylight saving (next on Sun 2027-03-28, the clock skips 02:00 to 02:59): ";
  const std::string autumn =
      "Daylight saving (next on Sun 2027-10-31, the clock repeats 02:00 to 02:59): ";
  const std::string controller = "; the CronJob starts by its controller's own rule";
  const struct {
    std::size_t entry;
    std::vector<std::string> systemd, kubernetes;
  } cases[] = {
      // A fixed hour: made up late in spring; once in autumn, as systemd.
      {0,
       {spring + "tavo2 starts this entry at 03:00 UTC+02:00 (late); systemd does not start it"},
       {spring + "tavo2 starts this entry at 03:00 UTC+02:00 (late)" + controller,
        autumn + "tavo2 starts this entry at 02:30 UTC+02:00" + controller}},
      // An hour field "*" runs by the new time: nothing made up in spring, as in
      // systemd; again in the repeated hour, unlike systemd.
      {1,
       {autumn + "tavo2 starts this entry at 02:15 UTC+02:00, 02:45 UTC+02:00, 02:15 UTC+01:00 "
                 "(again) and 02:45 UTC+01:00 (again); systemd at 02:15 UTC+02:00 and 02:45 "
                 "UTC+02:00"},
       {spring + "tavo2 does not start this entry then" + controller,
        autumn +
            "tavo2 starts this entry at 02:15 UTC+02:00, 02:45 UTC+02:00, 02:15 UTC+01:00 "
            "(again) and 02:45 UTC+01:00 (again)" +
            controller}},
      // Never in the changed hours; Mondays only: no change of 2027 falls on one.
      {2, {}, {}},
      {3, {}, {}},
      // One-shot moments: late in spring; in autumn the first pass, like systemd.
      {4,
       {spring + "tavo2 starts this entry at 03:00 UTC+02:00 (late); systemd does not start it"},
       {spring + "tavo2 starts this entry at 03:00 UTC+02:00 (late)" + controller}},
      {5, {}, {autumn + "tavo2 starts this entry at 02:30 UTC+02:00" + controller}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock_notes(schedule_.entries[c.entry], setting, Target::kSystemd), c.systemd)
        << c.entry;
    EXPECT_EQ(clock_notes(schedule_.entries[c.entry], setting, Target::kKubernetes), c.kubernetes)
        << c.entry;
  }
}

TEST(WriteExport, StaysInItsDirectory) {
  ScratchDir top;
  const std::string dir = top.file("out");
  write_file(top.file("outside"), "keep\n");
  // The directory is made; a link at a file's name is replaced, not followed.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(symlink(top.file("outside").c_str(), (dir + "/a.timer").c_str()), 0);
  std::string error;
  ASSERT_TRUE(
      write_export(dir, {{"a.timer", "[Timer]\n"}, {"run.sh", "#!/bin/sh\n", true}}, &error))
      << error;
  EXPECT_EQ(read_file(top.file("outside")), "keep\n");
  struct stat st;
  ASSERT_EQ(lstat((dir + "/a.timer").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(dir + "/a.timer"), "[Timer]\n");
  ASSERT_EQ(stat((dir + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.timer", "run.sh"}));

  // A name that is no single name, and a directory that is a file, are refused.
  EXPECT_FALSE(write_export(dir, {{"../escape", "x"}}, &error));
  EXPECT_FALSE(tavo2_test::file_exists(top.file("escape")));
  EXPECT_FALSE(write_export(top.file("outside"), {{"a", "x"}}, &error));
  EXPECT_EQ(error, "cannot use the directory " + top.file("outside") +
                       ": it is not a directory; remove " + top.file("outside") +
                       ", which belongs to uid " + std::to_string(geteuid()));
  EXPECT_EQ(read_file(top.file("outside")), "keep\n");
  // A missing directory is made.
  ASSERT_TRUE(write_export(top.file("new"), {{"x.yaml", "y\n"}}, &error)) << error;
  EXPECT_EQ(read_file(top.file("new") + "/x.yaml"), "y\n");
}

}  // namespace
}  // namespace tavo2::check
