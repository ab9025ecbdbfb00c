#include "daemon/jobs.h"

#include <bit>
#include <initializer_list>
#include <new>

#include "platform/memory.h"

namespace tavo2 {

Records& Records::operator=(Records&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::move(other.blocks_);
    size_ = other.size_;
    other.blocks_.clear();
    other.size_ = 0;
  }
  return *this;
}

PROCESS* Records::add() {
  if (size_ == blocks_.size() * kPerBlock) {
    void* block = platform::map_block(kPerBlock * sizeof(PROCESS));
    if (block == nullptr)
      return nullptr;
    try {
      blocks_.push_back(static_cast<PROCESS*>(block));
    } catch (...) {
      platform::unmap_block(block, kPerBlock * sizeof(PROCESS));
      return nullptr;
    }
  }
  PROCESS* proc = &blocks_[size_ / kPerBlock][size_ % kPerBlock];
  ++size_;
  return new (proc) PROCESS{};
}

void Records::drop_last() {
  --size_;
}

void Records::clear() {
  // A record holds nothing of its own to free (its texts are the arena's).
  for (PROCESS* block : blocks_) platform::unmap_block(block, kPerBlock * sizeof(PROCESS));
  blocks_.clear();
  size_ = 0;
}

bool DueIndex::build(const Records& records, std::size_t count) {
  // Which slots an entry goes in: every minute of the day it allows when that is
  // at most kFew; else every minute it allows, or every hour, when that is at most
  // kFew; else the slot looked at in every minute.
  constexpr int kFew = 4;
  auto place = [&](const PROCESS& p, auto&& put) {
    const int minutes = std::popcount(p.minutes);
    const int hours = std::popcount(p.hours);
    if (minutes * hours <= kFew) {
      for (int h = 0; h < 24; ++h) {
        if (p.hours >> h & 1) {
          for (int m = 0; m < 60; ++m) {
            if (p.minutes >> m & 1)
              put(kMinuteOfDay + h * 60 + m);
          }
        }
      }
    } else if (minutes <= kFew) {
      for (int m = 0; m < 60; ++m) {
        if (p.minutes >> m & 1)
          put(kMinute + m);
      }
    } else if (hours <= kFew) {
      for (int h = 0; h < 24; ++h) {
        if (p.hours >> h & 1)
          put(kHour + h);
      }
    } else {
      put(kEvery);
    }
  };
  // Counted first, then filed: two passes, and no more memory than the filing.
  try {
    first_.assign(kSlots + 1, 0);
    for (std::size_t n = 0; n < count; ++n)
      place(records[n], [&](int slot) { ++first_[slot + 1]; });
    for (int s = 0; s < kSlots; ++s) first_[s + 1] += first_[s];
    entries_.assign(first_[kSlots], 0);
    std::vector<uint32_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t n = 0; n < count; ++n) {
      place(records[n], [&](int slot) { entries_[next[slot]++] = static_cast<uint32_t>(n); });
    }
  } catch (const std::bad_alloc&) {
    *this = DueIndex{};
    return false;
  }
  return true;
}

JobLists& JobLists::operator=(JobLists&& other) noexcept {
  if (this != &other) {
    free_memory();
    procHead = other.procHead;
    atHead = other.atHead;
    total_PM = other.total_PM;
    total_OS2 = other.total_OS2;
    total_VDM = other.total_VDM;
    records = std::move(other.records);
    periodic = other.periodic;
    texts = std::move(other.texts);
    index = std::move(other.index);
    other.procHead = other.atHead = nullptr;
    other.total_PM = other.total_OS2 = other.total_VDM = 0;
    other.periodic = 0;
    other.index = DueIndex{};
  }
  return *this;
}

void JobLists::free_memory() {
  procHead = atHead = nullptr;
  records = Records{};
  periodic = 0;
  texts = Arena{};
  index = DueIndex{};
}

void JobLists::count_type(int16_t type, int delta) {
  if (type == kTypeVDM)
    total_VDM += delta;
  if (type == kTypeOS2)
    total_OS2 += delta;
  if (type == kTypePM)
    total_PM += delta;
}

}  // namespace tavo2
