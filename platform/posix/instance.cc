// An exclusive lock on a file that belongs to the open file description
// (flock): it ends with the process, is not inherited by started programs, and
// is taken on a descriptor opened for reading only, so that the daemon keeps no
// file open for writing on the schedule's file system (which could then not be
// turned read-only). The descriptor stays open for the rest of the process's
// life. A file system whose locks need a descriptor open for writing (NFS emulates
// flock with record locks) gets a record lock (fcntl) on a read-write descriptor.
// A record write lock, as earlier versions of the daemon held, is respected.
//
// Anyone who can open the file can take a lock on it and so keep the next daemon
// out. The file is therefore opened through the door of safefile.h: the
// daemon's own owner-only regular file, of one link, never through a link; what
// else stands under the name is not used but replaced by a fresh one, in one step.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/safefile.h"

namespace platform {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The process id the holder wrote into the file open as `fd`; 0 when none.
long pid_in(int fd) {
  char text[32] = "";
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0)
    return 0;
  text[n] = '\0';
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  return pid > 0 && end != text ? pid : 0;
}

// A record write lock held by another process (a daemon of an earlier version):
// its id in `*holder`.
bool record_lock_held(int fd, long* holder) {
  struct flock query;
  memset(&query, 0, sizeof query);
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &query) != 0 || query.l_type != F_WRLCK)
    return false;
  *holder = query.l_pid > 0 ? static_cast<long>(query.l_pid) : 0;
  return true;
}

// Takes the lock on `fd`, open for reading, of the file `name`. Returns 0 with the
// descriptor that holds the lock in `*fd` (a read-write one in its place where
// the file system needs it); or EAGAIN with the holder's id in `*holder` (0 when
// unknown); or an error.
int lock_whole(const std::string& name, int* fd, long* holder) {
  if (record_lock_held(*fd, holder))
    return EAGAIN;
  if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
    return 0;
  if (errno == EWOULDBLOCK) {
    *holder = pid_in(*fd);
    return EAGAIN;
  }
  if (errno != EBADF && errno != ENOLCK && errno != EINVAL)
    return errno;
  // Locks that need a descriptor open for writing: the same file, read-write.
  struct stat before, after;
  const int rw = open(name.c_str(), O_RDWR | kOpenFlags);
  if (rw < 0)
    return errno;
  if (fstat(*fd, &before) != 0 || fstat(rw, &after) != 0 || before.st_dev != after.st_dev ||
      before.st_ino != after.st_ino) {
    close(rw);
    return EAGAIN;  // replaced meanwhile: the caller looks again
  }
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(rw, F_SETLK, &lock) != 0) {
    const int err = errno == EACCES ? EAGAIN : errno;
    if (err == EAGAIN)
      record_lock_held(rw, holder);
    close(rw);
    return err;
  }
  close(*fd);
  *fd = rw;
  return 0;
}

// The holder's id, for people, written through a descriptor of its own that is
// closed again at once (the file stays open for reading only). A failed write,
// or a file replaced meanwhile, changes nothing.
void write_pid(const std::string& name, int locked) {
  char pid[32];
  const int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  if ((fcntl(locked, F_GETFL) & O_ACCMODE) == O_RDWR) {
    // A record lock: closing another descriptor of the file would end it.
    const bool written =
        ftruncate(locked, 0) == 0 && pwrite(locked, pid, static_cast<size_t>(n), 0) == n;
    static_cast<void>(written);
    return;
  }
  const int fd = open(name.c_str(), O_WRONLY | kOpenFlags);
  if (fd < 0)
    return;
  struct stat a, b;
  if (fstat(fd, &a) == 0 && fstat(locked, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    const bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(n), 0) == n;
    static_cast<void>(written);
  }
  close(fd);
}

// Puts a fresh, locked, owner-only file in the place of what `name` holds now,
// the file (or link) `old`. The two names are exchanged in one step, so that a
// daemon that opens `name` at any moment finds either the old file or the new,
// locked one; when what was exchanged out is not `old` (a second daemon replaced
// it at the same moment), the exchange is undone and EAGAIN returned: the caller
// looks again. Returns 0 with the new file's descriptor in `*fd`.
int replace_with_fresh(const std::string& name, const struct stat& old, int* fd) {
  std::string temp = name + ".XXXXXX";
  const int made = mkostemp(temp.data(), O_CLOEXEC);
  if (made < 0)
    return errno;
  char pid[32];
  const int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  const bool written = pwrite(made, pid, static_cast<size_t>(n), 0) == n;
  static_cast<void>(written);
  // The lock is held on a descriptor for reading, as on an existing file.
  *fd = open(temp.c_str(), O_RDONLY | kOpenFlags);
  close(made);
  int err = *fd < 0 ? errno : 0;
  long holder = 0;
  if (err == 0)
    err = lock_whole(temp, fd, &holder);
  if (err == 0) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat out;
      if (lstat(temp.c_str(), &out) == 0 && out.st_dev == old.st_dev && out.st_ino == old.st_ino) {
        // What stood there goes (a directory only when it is empty: else it stays
        // under the fresh name, out of the way).
        unlinkat(AT_FDCWD, temp.c_str(), S_ISDIR(out.st_mode) ? AT_REMOVEDIR : 0);
        return 0;
      }
      renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
      err = EAGAIN;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system that cannot exchange: a plain rename.
      if (rename(temp.c_str(), name.c_str()) == 0)
        return 0;
      err = errno;
    } else {
      err = errno;
    }
  }
  unlink(temp.c_str());
  if (*fd >= 0)
    close(*fd);
  *fd = -1;
  return err;
}

}  // namespace

int hold_lock_file(const char* name, long* holder, std::string* problem) {
  *holder = 0;
  problem->clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = -1;
    const FileError judged = open_lock_file(name, &fd);
    if (!judged) {
      int err = lock_whole(name, &fd, holder);
      if (err == 0) {
        write_pid(name, fd);
        return 0;
      }
      close(fd);
      if (err == EAGAIN && *holder == static_cast<long>(getpid()))
        return 0;  // this process holds it already, through another descriptor
      if (err == EAGAIN && *holder == 0 && attempt + 1 < 4)
        continue;  // replaced, or its holder ended meanwhile: look again
      return err;
    }
    if (judged.code != EPERM)
      return judged.code;  // an error of the system: nothing to replace
    // Not the daemon's own owner-only file: replaced. A daemon holds a lock only
    // on a file of its own that others may not write to: a record write lock on
    // such a file (of an earlier version, which may have left it readable by
    // others) is respected. Any other lock keeps nobody out. When the old file can
    // be locked, its lock is kept too, against a daemon that opened it just before
    // the exchange.
    struct stat st;
    if (lstat(name, &st) != 0) {
      if (errno == ENOENT && judged.refused())
        continue;                // gone meanwhile
      *problem = judged.reason;  // its directory is refused
      return EPERM;
    }
    const bool own = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                     (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
    int old_fd = own ? open(name, O_RDONLY | kOpenFlags) : -1;
    bool keep_old = false;
    if (old_fd >= 0) {
      long old_holder = 0;
      if (record_lock_held(old_fd, &old_holder)) {
        *holder = old_holder;
        close(old_fd);
        return EAGAIN;
      }
      keep_old = flock(old_fd, LOCK_EX | LOCK_NB) == 0;
    }
    int fresh = -1;
    const int err = replace_with_fresh(name, st, &fresh);
    if (err == EAGAIN) {
      if (old_fd >= 0)
        close(old_fd);
      continue;
    }
    if (err != 0) {
      if (old_fd >= 0)
        close(old_fd);
      char why[128];
      *problem = judged.reason + ", and it cannot be replaced: " + strerror_r(err, why, sizeof why);
      return err;
    }
    if (old_fd >= 0 && !keep_old)
      close(old_fd);  // a kept descriptor holds the old file's lock for the process's life
    return 0;
  }
  return EAGAIN;
}

}  // namespace platform
