// The lock that keeps a second daemon off a schedule.
#include "platform/instance.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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
    if (hold_lock_file(lock.c_str(), &holder) != 0)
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
    int rc = hold_lock_file(lock.c_str(), &holder);
    _exit(rc == EAGAIN && holder == first ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  kill(first, SIGKILL);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  long holder = -1;
  EXPECT_EQ(hold_lock_file(lock.c_str(), &holder), 0);
  EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
}

// A lock file planted as a symbolic link is not followed.
TEST(LockFile, ASymbolicLinkIsRefused) {
  ScratchDir dir;
  const std::string target = dir.file("other");
  tavo2_test::write_file(target, "keep\n");
  ASSERT_EQ(symlink(target.c_str(), dir.file("TAVO2.LCK").c_str()), 0);
  long holder = -1;
  EXPECT_EQ(hold_lock_file(dir.file("TAVO2.LCK").c_str(), &holder), ELOOP);
  EXPECT_EQ(read_file(target), "keep\n");
}

// A lock file planted as a second name of another file, or as another user's
// file, is neither written nor locked.
TEST(LockFile, APlantedHardLinkOrForeignFileIsRefused) {
  ScratchDir dir;
  const std::string target = dir.file("other");
  tavo2_test::write_file(target, "keep\n");
  ASSERT_EQ(link(target.c_str(), dir.file("TAVO2.LCK").c_str()), 0);
  long holder = -1;
  EXPECT_EQ(hold_lock_file(dir.file("TAVO2.LCK").c_str(), &holder), EPERM);
  EXPECT_EQ(read_file(target), "keep\n");
  if (geteuid() == 0) {
    const std::string foreign = dir.file("FOREIGN.LCK");
    tavo2_test::write_file(foreign, "theirs\n");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(hold_lock_file(foreign.c_str(), &holder), EPERM);
    EXPECT_EQ(read_file(foreign), "theirs\n");
  }
}

}  // namespace
}  // namespace platform
