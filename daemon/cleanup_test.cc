#include "daemon/cleanup.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/filesystem.h"
#include "daemon/jobscript.h"
#include "daemon/log.h"
#include "daemon/reader.h"
#include "daemon/store.h"
#include "platform/files.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::file_exists;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::VirtualFileSystem;
using tavo2_test::write_file;

TEST(KeptLines, DropsStartedLinesAndEmptyAtLinesOnly) {
  const std::string long_at = "03.13.126 10:07 os2 bg wind " + std::string(300, 'x');
  const std::string text =
      "# periodic section\n"
      "\n"
      "03.13.126 10:07 os2 bg wind started \n"  // the periodic section keeps everything
      "0 4 * * * OS2 BG WIND job\n"
      "@ one\n"
      "# an AT comment\n"
      "03.13.126 10:07 os2 bg wind started \n"
      "\n"
      "\r\n"
      "03.13.126 10:07 os2 bg wind started \r\n"
      "03.13.126 10:09 os2 bg wind waiting \r\n"
      "03.13.126 10:07 os2 bg wind STARTED \n" +
      long_at +
      "\n"
      "@ two\n"
      "03.13.126 10:07 os2 bg wind started";
  EXPECT_EQ(kept_lines(text, {{"03.13.126 10:07 os2 bg wind started ", 3}}),
            "# periodic section\n"
            "\n"
            "03.13.126 10:07 os2 bg wind started \n"
            "0 4 * * * OS2 BG WIND job\n"
            "@ one\n"
            "# an AT comment\n"
            "03.13.126 10:09 os2 bg wind waiting \r\n"
            "03.13.126 10:07 os2 bg wind STARTED \n" +
                long_at +
                "\n"
                "@ two\n"
                "03.13.126 10:07 os2 bg wind started\n");
  // Nothing started: only the AT section's empty lines go; a last line gets its end.
  EXPECT_EQ(kept_lines("0 4 * * * OS2 BG WIND job\n\n@\n\n03.13.126 10:09 os2 bg wind a \n\n", {}),
            "0 4 * * * OS2 BG WIND job\n\n@\n03.13.126 10:09 os2 bg wind a \n");
  EXPECT_EQ(kept_lines("", {}), "");
  EXPECT_EQ(kept_lines("x", {}), "x\n");
  // A twin appended after the reading that started the first one stays.
  EXPECT_EQ(kept_lines("0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n"
                       "03.13.126 10:09 os2 bg wind b \n03.13.126 10:07 os2 bg wind a \n",
                       {{"03.13.126 10:07 os2 bg wind a ", 1}}),
            "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:09 os2 bg wind b \n"
            "03.13.126 10:07 os2 bg wind a \n");
}

TEST(KeptLines, StartedLinesAreThoseOfMarkedEntries) {
  ReadResult r = process_file(
      "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n"
      "03.13.126 10:07 os2 bg wind a \n03.13.126 10:08 os2 bg wind b \n",
      nullptr);
  for (PROCESS* p = r.lists.atHead; p != nullptr; p = p->next)
    at_entry(*p).remove = p->exec()[0] == 'a';
  auto started = started_lines(r.lists);
  EXPECT_EQ(started, (StartedLines{{"03.13.126 10:07 os2 bg wind a ", 2}}));
}

class CleanupTest : public testing::Test {
 protected:
  static constexpr char kDat[] = "/v/TAVO2.DAT";
  static constexpr char kBak[] = "/v/TAVO2.BAK";
  // Reads `content` as the schedule and marks the AT entries whose program is `exec`.
  void load(const std::string& content, const std::string& exec) {
    fs_.create(kDat, content);
    capture_stdout([&] { ASSERT_EQ(store_.read_schedule(), 0); });
    for (PROCESS* p = store_.jobs().atHead; p != nullptr; p = p->next) {
      if (exec == p->exec())
        at_entry(*p).remove = 1;
    }
  }
  Log log_;
  VirtualFileSystem fs_;
  Store store_{fs_, log_, kDat, kBak};
};

TEST_F(CleanupTest, RewritesReadsAgainAndRecordsTheStatus) {
  load(
      "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind started \n"
      "03.13.126 10:09 os2 bg wind waiting \n" +
          std::string(4100, 'y') + "\n",
      "started");
  // The reading that follows reports what it refuses, as every reading does.
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }),
            "ERROR: Line longer than 4095 characters on line 4 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(fs_.text(kDat), "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:09 os2 bg wind waiting \n" +
                                std::string(4100, 'y') + "\n");
  ASSERT_NE(store_.jobs().atHead, nullptr);
  EXPECT_STREQ(store_.jobs().atHead->exec(), "waiting");
  EXPECT_EQ(at_entry(*store_.jobs().atHead).remove, 0);
  EXPECT_FALSE(store_.changed());
}

// A started job's script stays when its line goes: the shell opens it only after
// the start is over, and the run removes it at its end. The script of a job that
// did not run (its start failed for good) goes with its line, and so does every
// mail mark; a line written by hand naming a script elsewhere removes nothing.
TEST_F(CleanupTest, AStartedJobKeepsItsScriptForItsRun) {
  const std::string runs = "03.13.126 10:07 os2 bg wind /bin/sh /v/TAVO2.JOBS/100-1 ";
  const std::string failed = "03.13.126 10:07 os2 bg wind /bin/sh /v/TAVO2.JOBS/100-2 ";
  const std::string elsewhere = "03.13.126 10:07 os2 bg wind /bin/sh /w/TAVO2.JOBS/100-3 ";
  for (const char* name : {"/v/TAVO2.JOBS/100-1", "/v/TAVO2.JOBS/100-2", "/w/TAVO2.JOBS/100-3"})
    fs_.create(name, "echo job\n");
  for (const std::string& line : {runs, failed})
    fs_.create("/v/TAVO2.JOBS/" + mail_mark_name(line), line + "\n");
  load("@\n" + runs + "\n" + failed + "\n" + elsewhere + "\n", "/bin/sh");
  store_.script_runs(store_.jobs().atHead);
  capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); });
  EXPECT_EQ(fs_.text(kDat), "@\n");
  EXPECT_TRUE(fs_.exists("/v/TAVO2.JOBS/100-1"));
  EXPECT_FALSE(fs_.exists("/v/TAVO2.JOBS/100-2"));
  EXPECT_TRUE(fs_.exists("/w/TAVO2.JOBS/100-3"));
  for (const std::string& line : {runs, failed})
    EXPECT_FALSE(fs_.exists("/v/TAVO2.JOBS/" + mail_mark_name(line))) << line;
}

TEST_F(CleanupTest, WhenNoLineLeavesTheFileIsNotWritten) {
  const std::string content = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \nbad\n";
  load(content, "none");
  platform::FileStatus before;
  ASSERT_TRUE(fs_.stat(kDat, &before));
  // Nothing started: the file is neither written nor read, so the reading's
  // reports are not repeated (a shutdown after a refused reading says it once).
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }), "");
  platform::FileStatus after;
  ASSERT_TRUE(fs_.stat(kDat, &after));
  EXPECT_EQ(after, before);
  EXPECT_EQ(fs_.text(kDat), content);
  // Changed by another program since the reading: not written either; the next
  // tick sees the change and reads it.
  fs_.create(kDat, "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind b \n");
  ASSERT_TRUE(fs_.stat(kDat, &before));
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }), "");
  ASSERT_TRUE(fs_.stat(kDat, &after));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(store_.changed());
}

TEST_F(CleanupTest, AFailedRewriteLeavesTheFileAndTheMarks) {
  const std::string content = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n";
  load(content, "a");
  // The backup cannot even be created: said as for every other failed rewrite.
  fs_.fail_writes(kBak, EACCES);
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }),
            "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  fs_.fail_writes(kBak, 0);
  fs_.fail_writes(kDat, EIO);  // written, but not put in place
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }),
            "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  EXPECT_EQ(fs_.text(kDat), content);
  ASSERT_NE(store_.jobs().atHead, nullptr);
  EXPECT_EQ(at_entry(*store_.jobs().atHead).remove, 1);
}

TEST_F(CleanupTest, RewritesOnlyToRemoveAStartedLine) {
  // Nothing started: not even the AT section's empty lines go, and the file is not
  // read. A started line no longer in the file: nothing to rewrite, the marks go.
  const std::string content =
      "0 4 * * * OS2 BG WIND job\n\n@\n\n03.13.126 10:07 os2 bg wind a \n\n";
  load(content, "none");
  fs_.fail(kDat, EIO);  // a reading would fail loudly
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }), "");
  fs_.fail(kDat, 0);
  EXPECT_FALSE(store_.changed());

  load(content, "a");
  const std::string edited = "0 4 * * * OS2 BG WIND job\n@\n\n03.13.126 10:08 os2 bg wind b \n";
  fs_.create(kDat, edited);
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }), "");
  EXPECT_EQ(fs_.text(kDat), edited);
  ASSERT_NE(store_.jobs().atHead, nullptr);
  EXPECT_EQ(at_entry(*store_.jobs().atHead).remove, 0);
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
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }),
            "ERROR: NUL character on line 2 of TAVO2.DAT\n"
            "ERROR: NUL character on line 5 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(fs_.text(kDat), kept);
  ASSERT_NE(store_.jobs().atHead, nullptr);
  EXPECT_STREQ(store_.jobs().atHead->exec(), "waiting");
}

// A rewrite that leaves no entry at all leaves a daemon with nothing to do unless
// jobs can still come on its channel.
TEST_F(CleanupTest, NothingLeftIsFatalOnlyWithoutAChannel) {
  load("@\n03.13.126 10:07 os2 bg wind a \n", "a");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); }), "");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(check_something_to_do(store_.jobs(), true, log_), 0); }),
            "");
  EXPECT_EQ(
      capture_stdout([&] { EXPECT_EQ(check_something_to_do(store_.jobs(), false, log_), 2); }),
      "FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
}

// Linear: 40,000 pending entries and one started one are cleaned up at once.
TEST_F(CleanupTest, ManyPendingEntries) {
  std::string text = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind started \n";
  for (int i = 0; i < 40000; ++i)
    text += "03.13.126 11:07 os2 bg wind p" + std::to_string(i) + "\n";
  load(text, "started");
  capture_stdout([&] { EXPECT_EQ(store_.clean_AT(), 0); });
  EXPECT_EQ(fs_.text(kDat).size(), text.size() - strlen("03.13.126 10:07 os2 bg wind started \n"));
}

// On the host's files: the new version keeps the old one's permission bits, and
// the backup file is gone afterwards.
TEST(CleanupOnDisk, KeepsPermissionsAndLeavesNoBackup) {
  ScratchDir dir;
  Log log;
  RealFileSystem fs;
  Store store(fs, log, dir.file("TAVO2.DAT"), dir.file("TAVO2.BAK"));
  write_file(dir.file("TAVO2.DAT"),
             "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n");
  ASSERT_EQ(chmod(dir.file("TAVO2.DAT").c_str(), 0640), 0);
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });
  at_entry(*store.jobs().atHead).remove = 1;
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store.clean_AT(), 0); }), "");
  EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), "0 4 * * * OS2 BG WIND job\n@\n");
  EXPECT_FALSE(file_exists(dir.file("TAVO2.BAK")));
  struct stat st;
  ASSERT_EQ(stat(dir.file("TAVO2.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(store.changed());

  // A shutdown without a started entry leaves the file as it is.
  struct stat before, after;
  ASSERT_EQ(stat(dir.file("TAVO2.DAT").c_str(), &before), 0);
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store.clean_AT(), 0); }), "");
  ASSERT_EQ(stat(dir.file("TAVO2.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Another program's change (an installed edit) holds the writers' lock: the
// daemon's append and rewrite wait for it, and give up without a change when it
// is held too long.
TEST(CleanupOnDisk, AppendAndRewriteWaitForTheWritersLock) {
  ScratchDir dir;
  Log log;
  RealFileSystem fs(100);
  Store store(fs, log, dir.file("TAVO2.DAT"), dir.file("TAVO2.BAK"));
  const std::string text = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a \n";
  write_file(dir.file("TAVO2.DAT"), text);
  capture_stdout([&] { ASSERT_EQ(store.read_schedule(), 0); });
  at_entry(*store.jobs().atHead).remove = 1;

  platform::WriterLock editor;
  ASSERT_EQ(editor.acquire(writers_lock_file(dir.file("TAVO2.DAT")), 0).code, 0);
  const Submission held = store.submit("03.13.126 11:00 os2 bg wind b ");
  EXPECT_FALSE(held.stored);
  EXPECT_EQ(held.reason, "cannot append to TAVO2.DAT: another program is changing it; try again");
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store.clean_AT(), 0); }),
            "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
  EXPECT_EQ(read_file(dir.file("TAVO2.DAT")), text);

  editor.release();
  EXPECT_TRUE(store.submit("03.13.126 11:00 os2 bg wind b ").stored);
  EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(store.clean_AT(), 0); }), "");
  EXPECT_EQ(read_file(dir.file("TAVO2.DAT")),
            "0 4 * * * OS2 BG WIND job\n@\n03.13.126 11:00 os2 bg wind b \n");
}

}  // namespace
}  // namespace tavo2
