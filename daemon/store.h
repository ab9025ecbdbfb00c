// The schedule store: the schedule file, the job lists read from it, and the lock
// that both threads of the daemon take around them.
#ifndef TAVO2_DAEMON_STORE_H_
#define TAVO2_DAEMON_STORE_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/arrivals.h"
#include "daemon/filesystem.h"
#include "daemon/jobs.h"
#include "platform/files.h"

namespace tavo2 {

class Clock;
class Log;

/// A schedule file changed less than this long ago is watched until it has stood
/// still this long before it is read.
inline constexpr int64_t kSettleMs = 1000;

/// A reading waits at most this long for a file that keeps changing; then it reads
/// what stands there.
inline constexpr int64_t kSettleLimitMs = 5000;

/// Prints and logs that no periodic entry is configured and returns 2 (the exit
/// code) when `jobs` counts none; returns 0 otherwise.
int check_something_to_do(const JobLists& jobs, Log& out);

/// Owns the job lists and every operation on the schedule file. The main thread
/// reads, rewrites and replaces the lists; the pipe thread appends and lists. The
/// lock is held around each file operation and each replacement of the lists, and
/// never while a file's text is parsed, so a listing waits for at most one file
/// operation.
class Store {
 public:
  /// `tavo2datfile`, `tavo2bakfile`: the schedule file and the file in which its
  /// new version is written before it takes the old one's place. `clock` (null:
  /// no waiting) times the wait for a file that is being written.
  Store(FileSystem& fs, Log& out, std::string tavo2datfile, std::string tavo2bakfile,
        Clock* clock = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& tavo2datfile() const { return tavo2datfile_; }
  const std::string& tavo2bakfile() const { return tavo2bakfile_; }

  // Main thread only.

  /// The lists of the last reading. Only the main thread changes them, so it reads
  /// them without the lock; `remove`, `sid` and `pid` are its to write.
  JobLists& jobs() { return jobs_; }

  /// Reads the schedule file into fresh lists, taking its status first: a line
  /// appended while it reads is either read or makes changed() true. `announce`
  /// (when given) runs once the text is read, before it is parsed.
  ///
  /// A file that is being written is never read half-way: when it changed less
  /// than kSettleMs ago (or its time lies ahead of the clock), or changes while it
  /// is read, the reading waits until it has stood still for kSettleMs and reads it
  /// again, for at most kSettleLimitMs; then it reads what stands there, says so,
  /// and holds back a last line without a line end, which the next reading takes
  /// (changed() is true until then).
  ///
  /// Returns 0, or the exit code of a fatal failure after printing and logging
  /// it: 2 memory ran out (the old lists stay); 1 the file cannot be read at the
  /// first reading ("FATAL: Cannot access TAVO2.DAT file", or why it is refused),
  /// or its start directory has been removed. A file that cannot be read at a
  /// later reading ends nothing, but no job may start from an older version:
  /// the lists are emptied, "ERROR: ...; no job starts until it can be read" is
  /// printed and logged once (again only for another reason), and unreadable()
  /// holds until a reading succeeds.
  int read_schedule(const std::function<void()>& announce = {});

  /// True after a reading that could not read the file, until one that could.
  bool unreadable() const { return unreadable_; }

  /// True when the file's status differs from the one taken at the last reading
  /// or rewrite, or when a line has been appended since the text of the lists was
  /// read (the file's time may not show an append within its resolution), or a
  /// last line was held back. When the file cannot be queried: true once, so that
  /// a reading says it is gone; after that, while it stays gone, only when the
  /// start directory has been removed too. While unreadable(), true whenever the
  /// file is there: it is tried again at every tick.
  bool changed();

  /// The scheduler's first tick will match minute `first`: a line that comes on
  /// the channel for an earlier minute is late (see arrivals.h).
  void first_tick(MinuteKey first);

  /// The scheduler matches the AT entries of minute `key`. Returns the lines of
  /// the late arrivals that the lists hold, each to start once now (see
  /// Arrivals::match()).
  std::vector<std::string> match_arrivals(MinuteKey key);

  /// Rewrites the schedule file without the lines of the started AT entries and
  /// without the empty lines of its AT section, then takes the new text as the
  /// lists (reporting its refused lines, as every reading does) and records its
  /// status. When no line leaves, the file is not written; when it is also the text
  /// of the last reading, the lists stay and that reading's reports are repeated. When the file
  /// cannot be read, or its new version cannot be written, nothing changes (a failed write is
  /// reported). Returns 0, or the exit code of a fatal end: 2 when no periodic entry remains
  /// (reported) or memory ran out.
  int clean_AT();

  /// Frees both lists (at shutdown).
  void free_memory();

  // Both threads.

  /// Appends `line` to the schedule file as a line of its own. Returns 0, or the
  /// error number of the failed append.
  int append(std::string_view line);

  /// Calls `fn` for each AT entry, in file order: those of the lists, under the
  /// lock, then those of the lines appended since the text of the lists was read,
  /// as the next reading will take them (a line it would refuse is left out).
  void list(const std::function<void(const PROCESS&)>& fn);

 private:
  // Takes `text` (what the file held when arrivals_ gave `mark`) as the new lists.
  int take_text(std::string_view text, uint64_t mark);

  // Reads the file's text once it has stood still (see read_schedule()), with the
  // status taken before the reading that counts in startstat_. Returns 0 or the
  // error number of the failed reading.
  int read_settled(std::string* text, std::string* problem, uint64_t* mark);

  FileSystem& fs_;
  Log& out_;
  Clock* const clock_;
  const std::string tavo2datfile_;
  const std::string tavo2bakfile_;
  // The schedule file's directory, from which the files that commands name are
  // looked for, by both threads (see Reader::home); empty for a relative name.
  const std::string home_;
  bool read_once_ = false;       // a reading has succeeded; main thread
  bool unreadable_ = false;      // the last reading failed; main thread
  std::string unreadable_why_;   // what it said then
  bool held_last_line_ = false;  // the last reading held back a line; main thread
  std::mutex mutex_;             // the file and the replacement of jobs_
  JobLists jobs_;
  Arrivals arrivals_;                  // lines appended over the channel; under the lock
  bool at_section_ = false;            // the text of the lists has a section marker
  platform::FileStatus startstat_;     // at the last reading or rewrite; main thread
  platform::FileStatus newstat_;       // at the last query; main thread
  std::vector<std::string> problems_;  // what the last reading reported
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_STORE_H_
