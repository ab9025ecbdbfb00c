#include <atomic>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/process.h"

namespace platform {
namespace {

TEST(Threads, StartRunsTheProcedure) {
  static std::atomic<int> ran{0};
  static int seven = 7;
  ASSERT_GT(start_thread([](void* arg) { ran = *static_cast<int*>(arg); }, &seven, 16384), 0);
  for (int i = 0; i < 500 && ran == 0; ++i) sleep_ms(10);
  EXPECT_EQ(ran, 7);
}

}  // namespace
}  // namespace platform
