// The lock that keeps a second daemon off a schedule.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace platform {
namespace {

using tavo2_test::read_file;
using tavo2_test::ScratchDir;

// Another process finds the lock taken and learns who holds it; once the holder
// has ended, however it ended, the lock is free.
TEST(LockFile, HeldForTheProcessAndFreedByItsEnd) {
  ScratchDir dir;
  const std::string lock = dir.file("TAVO2.LCK");
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    long holder = -1;
    std::string problem;
    if (hold_lock_file(lock.c_str(), &holder, &problem) != 0)
      _exit(1);
    pause();  // until killed
    _exit(2);
  }
  for (int i = 0; i < 500 && read_file(lock) != std::to_string(first) + "\n"; ++i) usleep(10000);
  ASSERT_EQ(read_file(lock), std::to_string(first) + "\n");

  pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    long holder = -1;
    std::string problem;
    int rc = hold_lock_file(lock.c_str(), &holder, &problem);
    _exit(rc == EAGAIN && holder == first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  kill(first, SIGKILL);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  long holder = -1;
  std::string problem;
  EXPECT_EQ(hold_lock_file(lock.c_str(), &holder, &problem), 0);
  EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
}

// The lock is held through a descriptor open for reading only: the daemon keeps
// nothing open for writing that would keep its file system from being turned
// read-only. Another process is still kept out, and learns who holds it.
TEST(LockFile, HeldThroughADescriptorForReadingOnly) {
  ScratchDir dir;
  const std::string lock = dir.file("TAVO2.LCK");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long holder = -1;
    std::string problem;
    if (hold_lock_file(lock.c_str(), &holder, &problem) != 0)
      _exit(1);
    // Every descriptor of the lock file: its access mode.
    std::string modes;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) != lock)
        continue;
      const int fd = std::stoi(e.path().filename());
      modes += (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? "r" : "w";
    }
    if (write(ready[1], modes.data(), modes.size()) != static_cast<ssize_t>(modes.size()))
      _exit(1);
    close(ready[1]);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char modes[16] = "";
  ASSERT_GE(read(ready[0], modes, sizeof modes - 1), 0);
  close(ready[0]);
  EXPECT_STREQ(modes, "r");
  long holder = -1;
  std::string problem;
  EXPECT_EQ(hold_lock_file(lock.c_str(), &holder, &problem), EAGAIN);
  EXPECT_EQ(holder, child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(hold_lock_file(lock.c_str(), &holder, &problem), 0);
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Holds a read lock on `path` in a child process (as user 65534 when `as_other`)
// until the child is killed. Returns its id, or -1.
pid_t hold_read_lock(const std::string& path, bool as_other) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t child = fork();
  if (child == 0) {
    // Opened while others may read it; the lock is taken as the other user.
    int fd = open(path.c_str(), O_RDONLY);
    if (as_other && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(1);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0)
      _exit(1);
    if (write(ready[1], "x", 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c;
  const bool locked = child > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!locked && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// The lock file is created owner-only, whatever the umask.
TEST(LockFile, CreatedOwnerOnly) {
  ScratchDir dir;
  const mode_t saved = umask(0);
  long holder = -1;
  std::string problem;
  const int rc = hold_lock_file(dir.file("TAVO2.LCK").c_str(), &holder, &problem);
  umask(saved);
  ASSERT_EQ(rc, 0) << problem;
  EXPECT_EQ(status_of(dir.file("TAVO2.LCK")).st_mode & 07777, 0600u);
}

// Whatever stands under the name and is not the daemon's own owner-only file is
// replaced by a fresh one, and whatever it pointed at stays as it was. A read lock
// that someone took on a file others could open keeps nobody out.
TEST(LockFile, AnythingButAnOwnerOnlyFileIsReplaced) {
  ScratchDir dir;
  const std::string target = dir.file("other");
  tavo2_test::write_file(target, "keep\n");
  struct Plant {
    const char* what;
    std::function<bool(const std::string&)> make;
    bool needs_root;
  } plants[] = {
      {"a symbolic link", [&](auto& p) { return symlink(target.c_str(), p.c_str()) == 0; }, false},
      {"a hard link", [&](auto& p) { return link(target.c_str(), p.c_str()) == 0; }, false},
      {"a file others may read, held with a read lock",
       [&](auto& p) {
         tavo2_test::write_file(p, "1\n");
         return chmod(p.c_str(), 0644) == 0;
       },
       false},
      {"another user's file",
       [&](auto& p) {
         tavo2_test::write_file(p, "theirs\n");
         return chown(p.c_str(), 65534, 65534) == 0 && chmod(p.c_str(), 0600) == 0;
       },
       true},
  };
  for (const Plant& plant : plants) {
    if (plant.needs_root && geteuid() != 0)
      continue;
    const std::string lock = dir.file("TAVO2.LCK");
    ASSERT_TRUE(plant.make(lock)) << plant.what;
    const struct stat before = status_of(lock);
    pid_t reader = -1;
    if (S_ISREG(before.st_mode) && (before.st_mode & 044) != 0) {
      reader = hold_read_lock(lock, geteuid() == 0);
      ASSERT_GT(reader, 0) << plant.what;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      long holder = -1;
      std::string problem;
      _exit(hold_lock_file(lock.c_str(), &holder, &problem) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plant.what;
    if (reader > 0) {
      kill(reader, SIGKILL);
      waitpid(reader, nullptr, 0);
    }
    const struct stat after = status_of(lock);
    EXPECT_TRUE(S_ISREG(after.st_mode)) << plant.what;
    EXPECT_NE(after.st_ino, before.st_ino) << plant.what;
    EXPECT_EQ(after.st_mode & 07777, 0600u) << plant.what;
    EXPECT_EQ(after.st_uid, geteuid()) << plant.what;
    EXPECT_EQ(after.st_nlink, 1u) << plant.what;
    EXPECT_EQ(read_file(lock), std::to_string(child) + "\n") << plant.what;
    EXPECT_EQ(read_file(target), "keep\n") << plant.what;
    EXPECT_EQ(status_of(target).st_nlink, 1u) << plant.what;
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
  // Nothing but the target is left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"other"});
}

// A write lock on an owner-only file of the daemon's user is a daemon's, also on
// a file an earlier version made readable for others: it is respected, and the
// file is left alone.
TEST(LockFile, ADaemonsWriteLockOnAnOlderWiderFileIsRespected) {
  ScratchDir dir;
  const std::string lock = dir.file("TAVO2.LCK");
  tavo2_test::write_file(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder_pid = fork();
  ASSERT_GE(holder_pid, 0);
  if (holder_pid == 0) {
    int fd = open(lock.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0 || write(ready[1], "x", 1) != 1)
      _exit(1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const struct stat before = status_of(lock);
  long holder = -1;
  std::string problem;
  EXPECT_EQ(hold_lock_file(lock.c_str(), &holder, &problem), EAGAIN);
  EXPECT_EQ(holder, holder_pid);
  EXPECT_EQ(status_of(lock).st_ino, before.st_ino);
  kill(holder_pid, SIGKILL);
  waitpid(holder_pid, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Whatever else stands under the name (a FIFO, a directory) is replaced by a
// fresh lock file, never left to switch the lock off; what cannot be replaced
// is refused with a reason, and nothing is held.
TEST(LockFile, WhatIsNoLockFileIsReplacedOrNamed) {
  ScratchDir dir;
  long holder = -1;
  std::string problem;
  struct Plant {
    const char* name;
    std::function<int(const std::string&)> make;
  } plants[] = {
      {"FIFO.LCK", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }},
      {"DIR.LCK", [](const std::string& p) { return mkdir(p.c_str(), 0777); }},
  };
  for (const Plant& plant : plants) {
    const std::string lock = dir.file(plant.name);
    ASSERT_EQ(plant.make(lock), 0) << plant.name;
    EXPECT_EQ(hold_lock_file(lock.c_str(), &holder, &problem), 0) << plant.name << problem;
    const struct stat st = status_of(lock);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << plant.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << plant.name;
  }
  if (geteuid() != 0) {
    // A directory nobody may add to: the wider file stays, and says why.
    tavo2_test::write_file(dir.file("WIDE.LCK"), "");
    ASSERT_EQ(chmod(dir.file("WIDE.LCK").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    EXPECT_EQ(hold_lock_file(dir.file("WIDE.LCK").c_str(), &holder, &problem), EACCES);
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(problem.rfind("other users may open it (owner uid ", 0), 0u) << problem;
  }
}

}  // namespace
}  // namespace platform
