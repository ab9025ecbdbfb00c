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

/// The name of a periodic entry's series: its captured `#$` comment, or else
/// "entry-" and eight hexadecimal digits of a hash (FNV-1a, 32 bits) of its five
/// time fields and its command, each run of blanks read as one. It stays when the
/// entry moves to another line or its session words change; entries of the same
/// name share their series.
std::string series_name(const PROCESS& proc);

/// What the metrics tell, gathered from the launcher (starts, on the main thread)
/// and the job watcher (ends), and written by the scheduler.
///
/// Per periodic entry, by the label `name` (series_name()): tavo2_job_info (with
/// `line` and `command`, value 1), tavo2_next_start_timestamp_seconds,
/// tavo2_job_running, tavo2_job_last_start_timestamp_seconds,
/// tavo2_job_last_end_timestamp_seconds, tavo2_job_last_exit_status (128 + the
/// signal's number for a signal), tavo2_job_last_duration_seconds,
/// tavo2_job_last_success_timestamp_seconds, tavo2_job_starts_total and
/// tavo2_job_failures_total (a status other than 0, a signal, a start that
/// failed). One-shot jobs together under name="at"; each one-shot job also by
/// name="at:ID" from its start to the first writing after its end. Then
/// tavo2_build_info, tavo2_start_time_seconds, tavo2_last_tick_timestamp_seconds,
/// tavo2_late_starts_total, tavo2_missed_seconds_total (60 for each minute no tick
/// handled: skipped by the clock, and those between the last tick a former daemon
/// wrote into the file and this daemon's first), tavo2_pending_at_jobs,
/// tavo2_skipped_starts_total by `reason` (kSkipOverlap: due while the entry's
/// previous run still ran) and tavo2_timeouts_total (runs ended for their time
/// limit).
/// The `command` label of tavo2_job_info only with MetricsOptions::commands,
/// since a command may hold a password and the metrics file is read by others.
/// How the metrics file is written (TAVO2_METRICS_COMMANDS, TAVO2_METRICS_GROUP).
struct MetricsOptions {
  bool commands = false;  ///< the `command` label
  long group = -1;        ///< the file's group, for the collector; -1: the daemon's
};

class Metrics {
 public:
  /// `file`: where the metrics go (a host path); `start_ms`: when the daemon
  /// started.
  explicit Metrics(std::string file, MetricsOptions options = {}, int64_t start_ms = 0)
      : file_(std::move(file)), options_(options), start_ms_(start_ms) {}

  const std::string& file() const { return file_; }

  /// The job of `proc` started at `utc_ms`, `late` or not; `ok` is false for a
  /// start that failed.
  void started(const PROCESS& proc, bool at, int64_t utc_ms, bool late, bool ok);

  /// A job of the entry (`line`, `text`) ended at `utc_ms` with `status` (exit
  /// status, or 128 + signal number). A run that `timed_out` failed, whatever its
  /// status.
  void ended(int line, const std::string& text, bool at, int64_t utc_ms, int status,
             bool timed_out = false);

  /// A due start was skipped for `reason` (kSkipOverlap).
  void skipped(const char* reason);

  /// A run reached its time limit and was ended.
  void timed_out();

  /// `minutes` minutes went by without a tick (the clock skipped them).
  void missed(int64_t minutes);

  /// The UTC offset at a UTC instant (seconds), for the next starts; the
  /// platform's by default.
  void set_offset(int32_t (*offset)(int64_t utc_sec)) { offset_ = offset; }

  /// The text of the metrics file for the entries of `jobs`, after the tick of
  /// `tick_utc_ms`. Series of entries no longer in the schedule are dropped, and
  /// those of one-shot jobs that have ended.
  std::string render(const JobLists& jobs, int64_t tick_utc_ms);

  /// Puts render() in the place of the file, whole, through platform::replace_file:
  /// a fresh file of the daemon's user, mode 0640, of the group MetricsOptions::group;
  /// whatever stood under the name (a link, a FIFO, another user's file) is
  /// replaced, never written through. Returns an empty string, or the ERROR to
  /// print for the first failure after a success. Before the first writing, reads
  /// the last tick that a former daemon left in it as missed minutes.
  std::string write(const JobLists& jobs, int64_t tick_utc_ms);

 private:
  struct Stat {
    int64_t last_start_ms = -1;
    int64_t last_end_ms = -1;
    int64_t last_success_ms = -1;
    int64_t last_duration_ms = -1;
    int last_status = 0;
    int running = 0;
    uint64_t starts = 0;
    uint64_t failures = 0;
  };
  struct AtJob {
    std::string id;
    std::string text;
    Stat stat;
  };
  struct Gathered;
  void note_end(Stat& s, int64_t utc_ms, int status, bool timed_out);
  void take_former_tick(int64_t tick_utc_ms);
  // What render() shows, by series family: the jobs' series gathered under the
  // lock (dropping those of entries gone and of one-shot jobs ended), their
  // families, and the daemon's own.
  Gathered gather(const JobLists& jobs, int64_t tick_utc_ms);
  static std::string job_families(const Gathered& g);
  std::string daemon_families(int64_t tick_utc_ms, int pending);

  const std::string file_;
  const MetricsOptions options_;
  const int64_t start_ms_;
  int32_t (*offset_)(int64_t utc_sec) = nullptr;  // null: the platform's
  std::mutex mutex_;
  std::map<std::string, Stat> entries_;                       // by series name
  std::map<std::pair<int, std::string>, std::string> names_;  // (line, text) started: name
  std::map<std::string, AtJob> at_jobs_;                      // running one-shot jobs, by text
  Stat at_;                                                   // one-shot jobs, together
  uint64_t late_starts_ = 0;
  int64_t missed_minutes_ = 0;
  uint64_t skipped_overlap_ = 0;
  uint64_t timeouts_ = 0;
  bool written_ = false;  // the file was written once (or its former tick taken)
  bool failing_ = false;  // the last write failed
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_METRICS_H_
