// Which lines of the schedule file stay once started AT entries leave it.
#ifndef TAVO2_DAEMON_CLEANUP_H_
#define TAVO2_DAEMON_CLEANUP_H_

#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/jobs.h"

namespace tavo2 {

/// Started AT lines, as the reader saw them, each with the number of entries that
/// hold it.
using StartedLines = std::unordered_map<std::string_view, int>;

/// The lines of the AT entries of `jobs` that were started (`remove` set), with how
/// many entries hold each. The views point into the records.
StartedLines started_lines(const JobLists& jobs);

/// The schedule file's `text` without the started lines and without the empty
/// lines of its AT section (after the first line that begins with "@"); comments
/// and every line of the periodic section stay. Each started line leaves as often
/// as entries held it, first occurrences first: an identical line appended after
/// the reading that started its twin stays, to start at its own turn. A line is
/// compared as the reader saw it (without a CR before its line end) and kept as it
/// stands, followed by one line end. Time linear in the length of `text`.
/// `*dropped` (when given) counts the started lines left out: the file needs a
/// rewrite only when it is above 0. `*missing` (when given) gets, per started line,
/// how many of its entries' lines the text did not hold.
std::string kept_lines(std::string_view text, StartedLines started, std::size_t* dropped = nullptr,
                       StartedLines* missing = nullptr);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CLEANUP_H_
