// The job lists: periodic entries in procHead, AT entries in atHead, both in the
// order of their lines in the schedule file, with the periodic entries counted by
// session type.
#ifndef TAVO2_DAEMON_JOBS_H_
#define TAVO2_DAEMON_JOBS_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "daemon/arena.h"
#include "daemon/settings.h"
#include "include/tavo2.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace tavo2 {

/// The records of one reading, in the order they were made, in blocks that never
/// move: a record keeps its address, and its number says where it stands.
class Records {
 public:
  Records() = default;
  ~Records() { clear(); }
  Records(Records&& other) noexcept { *this = static_cast<Records&&>(other); }
  Records& operator=(Records&& other) noexcept;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  /// A new record with the default values at the end, or null when the host has no
  /// memory.
  PROCESS* add() {
    if (free_ == end_ && !grow())
      return nullptr;
    ++size_;
    // A copy of a blank record: a few wide stores, where building one in place
    // clears it with a string instruction that costs more than the record.
    static constexpr PROCESS kBlank{};
    return new (free_++) PROCESS(kBlank);
  }
  /// Takes back the record that the last add() made.
  void drop_last() {
    --size_;
    --free_;
  }
  std::size_t size() const { return size_; }
  PROCESS& operator[](std::size_t i) const {
    const auto [block, offset] = where(i);
    return static_cast<PROCESS*>(blocks_[block].data())[offset];
  }

 private:
  // Blocks grow from 64 KiB for a small schedule by doubling to 2 MiB (made
  // present at once: see platform::map_block()), so that a schedule of any size
  // wastes little: block b takes block_bytes(b) and holds kFirst << min(b, kGrown)
  // records.
  static constexpr std::size_t kFirstBytes = 64 * 1024;
  static constexpr std::size_t kFirst = kFirstBytes / sizeof(PROCESS);
  static constexpr std::size_t kGrown = 5;  // from block 5 on: 2 MiB
  static std::size_t block_records(std::size_t b) { return kFirst << std::min(b, kGrown); }
  static std::size_t block_bytes(std::size_t b) { return kFirstBytes << std::min(b, kGrown); }
  static std::pair<std::size_t, std::size_t> where(std::size_t i);
  // Adds a block; false when the host has no memory for it.
  bool grow();
  void clear();
  std::vector<platform::Block> blocks_;
  std::size_t size_ = 0;
  PROCESS* free_ = nullptr;  // the next record of the last block, or its end
  PROCESS* end_ = nullptr;   // the end of the last block
};

/// Which periodic entries may be due in a minute, by their minute and hour: a
/// tick looks at the entries of its minute and hour and at those that allow many
/// of either, instead of at every entry. Built once per reading.
class DueIndex {
 public:
  /// Files the periodic entry `proc`, number `n`: entries come numbered 0, 1, 2 and
  /// so on, in turn. Returns false when the host has no memory for it, or when `n`
  /// is out of turn.
  bool add(const PROCESS& proc, uint32_t n) {
    // Most entries allow one minute of one hour: their one slot is filed here, the
    // others in add_slots().
    const uint64_t minutes = proc.minutes;
    const uint64_t hours = proc.hours;
    if (minutes != 0 && (minutes & (minutes - 1)) == 0 && hours != 0 &&
        (hours & (hours - 1)) == 0 && n == filed_ && filing_.size() < filing_.capacity() &&
        !counts_.empty()) {
      const int slot = minute_of_day(std::countr_zero(hours), std::countr_zero(minutes));
      filing_.push_back(static_cast<uint16_t>(slot | kLastSlot));
      ++counts_[static_cast<std::size_t>(slot)];
      ++filed_;
      return true;
    }
    return add_slots(proc, n);
  }
  /// Makes room for filing about `entries` entries at once, so that filing them
  /// copies nothing as it grows. A hint: without the memory for it, the filing
  /// grows as it goes.
  void expect(std::size_t entries);
  /// Ends the filing: from here on the index answers each_candidate().
  bool finish();

  /// Calls `fn(n)` for the number n of every entry that allows the minute and hour
  /// of `now` (and maybe more that do not), each once, in ascending order. The
  /// caller tests the other fields.
  template <typename Fn>
  void each_candidate(int hour, int minute, std::vector<uint32_t>* scratch, Fn fn) const;

 private:
  // Slots: one per minute of the day (entries with few minutes and few hours),
  // then one per minute (few minutes, any number of hours), one per hour (few
  // hours), and one for the entries that allow many of both.
  static constexpr int kMinuteOfDay = 0;
  static constexpr int kMinute = 1440;
  static constexpr int kHour = kMinute + 60;
  static constexpr int kEvery = kHour + 24;
  static constexpr int kSlots = kEvery + 1;
  static constexpr uint16_t kLastSlot = 0x8000;  // marks an entry's last slot in filing_
  // The slot of minute `minute` of hour `hour`.
  static constexpr int minute_of_day(int hour, int minute) {
    return kMinuteOfDay + hour * 60 + minute;
  }
  // add() for any entry.
  bool add_slots(const PROCESS& proc, uint32_t n);
  const uint32_t* entries() const { return static_cast<const uint32_t*>(entries_.data()); }
  std::vector<uint32_t> first_;  // kSlots + 1 offsets into entries()
  // The entries' numbers, slot by slot: filled at once, so taken from the host
  // uncleared by us (a large index is made resident in one call).
  platform::Block entries_;
  // Until finish(): the slots of each entry filed, in turn, the last of each
  // marked; how many entries each slot holds; how many entries were filed.
  std::vector<uint16_t> filing_;
  std::vector<uint32_t> counts_;
  uint32_t filed_ = 0;
};

/// The entries of one reading of the schedule file, their texts and their index.
/// Owns its records: they are freed with the value, and their memory goes back to
/// the host. Moves, never copies.
struct JobLists {
  PROCESS* procHead = nullptr;
  PROCESS* atHead = nullptr;
  /// Periodic entries by session type. (Wider than the lists' 16-bit codes, so that
  /// a schedule of more than 32767 entries is still counted right.)
  int32_t total_PM = 0;
  int32_t total_OS2 = 0;
  int32_t total_VDM = 0;
  /// The periodic entries' records, in file order (as many as `periodic`). The AT
  /// entries' records (AtPROCESS, larger) stand in `texts`.
  Records records;
  std::size_t periodic = 0;
  /// The schedule file's text as read, each line ended by a NUL in place of its
  /// line end: the records' lines, and the texts that end where their line ends,
  /// point into it. Empty for lists that were not read from a file's text.
  platform::FileText source;
  Arena texts;     ///< the records' other texts
  DueIndex index;  ///< the periodic entries by minute and hour
  /// The time zones that the entries' CRON_TZ lines name, each once, in the order
  /// first named: zone id i (NamedZone::id) is zones[i - 1].
  std::vector<std::unique_ptr<NamedZone>> zones;

  JobLists() = default;
  JobLists(JobLists&& other) noexcept { *this = static_cast<JobLists&&>(other); }
  JobLists& operator=(JobLists&& other) noexcept;
  JobLists(const JobLists&) = delete;
  JobLists& operator=(const JobLists&) = delete;

  /// Frees both lists and leaves both heads null. The counters stay as they are.
  void free_memory();

  /// Counts a periodic entry of session type `type` (`delta` +1 or -1).
  void count_type(int16_t type, int delta) {
    total_VDM += type == kTypeVDM ? delta : 0;
    total_OS2 += type == kTypeOS2 ? delta : 0;
    total_PM += type == kTypePM ? delta : 0;
  }

  /// True when no periodic entry is counted: the daemon has nothing to do.
  bool nothing_to_do() const { return total_PM == 0 && total_OS2 == 0 && total_VDM == 0; }
};

template <typename Fn>
void DueIndex::each_candidate(int hour, int minute, std::vector<uint32_t>* scratch, Fn fn) const {
  if (first_.empty() || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return;
  const int slots[] = {minute_of_day(hour, minute), kMinute + minute, kHour + hour, kEvery};
  scratch->clear();
  for (int slot : slots) {
    scratch->insert(scratch->end(), entries() + first_[slot], entries() + first_[slot + 1]);
  }
  // An entry stands in one kind of slot only, and once in a slot.
  std::sort(scratch->begin(), scratch->end());
  for (uint32_t n : *scratch) fn(n);
}

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBS_H_
