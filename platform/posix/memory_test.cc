#include "platform/memory.h"

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace platform {
namespace {

// A block changes hands whole: the value it leaves holds nothing, and giving that
// value up gives back nothing the new holder uses (a block given back twice could
// take a mapping made in between with it).
TEST(Block, MovesHandTheBlockOverOnce) {
  constexpr std::size_t kSize = 3 * 1024 * 1024;  // large: made resident at once
  Block block;
  ASSERT_TRUE(block.take(kSize));
  const auto* bytes = static_cast<const unsigned char*>(block.data());
  EXPECT_EQ(bytes[0] | bytes[kSize / 2] | bytes[kSize - 1], 0);  // cleared by the host
  memset(block.data(), 0x5A, kSize);
  Block held;
  {
    Block moved(std::move(block));
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
    held = std::move(moved);
    EXPECT_EQ(moved.data(), nullptr);
  }
  block = Block();
  Block later;
  ASSERT_TRUE(later.take(64 * 1024));  // may land where a block wrongly given back stood
  ASSERT_EQ(held.size(), kSize);
  EXPECT_EQ(static_cast<const unsigned char*>(held.data())[kSize - 1], 0x5A);
  // Taking anew gives the old block back and holds a fresh, cleared one.
  ASSERT_TRUE(held.take(4096));
  EXPECT_EQ(held.size(), 4096u);
  EXPECT_EQ(static_cast<const unsigned char*>(held.data())[4095], 0);
}

}  // namespace
}  // namespace platform
