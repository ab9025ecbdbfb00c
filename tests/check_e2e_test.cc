// The real tavo2-check on small schedule files, and against the real daemon.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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
  // A clean schedule: the queue summary, exit 0.
  write_file(dir.file("TAVO2.DAT"), "0 12 * * * OS2 BG WIND /bin/true\n");
  EXPECT_EQ(check(dir.path(), {}, &out), 0) << out;
  EXPECT_EQ(out, "1 periodic entry, 0 AT entries, 0 lines refused, 0 warnings\n" +
                     std::string(kQueueOneOs2));

  // Refusals with the daemon's messages, then warnings; exit 1.
  write_file(dir.file("TAVO2.DAT"),
             "0 12 * * * OS2 BG WIND /bin/true\n"
             "0 12 * * * OS2 BG TALL /bin/true\n"
             "@\n"
             "03.13.126 10:06 os2 bg wind /bin/true\n");
  EXPECT_EQ(check(dir.path(), {}, &out), 1) << out;
  EXPECT_EQ(out,
            "ERROR: Invalid process visual (TALL) on line 2 of TAVO2.DAT\n"
            "WARNING: AT moment has passed (03.13.126 10:06) on line 4 of TAVO2.DAT (AT section)\n"
            "1 periodic entry, 1 AT entry, 1 line refused, 1 warning\n" +
                std::string(kQueueOneOs2));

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

}  // namespace
}  // namespace tavo2_test
