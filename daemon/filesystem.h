// The file operations the schedule store needs, behind an interface so that tests
// keep the schedule in memory.
#ifndef TAVO2_DAEMON_FILESYSTEM_H_
#define TAVO2_DAEMON_FILESYSTEM_H_

#include <errno.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/safefile.h"
#include "platform/submitter.h"

namespace tavo2 {

/// The lock file that keeps the writers of the schedule `path` apart (see
/// platform::WriterLock): TAVO2.WLK in the directory of the name `path`, the
/// directory of a link and not that of its target.
inline std::string writers_lock_file(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "TAVO2.WLK" : path.substr(0, slash + 1) + "TAVO2.WLK";
}

/// How long the daemon waits for the writers' lock before it gives up an append or
/// a rewrite; the others hold it for one write of the file.
inline constexpr unsigned kWritersLockWaitMs = 10000;

/// The schedule says what runs as the daemon's user: no other user may change it,
/// nor the directory that holds it (`start_dir`), nor, for a `schedule` that is a
/// symbolic link, the directory of the file it points to. Returns an empty string
/// when the place is trusted, else the sentence that refuses it. (Inline: the
/// client, which checks a schedule it writes without a daemon, links no more of
/// the daemon's start than this.)
inline std::string untrusted_place(const std::string& start_dir, const std::string& schedule) {
  platform::FileError e = platform::check_directory(start_dir);
  if (!e) {
    const std::string target_dir = platform::resolved_directory(schedule);
    if (target_dir.empty() || target_dir == start_dir)
      return std::string();
    e = platform::check_directory(target_dir);
    if (!e)
      return std::string();
  }
  return e.reason + "; TAVO2.DAT is not read from it";
}

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Takes the status of `path` into `*st`. Returns false and leaves `*st` as it
  /// was when the file cannot be queried.
  virtual bool stat(const std::string& path, platform::FileStatus* st) = 0;

  /// True when the directory `dir` exists.
  virtual bool directory_exists(const std::string& dir) = 0;

  /// Reads the whole file, which says what runs as the daemon's user: a file that
  /// others could have changed, or that is no regular file, is refused (see
  /// platform::Trust::kChosen). Returns 0, or an error number; `*problem` (when
  /// given) then says why the file was refused, and is empty when it could not be
  /// read at all.
  virtual int read(const std::string& path, std::string* text, std::string* problem = nullptr) = 0;
  /// The same into a FileText, which holds a large file's text with one copy of
  /// it made (see platform::FileText).
  virtual int read_text(const std::string& path, platform::FileText* text,
                        std::string* problem = nullptr) {
    std::string plain;
    const int err = read(path, &plain, problem);
    *text = platform::FileText(std::move(plain));
    return err;
  }

  /// Appends `line` and a line end (and a line end before it when the last line
  /// has none), whole or not at all. The file is not created. Returns 0, or an
  /// error number; `*problem` (when given) then says why in one sentence.
  virtual int append_line(const std::string& path, std::string_view line,
                          std::string* problem = nullptr) = 0;

  /// Puts `text` in the place of `path` in one step, writing it to a new file named
  /// as `temp` first, beside the file `path` leads to (see platform::replace_file
  /// with keep_attributes): owner, group and mode stay, a link stays a link.
  /// Returns 0, or an error number with `path` unchanged; `*temp_created` tells
  /// whether the new file could be created at all.
  virtual int replace(const std::string& path, const std::string& temp, std::string_view text,
                      bool* temp_created) = 0;

  /// Takes the lock that keeps the writers of `path` apart into `*lock`, for one
  /// change of the file (an append, or a rewrite from its reading to its renaming).
  /// Returns 0 to go on, with or without the lock: a lock file that cannot be
  /// opened or is refused stops no writer (no other writer can hold it either).
  /// Returns EAGAIN when another writer still holds it after the wait: the change
  /// is not made. `*problem` (when given) says why a lock file was refused: the
  /// file's name, the reason and what to remove. Files in memory have no other
  /// writer.
  virtual int lock_writers(const std::string& path, platform::WriterLock* lock,
                           std::string* problem = nullptr) {
    static_cast<void>(path);
    static_cast<void>(lock);
    static_cast<void>(problem);
    return 0;
  }
  /// Puts `text` in the place of `path` in one step, as a file of the daemon's user
  /// alone (mode 0600, see platform::replace_file), flushed to the disk unless `durable`
  /// is false: for the daemon's own small files. Returns 0, or an error number with
  /// `path` unchanged.
  virtual int write_private(const std::string& path, std::string_view text,
                            bool durable = true) = 0;

  /// Reads the whole of one of the daemon's own files (platform::Trust::kOwnLinked:
  /// no link, no other user's file, none that others may write; further hard
  /// links are read, their number given in `*links`). Returns 0; ENOENT when there
  /// is none; or another error number with `*problem` saying why in one sentence,
  /// with what to remove when it is what stands under the name.
  virtual int read_private(const std::string& path, std::string* text, std::string* problem,
                           unsigned long* links = nullptr) = 0;

  /// Removes the file `path` (a link is removed, never followed). Returns 0, or an
  /// error number (ENOENT when there is none).
  virtual int remove_file(const std::string& path) = 0;

  /// The names of the regular files of the daemon's user in the directory `dir`,
  /// which must be one that others may not change (see
  /// platform::own_files_in_directory). Returns 0, or an error number (ENOENT when
  /// there is no such directory).
  virtual int own_files(const std::string& dir, std::vector<std::string>* names) = 0;

  /// Removes the file `name` (one name) from the directory `dir`, opened without
  /// following a link. Returns 0, or an error number.
  virtual int remove_from(const std::string& dir, const std::string& name) = 0;
};

/// The host's files, through the door of the platform layer (platform/safefile.h).
class RealFileSystem : public FileSystem {
 public:
  /// `lock_wait_ms`: how long lock_writers() waits for another writer.
  explicit RealFileSystem(unsigned lock_wait_ms = kWritersLockWaitMs)
      : lock_wait_ms_(lock_wait_ms) {}

  bool stat(const std::string& path, platform::FileStatus* st) override {
    return platform::file_status(path.c_str(), st);
  }
  bool directory_exists(const std::string& dir) override { return platform::directory_exists(dir); }
  int read(const std::string& path, std::string* text, std::string* problem = nullptr) override {
    return told(path, platform::read_file(path, platform::Trust::kChosen, text), problem);
  }
  int read_text(const std::string& path, platform::FileText* text,
                std::string* problem = nullptr) override {
    return told(path, platform::read_file(path, platform::Trust::kChosen, text), problem);
  }
  int append_line(const std::string& path, std::string_view line,
                  std::string* problem = nullptr) override {
    const platform::FileError e = platform::append_line(path, line);
    if (e && problem != nullptr)
      *problem = e.with_remedy(path);
    return e.code;
  }
  int replace(const std::string& path, const std::string& temp, std::string_view text,
              bool* temp_created) override {
    platform::ReplaceOptions options;
    options.keep_attributes = true;
    options.temp = temp;
    return platform::replace_file(path, text, options, temp_created).code;
  }
  int lock_writers(const std::string& path, platform::WriterLock* lock,
                   std::string* problem = nullptr) override {
    const std::string name = writers_lock_file(path);
    const platform::FileError e = lock->acquire(name, lock_wait_ms_);
    if (e && e.code != EAGAIN && problem != nullptr)
      *problem = name + ": " + e.with_remedy(name);
    return e.code == EAGAIN ? EAGAIN : 0;
  }

  int write_private(const std::string& path, std::string_view text, bool durable = true) override {
    platform::ReplaceOptions options;
    options.durable = durable;
    return platform::replace_file(path, text, options).code;
  }
  int remove_file(const std::string& path) override { return platform::remove_file(path); }
  int own_files(const std::string& dir, std::vector<std::string>* names) override {
    return platform::own_files_in_directory(dir, names).code;
  }
  int remove_from(const std::string& dir, const std::string& name) override {
    return platform::remove_from_directory(dir, name).code;
  }
  int read_private(const std::string& path, std::string* text, std::string* problem,
                   unsigned long* links = nullptr) override {
    const platform::FileError e =
        platform::read_file(path, platform::Trust::kOwnLinked, text, links);
    if (e)
      *problem = e.with_remedy(path);
    return e.code;
  }

 private:
  // A refusal of the schedule as one sentence with its name: "NAME: REASON; it is
  // not read". An error of the system leaves `*problem` empty.
  static int told(const std::string& path, const platform::FileError& e, std::string* problem) {
    if (problem != nullptr)
      problem->clear();
    if (e.code == EPERM && problem != nullptr)
      *problem = path + ": " + e.with_remedy(path) + "; it is not read";
    return e.code;
  }
  const unsigned lock_wait_ms_;
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_FILESYSTEM_H_
