#include "platform/process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/console.h"

namespace platform {
namespace {

// Each death test runs in a child process of its own, so registrations and
// signal masks never reach the next test.
class ExitRoutines : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say_a() {
  fputs("A", stderr);
}
void say_b() {
  fputs("B", stderr);
}
void ask_for_code_2() {
  fputs("C", stderr);
  exit_process(2);
  fputs("never", stderr);
}

TEST_F(ExitRoutines, RunOnceInOrderOnExit) {
  EXPECT_EXIT(
      {
        add_exit_routine(say_a);
        add_exit_routine(say_b);
        exit_process(3);
      },
      testing::ExitedWithCode(3), "^AB$");
}

TEST_F(ExitRoutines, AnEndAskedForByARoutineWinsAndStartsNothingTwice) {
  EXPECT_EXIT(
      {
        add_exit_routine(say_a);
        add_exit_routine(ask_for_code_2);
        add_exit_routine(say_b);
        exit_process(1);
      },
      testing::ExitedWithCode(2), "^ACB$");
}

TEST_F(ExitRoutines, RunOnReturnFromMain) {
  EXPECT_EXIT(
      {
        add_exit_routine(say_a);
        exit(0);  // what a return from main() does
      },
      testing::ExitedWithCode(0), "^A$");
}

TEST_F(ExitRoutines, TerminationSignalRunsThemOutsideAHandlerThenKills) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          add_exit_routine(say_a);
          kill(getpid(), sig);  // blocked now: served by the next pause
          fputs("before-pause ", stderr);
          sleep_ms(10000);
          fputs("never", stderr);
        },
        testing::KilledBySignal(sig), "^before-pause A$");
  }
}

TEST_F(ExitRoutines, SignalBeforeAnyRegistrationKeepsItsDefault) {
  EXPECT_EXIT(
      {
        kill(getpid(), SIGTERM);
        sleep_ms(10000);
        fputs("never", stderr);
      },
      testing::KilledBySignal(SIGTERM), "^$");
}

TEST(RunAndWait, StatusDirectoryAndSignals) {
  char dir_template[] = "/tmp/tavo2-run.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}, "/"), 3);
  // In the directory given; the program's own SIGINT acts, not this process's hold.
  TerminationHold hold;
  EXPECT_EQ(run_and_wait({"sh", "-c", "pwd > here"}, dir), 0);
  FILE* f = fopen((dir + "/here").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  fclose(f);
  EXPECT_EQ(std::string(line), dir + "\n");
  EXPECT_EQ(run_and_wait({"sh", "-c", "kill -INT $$"}, "/"), 128 + SIGINT);
  EXPECT_EQ(hold.noted(), 0);
  // SIGINT sent to both (as a terminal sends it) leaves this process alone.
  EXPECT_EQ(run_and_wait({"sh", "-c", "kill -INT $PPID; exit 0"}, "/"), 0);
  EXPECT_EQ(hold.noted(), 0);
  EXPECT_EQ(run_and_wait({"/nonexistent/program"}, "/"), -1);
  EXPECT_EQ(run_and_wait({"true"}, dir + "/missing"), -1);
  unlink((dir + "/here").c_str());
  rmdir(dir.c_str());
}

TEST(TerminationHold, NotesTheSignalAndEndsAWaitForInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  std::string line;
  {
    TerminationHold hold;
    ASSERT_EQ(write(fds[1], "yes\nrest", 8), 8);
    EXPECT_TRUE(read_input_line(&line));
    EXPECT_EQ(line, "yes");
    close(fds[1]);
    EXPECT_TRUE(read_input_line(&line));  // ended by the end of the input
    EXPECT_EQ(line, "rest");
    EXPECT_FALSE(read_input_line(&line));
    // The terminal's SIGHUP while the user is asked: noted, and the question ends.
    int more[2];
    ASSERT_EQ(pipe(more), 0);
    ASSERT_EQ(dup2(more[0], STDIN_FILENO), STDIN_FILENO);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
      usleep(200 * 1000);
      kill(parent, SIGHUP);
      _exit(0);
    }
    EXPECT_FALSE(read_input_line(&line));  // waits until the signal
    EXPECT_EQ(hold.noted(), SIGHUP);
    waitpid(child, nullptr, 0);
    close(more[0]);
    close(more[1]);
  }
  // Afterwards the default action again.
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
  close(fds[0]);
}

}  // namespace
}  // namespace platform

// The boot's id is the kernel's, the same at each asking while the machine runs.
TEST(BootId, TheKernelsAndSteady) {
  FILE* f = fopen("/proc/sys/kernel/random/boot_id", "r");
  if (f == nullptr)
    GTEST_SKIP() << "this host gives no boot id";
  char id[64] = {};
  ASSERT_NE(fgets(id, sizeof id, f), nullptr);
  fclose(f);
  EXPECT_EQ(platform::boot_id() + "\n", id);
  EXPECT_EQ(platform::boot_id(), platform::boot_id());
}
