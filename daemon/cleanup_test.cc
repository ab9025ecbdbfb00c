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
    tavo2bakfile = dir_.file("TAVO2.BAK");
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
  EXPECT_FALSE(file_exists(tavo2bakfile));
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

TEST_F(CleanupTest, WithNothingStartedOnlyEmptyAtLinesGo) {
  load("0 4 * * * OS2 BG WIND job\n\n@\n\n03.13.126 10:09 os2 bg wind a \n\n", "none");
  capture_stdout(clean_AT);
  EXPECT_EQ(read_file(tavo2datfile),
            "0 4 * * * OS2 BG WIND job\n\n@\n03.13.126 10:09 os2 bg wind a \n");
}

TEST_F(CleanupTest, AFailedRewriteLeavesTheFileAndTheMarks) {
  const std::string content = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n";
  load(content, "a");
  tavo2bakfile = dir_.file("missing/TAVO2.BAK");
  // The backup cannot even be created: said as for every other failed rewrite.
  logname = dir_.file("TAVO2.LOG");
  const std::string error = "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n";
  EXPECT_EQ(capture_stdout(clean_AT), error);
  EXPECT_EQ(read_file(logname), error);
  EXPECT_EQ(read_file(tavo2datfile), content);
  ASSERT_NE(atHead, nullptr);
  EXPECT_EQ(atHead->remove, 1);
  logname.clear();
}

// Lines holding a NUL byte are carried over whole, each on its own line, and a
// long marker line starts the AT section here as in the reader.
TEST_F(CleanupTest, NulBytesAndLongMarkersCarriedOver) {
  using namespace std::string_literals;
  const std::string kept =
      "0 4 * * * OS2 BG WIND job\n"
      "0 5 * * * OS2 BG WIND a\0b\n"s
      "0 6 * * * OS2 BG WIND next\n"
      "@" +
      std::string(400, 'x') + "\n" +
      "03.13.126 10:07 os2 bg wind c\0d \n"s
      "03.13.126 10:09 os2 bg wind waiting \n";
  load(kept + "03.13.126 10:07 os2 bg wind started \n", "started");
  EXPECT_EQ(capture_stdout(clean_AT),
            "ERROR: NUL character on line 2 of TAVO2.DAT\n"
            "ERROR: NUL character on line 5 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(read_file(tavo2datfile), kept);
  ASSERT_NE(atHead, nullptr);
  EXPECT_STREQ(atHead->exec, "waiting");
}

TEST_F(CleanupTest, NoPeriodicEntryLeftEndsWithCode2) {
  load("@\n03.13.126 10:07 os2 bg wind a \n", "a");
  EXPECT_EXIT(clean_AT(), testing::ExitedWithCode(2),
              "");  // "FATAL: Nothing to do!" goes to the captured console
}

}  // namespace
}  // namespace tavo2
