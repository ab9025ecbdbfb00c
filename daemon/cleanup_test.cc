#include "daemon/cleanup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "platform/files.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::file_exists;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

class CleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    tavo2datfile = dir_.file("TAVO2.DAT");
    logname.clear();
  }
  void TearDown() override {
    ScheduleLock lock(schedule_mutex);
    free_memory();
    total_PM = total_OS2 = total_VDM = 0;
  }
  // Reads `content` as the schedule and marks the AT entries whose program is `exec`.
  void load(const std::string& content, const std::string& exec) {
    write_file(tavo2datfile, content);
    capture_stdout(read_schedule);
    for (PROCESS* p = atHead; p != nullptr; p = p->next) {
      if (exec == p->exec)
        p->remove = 1;
    }
  }
  ScratchDir dir_;
};

TEST_F(CleanupTest, DropsStartedLinesAndEmptyAtLinesOnly) {
  const std::string long_at = "03.13.126 10:07 os2 bg wind " + std::string(300, 'x');
  load(
      "# periodic section\n"
      "\n"
      "0 4 * * * OS2 BG WIND job\n"
      "@ one\n"
      "# an AT comment\n"
      "03.13.126 10:07 os2 bg wind started \n"
      "\n"
      "03.13.126 10:07 os2 bg wind started \n"
      "03.13.126 10:09 os2 bg wind waiting \r\n"
      "03.13.126 10:07 os2 bg wind STARTED \n" +
          long_at +
          "\n"
          "@ two\n"
          "03.13.126 10:07 os2 bg wind started",
      "started");
  ASSERT_EQ(chmod(tavo2datfile.c_str(), 0640), 0);
  // The reading that follows reports what it refuses, as every reading does.
  EXPECT_EQ(capture_stdout(clean_AT),
            "ERROR: Line longer than 297 characters on line 8 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(read_file(tavo2datfile),
            "# periodic section\n"
            "\n"
            "0 4 * * * OS2 BG WIND job\n"
            "@ one\n"
            "# an AT comment\n"
            "03.13.126 10:09 os2 bg wind waiting \r\n"
            "03.13.126 10:07 os2 bg wind STARTED \n" +
                long_at +
                "\n"
                "@ two\n");
  EXPECT_FALSE(file_exists(dir_.file(kBackupName)));
  struct stat st;
  ASSERT_EQ(stat(tavo2datfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The lists are read anew, and the rewrite is no change for the loop.
  ASSERT_NE(atHead, nullptr);
  EXPECT_STREQ(atHead->exec, "waiting");
  EXPECT_EQ(atHead->remove, 0);
  platform::FileStatus now;
  ASSERT_TRUE(platform::file_status(tavo2datfile.c_str(), &now));
  EXPECT_EQ(now, startstat);
}

TEST_F(CleanupTest, WithNothingStartedTheFileIsLeftAlone) {
  // Not even the AT section's empty lines go: the file keeps its inode, its
  // modification time and whatever links to it.
  const std::string content =
      "0 4 * * * OS2 BG WIND job\n\n@\n\n03.13.126 10:09 os2 bg wind a \n\n";
  load(content, "none");
  struct stat before, after;
  ASSERT_EQ(stat(tavo2datfile.c_str(), &before), 0);
  EXPECT_EQ(capture_stdout(clean_AT), "");
  ASSERT_EQ(stat(tavo2datfile.c_str(), &after), 0);
  EXPECT_EQ(read_file(tavo2datfile), content);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(CleanupTest, AStartedLineNoLongerInTheFileRewritesNothing) {
  load("0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n", "a");
  const std::string edited = "0 4 * * * OS2 BG WIND job\n@\n\n03.13.126 10:08 os2 bg wind b \n";
  write_file(tavo2datfile, edited);
  EXPECT_EQ(capture_stdout(clean_AT), "");
  EXPECT_EQ(read_file(tavo2datfile), edited);
  ASSERT_NE(atHead, nullptr);
  EXPECT_EQ(atHead->remove, 0);
}

TEST_F(CleanupTest, AFailedRewriteLeavesTheFileAndTheMarks) {
  const std::string content = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n";
  load(content, "a");
  // A directory in the backup's place cannot be replaced: nothing is written.
  ASSERT_EQ(mkdir(dir_.file(kBackupName).c_str(), 0700), 0);
  EXPECT_EQ(capture_stdout(clean_AT),
            "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  EXPECT_EQ(read_file(tavo2datfile), content);
  ASSERT_NE(atHead, nullptr);
  EXPECT_EQ(atHead->remove, 1);
  rmdir(dir_.file(kBackupName).c_str());
}

TEST_F(CleanupTest, NoPeriodicEntryLeftEndsWithCode2) {
  load("@\n03.13.126 10:07 os2 bg wind a \n", "a");
  EXPECT_EXIT(clean_AT(), testing::ExitedWithCode(2),
              "");  // "FATAL: Nothing to do!" goes to the captured console
}

}  // namespace
}  // namespace tavo2
