/*
 * Tests the schedule edit: carry_daemon_changes, which merges the daemon's changes into the user's
 * copy; editor_command, which picks the editor; and edit_schedule from end to end. The EditTest
 * fixture runs edit_schedule with an editor callback and a scripted yes/no answerer. It records
 * each copy's name, the copy's text when the editor opens it, and each question asked. After every
 * run it checks that the copy's directory is gone and that no TAVO2.NEW file is left. Tests tell
 * whether the schedule was replaced or left alone from its inode, mode, owner, mtime and text.
 */
#include "check/edit.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/filesystem.h"
#include "daemon/log.h"
#include "platform/files.h"
#include "platform/safefile.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

// Rewrites the schedule `path` as the daemon's clean-up does.
int rewrite(const std::string& path, const std::string& text) {
  // keep_attributes keeps the old file's mode and owner on the new one. The result code is 0 on
  // success, which the tests expect.
  platform::ReplaceOptions options;
  options.keep_attributes = true;
  options.temp = "TAVO2.BAK";
  return platform::replace_file(path, text, options).code;
}

using tavo2_test::capture_stdout;
using tavo2_test::file_exists;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

// Each case has four texts: base is the schedule when the edit began, now is the file at install,
// edited is the user's copy, and merged is the expected result. In "started and appended", base
// P@X and now P@A mean X was removed and A appended. The user's change of P to P2 stays, so the
// result is P2@A with 1 appended and 1 removed.
TEST(CarryDaemonChanges, AppendsAndCleanUps) {
  struct Case {
    const char* what;
    std::string base, now, edited, merged;
    std::size_t appended, removed;
  };
  // Lines are matched by count, not by text alone. In base X,X with now X, only one twin is
  // removed. In base X,Y with now Y,X, X counts as removed from the front and appended at the end,
  // giving 1 and 1.
  const Case cases[] = {
      {"no change: the user's bytes", "P\n@\n", "P\n@\n", "P2\n@", "P2\n@", 0, 0},
      {"appended", "P\n@\n", "P\n@\nA1\nA2\n", "P2\n@\n", "P2\n@\nA1\nA2\n", 2, 0},
      {"appended, copy without a last line end", "P\n@\n", "P\n@\nA\n", "P2\n@", "P2\n@\nA\n", 1,
       0},
      {"appended after a file without a last line end", "P\n@\nX", "P\n@\nX\nA\n", "P2\n@\nX",
       "P2\n@\nX\nA\n", 1, 0},
      {"started line removed", "P\n@\nX\nY\n", "P\n@\nY\n", "P2\n@\nX\nY\n", "P2\n@\nY\n", 0, 1},
      {"started line the user changed stays", "P\n@\nX\nY\n", "P\n@\nY\n", "P\n@\nX2\nY\n",
       "P\n@\nX2\nY\n", 0, 0},
      {"started and appended", "P\n@\nX\n", "P\n@\nA\n", "P2\n@\nX\n", "P2\n@\nA\n", 1, 1},
      {"one of two twins started", "P\n@\nX\nX\n", "P\n@\nX\n", "P2\n@\nX\nX\n", "P2\n@\nX\n", 0,
       1},
      {"started, and its twin submitted again", "P\n@\nX\nY\n", "P\n@\nY\nX\n", "P2\n@\nX\nY\n",
       "P2\n@\nY\nX\n", 1, 1},
      {"empty AT line gone: the user's stay", "P\n@\n\nX\n", "P\n@\nX\n", "P2\n@\n\nX\n",
       "P2\n@\n\nX\n", 0, 0},
      {"CR line ends", "P\r\n@\r\nX\r\n", "P\r\n@\r\n", "P2\r\n@\r\nX\r\n", "P2\r\n@\r\n", 0, 1},
      {"a periodic line as in the AT section is not removed", "X\n@\nX\n", "X\n@\n", "Q\nX\n@\nX\n",
       "Q\nX\n@\n", 0, 1},
  };
  // ASSERT stops at the first case that cannot be merged, because the checks after it would only
  // repeat that failure.
  for (const Case& c : cases) {
    std::string merged;
    Carried carried;
    ASSERT_TRUE(carry_daemon_changes(c.base, c.now, c.edited, &merged, &carried)) << c.what;
    EXPECT_EQ(merged, c.merged) << c.what;
    EXPECT_EQ(carried.appended, c.appended) << c.what;
    EXPECT_EQ(carried.removed, c.removed) << c.what;
  }
}

// Each pair is base and then now. Any change other than an append to the AT section or a removal
// from it must make the merge fail. This includes a change above the marker or a removed comment.
TEST(CarryDaemonChanges, OtherChangesAreNotCarried) {
  const std::pair<const char*, const char*> cases[] = {
      {"P\n@\n", "Q\n@\n"},            // a periodic line changed
      {"P\nR\n@\n", "P\n@\n"},         // a periodic line removed
      {"P\n@\n#c\nX\n", "P\n@\nX\n"},  // a comment of the AT section removed
      {"P\n@\nX\n", "P\nX\n"},         // the marker removed
      {"P\n@\nX\n", "Q\nP\n@\nX\n"},   // a line put in front
      {"P\n\n@\n", "P\n@\n"},          // an empty periodic line removed
      {"P\n@\n@\nX\n", "P\n@\nX\n"},   // a second marker removed
  };
  for (const auto& [base, now] : cases) {
    std::string merged = "untouched";
    Carried carried;
    EXPECT_FALSE(carry_daemon_changes(base, now, "E\n", &merged, &carried)) << now;
  }
}

// The first argument is taken when it is non-empty; otherwise the second is taken. When both are
// empty or null, the result is a fallback chain that contains sensible-editor and vi. Each command
// gets the copy's name as the shell parameter "$1".
TEST(EditorCommand, VisualThenEditorThenTheDefaults) {
  EXPECT_EQ(editor_command("vim", "nano"), "vim \"$1\"");
  EXPECT_EQ(editor_command("", "emacs -nw"), "emacs -nw \"$1\"");
  EXPECT_EQ(editor_command(nullptr, "ed"), "ed \"$1\"");
  const std::string fallback = editor_command(nullptr, "");
  EXPECT_NE(fallback.find("sensible-editor \"$1\""), std::string::npos);
  EXPECT_NE(fallback.find("vi \"$1\""), std::string::npos);
}

// kValid and kValid2 differ only in their minute and hour fields. kRefused differs in the visual
// word TALL, which the check rejects.
constexpr char kValid[] = "0 12 * * * OS2 BG WIND /bin/true\n@\n";
constexpr char kValid2[] = "30 6 * * * OS2 BG WIND /bin/true\n@\n";
constexpr char kRefused[] = "0 12 * * * OS2 BG TALL /bin/true\n@\n";

// An edit of dir/TAVO2.DAT with an editor and answers given by the test.
class EditTest : public testing::Test {
 protected:
  // dir_ is declared before path_, so it is built first; path_ needs it. Every test starts with
  // kValid in dir/TAVO2.DAT.
  EditTest() : path_(dir_.file("TAVO2.DAT")) { write_file(path_, kValid); }

  // Runs the edit; each round of the editor calls the next of `rounds` with the
  // copy's name and returns its status. Returns the exit code; the output in out_.
  int edit(std::vector<std::function<int(const std::string&)>> rounds,
           std::deque<bool> answers = {}) {
    // round picks the next scripted editor run. A run beyond the script fails the test and reports
    // editor status 1.
    std::size_t round = 0;
    auto editor = [&](const std::string& copy) {
      copies_.push_back(copy);
      copy_texts_.push_back(read_file(copy));
      struct stat st;
      EXPECT_EQ(stat(copy.c_str(), &st), 0);
      // The private copy must be readable and writable by its owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_LT(round, rounds.size()) << "editor run too often";
      return round < rounds.size() ? rounds[round++](copy) : 1;
    };
    // Each question is recorded and takes the next scripted answer. A question with no answer left
    // counts as no and fails the test.
    auto ask = [&](const std::string& question) {
      questions_.push_back(question);
      EXPECT_FALSE(answers.empty()) << "unexpected question " << question;
      bool yes = !answers.empty() && answers.front();
      if (!answers.empty())
        answers.pop_front();
      return yes;
    };
    int code = 0;
    out_ = capture_stdout([&] { code = edit_schedule({path_}, editor, ask, log_); });
    // Any unused answer means edit_schedule asked fewer questions than scripted. copies_ and
    // copy_texts_ keep growing across calls, so a second call's copies sit at higher indexes
    // unless the test clears them.
    EXPECT_TRUE(answers.empty()) << "questions not asked";
    // The private copy is gone whatever the outcome.
    for (const std::string& copy : copies_)
      EXPECT_FALSE(file_exists(copy.substr(0, copy.rfind('/')))) << copy;
    // Nor is a new version left beside the schedule.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("TAVO2.NEW")) << entry.path();
    return code;
  }

  // Makes an editor run that overwrites the copy with text and reports status as the editor's exit
  // status.
  static std::function<int(const std::string&)> write(std::string text, int status = 0) {
    return [text, status](const std::string& copy) {
      write_file(copy, text);
      return status;
    };
  }

  ScratchDir dir_;
  std::string path_;
  Log log_;
  std::string out_;
  std::vector<std::string> copies_, copy_texts_, questions_;
};

TEST_F(EditTest, ValidEditInstalledWithOwnerGroupAndMode) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(chown(path_.c_str(), geteuid(), 4242), 0);
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_EQ(edit({write(kValid2)}), 0) << out_;
  EXPECT_EQ(copy_texts_, std::vector<std::string>{kValid});
  EXPECT_EQ(read_file(path_), kValid2);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, 4242u);
  EXPECT_TRUE(questions_.empty());
  // The first line of output is the check's count summary for the installed text.
  EXPECT_EQ(out_.substr(0, out_.find('\n') + 1),
            "1 periodic entry, 0 AT entries, 0 lines refused, 0 warnings\n");
  EXPECT_NE(out_.find("QUEUE"), std::string::npos);
  EXPECT_TRUE(out_.ends_with("tavo2-check: installed " + path_ + "\n")) << out_;
}

// Answering no to "Edit again?" returns 1. The same inode and mtime show that the schedule was not
// even rewritten with its old text.
TEST_F(EditTest, RefusedEditAnsweredNoLeavesTheFile) {
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_EQ(edit({write(kRefused)}, {false}), 1);
  EXPECT_EQ(read_file(path_), kValid);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(questions_, std::vector<std::string>{"Edit again? (y/n) "});
  EXPECT_TRUE(out_.starts_with("ERROR: Invalid process visual (TALL) on line 1 of TAVO2.DAT\n"))
      << out_;
  EXPECT_TRUE(out_.ends_with("tavo2-check: " + path_ + " is left as it was\n")) << out_;
}

TEST_F(EditTest, EditAgainOpensTheRefusedVersion) {
  const std::string kBadHour = "0 25 * * * OS2 BG WIND /bin/true\n";
  // Two yes answers give three editor runs. Each reopened copy holds the previous refused text,
  // not the installed file.
  EXPECT_EQ(edit({write(kRefused), write(kBadHour), write(kValid2)}, {true, true}), 0) << out_;
  EXPECT_EQ(copy_texts_[1], kRefused);
  EXPECT_EQ(copy_texts_[2], kBadHour);
  EXPECT_EQ(read_file(path_), kValid2);
}

TEST_F(EditTest, UnchangedOrAbandonedReplacesNothing) {
  struct stat before, after;
  // before is taken once, so the final inode check covers all four edits.
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // Saved as it was: also after a refused round, what counts is the file.
  EXPECT_EQ(edit({write(kValid)}), 0);
  EXPECT_EQ(out_, "tavo2-check: no changes made\n");
  // A refused round followed by a save equal to the original still counts as no change, because
  // only the final text is compared.
  EXPECT_EQ(edit({write(kRefused), write(kValid)}, {true}), 0);
  EXPECT_TRUE(out_.ends_with("tavo2-check: no changes made\n"));
  // The editor fails, or the copy is gone.
  EXPECT_EQ(edit({write(kValid2, 1)}), 1);
  EXPECT_EQ(out_, "tavo2-check: the editor ended with status 1\ntavo2-check: " + path_ +
                      " is left as it was\n");
  // The editor deletes its copy and exits with 0, yet the edit fails with 1 because there is
  // nothing to install.
  EXPECT_EQ(edit({[](const std::string& copy) { return unlink(copy.c_str()); }}), 1);
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(path_), kValid);
}

TEST_F(EditTest, RefusesWhatTheDaemonWouldNotRead) {
  struct Case {
    std::function<void()> setup;
    std::string message;
  };
  const std::string uid = std::to_string(geteuid());
  // Each case makes the schedule or its directory unfit before the edit. The edit must refuse with
  // exactly that message and never open a copy.
  const Case cases[] = {
      {[&] { chmod(path_.c_str(), 0620); },
       path_ + ": other users may write to it (owner uid " + uid + ", mode 0620); it is not read"},
      {[&] { chown(path_.c_str(), 4321, static_cast<gid_t>(-1)); },
       path_ + ": it belongs to another user (owner uid 4321, mode 0644); remove " + path_ +
           ", which belongs to uid 4321; it is not read"},
      {[&] {
         unlink(path_.c_str());
         mkdir(path_.c_str(), 0700);
       },
       path_ + ": it is a directory; remove " + path_ + ", which belongs to uid " + uid +
           "; it is not read"},
      {[&] { chmod(dir_.path().c_str(), 0777); },
       "Other users may write to the directory " + dir_.path() + " (owner uid " + uid +
           ", mode 0777); TAVO2.DAT is not read from it"},
  };
  for (const Case& c : cases) {
    // Each case starts again from a plain 0644 file. Only one of rmdir and unlink applies,
    // depending on whether the case left a directory or a file.
    write_file(path_, kValid);
    chmod(path_.c_str(), 0644);
    c.setup();
    EXPECT_EQ(edit({}), 1);
    EXPECT_EQ(out_, "tavo2-check: " + c.message + "\n");
    EXPECT_TRUE(copies_.empty());
    // The directory goes back to 0700 so the next case is not refused for the open directory.
    chmod(dir_.path().c_str(), 0700);
    rmdir(path_.c_str());
    unlink(path_.c_str());
  }
}

TEST_F(EditTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  ASSERT_EQ(mkdir(dir_.file("real").c_str(), 0700), 0);
  write_file(dir_.file("real/TAVO2.DAT"), kValid);
  unlink(path_.c_str());
  ASSERT_EQ(symlink("real/TAVO2.DAT", path_.c_str()), 0);
  EXPECT_EQ(edit({write(kValid2)}), 0) << out_;
  struct stat st;
  // lstat looks at the link itself, which must still be a link. The new text lands in its target.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(dir_.file("real/TAVO2.DAT")), kValid2);
}

// While the editor is open the daemon appends a submitted job and removes a
// started one: the installed file has the user's change, the new job, and not
// the started one.
TEST_F(EditTest, DaemonChangesDuringTheEditAreCarriedOver) {
  // The schedule starts with kValid plus one AT line, which the daemon then starts and removes.
  write_file(path_, std::string(kValid) + "03.13.126 10:07 os2 bg wind /bin/started\n");
  const std::string submitted = "12.24.126 18:00 os2 bg wind /bin/true ";
  // While the editor is open, the daemon-style rewrite drops the started line and the submitted
  // line is appended. The user's copy still holds the started line. The install keeps the user's
  // kValid2, adds the submitted line with its trailing space, and drops the started line.
  EXPECT_EQ(edit({[&](const std::string& copy) {
              // The clean-up's rewrite, then the append, as the daemon makes them.
              EXPECT_EQ(rewrite(path_, kValid), 0);
              EXPECT_EQ(platform::append_line(path_, submitted).code, 0);
              write_file(copy, std::string(kValid2) + "03.13.126 10:07 os2 bg wind /bin/started\n");
              return 0;
            }}),
            0)
      << out_;
  EXPECT_EQ(read_file(path_), std::string(kValid2) + submitted + "\n");
  EXPECT_NE(out_.find("tavo2-check: 1 line added to " + path_ +
                      " during the edit kept at its end\n"
                      "tavo2-check: 1 AT line started during the edit and left out\n"),
            std::string::npos)
      << out_;
}

// The install waits for a writer that holds the lock (another process, as the
// daemon is), so a rewrite that began before it is never undone by it.
TEST_F(EditTest, InstallWaitsForTheWritersLock) {
  pid_t writer = -1;
  EXPECT_EQ(edit({[&](const std::string& copy) {
              write_file(copy, kValid2);
              platform::WriterLock lock;
              // Timeout 0 is used here. The lock is taken in the parent before fork.
              EXPECT_EQ(lock.acquire(writers_lock_file(path_), 0).code, 0);
              // The child shares the locked description: the lock is held until it
              // ends. Its rewrite starts from a reading made now and ends only after
              // the install has begun to wait.
              writer = fork();
              if (writer == 0) {
                const std::string text = read_file(path_);
                // The child reads kValid before the install and then sleeps so that the install is
                // already waiting on the lock. The expected kValid2 plus the child's line shows
                // that the install ran after the rewrite and carried the appended line.
                usleep(300 * 1000);
                // _exit ends the child without the parent's exit handlers. rewrite's code becomes
                // its exit status, so 0 means the rewrite worked.
                _exit(rewrite(path_, text + "12.24.126 18:00 os2 bg wind x \n"));
              }
              return 0;
            }}),
            0)
      << out_;
  int status = 0;
  // The child is reaped here. Its status must be 0, meaning its rewrite succeeded.
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path_), std::string(kValid2) + "12.24.126 18:00 os2 bg wind x \n");
}

TEST_F(EditTest, ChangeByAnotherProgramIsNotOverwritten) {
  const std::string theirs = "15 3 * * * OS2 BG WIND /bin/true\n@\n";
  // Another program replaces the schedule while the editor is open. Its change is above the
  // marker, so it cannot be carried over.
  auto other_edit = [&](const std::string& copy) {
    write_file(path_, theirs);
    write_file(copy, kValid2);
    return 0;
  };
  EXPECT_EQ(edit({other_edit}, {false}), 1);
  EXPECT_EQ(read_file(path_), theirs);
  EXPECT_NE(out_.find(path_ + " was changed by another program during the edit; your version is "
                              "not installed\n"),
            std::string::npos);

  // Edited again: the current file, with the refused version kept beside it.
  write_file(path_, kValid);
  // Cleared so that this call's copies start again at index 0.
  copies_.clear();
  copy_texts_.clear();
  std::string yours;
  EXPECT_EQ(edit({other_edit,
                  [&](const std::string& copy) {
                    // The second run opens the current file, theirs. The version refused in the
                    // first run lies beside it as copy + ".yours".
                    yours = read_file(copy + ".yours");
                    write_file(copy, theirs + "01.01.127 00:00 os2 bg wind /bin/true\n");
                    return 0;
                  }},
                 {true}),
            0)
      << out_;
  EXPECT_EQ(copy_texts_[1], theirs);
  EXPECT_EQ(yours, kValid2);
  EXPECT_EQ(read_file(path_), theirs + "01.01.127 00:00 os2 bg wind /bin/true\n");
}

}  // namespace
}  // namespace tavo2::check
