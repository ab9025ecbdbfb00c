#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/process.h"

namespace platform {
namespace {

// The thread runs the procedure with its argument, blocks SIGCHLD, and leaves the
// caller's own signal mask as it was.
TEST(Threads, StartRunsTheProcedure) {
  static std::atomic<int> ran{0};
  static std::atomic<int> child_blocked{-1};
  static int seven = 7;
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  ASSERT_GT(start_thread(
                [](void* arg) {
                  sigset_t mask;
                  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                  child_blocked = sigismember(&mask, SIGCHLD);
                  ran = *static_cast<int*>(arg);
                },
                &seven, 16384),
            0);
  for (int i = 0; i < 500 && ran == 0; ++i) sleep_ms(10);
  EXPECT_EQ(ran, 7);
  EXPECT_EQ(child_blocked, 1);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGCHLD), sigismember(&before, SIGCHLD));
}

}  // namespace
}  // namespace platform
