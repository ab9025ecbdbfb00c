#include "daemon/nextmatch.h"

#include <bit>
#include <cstdio>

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

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year))
    return 29;
  return kDays[(month - 1) % 12];
}

// The proleptic Gregorian day count, in eras of 400 years that start on 1 March.
int64_t days_from_civil(int year, int month, int day) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int weekday_of(int year, int month, int day) {
  int64_t days = days_from_civil(year, month, day);
  return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int64_t minute_number(const CivilMinute& m) {
  return days_from_civil(m.year, m.month, m.day) * 1440 + m.hour * 60 + m.minute;
}

CivilMinute minute_at(int64_t number) {
  int64_t days = number >= 0 ? number / 1440 : -((-number + 1439) / 1440);
  int64_t in_day = number - days * 1440;
  // The inverse of days_from_civil.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  CivilMinute m;
  m.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  m.year = static_cast<int>(yoe + era * 400 + (m.month <= 2 ? 1 : 0));
  m.hour = static_cast<int>(in_day / 60);
  m.minute = static_cast<int>(in_day % 60);
  return m;
}

bool at_minute(const PROCESS& proc, CivilMinute* m) {
  int month = 0, day = 0, years = 0, hour = 0, minute = 0;
  if (sscanf(proc.date, "%d.%d.%d", &month, &day, &years) != 3 ||
      sscanf(proc.time, "%d:%d", &hour, &minute) != 2 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(years + 1900, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59) {
    return false;
  }
  *m = {years + 1900, month, day, hour, minute};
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
