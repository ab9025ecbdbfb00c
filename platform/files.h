// Files: names in OS/2 or POSIX form, status, existence, the environment.
#ifndef TAVO2_PLATFORM_FILES_H_
#define TAVO2_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

/// A file's text in memory of its own, followed by a NUL that is not part of it,
/// which the holder may change in place. Its characters stay where they are for
/// as long as the value lives, also when it moves. A large file's text lies in
/// memory taken for it alone, read into as it comes from the host, where a
/// string would be cleared first and filled after.
class FileText {
 public:
  FileText() = default;
  /// Takes `text` as it is.
  explicit FileText(std::string text);
  ~FileText();
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&& other) noexcept;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  /// Keeps the first `n` characters (at most size()), with the NUL behind them.
  void cut(std::size_t n) {
    if (n < size_) {
      size_ = n;
      data_[n] = '\0';
    }
  }

  /// Reads the regular file open as `fd`, `size` bytes when it was opened (see
  /// platform::read_file in safefile.h). Returns 0 or an error number.
  int read(int fd, int64_t size);

 private:
  void release();
  // Reads the file's `size` bytes into memory of their own; false when it cannot,
  // or when the file now holds more or less (then nothing is kept).
  bool read_mapped(int fd, int64_t size);
  std::unique_ptr<std::string> string_;  // the text, when it is neither empty nor mapped
  char nul_ = '\0';                      // an empty text
  char* data_ = &nul_;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped at data_; 0: none are
};

/// What the daemon keeps of a file's status: its modification time at the file
/// system's full resolution, and its size (a write within the resolution of the
/// time still shows). All zero until a query succeeds.
struct FileStatus {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t size = 0;
  bool operator==(const FileStatus&) const = default;
};

/// True when the directory `dir` (a host path) exists.
bool directory_exists(const std::string& dir);

/// Translates a file name to the host's form. OS/2 names work as on OS/2: a drive
/// letter ("D:\jobs\x.cmd") goes through the drive map (drives.h), a leading
/// backslash names the current drive's root, and backslashes separate
/// directories. A name that starts with "/" is a POSIX absolute name and is used
/// as it stands, with any backslashes left alone. A relative name resolves against
/// the current directory, with backslashes turned into slashes. A drive letter that
/// is not mapped yields a name that no file has.
std::string host_path(std::string_view name);

/// Takes the status of the file `name` (either form) into `st`. Returns false and
/// leaves `st` unchanged when the file cannot be queried.
bool file_status(const char* name, FileStatus* st);

/// Tells whether a file `name` (either form) exists, like access() with mode 0.
bool file_exists(const char* name);

/// Tells whether a file `name` (either form) exists as seen from the host
/// directory `dir`: a relative name lies below `dir`, a leading backslash names
/// the root of `dir`'s drive. What any thread does to the process's current
/// directory meanwhile does not change the answer.
bool file_exists_from(const std::string& dir, const char* name);

/// The directory that holds the file `name` (a host path) once every symbolic
/// link on the way is followed; an empty string when the name cannot be resolved.
std::string resolved_directory(const std::string& name);

/// Reads the whole regular file `name` (either form) into `*text`, without
/// blocking on anything that is not a regular file (EINVAL). Returns 0, or an
/// error number with `*text` unspecified.
int read_whole_file(const char* name, std::string* text);

/// Looks the program `name` (a host name without a slash) up on PATH the way the
/// shells do (the system's default path when PATH is not set): the first
/// executable file that is not a directory wins. Returns 0 with its name in
/// `*found`; EACCES when only files without execute permission exist; ENOENT.
int find_on_path(const std::string& name, std::string* found);

/// find_on_path() on the search path `path` ("DIR:DIR..."; an empty DIR is the
/// current directory) in place of PATH.
int find_on_search_path(const std::string& name, const std::string& path, std::string* found);

/// The host's current directory, or an empty string when it cannot be named.
std::string current_directory();

/// The value of the environment variable `name`, or null when it is not set.
const char* get_env(const char* name);

}  // namespace platform

#endif  // TAVO2_PLATFORM_FILES_H_
