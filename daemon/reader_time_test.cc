#include "daemon/reader_time.h"

#include <string>

#include <gtest/gtest.h>

namespace tavo2::reading {
namespace {

// Calls `fn` with every text of 1 to `longest` characters over `alphabet`.
template <typename Fn>
void each_text(const std::string& alphabet, std::size_t longest, Fn fn) {
  std::string text;
  auto grow = [&](auto& self) -> void {
    if (!text.empty())
      fn(text);
    if (text.size() == longest)
      return;
    for (char c : alphabet) {
      text.push_back(c);
      self(self);
      text.pop_back();
    }
  };
  grow(grow);
}

// The fast path reads only what the general grammar reads the same: for every
// short field of each time field's range, a field it takes is one time_list()
// takes, with the same values and the same star.
TEST(ReaderTime, TheFastPathAgreesWithTheGrammarOnEveryShortField) {
  const std::string alphabet = "0123456789*,-/+aJnU\t";
  for (int index = 0; index < 5; ++index) {
    each_text(alphabet, 5, [&](const std::string& field) {
      uint64_t fast_bits = 0;
      bool fast_star = false;
      if (!fast_time_list(field, index, &fast_bits, &fast_star))
        return;
      uint64_t bits = 0;
      bool star = false;
      TimeFault fault;
      ASSERT_TRUE(time_list(field, index, &bits, &star, &fault))
          << kTimeFields[index].name << " field \"" << field << "\"";
      ASSERT_EQ(fast_bits, bits) << kTimeFields[index].name << " field \"" << field << "\"";
      ASSERT_EQ(fast_star, star) << kTimeFields[index].name << " field \"" << field << "\"";
    });
  }
  // It does take the common forms, so the comparison above is no empty one.
  uint64_t bits = 0;
  bool star = false;
  EXPECT_TRUE(fast_time_list("59", 0, &bits, &star));
  EXPECT_EQ(bits, uint64_t{1} << 59);
  EXPECT_TRUE(fast_time_list("*", 2, &bits, &star));
  EXPECT_TRUE(star);
  EXPECT_FALSE(fast_time_list("60", 0, &bits, &star));
}

}  // namespace
}  // namespace tavo2::reading
