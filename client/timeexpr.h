// Time expressions of the at command: "now", "noon", "midnight", "teatime" or a
// clock time, or a date alone ("tomorrow", "friday", "dec 25", "2027-12-25"),
// followed by modifier words (dates, month and weekday names, "today", "next",
// "tomorrow", "+" with a count, unit words), evaluated against a reference time
// into the date and time fields that open an AT line.
#ifndef TAVO2_CLIENT_TIMEEXPR_H_
#define TAVO2_CLIENT_TIMEEXPR_H_

#include <ctime>
#include <string>

namespace tavo2 {

/// The word table: one row per command-line word after the options, lower-cased,
/// and an empty row after the last word. So at most 9 words of at most 79
/// characters each.
inline constexpr int kWordRows = 10;
inline constexpr int kWordSize = 80;
using WordTable = char[kWordRows][kWordSize];

/// The largest magnitude of a number taken from a word. Larger ones are refused:
/// they would overflow the fields, and a count of units is added one unit at a
/// time (a million weeks still take only milliseconds).
inline constexpr int kMaxNumber = 999999;

/// Carry: a minute of exactly 60 becomes 0 with the hour raised, an hour of exactly
/// 24 becomes 0 with the day raised, a day exactly one past the end of its month
/// (February has 28 days) becomes 1 with the month raised, and a month of exactly
/// 12 becomes 0 (January) with the year raised. Values further out stay as they are.
void dominoe(struct tm* t);

/// Evaluates the expression in `opts` (row 0 is the time word, or the first word
/// of a date) against the local time `lt2`. On success stores the target in `*lt1`
/// and the row at which the job begins in `*stop` (the first of "os2", "vdm", "pm"
/// after the first word, or the empty row; "am" or "pm" right after a clock time
/// is its meridian) and returns true. A time of day without a date or a count
/// that is not later than the current minute is that time on the next day; every
/// count adds to the others. Otherwise prints the reason on standard output and
/// returns false: "Bad time value: %s\n", "Unknown word \"%s\"\n" for a word
/// that nothing reads, "Unknown date modifier\n" and a line with the accepted
/// units, "Number out of range: %s\n", "missing type\n" for a session word that
/// the expression took as its own operand, and a few that name what is missing.
bool parse_time(const WordTable& opts, const struct tm& lt2, struct tm* lt1, int* stop);

/// Reads the moment of `tavo2-at -t`: [[CC]YY]MMDDhhmm[.ss], digits only, each field
/// in its range (seconds 00 to 60, which are dropped: a job starts with its
/// minute). A year of two digits is 1969 to 2068; without a year it is the
/// current one (of `now`). Stores the moment in `*lt1` and returns true; otherwise
/// prints "invalid date format: TEXT" on standard output and returns false.
bool posix_moment(const char* text, const struct tm& now, struct tm* lt1);

/// The date and time fields of an AT line for `lt1`, with their closing blank:
/// month.day.years-since-1900 hour:minute, e.g. "12.25.97 10:05 ".
std::string time_fields(const struct tm& lt1);

/// A real moment (every field in range) as people read it: "Mon 2026-03-16 09:00".
std::string describe_moment(const struct tm& t);

/// Why the evaluated moment `lt1` can never start a job, judged against the local
/// time `now`: a month outside 1 to 12, a day that its month does not have (29
/// February only in a leap year), an hour outside 0 to 23, a minute outside 0 to
/// 59, or a minute earlier than the current one ("Thu 25 Dec 1997 10:07 has passed
/// (it is Fri 13 Mar 2026 10:07)"). Empty when the moment is real and not past;
/// the current minute counts as not past.
std::string never_runs(const struct tm& lt1, const struct tm& now);

/// The line at prints instead of submitting a moment that never_runs judges: the
/// expression's words (rows 0 to `stop` - 1 of `opts`) and the reason, as in
/// Cannot submit for "25:00": there is no hour 25. Empty when the moment can run.
std::string refusal(const WordTable& opts, int stop, const struct tm& lt1, const struct tm& now);

}  // namespace tavo2

#endif  // TAVO2_CLIENT_TIMEEXPR_H_
