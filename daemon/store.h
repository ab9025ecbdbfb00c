// The schedule store: the schedule file, the job lists read from it, the record
// that carries the one-shot jobs across a restart, and the lock that both threads
// of the daemon take around them.
#ifndef TAVO2_DAEMON_STORE_H_
#define TAVO2_DAEMON_STORE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemon/arrivals.h"
#include "daemon/atrecord.h"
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

/// Prints and logs that there is nothing to do and returns 2 (the exit code) when
/// `jobs` holds no entry at all and the daemon has no channel on which jobs could
/// come (`channel` false); returns 0 otherwise. A schedule of one-shot jobs, or an
/// empty one with a channel, is something to do.
int check_something_to_do(const JobLists& jobs, bool channel, Log& out);

/// Where a pending AT entry stands, as listings show it.
enum class JobState {
  kPending,  ///< its minute is to come, or it is owed a late start
  kPassed,   ///< its minute passed before the daemon dealt with it: it never starts
  kStarted,  ///< started; its line leaves the file at the next clean-up
  kNever,    ///< its date and time are not in the daemon's form, or name no real moment
};

/// The answer to a submitted line.
struct Submission {
  bool stored = false;
  uint32_t id = 0;     ///< the job's id, when stored
  std::string reason;  ///< why not, when not stored
};

/// What became of one id of a removal.
enum class Removal { kRemoved, kUnknown, kStarted, kFailed };

/// A one-shot job whose start fails for a passing reason (passing_failure()) is
/// started again at each of this many minutes after the failure, at most.
inline constexpr int kStartRetries = 10;

/// Owns the job lists and every operation on the schedule file and the record.
/// The main thread reads, rewrites and replaces the lists and starts jobs; the pipe
/// thread appends, lists and removes. The lock is held around each file operation
/// and each replacement of the lists, and never while a file's text is parsed, so
/// a listing waits for at most one file operation. An append and a rewrite also
/// hold the writers' lock beside the file (FileSystem::lock_writers, taken before
/// the store's own lock), which keeps other programs' changes (an installed edit)
/// out of them.
///
/// One-shot jobs run exactly once, as far as a crash allows: an AT entry is
/// recorded as started in the record (written and flushed to the disk) before its
/// process starts, and its line leaves the schedule at the next clean-up. A line
/// that the record names as starting, started or removed never starts again,
/// however often the file is read or the daemon restarted. A crash between the
/// record and the start (the flush of the record's directory and the process's
/// creation, about a millisecond) means the job does not run: at most once. Once
/// the start is over the record says so, and a restart reports every job still
/// recorded as starting: it may not have run.
class Store {
 public:
  /// `tavo2datfile`, `tavo2bakfile`: the schedule file and the file in which its
  /// new version is written before it takes the old one's place. `clock` (null:
  /// no waiting) times the wait for a file that is being written. `recordfile`:
  /// the record of the one-shot jobs (empty: none is kept).
  Store(FileSystem& fs, Log& out, std::string tavo2datfile, std::string tavo2bakfile,
        Clock* clock = nullptr, std::string recordfile = {});
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& tavo2datfile() const { return tavo2datfile_; }
  const std::string& tavo2bakfile() const { return tavo2bakfile_; }

  // Main thread only.

  /// The lists of the last reading. Only the main thread changes them, so it reads
  /// them without the lock; `remove`, `sid` and `pid` are its to write.
  JobLists& jobs() { return jobs_; }

  /// Names the spare record (empty: none), a second copy of the record in another
  /// place of the daemon's user (the channel's directory): while the record cannot
  /// be written (a full disk, a file system turned read-only), what it would say
  /// is written there instead, and the record is tried again at every write and
  /// every minute; once it is written the spare goes. A start reads the spare in
  /// place of a record that is missing, cannot be used or is older. Call before
  /// load_record().
  void set_spare_record(std::string sparefile) { sparefile_ = std::move(sparefile); }

  /// At a clean stop, after the last clean-up: tries the record once more. When it
  /// still cannot be written, says that the next start reads the spare, or, when
  /// that could not be written either, names each one-shot job that the record
  /// on the disk does not know as started or removed: the next start may start it.
  void close_record();

  /// Reads the record, before the first reading of the schedule. A record with
  /// further hard links is read and replaced at once by a file of one name. One
  /// that is refused (a link, a FIFO, another user's file) or cannot be understood
  /// is reported with an ERROR: what it said is unknown, so every AT entry due up
  /// to the first tick is taken as one that was being started when the daemon
  /// stopped (it may have run): it never starts, report_start() names each, and
  /// its line leaves the file. The next write of the record replaces what stands
  /// there.
  void load_record();

  /// The host's current boot (platform::boot_id(); empty: the host gives none).
  /// Call before load_record().
  void set_boot(std::string id) { boot_ = std::move(id); }

  /// Asked once, at the first matching: true when the "@reboot" entries start
  /// now, because the record names no boot or another one than the current (the
  /// machine has started since; a record of an older daemon, or none at all, also
  /// names none). False when the record names this boot (the daemon has been
  /// restarted since it started them), or could not be used (whether they started
  /// is unknown), and on a host without boot ids once a record exists. Either way
  /// the record names this boot from here on: written, and flushed to the disk,
  /// before the entries start, so they never start twice in one boot.
  bool take_reboot();

  /// The scheduler's first tick will match minute `first`: a line that comes on
  /// the channel for an earlier minute is late (see arrivals.h), and the AT entries
  /// of the minutes after the record's and before `first` were due while the
  /// daemon was not running. Without a record, minutes before `first` count as
  /// dealt with. Call after load_record() and before the first reading.
  void first_tick(MinuteKey first);

  /// Reads the schedule file into fresh lists, taking its status first: a line
  /// appended while it reads is either read or makes changed() true. `announce`
  /// (when given) runs once the text is read, before it is parsed. Reports the AT
  /// entries whose minute has passed.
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
  /// holds until a reading succeeds. What the record says of one-shot jobs stays
  /// meanwhile: the file is not known to have lost them.
  int read_schedule(const std::function<void()>& announce = {});

  /// True after a reading that could not read the file, until one that could.
  bool unreadable() const { return unreadable_; }

  /// After the first reading: reports each job that the record names as started
  /// and whose line is still in the file (a crash came between its record and the
  /// clean-up, maybe before its start), and, without a record, the one-shot jobs
  /// due before the first tick that therefore do not start.
  void report_start();

  /// At the start, before any job is submitted: removes the job files of the
  /// scripts directory beside the schedule that no line of the file needs any
  /// more (see orphan_job_files(): a crash between a script's writing and its
  /// line's, or between a line's removal and its script's, leaves them), with a
  /// NOTE line each. Only the daemon's user's regular files named as the daemon
  /// names them go, from a directory that others may not change. Holds the
  /// writers' lock; a schedule that cannot be read removes nothing.
  void sweep_job_files();

  /// True when the file's status differs from the one taken at the last reading
  /// or rewrite, or when a line has been appended since the text of the lists was
  /// read (the file's time may not show an append within its resolution), or a
  /// last line was held back. When the file cannot be queried: true once, so that
  /// a reading says it is gone; after that, while it stays gone, only when the
  /// start directory has been removed too. While unreadable(), true whenever the
  /// file is there: it is tried again at every tick.
  bool changed();

  /// What a tick's matching starts besides the AT entries of its own minute.
  struct AtMatch {
    /// Lines whose entries start now though their minute has passed: they came on
    /// the channel after their minute's matching, or a restart owed them.
    std::vector<std::string> late;
    /// Of those, the lines a restart owed (they came late before the daemon
    /// stopped).
    std::vector<std::string> owed_at_restart;
    /// At the first tick after a restart: the entries of minutes after this one
    /// and before the tick's were due while the daemon was not running.
    /// INT64_MAX at any other tick.
    MinuteKey missed_after = INT64_MAX;
  };

  /// The scheduler matches the AT entries of minute `key`; brings the entries'
  /// `remove` marks up to date (a job removed on the channel is marked 2).
  AtMatch match_at(MinuteKey key);

  /// Records `proc` (an AT entry of the lists) as starting, in the record on the
  /// disk, and marks it: true when it may start now. False, with nothing recorded,
  /// when it was removed meanwhile. A record that cannot be written is reported
  /// and the job starts all the same.
  bool record_start(PROCESS* proc);

  /// The start of `proc`, recorded with record_start(), has happened (or failed:
  /// either way it is over). Written to the record without waiting for the disk: it
  /// only spares a restart after a crash the report that the job may not have
  /// run.
  void record_started(const PROCESS* proc);

  /// The job of `proc` (an AT entry) has started and runs its script: the script
  /// stays when the line leaves the file, and the run removes it at its end. (The
  /// shell opens the script only after its start is over; removed with the line,
  /// it could be gone by then.)
  void script_runs(const PROCESS* proc);

  /// How often the start of `proc` (an AT entry) has failed for a passing reason
  /// since it was last tried: 0 at its first start.
  int failed_starts(const PROCESS* proc);

  /// The start of `proc`, recorded with record_start(), failed for a passing
  /// reason. Unless it has done so kStartRetries times before, the entry is
  /// pending again: the matching of each next minute starts it, and the record
  /// carries it across a restart as a line owed a late start; returns true.
  /// Else its start is over, as with record_started(), and it leaves the file;
  /// returns false.
  bool start_failed(const PROCESS* proc);

  /// The matching of minute `key` is over, its starts done: every AT entry up to
  /// it has been dealt with. Writes the record when a restart would otherwise
  /// take a passed entry for one due while it was not running: a one-shot entry,
  /// or (`catch_up_due`) a periodic entry with TAVO2_CATCH_UP=yes that was due or
  /// caught up in this minute; and, not flushed, when periodic entries started
  /// in it (`periodic_started`), so that a restart in the same minute does not
  /// start them again.
  void matching_done(MinuteKey key, bool catch_up_due = false, bool periodic_started = false);

  /// At the first tick after a start: true when the record says that the daemon
  /// before this one finished the matching of minute `key`, its starts made.
  bool matched_before_start(MinuteKey key);

  /// The starts of periodic entries that wait for their random delay, in place of
  /// those recorded before: written to the record at once, so that a restart
  /// owes each of them once (and no other).
  void set_delayed(std::vector<DelayedStart> delayed);

  /// The delayed starts that the record read by load_record() owes.
  std::vector<DelayedStart> delayed_at_restart();

  /// For a writer without a daemon (tavo2-at while none runs), after submit():
  /// writes the record with the minute before first_tick()'s as the last one dealt
  /// with, unless it says an earlier one. The daemon may have stopped in the
  /// current minute after dealing with it; a line appended for that minute then
  /// counts, once the daemon is back, as one due while it was not running, instead
  /// of one that passed. Returns 0, or the error of the record's write (reported).
  int hand_back_current_minute();

  /// True when entries are marked to leave the file (started, or removed).
  bool has_leaving();

  /// Rewrites the schedule file without the lines of the started or removed AT
  /// entries and without the empty lines of its AT section, then takes the new text
  /// as the lists (reporting its refused lines, as every reading does) and records
  /// its status. When no line leaves, the file is not written; when it is also the
  /// text of the last reading, the lists stay and that reading's reports are
  /// repeated. When the file cannot be read, its new version cannot be written, or
  /// another writer holds it too long, nothing changes (reported). Returns 0, or 2
  /// when memory ran out.
  int clean_AT();

  /// Frees both lists (at shutdown).
  void free_memory();

  // Both threads.

  /// Takes a line that came on the channel. It is stored (appended to the schedule
  /// file as a line of its own, and logged as accepted with its job's id) only
  /// when the reader takes it as an AT entry for a moment that can still start: a
  /// date and time in the daemon's form, of a real minute, not before the last one
  /// matched (a line for that one is a late arrival and starts at the next tick).
  /// Otherwise nothing is appended and the reason is the reader's message (without
  /// the line number it would have had) or names the date and time. A line whose id
  /// a pending job holds (an identical job) gets a blank at its end, which the
  /// reader ignores, until its id is its own. A schedule without an AT section gets
  /// its "@" line first. Another writer that holds the file too long refuses the
  /// line (try again). With `mail`, the job's mail mark (mail_mark_name() in
  /// daemon/jobscript.h) is written before the line: its end is mailed whatever
  /// it does; a mark that cannot be written refuses the line.
  Submission submit(const std::string& line, bool mail = false);

  /// Calls `fn` for each AT entry that has not been removed, in file order, with
  /// where it stands: those of the lists, under the lock, then those of the lines
  /// appended since the text of the lists was read, as the next reading will take
  /// them (with their line numbers 0).
  void list(const std::function<void(const AtPROCESS&, JobState)>& fn);

  /// Removes the job `id`: it never starts, and its line leaves the file at the
  /// next clean-up. Written to the record before the answer. `*reason` says why
  /// a removal failed (kFailed).
  Removal remove(uint32_t id, std::string* reason);

  /// The AT line of the job `id` (not removed); false when there is none.
  bool show(uint32_t id, std::string* line);

 private:
  // Takes `text` (what the file held when arrivals_ gave `mark`) as the new lists;
  // `known` false: no text could be read, and the empty lists say nothing of which
  // one-shot lines the file holds. `own`: the text is the daemon's own rewrite,
  // which drops only lines that leave the file.
  int take_text(platform::FileText text, uint64_t mark, bool known = true, bool own = false);
  // Reads the file's text once it has stood still (see read_schedule()), with the
  // status taken before the reading that counts in startstat_. Returns 0 or the
  // error number of the failed reading.
  int read_settled(platform::FileText* text, std::string* problem, uint64_t* mark);
  // The following hold mutex_.
  void apply_leaving();
  // Takes `line` out of running_scripts_: true when it was there.
  bool forget_running_script(std::string_view line);
  void visit(const std::function<void(AtPROCESS&, JobState)>& fn);
  JobState state_of(const PROCESS& proc, int16_t mark) const;
  bool is_owed(const std::string& line) const;
  int persist(bool advance_handled, bool durable = true);
  // Reads the spare when it should stand in for the record, whose reading gave
  // `err` (0: it could be read and understood). True with the spare's record.
  bool take_spare(int err, AtRecord* record);
  // Takes the writers' lock (FileSystem::lock_writers), warning once of a refused
  // lock file. Returns what that returns.
  int lock_writers(platform::WriterLock* writers);

  // How many entries of a line leave the file: those being started, started,
  // then removed, in file order.
  // Of identical lines (whose ids differ by their place), a removal on the channel
  // marks the one its id names; the record keeps counts only, so after a restart
  // the removed marks it brings go to the first unmarked ones.
  struct Leaving {
    int starting = 0;
    int started = 0;
    int removed = 0;
    std::vector<uint32_t> removed_ids;  // ids removed since the start; at most `removed`
    int marked() const { return starting + started; }
    int total() const { return starting + started + removed; }
    // Keeps at most `removed` ids, the latest.
    void trim_ids();
  };
  // The marks (0, 1 starting or started, 2 removed) of the entries of one line,
  // whose ids in file order are `ids`.
  static std::vector<int8_t> marks_of(const Leaving& leaving, const std::vector<uint32_t>& ids);
  // The marks of every AT entry of the lists and of the unread lines, in the
  // order visit() meets them.
  std::vector<int8_t> all_marks(const std::vector<AtPROCESS*>& entries) const;

  FileSystem& fs_;
  Log& out_;
  Clock* const clock_;
  // The file's status right after this store's last append: a file that still
  // stands so is read without waiting for it to settle (the append was whole).
  platform::FileStatus own_append_{};
  bool own_append_known_ = false;
  const std::string tavo2datfile_;
  const std::string tavo2bakfile_;
  const std::string recordfile_;
  // The schedule file's directory, from which the files that commands name are
  // looked for, by both threads (see Reader::home); empty for a relative name.
  const std::string home_;
  bool read_once_ = false;                         // a reading has succeeded; main thread
  bool unreadable_ = false;                        // the last reading failed; main thread
  std::string unreadable_why_;                     // what it said then
  bool held_last_line_ = false;                    // the last reading held back a line; main thread
  std::atomic<bool> writers_lock_refused_{false};  // said once, until it is held again
  std::mutex mutex_;  // the files, the replacement of jobs_, and everything below it
  JobLists jobs_;
  Arrivals arrivals_;                 // lines appended over the channel
  bool at_section_ = false;           // the text of the lists has a section marker
  bool text_known_ = false;           // the lists are of a text read from the file
  std::unordered_set<uint32_t> ids_;  // of the lists' AT entries and the unread lines
  std::map<std::string, Leaving, std::less<>> leaving_;  // lines that leave the file
  std::vector<std::string> restart_owed_;            // owed by the record, until the first matching
  std::vector<DelayedStart> delayed_;                // periodic starts waiting for their delay
  std::map<std::string, int, std::less<>> retries_;  // lines whose start failed: how often
  // The lines whose started job removes its script itself, at its end.
  std::set<std::string, std::less<>> running_scripts_;
  MinuteKey handled_ = INT64_MIN;       // every AT entry up to this minute dealt with
  MinuteKey missed_after_ = INT64_MAX;  // the record's minute, until the first matching
  bool record_exists_ = false;          // read at start, or written since
  bool record_unknown_ = false;         // one stood there that could not be used
  MinuteKey disk_handled_ = INT64_MIN;  // the minute in the record on the disk
  std::string written_;                 // the record's text on the disk
  // Whether the record on the disk is behind: 0 no; 1 it could not be written,
  // and the spare holds what it would say; 2 neither could be written. Said at
  // each change.
  int record_trouble_ = 0;
  std::string sparefile_;           // see set_spare_record()
  std::string spare_written_;       // the spare's text on the disk; empty when there is none
  platform::FileStatus startstat_;  // at the last reading or rewrite; main thread
  platform::FileStatus newstat_;    // at the last query; main thread
  std::string boot_;                // the host's current boot
  std::string record_boot_;         // the boot the record names
  bool reboot_taken_ = false;       // take_reboot() has answered
  bool advance_once_ = false;       // it wrote the first record: the minute moves on
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_STORE_H_
