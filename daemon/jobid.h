// The ids of one-shot jobs: short numbers that name a pending AT entry for
// `at -r`, `at -c` and the log, derived from the entry's line so that every reading
// of the schedule gives the same job the same id.
#ifndef TAVO2_DAEMON_JOBID_H_
#define TAVO2_DAEMON_JOBID_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "include/tavo2.h"

namespace tavo2 {

/// Ids run from kFirstJobId to kLastJobId: six digits, never a leading zero.
inline constexpr uint32_t kFirstJobId = 100000;
inline constexpr uint32_t kLastJobId = 999999;

/// The id that the AT line `line` (as the reader keeps it, without its line end)
/// asks for: a hash of every byte of it, blanks at its end included. Changing this
/// function changes the id of every pending job.
uint32_t line_job_id(std::string_view line);

/// The id after `id` (after kLastJobId comes kFirstJobId): where a line goes whose
/// own id an earlier line of the same reading holds.
uint32_t next_job_id(uint32_t id);

/// An id as it is shown and typed: six digits.
std::string job_id_text(uint32_t id);

/// The id written in `text` (six digits, nothing else), or 0.
uint32_t parse_job_id(std::string_view text);

/// Gives each entry of the AT list `atHead` its id, in list order: the id its line
/// asks for, or, when an earlier entry holds that one (an identical line, or
/// another line with the same hash; the daemon writes neither, see
/// Store::submit()), the next id that no earlier entry holds.
void assign_job_ids(PROCESS* atHead);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBID_H_
