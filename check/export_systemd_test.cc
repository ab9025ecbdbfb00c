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

// A schedule read from `text` and exported to systemd in Etc/UTC.
Export export_text(const std::string& text, Schedule* schedule) {
  std::string error;
  EXPECT_TRUE(read_schedule_text(text, schedule, &error)) << error;
  static Zone zone([](int64_t) { return 0; });
  ExportSetting setting;
  setting.zone_name = "Etc/UTC";
  setting.zone = &zone;
  setting.now = tavo2_test::utc_seconds(2027, 1, 1, 0, 0);
  setting.schedule_file = "/etc/TAVO2.DAT";
  return export_systemd(*schedule, setting);
}

// The lines of `text` that begin with `key`, without it.
std::vector<std::string> values_of(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t end = text.find('\n', p);
    if (end == std::string::npos)
      end = text.size();
    if (text.compare(p, key.size(), key) == 0)
      values.push_back(text.substr(p + key.size(), end - p - key.size()));
    p = end + 1;
  }
  return values;
}

// Steps, names and shortcuts reach OnCalendar= through the daemon's own time
// lists; cron's day rule (either day field, when both are written as values)
// needs two OnCalendar= lines, as systemd needs both of what one line says.
TEST(ExportSystemd, CronLinesCalendars) {
  const struct {
    const char* line;
    std::vector<std::string> calendars;
  } cases[] = {
      {"*/15 * * * * x", {"*-*-* *:00,15,30,45:00 Etc/UTC"}},
      {"5-55/10 9-17 * * * x", {"*-*-* 09..17:05,15,25,35,45,55:00 Etc/UTC"}},
      {"0 9 * * mon-fri x", {"Mon..Fri *-*-* 09:00:00 Etc/UTC"}},
      {"30 6 * jan,JUL sun,7 x", {"Sun *-01,07-* 06:30:00 Etc/UTC"}},
      {"@hourly x", {"*-*-* *:00:00 Etc/UTC"}},
      {"@daily x", {"*-*-* 00:00:00 Etc/UTC"}},
      {"@midnight x", {"*-*-* 00:00:00 Etc/UTC"}},
      {"@weekly x", {"Sun *-*-* 00:00:00 Etc/UTC"}},
      {"@monthly x", {"*-*-01 00:00:00 Etc/UTC"}},
      {"@yearly x", {"*-01-01 00:00:00 Etc/UTC"}},
      // Either day field: two lines, whichever comes first.
      {"0 9 1,15 * mon x", {"*-*-01,15 09:00:00 Etc/UTC", "Mon *-*-* 09:00:00 Etc/UTC"}},
      {"30 18 13 * fri\tx", {"*-*-13 18:30:00 Etc/UTC", "Fri *-*-* 18:30:00 Etc/UTC"}},
      // A field that allows every day makes every day due.
      {"0 9 1-31 * mon x", {"*-*-* 09:00:00 Etc/UTC"}},
      {"0 9 13 * 0-6 x", {"*-*-* 09:00:00 Etc/UTC"}},
      // Days that no allowed month has leave the weekdays.
      {"0 9 30,31 2 mon x", {"Mon *-02-* 09:00:00 Etc/UTC"}},
      // A day field written "*" with a step is cron's "*": both must match.
      {"0 9 */10 * mon x", {"Mon *-*-01,11,21,31 09:00:00 Etc/UTC"}},
      {"0 9 13 * */3 x", {"Sun,Wed,Sat *-*-13 09:00:00 Etc/UTC"}},
  };
  for (const auto& c : cases) {
    Schedule schedule;
    const Export out = export_text("HOME=/srv/home\n" + std::string(c.line) + "\n", &schedule);
    ASSERT_EQ(out.exported, 1) << c.line;
    EXPECT_EQ(out.messages, std::vector<std::string>{}) << c.line;  // no session words
    ASSERT_EQ(out.files.size(), 2u) << c.line;
    EXPECT_EQ(values_of(out.files[0].text, "OnCalendar="), c.calendars) << c.line;
  }
  // "@reboot": once after each boot, with no calendar.
  Schedule schedule;
  const Export out = export_text("HOME=/srv/home\n@reboot x\n", &schedule);
  ASSERT_EQ(out.exported, 1);
  ASSERT_EQ(out.files.size(), 2u);
  EXPECT_EQ(values_of(out.files[0].text, "OnBootSec="), std::vector<std::string>{"0"});
  EXPECT_EQ(values_of(out.files[0].text, "OnCalendar="), std::vector<std::string>{});
}

// A line in cron's form runs as cron runs it: SHELL -c COMMAND in HOME, with
// cron's variables and the environment lines', its "%" text on standard input.
TEST(ExportSystemd, CronLinesServices) {
  const struct {
    const char* lines;  // environment lines and one line in cron's form
    std::vector<std::string> environment, exec_start, input;
  } cases[] = {
      {"HOME=/srv/home\n@daily /usr/bin/cleanup --all\n",
       {"\"HOME=/srv/home\"", "\"SHELL=/bin/sh\"", "\"PATH=/usr/bin:/bin\""},
       {"/bin/sh -c \"/usr/bin/cleanup --all\""},
       {}},
      {"SHELL=/bin/bash\nHOME = '/srv/my home'\nMAILTO=\"ops@example.org\"\n"
       "PATH=/usr/local/bin:/usr/bin:/bin\nX=100% \"$HOME\" \\n\n"
       "*/5 * * * * cd /tmp && echo $HOME 100\\% \"quoted\" >>log\n",
       {"\"HOME=/srv/my home\"", "\"SHELL=/bin/bash\"", "\"PATH=/usr/local/bin:/usr/bin:/bin\"",
        "\"MAILTO=ops@example.org\"", "\"X=100%% \\\"$HOME\\\" \\\\n\""},
       {"/bin/bash -c \"cd /tmp && echo $$HOME 100%% \\\"quoted\\\" >>log\""},
       {}},
      // Each "%" after the first is a line feed; an empty line rides on the next.
      {"HOME=/srv/home\n0 8 * * * mail -s hi root%Dear all,%%  see \\% and \\\\ %bye\n",
       {"\"HOME=/srv/home\"", "\"SHELL=/bin/sh\"", "\"PATH=/usr/bin:/bin\""},
       {"/bin/sh -c \"mail -s hi root\""},
       {"StandardInputText=Dear all,", "StandardInputText=\\n  see %% and \\\\\\\\\\x20",
        "StandardInputText=bye"}},
      // A line feed that ends the input follows the last line's text; one line
      // feed alone goes as data.
      {"HOME=/srv/home\n0 8 * * * cat%a%%\n", {}, {}, {"StandardInputText=a\\n"}},
      {"HOME=/srv/home\n0 8 * * * cat%%%\n", {}, {}, {"StandardInputText=\\n"}},
      {"HOME=/srv/home\n0 8 * * * cat%%\n", {}, {}, {"StandardInputData=Cg=="}},
  };
  for (const auto& c : cases) {
    Schedule schedule;
    const Export out = export_text(c.lines, &schedule);
    ASSERT_EQ(out.exported, 1) << c.lines << out.messages.size();
    ASSERT_EQ(out.files.size(), 2u);
    const std::string& service = out.files[1].text;
    if (!c.environment.empty()) {
      EXPECT_EQ(values_of(service, "Environment="), c.environment) << service;
    }
    EXPECT_EQ(values_of(service, "WorkingDirectory=").size(), 1u);
    if (!c.exec_start.empty()) {
      EXPECT_EQ(values_of(service, "ExecStart="), c.exec_start) << service;
    }
    std::vector<std::string> input = values_of(service, "StandardInput");
    for (std::string& i : input) i = "StandardInput" + i;
    EXPECT_EQ(input, c.input) << service;
  }
}

TEST(ExportSystemd, CronLinesRefused) {
  const struct {
    const char* lines;
    const char* why;
  } cases[] = {
      {"HOME=/h\nSHELL=bash\n0 0 * * * x\n",
       "its SHELL (bash) is not an absolute name, so the shell is looked up on PATH on line 3"},
      {"HOME=h\n0 0 * * * x\n", "its HOME (h) is not an absolute directory on line 2"},
      {"HOME=/h\nMY-VAR=1\n0 0 * * * x\n",
       "systemd cannot pass the variable MY-VAR: a name of letters, digits and _, not beginning "
       "with a digit on line 3"},
  };
  for (const auto& c : cases) {
    Schedule schedule;
    const Export out = export_text(c.lines, &schedule);
    EXPECT_EQ(out.refused, 1) << c.lines;
    EXPECT_EQ(out.messages, std::vector<std::string>{"ERROR: Not exported: " + std::string(c.why) +
                                                     " of TAVO2.DAT\n"});
  }
}

// The changes of the clock that an entry in a zone of its own meets are its
// zone's, not the daemon's (here UTC, which has none).
TEST(ExportSystemd, ClockNotesInTheEntrysZone) {
  Schedule schedule;
  const Export out = export_text("CRON_TZ=America/New_York\n30 2 * * * /bin/true\n", &schedule);
  ASSERT_EQ(out.exported, 1);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(
      out.messages[0].rfind("WARNING: Daylight saving (next on Sun 2027-03-14, the clock skips "
                            "02:00 to 02:59): tavo2 starts this entry at 03:00 UTC-04:00 "
                            "(late); systemd does not start it",
                            0),
      0u)
      << out.messages[0];
}

// Each setting where systemd has it: the zone in OnCalendar=, the random delay
// and catch-up on the timer, the timeout on the service, and overlap, which a
// timer never allows, said in a comment.
TEST(ExportSystemd, Settings) {
  const struct {
    const char* settings;
    std::vector<std::string> timer, service;  // the keys beyond the plain entry's
    const char* comment;                      // a comment line of the service, or null
  } cases[] = {
      {"", {}, {}, nullptr},
      {"CRON_TZ=America/New_York\n", {}, {}, nullptr},
      {"RANDOM_DELAY=5\n", {"RandomizedDelaySec=5min"}, {}, nullptr},
      {"TAVO2_CATCH_UP=yes\n", {"Persistent=true"}, {}, nullptr},
      {"TAVO2_TIMEOUT=90m\n", {}, {"RuntimeMaxSec=1h 30min", "TimeoutStopSec=10s"}, nullptr},
      {"TAVO2_TIMEOUT=1d45s\n", {}, {"RuntimeMaxSec=1d 45s", "TimeoutStopSec=10s"}, nullptr},
      {"TAVO2_OVERLAP=skip\n",
       {},
       {},
       "# TAVO2_OVERLAP=skip: the timer never starts the service while it still runs."},
      {"RANDOM_DELAY=90\nTAVO2_CATCH_UP=yes\nTAVO2_TIMEOUT=30s\n",
       {"RandomizedDelaySec=1h 30min", "Persistent=true"},
       {"RuntimeMaxSec=30s", "TimeoutStopSec=10s"},
       nullptr},
  };
  // The keys that settings add to a unit file.
  auto extra_keys = [](const std::string& text) {
    std::vector<std::string> keys;
    for (const char* key :
         {"RandomizedDelaySec=", "Persistent=", "RuntimeMaxSec=", "TimeoutStopSec="}) {
      for (const std::string& v : values_of(text, key)) keys.push_back(key + v);
    }
    return keys;
  };
  for (const auto& c : cases) {
    for (const char* line : {"0 9 * * 1-5 OS2 BG WIND /bin/true", "0 9 * * 1-5 /bin/true"}) {
      Schedule schedule;
      const Export out =
          export_text("HOME=/h\n" + std::string(c.settings) + line + "\n", &schedule);
      ASSERT_EQ(out.exported, 1) << c.settings << line;
      const std::string& timer = out.files[0].text;
      const std::string& service = out.files[1].text;
      const bool zone = std::string(c.settings).starts_with("CRON_TZ");
      EXPECT_EQ(values_of(timer, "OnCalendar="),
                std::vector<std::string>{std::string("Mon..Fri *-*-* 09:00:00 ") +
                                         (zone ? "America/New_York" : "Etc/UTC")})
          << c.settings;
      EXPECT_EQ(extra_keys(timer), c.timer) << c.settings << timer;
      EXPECT_EQ(extra_keys(service), c.service) << c.settings << service;
      EXPECT_EQ(service.find("# TAVO2_OVERLAP"),
                c.comment == nullptr ? std::string::npos : service.find(c.comment))
          << service;
    }
  }
}

}  // namespace
}  // namespace tavo2::check
