// The runs that have not ended, found again by their entry, and the text of a
// time limit reached.
#include "daemon/running.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

TEST(TimedOutText, TheLimitAsTheSettingsSayIt) {
  EXPECT_EQ(timed_out_text(1800), "timed out after 30 min");
  EXPECT_EQ(timed_out_text(5400), "timed out after 1 h 30 min");
  EXPECT_EQ(timed_out_text(90), "timed out after 1 min 30 s");
  EXPECT_EQ(timed_out_text(93600), "timed out after 1 day 2 h");
}

PROCESS entry(const char* text, int line) {
  PROCESS p{};
  p.origline = text;
  p.line = line;
  return p;
}

// A run is its entry's while the entry has its text: on its line, or on another
// line the schedule moved it to when no other entry has that text. Each run is
// found until its end, the earliest first.
TEST(RunningEntries, ARunIsFoundByItsEntryUntilItEnds) {
  RunningEntries runs;
  const char* kText = "* * * * * OS2 BG WIND sleep 100";
  const uint64_t first = runs.add(kText, 3, 101, 1000);
  const uint64_t second = runs.add(kText, 3, 102, 2000);
  runs.add("* * * * * OS2 BG WIND other", 4, 103, 1000);
  int asked = 0;
  auto unique = [&asked] {
    ++asked;
    return true;
  };
  auto not_unique = [&asked] {
    ++asked;
    return false;
  };

  std::optional<RunningEntries::Run> r = runs.running(entry(kText, 3), not_unique);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 101u);
  EXPECT_EQ(r->start_utc_ms, 1000);
  EXPECT_EQ(asked, 0);  // found on its own line: the schedule is not asked

  // Moved to line 5: its run, when no other entry has the text.
  EXPECT_EQ(runs.running(entry(kText, 5), unique)->pid, 101u);
  EXPECT_FALSE(runs.running(entry(kText, 5), not_unique));
  EXPECT_EQ(asked, 2);
  // Another text, or the same text with other blanks, is another entry.
  EXPECT_FALSE(runs.running(entry("* * * * * OS2 BG WIND sleep  100", 3), unique));

  runs.remove(first);
  EXPECT_EQ(runs.running(entry(kText, 3), not_unique)->pid, 102u);
  runs.remove(second);
  runs.remove(second);  // once is enough
  EXPECT_FALSE(runs.running(entry(kText, 3), unique));
  EXPECT_EQ(runs.size(), 1u);
}

// Starts on one thread and ends on another, as the scheduler and the job watcher
// make them: every run is counted once and taken away once.
TEST(RunningEntries, StartsAndEndsFromTwoThreads) {
  RunningEntries runs;
  std::vector<uint64_t> ids(2000);
  std::thread starter([&] {
    for (std::size_t i = 0; i < ids.size(); ++i)
      ids[i] = runs.add("line " + std::to_string(i % 7), static_cast<int>(i % 7), 1, 0);
  });
  starter.join();
  std::thread ender([&] {
    for (uint64_t id : ids) runs.remove(id);
  });
  for (int i = 0; i < 2000; ++i) runs.running(entry("line 3", 3), [] { return true; });
  ender.join();
  EXPECT_EQ(runs.size(), 0u);
}

}  // namespace
}  // namespace tavo2
