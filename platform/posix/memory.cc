#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {
namespace {

// Blocks of this size or more are laid on huge pages where the host offers them:
// a block then costs one fault and one page-table entry per 2 MiB instead of 512.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

}  // namespace

void* map_block(std::size_t size) {
  if (size < kHugePage) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  // Over-asked by one huge page, then cut to a start on a huge page's boundary.
  const std::size_t asked = size + kHugePage;
  void* raw = mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start)
    munmap(raw, aligned - start);
  const uintptr_t end = start + asked;
  if (end > aligned + size)
    munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* block = reinterpret_cast<void*>(aligned);
  madvise(block, size, MADV_HUGEPAGE);  // a hint: without huge pages it stays as it is
  return block;
}

void unmap_block(void* block, std::size_t size) {
  munmap(block, size);
}

void give_back_free_memory() {
  malloc_trim(0);
}

}  // namespace platform
