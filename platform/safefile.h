// The door to every file that the daemon keeps beside its schedule and every file
// that the tools write: one policy for opening, creating, replacing and locking.
//
// The policy, for a name given as a host path:
// - The last part of a name is never followed when it is a symbolic link, except
//   for the schedule itself (Trust::kChosen), whose link is followed only when it
//   belongs to the process's user or root.
// - An existing name is used only when it is a regular file that belongs to the
//   process's effective user or root, that neither its group nor others may write
//   to, and that has one hard link (the schedule may have more, but not in a
//   directory where others may add names). Opens never block: a FIFO is refused,
//   never waited for.
// - An existing name is opened only in a directory that belongs to the process's
//   user or root and that others may not change, or may change only with the
//   sticky bit set (then the rules above tell a planted name from the process's
//   own). The directory is opened once and every name is taken relative to it.
// - A file is replaced whole: the new text goes to a fresh name made exclusively
//   in the same directory (a name nobody can predict), is written, flushed and
//   renamed over the old name, which is replaced, never written through. Nothing
//   that stands under the old name is opened, so a replacement needs no judgement
//   of the directory beyond being able to write in it.
// - Each refusal is a FileError: the reason in one sentence without the name, and,
//   when it is what stands under the name that is refused, who owns it, so that
//   the caller can say what to remove.
#ifndef TAVO2_PLATFORM_SAFEFILE_H_
#define TAVO2_PLATFORM_SAFEFILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform {

/// What the door did not do, and why.
struct FileError {
  int code = 0;        ///< 0: done; otherwise an error number (EPERM: refused by the policy)
  std::string reason;  ///< one sentence without the name; empty when code is 0
  long owner = -1;     ///< the owner of what stands under the name, when that was refused

  explicit operator bool() const { return code != 0; }
  /// True when the name was refused for what stands there (not for an error of
  /// the system, nor for its directory).
  bool refused() const { return owner >= 0; }
  /// What the administrator can do about a refused name: "remove NAME, which
  /// belongs to uid N"; empty when the name was not refused.
  std::string remedy(const std::string& name) const;
  /// "REASON; remove NAME, which belongs to uid N", or the reason alone.
  std::string with_remedy(const std::string& name) const;
};

/// How far a name is trusted.
enum class Trust {
  kOwn,        ///< a file of the process's own: never a link, one hard link
  kOwnLinked,  ///< the same, but further hard links are allowed (their number is told)
  kChosen,     ///< a file the administrator named (the schedule): a link of the
               ///< process's user or root is followed; more hard links only in a
               ///< directory where others cannot add names
};

/// Reads the whole file `name` into `*text`, under the policy `trust`. `*links`
/// (when given) receives its number of hard links. Returns no error, or one with
/// code ENOENT when there is no such name, EPERM when it is refused.
FileError read_file(const std::string& name, Trust trust, std::string* text,
                    unsigned long* links = nullptr);
/// The same into a FileText.
FileError read_file(const std::string& name, Trust trust, FileText* text);

/// Appends `line` and a line feed to the existing schedule `name` (Trust::kChosen)
/// in one write, with a line feed in front when the file's last line has none. The
/// line is whole or absent: a failed or short write, or data that cannot be made
/// durable, is cut back. The file is never created.
FileError append_line(const std::string& name, std::string_view line);

/// Appends `text` to the file `name` of the process's own (Trust::kOwn), created
/// owner-only (0600) when missing, and closes it again. With `whole`, a short
/// write is cut back (the text is all there or not at all).
FileError append_own_file(const std::string& name, std::string_view text, bool whole = false);

/// As append_own_file(`name`, `record`, true); when the file holds something and
/// the record would take it past `max_bytes`, the file is first renamed to
/// `rotated` (which it replaces) and a new one begun.
FileError append_record(const std::string& name, std::string_view record, uint64_t max_bytes,
                        const std::string& rotated);

/// How replace_file() makes the new version.
struct ReplaceOptions {
  unsigned mode = 0600;  ///< permission bits of the new file
  long group = -1;       ///< its group, or -1 for the process's
  bool durable = true;   ///< flushed to the disk, with its directory
  /// For the schedule: a link of the process's user or root is followed and the
  /// file at its end replaced (the link stays a link), with the old file's owner,
  /// group and mode; the old file must pass Trust::kChosen.
  bool keep_attributes = false;
  /// The new version's name: this name's last part, a dot and six random
  /// characters; empty: the target's own name, after a dot.
  std::string temp;
};

/// The id of the group named `name` (a name, or a number), or -1 when there is
/// no such group.
long group_id(const std::string& name);

/// Puts `text` in the place of `name` in one step, as the policy says (a fresh
/// name, written, flushed, renamed). Whatever stood under `name` (a link, a FIFO,
/// another user's file) is replaced, never written through, unless
/// `keep_attributes`. `*temp_created` (when given) tells whether the new file
/// could be created at all. On failure `name` is unchanged and no new file stays.
FileError replace_file(const std::string& name, std::string_view text,
                       const ReplaceOptions& options, bool* temp_created = nullptr);

/// Makes the directory `dir` (mode `mode`) when it is missing; an existing one is
/// used when it is a directory and not a symbolic link. `*owner` receives the
/// owner of the directory, so that the caller can warn of one of another user.
/// `private_dir`: the directory must also belong to the process's user or root
/// and grant its group and others nothing (a private directory beside the
/// schedule, for files that say what runs); otherwise it is refused.
FileError make_directory(const std::string& dir, unsigned mode, long* owner = nullptr,
                         bool private_dir = false);

/// Whether names in the directory `dir` may be opened, as the policy says: a
/// directory (its last part not followed when it is a link) that belongs to the
/// process's user or root and that others may not change, or only with the
/// sticky bit. Each reason names the directory ("Other users may write to the
/// directory D (owner uid U, mode M)"), for a caller that checks a place once,
/// before it opens names there.
FileError check_directory(const std::string& dir);

/// Puts a file `name` (one name, no slash) holding `text` into the directory `dir`
/// with permission bits `mode`, as replace_file() does, relative to the directory
/// opened once without following a link at its last part: nothing is written
/// outside `dir`. Flushed to the disk only when `durable`. EINVAL for a name that
/// is not a single name.
FileError write_into_directory(const std::string& dir, const std::string& name,
                               std::string_view text, unsigned mode, bool durable = false);

/// Creates the new file `name` (one name, no slash) holding `text` in the
/// directory `dir`, opened as write_into_directory() opens it, with permission
/// bits `mode`: never through whatever stands under that name (EEXIST), never
/// through a link. The file is flushed to the disk, which writes its name with it
/// on the file systems that log the creation of a file with its first flush
/// (ext4, XFS, btrfs): no rename and no flush of the directory follow. On any
/// failure the file goes. EINVAL for a name that is not a single name.
FileError create_in_directory(const std::string& dir, const std::string& name,
                              std::string_view text, unsigned mode);

/// Reads the file `name` (one name) of the directory `dir` as read_file() with
/// Trust::kOwn does, relative to the directory opened once without following a
/// link.
FileError read_from_directory(const std::string& dir, const std::string& name, std::string* text);

/// Removes the name `name` (one name) from the directory `dir`; a missing one is
/// no error.
FileError remove_from_directory(const std::string& dir, const std::string& name);

/// Makes a new directory that only the process's user may use (mode 0700) in the
/// system's temporary directory ($TMPDIR when it is an absolute name, else /tmp),
/// named `prefix` and six random characters. Returns its name, or an empty string
/// with the error number in `*error`.
std::string make_private_directory(const char* prefix, int* error);

/// Removes the directory `dir` with the names directly in it (a link is removed,
/// never followed). A subdirectory stays, and with it `dir`. Returns 0, or the
/// error number of the first removal that failed.
int remove_private_directory(const std::string& dir);

/// Opens the file `name` of the process's own (Trust::kOwn) for reading only,
/// creating it owner-only (0600) when missing, for a lock to be held on it: the
/// file must also grant its group and others nothing (whoever may open a file may
/// lock it). Returns the descriptor (close-on-exec) in `*fd`, or the refusal or
/// error with `*fd` -1; refused() when it is what stands under the name.
FileError open_lock_file(const std::string& name, int* fd);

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
  WriterLock(WriterLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WriterLock& operator=(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  /// Takes the lock on the lock file `name`, waiting up to `wait_ms` while another
  /// holder has it; what this object held before is released first. The file is
  /// opened under Trust::kOwn (created owner-only when missing) and must also
  /// grant its group and others nothing: whoever may open it could hold a lock on
  /// it and stop every writer. A refused file is left as it is. Returns no error
  /// when the lock is held; code EAGAIN when another holder still has it after
  /// `wait_ms`; otherwise the refusal or the error.
  FileError acquire(const std::string& name, unsigned wait_ms);

  /// True while the lock is held.
  bool held() const { return fd_ >= 0; }

  /// Gives the lock up (nothing when none is held).
  void release();

 private:
  int fd_ = -1;
};

}  // namespace platform

#endif  // TAVO2_PLATFORM_SAFEFILE_H_
