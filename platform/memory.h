// Large blocks of memory taken from the host and given back to it whole.
#ifndef TAVO2_PLATFORM_MEMORY_H_
#define TAVO2_PLATFORM_MEMORY_H_

#include <cstddef>

namespace platform {

/// A block of `size` bytes of zeroed memory, aligned for any object, that the
/// host takes back whole when it is released (it never lingers in the process as free
/// space of an allocator). Null when the host has no memory for it. A block of
/// 2 MiB or more is resident at once (its memory counts from here on, used or
/// not), since its callers fill it.
void* map_block(std::size_t size);

/// Gives the block that map_block() returned for `size` back to the host.
void unmap_block(void* block, std::size_t size);

/// A block of map_block(), given back to the host when the value goes: an array
/// that a caller fills at once needs no clearing of its own. Moves, never copies.
class Block {
 public:
  Block() = default;
  ~Block() { release(); }
  Block(Block&& other) noexcept { *this = static_cast<Block&&>(other); }
  Block& operator=(Block&& other) noexcept;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  /// Takes a block of `size` bytes (more than 0) in place of the one held; false,
  /// holding none, when the host has no memory for it.
  bool take(std::size_t size);
  void* data() const { return data_; }  ///< null while none is held
  std::size_t size() const { return size_; }

 private:
  void release();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

/// Gives the memory that the process's allocator holds free back to the host, as
/// far as it can (after a large structure has been freed).
void give_back_free_memory();

}  // namespace platform

#endif  // TAVO2_PLATFORM_MEMORY_H_
