#include "daemon/store.h"

#include <cstdint>

#include <algorithm>
#include <cstring>

#include "daemon/cleanup.h"
#include "daemon/clock.h"
#include "daemon/log.h"
#include "daemon/reader.h"
#include "platform/memory.h"

namespace tavo2 {

int check_something_to_do(const JobLists& jobs, Log& out) {
  if (!jobs.nothing_to_do())
    return 0;
  out.both("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
  return 2;
}

namespace {

// The directory that holds `path`.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Store::Store(FileSystem& fs, Log& out, std::string tavo2datfile, std::string tavo2bakfile,
             Clock* clock)
    : fs_(fs),
      out_(out),
      clock_(clock),
      tavo2datfile_(std::move(tavo2datfile)),
      tavo2bakfile_(std::move(tavo2bakfile)),
      home_(tavo2datfile_.starts_with('/') ? directory_of(tavo2datfile_) : std::string()) {}

namespace {

// True when `text` has a line that begins with "@": lines after it are AT entries.
bool has_section_marker(std::string_view text) {
  return !text.empty() && (text[0] == '@' || text.find("\n@") != std::string_view::npos);
}

int64_t mtime_ms(const platform::FileStatus& st) {
  return st.mtime_sec * 1000 + st.mtime_nsec / 1000000;
}

}  // namespace

int Store::take_text(std::string_view text, uint64_t mark) {
  ReadResult result = process_file(text, &out_, "TAVO2.DAT", home_);
  if (result.out_of_memory)
    return 2;
  const bool at_section = has_section_marker(text);
  problems_ = std::move(result.problems);
  JobLists old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(jobs_);
    jobs_ = std::move(result.lists);
    arrivals_.lists_taken(mark);
    at_section_ = at_section;
  }
  // The old lists go here, outside the lock, and what the reading used on the
  // side (the file's text, the index's filing) goes back to the host with them:
  // a daemon holds as much after any number of readings as after the first.
  old.free_memory();
  platform::give_back_free_memory();
  return 0;
}

int Store::read_settled(std::string* text, std::string* problem, uint64_t* mark) {
  const int64_t deadline = clock_ != nullptr ? clock_->now().utc_ms + kSettleLimitMs : 0;
  platform::FileStatus before, after, last_seen;
  bool paused = false;
  for (;;) {
    int err;
    bool queried;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queried = fs_.stat(tavo2datfile_, &before);
      err = fs_.read(tavo2datfile_, text, problem);
      *mark = arrivals_.text_read();
      queried = fs_.stat(tavo2datfile_, &after) && queried;
      startstat_ = before;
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
    if (still && (age >= kSettleMs || (paused && after == last_seen)))
      return 0;
    if (now >= deadline) {
      // Still being written: what stands there now is read, less a last line
      // without its line end, which the next reading takes.
      std::string said = "WARNING: TAVO2.DAT kept changing for " +
                         std::to_string(kSettleLimitMs / 1000) +
                         " seconds; it is read as it stands";
      const std::size_t end = text->find_last_of('\n');
      if (!text->empty() && text->back() != '\n') {
        text->resize(end == std::string::npos ? 0 : end + 1);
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
  std::string text, problem;
  uint64_t mark;
  const int err = read_settled(&text, &problem, &mark);
  if (err == 0) {
    read_once_ = true;
    unreadable_ = false;
    if (announce)
      announce();
    return take_text(text, mark);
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
  return take_text("", mark);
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

void Store::first_tick(MinuteKey first) {
  std::lock_guard<std::mutex> lock(mutex_);
  arrivals_.first_minute(first);
}

std::vector<std::string> Store::match_arrivals(MinuteKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_.match(key);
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
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    const int err = fs_.read(tavo2datfile_, &text);
    mark = arrivals_.text_read();
    if (err == 0) {
      std::size_t dropped = 0;
      kept = kept_lines(text, started, &dropped);
      if (dropped == 0) {
        // The started lines are gone already (the file changed since it was
        // read, and the next tick reads it again): nothing to rewrite.
        for (PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next) proc->remove = 0;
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
  }
  int code = take_text(kept, mark);
  return code != 0 ? code : check_something_to_do(jobs_, out_);
}

int Store::append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  int err = fs_.append_line(tavo2datfile_, line);
  if (err == 0)
    arrivals_.appended(std::string(line));
  return err;
}

void Store::free_memory() {
  JobLists old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(jobs_);
}

void Store::list(const std::function<void(const PROCESS&)>& fn) {
  std::vector<std::string> unread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next) fn(*proc);
    if (at_section_)
      unread = arrivals_.unread();
  }
  // The appended lines stand at the end of the file, in its AT section: a job
  // that at was told is stored is listed before the next reading takes it. They
  // are parsed outside the lock, and quietly: a refused line is the next
  // reading's to report.
  Reader quiet;
  quiet.inAT = 1;
  quiet.home = home_;  // the main thread may stand in a job's directory now
  for (std::string& line : unread) {
    if (const PROCESS* proc = parse_line(line.data(), 0, quiet); proc != nullptr)
      fn(*proc);
  }
}

}  // namespace tavo2
