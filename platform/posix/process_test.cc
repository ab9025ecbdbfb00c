#include "platform/process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/clock.h"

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

}  // namespace
}  // namespace platform
