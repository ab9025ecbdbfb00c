// The file operations the schedule store needs, behind an interface so that tests
// keep the schedule in memory.
#ifndef TAVO2_DAEMON_FILESYSTEM_H_
#define TAVO2_DAEMON_FILESYSTEM_H_

#include <string>
#include <string_view>

#include "platform/files.h"

namespace tavo2 {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// Takes the status of `path` into `*st`. Returns false and leaves `*st` as it
  /// was when the file cannot be queried.
  virtual bool stat(const std::string& path, platform::FileStatus* st) = 0;

  /// Reads the whole file. Returns 0, or an error number.
  virtual int read(const std::string& path, std::string* text) = 0;

  /// Appends `line` and a line end (and a line end before it when the last line
  /// has none). Returns 0, or an error number.
  virtual int append_line(const std::string& path, std::string_view line) = 0;

  /// Puts `text` in the place of `path` in one step, writing it to `temp` first.
  /// Returns 0, or an error number with `path` unchanged; `*temp_created` tells
  /// whether `temp` could be created at all.
  virtual int replace(const std::string& path, const std::string& temp, std::string_view text,
                      bool* temp_created) = 0;
};

/// The host's files, through the platform layer.
class RealFileSystem : public FileSystem {
 public:
  bool stat(const std::string& path, platform::FileStatus* st) override {
    return platform::file_status(path.c_str(), st);
  }
  int read(const std::string& path, std::string* text) override {
    return platform::read_whole_file(path.c_str(), text);
  }
  int append_line(const std::string& path, std::string_view line) override {
    return platform::append_line(path.c_str(), line);
  }
  int replace(const std::string& path, const std::string& temp, std::string_view text,
              bool* temp_created) override {
    return platform::write_replacing(path.c_str(), temp.c_str(), text, temp_created);
  }
};

}  // namespace tavo2

#endif  // TAVO2_DAEMON_FILESYSTEM_H_
