// The test harness itself: what a test starts against a faked clock leaves
// nothing behind, neither programs nor names in /dev/shm, whichever way it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

// The names libfaketime gives the shared clock of the program with pid `pid`.
bool clock_names_exist(pid_t pid) {
  const std::string p = std::to_string(pid);
  return file_exists("/dev/shm/sem.faketime_sem_" + p) && file_exists("/dev/shm/faketime_shm_" + p);
}
bool clock_names_gone(pid_t pid) {
  const std::string p = std::to_string(pid);
  return !file_exists("/dev/shm/sem.faketime_sem_" + p) &&
         !file_exists("/dev/shm/faketime_shm_" + p);
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) usleep(10000);
  return condition();
}

// The preloaded library removes its names only at a normal exit of the process
// that created them: not when the process is killed, nor when it replaced itself
// through exec (the new program finds the names and is not their creator).
TEST(Process, LeavesNoClockNamesBehind) {
  enum class End { kKilled, kExecThenExit, kDestroyed };
  for (End end : {End::kKilled, End::kExecThenExit, End::kDestroyed}) {
    SCOPED_TRACE(static_cast<int>(end));
    ScratchDir dir;
    pid_t pid;
    {
      // A minute of the faked clock is a second here: long enough to look.
      Process p("/bin/sh", {.dir = dir.path(), .args = {"-c", "exec sleep 60"}});
      pid = p.pid();
      ASSERT_TRUE(eventually([pid] { return clock_names_exist(pid); }));
      if (end == End::kKilled) {
        p.signal(SIGKILL);
        const int status = p.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else if (end == End::kExecThenExit) {
        EXPECT_EQ(exit_code(p.wait()), 0);
      }
    }
    end_all_programs();
    EXPECT_TRUE(clock_names_gone(pid));
  }
}

// A program left behind by one the test started (a job of a killed daemon) is
// ended with the test; the names its parent made stay until then, so it never
// makes names of its own.
TEST(Process, EndsWhatItsProgramsLeftBehind) {
  ScratchDir dir;
  pid_t parent, orphan;
  {
    Process p("/bin/sh",
              {.dir = dir.path(), .args = {"-c", "sleep 600 & echo $! > pid; exec sleep 600"}});
    parent = p.pid();
    ASSERT_TRUE(Process::wait_for_file(dir.file("pid"), "\n"));
    orphan = std::stoi(read_file(dir.file("pid")));
  }
  // The parent is gone, its child runs on, still on the parent's clock: it maps
  // the parent's names and made none of its own. (Names after the orphan's pid
  // may be in /dev/shm all the same, left by another program that had the pid.)
  EXPECT_EQ(kill(orphan, 0), 0);
  EXPECT_TRUE(clock_names_exist(parent));
  const std::string maps = read_file("/proc/" + std::to_string(orphan) + "/maps");
  EXPECT_NE(maps.find("/dev/shm/faketime_shm_" + std::to_string(parent) + "\n"), std::string::npos)
      << maps;
  EXPECT_EQ(maps.find("/dev/shm/faketime_shm_" + std::to_string(orphan) + "\n"), std::string::npos)
      << maps;
  end_all_programs();
  EXPECT_NE(kill(orphan, 0), 0);
  EXPECT_TRUE(clock_names_gone(parent));
}

}  // namespace
}  // namespace tavo2_test
