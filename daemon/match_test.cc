#include "daemon/match.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/log.h"
#include "daemon/reader.h"

namespace tavo2 {
namespace {

// A schedule of every kind of time field the index files differently: single
// minutes and hours, a few of each, many minutes with few hours, many hours with
// few minutes, every minute, and the day, month and weekday fields beside them.
std::string random_schedule(std::mt19937& rng, int entries) {
  auto r = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto list = [&](int lo, int hi, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i != 0)
        s += ',';
      s += std::to_string(lo + r(hi - lo + 1));
    }
    return s;
  };
  const char* const minute_forms[] = {"M", "M,M", "*", "0-59", "10-40"};
  const char* const hour_forms[] = {"H", "H,H", "*", "8-18", "2-3"};
  std::string text;
  for (int i = 0; i < entries; ++i) {
    std::string m = minute_forms[r(5)], h = hour_forms[r(5)];
    if (m == "M" || m == "M,M")
      m = list(0, 59, m == "M" ? 1 : 2);
    if (h == "H" || h == "H,H")
      h = list(0, 23, h == "H" ? 1 : 2);
    const std::string day = r(4) == 0 ? list(1, 31, 2) : "*";
    const std::string month = r(4) == 0 ? list(1, 12, 3) : "*";
    const std::string dow = r(4) == 0 ? list(0, 6, 2) : "*";
    text += m + " " + h + " " + day + " " + month + " " + dow + " OS2 BG WIND job" +
            std::to_string(i) + "\n";
  }
  return text + "@\n03.29.126 02:30 os2 bg wind a \n03.29.126 03:00 os2 bg wind b \n";
}

// What the index must give: every entry of the lists walked, as periodic_start()
// and at_start() say.
using Found = std::vector<std::pair<const PROCESS*, bool>>;  // the entry, made up

Found by_walking(const JobLists& jobs, const Tick& tick) {
  Found due;
  for (const PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
    const TickStart start = periodic_start(*p, tick);
    if (start.starts)
      due.emplace_back(p, start.caught_up);
  }
  char date[16], time[16];
  at_texts(tick.local, date, time);
  for (const PROCESS* p = jobs.atHead; p != nullptr; p = p->next) {
    const TickStart start = at_start(*p, tick, date, time);
    if (start.starts)
      due.emplace_back(p, start.caught_up);
  }
  return due;
}

// The entries due_entries() finds through the index are those that walking
// every entry finds, in the same order, in ordinary minutes, in minutes repeated
// at the end of daylight saving and in the first minute after its start, which
// makes up the skipped ones.
TEST(DueEntries, TheIndexFindsWhatWalkingEveryEntryFinds) {
  std::mt19937 rng(22);
  ReadResult read = process_file(random_schedule(rng, 1500), nullptr);
  ASSERT_TRUE(read.problems.empty()) << read.problems.front();
  const JobLists& jobs = read.lists;
  std::vector<uint32_t> scratch;
  int found = 0;
  for (int i = 0; i < 200; ++i) {
    Tick tick;
    // 29 March 2026 03:00, after 02:00 to 02:59 were skipped; or any minute of
    // 2026, also as repeated local time.
    const int kind = i % 4;
    if (kind == 0) {
      tick.local = skipped_date_time(20541 * 1440 + 3 * 60);  // 03:00 after the skip
      tick.skipped_first = 20541 * 1440 + 2 * 60;
      tick.skipped_last = tick.skipped_first + 59;
    } else {
      tick.local = skipped_date_time(20454 * 1440 + static_cast<int64_t>(rng() % (365 * 1440)));
      tick.repeated = kind == 1;
    }
    Found got;
    for (const DueEntry& d : due_entries(jobs, tick, &scratch)) {
      EXPECT_EQ(d.at, d.proc->inAT == 1);
      got.emplace_back(d.proc, d.start.caught_up);
    }
    ASSERT_EQ(got, by_walking(jobs, tick)) << date_stamp(tick.local);
    found += static_cast<int>(got.size());
  }
  EXPECT_GT(found, 1000) << "the minutes tried had too few starts to find";
  // And every minute of one day, in which each entry that allows a single minute
  // of a single hour (filed apart from the others) comes due once.
  for (int minute = 0; minute < 1440; ++minute) {
    Tick tick;
    tick.local = skipped_date_time(20600 * 1440 + minute);
    Found got;
    for (const DueEntry& d : due_entries(jobs, tick, &scratch))
      got.emplace_back(d.proc, d.start.caught_up);
    ASSERT_EQ(got, by_walking(jobs, tick)) << date_stamp(tick.local);
  }
}

}  // namespace
}  // namespace tavo2
