#include "daemon/store.h"

#include <cstdint>

#include "daemon/cleanup.h"
#include "daemon/log.h"
#include "daemon/reader.h"

namespace tavo2 {

int check_something_to_do(const JobLists& jobs, Log& out) {
  if (!jobs.nothing_to_do())
    return 0;
  out.both("FATAL: Nothing to do! No processes configured in TAVO2.DAT!\n\n");
  return 2;
}

Store::Store(FileSystem& fs, Log& out, std::string tavo2datfile, std::string tavo2bakfile)
    : fs_(fs),
      out_(out),
      tavo2datfile_(std::move(tavo2datfile)),
      tavo2bakfile_(std::move(tavo2bakfile)) {}

namespace {

// True when `text` has a line that begins with "@": lines after it are AT entries.
bool has_section_marker(std::string_view text) {
  return !text.empty() && (text[0] == '@' || text.find("\n@") != std::string_view::npos);
}

}  // namespace

int Store::take_text(std::string_view text, uint64_t mark) {
  ReadResult result = process_file(text, &out_);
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
  return 0;  // the old lists go here, outside the lock
}

int Store::read_schedule() {
  std::string text, problem;
  int err;
  uint64_t mark;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fs_.stat(tavo2datfile_, &startstat_);
    err = fs_.read(tavo2datfile_, &text, &problem);
    mark = arrivals_.text_read();
  }
  if (err != 0) {
    if (problem.empty()) {
      out_.both("FATAL: Cannot access TAVO2.DAT file\n");
    } else {
      out_.both("FATAL: %s\n", problem.c_str());
    }
    return 1;
  }
  return take_text(text, mark);
}

bool Store::changed() {
  fs_.stat(tavo2datfile_, &newstat_);
  if (!(newstat_ == startstat_))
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
    // Another writer (an edit being installed) is kept out from the reading to the
    // renaming: its text is either read here or replaces this one whole, later.
    platform::WriterLock writers;
    if (fs_.lock_writers(tavo2datfile_, &writers) != 0) {
      out_.both("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
      return 0;
    }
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
  platform::WriterLock writers;
  if (int err = fs_.lock_writers(tavo2datfile_, &writers); err != 0)
    return err;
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
  for (std::string& line : unread) {
    Reader quiet;
    quiet.inAT = 1;
    if (PROCESS* proc = parse_line(line.data(), 0, quiet); proc != nullptr) {
      fn(*proc);
      killProc(proc);
    }
  }
}

}  // namespace tavo2
