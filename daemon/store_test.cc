// Reading the schedule while someone writes it: the store waits until the file
// has stood still before it takes its text. And the listing, which the pipe
// thread makes while the main thread may stand in a job's directory.
#include "daemon/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobscript.h"
#include "daemon/log.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::FakeClock;
using tavo2_test::VirtualFileSystem;

constexpr char kDat[] = "/v/TAVO2.DAT";
constexpr char kWhole[] = "* * * * * OS2 BG WIND job LINE-COMPLETE WHOLE\n";

class SettleTest : public testing::Test {
 protected:
  int64_t now() { return clock_.now().utc_ms; }
  // Reads the schedule; returns what the console said.
  std::string read() {
    return capture_stdout([&] { ASSERT_EQ(store_.read_schedule(), 0); });
  }
  std::string command() {
    const PROCESS* p = store_.jobs().procHead;
    return p == nullptr ? "" : std::string(p->exec()) + " " + p->opts;
  }
  int64_t slept() const {
    return std::accumulate(clock_.sleeps.begin(), clock_.sleeps.end(), int64_t{0});
  }

  Log log_;
  VirtualFileSystem fs_;
  FakeClock clock_{1773396440000};  // Fri 2026-03-13 10:07:20 UTC
  Store store_{fs_, log_, kDat, "/v/TAVO2.BAK", &clock_};
};

// A file that last changed a while ago is read at once; one that changed less
// than a second ago, or at a time the clock has not reached, is read once it has
// stood still for a second.
TEST_F(SettleTest, AFileIsReadOnceItHasStoodStillForASecond) {
  struct Case {
    const char* what;
    int64_t age_ms;  // how long ago it changed (negative: ahead of the clock)
    int64_t waited_ms;
  } cases[] = {
      {"changed a minute ago", 60000, 0},
      {"changed 300 ms ago", 300, 700},
      {"changed in the clock's future", -3600000, 1000},
  };
  for (const Case& c : cases) {
    clock_.sleeps.clear();
    fs_.create_at(kDat, kWhole, now() - c.age_ms);
    EXPECT_EQ(read(), "") << c.what;
    EXPECT_EQ(slept(), c.waited_ms) << c.what;
    EXPECT_EQ(command(), "job LINE-COMPLETE WHOLE") << c.what;
    EXPECT_FALSE(store_.changed()) << c.what;
  }
}

// The writer truncated the file and wrote half its last line when the reading
// began; the rest comes while the reading waits. The cut command is never taken.
TEST_F(SettleTest, AHalfWrittenLineIsNeverRead) {
  fs_.create_at(kDat, "* * * * * OS2 BG WIND job LINE-COMPLETE", now() - 100);
  int reads = 0;
  fs_.while_reading = [&](const std::string&) {
    if (++reads == 2)
      fs_.create_at(kDat, kWhole, now());  // the rest, while the file is read
  };
  EXPECT_EQ(read(), "");
  EXPECT_EQ(command(), "job LINE-COMPLETE WHOLE");
  EXPECT_GE(reads, 3);
  EXPECT_LT(slept(), kSettleLimitMs);
}

// A file that keeps changing is read after at most kSettleLimitMs, as it stands,
// and says so; a last line without its line end waits for the next reading, which
// comes at the next tick.
TEST_F(SettleTest, AFileThatKeepsChangingIsReadAfterTheLimitLessItsOpenLine) {
  std::string text = "0 4 * * * OS2 BG WIND first\n* * * * * OS2 BG WIND job LINE";
  fs_.create_at(kDat, text, now());
  fs_.while_reading = [&](const std::string&) {
    text += "-";
    fs_.create_at(kDat, text, now());
  };
  EXPECT_EQ(read(),
            "WARNING: TAVO2.DAT kept changing for 5 seconds; it is read as it stands, but for its "
            "last line, which has no line end yet\n");
  EXPECT_EQ(slept(), kSettleLimitMs);
  EXPECT_EQ(command(), "first ");
  EXPECT_TRUE(store_.changed());

  fs_.while_reading = nullptr;
  fs_.create_at(kDat, "0 4 * * * OS2 BG WIND first\n* * * * * OS2 BG WIND job LINE-COMPLETE WHOLE",
                now() - 2000);
  EXPECT_EQ(read(), "");
  ASSERT_NE(store_.jobs().procHead->next, nullptr);
  EXPECT_STREQ(store_.jobs().procHead->next->opts, "LINE-COMPLETE WHOLE");
  EXPECT_FALSE(store_.changed());
}

// A line that came on the channel is listed by the pipe thread while the main
// thread may be starting a job in the job's own drive and directory. A command
// named from a drive's root without a letter ("\\etc\\passwd") is a file of the
// daemon's drive; seen from the job's drive it is none, and its directory would
// be dropped from the listing. The listing shows what the daemon's own reading
// of the line gives, wherever the process stands.
TEST(StoreListing, AppendedLinesAreJudgedFromTheSchedulesDirectory) {
  const std::string d_root = platform::drive_root('D');
  ASSERT_FALSE(d_root.empty()) << "this test program maps drive D (drives_test.cc)";
  // Drive D's root for the test's length, and the current directory put back.
  struct OnDriveD {
    std::string root, saved = platform::current_directory();
    bool made = std::filesystem::create_directories(root);
    ~OnDriveD() {
      (void)!chdir(saved.c_str());
      if (made)
        std::filesystem::remove_all(root);
    }
  } on_d{d_root};
  Log log;
  VirtualFileSystem fs;
  fs.create("/etc/TAVO2.DAT", "0 4 * * * OS2 BG WIND job\n@\n");
  Store store(fs, log, "/etc/TAVO2.DAT", "/etc/TAVO2.BAK");
  auto listed = [&store] {
    std::vector<std::string> lines;
    store.list([&](const PROCESS& p, JobState) {
      lines.push_back(std::string(p.path()) + " " + p.exec());
    });
    return lines;
  };
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });
  ASSERT_TRUE(store.submit("03.13.126 10:07 os2 bg wind \\etc\\passwd x").stored);

  ASSERT_EQ(chdir(d_root.c_str()), 0);  // where a start on drive D stands
  ASSERT_FALSE(platform::file_exists("\\etc\\passwd"));
  const std::vector<std::string> while_starting = listed();
  ASSERT_EQ(chdir(on_d.saved.c_str()), 0);
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });  // the daemon's reading
  EXPECT_EQ(while_starting, (std::vector<std::string>{"\\etc passwd"}));
  EXPECT_EQ(listed(), while_starting);
}

// After a crash between a script's writing and its line's (or a line's removal
// and its script's), the start removes the job files no line needs, and only
// those: a script or mail mark of a line in the file, and files not named as the
// daemon names its own, stay.
// A scripts directory that others may use is refused with the mend that keeps
// the pending jobs' scripts in it: its mode, not its removal.
TEST(JobScript, ADirectoryOthersMayUseIsMendedByItsMode) {
  tavo2_test::ScratchDir scratch;
  const std::string jobs = scratch.file("TAVO2.JOBS");
  ASSERT_EQ(mkdir(jobs.c_str(), 0700), 0);
  ASSERT_EQ(chmod(jobs.c_str(), 0755), 0);
  std::string problem;
  EXPECT_NE(write_job_script(jobs, "1-1", "true\n", &problem), 0);
  EXPECT_EQ(problem, jobs + ": other users may use it (owner uid " + std::to_string(geteuid()) +
                         ", mode 0755); chmod 700 " + jobs);
  ASSERT_EQ(chmod(jobs.c_str(), 0700), 0);
  EXPECT_EQ(write_job_script(jobs, "1-1", "true\n", &problem), 0) << problem;
}

// A blank in the directory's name would split the line that runs the script: such
// a script is refused before anything is written, not left to fail at its minute.
TEST(JobScript, ADirectoryWithABlankIsRefused) {
  tavo2_test::ScratchDir scratch;
  const std::string dir = scratch.file("my jobs");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string jobs = dir + "/TAVO2.JOBS";
  std::string problem;
  EXPECT_EQ(write_job_script(jobs, "1-1", "true\n", &problem), EINVAL);
  EXPECT_EQ(problem, "the directory " + jobs +
                         " holds a blank, which the job's line cannot carry: a job from standard "
                         "input or -f needs a schedule in a directory without one");
  EXPECT_FALSE(platform::directory_exists(jobs));
}

TEST(StoreSweep, TheStartRemovesJobFilesNoLineNeeds) {
  Log log;
  VirtualFileSystem fs;
  const std::string jobs = "/v/TAVO2.JOBS/";
  const std::string line = "12.14.126 10:00 OS2 BG WIND /bin/sh " + jobs + "100-1 ";
  const std::string by_hand = "12.15.126 09:00 OS2 BG WIND /bin/sh " + jobs + "300-at77-1 ";
  fs.create(kDat, "0 4 * * * OS2 BG WIND job\n@\n" + line + "\n" + by_hand + "\r\n");
  struct Case {
    std::string name;
    bool stays;
  };
  const Case cases[] = {
      {"100-1", true},                               // the line's script
      {"300-at77-1", true},                          // a line ending in CR LF
      {mail_mark_name(line), true},                  // the line's mail mark
      {"100-2", false},                              // a script whose line never came
      {"200-at4242-3", false},                       // written by tavo2-at, line gone
      {mail_mark_name("12.14.126 09:00 x"), false},  // a gone line's mail mark
      {"notes.txt", true},                           // not named as the daemon names
      {"100-1.bak", true},                           //   its own files
      {"mail.0123", true},
      {"sub/100-3", true},  // not in the directory itself
  };
  for (const Case& c : cases) fs.create(jobs + c.name, "x");
  Store store(fs, log, kDat, "/v/TAVO2.BAK");
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });
  const std::string said = capture_stdout([&] { store.sweep_job_files(); });
  for (const Case& c : cases) {
    EXPECT_EQ(fs.exists(jobs + c.name), c.stays) << c.name;
    EXPECT_EQ(said.find("NOTE: Removed " + jobs + c.name + ": no line of TAVO2.DAT needs it\n") !=
                  std::string::npos,
              !c.stays)
        << said;
  }
}

// A schedule that cannot be read removes nothing: each script might be needed.
TEST(StoreSweep, AnUnreadableScheduleRemovesNothing) {
  Log log;
  VirtualFileSystem fs;
  fs.create(kDat, "0 4 * * * OS2 BG WIND job\n@\n");
  fs.create("/v/TAVO2.JOBS/100-2", "x");
  Store store(fs, log, kDat, "/v/TAVO2.BAK");
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });
  fs.fail(kDat, EIO);
  capture_stdout([&] { store.sweep_job_files(); });
  EXPECT_TRUE(fs.exists("/v/TAVO2.JOBS/100-2"));
}

}  // namespace
}  // namespace tavo2
