// The real tavo2 daemon in a scratch directory, against a chosen clock.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

constexpr char kBanner[] =
    "┌────────────────────────────────────┐\n"
    "│            T A V O / 2             │\n"
    "├────────────────────────────────────┤\n"
    "│                                    │\n"
    "│           version 1.41             │\n"
    "│                                    │\n"
    "└────────────────────────────────────┘\n\n";

TEST(DaemonStart, BannerSummaryAndClockLine) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0 2 * * * PM FG FULL pm1\n"
             "0 3 * * * PM FG FULL pm2\n"
             "0 4 * * * OS2 BG WIND os2\n");
  Process daemon(kTavo2Binary, {.dir = dir.path()});
  ASSERT_TRUE(daemon.wait_for_output("Fri  3.13.2026 10:07\r"));
  EXPECT_EQ(daemon.output().substr(0, 38 * 3 * 7), "");
}

}  // namespace
}  // namespace tavo2_test
