// The schedule as tavo2-check sees it: read by the daemon's own reader, with the
// line of every entry, and the warnings about lines that the daemon accepts but
// will never or surprisingly start.
#ifndef TAVO2_CHECK_SCHEDULE_H_
#define TAVO2_CHECK_SCHEDULE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/jobs.h"
#include "include/tavo2.h"

namespace tavo2 {
class Log;
}  // namespace tavo2

namespace tavo2::check {

class Zone;

/// One accepted entry.
struct Entry {
  const PROCESS* proc = nullptr;  ///< the daemon's record (owned by the Schedule)
  int line = 0;                   ///< its line in the file, counting every line from 1
  bool at = false;                ///< an AT entry
  std::string command;            ///< the command and its arguments, as written
  std::string command_field;      ///< the command field alone, as written
};

/// A schedule file read as the daemon reads it.
class Schedule {
 public:
  Schedule() = default;
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  /// The file's name in messages: as the command line gave it.
  std::string name = "TAVO2.DAT";
  /// Periodic entries in file order, then AT entries in file order.
  std::vector<Entry> entries;
  /// The reader's message about each refused line, in file order (each ends in a
  /// line end), and the lines they name.
  std::vector<std::string> refusals;
  std::vector<int> refused_lines;
  /// The reader's warnings about lines it reads otherwise than cron would (see
  /// ReadResult::warnings), in file order, each ending in a line end.
  std::vector<std::string> reader_warnings;

  /// The daemon's lists and counters.
  const JobLists& jobs() const { return jobs_; }

  /// The entry on `line`, or null.
  const Entry* on_line(int line) const;

 private:
  friend bool read_schedule_text(std::string_view text, Schedule* schedule, std::string* error,
                                 const std::string& name);
  JobLists jobs_;
};

/// Reads the schedule `text` with the daemon's reader, naming it `name` in
/// messages, as read_schedule_file() reads a file's. Returns false, with the
/// reason in `*error`, when memory runs out.
bool read_schedule_text(std::string_view text, Schedule* schedule, std::string* error,
                        const std::string& name = "TAVO2.DAT");

/// Reads the schedule file `path` with the daemon's reader, naming it `name` in
/// messages. Relative commands are tested against the current directory, as the
/// daemon tests them against its own: the caller makes the file's directory
/// current first. What `*schedule` held before is dropped. Returns false, with
/// the reason in `*error`, when the file cannot be read.
bool read_schedule_file(const std::string& path, Schedule* schedule, std::string* error,
                        const std::string& name = "TAVO2.DAT");

/// The first five blank-separated fields of `line` (a periodic entry's time
/// fields), joined by single blanks.
std::string time_fields(const char* line);

/// A line the daemon accepts that will never or surprisingly start.
struct Warning {
  int line = 0;
  std::string text;  ///< "WARNING: ... on line N of <file>" and a line end
};

/// The warnings about `schedule`, in file order, at the instant `now`: the
/// reader's own (cron's habits); an AT moment that has passed, does not exist, is
/// not in the daemon's form or is skipped by a change of the clock; a periodic
/// entry that can never start, or not within a year; a command that names no
/// file: with a directory, always; a bare name only when no executable of that
/// name is on PATH (nor is it a word of the command interpreter's own, such as cd),
/// or with `verbose`; a drive letter that the drive map does not know.
std::vector<Warning> find_warnings(const Schedule& schedule, Zone& zone, int64_t now,
                                   bool verbose = false);

/// Prints which form the periodic entry `entry` was read in ("Line 3: cron's form
/// (...)"), and, for a line in cron's form, the variables that the environment
/// lines above it set, one a line, indented.
void print_entry_form(const Entry& entry);

/// The check after the refusals: the warnings of find_warnings() (`verbose` as
/// there), a line of counts and the daemon's queue summary on `out`.
void print_check_report(const Schedule& schedule, Zone& zone, int64_t now, bool verbose, Log& out);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_SCHEDULE_H_
