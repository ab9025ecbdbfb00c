// The metrics file (TAVO2_METRICS_FILE): the Prometheus text format, for the
// textfile collector of node_exporter, written whole after every tick.
#ifndef TAVO2_DAEMON_METRICS_H_
#define TAVO2_DAEMON_METRICS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/jobs.h"
#include "include/tavo2.h"

namespace tavo2 {

/// A Prometheus label value: backslash, double quote and line feed escaped, and
/// any byte that is not UTF-8 as "?".
std::string label_value(std::string_view text);

/// What the metrics tell, gathered from the launcher (starts, on the main thread)
/// and the job watcher (ends), and written by the scheduler.
///
/// Per periodic entry of the schedule (label `line`, its line number; `name`, the
/// `#$` comment above it, when it has one; `command`, the line's command as
/// written, only when MetricsOptions::commands says so, since a command may hold
/// a password and the metrics file is read by others): tavo2_job_last_start_timestamp_seconds,
/// tavo2_job_last_end_timestamp_seconds and tavo2_job_last_exit_status (once it
/// has started, ended; a signal counts as 128 + its number), tavo2_job_starts_total
/// and tavo2_job_failures_total (a status other than 0, a signal, a start that
/// failed). One-shot jobs leave the schedule once started, so they are counted
/// together under line="at", name="one-shot jobs". Then
/// tavo2_last_tick_timestamp_seconds, tavo2_late_starts_total (starts a minute or
/// more after their minute) and tavo2_pending_at_jobs.
/// How the metrics file is written (TAVO2_METRICS_COMMANDS, TAVO2_METRICS_GROUP).
struct MetricsOptions {
  bool commands = false;  ///< the `command` label
  long group = -1;        ///< the file's group, for the collector; -1: the daemon's
};

class Metrics {
 public:
  /// `file`: where the metrics go (a host path).
  explicit Metrics(std::string file, MetricsOptions options = {})
      : file_(std::move(file)), options_(options) {}

  const std::string& file() const { return file_; }

  /// The job of `proc` started at `utc_ms`, `late` or not; `ok` is false for a
  /// start that failed.
  void started(const PROCESS& proc, bool at, int64_t utc_ms, bool late, bool ok);

  /// A job of the entry (`line`, `text`) ended at `utc_ms` with `status` (exit
  /// status, or 128 + signal number).
  void ended(int line, const std::string& text, bool at, int64_t utc_ms, int status);

  /// The text of the metrics file for the entries of `jobs`, after the tick of
  /// `tick_utc_ms`. Counters of entries no longer in the schedule are dropped.
  std::string render(const JobLists& jobs, int64_t tick_utc_ms);

  /// Puts render() in the place of the file, whole, through platform::replace_file:
  /// a fresh file of the daemon's user, mode 0640, of the group MetricsOptions::group;
  /// whatever stood under the name (a link, a FIFO, another user's file) is
  /// replaced, never written through. Returns an empty string, or the ERROR to
  /// print for the first failure after a success.
  std::string write(const JobLists& jobs, int64_t tick_utc_ms);

 private:
  struct Stat {
    int64_t last_start_ms = -1;
    int64_t last_end_ms = -1;
    int last_status = 0;
    uint64_t starts = 0;
    uint64_t failures = 0;
  };
  Stat& stat_of(int line, const std::string& text, bool at);
  // The labels of the periodic entry `proc`, whose line is `text`.
  std::string entry_labels(const PROCESS& proc, const std::string& text) const;

  const std::string file_;
  const MetricsOptions options_;
  std::mutex mutex_;
  std::map<std::pair<int, std::string>, Stat> entries_;  // (line, text) of periodic entries
  Stat at_;                                              // one-shot jobs, together
  uint64_t late_starts_ = 0;
  bool failing_ = false;  // the last write failed
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_METRICS_H_
