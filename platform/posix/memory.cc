#include "platform/memory.h"

#include <sys/mman.h>

namespace platform {

void* map_block(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void* block, std::size_t size) {
  munmap(block, size);
}

}  // namespace platform
