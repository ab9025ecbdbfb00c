#include "daemon/store.h"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "calendar/calendar.h"
#include "daemon/cleanup.h"
#include "daemon/clock.h"
#include "daemon/jobid.h"
#include "daemon/jobscript.h"
#include "daemon/log.h"
#include "daemon/reader.h"
#include "platform/memory.h"

namespace tavo2 {
namespace {

std::string error_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

// An AT entry's date and time, as written.
std::string when(const AtPROCESS& proc) {
  return std::string(proc.date) + " " + proc.time;
}

// An AT entry's moment as people read it ("Fri 2026-03-13 10:07"), or its date
// and time as written when they name no real minute.
std::string moment_of(const AtPROCESS& proc) {
  MinuteKey key;
  return at_minute_key(proc.date, proc.time, &key) ? minute_text(minute_at(key)) : when(proc);
}

// The directory that holds `path`.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int64_t mtime_ms(const platform::FileStatus& st) {
  return st.mtime_sec * 1000 + st.mtime_nsec / 1000000;
}

}  // namespace

int check_something_to_do(const JobLists& jobs, bool channel, Log& out) {
  if (!jobs.nothing_to_do() || jobs.atHead != nullptr || channel)
    return 0;
  out.both("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
  return 2;
}

Store::Store(FileSystem& fs, Log& out, std::string tavo2datfile, std::string tavo2bakfile,
             Clock* clock, std::string recordfile)
    : fs_(fs),
      out_(out),
      clock_(clock),
      tavo2datfile_(std::move(tavo2datfile)),
      tavo2bakfile_(std::move(tavo2bakfile)),
      recordfile_(std::move(recordfile)),
      home_(tavo2datfile_.starts_with('/') ? directory_of(tavo2datfile_) : std::string()) {}

void Store::load_record() {
  if (recordfile_.empty())
    return;
  std::string text, problem;
  unsigned long links = 1;
  const int err = fs_.read_private(recordfile_, &text, &problem, &links);
  AtRecord record;
  const bool understood = err == 0 && parse_record(text, &record, &problem);
  if (AtRecord spare; take_spare(understood ? 0 : err != 0 ? err : EINVAL, &spare)) {
    out_.both("NOTE: TAVO2.STA (%s) %s; its spare %s, written when it could not be, is read\n",
              recordfile_.c_str(),
              err == ENOENT ? "is missing"
              : understood  ? "is older than its spare"
                            : "cannot be used",
              sparefile_.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    record_exists_ = true;
    handled_ = disk_handled_ = spare.handled;
    for (const std::string& line : spare.starting) ++leaving_[line].starting;
    for (const std::string& line : spare.started) ++leaving_[line].started;
    for (const std::string& line : spare.removed) ++leaving_[line].removed;
    restart_owed_ = spare.owed;
    // The record itself is behind: the next write puts the spare's text there.
    written_.clear();
    return;
  }
  if (err == ENOENT)
    return;  // none yet: report_start() says what that means
  if (!understood) {
    // Something stands under the record's name that the daemon cannot take as its
    // own: the one-shot jobs it may have started already are unknown. None of the
    // AT entries due up to the first tick starts (report_start() names them), and
    // the next write puts the daemon's own record in its place.
    out_.both(
        "ERROR: TAVO2.STA (%s) is not used: %s; the one-shot jobs due up to this start do not "
        "start, since nothing tells whether they have, and the record is written anew\n",
        recordfile_.c_str(),
        err != 0 ? problem.c_str() : ("it is no record of this daemon (" + problem + ")").c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    record_unknown_ = true;
    return;
  }
  if (links > 1) {
    // Only the daemon can write its record: a second name for it changes nothing
    // of what it says. It is read, and replaced at once by a file of one name.
    const int rc = fs_.write_private(recordfile_, text);
    out_.both("WARNING: TAVO2.STA (%s) has %lu hard links; it is read, and %s\n",
              recordfile_.c_str(), links,
              rc == 0 ? "replaced by a file of its own" : "cannot be replaced now");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  record_exists_ = true;
  handled_ = disk_handled_ = record.handled;
  for (const std::string& line : record.starting) ++leaving_[line].starting;
  for (const std::string& line : record.started) ++leaving_[line].started;
  for (const std::string& line : record.removed) ++leaving_[line].removed;
  restart_owed_ = record.owed;
  delayed_ = record.delayed;
  record_boot_ = record.boot;
  written_ = format_record(record);
}

bool Store::take_spare(int err, AtRecord* record) {
  if (sparefile_.empty())
    return false;
  std::string text, problem;
  if (fs_.read_private(sparefile_, &text, &problem) != 0)
    return false;
  // A spare stands in only for its own record, and only when the record is
  // missing, unusable or written before it: a record written after the spare is
  // the newer (the spare goes once the record is written, but may have stayed).
  platform::FileStatus record_st, spare_st;
  const bool newer =
      err != 0 || !fs_.stat(recordfile_, &record_st) ||
      (fs_.stat(sparefile_, &spare_st) && std::pair(record_st.mtime_sec, record_st.mtime_nsec) <=
                                              std::pair(spare_st.mtime_sec, spare_st.mtime_nsec));
  if (!text.starts_with(spare_header(recordfile_)) || !parse_record(text, record, &problem)) {
    out_.both("WARNING: The spare of TAVO2.STA (%s) is no spare of %s; it is not read\n",
              sparefile_.c_str(), recordfile_.c_str());
    return false;
  }
  if (!newer) {
    fs_.remove_file(sparefile_);  // behind the record: of no more use
    return false;
  }
  spare_written_ = std::move(text);
  return true;
}

void Store::first_tick(MinuteKey first) {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.first_minute(first);
  if (record_exists_) {
    missed_after_ = handled_;
    // The first tick matches its own minute whatever the record says.
    handled_ = std::min(handled_, first - 1);
  } else if (record_unknown_) {
    handled_ = first;  // its own minute's entries may have started before the restart
  } else {
    handled_ = first - 1;
  }
}

int Store::take_text(platform::FileText text, uint64_t mark, bool known, bool own) {
  ReadResult result = process_file(std::move(text), &out_, "TAVO2.DAT", home_);
  if (result.out_of_memory)
    return 2;
  const bool at_section = result.section_marker;
  JobLists old;
  std::vector<std::string> passed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The jobs that may still start, accepted or read before: one that the new
    // text lacks was taken out by another program, and is said.
    std::map<uint32_t, std::string> pending;
    if (known && !own) {
      visit([&](AtPROCESS& proc, JobState state) {
        if (state == JobState::kPending) {
          pending[proc.jobid] = "NOTE: AT command " + std::string(proc.exec()) + " (job " +
                                job_id_text(proc.jobid) + ", due " + when(proc) +
                                ") is no longer in TAVO2.DAT: another program removed its "
                                "line; it does not start\n";
        }
      });
    }
    old = std::move(jobs_);
    jobs_ = std::move(result.lists);
    arrivals_.lists_taken(mark);
    at_section_ = at_section;
    text_known_ = known;
    ids_.clear();
    for (const PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next)
      ids_.insert(at_entry(*proc).jobid);
    for (const std::string& line : arrivals_.unread()) ids_.insert(line_job_id(line));
    if (known)
      apply_leaving();
    visit([&](AtPROCESS& proc, JobState state) {
      pending.erase(proc.jobid);
      const std::string on_line =
          " on line " + std::to_string(proc.line) + " of TAVO2.DAT (AT section)\n";
      if (state == JobState::kPassed && proc.line > 0) {
        passed.push_back("WARNING: AT moment has passed (" + moment_of(proc) + ")" + on_line);
      } else if (state == JobState::kNever && proc.line > 0) {
        // A line written by hand that the clock never matches.
        MinuteKey key;
        bool form_ok = false;
        at_minute_key(proc.date, proc.time, &key, &form_ok);
        passed.push_back(std::string("WARNING: ") +
                         (form_ok ? "AT moment does not exist"
                                  : "AT date and time not in the form MM.DD.YYY HH:MM") +
                         " (" + when(proc) + ")" + on_line);
      }
    });
    for (auto& [id, note] : pending) passed.push_back(std::move(note));
  }
  for (const std::string& message : passed) out_.both("%s", message.c_str());
  // The old lists go here, outside the lock, and what the reading used on the
  // side (the file's text, the index's filing) goes back to the host with them:
  // a daemon holds as much after any number of readings as after the first.
  old.free_memory();
  platform::give_back_free_memory();
  return 0;
}

int Store::read_settled(platform::FileText* text, std::string* problem, uint64_t* mark) {
  const int64_t deadline = clock_ != nullptr ? clock_->now().utc_ms + kSettleLimitMs : 0;
  platform::FileStatus before, after, last_seen;
  bool paused = false;
  for (;;) {
    int err;
    bool queried;
    bool own;  // the file stands as this store's own last append left it
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queried = fs_.stat(tavo2datfile_, &before);
      err = fs_.read_text(tavo2datfile_, text, problem);
      *mark = arrivals_.text_read();
      queried = fs_.stat(tavo2datfile_, &after) && queried;
      startstat_ = before;
      own = own_append_known_ && after == own_append_;
    }
    held_last_line_ = false;
    if (err != 0 || clock_ == nullptr || !queried)
      return err;
    // Written while it was read, or so shortly before (or at a time the clock has
    // not reached) that the writer may not be done: read again once it has stood
    // still for kSettleMs, by its age or by watching it.
    const int64_t now = clock_->now().utc_ms;
    const int64_t age = now - mtime_ms(after);
    const bool still = before == after && after.size == static_cast<int64_t>(text->size());
    if (still && (age >= kSettleMs || (paused && after == last_seen) || own))
      return 0;
    if (now >= deadline) {
      // Still being written: what stands there now is read, less a last line
      // without its line end, which the next reading takes.
      std::string said = "WARNING: TAVO2.DAT kept changing for " +
                         std::to_string(kSettleLimitMs / 1000) +
                         " seconds; it is read as it stands";
      const std::string_view read = text->view();
      const std::size_t end = read.find_last_of('\n');
      if (!read.empty() && read.back() != '\n') {
        text->cut(end == std::string_view::npos ? 0 : end + 1);
        held_last_line_ = true;
        said += ", but for its last line, which has no line end yet";
      }
      out_.both("%s\n", said.c_str());
      return 0;
    }
    const int64_t wait = std::min(still && age >= 0 ? kSettleMs - age : kSettleMs, deadline - now);
    clock_->sleep_ms(static_cast<unsigned>(wait));
    last_seen = after;
    paused = wait >= kSettleMs;
  }
}

int Store::read_schedule(const std::function<void()>& announce) {
  platform::FileText text;
  std::string problem;
  uint64_t mark;
  const int err = read_settled(&text, &problem, &mark);
  if (err == 0) {
    read_once_ = true;
    unreadable_ = false;
    if (announce)
      announce();
    return take_text(std::move(text), mark);
  }
  if (!read_once_) {
    if (problem.empty()) {
      out_.both("FATAL: Cannot access TAVO2.DAT file\n");
    } else {
      out_.both("FATAL: %s\n", problem.c_str());
    }
    return 1;
  }
  // Jobs start in the start directory and find their files there: once it is
  // gone, no schedule can come back to it.
  const std::string dir = directory_of(tavo2datfile_);
  if (!fs_.directory_exists(dir)) {
    out_.both("FATAL: The start directory %s has been removed; TAVO/2 stops\n", dir.c_str());
    return 1;
  }
  // No job starts from lists of a file that is gone or no longer trusted.
  const std::string why = problem.empty()
                              ? "Cannot access TAVO2.DAT file (" + std::string(strerror(err)) + ")"
                              : problem;
  if (!unreadable_ || why != unreadable_why_)
    out_.both("ERROR: %s; no job starts until it can be read\n", why.c_str());
  unreadable_ = true;
  unreadable_why_ = why;
  startstat_ = {};
  return take_text(platform::FileText(), mark, false);
}

void Store::report_start() {
  std::vector<std::string> messages;
  int not_started = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unordered_map<std::string_view, int> reported;
    visit([&](AtPROCESS& proc, JobState state) {
      if (state == JobState::kStarted) {
        // The first entries of a line are the marked ones, those being started
        // before the started ones.
        auto it = leaving_.find(proc.origline);
        if (reported[proc.origline]++ < it->second.starting) {
          messages.push_back("WARNING: AT command " + std::string(proc.exec()) + " (job " +
                             job_id_text(proc.jobid) + ", due " + moment_of(proc) +
                             ") was being started when the daemon stopped; it is not started "
                             "again, so it may not have run\n");
        }
      }
      if (state == JobState::kPassed && record_unknown_) {
        // As a job that was being started when the daemon stopped: it may have
        // run, so it never starts, and its line leaves the file.
        ++leaving_[proc.origline].starting;
        messages.push_back("ERROR: AT command " + std::string(proc.exec()) + " (job " +
                           job_id_text(proc.jobid) + ", due " + when(proc) +
                           ") does not start: without TAVO2.STA nothing tells whether it has "
                           "started already; its line leaves the file\n");
      }
      if (state == JobState::kPassed)
        ++not_started;
    });
    if (record_exists_ || record_unknown_ || recordfile_.empty())
      not_started = 0;
    if (record_unknown_)
      apply_leaving();
  }
  for (const std::string& message : messages) out_.both("%s", message.c_str());
  if (not_started > 0) {
    out_.both(
        "NOTE: No TAVO2.STA yet, so nothing tells which one-shot jobs were due while the daemon "
        "was not running: the %d due before this start do not start\n",
        not_started);
  }
}

bool Store::changed() {
  if (!fs_.stat(tavo2datfile_, &newstat_)) {
    // Gone: one reading says so; another when the start directory goes too.
    return !unreadable_ || !fs_.directory_exists(directory_of(tavo2datfile_));
  }
  if (unreadable_ || held_last_line_ || !(newstat_ == startstat_))
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return !arrivals_.unread().empty();
}

Store::AtMatch Store::match_at(MinuteKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  apply_leaving();
  AtMatch match;
  match.late = arrivals_.match(key);
  // A line whose start failed for a passing reason is tried again, while an entry
  // of the lists that may still start holds it.
  for (auto it = retries_.begin(); it != retries_.end();) {
    bool pending = false;
    for (const PROCESS* proc = jobs_.atHead; proc != nullptr && !pending; proc = proc->next)
      pending = proc->origline == it->first && at_entry(*proc).remove == 0;
    if (pending) {
      match.late.push_back(it->first);
      ++it;
    } else {
      it = retries_.erase(it);
    }
  }
  if (missed_after_ != INT64_MAX) {
    match.missed_after = missed_after_;
    match.owed_at_restart = restart_owed_;
    match.late.insert(match.late.end(), restart_owed_.begin(), restart_owed_.end());
  }
  return match;
}

bool Store::record_start(PROCESS* proc) {
  std::lock_guard<std::mutex> lock(mutex_);
  apply_leaving();  // a removal since the matching
  AtPROCESS& at = at_entry(*proc);
  if (at.remove != 0)
    return false;
  ++leaving_[proc->origline].starting;
  at.remove = 1;
  arrivals_.started(proc->origline);
  if (auto it = std::find(restart_owed_.begin(), restart_owed_.end(), proc->origline);
      it != restart_owed_.end()) {
    restart_owed_.erase(it);
  }
  persist(false);  // a failure is reported there; the job starts all the same
  return true;
}

void Store::record_started(const PROCESS* proc) {
  std::lock_guard<std::mutex> lock(mutex_);
  retries_.erase(proc->origline);
  auto it = leaving_.find(proc->origline);
  if (it == leaving_.end() || it->second.starting == 0)
    return;
  --it->second.starting;
  ++it->second.started;
  persist(false, false);
}

void Store::script_runs(const PROCESS* proc) {
  if (own_script_name(proc->origline, job_scripts_dir(tavo2datfile_)).empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  running_scripts_.insert(proc->origline);
}

bool Store::forget_running_script(std::string_view line) {
  const auto it = running_scripts_.find(line);
  if (it == running_scripts_.end())
    return false;
  running_scripts_.erase(it);
  return true;
}

int Store::failed_starts(const PROCESS* proc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = retries_.find(proc->origline);
  return it == retries_.end() ? 0 : it->second;
}

bool Store::start_failed(const PROCESS* proc) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = leaving_.find(proc->origline);
    int& tries = retries_[proc->origline];
    if (tries < kStartRetries && it != leaving_.end() && it->second.starting > 0) {
      ++tries;
      // Pending again: no longer leaving the file.
      if (--it->second.starting == 0 && it->second.total() == 0)
        leaving_.erase(it);
      apply_leaving();
      persist(false, false);
      return true;
    }
  }
  record_started(proc);
  return false;
}

bool Store::take_reboot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reboot_taken_)
    return false;
  reboot_taken_ = true;
  const bool start = !record_unknown_ && (boot_.empty() ? !record_exists_ : record_boot_ != boot_);
  record_boot_ = boot_;
  // A record written here for the first time still moves on to the minute at the
  // end of its matching, as one written then would.
  advance_once_ = !record_exists_;
  persist(false, true);
  return start;
}

bool Store::matched_before_start(MinuteKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return missed_after_ != INT64_MAX && missed_after_ >= key;
}

void Store::matching_done(MinuteKey key, bool catch_up_due, bool periodic_started) {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.matching_done();
  restart_owed_.clear();
  missed_after_ = INT64_MAX;
  handled_ = key;
  // A restart takes the entries after the record's minute for ones it missed: the
  // record must move on when one of them has passed without a start, and when an
  // entry that makes up what a downtime missed (TAVO2_CATCH_UP) was due: a
  // restart then looks for such entries due after the last of those minutes. A
  // record written for the first time by take_reboot() moves on too.
  const bool first_record = std::exchange(advance_once_, false);
  bool advance = !record_exists_ || catch_up_due || first_record;
  for (const PROCESS* proc = jobs_.atHead; proc != nullptr && !advance; proc = proc->next) {
    const AtPROCESS& at = at_entry(*proc);
    MinuteKey minute;
    advance = at.remove == 0 && at_minute_key(at.date, at.time, &minute) &&
              minute > disk_handled_ && minute <= key;
  }
  // Written for a restart in this minute alone, the record needs no flush: a
  // power cut that loses it ends the minute's runs as well.
  const bool for_restart = !advance && periodic_started && key > disk_handled_;
  persist(advance || for_restart, !for_restart);
}

int Store::hand_back_current_minute() {
  std::lock_guard<std::mutex> lock(mutex_);
  return persist(true);
}

void Store::set_delayed(std::vector<DelayedStart> delayed) {
  std::lock_guard<std::mutex> lock(mutex_);
  delayed_ = std::move(delayed);
  persist(false);
}

std::vector<DelayedStart> Store::delayed_at_restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delayed_;
}

bool Store::has_leaving() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !leaving_.empty();
}

int Store::clean_AT() {
  const auto started = started_lines(jobs_);
  // Nothing started, nothing to remove: the file stays as it is, with its inode,
  // its links and its modification time, and is not even read (so a shutdown
  // never reports the last reading's lines a second time).
  if (started.empty())
    return 0;
  std::string kept;
  uint64_t mark;
  {
    // Another writer (an edit being installed) is kept out from the reading to the
    // renaming: its text is either read here or replaces this one whole, later.
    platform::WriterLock writers;
    if (lock_writers(&writers) != 0) {
      out_.both("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    const int err = fs_.read(tavo2datfile_, &text);
    mark = arrivals_.text_read();
    StartedLines missing;
    if (err == 0) {
      std::size_t dropped = 0;
      kept = kept_lines(text, started, &dropped, &missing);
      if (dropped == 0) {
        // The started lines are gone already (the file changed since it was
        // read, and the next tick reads it again): nothing to rewrite.
        for (PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next)
          at_entry(*proc).remove = 0;
        for (const auto& started_line : started) forget_running_script(started_line.first);
        return 0;
      }
    }
    bool created = false;
    if (err != 0 || fs_.replace(tavo2datfile_, tavo2bakfile_, kept, &created) != 0) {
      // Also a file that cannot be read, or a new version that cannot even be
      // created, is said: the marks stay, and the next clean-up tries again.
      out_.both("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
      return 0;
    }
    fs_.stat(tavo2datfile_, &startstat_);
    // A job's mail mark goes with its line, and so does its script, unless its
    // job runs it: then the run removes it at its end.
    const std::string jobs_dir = job_scripts_dir(tavo2datfile_);
    for (const auto& [line, count] : started) {
      if (count > missing[line]) {
        const std::string script = own_script_name(line, jobs_dir);
        if (!forget_running_script(line) && !script.empty())
          fs_.remove_from(jobs_dir, script);
        fs_.remove_file(jobs_dir + "/" + mail_mark_name(line));
      }
    }
    // The lines that left the file leave the record.
    for (const auto& [line, count] : started) {
      auto it = leaving_.find(line);
      if (it == leaving_.end())
        continue;
      int gone = count - missing[line];
      for (int* n : {&it->second.started, &it->second.starting, &it->second.removed}) {
        const int taken = std::min(gone, *n);
        *n -= taken;
        gone -= taken;
      }
      // The lines left behind take the ids of their new places: none of the
      // removed ones may name them.
      it->second.removed_ids.clear();
      if (it->second.total() == 0)
        leaving_.erase(it);
    }
    persist(false);
  }
  platform::FileText text;
  try {
    text = platform::FileText(std::move(kept));
  } catch (const std::bad_alloc&) {
    out_.log("Memory allocation failure in parse_line()\n");
    return 2;
  }
  return take_text(std::move(text), mark, true, true);
}

void Store::sweep_job_files() {
  const std::string dir = job_scripts_dir(tavo2datfile_);
  std::vector<std::string> names;
  if (fs_.own_files(dir, &names) != 0 || names.empty())
    return;
  platform::WriterLock writers;
  if (lock_writers(&writers) != 0)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (fs_.read(tavo2datfile_, &text) != 0)
    return;
  for (const std::string& name : orphan_job_files(text, names)) {
    if (fs_.remove_from(dir, name) == 0) {
      out_.both("NOTE: Removed %s/%s: no line of TAVO2.DAT needs it\n", dir.c_str(), name.c_str());
    }
  }
}

int Store::lock_writers(platform::WriterLock* writers) {
  std::string problem;
  const int err = fs_.lock_writers(tavo2datfile_, writers, &problem);
  // A refused lock file stops no writer (none can hold it): said once.
  if (!problem.empty() && !writers_lock_refused_.exchange(true)) {
    out_.both("WARNING: The writers' lock %s; TAVO2.DAT is appended to and rewritten without it\n",
              problem.c_str());
  }
  if (problem.empty() && writers->held())
    writers_lock_refused_ = false;
  return err;
}

void Store::free_memory() {
  JobLists old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(jobs_);
}

Submission Store::submit(const std::string& line, bool mail) {
  Submission result;
  auto refuse = [&](const std::string& why) {
    out_.log("Refused entry on AT pipe (%s):\n           \"%s\"\n", why.c_str(), line.c_str());
    result.reason = "refused: " + why;
    return result;
  };
  // Judged as the next reading will judge it: by the reader, in the AT section.
  if (line.size() > static_cast<std::size_t>(kMaxLine))
    return refuse("Line longer than " + std::to_string(kMaxLine) + " characters");
  std::string copy = line;
  Reader quiet;
  quiet.inAT = 1;
  quiet.located = false;
  quiet.home = home_;  // the main thread may stand in a job's directory now
  PROCESS* proc = parse_line(copy.data(), 0, quiet);
  if (proc == nullptr)
    return refuse(quiet.problems.empty() ? "out of memory" : quiet.problems.front());
  MinuteKey minute;
  bool form_ok = false;
  const AtPROCESS& at = at_entry(*proc);
  const bool real = at_minute_key(at.date, at.time, &minute, &form_ok);
  const std::string written = when(at);
  if (!real) {
    return refuse(form_ok ? "AT moment does not exist (" + written + ")"
                          : "AT date and time not in the form MM.DD.YYY HH:MM (" + written + ")");
  }

  // Another writer (an edit being installed) is kept out of the append: the line
  // goes into the file it reads or the file it installs, never between them.
  platform::WriterLock writers;
  if (int err = lock_writers(&writers); err != 0) {
    out_.log("Refused entry on AT pipe (TAVO2.DAT held by another writer):\n           \"%s\"\n",
             line.c_str());
    result.reason = "cannot append to TAVO2.DAT: another program is changing it; try again";
    return result;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Where the file could not be read there is nothing to judge the line against
  // (nor any "@" line known), and no job starts from it meanwhile anyway.
  if (!text_known_)
    return refuse("TAVO2.DAT cannot be read now");
  // A line for the minute last matched comes late and starts at the next tick;
  // one for an earlier minute would start at a time nobody asked for.
  if (minute < arrivals_.matched())
    return refuse("AT moment has passed (" + moment_of(at) + ")");
  std::string stored = line;
  uint32_t id = line_job_id(stored);
  while (ids_.count(id) != 0) {
    if (stored.size() >= static_cast<std::size_t>(kMaxLine))
      return refuse(
          "an identical job is pending, and the line has no room left to tell them apart");
    stored += ' ';
    id = line_job_id(stored);
  }
  std::string problem;
  // The mark stands before the line: a job due now may start at once.
  const std::string jobs_dir = job_scripts_dir(tavo2datfile_);
  if (mail && write_mail_mark(jobs_dir, stored, &problem) != 0)
    return refuse("cannot keep the mail mark: " + problem);
  out_.log("Accepted entry on AT pipe (job %s):\n           \"%s\"\n", job_id_text(id).c_str(),
           stored.c_str());
  if (int err = fs_.append_line(tavo2datfile_, at_section_ ? stored : "@\n" + stored, &problem);
      err != 0) {
    if (mail)
      fs_.remove_file(jobs_dir + "/" + mail_mark_name(stored));
    out_.both("ERROR: Cannot append to TAVO2.DAT; entry lost:\n           \"%s\"\n",
              stored.c_str());
    result.reason = "cannot append to TAVO2.DAT: " + (problem.empty() ? error_text(err) : problem);
    return result;
  }
  at_section_ = true;
  ids_.insert(id);
  own_append_known_ = fs_.stat(tavo2datfile_, &own_append_);
  if (arrivals_.appended(stored)) {
    persist(false);  // late: a restart owes it a start
    // It starts at once, not at the next minute: the scheduler's pause ends.
    if (clock_ != nullptr)
      clock_->wake();
  }
  result.stored = true;
  result.id = id;
  return result;
}

void Store::Leaving::trim_ids() {
  const std::size_t keep = static_cast<std::size_t>(std::max(removed, 0));
  if (removed_ids.size() > keep)
    removed_ids.erase(removed_ids.begin(), removed_ids.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<int8_t> Store::marks_of(const Leaving& leaving, const std::vector<uint32_t>& ids) {
  std::vector<int8_t> marks(ids.size(), 0);
  int removed = 0;
  for (std::size_t i = 0; i < ids.size() && removed < leaving.removed; ++i) {
    if (std::find(leaving.removed_ids.begin(), leaving.removed_ids.end(), ids[i]) !=
        leaving.removed_ids.end()) {
      marks[i] = 2;
      ++removed;
    }
  }
  int started = leaving.marked();
  int extra = leaving.removed - removed;
  for (int8_t& mark : marks) {
    if (mark != 0)
      continue;
    if (started > 0) {
      mark = 1;
      --started;
    } else if (extra > 0) {
      mark = 2;
      --extra;
    }
  }
  return marks;
}

std::vector<int8_t> Store::all_marks(const std::vector<AtPROCESS*>& entries) const {
  std::unordered_map<std::string_view, std::vector<uint32_t>> ids;
  for (const AtPROCESS* proc : entries) {
    if (leaving_.count(std::string_view(proc->origline)) != 0)
      ids[proc->origline].push_back(proc->jobid);
  }
  std::unordered_map<std::string_view, std::vector<int8_t>> by_line;
  for (const auto& [line, line_ids] : ids)
    by_line[line] = marks_of(leaving_.find(line)->second, line_ids);
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<int8_t> marks;
  marks.reserve(entries.size());
  for (const AtPROCESS* proc : entries) {
    auto it = by_line.find(proc->origline);
    marks.push_back(it == by_line.end() ? 0 : it->second[seen[proc->origline]++]);
  }
  return marks;
}

// Walks the AT entries of the lists, then those of the unread lines (parsed as the
// next reading will take them; a refused one is left out), with each one's mark as
// the record has it (0, 1 started, 2 removed; see marks_of()).
void Store::visit(const std::function<void(AtPROCESS&, JobState)>& fn) {
  std::unordered_map<std::string_view, int> owed;
  std::vector<std::string> owed_lines = arrivals_.owed();
  owed_lines.insert(owed_lines.end(), restart_owed_.begin(), restart_owed_.end());
  for (const auto& [line, tries] : retries_) owed_lines.push_back(line);
  for (const std::string& line : owed_lines) ++owed[line];
  std::vector<AtPROCESS*> entries;
  for (PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next)
    entries.push_back(&at_entry(*proc));
  // The unread lines are parsed quietly: a refused one is the next reading's to
  // report. Their records live as long as this reader.
  Reader quiet;
  quiet.inAT = 1;
  quiet.home = home_;
  std::vector<std::string> unread = arrivals_.unread();
  for (std::string& line : unread) {
    std::string copy = line;
    if (PROCESS* proc = parse_line(copy.data(), 0, quiet); proc != nullptr) {
      AtPROCESS& at = at_entry(*proc);
      at.jobid = line_job_id(line);
      entries.push_back(&at);
    }
  }
  const std::vector<int8_t> marks = all_marks(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    AtPROCESS& proc = *entries[i];
    if (marks[i] == 2)
      continue;
    JobState state = JobState::kPending;
    MinuteKey minute;
    if (marks[i] == 1) {
      state = JobState::kStarted;
    } else if (!at_minute_key(proc.date, proc.time, &minute)) {
      state = JobState::kNever;
    } else if (minute <= handled_) {
      auto it = owed.find(proc.origline);
      if (it != owed.end() && it->second > 0) {
        --it->second;
      } else {
        state = JobState::kPassed;
      }
    }
    fn(proc, state);
  }
}

// Marks the entries of the lists as the record has them, and forgets what the
// record says of lines that neither the lists nor the unread lines hold any more
// (removed by hand, say): never more marks for a line than it has entries.
void Store::apply_leaving() {
  std::unordered_map<std::string_view, int> seen;
  std::vector<AtPROCESS*> entries;
  for (PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next) {
    entries.push_back(&at_entry(*proc));
    ++seen[proc->origline];
  }
  const std::vector<int8_t> marks = all_marks(entries);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i]->remove = marks[i];
  const std::vector<std::string> unread = arrivals_.unread();
  for (const std::string& line : unread) {
    if (leaving_.count(line) != 0)
      ++seen[line];
  }
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    int present = seen[it->first];
    for (int* n : {&it->second.starting, &it->second.started, &it->second.removed}) {
      *n = std::min(*n, present);
      present -= *n;
    }
    it->second.trim_ids();
    it = it->second.total() == 0 ? leaving_.erase(it) : std::next(it);
  }
}

void Store::list(const std::function<void(const AtPROCESS&, JobState)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  visit([&fn](AtPROCESS& proc, JobState state) { fn(proc, state); });
}

Removal Store::remove(uint32_t id, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line;
  JobState found = JobState::kNever;
  bool any = false;
  visit([&](AtPROCESS& proc, JobState state) {
    if (!any && proc.jobid == id) {
      any = true;
      found = state;
      line = proc.origline;
    }
  });
  if (!any)
    return Removal::kUnknown;
  if (found == JobState::kStarted)
    return Removal::kStarted;
  ++leaving_[line].removed;
  leaving_[line].removed_ids.push_back(id);
  if (int err = persist(false); err != 0) {
    // Not on the disk: a crash could start it after all. Say so rather than
    // answer a removal that might not hold.
    leaving_[line].removed_ids.pop_back();
    if (--leaving_[line].removed == 0 && leaving_[line].total() == 0)
      leaving_.erase(line);
    *reason = "cannot write TAVO2.STA: " + error_text(err);
    return Removal::kFailed;
  }
  out_.log("Removed job %s on AT pipe:\n           \"%s\"\n", job_id_text(id).c_str(),
           line.c_str());
  return Removal::kRemoved;
}

bool Store::show(uint32_t id, std::string* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool found = false;
  visit([&](AtPROCESS& proc, JobState) {
    if (!found && proc.jobid == id) {
      found = true;
      *line = proc.origline;
    }
  });
  return found;
}

// Writes the record when what it holds has changed, or when the minute handled
// must move on (`advance_handled`, or no record yet). Returns 0 or the error
// number of the failed write, reported once until a write succeeds again.
int Store::persist(bool advance_handled, bool durable) {
  if (recordfile_.empty() || handled_ == INT64_MIN)
    return 0;
  AtRecord record;
  record.handled = advance_handled || !record_exists_ ? handled_ : disk_handled_;
  for (const auto& [line, leaving] : leaving_) {
    record.starting.insert(record.starting.end(), leaving.starting, line);
    record.started.insert(record.started.end(), leaving.started, line);
    record.removed.insert(record.removed.end(), leaving.removed, line);
  }
  record.owed = restart_owed_;
  record.delayed = delayed_;
  record.boot = record_boot_;
  for (std::string& line : arrivals_.owed()) record.owed.push_back(std::move(line));
  for (const auto& [line, tries] : retries_) record.owed.push_back(line);
  std::string text = format_record(record);
  const bool same = record_exists_ && text == written_;
  const int err = same ? 0 : fs_.write_private(recordfile_, text, durable);
  if (err == 0) {
    // The record on the disk says it all (written now, or what it said already
    // holds again): the spare goes.
    if (!same) {
      record_exists_ = true;
      written_ = std::move(text);
      disk_handled_ = record.handled;
    }
    if (!spare_written_.empty()) {
      fs_.remove_file(sparefile_);
      spare_written_.clear();
    }
    if (record_trouble_ != 0)
      out_.both("NOTE: TAVO2.STA is up to date again\n");
    record_trouble_ = 0;
    return 0;
  }
  // What the record would say goes to the spare, which a restart reads in its
  // place; the record is tried again at the next write, at the latest a minute on.
  int spare_err = ENOENT;
  if (!sparefile_.empty()) {
    std::string spare = spare_header(recordfile_) + text;
    spare_err = spare == spare_written_ ? 0 : fs_.write_private(sparefile_, spare, durable);
    if (spare_err == 0)
      spare_written_ = std::move(spare);
  }
  const int trouble = spare_err == 0 ? 1 : 2;
  if (trouble != record_trouble_) {
    if (trouble == 1) {
      out_.both(
          "ERROR: Cannot write TAVO2.STA (%s); what it would say is kept in %s, which a restart "
          "reads, and it is tried again every minute\n",
          error_text(err).c_str(), sparefile_.c_str());
    } else {
      out_.both(
          "ERROR: Cannot write TAVO2.STA (%s); after a crash, one-shot jobs may start again or "
          "not at all\n",
          error_text(err).c_str());
    }
  }
  record_trouble_ = trouble;
  if (trouble == 2)
    return err;
  record_exists_ = true;
  disk_handled_ = record.handled;
  return 0;
}

void Store::close_record() {
  std::vector<std::string> messages;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recordfile_.empty() || handled_ == INT64_MIN)
      return;
    persist(false);
    if (record_trouble_ == 1) {
      messages.push_back("WARNING: TAVO2.STA still cannot be written; the next start reads " +
                         sparefile_ + " in its place, which tells the one-shot jobs started\n");
    } else if (record_trouble_ == 2) {
      // What the record on the disk says, against what the daemon knows.
      AtRecord disk;
      std::string problem;
      if (!parse_record(written_, &disk, &problem))
        disk = AtRecord{};
      std::map<std::string_view, int> known_started, known_removed;
      for (const auto* lines : {&disk.starting, &disk.started})
        for (const std::string& line : *lines) ++known_started[line];
      for (const std::string& line : disk.removed) ++known_removed[line];
      for (const auto& [line, leaving] : leaving_) {
        for (int n = leaving.marked() - known_started[line]; n > 0; --n) {
          messages.push_back(
              "ERROR: TAVO2.STA cannot be written: the one-shot job \"" + line +
              "\" has started, but the next start of the daemon does not know it and may start "
              "it again\n");
        }
        for (int n = leaving.removed - known_removed[line]; n > 0; --n) {
          messages.push_back(
              "ERROR: TAVO2.STA cannot be written: the one-shot job \"" + line +
              "\" was removed, but the next start of the daemon does not know it and may start "
              "it\n");
        }
      }
    }
  }
  for (const std::string& message : messages) out_.both("%s", message.c_str());
}

}  // namespace tavo2
