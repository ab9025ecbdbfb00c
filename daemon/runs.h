// The run records: one JSON line per start and per end of a job in TAVO2.RUNS,
// beside the log, for tavo2-check --status and --why and for anyone's tools.
#ifndef TAVO2_DAEMON_RUNS_H_
#define TAVO2_DAEMON_RUNS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "include/tavo2.h"
#include "platform/clock.h"
#include "platform/session.h"

namespace tavo2 {

/// The records file's name, beside the log.
inline constexpr char kRunsName[] = "TAVO2.RUNS";

/// Once the file would pass this size, it is renamed to TAVO2.RUNS.1 (replacing
/// the older one) and a new one is begun: at most twice this much is kept.
inline constexpr uint64_t kRunsMaxBytes = 8 * 1024 * 1024;

/// When an entry was due: what the scheduler knows about a start that the job
/// itself does not.
struct Due {
  bool at = false;             ///< an AT entry
  platform::DATETIME local{};  ///< the local minute it was due in, with its offset
  int64_t utc_ms = 0;          ///< when its start was due: its lateness counts from here
  /// A one-shot job that came for the minute under way, after that minute's
  /// matching: due when it starts (its lateness is 0).
  bool on_arrival = false;
};

/// One start of a job, as the records tell it.
struct RunStart {
  int line = 0;       ///< the entry's line in the schedule file
  std::string entry;  ///< the line's text
  std::string id;     ///< a one-shot job's id, or empty
  Due due;
  int64_t utc_ms = 0;      ///< when it started
  int32_t offset_sec = 0;  ///< the local offset then, seconds east of UTC
  uint32_t pid = 0;        ///< 0: the start failed
  std::string error;       ///< why the start failed, or empty
};

/// The id of `proc`'s job in the run records and its output lines: a one-shot
/// job's id (as `at` and the log show it), or empty for a periodic entry.
std::string run_id(const PROCESS& proc);

/// "2026-03-13T10:07:00+01:00" (`millis`: "...T10:07:00.512+01:00"): the local time
/// of `utc_ms` at `offset_sec` east of UTC.
std::string iso_time(int64_t utc_ms, int32_t offset_sec, bool millis);

/// The local minute `dt` (its timezone field holds the offset) as iso_time() writes
/// it, without milliseconds.
std::string iso_minute(const platform::DATETIME& dt);

/// `text` as a JSON string, quotes included. Bytes that are not UTF-8 are taken as
/// the code points of the same value (Latin-1), so the result is always valid.
std::string json_string(std::string_view text);

/// The record of a start, one line without its line end:
/// {"event":"start","line":..,"entry":..,"kind":"periodic"|"at","id":..,"due":..,
///  "time":..,"late_s":..,"pid":N|null} and, for a failed start, "error".
std::string start_record(const RunStart& start);

/// The record of its end, `end_utc_ms` at `end_offset_sec`: the start's fields,
/// "time" the end's, then "exit" (status or null), "signal" ("KILL" or null),
/// "duration_s" and "output_bytes" (null when the output was not captured), and,
/// for a run that reached its time limit of `timed_out_s` seconds (not 0) and was
/// ended for it, "timed_out_s".
std::string end_record(const RunStart& start, const platform::SessionEnd& end, int64_t end_utc_ms,
                       int32_t end_offset_sec, std::optional<uint64_t> output_bytes,
                       int64_t timed_out_s = 0);

/// Why a due start was skipped.
inline constexpr char kSkipOverlap[] = "overlap";  ///< the entry's previous run still ran

/// The record of a start that was due and skipped, `reason` saying why
/// (kSkipOverlap): {"event":"skip"} with the fields of a start record ("time" when
/// it was skipped, "pid" null), then "reason" and "running_pid", the process that
/// still ran.
std::string skip_record(const RunStart& skipped, const char* reason, uint32_t running_pid);

/// The record of the daemon's own start ("up", once it has read the schedule) or
/// end ("down", at its shutdown): {"event":"up","time":..,"pid":N}. A daemon that
/// was killed leaves no "down".
std::string daemon_record(const char* event, int64_t utc_ms, int32_t offset_sec, uint32_t pid);

/// Appends records to the file, from both of the daemon's threads.
class RunRecords {
 public:
  /// `file`: the records file (a host path); empty: no records.
  explicit RunRecords(std::string file = {}, uint64_t max_bytes = kRunsMaxBytes)
      : file_(std::move(file)), max_bytes_(max_bytes) {}

  /// Only before the first record.
  void set_file(std::string file) { file_ = std::move(file); }
  const std::string& file() const { return file_; }

  /// Appends `record` and a line end, whole or not at all. Returns an empty
  /// string, or for the first record lost after one that was written (or after the
  /// start) the warning to print and log: "WARNING: Cannot write the run records
  /// <file>: <why>; they are lost until it can be written".
  std::string append(const std::string& record);

 private:
  std::string file_;
  const uint64_t max_bytes_;
  std::mutex mutex_;      // one rotation at a time; failing_
  bool failing_ = false;  // the last record was lost
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_RUNS_H_
