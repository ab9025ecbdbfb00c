#include "daemon/arena.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace tavo2 {
namespace {

// The first block is small, for the readings of a line or two (a listing, a
// check); each later one twice the last, up to 2 MiB, so that a schedule of any
// size wastes little and a big one takes few blocks.
constexpr std::size_t kFirstBlock = 64 * 1024;
constexpr std::size_t kLargestBlock = 2 * 1024 * 1024;

}  // namespace

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    used_ = other.used_;
    other.blocks_.clear();
    other.used_ = 0;
  }
  return *this;
}

void Arena::release() {
  blocks_.clear();
  used_ = 0;
}

void* Arena::allocate(std::size_t size, std::size_t align) {
  if (!blocks_.empty()) {
    const std::size_t start = (used_ + align - 1) & ~(align - 1);
    if (start + size <= blocks_.back().size()) {
      used_ = start + size;
      return static_cast<char*>(blocks_.back().data()) + start;
    }
  }
  // A new block: large enough for a request of any size. The host's blocks are
  // aligned for anything.
  std::size_t block =
      blocks_.empty() ? kFirstBlock : std::min(2 * blocks_.back().size(), kLargestBlock);
  if (size > block)
    block = size;
  platform::Block taken;
  if (!taken.take(block))
    return nullptr;
  try {
    blocks_.push_back(std::move(taken));
  } catch (...) {
    return nullptr;  // `taken` gives its block back
  }
  used_ = size;
  return blocks_.back().data();
}

const char* Arena::copy(std::string_view text) {
  if (text.empty())
    return "";
  char* p = static_cast<char*>(allocate(text.size() + 1, 1));
  if (p == nullptr)
    return nullptr;
  memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void Arena::rewind(const Mark& mark) {
  std::size_t end = used_;  // of what is used in the block the mark lies in
  while (blocks_.size() > mark.block) {
    blocks_.pop_back();
    if (!blocks_.empty())
      end = blocks_.back().size();  // left for a new block: used up to here at most
  }
  if (blocks_.empty()) {
    used_ = 0;
    return;
  }
  // Handed out again: zeroed, as fresh memory from the host is.
  memset(static_cast<char*>(blocks_.back().data()) + mark.used, 0, end - mark.used);
  used_ = mark.used;
}

std::size_t Arena::bytes() const {
  std::size_t total = 0;
  for (const platform::Block& b : blocks_) total += b.size();
  return total;
}

}  // namespace tavo2
