// The file service's safety rules: which places are trusted, and how the schedule
// and the log are opened, appended to and rewritten when other users may have
// planted names beside them.
#include "platform/files.h"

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

using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

constexpr uid_t kOtherUser = 65534;

bool is_root() {
  return geteuid() == 0;
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TrustedDirectory, OnlyTheOwnerAndRootMayChangeIt) {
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
    std::string problem;
    int rc = check_trusted_directory(dir.path(), &problem);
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
}

TEST(ReadTrustedFile, RefusesWhatAnotherUserCouldHaveWritten) {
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
       false, "Other users may write to "},
      {"otherw",
       [](auto& p) {
         write_file(p, "x\n");
         chmod(p.c_str(), 0606);
       },
       false, "Other users may write to "},
      {"dir", [](auto& p) { mkdir(p.c_str(), 0700); }, false, "is not a regular file"},
      {"fifo", [](auto& p) { mkfifo(p.c_str(), 0600); }, false, "is not a regular file"},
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
    std::string problem = "stale", text;
    int rc = read_trusted_file(path.c_str(), &text, &problem);  // a FIFO must not block here
    // Into a FileText the same.
    std::string problem_too = "stale";
    FileText text_too;
    EXPECT_EQ(read_trusted_file(path.c_str(), &text_too, &problem_too), rc) << c.name;
    EXPECT_EQ(problem_too, problem) << c.name;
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
      EXPECT_EQ(problem.rfind(path, 0) == 0 || problem.find(" " + path) != std::string::npos, true)
          << problem;
    }
  }
}

// A file's text stays as it was read, whatever then happens to the file (a large
// one is held as a copy of its pages, which must be the process's own: a page
// still shared with the file would show a later write, or fault once the file is
// cut short), ends in a NUL, and keeps its place when the value moves.
TEST(FileText, StaysAsReadWhateverHappensToTheFile) {
  ScratchDir dir;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{256 * 1024 - 1}, 256 * page, 256 * page + 7}) {
    std::string content;
    for (std::size_t i = 0; content.size() < size; ++i) content += std::to_string(i) + " x\n";
    content.resize(size);
    const std::string path = dir.file("text" + std::to_string(size));
    write_file(path, content);
    chmod(path.c_str(), 0600);
    FileText text;
    std::string problem;
    ASSERT_EQ(read_trusted_file(path.c_str(), &text, &problem), 0) << problem;
    ASSERT_EQ(text.view(), content) << size;
    EXPECT_EQ(text.data()[text.size()], '\0') << size;
    text.data()[0] = '#';  // the holder may change it
    // Written over, then cut short.
    write_file(path, std::string(size, 'y'));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    const char* where = text.data();
    FileText moved = std::move(text);
    EXPECT_EQ(moved.data(), where) << size;
    EXPECT_EQ(text.size(), 0u);
    std::string changed = content;
    changed[0] = '#';
    EXPECT_EQ(moved.view(), changed) << size;
    moved.cut(10);
    EXPECT_EQ(moved.view(), changed.substr(0, 10)) << size;
    EXPECT_EQ(moved.data()[10], '\0') << size;
  }
}

TEST(AppendLine, AddsTheMissingLineEndOfTheLastLine) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  write_file(path, "a\nb");
  EXPECT_EQ(append_line(path.c_str(), "c d "), 0);
  EXPECT_EQ(append_line(path.c_str(), "e"), 0);
  EXPECT_EQ(read_file(path), "a\nb\nc d \ne\n");
  write_file(path, "");
  EXPECT_EQ(append_line(path.c_str(), "first"), 0);
  EXPECT_EQ(read_file(path), "first\n");
  EXPECT_NE(append_line(dir.file("missing").c_str(), "x"), 0);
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
  int rc = append_line(path.c_str(), "03.13.126 10:08 os2 bg wind /bin/sh job.sh --dry-run ");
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
    ASSERT_EQ(chown(path_.c_str(), kOtherUser, kOtherUser), 0);
  }
  const struct stat before = status_of(path_);
  ASSERT_EQ(write_replacing(path_.c_str(), dir_.file("TAVO2.BAK").c_str(), "new\n"), 0);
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
  ASSERT_EQ(write_replacing(path_.c_str(), dir_.file("TAVO2.BAK").c_str(), "new\n"), 0);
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
    ASSERT_EQ(write_replacing(path_.c_str(), dir_.file("TAVO2.BAK").c_str(),
                              std::string("new for ") + plant.what + "\n"),
              0)
        << plant.what;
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
  EXPECT_NE(write_replacing(dir_.file("missing").c_str(), dir_.file("TAVO2.BAK").c_str(), "new\n",
                            &created),
            0);
  EXPECT_FALSE(created);
  EXPECT_FALSE(tavo2_test::file_exists(dir_.file("missing")));
  if (is_root()) {
    // A file that is a mount point cannot be renamed over: the new version is
    // written, then removed again.
    if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "cannot bind-mount a file: " << strerror(errno);
    const int rc =
        write_replacing(path_.c_str(), dir_.file("TAVO2.BAK").c_str(), "new\n", &created);
    umount2(path_.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, EBUSY);
    EXPECT_TRUE(created);
  } else {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
    const int rc =
        write_replacing(path_.c_str(), dir_.file("TAVO2.BAK").c_str(), "new\n", &created);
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
TEST(WritePrivateFile, OwnerOnlyWholeAndNeverThroughALink) {
  ScratchDir dir;
  const std::string name = dir.file("TAVO2.STA");
  ASSERT_EQ(write_private_file(name, "one\n"), 0);
  EXPECT_EQ(read_file(name), "one\n");
  struct stat st;
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  write_file(dir.file("victim"), "keep\n");
  ASSERT_EQ(unlink(name.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("victim").c_str(), name.c_str()), 0);
  ASSERT_EQ(write_private_file(name, "two\n"), 0);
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
    EXPECT_EQ(write_private_file(name, "three\n"), EACCES);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    EXPECT_EQ(read_file(name), "two\n");
  }
}

TEST(OpenOwnedFile, CreatesOwnerOnlyAndAppendsToTheProcesssOwnFileOnly) {
  ScratchDir dir;
  const std::string victim = dir.file("victim");
  write_file(victim, "precious\n");
  const std::string log = dir.file("TAVO2.LOG");
  std::string problem;

  const mode_t saved_umask = umask(0);  // the mode does not rely on the umask
  FILE* f = open_owned_file(log, OwnedFileMode::kAppend, &problem);  // created when missing
  umask(saved_umask);
  ASSERT_NE(f, nullptr) << problem;
  fputs("one\n", f);
  fclose(f);
  EXPECT_EQ(status_of(log).st_mode & 07777, 0600u);
  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(chmod(log.c_str(), 0640), 0);
  f = open_owned_file(log, OwnedFileMode::kAppend, &problem);
  ASSERT_NE(f, nullptr) << problem;
  fputs("two\n", f);
  fclose(f);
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
       "it is not a regular file", false},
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
    f = open_owned_file(name, OwnedFileMode::kAppend, &problem);
    EXPECT_EQ(f, nullptr) << plant.what;
    EXPECT_EQ(problem, plant.problem) << plant.what;
    if (f != nullptr)
      fclose(f);
  }
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(dir.file("planted another user's file")), is_root() ? "theirs\n" : "");
}

TEST(OpenOwnedFile, ReadsOnlyWhatNoOtherUserCouldHaveWritten) {
  ScratchDir dir;
  const std::string record = dir.file("record");
  std::string problem;
  EXPECT_EQ(open_owned_file(record, OwnedFileMode::kRead, &problem), nullptr);
  EXPECT_EQ(problem, "No such file or directory");
  EXPECT_FALSE(tavo2_test::file_exists(record));  // never created for reading

  write_file(record, "mine\n");
  ASSERT_EQ(chmod(record.c_str(), 0644), 0);
  FILE* f = open_owned_file(record, OwnedFileMode::kRead, &problem);
  ASSERT_NE(f, nullptr) << problem;
  char line[16] = "";
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "mine\n");
  fclose(f);

  ASSERT_EQ(chmod(record.c_str(), 0664), 0);
  char expected[64];
  snprintf(expected, sizeof expected, "other users may write to it (owner uid %d, mode 0664)",
           static_cast<int>(geteuid()));
  EXPECT_EQ(open_owned_file(record, OwnedFileMode::kRead, &problem), nullptr);
  EXPECT_EQ(problem, expected);
}

TEST(WriterLock, HoldersExcludeEachOtherAlsoInOneProcess) {
  ScratchDir dir;
  const std::string name = dir.file("TAVO2.WLK");
  std::string problem;
  WriterLock first, second;
  ASSERT_EQ(first.acquire(name.c_str(), 0, &problem), 0);
  EXPECT_TRUE(first.held());
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(second.acquire(name.c_str(), 50, &problem), EAGAIN);
  EXPECT_FALSE(second.held());
  // Another process sees it held too.
  pid_t child = fork();
  if (child == 0) {
    WriterLock other;
    std::string problem;
    _exit(other.acquire(name.c_str(), 0, &problem) == EAGAIN ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  // Released by release(), by a move over it, and by the end of the object.
  first.release();
  ASSERT_EQ(second.acquire(name.c_str(), 0, &problem), 0);
  second = WriterLock();
  {
    WriterLock scoped;
    ASSERT_EQ(scoped.acquire(name.c_str(), 0, &problem), 0);
  }
  EXPECT_EQ(first.acquire(name.c_str(), 0, &problem), 0);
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
      {"a FIFO", [](auto& p) { mkfifo(p.c_str(), 0600); }, "it is not a regular file"},
  };
  for (const Plant& plant : plants) {
    const std::string name = dir.file(std::string("planted ") + plant.what);
    plant.make(name);
    struct stat before, after;
    ASSERT_EQ(lstat(name.c_str(), &before), 0) << plant.what;
    WriterLock lock;
    std::string problem;
    EXPECT_EQ(lock.acquire(name.c_str(), 0, &problem), EPERM) << plant.what;
    EXPECT_EQ(problem, plant.problem);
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
  ASSERT_EQ(write_new_file(copy.c_str(), "text\n"), 0);
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(copy), "text\n");
  // A name already there is replaced, a link never written through.
  ASSERT_EQ(symlink(outside.file("kept").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(write_new_file((dir + "/link").c_str(), "new\n"), 0);
  EXPECT_EQ(read_file(dir + "/link"), "new\n");
  ASSERT_EQ(symlink(outside.file("kept").c_str(), (dir + "/link2").c_str()), 0);
  write_file(dir + "/TAVO2.DAT~", "an editor's backup");

  EXPECT_EQ(remove_private_directory(dir), 0);
  EXPECT_FALSE(tavo2_test::file_exists(dir));
  EXPECT_EQ(read_file(outside.file("kept")), "kept");
}

}  // namespace
}  // namespace platform
