// The real tavo2-check on small schedule files, and against the real daemon.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "check/runs.h"
#include "daemon/jobid.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

const char* const kCheckBinary = CHECK_BINARY;

constexpr char kQueueOneOs2[] =
    "┌─ QUEUE ────────────────────────────┐\n"
    "│  no Presentation Manager processes │\n"
    "│   1 OS/2 process                   │\n"
    "│  no VDM processes                  │\n"
    "└────────────────────────────────────┘\n\n";

// Runs tavo2-check in `dir` at Fri 2026-03-13 10:07:20 UTC; returns its exit code.
int check(const std::string& dir, const std::vector<std::string>& args, std::string* out) {
  return exit_code(run_to_end(kCheckBinary, {.dir = dir, .args = args, .speed = 1}, out));
}

TEST(CheckRun, MessagesAndExitCodes) {
  ScratchDir dir;
  std::string out;
  // A clean schedule: the counts, exit 0; the form of each line and the daemon's
  // queue summary only with --verbose.
  write_file(dir.file("TAVO2.DAT"), "0 12 * * * OS2 BG WIND /bin/true\n");
  EXPECT_EQ(check(dir.path(), {}, &out), 0) << out;
  EXPECT_EQ(out, "1 periodic entry, 0 AT entries, 0 lines refused, 0 warnings\n");
  EXPECT_EQ(check(dir.path(), {"--verbose"}, &out), 0) << out;
  EXPECT_EQ(out,
            "1 periodic entry, 0 AT entries, 0 lines refused, 0 warnings\n"
            "Line 1: tavo2's form (time fields, session words, command)\n" +
                std::string(kQueueOneOs2));

  // Refusals with the daemon's messages, then warnings; exit 1.
  write_file(dir.file("TAVO2.DAT"),
             "0 12 * * * OS2 BG WIND /bin/true\n"
             "0 12 * * * OS2 BG TALL /bin/true\n"
             "@\n"
             "03.13.126 10:06 os2 bg wind /bin/true\n");
  EXPECT_EQ(check(dir.path(), {}, &out), 1) << out;
  EXPECT_EQ(
      out,
      "ERROR: Invalid process visual (TALL) on line 2 of TAVO2.DAT\n"
      "WARNING: AT moment has passed (Fri 2026-03-13 10:06) on line 4 of TAVO2.DAT (AT section)\n"
      "1 periodic entry, 1 AT entry, 1 line refused, 1 warning\n");

  // Warnings alone do not fail the check. The drive map is the daemon's.
  write_file(dir.file("TAVO2.DAT"),
             "0 12 31 2 * OS2 BG WIND /bin/true\n"
             "0 12 * * * OS2 BG WIND D:\\true\n"
             "0 12 * * * OS2 BG WIND E:\\true\n");
  EXPECT_EQ(exit_code(run_to_end(
                kCheckBinary,
                {.dir = dir.path(), .speed = 1, .env = {{"TAVO2_DRIVES", "D=/bin,E:/bin"}}}, &out)),
            0)
      << out;
  EXPECT_EQ(out.substr(0, out.find("3 periodic entries")),
            "WARNING: TAVO2_DRIVES: \"E:/bin\" is not LETTER=/DIRECTORY; ignored\n"
            "WARNING: Never starts: no allowed day of the month exists in an allowed month (0 12 "
            "31 2 *) on line 1 of TAVO2.DAT\n"
            "WARNING: Drive E: is not in the drive map; the command runs through the command "
            "interpreter (E:\\true) on line 3 of TAVO2.DAT\n");

  // One-shot jobs alone: the daemon serves them, nothing to flag.
  write_file(dir.file("TAVO2.DAT"), "@\n03.13.126 12:00 os2 bg wind /bin/true\n");
  EXPECT_EQ(check(dir.path(), {}, &out), 0) << out;
  EXPECT_EQ(out.find("FATAL"), std::string::npos) << out;

  // A file named on the command line, from another directory; one that is missing.
  ScratchDir other;
  write_file(other.file("night.dat"), "0 12 * * * OS2 BG WIND nightly.sh\n");
  write_file(other.file("nightly.sh"), "#!/bin/sh\n");
  EXPECT_EQ(check(dir.path(), {other.file("night.dat")}, &out), 0) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;  // nightly.sh is found beside it
  EXPECT_EQ(check(dir.path(), {other.file("none.dat")}, &out), 1);
  EXPECT_EQ(out,
            "tavo2-check: cannot read " + other.file("none.dat") + ": No such file or directory\n");

  // A bad command line: exit 2.
  EXPECT_EQ(check(dir.path(), {"--next", "0"}, &out), 2);
  EXPECT_EQ(out,
            "tavo2-check: --next needs a count from 1 to 1000000: 0\nTry: tavo2-check --help\n");
  write_file(dir.file("TAVO2.DAT"), "0 12 * * * OS2 BG WIND /bin/true\n");
  EXPECT_EQ(check(dir.path(), {"--line", "5"}, &out), 2);
  EXPECT_EQ(out, "tavo2-check: line 5 holds no entry\n");
  EXPECT_EQ(check(dir.path(), {"--help"}, &out), 0);
  EXPECT_EQ(out.rfind("Usage: tavo2-check [FILE]", 0), 0u) << out;
  EXPECT_EQ(check(dir.path(), {"--version"}, &out), 0);
  EXPECT_EQ(out, "tavo2-check 1.41\n");
}

// Without FILE, in a directory without TAVO2.DAT, a user's check reads the
// schedule of the user's service and says so on the error output.
TEST(CheckRun, WithoutFileReadsTheUsersServiceSchedule) {
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("cfg").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("cfg/tavo2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("work").c_str(), 0755), 0);
  write_file(dir.file("cfg/tavo2/TAVO2.DAT"), "0 12 * * * OS2 BG WIND /bin/true\n");
  ASSERT_EQ(chmod(dir.file("cfg/tavo2/TAVO2.DAT").c_str(), 0644), 0);
  // As root the answer would be the system service's schedule: the test runs
  // the check as uid 65534 then.
  const std::string as_user =
      geteuid() == 0 ? "setpriv --reuid 65534 --regid 65534 --clear-groups " : "";
  std::string out;
  EXPECT_EQ(exit_code(run_to_end("/bin/sh",
                                 {.dir = dir.file("work"),
                                  .args = {"-c", as_user + kCheckBinary},
                                  .speed = 1,
                                  .env = {{"XDG_CONFIG_HOME", dir.file("cfg")}}},
                                 &out)),
            0)
      << out;
  EXPECT_EQ(out, "tavo2-check: no ./TAVO2.DAT; your user service's schedule, " +
                     dir.file("cfg/tavo2/TAVO2.DAT") +
                     "\n1 periodic entry, 0 AT entries, 0 lines refused, 0 warnings\n");
}

// cron's habits are pointed out, commands the interpreter finds on PATH are not,
// and the messages name the file that was checked.
TEST(CheckRun, CronHabitsCommandsOnPathAndTheFilesName) {
  ScratchDir dir;
  write_file(dir.file("BAD.DAT"),
             "* * * * * OS2 BG WIND echo tavo2 heartbeat\n"
             "30 6 * * 1-5 OS2 BG WIND date\n"
             "0 0 1,15 * 1 OS2 BG WIND sh -c true\n"
             "0 1 * * * OS2 BG WIND bakup.sh\n"
             "@daily\n"
             "0 2 * * * OS2 BG WIND /bin/true\n");
  std::string out;
  EXPECT_EQ(check(dir.path(), {"BAD.DAT"}, &out), 1);
  EXPECT_EQ(
      out.substr(0, out.find("4 periodic")),
      "ERROR: Invalid process type (*) on line 6 of BAD.DAT (AT section)\n"
      "WARNING: Day of the month and day of the week both restricted: the entry starts only "
      "on days that match both (cron starts on days that match either) (0 0 1,15 * 1) on "
      "line 3 of BAD.DAT\n"
      "WARNING: Command names no file, and no program on PATH has its name (bakup.sh) on line "
      "4 of BAD.DAT\n"
      "WARNING: Cron's @daily means nothing here: this line starts the AT section, and the "
      "lines after it are read as AT entries (@daily) on line 5 of BAD.DAT\n");
  EXPECT_EQ(check(dir.path(), {"BAD.DAT", "--verbose"}, &out), 1);
  EXPECT_EQ(count(out, "it runs through the command interpreter"), 3) << out;
}

TEST(CheckRun, PreviewAndWeekFromNow) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0,30 * * * * OS2 BG WIND /bin/true half-hourly\n"
             "0 9 * * 1-5 OS2 BG WIND /bin/true weekdays\n");
  std::string out;
  // From the next minute on (the clock reads 10:07:20).
  EXPECT_EQ(check(dir.path(), {"--next", "3"}, &out), 0);
  EXPECT_EQ(out,
            "Fri 2026-03-13 10:30  line 1  /bin/true half-hourly\n"
            "Fri 2026-03-13 11:00  line 1  /bin/true half-hourly\n"
            "Fri 2026-03-13 11:30  line 1  /bin/true half-hourly\n");
  EXPECT_EQ(check(dir.path(), {"--line", "2"}, &out), 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10);
  EXPECT_EQ(out.rfind("Mon 2026-03-16 09:00  line 2  /bin/true weekdays\n", 0), 0u) << out;
  EXPECT_EQ(check(dir.path(), {"--week"}, &out), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "Starts per hour, Fri 2026-03-13 to Thu 2026-03-19 (. none, ++ 100 or more)");
  EXPECT_NE(out.find("\nMon 16  2  2  2  2  2  2  2  2  2  3  2"), std::string::npos) << out;
}

// An "@reboot" entry has no minute: the preview says when it starts, first, and
// --verbose names its form.
TEST(CheckRun, RebootEntriesSayWhenTheyStart) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0,30 * * * * OS2 BG WIND /bin/true half-hourly\n"
             "@reboot /bin/true warm %cache\n");
  std::string out;
  EXPECT_EQ(check(dir.path(), {"--next", "2"}, &out), 0);
  EXPECT_EQ(out,
            "at boot               line 2  /bin/true warm   [@reboot: once, at the daemon's first "
            "start after the machine starts]\n"
            "Fri 2026-03-13 10:30  line 1  /bin/true half-hourly\n"
            "Fri 2026-03-13 11:00  line 1  /bin/true half-hourly\n");
  EXPECT_EQ(check(dir.path(), {"--line", "1", "--next", "1"}, &out), 0);
  EXPECT_EQ(out, "Fri 2026-03-13 10:30  line 1  /bin/true half-hourly\n");
  EXPECT_EQ(check(dir.path(), {"--verbose"}, &out), 0);
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("2 periodic entries, 0 AT entries, 0 lines refused, 0 warnings\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Line 2: cron's @reboot (a shell command, started once at the daemon's first "
                     "start after the machine starts, not at a restart of the daemon)\n"),
            std::string::npos)
      << out;
}

// The check opens no channel, takes no lock and writes nothing: a daemon's pipe
// directory stays empty and the schedule file keeps its content and time.
TEST(CheckRun, TouchesNothing) {
  ScratchDir dir, pipes;
  const std::string schedule = dir.file("TAVO2.DAT");
  const std::string content =
      "* * * * * OS2 BG WIND /bin/true\n@\n03.13.126 10:06 os2 bg wind /bin/true\n";
  write_file(schedule, content);
  struct stat before, after;
  ASSERT_EQ(stat(schedule.c_str(), &before), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--next", "5"}, {"--week"}}) {
    std::string out;
    run_to_end(kCheckBinary,
               {.dir = dir.path(), .args = args, .env = {{"TAVO2_PIPE_DIR", pipes.path()}}}, &out);
  }
  ASSERT_EQ(stat(schedule.c_str(), &after), 0);
  EXPECT_EQ(read_file(schedule), content);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(std::filesystem::is_empty(pipes.path()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"TAVO2.DAT"});
}

// The check works in the schedule's directory, but a directory, a run record or
// a page named relative to where it was started means that place.
TEST(CheckRun, NamesRelativeToTheCurrentDirectory) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("sched").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0700), 0);
  write_file(dir.file("sched/TAVO2.DAT"), "0 12 * * * /bin/true\n");
  write_file(dir.file("logs/RUNS"), "");
  const std::map<std::string, std::string> env = {{"TZ", "Etc/UTC"}};
  std::string out;
  EXPECT_EQ(exit_code(run_to_end(kCheckBinary,
                                 {.dir = dir.path(),
                                  .args = {"sched/TAVO2.DAT", "--export", "systemd", "units"},
                                  .env = env},
                                 &out)),
            0)
      << out;
  EXPECT_TRUE(std::filesystem::exists(dir.file("units/tavo2-1-true.timer"))) << out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("sched/units")));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sched/TAVO2.DAT", "--status", "--runs", "logs/RUNS"},
        {"sched/TAVO2.DAT", "--report", "page.html", "--runs", "logs/RUNS"}}) {
    out.clear();
    EXPECT_EQ(
        exit_code(run_to_end(kCheckBinary, {.dir = dir.path(), .args = args, .env = env}, &out)), 0)
        << args[1] << ":\n"
        << out;
    EXPECT_EQ(out.find("no run records"), std::string::npos) << out;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("page.html")));
}

// Writes the shell script `path` (made executable) and returns its name.
std::string script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// tavo2-check --edit with editors that are small scripts: what is installed, what
// is left alone, and the private copy gone every time.
TEST(CheckEdit, EditorScripts) {
  ScratchDir dir;
  const std::string schedule = dir.file("TAVO2.DAT");
  const std::string tmp = dir.file("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  constexpr char kOld[] = "0 12 * * * OS2 BG WIND /bin/true\n@\n";
  const std::string later = script(dir.file("later"), "sed -i 's/^0 12/30 13/' \"$1\"\n");
  const std::string refuse = script(dir.file("refuse"), "sed -i 's/WIND/TALL/' \"$1\"\n");
  // Refused first, then mended when the copy comes back.
  const std::string mend = script(dir.file("mend"),
                                  "if grep -q TALL \"$1\"; then sed -i 's/TALL/FULL/' \"$1\";\n"
                                  "else sed -i 's/WIND/TALL/' \"$1\"; fi\n");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string input;
    int code;
    std::string installed;  // the file afterwards; empty: kOld, byte for byte
    std::string output_end;
  };
  const std::string left = "tavo2-check: " + schedule + " is left as it was\n";
  const Case cases[] = {
      {"installed",
       {{"EDITOR", later}},
       "",
       0,
       "30 13 * * * OS2 BG WIND /bin/true\n@\n",
       "tavo2-check: installed " + schedule + "\n"},
      {"VISUAL first; refused, answered no",
       {{"VISUAL", refuse}, {"EDITOR", later}},
       "n\n",
       1,
       "",
       "Edit again? (y/n) " + left},
      {"refused, no answer", {{"EDITOR", refuse}}, "", 1, "", "Edit again? (y/n) \n" + left},
      {"refused, edited again",
       {{"EDITOR", mend}},
       "y\n",
       0,
       "0 12 * * * OS2 BG FULL /bin/true\n@\n",
       "tavo2-check: installed " + schedule + "\n"},
      {"unchanged", {{"EDITOR", "true"}}, "", 0, "", "tavo2-check: no changes made\n"},
      {"the editor fails",
       {{"EDITOR", "false"}},
       "",
       1,
       "",
       "tavo2-check: the editor ended with status 1\n" + left},
  };
  for (const Case& c : cases) {
    write_file(schedule, kOld);
    ASSERT_EQ(chmod(schedule.c_str(), 0640), 0);
    struct stat before, after;
    ASSERT_EQ(stat(schedule.c_str(), &before), 0);
    std::map<std::string, std::string> env = c.env;
    env["TMPDIR"] = tmp;
    std::vector<std::string> unset;
    for (const char* name : {"VISUAL", "EDITOR"}) {
      if (env.count(name) == 0)
        unset.push_back(name);
    }
    std::string out;
    EXPECT_EQ(exit_code(run_to_end(kCheckBinary,
                                   {.dir = dir.path(),
                                    .args = {"--edit"},
                                    .start = "",
                                    .env = env,
                                    .unset_env = unset,
                                    .input = c.input},
                                   &out)),
              c.code)
        << c.what << "\n"
        << out;
    EXPECT_TRUE(out.ends_with(c.output_end)) << c.what << "\n" << out;
    EXPECT_EQ(read_file(schedule), c.installed.empty() ? kOld : c.installed) << c.what;
    ASSERT_EQ(stat(schedule.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u) << c.what;
    if (c.installed.empty()) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
  }
}

// Beside a running daemon: while the editor is open an AT entry starts (the daemon
// removes its line) and a job is submitted (the daemon appends it); the editor
// writes its copy in place, slowly, over several of the daemon's minutes. The
// daemon reads the new schedule once, whole, and nothing submitted is lost.
TEST(CheckEdit, BesideARunningDaemon) {
  ScratchDir dir;
  const std::string schedule = dir.file("TAVO2.DAT");
  write_file(
      schedule,
      "0 4 * * * OS2 BG WIND /bin/true\n@\n03.13.126 10:08 os2 bg wind /bin/true started \n");
  std::string replacement;
  for (int i = 0; i < 30; ++i)
    replacement += std::to_string(i) + " 4 * * * OS2 BG WIND /bin/true\n";
  replacement += "@\n";
  write_file(dir.file("replacement"), replacement);
  const std::string editor =
      script(dir.file("editor"),
             "until ! grep -q started \"$SCHEDULE\"; do sleep 0.05; done\n"
             "\"$AT\" noon tomorrow os2 bg wind /bin/echo submitted >/dev/null || exit 1\n"
             "grep submitted \"$SCHEDULE\" > \"$SCHEDULE.submitted\" || exit 1\n"
             ": > \"$1\"\n"
             "split -n l/6 -d replacement part.\n"
             "for part in part.0*; do cat \"$part\" >> \"$1\"; sleep 0.4; done\n");

  const std::string pipes = dir.file("pipe");
  Process daemon(kTavo2Binary, {.dir = dir.path(), .env = {{"TAVO2_PIPE_DIR", pipes}}});
  ASSERT_TRUE(daemon.wait_for_output("\r"));
  std::string out;
  EXPECT_EQ(exit_code(run_to_end(kCheckBinary,
                                 {.dir = dir.path(),
                                  .args = {"--edit"},
                                  .start = "",
                                  .env = {{"EDITOR", editor},
                                          {"SCHEDULE", schedule},
                                          {"AT", kAtBinary},
                                          {"TAVO2_PIPE_DIR", pipes}},
                                  .unset_env = {"VISUAL"}},
                                 &out, 60)),
            0)
      << out;
  const std::string submitted = read_file(schedule + ".submitted");
  ASSERT_NE(submitted.find("/bin/echo submitted"), std::string::npos) << out;
  EXPECT_EQ(read_file(schedule), replacement + submitted);
  EXPECT_NE(
      out.find("tavo2-check: 1 line added to " + schedule + " during the edit kept at its end\n"),
      std::string::npos)
      << out;

  // A few more of the daemon's minutes: it has read the new schedule once, and
  // every queue summary it showed is of the old schedule or of the new one.
  const std::string new_queue = "│  30 OS/2 processes                 │";
  ASSERT_TRUE(daemon.wait_for_output(new_queue)) << daemon.output();
  const std::string clock = daemon.output().substr(daemon.output().rfind('\r') - 20, 20);
  for (int ticks = 0; ticks < 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string now = daemon.output();
    if (now.substr(now.rfind('\r') - 20, 20) != clock)
      ++ticks;
  }
  const std::string log = daemon.output();
  EXPECT_EQ(count(log, new_queue), 1) << log;
  EXPECT_EQ(count(log, "OS/2 process"), count(log, "│   1 OS/2 process                   │") + 1)
      << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

// (minute, program) of every start, in order.
using Starts = std::vector<std::pair<std::string, std::string>>;

// The starts in the daemon's console output, by the minute they are due in. A
// periodic start names its minute; an AT start happens in the minute of the clock
// line before it; a start made up for a minute that daylight saving skipped names
// that minute ("(due 02:30, ...").
Starts daemon_starts(const std::string& out) {
  Starts starts;
  std::string minute;
  std::size_t p = 0;
  while (p < out.size()) {
    std::size_t end = out.find_first_of("\r\n", p);
    if (end == std::string::npos)
      end = out.size();
    std::string line = out.substr(p, end - p);
    p = end + 1;
    if (line.size() == 20 && line[0] != 'L' && line[17] == ':')
      minute = line.substr(15);  // the clock line "Fri  3.13.2026 10:07"
    const std::size_t due = line.find(" (due ");
    const std::string skipped = due == std::string::npos ? "" : line.substr(due + 6, 5);
    if (line.rfind("Launching AT command ", 0) == 0) {
      // "Launching AT command job_a (job 123456)[ (due ...)]...": the command alone.
      starts.push_back(
          {skipped.empty() ? minute : skipped, line.substr(21, line.find(" (job ") - 21)});
    } else if (line.rfind("Launching ", 0) == 0) {
      std::size_t on = line.find("  on ");
      starts.push_back({skipped.empty() ? line.substr(line.find(" @ ") + 3, 5) : skipped,
                        line.substr(10, on - 10)});
    }
  }
  return starts;
}

// The starts in the preview's lines "Fri 2026-03-13 10:07  line 4  job ...", by
// the minute they are due in (a late start names it), as the daemon's line does.
Starts preview_starts(const std::string& out) {
  Starts starts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::size_t command = line.find("  ", 20);
    command = line.find("  ", command + 2) + 2;
    const std::size_t late = line.find("[late: due ");
    starts.push_back({late == std::string::npos ? line.substr(15, 5) : line.substr(late + 11, 5),
                      line.substr(command, line.find(' ', command) - command)});
  }
  return starts;
}

struct AgreementCase {
  const char* tz;
  const char* start;     // the daemon's clock at its start (local time)
  const char* schedule;  // its entries name the programs job_a to job_e
  const char* from;      // the span of the preview, local time
  const char* until;
  const char* last_clock_line;  // the daemon's clock line after the span
  std::size_t starts;           // how many starts the span holds
};

// For a simulated stretch of time, the daemon starts exactly what the preview lists,
// in the same order.
void expect_agreement(const AgreementCase& c) {
  ScratchDir dir, pipes;
  for (const char* job : {"job_a", "job_b", "job_c", "job_d", "job_e"}) {
    write_file(dir.file(job), "#!/bin/sh\n");
    chmod(dir.file(job).c_str(), 0755);
  }
  write_file(dir.file("TAVO2.DAT"), c.schedule);
  std::string listed;
  ASSERT_EQ(exit_code(run_to_end(kCheckBinary,
                                 {.dir = dir.path(),
                                  .args = {"--from", c.from, "--until", c.until},
                                  .start = "",
                                  .env = {{"TZ", c.tz}}},
                                 &listed)),
            0)
      << listed;
  const Starts expected = preview_starts(listed);
  ASSERT_EQ(expected.size(), c.starts) << listed;

  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .start = c.start,
                                .speed = 150,
                                .env = {{"TZ", c.tz}, {"TAVO2_PIPE_DIR", pipes.path()}}});
  ASSERT_TRUE(daemon.wait_for_output(c.last_clock_line, 150)) << daemon.output();
  daemon.signal(SIGTERM);
  daemon.wait();
  EXPECT_EQ(daemon_starts(daemon.output()), expected) << listed << daemon.output();
}

TEST(CheckAgreement, AnHour) {
  expect_agreement({"UTC", "2026-03-13 10:07:20",
                    "0,15,30,45 * * * * OS2 BG WIND job_a\n"
                    "7-9,50 10 * * * OS2 BG WIND job_b\n"
                    "0 11 13 3 5 OS2 BG WIND job_c\n"
                    "0 11 13 3 4 OS2 BG WIND job_d\n"
                    "30 10 * * * OS2 BG WIND job_e\n"
                    "@\n"
                    "03.13.126 10:30 os2 bg wind job_a\n"
                    "03.13.126 10:05 os2 bg wind job_b\n",
                    "2026-03-13 10:07", "2026-03-13 11:06", "Fri  3.13.2026 11:07\r", 11});
}

// Europe/Berlin: the starts of the skipped hour are made up right after it for
// entries with a fixed minute and hour and for AT entries; job_a, whose hour is *,
// runs by the new time.
TEST(CheckAgreement, ChangeToSummerTime) {
  expect_agreement({"Europe/Berlin", "2027-03-28 01:45:20",
                    "15,45 * * * * OS2 BG WIND job_a\n"
                    "30 2 * * * OS2 BG WIND job_b\n"
                    "0 3 * * * OS2 BG WIND job_c\n"
                    "@\n"
                    "03.28.127 02:40 os2 bg wind job_d\n",
                    "2027-03-28 01:45", "2027-03-28 03:15", "Sun  3.28.2027 03:16\r", 5});
}

// Europe/Berlin: in the repeated hour a fixed-hour entry and an AT entry start
// once, a "*"-hour entry again.
TEST(CheckAgreement, ChangeToWinterTime) {
  expect_agreement({"Europe/Berlin", "2027-10-31 01:58:20",
                    "15,45 * * * * OS2 BG WIND job_a\n"
                    "50 2 * * * OS2 BG WIND job_b\n"
                    "0 3 * * * OS2 BG WIND job_c\n"
                    "@\n"
                    "10.31.127 02:55 os2 bg wind job_d\n",
                    "2027-10-31 01:58", "2027-10-31 03:04", "Sun 10.31.2027 03:05\r", 7});
}

// The run records of a real daemon over the change to summer time in Berlin, with
// periodic and one-shot jobs that pass, fail and are killed: every line is a whole
// JSON record with its fields, and --status and --why tell the story from them.
TEST(RunRecords, StatusAndWhyAfterARealRun) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "55 1 * * * OS2 BG WIND exit 3\n"
             "30 2 * * * OS2 BG WIND echo made up\n"
             "0 1 * * * OS2 BG WIND echo too early\n"
             "bad line\n"
             "5 3 * * * OS2 BG WIND kill -KILL $$\n"
             "0,10,20,30,40,50 * * * * OS2 BG WIND echo tick\n"
             "@\n"
             "03.29.126 02:10 os2 bg wind echo one-shot \n"
             "03.29.126 03:07 os2 bg wind echo later \n"
             "03.29.126 04:00 os2 bg wind echo pending \n");
  // 01:50 CET to 03:08 CEST: 18 minutes of real time at 120 times the speed.
  Process daemon(kTavo2Binary, {.dir = dir.path(),
                                .args = {"-l"},
                                .start = "2026-03-29 01:50:20",
                                .speed = 120,
                                .env = {{"TZ", "Europe/Berlin"},
                                        {"TAVO2_PIPE_DIR", dir.path()},
                                        {"TAVO2_CONSOLE", "plain"}}});
  ASSERT_TRUE(Process::wait_for_file(dir.file("TAVO2.LOG"), "echo later (pid ", 60))
      << daemon.output();
  daemon.signal(SIGTERM);
  ASSERT_NE(daemon.wait(), -1);

  const std::string text = read_file(dir.file("TAVO2.RUNS"));
  struct stat st;
  ASSERT_EQ(stat(dir.file("TAVO2.RUNS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int bad = 0;
  const std::vector<tavo2::check::RunRecord> records = tavo2::check::parse_runs(text, &bad);
  EXPECT_EQ(bad, 0) << text;
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().event, "up");
  EXPECT_EQ(records.back().event, "down");
  EXPECT_EQ(static_cast<std::size_t>(count(text, "\n")), records.size());
  std::map<std::string, int> starts, ends;
  std::set<uint32_t> started_pids;
  for (const auto& r : records) {
    if (r.event == "start") {
      ++starts[r.entry];
      EXPECT_NE(r.pid, 0u) << r.entry;
      started_pids.insert(r.pid);
    }
    if (r.event == "end") {
      ++ends[r.entry];
      // A job that ends at once still has its start recorded first.
      EXPECT_EQ(started_pids.count(r.pid), 1u) << r.entry << "\n" << text;
    }
    if (r.entry == "55 1 * * * OS2 BG WIND exit 3" && r.event == "end") {
      EXPECT_EQ(r.exit, 3);
      EXPECT_EQ(r.signal, "");
      EXPECT_EQ(r.output_bytes, 0u);
    }
    if (r.entry == "5 3 * * * OS2 BG WIND kill -KILL $$" && r.event == "end") {
      EXPECT_FALSE(r.exit.has_value());
      EXPECT_EQ(r.signal, "KILL");
    }
    if (r.entry == "30 2 * * * OS2 BG WIND echo made up" && r.event == "start") {
      // Due at 02:30 of the old offset, started in the first minute after the change.
      EXPECT_EQ(r.due.local, (tavo2::CivilMinute{2026, 3, 29, 2, 30}));
      EXPECT_EQ(r.due.offset_sec, 3600);
      EXPECT_EQ(r.time.local.hour, 3);
      EXPECT_EQ(r.time.offset_sec, 7200);
      EXPECT_FALSE(r.at);
    }
    if (r.entry == "03.29.126 02:10 os2 bg wind echo one-shot " && r.event == "end") {
      EXPECT_TRUE(r.at);
      EXPECT_EQ(r.output_bytes, 9u);
    }
    // A one-shot job's records carry the id at and the log show; a periodic
    // entry's none.
    if (r.event == "start" || r.event == "end") {
      EXPECT_EQ(r.id, r.at ? tavo2::job_id_text(tavo2::line_job_id(r.entry)) : "") << r.entry;
    }
  }
  // Its output lines name it by its id too.
  const std::string one_shot_id =
      tavo2::job_id_text(tavo2::line_job_id("03.29.126 02:10 os2 bg wind echo one-shot "));
  EXPECT_NE(daemon.output().find(" " + one_shot_id + "]: one-shot\n"), std::string::npos)
      << daemon.output();
  // Each started job ended, and was told once.
  EXPECT_EQ(starts, ends);
  EXPECT_EQ(starts["55 1 * * * OS2 BG WIND exit 3"], 1);
  EXPECT_EQ(starts["echo too early"], 0);
  // 01:50, the hour that never was, then 03:00; made up once for all of it.
  EXPECT_GE(starts["0,10,20,30,40,50 * * * * OS2 BG WIND echo tick"], 2);

  auto check_at = [&](const std::vector<std::string>& args, std::string* out) {
    return exit_code(run_to_end(kCheckBinary,
                                {.dir = dir.path(),
                                 .args = args,
                                 .start = "2026-03-29 03:30:00",
                                 .speed = 1,
                                 .env = {{"TZ", "Europe/Berlin"}}},
                                out));
  };
  std::string out;
  EXPECT_EQ(check_at({"--status"}, &out), 1) << out;  // line 4 is refused
  const std::string refusal =
      "ERROR: Unknown name bad in minute field (bad) on line 4 of TAVO2.DAT\n";
  EXPECT_EQ(out.substr(0, refusal.size()), refusal);
  // The table of entries, then after an empty line the one-shot jobs that started.
  const std::size_t blank = out.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << out;
  const std::vector<std::string> table = [&] {
    std::vector<std::string> v;
    std::istringstream in(out.substr(refusal.size(), blank + 1 - refusal.size()));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }();
  ASSERT_EQ(table.size(), 8u) << out;  // the started one-shot jobs' lines are gone
  const std::string later_id =
      tavo2::job_id_text(tavo2::line_job_id("03.29.126 03:07 os2 bg wind echo later "));
  const std::string started = out.substr(blank + 2);
  EXPECT_EQ(started.substr(0, started.find('\n')), "ONE-SHOT JOBS STARTED (the last 50)");
  EXPECT_NE(started.find("\n  " + one_shot_id + "    Sun 2026-03-29 03:00:"), std::string::npos)
      << started;
  EXPECT_NE(started.find("\n  " + later_id + "    Sun 2026-03-29 03:07:"), std::string::npos)
      << started;
  EXPECT_LT(started.find(one_shot_id), started.find(later_id)) << started;
  auto row = [&](const std::string& line) {
    for (const std::string& r : table) {
      if (r.substr(2, line.size() + 1) == line + " ")
        return r;
    }
    return std::string("no row for line ") + line;
  };
  EXPECT_EQ(row("1").substr(0, 1), "!") << out;
  EXPECT_NE(row("1").find("Sun 2026-03-29 01:55:0"), std::string::npos) << out;
  EXPECT_NE(row("1").find("exit 3 after "), std::string::npos) << out;
  EXPECT_NE(row("1").find("Mon 2026-03-30 01:55  exit 3"), std::string::npos) << out;
  EXPECT_EQ(row("2").substr(0, 1), " ") << out;
  EXPECT_NE(row("2").find("Sun 2026-03-29 03:00:"), std::string::npos) << out;
  EXPECT_NE(row("2").find("exit 0 after "), std::string::npos) << out;
  EXPECT_NE(row("3").find("  -  "), std::string::npos) << out;
  EXPECT_NE(row("5").find("signal KILL after"), std::string::npos) << out;
  EXPECT_EQ(row("5").substr(0, 1), "!") << out;
  EXPECT_NE(
      row("8 AT").find("-                                 Sun 2026-03-29 04:00  echo pending"),
      std::string::npos)
      << out;
  EXPECT_EQ(table.back(), "6 entries, 2 failed last time");
  // One job by its id: started (it may still run when the daemon stopped),
  // pending, unknown.
  EXPECT_EQ(check_at({"--status", "--id", later_id}, &out), 1) << out;
  EXPECT_NE(out.find("\n  " + later_id + "    Sun 2026-03-29 03:07:"), std::string::npos) << out;
  EXPECT_EQ(out.find(one_shot_id), std::string::npos) << out;
  const std::string pending_id =
      tavo2::job_id_text(tavo2::line_job_id("03.29.126 04:00 os2 bg wind echo pending "));
  EXPECT_EQ(check_at({"--status", "--id", pending_id}, &out), 1) << out;
  EXPECT_TRUE(
      out.ends_with("Job " + pending_id + " has not started: line 8, due Sun 2026-03-29 04:00\n"))
      << out;
  EXPECT_EQ(check_at({"--status", "--id", "999999"}, &out), 1) << out;
  EXPECT_TRUE(
      out.ends_with("tavo2-check: no record of job 999999, and no one-shot entry has that id\n"))
      << out;
  EXPECT_EQ(table[0].substr(0, 18), "  LINE      LAST S");

  struct Case {
    int line;
    std::string at, answer;
  } cases[] = {
      {4, "2026-03-29 01:55", "Line 4 never starts: the daemon refuses it.\n" + refusal},
      {1, "2026-03-29 01:56",
       "Line 1 is not due on Sun 2026-03-29 01:56: its minute field (55) does not allow 56. "
       "Its next start from then: Mon 2026-03-30 01:55.\n"},
      {1, "2026-03-29 01:55", "Line 1 started on Sun 2026-03-29 01:55:0"},
      {3, "2026-03-29 01:00",
       "Line 3 was due at Sun 2026-03-29 01:00 but did not start: the daemon was not running: "
       "its records begin later, on Sun 2026-03-29 01:50:2"},
      {2, "2026-03-29 02:30",
       "Sun 2026-03-29 02:30 does not exist: the clock skipped it (daylight saving time "
       "begins). The daemon makes the start up right after the change, at Sun 2026-03-29 "
       "03:00. Line 2 started on Sun 2026-03-29 03:00:"},
      {8, "2026-03-29 02:10",
       "Line 8 held a one-shot job for Sun 2026-03-29 02:10 (03.29.126 02:10 os2 bg wind echo "
       "one-shot ); it started on Sun 2026-03-29 03:00:"},
      {8, "2026-03-29 03:00",
       "Line 8 is a one-shot entry for Sun 2026-03-29 04:00, not for Sun 2026-03-29 03:00.\n"},
      // Moved up to line 8 when the 02:10 job's line left, and started from there.
      {8, "2026-03-29 03:07",
       "Line 8 held a one-shot job for Sun 2026-03-29 03:07 (03.29.126 03:07 os2 bg wind echo "
       "later ); it started on Sun 2026-03-29 03:07:"},
      {6, "2026-03-29 02:20",
       "Sun 2026-03-29 02:20 does not exist: the clock skipped it (daylight saving time "
       "begins). Line 6 has * in its minute or hour field and runs by the new time: nothing is "
       "made up for the minutes the change skipped.\n"},
      {5, "2026-03-29 03:05", "Line 5 started on Sun 2026-03-29 03:05:"},
      {1, "2026-03-30 01:55", "Line 1 is due then; that minute has not come yet.\n"},
      // A time of today or yesterday, by the local clock (Sun 2026-03-29 03:30).
      {1, "01:55", "Line 1 started on Sun 2026-03-29 01:55:0"},
      {1, "today 01:55", "Line 1 started on Sun 2026-03-29 01:55:0"},
      {1, "yesterday 01:55",
       "Line 1 was due at Sat 2026-03-28 01:55 but did not start: the daemon was not running: "
       "its records begin later, on Sun 2026-03-29 01:50:2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_at({"--why", std::to_string(c.line), "--at", c.at}, &out), 1) << c.at;
    ASSERT_EQ(out.substr(0, refusal.size()), refusal);
    out.erase(0, refusal.size());
    EXPECT_EQ(out.substr(0, c.answer.size()), c.answer) << c.line << " " << c.at;
  }
  EXPECT_EQ(check_at({"--why", "5", "--at", "2026-03-29 03:05"}, &out), 1);
  EXPECT_NE(out.find(": signal KILL after "), std::string::npos) << out;
}

}  // namespace
}  // namespace tavo2_test
