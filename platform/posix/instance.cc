// A record lock (fcntl) over the whole file: it belongs to the process, ends with
// it, is not inherited over fork, and its holder's process id can be asked for.
// The descriptor stays open for the rest of the process's life: closing any
// descriptor of the file would release the lock.
//
// Anyone who can open the file can take a lock on it (a read lock needs only read
// permission) and so keep the next daemon out. The file is therefore owner-only,
// and a file under the name that others may open, or that is not the daemon's own
// file, is not used but replaced by a fresh one, in one step.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

bool trusted_owner(uid_t uid) {
  return uid == geteuid() || uid == 0;
}

// Why the file `st` under the lock's name is not used as it is.
std::string unfit(const struct stat& st) {
  char text[128];
  const char* what = S_ISLNK(st.st_mode)         ? "it is a symbolic link"
                     : S_ISDIR(st.st_mode)       ? "it is a directory"
                     : !S_ISREG(st.st_mode)      ? "it is not a regular file"
                     : !trusted_owner(st.st_uid) ? "it belongs to another user"
                     : st.st_nlink != 1          ? "it has a second hard link"
                                                 : "other users may open it";
  snprintf(text, sizeof text, "%s (owner uid %ld, mode %04o)", what, static_cast<long>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Takes the write lock on `fd`. Returns 0; or EAGAIN with the holder's id in
// `*holder` (0 when unknown) and its kind in `*held_for_reading`; or an error.
int lock_whole(int fd, long* holder, bool* held_for_reading) {
  // A holder can end between the refused lock and the question who holds it; then
  // the lock is free and is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0)
      return 0;
    if (errno != EAGAIN && errno != EACCES)
      return errno;
    struct flock query;
    memset(&query, 0, sizeof query);
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) {
      *holder = query.l_pid > 0 ? static_cast<long>(query.l_pid) : 0;
      *held_for_reading = query.l_type == F_RDLCK;
      return EAGAIN;
    }
  }
  return EAGAIN;
}

// The holder's id, for people: a failed write changes nothing.
void write_pid(int fd) {
  char pid[32];
  int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(n), 0) == n;
  static_cast<void>(written);
}

// Puts a fresh, locked, owner-only file in the place of what `name` holds now,
// the file (or link) `old`. The two names are exchanged in one step, so that a
// daemon that opens `name` at any moment finds either the old file or the new,
// locked one; when what was exchanged out is not `old` (a second daemon replaced
// it at the same moment), the exchange is undone and EAGAIN returned: the caller
// looks again. Returns 0 with the new file's descriptor in `*fd`.
int replace_with_fresh(const std::string& name, const struct stat& old, int* fd) {
  std::string temp = name + ".XXXXXX";
  *fd = mkostemp(temp.data(), O_CLOEXEC);
  if (*fd < 0)
    return errno;
  long holder = 0;
  bool reading = false;
  int err = lock_whole(*fd, &holder, &reading);
  if (err == 0) {
    write_pid(*fd);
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
  close(*fd);
  *fd = -1;
  return err;
}

}  // namespace

int hold_lock_file(const char* name, long* holder, std::string* problem) {
  *holder = 0;
  problem->clear();
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(name, kFlags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(name, kFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST)
        continue;  // made by someone else meanwhile: judge that file
    }
    const int open_error = fd < 0 ? errno : 0;
    struct stat st;
    if (fd >= 0 ? fstat(fd, &st) != 0 : lstat(name, &st) != 0) {
      int err = errno;
      if (fd >= 0)
        close(fd);
      return err;
    }
    const bool own = S_ISREG(st.st_mode) && st.st_nlink == 1 && trusted_owner(st.st_uid);
    if (fd < 0 && own)
      return open_error;  // the daemon's own file, and it cannot be opened
    if (own && (st.st_mode & 077) == 0) {
      bool reading = false;
      int err = lock_whole(fd, holder, &reading);
      if (err == 0) {
        write_pid(fd);
        return 0;
      }
      close(fd);
      return err;
    }
    // Not the daemon's own owner-only file: replaced. A daemon of this or an
    // earlier version holds a write lock only on a file of its own that others
    // may not write to; such a lock is respected. Any other lock (a read lock, or
    // a lock on a file others may write to) keeps nobody out. When the old file
    // can be locked, its lock is kept too, against a daemon that opened it just
    // before the exchange.
    bool keep_old = false;
    if (fd >= 0 && own && (st.st_mode & 022) == 0) {
      bool reading = false;
      long old_holder = 0;
      int err = lock_whole(fd, &old_holder, &reading);
      if (err == EAGAIN && !reading) {
        *holder = old_holder;
        close(fd);
        return EAGAIN;
      }
      keep_old = err == 0;
    }
    int fresh = -1;
    int err = replace_with_fresh(name, st, &fresh);
    if (err == EAGAIN) {
      if (fd >= 0)
        close(fd);
      continue;
    }
    if (err != 0) {
      if (fd >= 0)
        close(fd);
      *problem = unfit(st) + ", and it cannot be replaced: " + strerror(err);
      return err;
    }
    if (fd >= 0 && !keep_old)
      close(fd);  // a kept descriptor holds the old file's lock for the process's life
    return 0;
  }
  return EAGAIN;
}

}  // namespace platform
