#include "calendar/calendar.h"

#include <cstdio>

namespace tavo2 {
namespace {

// Days from 1 March of year 0 to 1970-01-01: the day count below runs in eras of
// 400 years (146097 days) that start on 1 March, so that a leap day ends its year.
constexpr int64_t kEpochShift = 719468;
constexpr int64_t kDaysPerEra = 146097;

// Reads exactly `n` digits at the start of `text`.
bool fixed_digits(std::string_view text, std::size_t n, int* value) {
  if (text.size() < n)
    return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

// Appends `value` with at least `width` digits (a minus sign first when negative).
void append_number(std::string* out, int64_t value, int width) {
  if (value < 0) {
    out->push_back('-');
    value = -value;  // a civil year or a time field: far from the lowest value
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_real_date(int64_t year, int64_t month, int64_t day) {
  return month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, static_cast<int>(month));
}

int64_t days_from_civil(int64_t year, int month, int day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;  // year of the era, 0 to 399
  // Day of the year counted from 1 March, then of the era (0 to 146096).
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kDaysPerEra + doe - kEpochShift;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + kEpochShift;
  const int64_t era = floor_div(z, kDaysPerEra);
  const int64_t doe = z - era * kDaysPerEra;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;  // months from March
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

int weekday_of_day(int64_t days) {
  const int64_t r = (days + 4) % 7;  // day 0 was a Thursday
  return static_cast<int>(r < 0 ? r + 7 : r);
}

int weekday_of(int64_t year, int month, int day) {
  return weekday_of_day(days_from_civil(year, month, day));
}

int64_t minute_number(const CivilMinute& m) {
  return days_from_civil(m.year, m.month, m.day) * 1440 + m.hour * 60 + m.minute;
}

CivilMinute minute_at(int64_t number) {
  const int64_t days = floor_div(number, 1440);
  const int64_t in_day = number - days * 1440;
  const CivilDate date = civil_from_days(days);
  return {static_cast<int>(date.year), date.month, date.day, static_cast<int>(in_day / 60),
          static_cast<int>(in_day % 60)};
}

void append_minute_text(std::string* out, const CivilMinute& m, bool weekday) {
  if (weekday) {
    out->append(kWeekdayNames[weekday_of(m.year, m.month, m.day)]);
    out->push_back(' ');
  }
  append_number(out, m.year, 4);
  out->push_back('-');
  append_number(out, m.month, 2);
  out->push_back('-');
  append_number(out, m.day, 2);
  out->push_back(' ');
  append_number(out, m.hour, 2);
  out->push_back(':');
  append_number(out, m.minute, 2);
}

std::string minute_text(const CivilMinute& m, bool weekday) {
  std::string text;
  append_minute_text(&text, m, weekday);
  return text;
}

std::string at_date_text(int month, int day, int years_since_1900) {
  char text[40];  // three numbers of at most 11 characters and two dots
  snprintf(text, sizeof text, "%02d.%02d.%02d", month, day, years_since_1900);
  return text;
}

std::string at_time_text(int hour, int minute) {
  char text[24];
  snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  return text;
}

bool read_at_texts(std::string_view date, std::string_view time, AtMinute* out) {
  AtMinute m;
  // "MM.DD." and a year count of two to four digits, no leading zero beyond two.
  if (date.size() < 8 || date.size() > 10 || date[2] != '.' || date[5] != '.' ||
      !fixed_digits(date, 2, &m.month) || !fixed_digits(date.substr(3), 2, &m.day) ||
      !fixed_digits(date.substr(6), date.size() - 6, &m.years) ||
      (date.size() > 8 && date[6] == '0')) {
    return false;
  }
  if (time.size() != 5 || time[2] != ':' || !fixed_digits(time, 2, &m.hour) ||
      !fixed_digits(time.substr(3), 2, &m.minute)) {
    return false;
  }
  *out = m;
  return true;
}

bool is_real_minute(const AtMinute& m) {
  return is_real_date(1900 + int64_t{m.years}, m.month, m.day) && m.hour <= 23 && m.minute <= 59;
}

}  // namespace tavo2
