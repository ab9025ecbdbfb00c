// The runs of periodic entries that have not ended, for the entries whose runs
// must not overlap, and the text of a time limit reached.
#ifndef TAVO2_DAEMON_RUNNING_H_
#define TAVO2_DAEMON_RUNNING_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/tavo2.h"

namespace tavo2 {

/// A run that times out gets SIGTERM with its process group, and this much later
/// SIGKILL for whatever of the group is left.
inline constexpr uint64_t kKillGraceMs = 10000;

/// "timed out after " and the limit as duration_text() (daemon/settings.h) says
/// it ("30 min", "1 h 30 min", "45 s", "1 day 2 h"): how the end of a run that
/// reached its time limit of `seconds` reads.
std::string timed_out_text(int64_t seconds);

/// The runs of periodic entries that have not ended, each by its entry: the
/// entry's line text and its line number when it started. Runs are added on the
/// thread that starts them and removed on the job watcher's; every call is safe
/// from any thread.
class RunningEntries {
 public:
  /// A run that has not ended.
  struct Run {
    uint32_t pid = 0;
    int64_t start_utc_ms = 0;
  };

  /// Notes that the job of the entry `text` on `line` started as process `pid` at
  /// `start_utc_ms`. Returns the number by which remove() takes it away.
  uint64_t add(const std::string& text, int line, uint32_t pid, int64_t start_utc_ms);

  /// The run numbered `id` has ended.
  void remove(uint64_t id);

  /// The earliest run of the entry `proc` that has not ended: a run of an entry
  /// with the same text on the same line, or, when the schedule has moved the
  /// line (lines were added or removed above it), on another line, provided that
  /// `text_unique()` says that no other entry of the schedule has that text. The
  /// text is asked only when a run of the same text on another line is found.
  std::optional<Run> running(const PROCESS& proc, const std::function<bool()>& text_unique) const;

  /// How many runs have not ended.
  std::size_t size() const;

 private:
  struct Entry {
    uint64_t id;
    int line;
    Run run;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Entry>, std::less<>> by_text_;
  std::map<uint64_t, std::string> text_of_;  // by run number
  uint64_t last_id_ = 0;
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_RUNNING_H_
