// Files: names in OS/2 or POSIX form, status, existence, the environment.
#ifndef TAVO2_PLATFORM_FILES_H_
#define TAVO2_PLATFORM_FILES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

/// What the daemon keeps of a file's status: its modification time at the file
/// system's full resolution. All zero until a query succeeds.
struct FileStatus {
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileStatus&) const = default;
};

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

/// Writes what is buffered for `f` and waits until it is on the disk. Returns false
/// when anything written to `f` so far failed.
bool flush_file(FILE* f);

/// Puts the file `from` in the place of the file `to` in one step, after giving it
/// the permission bits of `to` (when `to` exists). Returns 0, or an error number with
/// `to` unchanged.
int replace_file(const char* from, const char* to);

/// Reads the whole file `name` into `*text`. Returns 0, or an error number with
/// `*text` unspecified.
int read_whole_file(const char* name, std::string* text);

/// Appends `line` and a line end to the file `name` (created when missing). When the
/// file's last line has no line end, one is written first, so that the two never
/// run together. Returns 0, or an error number when the line may not be in the file.
int append_line(const char* name, std::string_view line);

/// Writes `text` to the file `temp`, waits until it is on the disk and puts it in
/// the place of the file `name` in one step, with the permission bits of `name`.
/// Returns 0, or an error number with `name` unchanged and `temp` removed;
/// `*temp_created` (when given) tells whether `temp` could be created at all.
int write_replacing(const char* name, const char* temp, std::string_view text,
                    bool* temp_created = nullptr);

/// The host's current directory, or an empty string when it cannot be named.
std::string current_directory();

/// The value of the environment variable `name`, or null when it is not set.
const char* get_env(const char* name);

}  // namespace platform

#endif  // TAVO2_PLATFORM_FILES_H_
