// Fakes for the daemon's seams: files kept in memory, a clock moved by hand, a
// launcher that only records.
#ifndef TAVO2_TESTS_FAKES_H_
#define TAVO2_TESTS_FAKES_H_

#include <errno.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/clock.h"
#include "daemon/filesystem.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "include/tavo2.h"

namespace tavo2_test {

/// Files in memory. Every change gives the file a new modification time.
class VirtualFileSystem : public tavo2::FileSystem {
 public:
  struct Entry {
    std::string text;
    platform::FileStatus status;
  };

  /// Creates or replaces `path` with `text`, as another program would.
  void create(const std::string& path, const std::string& text) {
    files_[path] = {text, next_status(text)};
  }
  /// Creates or replaces `path` with `text`, modified at `mtime_ms` (milliseconds
  /// since 1970).
  void create_at(const std::string& path, const std::string& text, int64_t mtime_ms) {
    files_[path] = {
        text, {mtime_ms / 1000, mtime_ms % 1000 * 1000000, static_cast<int64_t>(text.size())}};
  }
  /// Runs before each reading of a file takes its text, as a writer that is busy
  /// at the same moment would.
  std::function<void(const std::string& path)> while_reading;
  /// Directories that have been removed.
  std::set<std::string> removed_directories;
  void remove(const std::string& path) { files_.erase(path); }
  bool exists(const std::string& path) const { return files_.count(path) != 0; }
  std::string text(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? std::string() : it->second.text;
  }
  /// Makes reading, appending and replacing `path` fail with `error` (0: succeed
  /// again); its status can still be taken.
  void fail(const std::string& path, int error) { failing_[path] = error; }
  /// Makes appending to and replacing `path` fail with `error` (0: succeed again).
  void fail_writes(const std::string& path, int error) { failing_writes_[path] = error; }

  bool directory_exists(const std::string& dir) override {
    return removed_directories.count(dir) == 0;
  }
  bool stat(const std::string& path, platform::FileStatus* st) override {
    auto it = files_.find(path);
    if (it == files_.end())
      return false;
    *st = it->second.status;
    return true;
  }
  int read(const std::string& path, std::string* text, std::string* problem) override {
    if (problem != nullptr)
      problem->clear();
    if (int e = error_of(path))
      return e;
    if (while_reading)
      while_reading(path);
    auto it = files_.find(path);
    if (it == files_.end())
      return ENOENT;
    *text = it->second.text;
    return 0;
  }
  int append_line(const std::string& path, std::string_view line, std::string* = nullptr) override {
    if (int e = write_error_of(path))
      return e;
    if (files_.count(path) == 0)
      return ENOENT;  // an append never creates the file
    Entry& f = files_[path];
    if (!f.text.empty() && f.text.back() != '\n')
      f.text += '\n';
    f.text.append(line);
    f.text += '\n';
    f.status = next_status(f.text);
    return 0;
  }
  int replace(const std::string& path, const std::string& temp, std::string_view text,
              bool* temp_created) override {
    *temp_created = write_error_of(temp) == 0;
    if (int e = write_error_of(temp))
      return e;
    if (int e = write_error_of(path))
      return e;
    files_[path] = {std::string(text), next_status(text)};
    return 0;
  }
  int write_private(const std::string& path, std::string_view text, bool = true) override {
    if (int e = write_error_of(path))
      return e;
    files_[path] = {std::string(text), next_status(text)};
    return 0;
  }
  int read_private(const std::string& path, std::string* text, std::string* problem,
                   unsigned long* links = nullptr) override {
    if (links != nullptr)
      *links = 1;
    return read(path, text, problem);
  }
  int remove_file(const std::string& path) override { return files_.erase(path) == 1 ? 0 : ENOENT; }
  // The files directly in `dir` (none of its subdirectories'); a directory with
  // no file is missing.
  int own_files(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    const std::string prefix = dir + "/";
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
         ++it) {
      if (it->first.find('/', prefix.size()) == std::string::npos)
        names->push_back(it->first.substr(prefix.size()));
    }
    return names->empty() ? ENOENT : 0;
  }
  int remove_from(const std::string& dir, const std::string& name) override {
    return remove_file(dir + "/" + name);
  }

 private:
  int error_of(const std::string& path) const {
    auto it = failing_.find(path);
    return it == failing_.end() ? 0 : it->second;
  }
  int write_error_of(const std::string& path) const {
    auto it = failing_writes_.find(path);
    return it != failing_writes_.end() && it->second != 0 ? it->second : error_of(path);
  }
  platform::FileStatus next_status(std::string_view text) {
    ++tick_;
    return {1700000000 + tick_ / 1000000000, tick_ % 1000000000, static_cast<int64_t>(text.size())};
  }
  std::map<std::string, Entry> files_;
  std::map<std::string, int> failing_;
  std::map<std::string, int> failing_writes_;
  int64_t tick_ = 0;
};

/// A clock that moves only when it is told to, or by the pauses taken on it. The
/// local time zone is a function of UTC (UTC itself unless set).
class FakeClock : public tavo2::Clock {
 public:
  explicit FakeClock(int64_t utc_ms = 0) : utc_ms_(utc_ms) {}

  tavo2::Reading now() override { return {utc_ms_, mono_ms_}; }
  int32_t utc_offset(int64_t utc_sec) override { return offset_ ? offset_(utc_sec) : 0; }
  void sleep_ms(unsigned ms) override {
    sleeps.push_back(ms);
    advance(ms);
  }

  /// Time passes: both clocks move.
  void advance(int64_t ms) {
    utc_ms_ += ms;
    mono_ms_ += ms;
  }
  /// The calendar clock is set: only it moves.
  void set_utc(int64_t utc_ms) { utc_ms_ = utc_ms; }
  void set_offset(std::function<int32_t(int64_t)> offset) { offset_ = std::move(offset); }

  std::vector<unsigned> sleeps;  ///< every pause taken, in order

 private:
  int64_t utc_ms_;
  int64_t mono_ms_ = 1000000;
  std::function<int32_t(int64_t)> offset_;
};

/// Records what it is asked to start, with the time of each start, and completes
/// the line as a successful start does, or, while `fail_with` is not 0, as a
/// start that failed with that error number. Each start takes `cost_ms` on `clock`.
class FakeLauncher : public tavo2::Launcher {
 public:
  FakeLauncher(tavo2::Log& out, FakeClock* clock = nullptr, int64_t cost_ms = 0)
      : out_(out), clock_(clock), cost_ms_(cost_ms) {}
  int launch(tavo2::PROCESS* proc, const tavo2::Due& due,
             const std::string& on_passing = {}) override {
    if (before)
      before(proc);
    if (clock_ != nullptr)
      clock_->advance(cost_ms_);
    if (fail_with != 0) {
      failed.push_back(proc->exec());
      out_.both("ERROR: DosStartSession failed: %d%s\n", fail_with,
                tavo2::passing_failure(fail_with) ? on_passing.c_str() : "");
      return fail_with;
    }
    started.push_back(proc->exec());
    dues.push_back(due);
    times.push_back(clock_ != nullptr ? clock_->now().utc_ms : 0);
    out_.both("done!\n");
    if (proc->comment()[0] != '\0')
      out_.log("\n");
    return 0;
  }
  /// The error number every start fails with; 0: they succeed.
  int fail_with = 0;
  std::vector<std::string> failed;  ///< the starts that failed, in order
  std::vector<std::string> started;
  std::vector<tavo2::Due> dues;
  std::vector<int64_t> times;
  /// Called at the beginning of each start (what happens while a job starts).
  std::function<void(tavo2::PROCESS*)> before;

 private:
  tavo2::Log& out_;
  FakeClock* clock_;
  int64_t cost_ms_;
};

}  // namespace tavo2_test

#endif  // TAVO2_TESTS_FAKES_H_
