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
  std::string text;
  int err;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fs_.stat(tavo2datfile_, &startstat_);
    err = fs_.read(tavo2datfile_, &text);
  }
  if (err != 0) {
    out_.both("FATAL: Cannot access TAVO2.DAT file\n");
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
  std::string text;
  std::string kept;
  bool read_before = false;  // the file is as the last reading found it
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fs_.read(tavo2datfile_, &text) != 0)
      return 0;
    kept = kept_lines(text, started);
    if (kept == text) {
      // No line leaves: nothing to write.
      platform::FileStatus now = startstat_;
      fs_.stat(tavo2datfile_, &now);
      read_before = now == startstat_;
      startstat_ = now;
    } else {
      bool created = false;
      if (fs_.replace(tavo2datfile_, tavo2bakfile_, kept, &created) != 0) {
        // Also a backup that cannot even be created is said: the started entries
        // stay in the file and in every listing.
        out_.both("ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it\n");
        return 0;
      }
      fs_.stat(tavo2datfile_, &startstat_);
    }
  }
  if (read_before) {
    // The text is the one the lists were read from: reading it again would find
    // the same entries and report the same lines.
    for (const std::string& problem : problems_) out_.both("%s", problem.c_str());
    return check_something_to_do(jobs_, out_);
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
