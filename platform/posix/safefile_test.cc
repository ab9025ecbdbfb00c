// The door's policy: how the schedule, the daemon's own files and the tools'
// files are opened, appended to, replaced and locked when other users may have
// planted names beside them.
#include "platform/safefile.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace platform {
namespace {

using tavo2_test::is_root;
using tavo2_test::kOtherUser;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::status_of;
using tavo2_test::write_file;

TEST(CheckDirectory, OnlyTheOwnerAndRootMayChangeIt) {
  struct Case {
    mode_t mode;
    bool other_owner;     // the directory belongs to another user (needs root)
    const char* problem;  // start of the refusal, or "" when trusted
  } cases[] = {
      {0700, false, ""},
      {0755, false, ""},
      {01777, false, ""},  // sticky: others add names, but cannot take ours
      {0775, false, "Other users may write to the directory "},
      {0757, false, "Other users may write to the directory "},
      {0755, true, "The directory "},
      {01777, true, "The directory "},
  };
  for (const Case& c : cases) {
    if (c.other_owner && !is_root())
      continue;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    const FileError e = check_directory(dir.path());
    const int rc = e.code;
    const std::string& problem = e.reason;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.problem[0] == '\0') {
      EXPECT_EQ(rc, 0) << mode << " " << problem;
      continue;
    }
    EXPECT_NE(rc, 0) << mode;
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    // The words name the directory, its owner and its mode.
    EXPECT_NE(problem.find(dir.path()), std::string::npos) << problem;
    EXPECT_NE(problem.find(std::string("mode ") + mode), std::string::npos) << problem;
    EXPECT_NE(problem.find("owner uid " + std::to_string(c.other_owner ? kOtherUser : geteuid())),
              std::string::npos)
        << problem;
  }
  // A link is judged as itself: whoever may change it could point it elsewhere.
  ScratchDir dir;
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(check_directory(dir.file("link")).reason,
            "The directory " + dir.file("link") + " is no directory to use: it is a symbolic link");
}

// Rewrites the schedule `path` as the daemon's clean-up does.
int rewrite(const std::string& path, const std::string& text, bool* created = nullptr) {
  ReplaceOptions options;
  options.keep_attributes = true;
  options.temp = "TAVO2.BAK";
  return replace_file(path, text, options, created).code;
}

TEST(ReadFile, RefusesWhatAnotherUserCouldHaveWritten) {
  ScratchDir dir;
  const std::string good = dir.file("good");
  write_file(good, "content\n");
  ASSERT_EQ(chmod(good.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool needs_root;
    const char* problem;  // part of the refusal; "" when opened; "-" when not there
  } cases[] = {
      {"plain",
       [](auto& p) {
         write_file(p, "x\n");
         chmod(p.c_str(), 0600);
       },
       false, ""},
      {"link", [&](auto& p) { symlink(good.c_str(), p.c_str()); }, false, ""},
      {"missing", [](auto&) {}, false, "-"},
      {"groupw",
       [](auto& p) {
         write_file(p, "x\n");
         chmod(p.c_str(), 0664);
       },
       false, "other users may write to it"},
      {"otherw",
       [](auto& p) {
         write_file(p, "x\n");
         chmod(p.c_str(), 0606);
       },
       false, "other users may write to it"},
      {"dir", [](auto& p) { mkdir(p.c_str(), 0700); }, false, "it is a directory"},
      {"fifo", [](auto& p) { mkfifo(p.c_str(), 0600); }, false, "it is a FIFO"},
      {"foreign",
       [](auto& p) {
         write_file(p, "x\n");
         chown(p.c_str(), kOtherUser, kOtherUser);
       },
       true, "belongs to another user (owner uid 65534"},
      {"foreignlink",
       [&](auto& p) {
         symlink(good.c_str(), p.c_str());
         lchown(p.c_str(), kOtherUser, kOtherUser);
       },
       true, "is a symbolic link of another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !is_root())
      continue;
    const std::string path = dir.file(c.name);
    c.make(path);
    std::string text;
    const FileError e = read_file(path, Trust::kChosen, &text);  // a FIFO must not block here
    const int rc = e.code;
    const std::string problem = e.code == EPERM ? e.reason : "";
    // Into a FileText the same.
    FileText text_too;
    const FileError e_too = read_file(path, Trust::kChosen, &text_too);
    EXPECT_EQ(e_too.code, rc) << c.name;
    EXPECT_EQ(e_too.reason, e.reason) << c.name;
    if (c.problem[0] == '\0') {
      EXPECT_EQ(rc, 0) << c.name << ": " << problem;
      EXPECT_EQ(problem, "");
      EXPECT_EQ(text, read_file(path)) << c.name;
      EXPECT_EQ(text_too.view(), text) << c.name;
      continue;
    }
    EXPECT_NE(rc, 0) << c.name;
    if (c.problem[0] == '-') {
      EXPECT_EQ(problem, "") << c.name;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    }
  }
}

TEST(AppendLine, AddsTheMissingLineEndOfTheLastLine) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  write_file(path, "a\nb");
  EXPECT_EQ(append_line(path, "c d ").code, 0);
  EXPECT_EQ(append_line(path, "e").code, 0);
  EXPECT_EQ(read_file(path), "a\nb\nc d \ne\n");
  write_file(path, "");
  EXPECT_EQ(append_line(path, "first").code, 0);
  EXPECT_EQ(read_file(path), "first\n");
  EXPECT_NE(append_line(dir.file("missing"), "x").code, 0);
  EXPECT_FALSE(tavo2_test::file_exists(dir.file("missing")));
}

TEST(AppendLine, AShortWriteIsCutBack) {
  // A file size limit makes the kernel write only the part of the line that fits,
  // as a full disk does: the file must go back to what it was.
  ScratchDir dir;
  const std::string path = dir.file("f");
  const std::string before = "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a";
  write_file(path, before);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {before.size() + 20, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int rc = append_line(path, "03.13.126 10:08 os2 bg wind /bin/sh job.sh --dry-run ").code;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  EXPECT_EQ(rc, ENOSPC);  // a short write counts as a full disk
  EXPECT_EQ(read_file(path), before);
}

class WriteReplacingTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("TAVO2.DAT");
    write_file(path_, "old\n");
  }
  // The names in `dir` that a new version was written under and left.
  static std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      if (name.rfind("TAVO2.BAK.", 0) == 0)
        names.push_back(name);
    }
    return names;
  }
  ScratchDir dir_;
  std::string path_;
};

TEST_F(WriteReplacingTest, KeepsOwnerGroupAndModeAndLeavesNoBackup) {
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  if (is_root()) {
    ASSERT_EQ(chown(path_.c_str(), 0, kOtherUser), 0);  // a group that may read it
  }
  const struct stat before = status_of(path_);
  ASSERT_EQ(rewrite(path_, "new\n"), 0);
  const struct stat after = status_of(path_);
  EXPECT_EQ(read_file(path_), "new\n");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_FALSE(tavo2_test::file_exists(dir_.file("TAVO2.BAK")));
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

TEST_F(WriteReplacingTest, ASymbolicLinkStaysALinkAndItsTargetIsRewritten) {
  ScratchDir elsewhere;
  const std::string target = elsewhere.file("schedule");
  write_file(target, "old\n");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_EQ(rewrite(path_, "new\n"), 0);
  EXPECT_TRUE(S_ISLNK(status_of(path_).st_mode));
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(leftovers(elsewhere.path()), std::vector<std::string>{});
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

// The new version's name is not the plain one, so a name planted there is
// neither written through nor in the way; it is left as it is.
TEST_F(WriteReplacingTest, APlantedBackupIsNeverWrittenThrough) {
  ScratchDir victims;
  const std::string victim = victims.file("victim");
  write_file(victim, "precious\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const struct stat victim_before = status_of(victim);
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
  } plants[] = {
      {"a file",
       [](auto& p) {
         write_file(p, "planted\n");
         chmod(p.c_str(), 0666);
       }},
      {"a link", [&](auto& p) { symlink(victim.c_str(), p.c_str()); }},
      {"a hard link", [&](auto& p) { link(victim.c_str(), p.c_str()); }},
      {"a dangling link", [&](auto& p) { symlink(victims.file("new").c_str(), p.c_str()); }},
  };
  for (const Plant& plant : plants) {
    const std::string backup = dir_.file("TAVO2.BAK");
    plant.make(backup);
    if (is_root() && status_of(backup).st_ino != victim_before.st_ino) {
      lchown(backup.c_str(), kOtherUser, kOtherUser);  // planted by another user
    }
    ASSERT_EQ(rewrite(path_, std::string("new for ") + plant.what + "\n"), 0) << plant.what;
    EXPECT_EQ(read_file(path_), std::string("new for ") + plant.what + "\n");
    const struct stat st = status_of(path_);
    EXPECT_EQ(st.st_uid, geteuid()) << plant.what;
    EXPECT_EQ(st.st_nlink, 1u) << plant.what;
    EXPECT_EQ(read_file(victim), "precious\n") << plant.what;
    const struct stat victim_after = status_of(victim);
    EXPECT_EQ(victim_after.st_mode, victim_before.st_mode) << plant.what;
    EXPECT_EQ(victim_after.st_uid, victim_before.st_uid) << plant.what;
    EXPECT_FALSE(tavo2_test::file_exists(victims.file("new"))) << plant.what;
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{}) << plant.what;
    ASSERT_EQ(unlink(backup.c_str()), 0) << plant.what;  // the plant stayed where it was
  }
}

TEST_F(WriteReplacingTest, AFailureLeavesTheOldFileAndNoNewOne) {
  bool created = true;
  EXPECT_NE(rewrite(dir_.file("missing"), "new\n", &created), 0);
  EXPECT_FALSE(created);
  EXPECT_FALSE(tavo2_test::file_exists(dir_.file("missing")));
  if (is_root()) {
    // A file that is a mount point cannot be renamed over: the new version is
    // written, then removed again.
    if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount a file: " << strerror(errno);
    const int rc = rewrite(path_, "new\n", &created);
    umount2(path_.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, EBUSY);
    EXPECT_TRUE(created);
  } else {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    const int rc = rewrite(path_, "new\n", &created);
    chmod(dir_.path().c_str(), 0700);
    EXPECT_EQ(rc, EACCES);
    EXPECT_FALSE(created);
  }
  EXPECT_EQ(read_file(path_), "old\n");
  EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
}

// The daemon's own small files are written whole, owner-only, and what stood
// under their name (a link planted there, an older version of another mode) is
// replaced, never written through.
TEST(ReplaceFile, OwnerOnlyWholeAndNeverThroughALink) {
  ScratchDir dir;
  const std::string name = dir.file("TAVO2.STA");
  ASSERT_EQ(replace_file(name, "one\n", {}).code, 0);
  EXPECT_EQ(read_file(name), "one\n");
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  write_file(dir.file("victim"), "keep\n");
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("victim").c_str(), name.c_str()), 0);
  ASSERT_EQ(replace_file(name, "two\n", {}).code, 0);
  EXPECT_EQ(read_file(dir.file("victim")), "keep\n");
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(name), "two\n");
  // No new version is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  // In a directory that cannot be written: an error, the old file as it was.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    EXPECT_EQ(replace_file(name, "three\n", {}).code, EACCES);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(read_file(name), "two\n");
  }
}

TEST(AppendOwnFile, CreatesOwnerOnlyAndAppendsToTheProcesssOwnFileOnly) {
  ScratchDir dir;
  const std::string victim = dir.file("victim");
  write_file(victim, "precious\n");
  const std::string log = dir.file("TAVO2.LOG");
  const mode_t saved_umask = umask(0);          // the mode does not rely on the umask
  FileError e = append_own_file(log, "one\n");  // created when missing
  umask(saved_umask);
  ASSERT_FALSE(e) << e.reason;
  EXPECT_EQ(status_of(log).st_mode & 07777, 0600u);
  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(chmod(log.c_str(), 0640), 0);
  e = append_own_file(log, "two\n");
  ASSERT_FALSE(e) << e.reason;
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_EQ(status_of(log).st_mode & 07777, 0640u);

  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string problem;  // "<uid>" stands for the other user's id
    bool needs_root;
  } plants[] = {
      {"a link", [&](auto& p) { symlink(victim.c_str(), p.c_str()); }, "it is a symbolic link",
       false},
      {"a hard link", [&](auto& p) { link(victim.c_str(), p.c_str()); }, "it has 2 hard links",
       false},
      {"a FIFO", [](auto& p) { mkfifo(p.c_str(), 0666); },  // must not block
       "it is a FIFO", false},
      {"another user's file",
       [](auto& p) {
         write_file(p, "theirs\n");
         chmod(p.c_str(), 0644);
         chown(p.c_str(), kOtherUser, kOtherUser);
       },
       "it belongs to another user (owner uid 65534, mode 0644)", true},
  };
  for (const Plant& plant : plants) {
    if (plant.needs_root && !is_root())
      continue;
    const std::string name = dir.file(std::string("planted ") + plant.what);
    plant.make(name);
    e = append_own_file(name, "x\n");
    EXPECT_EQ(e.code, EPERM) << plant.what;
    EXPECT_EQ(e.reason, plant.problem) << plant.what;
  }
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(dir.file("planted another user's file")), is_root() ? "theirs\n" : "");
}

TEST(ReadOwnFile, ReadsOnlyWhatNoOtherUserCouldHaveWritten) {
  ScratchDir dir;
  const std::string record = dir.file("record");
  std::string text;
  FileError e = read_file(record, Trust::kOwn, &text);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.reason, "No such file or directory");
  EXPECT_FALSE(e.refused());
  EXPECT_FALSE(tavo2_test::file_exists(record));  // never created for reading

  write_file(record, "mine\n");
  ASSERT_EQ(chmod(record.c_str(), 0644), 0);
  e = read_file(record, Trust::kOwn, &text);
  ASSERT_FALSE(e) << e.reason;
  EXPECT_EQ(text, "mine\n");

  ASSERT_EQ(chmod(record.c_str(), 0664), 0);
  char expected[64];
  snprintf(expected, sizeof expected, "other users may write to it (owner uid %d, mode 0664)",
           static_cast<int>(geteuid()));
  e = read_file(record, Trust::kOwn, &text);
  EXPECT_EQ(e.code, EPERM);
  EXPECT_EQ(e.reason, expected);
  EXPECT_EQ(e.remedy(record), "");  // its owner's to mend
  // A name that stands in the way is named with what to do.
  ASSERT_EQ(unlink(record.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), record.c_str()), 0);
  e = read_file(record, Trust::kOwn, &text);
  EXPECT_EQ(e.reason, "it is a symbolic link");
  EXPECT_EQ(e.remedy(record),
            "remove " + record + ", which belongs to uid " + std::to_string(geteuid()));
}

TEST(WriterLock, HoldersExcludeEachOtherAlsoInOneProcess) {
  ScratchDir dir;
  const std::string name = dir.file("TAVO2.WLK");
  WriterLock first, second;
  ASSERT_EQ(first.acquire(name, 0).code, 0);
  EXPECT_TRUE(first.held());
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(second.acquire(name, 50).code, EAGAIN);
  EXPECT_FALSE(second.held());
  // Another process sees it held too.
  pid_t child = fork();
  if (child == 0) {
    WriterLock other;
    _exit(other.acquire(name, 0).code == EAGAIN ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // Released by release(), by a move over it, and by the end of the object.
  first.release();
  ASSERT_EQ(second.acquire(name, 0).code, 0);
  second = WriterLock();
  {
    WriterLock scoped;
    ASSERT_EQ(scoped.acquire(name, 0).code, 0);
  }
  EXPECT_EQ(first.acquire(name, 0).code, 0);
}

TEST(WriterLock, AFileOthersCouldOpenIsRefusedAndLeftAlone) {
  ScratchDir dir;
  const std::string other = dir.file("other");
  write_file(other, "x");
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string problem;
  } plants[] = {
      {"readable by others",
       [](auto& p) {
         write_file(p, "");
         chmod(p.c_str(), 0644);
       },
       "other users may open it (owner uid " + std::to_string(geteuid()) + ", mode 0644)"},
      {"another user's",
       [](auto& p) {
         write_file(p, "");
         chmod(p.c_str(), 0600);
         chown(p.c_str(), 4321, 4321);
       },
       "it belongs to another user (owner uid 4321, mode 0600)"},
      {"a symbolic link", [&](auto& p) { symlink(other.c_str(), p.c_str()); },
       "it is a symbolic link"},
      {"a hard link",
       [&](auto& p) {
         chmod(other.c_str(), 0600);
         link(other.c_str(), p.c_str());
       },
       "it has 2 hard links"},
      {"a FIFO", [](auto& p) { mkfifo(p.c_str(), 0600); }, "it is a FIFO"},
  };
  for (const Plant& plant : plants) {
    const std::string name = dir.file(std::string("planted ") + plant.what);
    plant.make(name);
    struct stat before, after;
    ASSERT_EQ(lstat(name.c_str(), &before), 0) << plant.what;
    WriterLock lock;
    const FileError e = lock.acquire(name, 0);
    EXPECT_EQ(e.code, EPERM) << plant.what;
    EXPECT_EQ(e.reason, plant.problem);
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << plant.what;
    EXPECT_EQ(after.st_uid, before.st_uid) << plant.what;
  }
  EXPECT_EQ(read_file(other), "x");
}

TEST(PrivateDirectory, MadeForTheUserAloneAndRemovedWhole) {
  ScratchDir outside;
  write_file(outside.file("kept"), "kept");
  int err = -1;
  const std::string dir = make_private_directory("tavo2-test-private.", &err);
  ASSERT_FALSE(dir.empty()) << err;
  EXPECT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string copy = dir + "/TAVO2.DAT";
  ASSERT_FALSE(write_into_directory(dir, "TAVO2.DAT", "text\n", 0600));
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(copy), "text\n");
  // A name already there is replaced, a link never written through.
  ASSERT_EQ(symlink(outside.file("kept").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_FALSE(write_into_directory(dir, "link", "new\n", 0600));
  EXPECT_EQ(read_file(dir + "/link"), "new\n");
  ASSERT_EQ(symlink(outside.file("kept").c_str(), (dir + "/link2").c_str()), 0);
  write_file(dir + "/TAVO2.DAT~", "an editor's backup");

  EXPECT_EQ(remove_private_directory(dir), 0);
  EXPECT_FALSE(tavo2_test::file_exists(dir));
  EXPECT_EQ(read_file(outside.file("kept")), "kept");
}

// Where a name lies decides whether an existing one may be opened: a directory
// others may change without the sticky bit, or another user's, is refused for
// every open; a sticky one is not. A replacement opens nothing that stood there,
// so it goes ahead in any directory it can write to.
TEST(Door, TheDirectoryDecidesWhetherAnExistingNameIsOpened) {
  struct Case {
    mode_t mode;
    bool foreign;      // the directory is another user's (needs root)
    const char* open;  // start of the reason an open is refused; "" when it is opened
  } cases[] = {
      {0700, false, ""},
      {01777, false, ""},
      {0777, false, "it lies in the directory "},
      {0775, false, "it lies in the directory "},
      {0755, true, "it lies in the directory "},
  };
  for (const Case& c : cases) {
    if (c.foreign && !is_root())
      continue;
    ScratchDir dir;
    const std::string name = dir.file("TAVO2.RUNS");
    write_file(name, "old\n");
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    std::string text;
    const FileError read = read_file(name, Trust::kOwn, &text);
    const FileError append = append_own_file(name, "more\n");
    WriterLock lock;
    const FileError locked = lock.acquire(name, 0);
    for (const FileError* e : {&read, &append, &locked}) {
      if (c.open[0] == '\0') {
        EXPECT_FALSE(*e) << std::oct << c.mode << ": " << e->reason;
      } else {
        EXPECT_EQ(e->code, EPERM) << std::oct << c.mode;
        EXPECT_EQ(e->reason.rfind(c.open + dir.path(), 0), 0u) << e->reason;
        EXPECT_FALSE(e->refused());  // nothing under the name to remove
      }
    }
    lock.release();
    EXPECT_FALSE(replace_file(name, "new\n", {})) << std::oct << c.mode;
    EXPECT_EQ(read_file(name), "new\n");
  }
}

// A replacement is a fresh file of the process's user with the mode and group it
// asks for, whatever stood under the name; with `keep_attributes` (the schedule)
// the old file's owner, group and mode, and a link of the process's user leads to
// the file that is replaced, while one of another user is refused.
TEST(Door, AReplacementIsAFreshFileWhateverStoodThere) {
  ScratchDir dir, victims;
  const std::string victim = victims.file("victim");
  write_file(victim, "precious\n");
  const std::string name = dir.file("tavo2.prom");
  struct Plant {
    const char* what;
    std::function<int(const std::string&)> make;
  } plants[] = {
      {"nothing", [](auto&) { return 0; }},
      {"a link", [&](auto& p) { return symlink(victim.c_str(), p.c_str()); }},
      {"a hard link", [&](auto& p) { return link(victim.c_str(), p.c_str()); }},
      {"a FIFO", [](auto& p) { return mkfifo(p.c_str(), 0666); }},
      {"a file others may write",
       [](auto& p) {
         write_file(p, "x");
         return chmod(p.c_str(), 0666);
       }},
  };
  ReplaceOptions options;
  options.mode = 0640;
  options.group = static_cast<long>(getegid());
  for (const Plant& plant : plants) {
    unlink(name.c_str());
    ASSERT_EQ(plant.make(name), 0) << plant.what;
    const FileError e = replace_file(name, "metrics\n", options);
    ASSERT_FALSE(e) << plant.what << ": " << e.reason;
    const struct stat st = status_of(name);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << plant.what;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << plant.what;
    EXPECT_EQ(st.st_uid, geteuid()) << plant.what;
    EXPECT_EQ(st.st_nlink, 1u) << plant.what;
    EXPECT_EQ(read_file(name), "metrics\n");
    EXPECT_EQ(read_file(victim), "precious\n") << plant.what;
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tavo2.prom"});  // no fresh name left

  if (is_root()) {
    // The schedule behind another user's link is neither read nor replaced.
    const std::string schedule = dir.file("TAVO2.DAT");
    ASSERT_EQ(symlink(victim.c_str(), schedule.c_str()), 0);
    ASSERT_EQ(lchown(schedule.c_str(), kOtherUser, kOtherUser), 0);
    ReplaceOptions keep;
    keep.keep_attributes = true;
    const FileError e = replace_file(schedule, "new\n", keep);
    EXPECT_EQ(e.code, EPERM);
    EXPECT_EQ(e.remedy(schedule), "remove " + schedule + ", which belongs to uid 65534");
    EXPECT_EQ(read_file(victim), "precious\n");
  }
}

// The schedule may have a second hard link in a directory only its owner
// changes, not in one where others may add names (they could have made it); the
// one-shot record may have one anywhere (it is read, and replaced).
TEST(Door, HardLinksAreAllowedWhereNobodyElseCouldHaveMadeThem) {
  for (const mode_t mode : {0700, 01777}) {
    ScratchDir dir;
    const std::string name = dir.file("file");
    write_file(name, "text\n");
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    ASSERT_EQ(link(name.c_str(), dir.file("second").c_str()), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
    std::string text;
    unsigned long links = 0;
    EXPECT_EQ(read_file(name, Trust::kChosen, &text).code, mode == 0700 ? 0 : EPERM);
    EXPECT_EQ(read_file(name, Trust::kOwn, &text).reason, "it has 2 hard links");
    EXPECT_FALSE(read_file(name, Trust::kOwnLinked, &text, &links));
    EXPECT_EQ(links, 2u);
    EXPECT_EQ(text, "text\n");
  }
}

// A private directory beside the schedule (for the job scripts of one-shot
// jobs): made owner-only, refused when it is a link, another user's or open to
// others; files go into it under fresh names and are read back and removed
// through the directory opened without following a link.
TEST(Door, APrivateDirectoryAndTheFilesInIt) {
  ScratchDir dir, elsewhere;
  const std::string jobs = dir.file("TAVO2.JOBS");
  long owner = -1;
  ASSERT_FALSE(make_directory(jobs, 0700, &owner, true));
  EXPECT_EQ(owner, static_cast<long>(geteuid()));
  EXPECT_EQ(status_of(jobs).st_mode & 07777, 0700u);
  ASSERT_FALSE(make_directory(jobs, 0700, &owner, true));  // there already: used
  ASSERT_FALSE(write_into_directory(jobs, "job1", "#!/bin/sh\ntrue\n", 0700, true));
  EXPECT_EQ(status_of(jobs + "/job1").st_mode & 07777, 0700u);
  std::string text;
  ASSERT_FALSE(read_from_directory(jobs, "job1", &text));
  EXPECT_EQ(text, "#!/bin/sh\ntrue\n");
  EXPECT_EQ(write_into_directory(jobs, "../escape", "x", 0600).code, EINVAL);
  ASSERT_FALSE(remove_from_directory(jobs, "job1"));
  EXPECT_FALSE(tavo2_test::file_exists(jobs + "/job1"));
  EXPECT_FALSE(remove_from_directory(jobs, "job1"));  // gone already: no error

  ASSERT_EQ(chmod(jobs.c_str(), 0750), 0);
  EXPECT_EQ(make_directory(jobs, 0700, &owner, true).reason.rfind("other users may use it", 0), 0u);
  const std::string linked = dir.file("linked");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), linked.c_str()), 0);
  EXPECT_EQ(make_directory(linked, 0700, &owner, true).reason, "it is a symbolic link");
  EXPECT_EQ(write_into_directory(linked, "job", "x", 0600).reason, "it is a symbolic link");
  EXPECT_EQ(create_in_directory(linked, "job", "x", 0600).reason, "it is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// A job's script is created under its own name, whole, and never through what
// stands there: a file or a link of that name is left as it is.
TEST(Door, AScriptIsCreatedNeverWrittenThrough) {
  ScratchDir dir, elsewhere;
  const std::string jobs = dir.file("TAVO2.JOBS");
  ASSERT_FALSE(make_directory(jobs, 0700, nullptr, true));
  ASSERT_FALSE(create_in_directory(jobs, "job1", "#!/bin/sh\ntrue\n", 0600));
  EXPECT_EQ(status_of(jobs + "/job1").st_mode & 07777, 0600u);
  std::string text;
  ASSERT_FALSE(read_from_directory(jobs, "job1", &text));
  EXPECT_EQ(text, "#!/bin/sh\ntrue\n");
  EXPECT_EQ(create_in_directory(jobs, "job1", "other", 0600).code, EEXIST);
  ASSERT_FALSE(read_from_directory(jobs, "job1", &text));
  EXPECT_EQ(text, "#!/bin/sh\ntrue\n");
  const std::string target = elsewhere.file("target");
  ASSERT_EQ(symlink(target.c_str(), (jobs + "/planted").c_str()), 0);
  EXPECT_EQ(create_in_directory(jobs, "planted", "x", 0600).code, EEXIST);
  EXPECT_FALSE(tavo2_test::file_exists(target));
  EXPECT_EQ(create_in_directory(jobs, "../escape", "x", 0600).code, EINVAL);
}

}  // namespace
}  // namespace platform
