// The memory of one reading of the schedule file: its records and their texts.
#ifndef TAVO2_DAEMON_ARENA_H_
#define TAVO2_DAEMON_ARENA_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/memory.h"

namespace tavo2 {

/// Hands out memory from large blocks that it takes from the host and gives back
/// whole when it goes, so that a reading costs no allocation per record and a
/// new reading leaves no free space of the old one behind. Nothing is freed piece
/// by piece, except by rewinding to a mark. Moves, never copies; one thread at a
/// time.
class Arena {
 public:
  Arena() = default;
  ~Arena() { release(); }
  Arena(Arena&& other) noexcept { *this = static_cast<Arena&&>(other); }
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  /// `size` bytes of zeroed memory aligned to `align` (a power of two, at most 16),
  /// valid until the arena goes or is rewound before them. Null when the host has
  /// no memory.
  void* allocate(std::size_t size, std::size_t align);

  /// A copy of `text` with a NUL after it, or null when the host has no memory.
  /// An empty text is the static "".
  const char* copy(std::string_view text);

  /// Where the next allocation begins.
  struct Mark {
    std::size_t block = 0;
    std::size_t used = 0;
  };
  Mark mark() const { return {blocks_.size(), used_}; }

  /// Gives back everything allocated since `mark` (it is zeroed again before it is
  /// handed out anew). Blocks taken since then go back to the host.
  void rewind(const Mark& mark);

  /// Bytes taken from the host.
  std::size_t bytes() const;

 private:
  void release();

  std::vector<platform::Block> blocks_;
  std::size_t used_ = 0;  // bytes used in the last block
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_ARENA_H_
