#include "daemon/nextmatch.h"

#include <bit>

#include "daemon/match.h"

namespace tavo2 {
namespace {

// The lowest set bit of `bits` at position `from` or above, or -1.
int next_bit(uint64_t bits, int from) {
  if (from < 0)
    from = 0;
  if (from >= 64)
    return -1;
  uint64_t rest = bits >> from;
  return rest == 0 ? -1 : from + std::countr_zero(rest);
}

}  // namespace

bool at_minute(const PROCESS& proc, CivilMinute* m, bool* form_ok) {
  AtMinute a;
  const bool form = read_at_texts(at_entry(proc).date, at_entry(proc).time, &a);
  if (form_ok != nullptr)
    *form_ok = form;
  if (!form || !is_real_minute(a))
    return false;
  *m = {a.years + 1900, a.month, a.day, a.hour, a.minute};
  return true;
}

platform::DATETIME date_time_of(const CivilMinute& m) {
  platform::DATETIME dt{};
  dt.year = static_cast<uint16_t>(m.year);
  dt.month = static_cast<uint8_t>(m.month);
  dt.day = static_cast<uint8_t>(m.day);
  dt.hours = static_cast<uint8_t>(m.hour);
  dt.minutes = static_cast<uint8_t>(m.minute);
  dt.weekday = static_cast<uint8_t>(weekday_of(m.year, m.month, m.day));
  return dt;
}

TimeMask time_mask(const PROCESS& proc) {
  TimeMask mask;
  mask.minutes = proc.minutes & ((uint64_t{1} << 60) - 1);
  mask.hours = proc.hours & ((uint32_t{1} << 24) - 1);
  mask.days = proc.days & ~uint32_t{1};
  mask.months = static_cast<uint16_t>(proc.months & 0x1FFE);
  mask.dow = static_cast<uint8_t>(proc.dow & 0x7F);
  mask.either_day = either_day(proc);
  return mask;
}

const char* never_matches(const TimeMask& mask) {
  if (mask.minutes == 0)
    return "no minute from 0 to 59";
  if (mask.hours == 0)
    return "no hour from 0 to 23";
  if (mask.days == 0)
    return "no day of the month from 1 to 31";
  if (mask.months == 0)
    return "no month from 1 to 12";
  if (mask.dow == 0)
    return "no day of the week from 0 (Sunday) to 6";
  if (mask.either_day)
    return nullptr;  // every month has each weekday
  // Every weekday falls on every date of a month over the years (29 February
  // included), so only the month's length can rule a date out.
  for (int month = 1; month <= 12; ++month) {
    if ((mask.months >> month & 1) == 0)
      continue;
    uint32_t in_month = (uint32_t{2} << days_in_month(2000, month)) - 2;  // days 1..n
    if ((mask.days & in_month) != 0)
      return nullptr;
  }
  return "no allowed day of the month exists in an allowed month";
}

bool next_match(const TimeMask& mask, CivilMinute c, const CivilMinute& last, CivilMinute* out) {
  // A mask that allows no month, day, hour or minute at all ends here; one whose
  // days fall in none of its months runs through the years up to `last`.
  if (mask.minutes == 0 || mask.hours == 0 || mask.days == 0 || mask.months == 0 || mask.dow == 0)
    return false;
  while (c <= last) {
    int month = next_bit(mask.months, c.month);
    if (month < 0) {
      c = {c.year + 1, 1, 1, 0, 0};
      continue;
    }
    if (month != c.month)
      c = {c.year, month, 1, 0, 0};

    const int length = days_in_month(c.year, c.month);
    const int first_weekday = weekday_of(c.year, c.month, 1);
    int day = next_bit(mask.days, c.day);
    while (day > 0 && day <= length && (mask.dow >> ((first_weekday + day - 1) % 7) & 1) == 0) {
      day = next_bit(mask.days, day + 1);
    }
    if (mask.either_day) {
      // The first day from here that either field allows.
      day = c.day;
      while (day <= length && (mask.days >> day & 1) == 0 &&
             (mask.dow >> ((first_weekday + day - 1) % 7) & 1) == 0)
        ++day;
    }
    if (day < 0 || day > length) {
      c = {c.year, c.month + 1, 1, 0, 0};
      continue;
    }
    if (day != c.day)
      c = {c.year, c.month, day, 0, 0};

    int hour = next_bit(mask.hours, c.hour);
    if (hour < 0) {
      c = {c.year, c.month, c.day + 1, 0, 0};
      continue;
    }
    if (hour != c.hour)
      c = {c.year, c.month, c.day, hour, 0};

    int minute = next_bit(mask.minutes, c.minute);
    if (minute < 0) {
      c = {c.year, c.month, c.day, c.hour + 1, 0};
      continue;
    }
    c.minute = minute;
    if (last < c)
      return false;
    *out = c;
    return true;
  }
  return false;
}

}  // namespace tavo2
