#include "daemon/store.h"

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

int Store::take_text(std::string_view text) {
  ReadResult result = process_file(text, &out_);
  if (result.out_of_memory)
    return 2;
  problems_ = std::move(result.problems);
  JobLists old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(jobs_);
    jobs_ = std::move(result.lists);
  }
  return 0;  // the old lists go here, outside the lock
}

int Store::read_schedule() {
  std::string text, problem;
  int err;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fs_.stat(tavo2datfile_, &startstat_);
    err = fs_.read(tavo2datfile_, &text, &problem);
  }
  if (err != 0) {
    if (problem.empty()) {
      out_.both("FATAL: Cannot access TAVO2.DAT file\n");
    } else {
      out_.both("FATAL: %s\n", problem.c_str());
    }
    return 1;
  }
  return take_text(text);
}

bool Store::changed() {
  fs_.stat(tavo2datfile_, &newstat_);
  return !(newstat_ == startstat_);
}

int Store::clean_AT() {
  const auto started = started_lines(jobs_);
  // Nothing started, nothing to remove: the file stays as it is, with its inode,
  // its links and its modification time, and is not even read (so a shutdown
  // never reports the last reading's lines a second time).
  if (started.empty())
    return 0;
  std::string kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    const int err = fs_.read(tavo2datfile_, &text);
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
  int code = take_text(kept);
  return code != 0 ? code : check_something_to_do(jobs_, out_);
}

int Store::append(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return fs_.append_line(tavo2datfile_, line);
}

void Store::free_memory() {
  JobLists old;
  std::lock_guard<std::mutex> lock(mutex_);
  old = std::move(jobs_);
}

void Store::list(const std::function<void(const PROCESS&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const PROCESS* proc = jobs_.atHead; proc != nullptr; proc = proc->next) fn(*proc);
}

}  // namespace tavo2
