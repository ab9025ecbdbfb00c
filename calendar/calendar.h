// Calendar arithmetic and the AT line's date and time texts, written once for the
// daemon, the at client and tavo2-check.
//
// Dates are of the proleptic Gregorian calendar: every year has its leap rule
// (every fourth year, except whole centuries not divisible by 400), also before
// 1582 and before the year 1. Day numbers count from 1970-01-01 (day 0), which
// was a Thursday.
//
// The AT texts are the date and time fields that open an AT line, and the form
// in which the daemon writes its clock to compare with them: "06.25.124 22:00" is
// 25 June 2024, 22:00 (month, day, years since 1900; hour, minute).
#ifndef TAVO2_CALENDAR_CALENDAR_H_
#define TAVO2_CALENDAR_CALENDAR_H_

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo2 {

/// `a` / `b` rounded toward minus infinity, for `b` != 0: the day of a second
/// before 1970 is the one before, not day 0.
int64_t floor_div(int64_t a, int64_t b);

/// True for a leap year.
bool is_leap_year(int64_t year);

/// Days of `month` (1 to 12) in `year`: 29 for February of a leap year.
int days_in_month(int64_t year, int month);

/// True when the date exists: a month 1 to 12 and a day its month has.
bool is_real_date(int64_t year, int64_t month, int64_t day);

/// Days from 1970-01-01 to the date (negative before it), for a real date.
int64_t days_from_civil(int64_t year, int month, int day);

/// A day of the calendar.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;  ///< 1 to 12
  int day = 1;    ///< 1 to 31
};

/// The date of day number `days`: the inverse of days_from_civil().
CivilDate civil_from_days(int64_t days);

/// Day of the week of day number `days`, 0 = Sunday.
int weekday_of_day(int64_t days);

/// Day of the week of a real date, 0 = Sunday.
int weekday_of(int64_t year, int month, int day);

/// The weekdays' names as the daemon, at and tavo2-check print them: "Sun" to
/// "Sat", 0 = Sunday.
extern const char* const kWeekdayNames[7];

/// A minute of the local calendar, without regard to daylight saving.
struct CivilMinute {
  int year = 1970;
  int month = 1;  ///< 1 to 12
  int day = 1;    ///< 1 to 31
  int hour = 0;
  int minute = 0;
  auto operator<=>(const CivilMinute&) const = default;
};

/// Minutes from 1970-01-01 00:00 to `m`, and back.
int64_t minute_number(const CivilMinute& m);
CivilMinute minute_at(int64_t number);

/// Appends `m` as tavo2-check and the daemon's status show a minute:
/// "2026-03-13 10:07" (the year in at least four digits), after the weekday's
/// name and a blank ("Fri 2026-03-13 10:07") when `weekday` is true.
void append_minute_text(std::string* out, const CivilMinute& m, bool weekday = true);

/// The same text as a string.
std::string minute_text(const CivilMinute& m, bool weekday = true);

/// The AT date text: month and day in two digits, the years since 1900 in at least
/// two ("06.25.124", "12.25.97"). Any numbers are written as they are, so a
/// moment that does not exist shows as asked ("14.33.00").
std::string at_date_text(int month, int day, int years_since_1900);

/// The AT time text: hour and minute in two digits ("22:00").
std::string at_time_text(int hour, int minute);

/// A minute as AT texts name it.
struct AtMinute {
  int month = 0;
  int day = 0;
  int years = 0;  ///< since 1900
  int hour = 0;
  int minute = 0;
};

/// Reads an AT date text and time text that are exactly in the form that
/// at_date_text() and at_time_text() write, the only form that can ever equal
/// the daemon's clock: "MM.DD.YY" with a year count of two to four digits and no
/// leading zero beyond two, and "HH:MM". False for any other text ("6.25.124",
/// "06.25.024", "22:0"). Whether the minute exists is is_real_minute()'s to say.
bool read_at_texts(std::string_view date, std::string_view time, AtMinute* out);

/// True when the minute exists: a real date, an hour 0 to 23, a minute 0 to 59.
bool is_real_minute(const AtMinute& m);

}  // namespace tavo2

#endif  // TAVO2_CALENDAR_CALENDAR_H_
