#include "client/timeexpr.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "calendar/calendar.h"
#include "include/tavo2.h"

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
enum : int { kNoUnit = 0, kMinute = 1, kDay = 2, kWeek = 3, kMonth = 4, kYear = 5, kHour = 6 };

constexpr int kUnitCount = 7;  // the units above, kNoUnit included

// Unit words, each spelled in full: a misspelt one ("dayz") is an unknown word.
const struct {
  const char* word;
  int unit;
} kUnits[] = {{"min", kMinute}, {"mins", kMinute}, {"minute", kMinute}, {"minutes", kMinute},
              {"hour", kHour},  {"hours", kHour},  {"day", kDay},       {"days", kDay},
              {"week", kWeek},  {"weeks", kWeek},  {"month", kMonth},   {"months", kMonth},
              {"year", kYear},  {"years", kYear}};

// Digit scratch: a clock-time run of at most 49 digits, a date part of at most 4.
constexpr std::size_t kClockDigits = 50;
constexpr std::size_t kDateDigits = 5;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(const char* word) {
  return word[strspn(word, "0123456789")] == '\0';
}

// The words that begin a job's session words: the type ends the expression.
bool is_type_word(const char* word) {
  return strcmp(word, "os2") == 0 || strcmp(word, "vdm") == 0 || strcmp(word, "pm") == 0;
}

// The session words that follow the type: a priority or a window.
bool is_session_word(const char* word) {
  static const char* const kWords[] = {"fg", "bg", "wind", "full", "wind-", "full-"};
  for (const char* w : kWords) {
    if (strcmp(word, w) == 0)
      return true;
  }
  return false;
}

// A session word where the expression still reads: the type it belongs to was
// taken as part of the time (10 pm bg ..., noon + os2 1 day os2 ...), so the job
// has no type.
bool missing_type() {
  printf("missing type\n");
  return false;
}

bool unknown_word(const char* word) {
  printf("Unknown word \"%s\"\n", word);
  return false;
}

// The unit that `word` names, or kNoUnit.
int unit_of(const char* word) {
  for (const auto& u : kUnits) {
    if (strcmp(word, u.word) == 0)
      return u.unit;
  }
  return kNoUnit;
}

// For a count written to its "+", perhaps with its unit (+3, +3days): what
// follows the digits (empty, or the unit word). Null for any other word.
const char* after_attached_count(const char* word) {
  if (word[0] != '+' || !is_digit(word[1]))
    return nullptr;
  const char* rest = word + 1 + strspn(word + 1, "0123456789");
  return *rest == '\0' || unit_of(rest) != kNoUnit ? rest : nullptr;
}

// The first name of `table` that begins with the whole of `word`, or -1. An empty
// word names nothing.
int lookup(const char* const* table, const char* word) {
  std::size_t len = strlen(word);
  if (len == 0)
    return -1;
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

enum class Meridian { kNone, kAm, kPm };

// A clock time as one word, read whole: the hour, then optionally ":" or "." and
// the minute, then optionally am, pm, a or p. Three or four digits alone are hour
// and minute (930, 0900, 2230); more are an hour. False when anything in the word
// is left unread, or a run is beyond the digit scratch or kMaxNumber.
struct Clock {
  int hour = 0;
  int minute = 0;
  Meridian meridian = Meridian::kNone;
};

bool read_clock(const char* word, Clock* clock) {
  char digits[kClockDigits];
  const char* p = word;
  if (!take_run(&p, digits, sizeof digits))
    return false;
  const std::size_t len = static_cast<std::size_t>(p - word);
  if (len == 0)
    return false;
  *clock = Clock();
  if (len >= 3 && len <= 4 && *p != ':' && *p != '.') {
    clock->minute = (digits[len - 2] - '0') * 10 + (digits[len - 1] - '0');
    digits[len - 2] = '\0';
  }
  if (!read_number(digits, &clock->hour))
    return false;
  if (*p == ':' || *p == '.') {
    // The minute has two digits: 9.5 may mean 09:05 or half past nine.
    const char* minute = ++p;
    if (!take_run(&p, digits, sizeof digits) || p - minute != 2 ||
        !read_number(digits, &clock->minute)) {
      return false;
    }
  }
  if (strcmp(p, "am") == 0 || strcmp(p, "a") == 0) {
    clock->meridian = Meridian::kAm;
  } else if (strcmp(p, "pm") == 0 || strcmp(p, "p") == 0) {
    clock->meridian = Meridian::kPm;
  } else if (*p != '\0') {
    return false;
  }
  // 15am names no hour of a 12-hour clock: refused, not read as 15:00.
  return clock->meridian == Meridian::kNone || clock->hour <= 12;
}

// The hour of a clock time on the 24-hour clock: pm adds 12 unless the hour is 12,
// 12am is midnight.
int hour_of(const Clock& clock) {
  if (clock.meridian == Meridian::kPm && clock.hour != 12)
    return clock.hour + 12;
  if (clock.meridian == Meridian::kAm && clock.hour == 12)
    return 0;
  return clock.hour;
}

// A year as written: four digits are that year, two a year from 1970 to 2069
// (27 is 2027, 97 is 1997); any other length counts years since 1900 (127).
int year_count(int written, std::size_t digits) {
  if (digits == 4)
    return written - 1900;
  if (digits == 2)
    return written < 70 ? written + 100 : written;
  return written;
}

// A date of digits alone: six (MMDDYY) or eight (MMDDYYYY).
bool is_compact_date(const char* word) {
  const std::size_t len = strlen(word);
  return (len == 6 || len == 8) && all_digits(word);
}

// Reads a compact date into `lt1`: month, day, then the year as year_count() reads it.
void compact_date(const char* word, struct tm* lt1) {
  auto two = [word](int at) { return (word[at] - '0') * 10 + (word[at + 1] - '0'); };
  lt1->tm_mon = two(0) - 1;
  lt1->tm_mday = two(2);
  const std::size_t digits = strlen(word) - 4;
  lt1->tm_year = year_count(digits == 4 ? two(4) * 100 + two(6) : two(4), digits);
}

bool is_month_name(const char* word) {
  return !is_digit(word[0]) && lookup(months, word) >= 0;
}

// Whether `word` has the shape of a numeric date: two or three runs of digits
// with "/" or "-" between them (12/25, 12/25/2027, 2027-12-25), or three with "."
// (12.25.2027), the same separator throughout and nothing after. Two runs with
// "." are a clock time (10.30).
bool has_date_shape(const char* word) {
  const char* p = word;
  char separator = '\0';
  int runs = 0;
  for (;;) {
    const char* run = p;
    while (is_digit(*p)) ++p;
    if (p == run)
      return false;
    ++runs;
    if (*p == '\0')
      break;
    if (runs == 3 || (separator != '\0' && *p != separator) ||
        (*p != '/' && *p != '-' && *p != '.')) {
      return false;
    }
    separator = *p++;
  }
  return runs == 3 || (runs == 2 && separator != '.');
}

// A numeric date, month first: three runs of digits, each separated by one
// character of any kind. A part whose separator is missing (the word ends first)
// keeps the value the date would have without it: the day stays unset (today's),
// the year stays. A separator followed by no digits gives 0. The year as
// year_count() reads it (2027, 27, 127). Four digits and "-" first are an ISO
// date, year first (2027-12-25). With points, a first part above 12 and a second
// of 1 to 12 are day and month (25.12.2027), which no month-first reading has.
bool numeric_date(const char* word, struct tm* lt1) {
  char digits[kDateDigits];
  const char* p = word;
  int value = 0;
  if (!take_run(&p, digits, sizeof digits) || !read_number(digits, &value)) {
    return out_of_range(word);
  }
  const bool iso = p - word == 4 && *p == '-';
  if (iso) {
    lt1->tm_year = value - 1900;
  } else {
    lt1->tm_mon = value - 1;
  }
  int* rest[] = {iso ? &lt1->tm_mon : &lt1->tm_mday, iso ? &lt1->tm_mday : &lt1->tm_year};
  for (int* field : rest) {
    if (*p == '\0')
      break;
    ++p;  // the separator, whatever it is
    const char* run = p;
    if (!take_run(&p, digits, sizeof digits) || !read_number(digits, &value)) {
      return out_of_range(word);
    }
    if (field == &lt1->tm_mon) {
      value -= 1;
    } else if (field == &lt1->tm_year) {
      value = year_count(value, static_cast<std::size_t>(p - run));
    }
    *field = value;
  }
  if (!iso && strchr(word, '.') != nullptr && lt1->tm_mon >= 12 && lt1->tm_mday >= 1 &&
      lt1->tm_mday <= 12) {
    const int mday = lt1->tm_mon + 1;
    lt1->tm_mon = lt1->tm_mday - 1;
    lt1->tm_mday = mday;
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

// The next day of the calendar, 29 February included, for a real date.
void next_day(struct tm* t) {
  if (++t->tm_mday > days_in_month(1900L + t->tm_year, t->tm_mon + 1)) {
    t->tm_mday = 1;
    if (++t->tm_mon == 12) {
      t->tm_mon = 0;
      ++t->tm_year;
    }
  }
}

// Month `month` and day `mday` into `lt1`, then the year. The word after `*row`,
// when it is all digits, is the year and is consumed, as year_count() reads it
// (2027, 27, 127). Without one, the year moves on when the day has passed this
// year; `today_passed` says whether today counts as passed.
bool month_day_year(const WordTable& opts, int* row, int month, int mday, const struct tm& lt2,
                    bool today_passed, struct tm* lt1) {
  lt1->tm_mon = month;
  lt1->tm_mday = mday;
  const char* next = opts[*row][0] == '\0' ? "" : opts[*row + 1];
  if (next[0] != '\0' && all_digits(next)) {
    ++*row;
    int year = 0;
    if (!read_number(next, &year))
      return out_of_range(next);
    lt1->tm_year = year_count(year, strlen(next));
  } else if (month < lt2.tm_mon ||
             (month == lt2.tm_mon &&
              (mday < lt2.tm_mday || (today_passed && mday == lt2.tm_mday)))) {
    ++lt1->tm_year;
  }
  return true;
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

namespace {

// What the first word gives.
enum class Start {
  kNow,    // the current minute
  kClock,  // a time of day on the current date
  kDate,   // a date at the current minute; the modifier scan reads it from row 0
};

// Whether the expression begins with a date rather than a time: "today", "next",
// a weekday, a month name and a day (dec 25), a day and a month
// name (25 dec), or a numeric date (12/25/2027, 2027-12-25).
bool begins_with_date(const WordTable& opts) {
  const char* word = opts[0];
  if (strcmp(word, "today") == 0 || strcmp(word, "next") == 0)
    return true;
  if (is_digit(word[0])) {
    return has_date_shape(word) || is_compact_date(word) ||
           (all_digits(word) && strlen(word) <= 2 && is_month_name(opts[1]));
  }
  if (lookup(months, word) >= 0)
    return is_digit(opts[1][0]);
  return lookup(days, word) >= 0;
}

// Reads the first word (and a separate "am" or "pm" after a clock time) into
// `lt1`, which holds the current time. Sets the row at which the modifier scan
// begins. Refuses, with "Bad time value", a word that is neither a time nor the
// beginning of a date, and a clock time with characters it does not read.
bool first_word(const WordTable& opts, struct tm* lt1, Start* start, int* row) {
  const char* word = opts[0];
  *row = 1;
  if (strcmp(word, "now") == 0) {
    *start = Start::kNow;
    return true;
  }
  static const struct {
    const char* name;
    int hour;
  } kNamed[] = {{"noon", 12}, {"midnight", 0}, {"teatime", 16}};
  for (const auto& named : kNamed) {
    if (strcmp(word, named.name) == 0) {
      lt1->tm_hour = named.hour;
      lt1->tm_min = 0;
      *start = Start::kClock;
      return true;
    }
  }
  if (strcmp(word, "tomorrow") == 0) {
    // Taken at once, so that a count after it adds to it: tomorrow + 2 hours.
    add_days(lt1, 1);
    *start = Start::kDate;
    return true;
  }
  if (begins_with_date(opts)) {
    *start = Start::kDate;
    *row = 0;
    return true;
  }
  Clock clock;
  if (read_clock(word, &clock)) {
    // "10 pm": the meridian as a word of its own. After a meridian in the word
    // itself, "pm" is the session type (10pm pm ...).
    if (clock.meridian == Meridian::kNone) {
      if (strcmp(opts[1], "am") == 0) {
        clock.meridian = Meridian::kAm;
        *row = 2;
      } else if (strcmp(opts[1], "pm") == 0) {
        clock.meridian = Meridian::kPm;
        *row = 2;
      }
      if (clock.meridian != Meridian::kNone && clock.hour > 12) {
        printf("Bad time value: %s %s\n", word, opts[1]);
        return false;
      }
    }
    lt1->tm_hour = hour_of(clock);
    lt1->tm_min = clock.minute;
    *start = Start::kClock;
    return true;
  }
  printf("Bad time value: %s\n", word);
  return false;
}

// "Unknown date modifier", and what would have been accepted: `unread` is the
// word that stood where a unit was expected, null at the end of the expression.
bool unknown_modifier(const char* unread) {
  printf("Unknown date modifier\n");
  if (unread != nullptr) {
    printf(
        "Not a unit: %s (the units are min, minute, hour, day, week, month and year, "
        "or their plurals)\n",
        unread);
  } else {
    printf(
        "A count needs a unit: min, minute, hour, day, week, month or year, "
        "or their plurals\n");
  }
  return false;
}

}  // namespace

namespace {

// What the modifier words gave besides the date in `lt1`.
struct Modifiers {
  int counts[kUnitCount] = {};  // the units to add, by unit: every count adds
  int pending = -1;             // a count that waits for its unit, or -1
  const char* pending_word = "";
  bool nextseen = false;  // "next" was given
  bool dated = false;     // a word named a day, or a count moves the moment
};

// Adds `n` units of `unit` to the counts; false (said) when the sum is out of range.
bool add_units(Modifiers* mods, int unit, int n, const char* word) {
  if (mods->counts[unit] > kMaxNumber - n)
    return out_of_range(word);
  mods->counts[unit] += n;
  mods->dated = true;
  return true;
}

// The count word after "+": digits only. A type word there was the job's own.
bool read_count(const char* word, Modifiers* mods) {
  if (is_type_word(word) || is_session_word(word))
    return missing_type();
  if (word[0] == '\0')
    return unknown_modifier(nullptr);
  if (const char* unit = word + strspn(word, "0123456789");
      unit != word && unit_of(unit) != kNoUnit) {
    // The unit written to its count: + 1day.
    int n = 0;
    if (!read_number(word, &n))
      return out_of_range(word);
    return add_units(mods, unit_of(unit), n, word);
  }
  if (!all_digits(word))
    return unknown_word(word);
  if (!read_number(word, &mods->pending))
    return out_of_range(word);
  mods->pending_word = word;
  return true;
}

// A word that names a date, and the words it takes with it:
//
//   date-word := today | NUMERIC-DATE | MMDDYY | MMDDYYYY | DAY MONTH [YEAR]
//              | MONTH DAY [YEAR] | WEEKDAY
//
// A weekday is kept in `lt1->tm_wday`. A date word discards a month and day given
// before; the year stays. A word that is none of these is refused with its name,
// never passed over: a typo would otherwise give a job at a moment nobody typed.
// A clock time here (now 10:30) is refused: it is not a date. Leaves `*row` on the
// last word it reads.
bool date_word(const WordTable& opts, const struct tm& lt2, int* row, struct tm* lt1,
               Modifiers* mods) {
  const char* word = opts[*row];
  // On the first word, a date's own day counts as not passed: the moment is the
  // current minute of that day.
  const bool today_passed = *row > 0;
  Clock clock;
  if (strcmp(word, "today") == 0) {
    lt1->tm_mday = lt2.tm_mday;
    lt1->tm_mon = lt2.tm_mon;
    lt1->tm_year = lt2.tm_year;
  } else if (all_digits(word) && is_month_name(opts[*row + 1])) {
    // A day and a month name: 25 dec.
    int mday = 0;
    if (!read_number(word, &mday))
      return out_of_range(word);
    const int month = lookup(months, opts[++*row]);
    if (!month_day_year(opts, row, month, mday, lt2, today_passed, lt1))
      return false;
  } else if (has_date_shape(word)) {
    lt1->tm_mon = -1;
    lt1->tm_mday = -1;
    if (!numeric_date(word, lt1))
      return false;
  } else if (is_compact_date(word)) {
    compact_date(word, lt1);
  } else if (read_clock(word, &clock)) {
    printf("Bad time value: %s\n", word);
    printf("The time of day is the first word: 10am tomorrow, not tomorrow 10am\n");
    return false;
  } else if (int month = lookup(months, word); month >= 0 && !is_digit(word[0])) {
    ++*row;  // the day of the month
    const char* day = opts[*row];
    if (is_type_word(day) || is_session_word(day))
      return missing_type();
    if (day[0] == '\0' || !all_digits(day)) {
      printf("A month needs its day: %s 25\n", word);
      return false;
    }
    int mday = 0;
    if (!read_number(day, &mday))
      return out_of_range(day);
    if (!month_day_year(opts, row, month, mday, lt2, today_passed, lt1))
      return false;
  } else if (int wday = lookup(days, word); wday >= 0 && !is_digit(word[0])) {
    lt1->tm_mon = -1;
    lt1->tm_mday = -1;
    lt1->tm_wday = wday;
  } else {
    return unknown_word(word);
  }
  mods->dated = true;
  return true;
}

// "next" and the word after it: a unit (next week: one week on) or a weekday
// (next monday: as monday). Leaves `*row` on the last word it reads.
bool next_word(const WordTable& opts, int* row, struct tm* lt1, Modifiers* mods) {
  const char* word = opts[*row + 1];
  mods->nextseen = true;
  if (int unit = unit_of(word); unit != kNoUnit) {
    ++*row;
    return add_units(mods, unit, 1, word);
  }
  if (int wday = lookup(days, word); wday >= 0 && word[0] != '\0') {
    ++*row;
    lt1->tm_mon = -1;
    lt1->tm_mday = -1;
    lt1->tm_wday = wday;
    mods->dated = true;
    return true;
  }
  if (is_session_word(word))
    return missing_type();
  if (word[0] == '\0' || is_type_word(word))
    return unknown_modifier(nullptr);
  return unknown_modifier(word);
}

// The modifier words, from `*row` up to the end of the expression (the first
// session-type word or the empty row), where `*row` is left:
//
//   modifier := next (UNIT | WEEKDAY) | "+" COUNT UNIT | "+"COUNT UNIT
//             | "+"COUNT[UNIT] | tomorrow | date-word
//   UNIT     := min | mins | minute | minutes | hour | hours | day | days
//             | week | weeks | month | months | year | years
//
// Every count adds to those before it (tomorrow + 1 day is the day after
// tomorrow). A priority or window word here means that the expression took the
// job's type as its own operand: "missing type".
bool read_modifiers(const WordTable& opts, const struct tm& lt2, int* row, struct tm* lt1,
                    Modifiers* mods) {
  for (;; ++*row) {
    const char* word = opts[*row];
    if (mods->pending >= 0) {
      // The unit of the count before.
      const int unit = unit_of(word);
      if (unit == kNoUnit)
        return unknown_modifier(word[0] == '\0' || is_type_word(word) ? nullptr : word);
      if (!add_units(mods, unit, mods->pending, mods->pending_word))
        return false;
      mods->pending = -1;
      continue;
    }
    if (word[0] == '\0' || is_type_word(word))
      return true;
    if (is_session_word(word))
      return missing_type();
    bool ok = true;
    if (strcmp(word, "next") == 0) {
      ok = next_word(opts, row, lt1, mods);
    } else if (strcmp(word, "+") == 0) {
      ok = read_count(opts[++*row], mods);
    } else if (const char* unit_word = after_attached_count(word); unit_word != nullptr) {
      int n = 0;
      if (!read_number(word, &n))
        return out_of_range(word);
      if (*unit_word == '\0') {
        mods->pending = n;
        mods->pending_word = word;
      } else {
        ok = add_units(mods, unit_of(unit_word), n, word);
      }
    } else if (unit_of(word) != kNoUnit) {
      printf("A unit needs a count before it: + 2 %s\n", word);
      return false;
    } else if (strcmp(word, "tomorrow") == 0) {
      ok = add_units(mods, kDay, 1, word);
    } else {
      ok = date_word(opts, lt2, row, lt1, mods);
    }
    if (!ok)
      return false;
  }
}

// Moves `lt1` on to the weekday asked for in its tm_wday, counted from today's
// weekday, also when a date was given. "next week" on today's weekday stays on
// today, and the count adds the week.
void move_to_weekday(const struct tm& lt2, const Modifiers& mods, struct tm* lt1) {
  const int w = lt1->tm_wday;
  const int t = lt2.tm_wday;
  int n;
  if (w > t) {
    n = w - t;
  } else if (w == t && mods.nextseen && mods.counts[kWeek] > 0) {
    n = 0;
  } else {
    n = 7 - t + w;
  }
  add_days(lt1, n);
}

// Adds `increment` units of `inctype` to `lt1`, with the carry of dominoe.
void add_count(int increment, int inctype, struct tm* lt1) {
  switch (inctype) {
    case kMinute:
      for (int i = 0; i < increment; ++i) {
        if (++lt1->tm_min == 60)
          dominoe(lt1);
      }
      break;
    case kHour:
      for (int i = 0; i < increment; ++i) {
        if (++lt1->tm_hour == 24)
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
  }
}

}  // namespace

namespace {

// The words with a first word that carries its count (now+1day, noon+2) split in
// two: the time, and the count as a word of its own. False when there is no such
// word, or no row left for the second part.
bool split_first_word(const WordTable& opts, WordTable* words) {
  const char* plus = strchr(opts[0], '+');
  if (plus == nullptr || plus == opts[0])
    return false;
  int rows = 0;
  while (opts[rows][0] != '\0') ++rows;
  if (rows + 1 >= kWordRows)
    return false;
  memcpy((*words)[2], opts[1], static_cast<std::size_t>(rows) * kWordSize);
  memcpy((*words)[0], opts[0], static_cast<std::size_t>(plus - opts[0]));
  (*words)[0][plus - opts[0]] = '\0';
  copy_bounded((*words)[1], kWordSize, plus);
  return true;
}

}  // namespace

// A time expression:
//
//   expression   := start modifier* [session-type word*]
//   start        := now | noon | midnight | teatime | tomorrow | CLOCK [am | pm]
//                 | a date (today, next, a weekday, a month name and a day, a day
//                   and a month name, a numeric date), read as modifiers
//                 | a time with its count written to it (now+1day)
//   session-type := os2 | vdm | pm
//
// The start gives the time of day or the date; the modifiers the date and the
// counts added to the moment, the largest units first. 24:00 is the midnight that
// ends the day.
bool parse_time(const WordTable& opts, const struct tm& lt2, struct tm* lt1, int* stop) {
  if (WordTable words; split_first_word(opts, &words)) {
    if (!parse_time(words, lt2, lt1, stop))
      return false;
    --*stop;  // the rows of `opts`
    return true;
  }
  *lt1 = lt2;
  Start start = Start::kNow;
  int row = 1;
  if (!first_word(opts, lt1, &start, &row))
    return false;
  const struct tm first = *lt1;  // the day the first word gives: today, or tomorrow

  Modifiers mods;
  lt1->tm_wday = -1;  // the weekday asked for
  lt1->tm_mon = -1;
  lt1->tm_mday = -1;
  if (!read_modifiers(opts, lt2, &row, lt1, &mods))
    return false;
  *stop = row;

  if (lt1->tm_mon == -1)
    lt1->tm_mon = first.tm_mon;
  if (lt1->tm_mday == -1)
    lt1->tm_mday = first.tm_mday;

  // A time of day alone that has come already today (this minute too) is that
  // time tomorrow.
  if (start == Start::kClock && !mods.dated && lt1->tm_hour >= 0 && lt1->tm_hour <= 23 &&
      lt1->tm_min >= 0 && lt1->tm_min <= 59 &&
      (lt1->tm_hour < lt2.tm_hour || (lt1->tm_hour == lt2.tm_hour && lt1->tm_min <= lt2.tm_min))) {
    next_day(lt1);
  }
  if (lt1->tm_wday != -1)
    move_to_weekday(lt2, mods, lt1);
  if (lt1->tm_hour == 24 && lt1->tm_min == 0 &&
      is_real_date(1900L + lt1->tm_year, lt1->tm_mon + 1, lt1->tm_mday)) {
    lt1->tm_hour = 0;
    next_day(lt1);
  }
  for (int unit : {kYear, kMonth, kWeek, kDay, kHour, kMinute}) {
    if (mods.counts[unit] > 0)
      add_count(mods.counts[unit], unit, lt1);
  }
  return true;
}

bool posix_moment(const char* text, const struct tm& now, struct tm* lt1) {
  const char* dot = strchr(text, '.');
  const std::size_t digits = dot != nullptr ? static_cast<std::size_t>(dot - text) : strlen(text);
  auto two = [](const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); };
  auto refuse = [text] {
    printf("invalid date format: %s\n", text);
    return false;
  };
  if ((digits != 8 && digits != 10 && digits != 12) || strspn(text, "0123456789") != digits)
    return refuse();
  if (dot != nullptr &&
      (strlen(dot + 1) != 2 || strspn(dot + 1, "0123456789") != 2 || two(dot + 1) > 60)) {
    return refuse();
  }
  *lt1 = now;
  const char* p = text;
  if (digits == 12) {
    lt1->tm_year = two(p) * 100 + two(p + 2) - 1900;
    p += 4;
  } else if (digits == 10) {
    const int yy = two(p);
    lt1->tm_year = yy < 69 ? yy + 100 : yy;
    p += 2;
  }
  const int month = two(p), mday = two(p + 2), hour = two(p + 4), minute = two(p + 6);
  if (month < 1 || month > 12 || !is_real_date(1900L + lt1->tm_year, month, mday) || hour > 23 ||
      minute > 59) {
    return refuse();
  }
  lt1->tm_mon = month - 1;
  lt1->tm_mday = mday;
  lt1->tm_hour = hour;
  lt1->tm_min = minute;
  return true;
}

std::string time_fields(const struct tm& lt1) {
  // The year count has at least two digits and keeps all of them above 99 (101 for
  // 2001), as the daemon writes its own clock.
  return at_date_text(lt1.tm_mon + 1, lt1.tm_mday, lt1.tm_year) + " " +
         at_time_text(lt1.tm_hour, lt1.tm_min) + " ";
}

std::string describe_moment(const struct tm& t) {
  const long year = 1900L + t.tm_year;
  std::string text;
  if (is_real_date(year, t.tm_mon + 1, t.tm_mday)) {
    text = kWeekdayNames[weekday_of(year, t.tm_mon + 1, t.tm_mday)];
    text += ' ';
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%04ld-%02d-%02d %02d:%02d", year, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min);
  return text + buf;
}

std::string never_runs(const struct tm& lt1, const struct tm& now) {
  const int month = lt1.tm_mon + 1;
  if (month < 1 || month > 12)
    return "there is no month " + std::to_string(month);
  const long year = 1900L + lt1.tm_year;
  if (!is_real_date(year, month, lt1.tm_mday)) {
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
  if (minute_of(lt1) < minute_of(now))
    return describe_moment(lt1) + " has passed (it is " + describe_moment(now) + ")";
  return std::string();
}

std::string refusal(const WordTable& opts, int stop, const struct tm& lt1, const struct tm& now) {
  const std::string reason = never_runs(lt1, now);
  if (reason.empty())
    return reason;
  std::string words;
  for (int row = 0; row < stop; ++row) {
    if (row > 0)
      words += ' ';
    words += opts[row];
  }
  return "Cannot submit for \"" + words + "\": " + reason;
}

}  // namespace tavo2
