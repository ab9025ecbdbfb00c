// The schedule of a daemon that is not running, acted on by tavo2-at itself: the
// daemon names its schedule file beside its channel (kScheduleNote), and while no
// daemon answers there tavo2-at appends, lists, shows and removes one-shot jobs
// through the daemon's own store, under the same writers' lock and with the same
// record of removals, so that the daemon finds everything as if it had done it.
#ifndef TAVO2_CLIENT_OFFLINE_H_
#define TAVO2_CLIENT_OFFLINE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "daemon/filesystem.h"
#include "daemon/log.h"
#include "daemon/store.h"

namespace tavo2 {

/// The schedule file named in the first channel directory (in the client's order)
/// that holds a note of it; empty when none does. `*tried` gets the directories
/// looked in ("A, B or C"). A note is used only when it and its directory can be
/// changed by no user but the caller and root, and the schedule's place passes
/// the daemon's own check; otherwise `*problem` says why it was refused.
std::string known_schedule(std::string* tried, std::string* problem);

/// The time zone named in the first channel directory that holds a note of it
/// (kZoneNote), under the same checks as known_schedule(): the zone in which the
/// daemon reads one-shot lines. Empty when that note cannot be used or names no
/// zone of the zone database.
std::string known_zone();

/// A daemon's schedule, read as the daemon reads it at its start.
class OfflineSchedule {
 public:
  explicit OfflineSchedule(const std::string& schedule);
  OfflineSchedule(const OfflineSchedule&) = delete;
  OfflineSchedule& operator=(const OfflineSchedule&) = delete;

  /// Reads the record and the schedule. 0, or non-zero after a message (on
  /// standard error) saying why it cannot be read.
  int open();

  /// Appends an AT line, as a line from the channel is appended (`mail`: as
  /// with -m).
  Submission submit(const std::string& line, bool mail = false);

  /// Keeps `script` where the daemon keeps the scripts of its jobs and appends the
  /// line (`words` and the command that runs the script); no script is left when
  /// the line is refused.
  Submission submit_script(const std::string& words, const std::string& script, bool mail = false);

  /// Each AT entry not removed, with where it stands.
  void list(const std::function<void(const AtPROCESS&, JobState)>& fn);

  /// Removes the job `id` (recorded for the daemon) and takes its line (and its
  /// script) out of the file.
  Removal remove(uint32_t id, std::string* reason);

  /// The AT line of the job `id`.
  bool show(uint32_t id, std::string* line);

  const std::string& schedule() const { return store_.tavo2datfile(); }

 private:
  RealFileSystem fs_;
  Log log_;
  Store store_;
};

}  // namespace tavo2

#endif  // TAVO2_CLIENT_OFFLINE_H_
