#include "daemon/arena.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

// Copies keep their text across blocks, a text larger than a block included;
// rewinding gives back what came after the mark, zeroed, and keeps what came
// before.
TEST(Arena, CopiesAndRewinding) {
  Arena arena;
  EXPECT_STREQ(arena.copy(""), "");
  const char* first = arena.copy("first");
  const Arena::Mark mark = arena.mark();
  std::string big(3 * 1024 * 1024, 'x');
  const char* large = arena.copy(big);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large, big);
  std::vector<const char*> many;
  for (int i = 0; i < 100000; ++i) many.push_back(arena.copy("text " + std::to_string(i)));
  EXPECT_STREQ(many[99999], "text 99999");
  EXPECT_GE(arena.bytes(), big.size());
  arena.rewind(mark);
  EXPECT_STREQ(first, "first");
  auto* fresh = static_cast<char*>(arena.allocate(64, 8));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 8, 0u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(fresh[i], 0) << i;
  EXPECT_LT(arena.bytes(), big.size());  // the blocks after the mark went back
}

}  // namespace
}  // namespace tavo2
