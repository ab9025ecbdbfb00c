#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

namespace platform {
namespace {

// Blocks of this size or more are made present in one call when they are
// mapped: a large block is filled at once (a reading's records, its texts), and
// one call costs less than a fault for each of its 512 pages. Huge pages are not
// asked for: on a virtual machine that hands free memory back to its host, they
// are taken from exactly that memory, and their first touch costs several times
// what small pages cost (the start-up of a schedule of 1,000,000 lines: 360 to
// 460 ms of system time against 40 to 100 ms).
constexpr std::size_t kPrefaulted = 2 * 1024 * 1024;

}  // namespace

void* map_block(std::size_t size) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (size >= kPrefaulted ? MAP_POPULATE : 0);
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void* block, std::size_t size) {
  munmap(block, size);
}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool Block::take(std::size_t size) {
  release();
  data_ = map_block(size);
  size_ = data_ == nullptr ? 0 : size;
  return data_ != nullptr;
}

void Block::release() {
  if (data_ != nullptr)
    unmap_block(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void give_back_free_memory() {
  malloc_trim(0);
}

}  // namespace platform
