// Reading the schedule while someone writes it: the store waits until the file
// has stood still before it takes its text.
#include "daemon/store.h"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/log.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::FakeClock;
using tavo2_test::VirtualFileSystem;

constexpr char kDat[] = "/v/TAVO2.DAT";
constexpr char kWhole[] = "* * * * * OS2 BG WIND job LINE-COMPLETE WHOLE\n";

class SettleTest : public testing::Test {
 protected:
  int64_t now() { return clock_.now().utc_ms; }
  // Reads the schedule; returns what the console said.
  std::string read() {
    return capture_stdout([&] { ASSERT_EQ(store_.read_schedule(), 0); });
  }
  std::string command() {
    const PROCESS* p = store_.jobs().procHead;
    return p == nullptr ? "" : std::string(p->exec) + " " + p->opts;
  }
  int64_t slept() const {
    return std::accumulate(clock_.sleeps.begin(), clock_.sleeps.end(), int64_t{0});
  }

  Log log_;
  VirtualFileSystem fs_;
  FakeClock clock_{1773396440000};  // Fri 2026-03-13 10:07:20 UTC
  Store store_{fs_, log_, kDat, "/v/TAVO2.BAK", &clock_};
};

// A file that last changed a while ago is read at once; one that changed less
// than a second ago, or at a time the clock has not reached, is read once it has
// stood still for a second.
TEST_F(SettleTest, AFileIsReadOnceItHasStoodStillForASecond) {
  struct Case {
    const char* what;
    int64_t age_ms;  // how long ago it changed (negative: ahead of the clock)
    int64_t waited_ms;
  } cases[] = {
      {"changed a minute ago", 60000, 0},
      {"changed 300 ms ago", 300, 700},
      {"changed in the clock's future", -3600000, 1000},
  };
  for (const Case& c : cases) {
    clock_.sleeps.clear();
    fs_.create_at(kDat, kWhole, now() - c.age_ms);
    EXPECT_EQ(read(), "") << c.what;
    EXPECT_EQ(slept(), c.waited_ms) << c.what;
    EXPECT_EQ(command(), "job LINE-COMPLETE WHOLE") << c.what;
    EXPECT_FALSE(store_.changed()) << c.what;
  }
}

// The writer truncated the file and wrote half its last line when the reading
// began; the rest comes while the reading waits. The cut command is never taken.
TEST_F(SettleTest, AHalfWrittenLineIsNeverRead) {
  fs_.create_at(kDat, "* * * * * OS2 BG WIND job LINE-COMPLETE", now() - 100);
  int reads = 0;
  fs_.while_reading = [&](const std::string&) {
    if (++reads == 2)
      fs_.create_at(kDat, kWhole, now());  // the rest, while the file is read
  };
  EXPECT_EQ(read(), "");
  EXPECT_EQ(command(), "job LINE-COMPLETE WHOLE");
  EXPECT_GE(reads, 3);
  EXPECT_LT(slept(), kSettleLimitMs);
}

// A file that keeps changing is read after at most kSettleLimitMs, as it stands,
// and says so; a last line without its line end waits for the next reading, which
// comes at the next tick.
TEST_F(SettleTest, AFileThatKeepsChangingIsReadAfterTheLimitLessItsOpenLine) {
  std::string text = "0 4 * * * OS2 BG WIND first\n* * * * * OS2 BG WIND job LINE";
  fs_.create_at(kDat, text, now());
  fs_.while_reading = [&](const std::string&) {
    text += "-";
    fs_.create_at(kDat, text, now());
  };
  EXPECT_EQ(read(),
            "WARNING: TAVO2.DAT kept changing for 5 seconds; it is read as it stands, but for its "
            "last line, which has no line end yet\n");
  EXPECT_EQ(slept(), kSettleLimitMs);
  EXPECT_EQ(command(), "first ");
  EXPECT_TRUE(store_.changed());

  fs_.while_reading = nullptr;
  fs_.create_at(kDat, "0 4 * * * OS2 BG WIND first\n* * * * * OS2 BG WIND job LINE-COMPLETE WHOLE",
                now() - 2000);
  EXPECT_EQ(read(), "");
  ASSERT_NE(store_.jobs().procHead->next, nullptr);
  EXPECT_STREQ(store_.jobs().procHead->next->opts, "LINE-COMPLETE WHOLE");
  EXPECT_FALSE(store_.changed());
}

}  // namespace
}  // namespace tavo2
