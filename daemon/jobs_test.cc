#include "daemon/jobs.h"

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

// Records keep their number and their address through blocks of every size; the
// last one can be taken back and made again, the first of a block too.
TEST(Records, NumbersAndAddressesHoldAcrossBlocks) {
  Records records;
  std::vector<PROCESS*> made;
  int block_starts = 0;
  for (uint32_t n = 0; n < 60000; ++n) {
    PROCESS* p = records.add();
    ASSERT_NE(p, nullptr);
    if (n > 0 && p != made.back() + 1) {
      ++block_starts;
      p->sid = 7;
      records.drop_last();
      ASSERT_EQ(records.size(), n);
      p = records.add();
      ASSERT_EQ(p, &records[n]) << n;
      EXPECT_EQ(p->sid, 0u) << n;
    }
    EXPECT_EQ(p->origline[0], '\0');  // a new record has the default values
    p->sid = n;
    made.push_back(p);
  }
  EXPECT_GE(block_starts, 5);
  records.drop_last();
  PROCESS* again = records.add();
  EXPECT_EQ(again, made.back());
  EXPECT_EQ(again->sid, 0u);
  again->sid = 59999;
  ASSERT_EQ(records.size(), 60000u);
  for (uint32_t n = 0; n < 60000; ++n) {
    ASSERT_EQ(&records[n], made[n]) << n;
    ASSERT_EQ(records[n].sid, n) << n;
  }
}

}  // namespace
}  // namespace tavo2
