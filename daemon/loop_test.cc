#include "daemon/loop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "daemon/cleanup.h"
#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/reader.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

platform::DATETIME at(int year, int month, int day, int weekday, int hours, int minutes) {
  platform::DATETIME d{};
  d.year = static_cast<uint16_t>(year);
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(day);
  d.weekday = static_cast<uint8_t>(weekday);
  d.hours = static_cast<uint8_t>(hours);
  d.minutes = static_cast<uint8_t>(minutes);
  return d;
}

// `text` without the lines that report a job's end, which go to `*ends` in order.
std::string without_end_lines(const std::string& text, std::vector<std::string>* ends) {
  std::string rest;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (line.rfind("Ended ", 0) == 0 || line.rfind("ERROR: Could not run ", 0) == 0) {
      if (ends != nullptr)
        ends->push_back(line);
    } else {
      rest += line;
    }
    at = end;
  }
  return rest;
}

struct DueCase {
  const char* fields;  // the five time fields
  platform::DATETIME now;
  bool due;
};

TEST(Matching, AllFiveFieldsMustAllowTheMinute) {
  const DueCase cases[] = {
      {"* * * * *", at(2026, 3, 13, 5, 10, 7), true},
      // Day of the month and day of the week must both match.
      {"* * 13 * 5", at(2026, 3, 13, 5, 0, 0), true},   // Friday the 13th
      {"* * 13 * 5", at(2026, 9, 13, 0, 0, 0), false},  // Sunday the 13th
      {"* * 13 * 5", at(2026, 3, 20, 5, 0, 0), false},  // Friday the 20th
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 30), true},
      {"0,30 * * * *", at(2026, 3, 13, 5, 10, 31), false},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 4, 0), true},
      {"* 2-4 * * *", at(2026, 3, 13, 5, 5, 0), false},
      {"* * * 12 *", at(2026, 12, 1, 2, 0, 0), true},
      {"* * * 12 *", at(2026, 11, 1, 0, 0, 0), false},
      {"* * * * 0", at(2026, 3, 15, 0, 0, 0), true},  // Sunday is 0
      {"* * * * 0", at(2026, 3, 16, 1, 0, 0), false},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.fields) + " OS2 BG WIND x";
    inAT = 0;
    PROCESS* proc = nullptr;
    capture_stdout([&] { proc = parse_line(line.data(), 1); });
    ASSERT_NE(proc, nullptr) << c.fields;
    EXPECT_EQ(is_due(*proc, c.now), c.due) << c.fields;
    killProc(proc);
  }
  total_OS2 = 0;
}

TEST(PipeFailure, ReportTexts) {
  const std::pair<int, const char*> cases[] = {
      {-1, "OPEN FAILED\n"},
      {-3, "PIPE CONNECT FAILED\n"},
      {-4, "PIPE READ FAILED\n"},
      {-5, "PIPE WRITE FAILED\n"},
      {-6, "PIPE DISCONNECT FAILED\n"},
      {-2, "UNKNOWN ERROR: code=-2\n"},
      {-9, "UNKNOWN ERROR: code=-9\n"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(capture_stdout([code = code] { report_pipe_failure(code); }),
              std::string("\nWARNING: The AT pipe thread has failed: ") + text);
  }
}

TEST(CheckLaunch, AnnouncesDueEntriesAndRemovesStartedAtLines) {
  ScratchDir dir;
  tavo2datfile = dir.file("TAVO2.DAT");
  tavo2bakfile = dir.file("TAVO2.BAK");
  logname = dir.file("TAVO2.LOG");
  const std::string schedule =
      "#$ the comment\n"
      "7 10 * * * OS2 BG WIND /bin/true first\n"
      "8 10 * * * OS2 BG WIND notnow\n"
      "* * * * * OS2 BG WIND /bin/false second\n"
      "@\n"
      "03.13.126 10:07 os2 bg wind /bin/sleep 0 \n"
      "\n"
      "03.13.126 10:08 os2 bg wind atlater \n"
      "03.13.26 10:07 os2 bg wind twodigityear \n";
  write_file(tavo2datfile, schedule);
  capture_stdout(read_schedule);
  dt = at(2026, 3, 13, 5, 10, 7);
  std::string out = capture_stdout([] {
    check_launch();
    EXPECT_TRUE(tavo2_test::wait_for_job_ends());
  });

  // Each job's end has a line of its own, wherever it fell between the launches.
  std::vector<std::string> ends;
  out = without_end_lines(out, &ends);
  const std::string log_text = without_end_lines(read_file(logname), nullptr);
  ASSERT_EQ(ends.size(), 3u) << out;
  EXPECT_NE(ends[0].find("Ended /bin/true first (pid "), std::string::npos) << ends[0];
  EXPECT_NE(ends[0].find(", the comment)  on "), std::string::npos) << ends[0];
  EXPECT_NE(ends[1].find("Ended /bin/false second (pid "), std::string::npos) << ends[1];
  EXPECT_NE(ends[1].find(": exit status 1 after "), std::string::npos) << ends[1];
  EXPECT_NE(ends[2].find("Ended /bin/sleep 0 (pid "), std::string::npos) << ends[2];
  EXPECT_NE(ends[2].find(": exit status 0 after "), std::string::npos) << ends[2];

  EXPECT_EQ(out.substr(0, out.find("Launching")), "Fri  3.13.2026 10:07\r");
  EXPECT_NE(out.find("Launching /bin/true  on Fri  3.13.2026 @ 10:07...done!\n"
                     "Launching /bin/false  on Fri  3.13.2026 @ 10:07...done!\n"
                     "Launching AT command /bin/sleep...done!\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("notnow"), std::string::npos);
  EXPECT_EQ(out.find("atlater"), std::string::npos);
  EXPECT_EQ(out.find("twodigityear"), std::string::npos);
  EXPECT_EQ(log_text,
            "\n# the comment\n"
            "Launching /bin/true  on Fri  3.13.2026 @ 10:07...done!\n\n"
            "Launching /bin/false  on Fri  3.13.2026 @ 10:07...done!\n"
            "Launching AT command /bin/sleep...done!\n");
  // The started line and the AT section's empty line are gone; nothing else moved.
  EXPECT_EQ(read_file(tavo2datfile),
            "#$ the comment\n"
            "7 10 * * * OS2 BG WIND /bin/true first\n"
            "8 10 * * * OS2 BG WIND notnow\n"
            "* * * * * OS2 BG WIND /bin/false second\n"
            "@\n"
            "03.13.126 10:08 os2 bg wind atlater \n"
            "03.13.26 10:07 os2 bg wind twodigityear \n");
  EXPECT_FALSE(tavo2_test::file_exists(tavo2bakfile));
  ASSERT_NE(atHead, nullptr);
  EXPECT_STREQ(atHead->exec, "atlater");

  ScheduleLock lock(schedule_mutex);
  free_memory();
  logname.clear();
  total_PM = total_OS2 = total_VDM = 0;
}

TEST(Reload, AChangeWithinTheSameSecondIsSeen) {
  ScratchDir dir;
  tavo2datfile = dir.file("TAVO2.DAT");
  write_file(tavo2datfile, "0 4 * * * OS2 BG WIND job\n");
  struct timespec first[2] = {{1700000000, 100}, {1700000000, 100}};
  ASSERT_EQ(utimensat(AT_FDCWD, tavo2datfile.c_str(), first, 0), 0);
  capture_stdout(read_schedule);
  dt = at(2026, 3, 13, 5, 10, 7);
  EXPECT_EQ(capture_stdout(run_tick).find("Reprocessing"), std::string::npos);

  // Appended within the same second as the last reading.
  write_file(tavo2datfile, "0 4 * * * OS2 BG WIND job\n* * * * * OS2 BG WIND added\n");
  struct timespec second[2] = {{1700000000, 200}, {1700000000, 200}};
  ASSERT_EQ(utimensat(AT_FDCWD, tavo2datfile.c_str(), second, 0), 0);
  dt = at(2026, 3, 13, 5, 10, 7);
  std::string out = capture_stdout(run_tick);
  EXPECT_NE(out.find("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:07\n"), std::string::npos);
  EXPECT_NE(out.find("Launching added"), std::string::npos);
  // "added" names no program: the shell cannot find it.
  std::string ended = capture_stdout([] { EXPECT_TRUE(tavo2_test::wait_for_job_ends()); });
  out += ended;
  EXPECT_NE(out.find("ERROR: Could not run added (pid "), std::string::npos) << out;
  EXPECT_NE(out.find(": exit status 127 (command not found) after "), std::string::npos) << out;

  ScheduleLock lock(schedule_mutex);
  free_memory();
  total_PM = total_OS2 = total_VDM = 0;
}

}  // namespace
}  // namespace tavo2
