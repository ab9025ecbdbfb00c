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

int read_whole_file(const char* name, std::string* text) {
  int fd = open(host_path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  text->clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0)
      break;
    text->append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return 0;
}

int append_line(const char* name, std::string_view line) {
  FILE* f = fopen(host_path(name).c_str(), "a+e");
  if (f == nullptr)
    return errno;
  std::string out;
  if (fseek(f, -1, SEEK_END) == 0 && fgetc(f) != '\n')
    out += '\n';
  out.append(line);
  out += '\n';
  int err = 0;
  if (fwrite(out.data(), 1, out.size(), f) != out.size())
    err = errno != 0 ? errno : EIO;
  if (fflush(f) != 0 && err == 0)
    err = errno;
  if (fclose(f) != 0 && err == 0)
    err = errno;
  return err;
}

int write_replacing(const char* name, const char* temp, std::string_view text, bool* temp_created) {
  FILE* out = fopen(host_path(temp).c_str(), "we");
  if (temp_created != nullptr)
    *temp_created = out != nullptr;
  if (out == nullptr)
    return errno;
  bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  written = flush_file(out) && written;
  int err = written ? 0 : (errno != 0 ? errno : EIO);
  if (fclose(out) != 0 && err == 0)
    err = errno;
  if (err == 0)
    err = replace_file(temp, name);
  if (err != 0)
    unlink(host_path(temp).c_str());
  return err;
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
