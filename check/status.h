// tavo2-check --status and --why: what the run records say about each entry,
// set against what the daemon's own reader, matching and tick plan say should
// have happened.
#ifndef TAVO2_CHECK_STATUS_H_
#define TAVO2_CHECK_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/preview.h"
#include "check/runs.h"
#include "check/schedule.h"

namespace tavo2::check {

/// A record's moment as --status and --why show it: "Fri 2026-03-13 10:07:00".
std::string time_text(const RecordTime& t);

/// The record time `t` (written in the daemon's zone) as the clock of the entry
/// `e` shows it, as time_text() says it, followed by a blank and the zone's name
/// when the entry has CRON_TZ; `shown`, when given, gets that time.
std::string entry_time_text(const Entry& e, const RecordTime& t, RecordTime* shown = nullptr);

/// Whether the run of the start record `start`, whose end record is `end` (null
/// when none was written), failed: its start failed, it ended by a signal or with
/// a status other than 0.
bool failed(const RunRecord& start, const RunRecord* end);

/// That run's result as --status shows it: "exit 0 after 1.2 s", "signal KILL
/// after ...", "start failed: <why>", "no end recorded (pid N)".
std::string result_text(const RunRecord& start, const RunRecord* end);

/// The first start of the entry on `line` from the instant `from` on (the start
/// of a minute), as the preview has it; none when it never starts again.
std::optional<Start> next_start(const Schedule& schedule, Zone& zone, int line, int64_t from);

/// The --status table: for every entry its line, its last start and that run's
/// result from `records`, its next start from the instant `now` on (as the preview
/// has it) and its command; a "!" in front of an entry whose last run failed (a
/// status other than 0, a signal, or a start that failed). Then a line of counts.
std::string status_table(const Schedule& schedule, Zone& zone,
                         const std::vector<RunRecord>& records, int64_t now);

/// The one-shot jobs' starts in `records`, oldest first: the last `limit` of
/// them, with a heading, or with `id` not empty the starts of that job alone; each
/// with its id, start, result (as in the --status table, "!" in front of a
/// failure) and line. Empty when there is none.
std::string one_shot_jobs(const std::vector<RunRecord>& records, const std::string& id,
                          std::size_t limit);

/// The --why answer, in one or a few lines, for the line `line` of the schedule
/// (whose lines are `lines`) at the local minute `m`, at the instant `now`:
/// refused by the reader; not due (which field does not allow the minute); not
/// yet; started (when, how late and why, and the result); due but not started
/// because the daemon was not running; skipped or repeated by a change of the
/// clock; a one-shot job for another minute, removed after its start, or not
/// (yet) in the file; a line whose first start record comes after the minute, of
/// a daemon that ran then, was not in the schedule then. `records` is null when there are none to
/// read.
std::string why(const Schedule& schedule, const std::vector<std::string>& lines, Zone& zone,
                const std::vector<RunRecord>* records, int line, const CivilMinute& m, int64_t now);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_STATUS_H_
