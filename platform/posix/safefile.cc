// The door: every name is taken relative to its directory, opened once
// (openat, O_NOFOLLOW), and judged by the status of what was opened (fstat), so
// that nothing can be swapped in between the judgement and the use.
#include "platform/safefile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/files_internal.h"

namespace platform {
namespace {

std::string error_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

FileError system_error(int err) {
  return FileError{err, error_text(err), -1};
}

std::string mode_text(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The process's own user and root may change what the process reads; nobody else.
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

// " (owner uid U, mode M)" for a file's status.
std::string owner_and_mode(const struct stat& st) {
  return " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode) + ")";
}

const char* kind_of(mode_t mode) {
  return S_ISLNK(mode)    ? "a symbolic link"
         : S_ISDIR(mode)  ? "a directory"
         : S_ISFIFO(mode) ? "a FIFO"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
                          : "not a regular file";
}

// A refusal of what stands under a name, of status `st`.
FileError refusal(const std::string& reason, const struct stat& st) {
  return FileError{EPERM, reason, static_cast<long>(st.st_uid)};
}

FileError refusal_of_kind(const struct stat& st) {
  return refusal(std::string("it is ") + kind_of(st.st_mode), st);
}

// A directory opened for the *at() calls, with the last part of a name.
struct Place {
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (fd >= 0)
      close(fd);
  }
  int fd = -1;
  std::string dir;   // for messages
  std::string base;  // one name
  struct stat st {};
  // Others may add names to it (the sticky bit stops them from removing ours).
  bool shared() const { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
};

// Splits `name` and opens its directory. A name that ends in a slash or names
// "." or ".." has no last part to open: EINVAL.
FileError open_place(const std::string& name, Place* p) {
  const std::size_t slash = name.find_last_of('/');
  p->dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  p->base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (p->base.empty() || p->base == "." || p->base == "..")
    return system_error(EINVAL);
  p->fd = open(p->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (p->fd < 0 || fstat(p->fd, &p->st) != 0)
    return system_error(errno);
  return {};
}

// Whether names in the directory may be opened: it belongs to the process's user
// or root, and others may not change it, or only with the sticky bit.
FileError judge_directory(const Place& p) {
  if (!trusted_owner(p.st.st_uid)) {
    return FileError{
        EPERM, "it lies in the directory " + p.dir + " of another user" + owner_and_mode(p.st), -1};
  }
  if (p.shared() && (p.st.st_mode & S_ISVTX) == 0) {
    return FileError{EPERM,
                     "it lies in the directory " + p.dir + ", which other users may change" +
                         owner_and_mode(p.st),
                     -1};
  }
  return {};
}

// Whether the opened file of status `st` may be used under `trust`, in `p`.
FileError judge_file(const struct stat& st, Trust trust, const Place& p) {
  if (!S_ISREG(st.st_mode))
    return refusal_of_kind(st);
  if (!trusted_owner(st.st_uid))
    return refusal("it belongs to another user" + owner_and_mode(st), st);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)  // its owner's to mend: no remedy
    return FileError{EPERM, "other users may write to it" + owner_and_mode(st), -1};
  const bool links_allowed = trust == Trust::kOwnLinked || (trust == Trust::kChosen && !p.shared());
  if (st.st_nlink != 1 && !links_allowed)
    return refusal("it has " + std::to_string(st.st_nlink) + " hard links", st);
  return {};
}

// Describes why openat() of an existing name failed with `err`.
FileError failed_open(const Place& p, int err) {
  struct stat st;
  if (fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return system_error(err);
  if (!S_ISREG(st.st_mode))
    return refusal_of_kind(st);  // a link, or a FIFO without a reader, for one
  if (!trusted_owner(st.st_uid))
    return refusal("it belongs to another user" + owner_and_mode(st), st);
  return system_error(err);
}

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Opens an existing name of `p` with `access` (or creates it owner-only when
// `create`), judged under `trust`. Returns the descriptor with its status in
// `*st`, or -1 with the refusal in `*error`.
int open_judged(const Place& p, Trust trust, int access, bool create, struct stat* st,
                FileError* error) {
  if (FileError e = judge_directory(p)) {
    *error = e;
    return -1;
  }
  int fd = -1;
  // An existing file is opened as it is and judged by its status; only a missing
  // one is created, exclusively (an open that may create would be refused by the
  // kernel for another user's file in a sticky directory without saying whose).
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = openat(p.fd, p.base.c_str(), access | kOpenFlags);
    if (fd < 0 && errno == ENOENT && create) {
      fd = openat(p.fd, p.base.c_str(), access | kOpenFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST)
        continue;  // made by someone else meanwhile: judge that
    }
    if (fd < 0) {
      *error = failed_open(p, errno);
      return -1;
    }
  }
  if (fd < 0) {
    *error = system_error(EEXIST);
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *error = system_error(errno);
  } else {
    *error = judge_file(*st, trust, p);
  }
  if (!*error)
    return fd;
  close(fd);
  return -1;
}

// For Trust::kChosen: the name that a link of the process's user or root at
// `name` leads to, or `name` itself; a link of anyone else is refused.
FileError chosen_target(const std::string& name, std::string* target) {
  *target = name;
  struct stat st;
  if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return {};
  if (!trusted_owner(st.st_uid))
    return refusal("it is a symbolic link of another user (uid " + std::to_string(st.st_uid) + ")",
                   st);
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr)
    return system_error(errno);
  *target = real;
  free(real);
  return {};
}

// Opens `name` under `trust` for `access`.
int open_name(const std::string& name, Trust trust, int access, bool create, struct stat* st,
              FileError* error) {
  std::string target;
  if (trust == Trust::kChosen) {
    if ((*error = chosen_target(name, &target)))
      return -1;
  } else {
    target = name;
  }
  Place p;
  if ((*error = open_place(target, &p)))
    return -1;
  return open_judged(p, trust, access, create, st, error);
}

// Writes all of `data` to `fd`. Returns 0, or the error number of the write that
// failed (EIO for a write that wrote nothing and reported nothing).
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes `text` at the end of `fd` in one write, whole or cut back.
int write_whole(int fd, std::string_view text) {
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? ENOSPC : 0;
  if (n > 0 && err != 0) {
    // No part may stay: a reader would take it for a whole one.
    const off_t start = lseek(fd, 0, SEEK_CUR) - n;
    while (start >= 0 && ftruncate(fd, start) != 0 && errno == EINTR) {
    }
  }
  return err;
}

// Six characters nobody can predict, for a fresh name.
std::string random_suffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t seed = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    for (unsigned char& b : bytes) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// Creates a fresh file `prefix` + "." + six random characters in the directory
// `dirfd`, owner-only, for writing. Returns the descriptor, its name in `*made`.
int create_fresh(int dirfd, const std::string& prefix, std::string* made) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *made = prefix + "." + random_suffix();
    const int fd =
        openat(dirfd, made->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes `text` to the fresh file `fd` (named `made` in `p`), flushes it when
// `durable`, and renames it over `p.base`, unless `err` already tells of a
// failure. On any failure the fresh file goes.
int put_in_place(const Place& p, int fd, int err, std::string_view text, const std::string& made,
                 bool durable) {
  if (err == 0)
    err = write_all(fd, text);
  if (err == 0 && durable && fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && renameat(p.fd, made.c_str(), p.fd, p.base.c_str()) != 0)
    err = errno;
  if (err != 0) {
    unlinkat(p.fd, made.c_str(), 0);
    return err;
  }
  if (durable)
    fsync(p.fd);
  return 0;
}

// The last part of `name`.
std::string last_part(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool single_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string FileError::remedy(const std::string& name) const {
  if (!refused())
    return {};
  return "remove " + name + ", which belongs to uid " + std::to_string(owner);
}

std::string FileError::with_remedy(const std::string& name) const {
  const std::string what = remedy(name);
  return what.empty() ? reason : reason + "; " + what;
}

FileError read_file(const std::string& name, Trust trust, std::string* text, unsigned long* links) {
  struct stat st;
  FileError error;
  const int fd = open_name(name, trust, O_RDONLY, false, &st, &error);
  if (fd < 0)
    return error;
  const int err = read_all(fd, text, st.st_size);
  close(fd);
  if (links != nullptr)
    *links = st.st_nlink;
  return err != 0 ? system_error(err) : FileError{};
}

FileError read_file(const std::string& name, Trust trust, FileText* text) {
  struct stat st;
  FileError error;
  const int fd = open_name(name, trust, O_RDONLY, false, &st, &error);
  if (fd < 0)
    return error;
  const int err = text->read(fd, st.st_size);
  close(fd);
  return err != 0 ? system_error(err) : FileError{};
}

FileError append_line(const std::string& name, std::string_view line) {
  struct stat st;
  FileError error;
  const int fd = open_name(name, Trust::kChosen, O_RDWR | O_APPEND, false, &st, &error);
  if (fd < 0)
    return error;
  const off_t former = st.st_size;
  char last = '\n';
  if (former > 0 && pread(fd, &last, 1, former - 1) != 1)
    last = '\n';
  // The whole line in one buffer and one write: a reader never sees two pieces
  // that another write could come between.
  std::string text;
  text.reserve(line.size() + 2);
  if (last != '\n')
    text += '\n';
  text.append(line);
  text += '\n';
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? ENOSPC : 0;
  // Where this write began: the end of the file at the moment of the write.
  const off_t start = n > 0 ? lseek(fd, 0, SEEK_CUR) - n : -1;
  if (err == 0 && fdatasync(fd) != 0)
    err = errno;
  if (err != 0 && start >= 0) {
    // No partial line may stay: it would run as something nobody wrote.
    while (ftruncate(fd, start) != 0 && errno == EINTR) {
    }
  }
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err != 0 ? system_error(err) : FileError{};
}

FileError append_own_file(const std::string& name, std::string_view text, bool whole) {
  struct stat st;
  FileError error;
  const int fd = open_name(name, Trust::kOwn, O_WRONLY | O_APPEND, true, &st, &error);
  if (fd < 0)
    return error;
  int err = whole ? write_whole(fd, text) : write_all(fd, text);
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err != 0 ? system_error(err) : FileError{};
}

FileError append_record(const std::string& name, std::string_view record, uint64_t max_bytes,
                        const std::string& rotated) {
  Place p;
  if (FileError e = open_place(name, &p))
    return e;
  struct stat st;
  FileError error;
  int fd = -1;
  for (int round = 0; round < 2; ++round) {
    fd = open_judged(p, Trust::kOwn, O_WRONLY | O_APPEND, true, &st, &error);
    if (fd < 0)
      return error;
    if (round == 1 || st.st_size == 0 ||
        static_cast<uint64_t>(st.st_size) + record.size() <= max_bytes) {
      break;
    }
    close(fd);
    fd = -1;
    // The older records go to `rotated`, in the same directory: a rename of the
    // name that was judged, which replaces whatever stood there.
    if (renameat(p.fd, p.base.c_str(), p.fd, last_part(rotated).c_str()) != 0) {
      const int err = errno;
      return FileError{err, "cannot rename it: " + error_text(err), -1};
    }
  }
  int err = write_whole(fd, record);
  if (close(fd) != 0 && err == 0)
    err = errno;
  return err != 0 ? system_error(err) : FileError{};
}

FileError replace_file(const std::string& name, std::string_view text,
                       const ReplaceOptions& options, bool* temp_created) {
  if (temp_created != nullptr)
    *temp_created = false;
  std::string target = name;
  struct stat old {};
  if (options.keep_attributes) {
    if (FileError e = chosen_target(name, &target))
      return e;
  }
  Place p;
  if (FileError e = open_place(target, &p))
    return e;
  if (options.keep_attributes) {
    // The old file is judged as the schedule is when it is read; its attributes
    // go to the new one.
    if (fstatat(p.fd, p.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
      return system_error(errno);
    if (FileError e = judge_file(old, Trust::kChosen, p))
      return e;
  }
  const std::string prefix = options.temp.empty() ? "." + p.base : last_part(options.temp);
  std::string made;
  const int fd = create_fresh(p.fd, prefix, &made);
  if (fd < 0)
    return system_error(errno);
  if (temp_created != nullptr)
    *temp_created = true;
  int err = 0;
  if (options.keep_attributes) {
    // Owner and group first: a change of owner clears the set-id bits that fchmod
    // then puts back.
    if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
        fchown(fd, old.st_uid, old.st_gid) != 0) {
      err = errno;
    }
    if (err == 0 && fchmod(fd, old.st_mode & 07777) != 0)
      err = errno;
  } else {
    if (options.group >= 0 &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(options.group)) != 0)
      err = errno;
    if (err == 0 && fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0)
      err = errno;
  }
  err = put_in_place(p, fd, err, text, made, options.durable);
  return err != 0 ? system_error(err) : FileError{};
}

long group_id(const std::string& name) {
  if (name.empty())
    return -1;
  if (name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
    return std::stol(name);
  struct group entry;
  struct group* found = nullptr;
  char buf[4096];
  if (getgrnam_r(name.c_str(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr)
    return -1;
  return static_cast<long>(found->gr_gid);
}

FileError make_directory(const std::string& dir, unsigned mode, long* owner, bool private_dir) {
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  Place p;
  if (FileError e = open_place(name, &p))
    return e;
  if (mkdirat(p.fd, p.base.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return system_error(errno);
  struct stat st;
  if (fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return system_error(errno);
  if (owner != nullptr)
    *owner = static_cast<long>(st.st_uid);
  if (!S_ISDIR(st.st_mode)) {
    return S_ISREG(st.st_mode) ? refusal("it is not a directory", st) : refusal_of_kind(st);
  }
  if (private_dir) {
    if (!trusted_owner(st.st_uid))
      return refusal("it belongs to another user" + owner_and_mode(st), st);
    if ((st.st_mode & 077) != 0)
      return refusal("other users may use it" + owner_and_mode(st), st);
  }
  return {};
}

namespace {

// Opens the directory `dir` itself without following a link at its last part.
FileError open_directory(const std::string& dir, Place* d) {
  Place parent;
  std::string name = dir;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/" || name == ".") {
    d->dir = name;
    d->fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (FileError e = open_place(name, &parent))
      return e;
    d->dir = name;
    d->fd = openat(parent.fd, parent.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d->fd < 0) {
      const int err = errno;
      struct stat st;
      if (fstatat(parent.fd, parent.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISDIR(st.st_mode)) {
        return refusal_of_kind(st);
      }
      return system_error(err);
    }
  }
  if (d->fd < 0 || fstat(d->fd, &d->st) != 0)
    return system_error(errno);
  return {};
}

}  // namespace

FileError check_directory(const std::string& dir) {
  Place d;
  if (FileError e = open_directory(dir, &d)) {
    if (e.refused())
      e.reason = "The directory " + dir + " is no directory to use: " + e.reason;
    else
      e.reason = "Cannot examine the directory " + dir + ": " + e.reason;
    return e;
  }
  if (!trusted_owner(d.st.st_uid)) {
    return FileError{
        EPERM, "The directory " + dir + " belongs to another user" + owner_and_mode(d.st), -1};
  }
  if (d.shared() && (d.st.st_mode & S_ISVTX) == 0)
    return FileError{EPERM, "Other users may write to the directory " + dir + owner_and_mode(d.st),
                     -1};
  return {};
}

FileError write_into_directory(const std::string& dir, const std::string& name,
                               std::string_view text, unsigned mode, bool durable) {
  if (!single_name(name))
    return system_error(EINVAL);
  Place d;
  if (FileError e = open_directory(dir, &d))
    return e;
  d.base = name;
  std::string made;
  const int fd = create_fresh(d.fd, "." + name, &made);
  if (fd < 0)
    return system_error(errno);
  int err = fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 ? errno : 0;
  err = put_in_place(d, fd, err, text, made, durable);
  return err != 0 ? system_error(err) : FileError{};
}

FileError create_in_directory(const std::string& dir, const std::string& name,
                              std::string_view text, unsigned mode) {
  if (!single_name(name))
    return system_error(EINVAL);
  Place d;
  if (FileError e = open_directory(dir, &d))
    return e;
  const int fd = openat(d.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode & 07777));
  if (fd < 0)
    return system_error(errno);
  int err = fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 ? errno : 0;
  if (err == 0)
    err = write_all(fd, text);
  if (err == 0 && fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0) {
    unlinkat(d.fd, name.c_str(), 0);
    return system_error(err);
  }
  return FileError{};
}

FileError read_from_directory(const std::string& dir, const std::string& name, std::string* text) {
  if (!single_name(name))
    return system_error(EINVAL);
  Place d;
  if (FileError e = open_directory(dir, &d))
    return e;
  d.base = name;
  struct stat st;
  FileError error;
  const int fd = open_judged(d, Trust::kOwn, O_RDONLY, false, &st, &error);
  if (fd < 0)
    return error;
  const int err = read_all(fd, text, st.st_size);
  close(fd);
  return err != 0 ? system_error(err) : FileError{};
}

FileError remove_from_directory(const std::string& dir, const std::string& name) {
  if (!single_name(name))
    return system_error(EINVAL);
  Place d;
  if (FileError e = open_directory(dir, &d))
    return e;
  if (unlinkat(d.fd, name.c_str(), 0) != 0 && errno != ENOENT)
    return system_error(errno);
  return {};
}

std::string make_private_directory(const char* prefix, int* error) {
  const char* tmp = getenv("TMPDIR");
  std::string name = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  name += std::string(name.back() == '/' ? "" : "/") + prefix + "XXXXXX";
  // mkdtemp gives the directory mode 0700 whatever the umask.
  if (mkdtemp(name.data()) == nullptr) {
    *error = errno;
    return std::string();
  }
  *error = 0;
  return name;
}

int remove_private_directory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return errno;
  int err = 0;
  while (struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    // unlinkat without AT_REMOVEDIR removes a link itself and refuses a directory.
    if (unlinkat(dirfd(d), entry->d_name, 0) != 0 && err == 0)
      err = errno;
  }
  closedir(d);
  if (rmdir(dir.c_str()) != 0 && err == 0)
    err = errno;
  return err;
}

FileError open_lock_file(const std::string& name, int* fd) {
  struct stat st;
  FileError error;
  *fd = open_name(name, Trust::kOwn, O_RDONLY, true, &st, &error);
  if (*fd >= 0 && (st.st_mode & 077) != 0) {
    close(*fd);
    *fd = -1;
    return refusal("other users may open it" + owner_and_mode(st), st);
  }
  return error;
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void WriterLock::release() {
  if (fd_ >= 0)
    close(fd_);  // the last descriptor of the description: its lock ends
  fd_ = -1;
}

FileError WriterLock::acquire(const std::string& name, unsigned wait_ms) {
  release();
  struct stat st;
  FileError error;
  const int fd = open_name(name, Trust::kOwn, O_WRONLY | O_APPEND, true, &st, &error);
  if (fd < 0)
    return error;
  if ((st.st_mode & 077) != 0) {
    close(fd);
    return FileError{EPERM, "other users may open it" + owner_and_mode(st), -1};
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_ms = 1;
  for (;;) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      fd_ = fd;
      return {};
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      const int err = errno;
      close(fd);
      return system_error(err);
    }
    // The holders keep it for one write of the file: poll, from 1 ms up to 50 ms
    // between tries, rather than block without a bound.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (waited_ms >= static_cast<long>(wait_ms)) {
      close(fd);
      return FileError{EAGAIN, "another program holds it", -1};
    }
    const long pause = std::min(pause_ms, static_cast<long>(wait_ms) - waited_ms);
    struct timespec ts = {pause / 1000, (pause % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    pause_ms = std::min(pause_ms * 2, 50L);
  }
}

}  // namespace platform
