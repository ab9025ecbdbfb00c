#include "client/timeexpr.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace tavo2 {
namespace {

const char* const months[] = {"january",  "february", "march",  "april",     "may",
                              "june",     "july",     "august", "september", "october",
                              "november", "december", nullptr};
const char* const days[] = {"sunday",   "monday", "tuesday",  "wednesday",
                            "thursday", "friday", "saturday", nullptr};
const char* const month_names[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Units of the count after "+" or "next".
enum : int { kNoUnit = 0, kMinute = 1, kDay = 2, kWeek = 3, kMonth = 4, kYear = 5 };

// Digit scratch: a clock-time run of at most 49 digits, a date part of at most 4.
constexpr std::size_t kClockDigits = 50;
constexpr std::size_t kDateDigits = 5;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool begins_with(const char* word, const char* prefix) {
  return strncmp(word, prefix, strlen(prefix)) == 0;
}

// The first name of `table` that begins with the whole of `word`, or -1.
int lookup(const char* const* table, const char* word) {
  std::size_t len = strlen(word);
  for (int i = 0; table[i] != nullptr; ++i) {
    if (strncmp(table[i], word, len) == 0)
      return i;
  }
  return -1;
}

// Reads a number the way atoi does: leading blanks, a sign, then digits up to the
// first other character; no digits give 0. A magnitude above kMaxNumber is refused
// (false) instead of overflowing.
bool read_number(const char* s, int* value) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+')
    ++s;
  long v = 0;
  for (; is_digit(*s); ++s) {
    v = v * 10 + (*s - '0');
    if (v > kMaxNumber)
      return false;
  }
  *value = static_cast<int>(negative ? -v : v);
  return true;
}

// Copies the run of digits at `*p` into `buf` (`size` bytes) and moves `*p` past
// it. False when the run does not fit; nothing is cut.
bool take_run(const char** p, char* buf, std::size_t size) {
  std::size_t n = 0;
  while (is_digit((*p)[n])) ++n;
  if (n >= size)
    return false;
  memcpy(buf, *p, n);
  buf[n] = '\0';
  *p += n;
  return true;
}

bool out_of_range(const char* word) {
  printf("Number out of range: %s\n", word);
  return false;
}

// The time word: now, noon, midnight, or a clock time such as 7, 7:30, 7:30pm, 7p.
bool time_word(const char* word, struct tm* lt1) {
  if (strcmp(word, "now") == 0)
    return true;
  if (strcmp(word, "noon") == 0) {
    lt1->tm_hour = 12;
    lt1->tm_min = 0;
    return true;
  }
  if (strcmp(word, "midnight") == 0) {
    lt1->tm_hour = 0;
    lt1->tm_min = 0;
    return true;
  }
  if (is_digit(word[0])) {
    char digits[kClockDigits];
    const char* p = word;
    int hour = 0, minute = 0;
    bool ok = take_run(&p, digits, sizeof digits) && read_number(digits, &hour);
    if (ok && *p == ':') {
      ++p;
      ok = take_run(&p, digits, sizeof digits) && read_number(digits, &minute);
    }
    if (ok) {
      // Only p (pm) moves the hour; any other letter, the a of am too, does nothing.
      if (*p == 'p' && hour != 12)
        hour += 12;
      lt1->tm_hour = hour;
      lt1->tm_min = minute;
      return true;
    }
  }
  printf("Bad time value: %s\n", word);
  return false;
}

// A numeric date, month first: three runs of digits, each separated by one
// character of any kind. A part whose separator is missing (the word ends first)
// keeps the value the date would have without it: the day stays unset (today's),
// the year stays. A separator followed by no digits gives 0.
bool numeric_date(const char* word, struct tm* lt1) {
  char digits[kDateDigits];
  const char* p = word;
  int value = 0;
  if (!take_run(&p, digits, sizeof digits) || !read_number(digits, &value)) {
    return out_of_range(word);
  }
  lt1->tm_mon = value - 1;
  int* rest[] = {&lt1->tm_mday, &lt1->tm_year};
  for (int* field : rest) {
    if (*p == '\0')
      break;
    ++p;  // the separator, whatever it is
    if (!take_run(&p, digits, sizeof digits) || !read_number(digits, &value)) {
      return out_of_range(word);
    }
    *field = value;
  }
  return true;
}

// Adds `n` days one at a time, with a carry after each.
void add_days(struct tm* t, long n) {
  for (long i = 0; i < n; ++i) {
    ++t->tm_mday;
    dominoe(t);
  }
}

}  // namespace

void dominoe(struct tm* t) {
  if (t->tm_min == 60) {
    t->tm_min = 0;
    ++t->tm_hour;
  }
  if (t->tm_hour == 24) {
    t->tm_hour = 0;
    ++t->tm_mday;
  }
  int past_end = 0;  // the day one past the end of the month; 0: no day carry
  switch (t->tm_mon) {
    case 0:
    case 2:
    case 4:
    case 6:
    case 7:
    case 9:
    case 11:
      past_end = 32;
      break;
    case 3:
    case 5:
    case 8:
    case 10:
      past_end = 31;
      break;
    case 1:
      past_end = 29;
      break;
  }
  if (past_end != 0 && t->tm_mday == past_end) {
    t->tm_mday = 1;
    ++t->tm_mon;
  }
  if (t->tm_mon == 12) {
    t->tm_mon = 0;
    ++t->tm_year;
  }
}

bool parse_time(const WordTable& opts, const struct tm& lt2, struct tm* lt1, int* stop) {
  *lt1 = lt2;
  if (!time_word(opts[0], lt1))
    return false;

  int increment = 0;
  int inctype = kNoUnit;
  bool nextseen = false;
  lt1->tm_wday = -1;  // the weekday asked for

  int row = 1;
  for (;; ++row) {
    const char* word = opts[row];
    if (word[0] == '\0' || strcmp(word, "os2") == 0 || strcmp(word, "vdm") == 0 ||
        strcmp(word, "pm") == 0) {
      break;
    }
    if (strcmp(word, "next") == 0) {
      increment = 1;
      nextseen = true;
    } else if (strcmp(word, "+") == 0) {
      // The next word is the count, whatever it is; the end marker reads as 0 and
      // ends the scan.
      ++row;
      if (!read_number(opts[row], &increment))
        return out_of_range(opts[row]);
      if (opts[row][0] == '\0')
        break;
    } else if (begins_with(word, "minute")) {
      inctype = kMinute;
    } else if (begins_with(word, "day")) {
      inctype = kDay;
    } else if (begins_with(word, "week")) {
      inctype = kWeek;
    } else if (begins_with(word, "month")) {
      inctype = kMonth;
    } else if (begins_with(word, "year")) {
      inctype = kYear;
    } else if (strcmp(word, "tomorrow") == 0) {
      increment = 1;
      inctype = kDay;
    } else {
      // Any other word discards a month and day given before; the year stays.
      lt1->tm_mon = -1;
      lt1->tm_mday = -1;
      if (is_digit(word[0])) {
        if (!numeric_date(word, lt1))
          return false;
      } else if (int month = lookup(months, word); month >= 0) {
        lt1->tm_mon = month;
        ++row;  // the day of the month, whatever the word is
        int mday = 0;
        if (!read_number(opts[row], &mday))
          return out_of_range(opts[row]);
        lt1->tm_mday = mday;
        const bool at_end = opts[row][0] == '\0';
        if (!at_end && is_digit(opts[row + 1][0])) {
          ++row;
          int year = 0;
          if (!read_number(opts[row], &year))
            return out_of_range(opts[row]);
          lt1->tm_year = strlen(opts[row]) == 4 ? year - 1900 : year;
        } else if (month < lt2.tm_mon || (month == lt2.tm_mon && mday <= lt2.tm_mday)) {
          ++lt1->tm_year;  // that day has passed this year (today counts as passed)
        }
        if (at_end)
          break;
      } else if (int wday = lookup(days, word); wday >= 0) {
        lt1->tm_wday = wday;
      }
    }
  }
  *stop = row;

  if (lt1->tm_mon == -1)
    lt1->tm_mon = lt2.tm_mon;
  if (lt1->tm_mday == -1)
    lt1->tm_mday = lt2.tm_mday;

  if (lt1->tm_wday != -1) {
    // Counted from today's weekday, also when a date was given.
    const int w = lt1->tm_wday;
    const int t = lt2.tm_wday;
    int n;
    if (w > t) {
      n = w - t;
    } else if (w == t && nextseen && inctype == kWeek) {
      n = 0;
    } else {
      n = 7 - t + w;
    }
    add_days(lt1, n);
  }

  if (increment > 0) {
    switch (inctype) {
      case kMinute:
        for (int i = 0; i < increment; ++i) {
          if (++lt1->tm_min == 60)
            dominoe(lt1);
        }
        break;
      case kDay:
        add_days(lt1, increment);
        break;
      case kWeek:
        add_days(lt1, 7L * increment);
        break;
      case kMonth:
        // The day of the month stays; only a day exactly one past the new month's
        // end moves on to the 1st of the month after.
        for (int i = 0; i < increment; ++i) {
          ++lt1->tm_mon;
          dominoe(lt1);
        }
        break;
      case kYear:
        lt1->tm_year += increment;
        dominoe(lt1);
        break;
      default:
        printf("Unknown date modifier\n");
        return false;
    }
  }
  return true;
}

std::string time_fields(const struct tm& lt1) {
  // Five numbers of at most 11 characters each, four separators and a blank. The
  // year count has at least two digits and keeps all of them above 99 (101 for 2001),
  // as the daemon writes its own clock.
  char buf[64];
  snprintf(buf, sizeof buf, "%02d.%02d.%.2d %02d:%02d ", lt1.tm_mon + 1, lt1.tm_mday, lt1.tm_year,
           lt1.tm_hour, lt1.tm_min);
  return buf;
}

namespace {

// Days of month `mon` (0 = January) in the full year `year`, leap years included.
int days_in_month(int mon, long year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return mon == 1 && leap ? 29 : kDays[mon];
}

}  // namespace

std::string never_runs(const struct tm& lt1, const struct tm& now) {
  const int month = lt1.tm_mon + 1;
  if (month < 1 || month > 12)
    return "there is no month " + std::to_string(month);
  const long year = 1900L + lt1.tm_year;
  if (lt1.tm_mday < 1 || lt1.tm_mday > days_in_month(lt1.tm_mon, year)) {
    return std::string(month_names[lt1.tm_mon]) + " " + std::to_string(year) + " has no day " +
           std::to_string(lt1.tm_mday);
  }
  if (lt1.tm_hour < 0 || lt1.tm_hour > 23)
    return "there is no hour " + std::to_string(lt1.tm_hour);
  if (lt1.tm_min < 0 || lt1.tm_min > 59)
    return "there is no minute " + std::to_string(lt1.tm_min);
  auto minute_of = [](const struct tm& t) {
    return std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min);
  };
  if (minute_of(lt1) < minute_of(now)) {
    std::string current = time_fields(now);
    current.pop_back();  // the closing blank
    return "that minute has passed (it is " + current + ")";
  }
  return std::string();
}

}  // namespace tavo2
