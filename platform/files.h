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
  /// read_trusted_file). Returns 0 or an error number.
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

/// Checks that no user but the process's effective user and root can change what
/// the directory `dir` (a host path) holds. It passes when it belongs to that user
/// or root and neither its group nor others may write to it; or, with the sticky
/// bit set, when it belongs to that user or root (others may then add names, but
/// cannot remove or rename what is not theirs). Returns 0, or an error number
/// with `*problem` naming the directory, its owner and its mode in one sentence.
int check_trusted_directory(const std::string& dir, std::string* problem);

/// The directory that holds the file `name` (a host path) once every symbolic
/// link on the way is followed; an empty string when the name cannot be resolved.
std::string resolved_directory(const std::string& name);

/// Reads the whole file `name` (either form) into `*text`, as the configuration
/// that says what runs as the process's user. Refused unless it is a regular file
/// that belongs to the process's effective user or root and that neither its group
/// nor others may write to; a symbolic link is followed only when the link itself
/// belongs to that user or root (the link is examined before the file is opened:
/// its directory must be one that others cannot change, see
/// check_trusted_directory). The open never blocks (a FIFO is refused, not waited
/// for). Returns 0; or an error number with `*problem` empty when the file cannot
/// be read at all, or saying in one sentence why it is refused.
int read_trusted_file(const char* name, std::string* text, std::string* problem);
/// The same into a FileText.
int read_trusted_file(const char* name, FileText* text, std::string* problem);

/// Reads the whole regular file `name` (either form) into `*text`, without
/// blocking on anything that is not a regular file (EINVAL). Returns 0, or an
/// error number with `*text` unspecified.
int read_whole_file(const char* name, std::string* text);

/// Appends `line` and a line feed to the existing file `name` (either form) in one
/// write, with a line feed in front when the file's last line has none. The line
/// is whole or absent: when the write fails or is short (ENOSPC), or the data
/// cannot be made durable, the file is cut back to its former length. The file is
/// never created. Returns 0 or an error number.
int append_line(const char* name, std::string_view line);

/// Puts `text` in the place of the file `name` (either form) in one step. A
/// symbolic link is followed and the file at its end is replaced (the link stays a
/// link). The new version is written beside that file to a file named as the last
/// part of `temp` followed by a dot and six random characters ("TAVO2.BAK.k3Xz9Q"),
/// so that no other user can take the name first: created new and exclusively
/// (owner-only until it is ready), given the old file's owner, group and
/// permission bits on its descriptor, flushed to the disk, and only then renamed
/// over the old file. A file under the plain name `temp` is neither written nor
/// removed. A hard link to the old file keeps the old content. Returns 0, or an
/// error number with `name` unchanged and no new file left; `*temp_created` (when
/// given) tells whether the new file could be created at all.
int write_replacing(const char* name, const char* temp, std::string_view text,
                    bool* temp_created = nullptr);

/// Puts `text` in the place of `name` (a host path) in one step, as a file that
/// only the process's user may read or write (mode 0600), for the daemon's own
/// small files beside the schedule. The new version is written to a new file beside
/// `name` under a name nobody can predict (created exclusively, never through a
/// link), flushed to the disk (unless `durable` is false: then a crash of the
/// process still finds it, one of the system may not), and renamed over `name`:
/// whatever stood there (a file, a symbolic link) is replaced, never written
/// through. Returns 0, or an error number with `name` unchanged and no new file
/// left.
int write_private_file(const std::string& name, std::string_view text, bool durable = true);

/// As write_replacing(); a file `name` that does not exist yet is made the same
/// way (written under an unpredictable name beside it, flushed, renamed into
/// place), with the permission bits `mode`. For a file that others read, such as
/// a metrics file.
int write_replacing_or_new(const char* name, const char* temp, std::string_view text,
                           unsigned mode);

/// Creates the directory `dir` (a host path) when it does not exist. Returns 0 when
/// it exists as a directory afterwards, or an error number (ENOTDIR when the name
/// is taken by something else).
int make_directory(const char* dir);

/// Puts a file `name` (one name, no slash) holding `text` into the directory `dir`
/// (a host path), with permission bits `mode`, replacing what had that name. The
/// text is written to a new file beside it first and renamed to `name` once it is
/// whole, so a reader never sees half of it; a symbolic link or another file at
/// `name` is replaced, never followed or written through, so nothing is written
/// outside `dir`. The file is not flushed to the disk: it is meant for files that
/// can be made again, many at a time. Returns 0 or an error number (EINVAL for a
/// name that is no single name).
int write_into_directory(const std::string& dir, const std::string& name, std::string_view text,
                         unsigned mode);

/// How open_owned_file() opens a file.
enum class OwnedFileMode {
  kAppend,  ///< for writing at its end; created when missing
  kRead,    ///< for reading from its start; never created
};

/// Opens a file that the process keeps for itself beside its schedule (the log,
/// records of what it did) so that no other user can read what it writes there,
/// lead it to write elsewhere, or feed it what it reads. The name `name` is a host
/// path. A missing file is created owner-only (mode 0600; kAppend only); an
/// existing one keeps its mode. Refused: a symbolic link, a name with more than
/// one hard link, anything that is not a regular file, and a file that belongs to
/// a user other than the process's effective user and root; for kRead also a
/// file that its group or others may write to. Never blocks (a FIFO is refused,
/// not waited for). Returns the open stream; or null with `*problem` saying in one
/// sentence, without the file's name, why (for instance "it belongs to another
/// user (owner uid 65534, mode 0644)" or "No such file or directory").
FILE* open_owned_file(const std::string& name, OwnedFileMode mode, std::string* problem);

/// Appends `text` to the file `name` (a host path), opened as open_owned_file()
/// opens it for appending (created owner-only when missing), and closes it again:
/// nothing is held open between two calls. Returns false, with `*problem` saying
/// why as open_owned_file() does, when the file cannot be opened; true once it
/// was, with the error number of a failed write in `*write_error` (when given),
/// or 0.
bool append_owned_file(const std::string& name, std::string_view text, std::string* problem,
                       int* write_error = nullptr);

/// Appends `record` to the file `name` (a host path), opened as open_owned_file()
/// opens it (created owner-only), in one write: the record is whole or absent (a
/// short write is cut back). When the file holds something and the record would
/// take it past `max_bytes`, the file is first renamed to `rotated` (which it
/// replaces) and a new one begun. Not flushed to the disk. Returns 0, or an error
/// number with `*problem` saying why in one sentence.
int append_record(const std::string& name, std::string_view record, uint64_t max_bytes,
                  const std::string& rotated, std::string* problem);

/// Looks the program `name` (a host name without a slash) up on PATH the way the
/// shells do (the system's default path when PATH is not set): the first
/// executable file that is not a directory wins. Returns 0 with its name in
/// `*found`; EACCES when only files without execute permission exist; ENOENT.
int find_on_path(const std::string& name, std::string* found);

/// The host's current directory, or an empty string when it cannot be named.
std::string current_directory();

/// The value of the environment variable `name`, or null when it is not set.
const char* get_env(const char* name);

/// Makes a new directory that only the process's user may use (mode 0700) in the
/// system's temporary directory ($TMPDIR when it is an absolute name, else /tmp),
/// named `prefix` and six random characters. Returns its name, or an empty string
/// with the error number in `*error`.
std::string make_private_directory(const char* prefix, int* error);

/// Writes `text` to the new file `name` (host form): created exclusively with mode
/// 0600, never through a link (a name already there, a link included, is removed
/// first), and closed before it returns. Returns 0, or an error number with no file
/// left behind.
int write_new_file(const char* name, std::string_view text);

/// Removes the directory `dir` (host form) with the names directly in it (a link
/// is removed, never followed). A subdirectory stays, and with it `dir`. Returns 0,
/// or the error number of the first removal that failed.
int remove_private_directory(const std::string& dir);

/// An exclusive lock that keeps the writers of one file apart: processes of one
/// user take it in turn, each for the moment of one change (the daemon's appends
/// and rewrites of its schedule, tavo2-check's install of an edit), so that no
/// change is made on a text that another change has just replaced.
///
/// It is a lock on an open file description (an OFD record lock over the whole lock
/// file): two holders exclude each other also inside one process (two threads, two
/// objects), it ends when the object releases it or is destroyed, or when the
/// process ends however it ends, and started programs do not inherit it.
class WriterLock {
 public:
  WriterLock() = default;  ///< holds nothing
  ~WriterLock() { release(); }
  WriterLock(WriterLock&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  /// Takes the lock on the lock file `name` (a host path), waiting up to `wait_ms`
  /// while another holder has it; what this object held before is released first.
  /// The file is opened as open_owned_file() opens a file for appending (created
  /// owner-only when missing; a link, a second hard link, anything but a regular
  /// file and another user's file refused), and must also grant its group and
  /// others nothing: whoever may open it could hold a lock on it and stop every
  /// writer. A refused file is left as it is. Returns 0 when the lock is held;
  /// EAGAIN when another holder still has it after `wait_ms`; otherwise EPERM with
  /// `*problem` saying in one sentence, without the name, why the file cannot be
  /// used ("it is a symbolic link", "Permission denied").
  int acquire(const char* name, unsigned wait_ms, std::string* problem);

  /// True while the lock is held.
  bool held() const { return file_ != nullptr; }

  /// Gives the lock up (nothing when none is held).
  void release();

 private:
  FILE* file_ = nullptr;
};

}  // namespace platform

#endif  // TAVO2_PLATFORM_FILES_H_
