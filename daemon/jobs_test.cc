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

// The time lists, stars and session words share one word of the record, each
// field as many bits as its values need: each keeps its largest and smallest
// value without touching the others.
TEST(Records, EachPackedFieldHoldsItsWholeRangeAlone) {
  struct Field {
    const char* name;
    int64_t low, high;
    void (*set)(PROCESS&, int64_t);
    int64_t (*get)(const PROCESS&);
  };
#define FIELD(f, low, high)                                                                    \
  Field {                                                                                      \
#f, low, high,                                                                             \
        [](PROCESS & p,                                                                        \
           int64_t v) { p.f = v; }, [](const PROCESS& p) { return static_cast<int64_t>(p.f); } \
  }
  const Field fields[] = {
      FIELD(hours, 0, 0xFFFFFF), FIELD(months, 0, 0x1FFE), FIELD(dow, 0, 0x7F),
      FIELD(any, 0, 0x1F),       FIELD(type, 0, 2),        FIELD(priority, 0, 1),
      FIELD(visual, 0, 1),       FIELD(minimized, 0, 1),   FIELD(cmdfile, 0, 1),
      FIELD(drive, -1, 25),      FIELD(as_child, 0, 1),    FIELD(inAT, 0, 1),
  };
#undef FIELD
  for (const Field& f : fields) {
    for (const int64_t v : {f.low, f.high}) {
      PROCESS p;
      for (const Field& other : fields) other.set(p, other.high);
      f.set(p, v);
      EXPECT_EQ(f.get(p), v) << f.name;
      for (const Field& other : fields) {
        if (&other != &f) {
          EXPECT_EQ(other.get(p), other.high) << f.name << " changed " << other.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavo2
