// The daemon's run records (TAVO2.RUNS) as tavo2-check reads them.
#ifndef TAVO2_CHECK_RUNS_H_
#define TAVO2_CHECK_RUNS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/nextmatch.h"

namespace tavo2::check {

/// A moment as a record writes it ("2026-03-13T10:07:00.512+01:00").
struct RecordTime {
  CivilMinute local;       ///< the local minute shown
  int second = 0;          ///< and its second
  int32_t offset_sec = 0;  ///< the offset shown, seconds east of UTC
  int64_t utc_ms = 0;      ///< the moment itself
};

/// Reads a record's time; false when `text` is not in that form.
bool parse_record_time(std::string_view text, RecordTime* t);

/// One record: a job's start or end, a due start that was skipped ("skip"), or
/// the daemon's own start ("up") or end ("down"). Fields a record does not have
/// keep their defaults.
struct RunRecord {
  std::string event;  ///< "start", "end", "skip", "up" or "down"
  int line = 0;
  std::string entry;
  bool at = false;  ///< kind "at"
  std::string id;
  RecordTime due;
  RecordTime time;
  double late_s = 0;
  uint32_t pid = 0;  ///< 0 when null
  std::optional<int> exit;
  std::string signal;  ///< empty when null
  double duration_s = 0;
  std::optional<uint64_t> output_bytes;
  std::string error;         ///< why a start failed
  std::string reason;        ///< why a start was skipped ("overlap")
  uint32_t running_pid = 0;  ///< a start skipped for an overlap: the run that still ran
  int64_t timed_out_s = 0;   ///< an end: the time limit the run reached, or 0
};

/// The records in `text`, one a line, in order. A line that is no record (cut
/// short, not JSON, a field of the wrong kind) is skipped and counted in `*bad`.
/// A record of an event this reader does not know (one a later daemon writes),
/// with its "event" and "time", is passed over without counting.
std::vector<RunRecord> parse_runs(std::string_view text, int* bad);

/// The records of `file`.1 and then `file`, as the daemon keeps them. False, with
/// the reason in `*error`, when `file` cannot be read (a missing `file`.1 is none).
/// A `file`.1 that is refused (another user's, a link) is passed over, with the
/// reason in `*older_error`: the records of `file` count all the same.
bool read_runs(const std::string& file, std::vector<RunRecord>* records, int* bad,
               std::string* error, std::string* older_error);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_RUNS_H_
