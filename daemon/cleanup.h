// Which lines of the schedule file stay once started AT entries leave it.
#ifndef TAVO2_DAEMON_CLEANUP_H_
#define TAVO2_DAEMON_CLEANUP_H_

#include <string>
#include <string_view>
#include <unordered_set>

#include "daemon/jobs.h"

namespace tavo2 {

/// The lines of the AT entries of `jobs` that were started (`remove` set), as the
/// reader saw them. The views point into the records.
std::unordered_set<std::string_view> started_lines(const JobLists& jobs);

/// The schedule file's `text` without the lines equal to one of `started` and
/// without the empty lines of its AT section (after the first line that begins
/// with "@"); comments and every line of the periodic section stay. A line is
/// compared as the reader saw it (without a CR before its line end) and kept as it
/// stands, followed by one line end. Time linear in the length of `text`.
std::string kept_lines(std::string_view text, const std::unordered_set<std::string_view>& started);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CLEANUP_H_
