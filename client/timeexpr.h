// Time expressions of the at command: "now", "noon", "midnight" or a clock time,
// followed by modifier words (dates, month and weekday names, "next", "tomorrow",
// "+" with a count, unit words), evaluated against a reference time into the date
// and time fields that open an AT line.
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

/// Evaluates the expression in `opts` (row 0 is the time word) against the local
/// time `lt2`. On success stores the target in `*lt1` and the row at which the job
/// begins in `*stop` (the first of "os2", "vdm", "pm" after the time word, or the
/// empty row) and returns true. Otherwise prints the reason on standard output
/// ("Bad time value: %s\n", "Unknown date modifier\n", "Number out of range: %s\n")
/// and returns false.
bool parse_time(const WordTable& opts, const struct tm& lt2, struct tm* lt1, int* stop);

/// The date and time fields of an AT line for `lt1`, with their closing blank:
/// month.day.years-since-1900 hour:minute, e.g. "12.25.97 10:05 ".
std::string time_fields(const struct tm& lt1);

/// Why the evaluated moment `lt1` can never start a job, judged against the local
/// time `now`: a month outside 1 to 12, a day that its month does not have (29
/// February only in a leap year), an hour outside 0 to 23, a minute outside 0 to
/// 59, or a minute earlier than the current one. Empty when the moment is real and
/// not past; the current minute counts as not past.
std::string never_runs(const struct tm& lt1, const struct tm& now);

}  // namespace tavo2

#endif  // TAVO2_CLIENT_TIMEEXPR_H_
