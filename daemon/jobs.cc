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
    capacity_ = other.capacity_;
    other.blocks_.clear();
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

std::pair<std::size_t, std::size_t> Records::where(std::size_t i) {
  // The growing blocks 0 to kGrown - 1 hold kFirst * (2^kGrown - 1) records.
  const std::size_t growing = kFirst * ((std::size_t{1} << kGrown) - 1);
  if (i < growing) {
    const std::size_t b = static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
    return {b, i - kFirst * ((std::size_t{1} << b) - 1)};
  }
  i -= growing;
  return {kGrown + i / block_records(kGrown), i % block_records(kGrown)};
}

PROCESS* Records::add() {
  if (size_ == capacity_) {
    const std::size_t bytes = block_bytes(blocks_.size());
    void* block = platform::map_block(bytes);
    if (block == nullptr)
      return nullptr;
    try {
      blocks_.push_back(static_cast<PROCESS*>(block));
    } catch (...) {
      platform::unmap_block(block, bytes);
      return nullptr;
    }
    capacity_ += block_records(blocks_.size() - 1);
  }
  PROCESS* proc = &(*this)[size_];
  ++size_;
  return new (proc) PROCESS{};
}

void Records::drop_last() {
  --size_;
}

void Records::clear() {
  // A record holds nothing of its own to free (its texts are the arena's).
  for (std::size_t b = 0; b < blocks_.size(); ++b)
    platform::unmap_block(blocks_[b], block_bytes(b));
  blocks_.clear();
  size_ = capacity_ = 0;
}

bool DueIndex::add(const PROCESS& p, uint32_t n) {
  // The slots of an entry: every minute of the day it allows when that is at most
  // kFew; else every minute it allows, or every hour, when that is at most kFew;
  // else the slot looked at in every minute.
  constexpr int kFew = 4;
  auto each_bit = [](uint64_t bits, auto&& fn) {
    for (; bits != 0; bits &= bits - 1) fn(std::countr_zero(bits));
  };
  try {
    if (filing_.empty())
      filing_.resize(kSlots);
    auto put = [&](int slot) { filing_[static_cast<std::size_t>(slot)].push_back(n); };
    const int minutes = std::popcount(p.minutes);
    const int hours = std::popcount(p.hours);
    if (minutes * hours <= kFew) {
      each_bit(p.hours,
               [&](int h) { each_bit(p.minutes, [&](int m) { put(kMinuteOfDay + h * 60 + m); }); });
    } else if (minutes <= kFew) {
      each_bit(p.minutes, [&](int m) { put(kMinute + m); });
    } else if (hours <= kFew) {
      each_bit(p.hours, [&](int h) { put(kHour + h); });
    } else {
      put(kEvery);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool DueIndex::finish() {
  try {
    first_.assign(kSlots + 1, 0);
    std::size_t total = 0;
    for (const auto& slot : filing_) total += slot.size();
    entries_.reserve(total);
    for (std::size_t s = 0; s < filing_.size(); ++s) {
      entries_.insert(entries_.end(), filing_[s].begin(), filing_[s].end());
      first_[s + 1] = static_cast<uint32_t>(entries_.size());
    }
    for (std::size_t s = filing_.size(); s < kSlots; ++s) first_[s + 1] = first_[s];
  } catch (const std::bad_alloc&) {
    *this = DueIndex{};
    return false;
  }
  filing_ = {};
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
    source = std::move(other.source);
    texts = std::move(other.texts);
    index = std::move(other.index);
    other.procHead = other.atHead = nullptr;
    other.total_PM = other.total_OS2 = other.total_VDM = 0;
    other.periodic = 0;
  }
  return *this;
}

void JobLists::free_memory() {
  procHead = atHead = nullptr;
  records = Records{};
  periodic = 0;
  source.reset();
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
