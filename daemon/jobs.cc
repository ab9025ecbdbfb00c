#include "daemon/jobs.h"

#include <bit>
#include <exception>
#include <initializer_list>
#include <new>

#include "platform/memory.h"

namespace tavo2 {

Records& Records::operator=(Records&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::move(other.blocks_);
    size_ = other.size_;
    free_ = other.free_;
    end_ = other.end_;
    other.blocks_.clear();
    other.size_ = 0;
    other.free_ = other.end_ = nullptr;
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

bool Records::grow() {
  const std::size_t b = blocks_.size();
  platform::Block block;
  if (!block.take(block_bytes(b)))
    return false;
  try {
    blocks_.push_back(std::move(block));
  } catch (...) {
    return false;  // `block` gives its memory back
  }
  free_ = static_cast<PROCESS*>(blocks_.back().data());
  end_ = free_ + block_records(b);
  return true;
}

void Records::clear() {
  // A record holds nothing of its own to free (its texts are the arena's).
  blocks_.clear();
  size_ = 0;
  free_ = end_ = nullptr;
}

bool DueIndex::add_slots(const PROCESS& p, uint32_t n) {
  // The slots of an entry: every minute of the day it allows when that is at most
  // kFew; else every minute it allows, or every hour, when that is at most kFew;
  // else the slot looked at in every minute.
  constexpr int kFew = 4;
  // The bits set, counted up to kFew + 1 (no further: this only tells few from
  // many, and costs less than counting them all).
  auto count = [](uint64_t bits) {
    int n = 0;
    for (; bits != 0 && n <= kFew; bits &= bits - 1) ++n;
    return n;
  };
  auto each_bit = [](uint64_t bits, auto&& fn) {
    for (; bits != 0; bits &= bits - 1) fn(std::countr_zero(bits));
  };
  if (n != filed_)
    return false;  // out of turn: the filing could not tell the entries apart
  try {
    if (counts_.empty())
      counts_.assign(kSlots, 0);
    const std::size_t first = filing_.size();
    auto put = [&](int slot) {
      filing_.push_back(static_cast<uint16_t>(slot));
      ++counts_[static_cast<std::size_t>(slot)];
    };
    const int minutes = count(p.minutes);
    const int hours = count(p.hours);
    const bool few_minutes = minutes <= kFew;
    const bool few_hours = hours <= kFew;
    if (minutes * hours <= kFew) {
      each_bit(p.hours,
               [&](int h) { each_bit(p.minutes, [&](int m) { put(minute_of_day(h, m)); }); });
    } else if (few_minutes) {
      each_bit(p.minutes, [&](int m) { put(kMinute + m); });
    } else if (few_hours) {
      each_bit(p.hours, [&](int h) { put(kHour + h); });
    } else {
      put(kEvery);
    }
    if (filing_.size() == first)
      put(kEvery);  // no minute or no hour at all: never due, but filed all the same
    filing_.back() |= kLastSlot;
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++filed_;
  return true;
}

void DueIndex::expect(std::size_t entries) {
  try {
    // Most entries take one slot, and few more than two.
    filing_.reserve(filing_.size() + 2 * entries);
  } catch (const std::exception&) {
    // bad_alloc, or length_error for a count beyond any vector: the hint is lost.
  }
}

bool DueIndex::finish() {
  try {
    // A counting sort: each slot's entries follow those of the slots before it,
    // in ascending order within the slot, as they were filed.
    first_.assign(kSlots + 1, 0);
    for (std::size_t s = 0; s < counts_.size(); ++s) first_[s + 1] = first_[s] + counts_[s];
    for (std::size_t s = counts_.size(); s < kSlots; ++s) first_[s + 1] = first_[s];
    std::vector<uint32_t> at(first_.begin(), first_.end() - 1);
    if (first_[kSlots] != 0 && !entries_.take(first_[kSlots] * sizeof(uint32_t)))
      throw std::bad_alloc();
    auto* entries = static_cast<uint32_t*>(entries_.data());
    uint32_t n = 0;
    for (const uint16_t slot : filing_) {
      entries[at[slot & ~kLastSlot]++] = n;
      n += (slot & kLastSlot) != 0 ? 1 : 0;
    }
  } catch (const std::bad_alloc&) {
    *this = DueIndex{};
    return false;
  }
  filing_ = {};
  counts_ = {};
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
    zones = std::move(other.zones);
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
  source = platform::FileText();
  texts = Arena{};
  index = DueIndex{};
  zones.clear();
}

}  // namespace tavo2
