#include "daemon/reader_time.h"

#include <cctype>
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

// A month or a weekday name is read in any case of its letters, and nothing
// else of three characters is: every text of three characters over letters and
// the characters next to them in the code table is taken just when it is a name.
TEST(ReaderTime, NamesAreReadInAnyCaseAndNothingElseIs) {
  std::string alphabet = "@[`{!";
  for (char c = 'a'; c <= 'z'; ++c) alphabet += {c, static_cast<char>(c - 'a' + 'A')};
  alphabet += "\x01\xC1\xE1";
  const struct {
    int index;
    const char* const* names;
  } fields[] = {{3, kMonthNames}, {4, kWeekdayNames}};
  for (const auto& f : fields) {
    int taken = 0;
    each_text(alphabet, 3, [&](const std::string& field) {
      if (field.size() != 3)
        return;
      std::string lower = field;
      for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      int name = -1;
      for (int i = 0; f.names[i] != nullptr; ++i) {
        if (lower == f.names[i])
          name = i;
      }
      uint64_t bits = 0;
      bool star = false;
      TimeFault fault;
      const bool read = time_list(field, f.index, &bits, &star, &fault);
      ASSERT_EQ(read, name >= 0) << kTimeFields[f.index].name << " field \"" << field << "\"";
      if (read) {
        ++taken;
        ASSERT_EQ(bits, uint64_t{1} << (kTimeFields[f.index].min + name)) << field;
      }
    });
    EXPECT_EQ(taken, f.index == 3 ? 12 * 8 : 7 * 8);  // each name in its 8 cases
  }
}

}  // namespace
}  // namespace tavo2::reading
