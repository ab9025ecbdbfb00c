// A record lock (fcntl) over the whole file: it belongs to the process, ends with
// it, is not inherited over fork, and its holder's process id can be asked for.
// The descriptor stays open for the rest of the process's life: closing any
// descriptor of the file would release the lock.
#include "platform/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int hold_lock_file(const char* name, long* holder) {
  *holder = 0;
  int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno;
  // The file is written (the holder's id): never one that another user planted,
  // a second name of some other file, or anything but a regular file.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    return EPERM;
  }
  // A holder can end between the refused lock and the question who holds it; then
  // the lock is free and is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      char pid[32];
      int n = snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
      // The content is only for people: a failed write changes nothing.
      bool written = ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(n), 0) == n;
      static_cast<void>(written);
      return 0;
    }
    if (errno != EAGAIN && errno != EACCES) {
      int rc = errno;
      close(fd);
      return rc;
    }
    struct flock query;
    memset(&query, 0, sizeof query);
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) {
      *holder = query.l_pid > 0 ? static_cast<long>(query.l_pid) : 0;
      close(fd);
      return EAGAIN;
    }
  }
  close(fd);
  return EAGAIN;
}

}  // namespace platform
