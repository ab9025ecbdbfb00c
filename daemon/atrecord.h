// The record that carries the daemon's one-shot jobs across a restart: the last
// minute whose AT entries it dealt with, the lines it is starting, started or was
// told to remove that may still stand in the schedule file, and the lines that
// came after their minute and wait for the next tick. It lies beside the schedule
// as TAVO2.STA, owner-only, and is always written whole.
//
//   record  = {comment} "handled " minute LF ["boot " boot-id LF] {entry}
//   entry   = ("starting " | "started " | "removed " | "owed ") AT-line LF
//           | "delayed " start-ms " " due-ms " " periodic-line LF
//   minute  = MM.DD.YYY HH:MM      (the AT form of a local minute)
//   comment = "#" text LF
//   boot-id = the host's id of the boot during which the daemon started its
//             "@reboot" entries (or found none); a record without it (written
//             by an older daemon) names no boot
#ifndef TAVO2_DAEMON_ATRECORD_H_
#define TAVO2_DAEMON_ATRECORD_H_

#include <string>
#include <string_view>
#include <vector>

#include "daemon/arrivals.h"

namespace tavo2 {

/// The record's name in the start directory.
inline constexpr char kRecordName[] = "TAVO2.STA";

/// A start of a periodic entry that waits for its random delay (RANDOM_DELAY):
/// owed across a restart, once.
struct DelayedStart {
  int64_t start_ms = 0;  ///< when it starts (calendar clock, ms since 1970)
  int64_t due_ms = 0;    ///< the start of the minute it was due in
  std::string line;      ///< the entry's line as written
  bool operator==(const DelayedStart&) const = default;
};

struct AtRecord {
  /// Every AT entry for this minute or an earlier one has been dealt with: started,
  /// or found passed. Entries for later minutes that a restart finds before its
  /// first tick were due while the daemon was not running.
  MinuteKey handled = 0;
  /// The boot (platform::boot_id()) whose "@reboot" entries have been dealt
  /// with: started, or none there; empty: none yet.
  std::string boot;
  /// Lines recorded as about to start (each once per entry): written to the disk
  /// before the start, so a line here may not have started.
  std::vector<std::string> starting;
  /// Lines whose start has happened (each once per entry).
  std::vector<std::string> started;
  /// Lines of jobs removed with `at -r`.
  std::vector<std::string> removed;
  /// Lines that came after their minute's matching, to start at the next one.
  std::vector<std::string> owed;
  /// Periodic starts that wait for their random delay.
  std::vector<DelayedStart> delayed;
  bool operator==(const AtRecord&) const = default;
};

/// The record's text.
std::string format_record(const AtRecord& record);

/// The first line of a spare record: the record that a spare stands in for, by
/// its name (a comment to the parser).
std::string spare_header(const std::string& recordfile);

/// Where a daemon whose record is `recordfile` keeps its spare in `dir` (the
/// channel's directory): "TAVO2.STA-" and sixteen hexadecimal digits of the
/// record's name, so that daemons of several schedules keep theirs apart.
std::string spare_record_name(const std::string& dir, const std::string& recordfile);

/// Reads a record's text. False, with `*problem` naming the line at fault, when
/// the text is no record.
bool parse_record(std::string_view text, AtRecord* record, std::string* problem);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_ATRECORD_H_
