#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool file_status(const char* name, FileStatus* st) {
  struct stat s;
  if (stat(host_path(name).c_str(), &s) != 0)
    return false;
  st->mtime_sec = s.st_mtim.tv_sec;
  st->mtime_nsec = s.st_mtim.tv_nsec;
  return true;
}

bool file_exists(const char* name) {
  return access(host_path(name).c_str(), F_OK) == 0;
}

bool flush_file(FILE* f) {
  if (fflush(f) != 0 || ferror(f))
    return false;
  return fsync(fileno(f)) == 0;
}

int replace_file(const char* from, const char* to) {
  std::string host_from = host_path(from);
  std::string host_to = host_path(to);
  struct stat s;
  if (stat(host_to.c_str(), &s) == 0)
    chmod(host_from.c_str(), s.st_mode & 07777);
  if (rename(host_from.c_str(), host_to.c_str()) != 0)
    return errno;
  // Make the new directory entry durable as well.
  std::string dir = host_to.substr(0, host_to.find_last_of('/') + 1);
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  return 0;
}

std::string current_directory() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr)
    return std::string();
  return buf;
}

const char* get_env(const char* name) {
  return getenv(name);
}

}  // namespace platform
