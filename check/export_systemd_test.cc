#include "check/export_systemd.h"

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

// Reads `content` as a schedule in `dir` (made current, as by tavo2-check).
void read_in(const ScratchDir& dir, const std::string& content, Schedule* schedule) {
  write_file(dir.file("TAVO2.DAT"), content);
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), schedule, &error)) << error;
}

const ExportFile* file_named(const Export& e, const std::string& name) {
  for (const ExportFile& f : e.files) {
    if (f.name == name)
      return &f;
  }
  return nullptr;
}

TEST(UnitWord, StandsForTheWordExactly) {
  const struct {
    const char* word;
    const char* want;
  } cases[] = {
      {"plain-word_1.2:x,y+z=w@v", "plain-word_1.2:x,y+z=w@v"},
      {"$HOME", "$$HOME"},  // no variable
      {"100%", "100%%"},    // no specifier
      {"a b", "\"a b\""},   // one word
      {"", "\"\""},         // an empty word stays a word
      {";", "\";\""},       // no command separator
      {"it's", "\"it's\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\x\\", "\"C:\\\\x\\\\\""},  // no line continuation either
      {"tab\there", "\"tab\\x09here\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_word(c.word), c.want) << c.word;
}

TEST(ExportSystemd, UnitsScriptAndRefusals) {
  ScratchDir dir;
  const std::string old_dir = platform::current_directory();
  const std::string here = std::filesystem::canonical(dir.path());
  ASSERT_EQ(platform::set_current_dir(dir.path().c_str()), 0);
  // A program in a directory of its own, named with drive and directory.
  std::filesystem::create_directory(dir.file("sub"));
  write_file(dir.file("sub/true"), "#!/bin/sh\n");
  const std::string sub = std::filesystem::canonical(dir.file("sub"));
  std::string os2_dir = sub;
  for (char& c : os2_dir) c = c == '/' ? '\\' : c;
  Schedule schedule;
  read_in(dir,
          "0,30 9-17 * * 1-5 OS2 BG WIND /bin/echo it's 100% $HOME\n"
          "0 12 31 2 * OS2 BG WIND /bin/true\n"
          "0 12 * * * PM FG FULL- C:" +
              os2_dir +
              "\\true\n"
              "@\n"
              "06.24.127 14:30 os2 bg wind /bin/echo one shot\n"
              "06.24.126 14:30 os2 bg wind /bin/true\n"
              "6.24.127 14:30 os2 bg wind /bin/true\n",
          &schedule);
  Zone zone([](int64_t) { return 0; });
  ExportSetting setting;
  setting.zone_name = "Etc/UTC";
  setting.zone = &zone;
  setting.now = tavo2_test::utc_seconds(2027, 1, 1, 0, 0);
  setting.schedule_file = dir.file("TAVO2.DAT");
  const Export out = export_systemd(schedule, setting);
  platform::set_current_dir(old_dir.c_str());

  EXPECT_EQ(out.messages,
            (std::vector<std::string>{
                "ERROR: Not exported: it never starts: no allowed day of the month exists in an "
                "allowed month on line 2 of TAVO2.DAT\n",
                "ERROR: Not exported: its moment has passed on line 6 of TAVO2.DAT (AT section)\n",
                "ERROR: Not exported: its date and time are not in the form MM.DD.YYY HH:MM, so it "
                "never starts on line 7 of TAVO2.DAT (AT section)\n",
                "WARNING: Session words dropped: systemd starts every job alike, without a "
                "session kind, window or wrapper (OS2 BG WIND, PM FG FULL-)\n"}));
  EXPECT_EQ(out.exported, 3);
  EXPECT_EQ(out.refused, 3);
  EXPECT_EQ(out.guarded, 0);

  const std::string head = "# Exported by tavo2-check from line 1 of " + dir.file("TAVO2.DAT") +
                           ":\n#   0,30 9-17 * * 1-5 OS2 BG WIND /bin/echo it's 100% $HOME\n";
  const ExportFile* timer = file_named(out, "tavo2-1-echo-it-s-100-home.timer");
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->text, head +
                             "[Unit]\nDescription=tavo2 line 1: /bin/echo it's 100%% $HOME\n\n"
                             "[Timer]\nOnCalendar=Mon..Fri *-*-* 09..17:00,30:00 Etc/UTC\n"
                             "AccuracySec=1s\n\n[Install]\nWantedBy=timers.target\n");
  const ExportFile* service = file_named(out, "tavo2-1-echo-it-s-100-home.service");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->text,
            head +
                "# Started by tavo2-1-echo-it-s-100-home.timer, as the user of the service manager "
                "that loads "
                "it.\n[Unit]\nDescription=tavo2 line 1: /bin/echo it's 100%% $HOME\n\n"
                "[Service]\nType=exec\nWorkingDirectory=" +
                here + "\nExecStart=/bin/echo \"it's\" 100%% $$HOME\n");
  // The program's own name differs from its file's: "@" gives it.
  const ExportFile* drive = file_named(out, "tavo2-3-true.service");
  ASSERT_NE(drive, nullptr);
  EXPECT_NE(drive->text.find("\nWorkingDirectory=" + sub + "\nExecStart=@" + sub + "/true true\n"),
            std::string::npos)
      << drive->text;

  const ExportFile* script = file_named(out, kOneShotScript);
  ASSERT_NE(script, nullptr);
  EXPECT_TRUE(script->executable);
  EXPECT_NE(script->text.find(
                "\nsystemd-run \"$@\" --unit=tavo2-5-echo-one-shot --description='tavo2 line 5: "
                "/bin/echo "
                "one shot' --on-calendar='2027-06-24 14:30:00 Etc/UTC' "
                "--timer-property=AccuracySec=1s --property=Type=exec --working-directory=" +
                here + " -- /bin/echo one shot || status=1\n"),
            std::string::npos)
      << script->text;
  EXPECT_EQ(out.files.size(), 5u);
}

}  // namespace
}  // namespace tavo2::check
