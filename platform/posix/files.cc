#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/posix/drives_internal.h"
#include "platform/posix/files_internal.h"

namespace platform {

bool file_status(const char* name, FileStatus* st) {
  struct stat s;
  if (stat(host_path(name).c_str(), &s) != 0)
    return false;
  st->mtime_sec = s.st_mtim.tv_sec;
  st->mtime_nsec = s.st_mtim.tv_nsec;
  st->size = s.st_size;
  return true;
}

bool directory_exists(const std::string& dir) {
  struct stat s;
  return stat(dir.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool file_exists(const char* name) {
  return access(host_path(name).c_str(), F_OK) == 0;
}

bool file_exists_from(const std::string& dir, const char* name) {
  return access(host_path_from(dir, name).c_str(), F_OK) == 0;
}

namespace {

std::string dir_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// `size` bytes, the file's size when it was opened, is read straight into
// the text, sized at once: no buffer that doubles again and again, each time
// copied and its pages cleared afresh, and no second copy through a buffer of
// our own. A file that grows meanwhile is read to its end all the same.
int read_all(int fd, std::string* text, off_t size) {
  text->clear();
  std::size_t got = 0;
  if (size > 0) {
    const auto expected = static_cast<std::size_t>(size);
    text->reserve(expected + 1);
#ifdef MADV_POPULATE_WRITE
    // The pages of a large buffer are made present in one call, not one fault
    // each (a hint: a kernel without it faults them in as they are written).
    constexpr std::size_t kLarge = 2 * 1024 * 1024;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<uintptr_t>(text->data());
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + text->capacity()) & ~(page - 1);
    if (end > first && end - first >= kLarge)
      madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
    text->resize(expected);
    while (got < expected) {
      ssize_t n = read(fd, text->data() + got, expected - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        text->resize(got);
        return n < 0 ? errno : 0;  // an error, or a file that shrank: read to its end
      }
      got += static_cast<std::size_t>(n);
    }
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;
    text->append(chunk, static_cast<std::size_t>(n));
  }
}

std::string resolved_directory(const std::string& name) {
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr)
    return std::string();
  std::string dir = dir_of(real);
  free(real);
  return dir;
}

FileText::FileText(std::string text) {
  if (!text.empty()) {
    string_ = std::make_unique<std::string>(std::move(text));
    data_ = string_->data();
    size_ = string_->size();
  }
}

FileText::~FileText() {
  release();
}

FileText::FileText(FileText&& other) noexcept {
  *this = static_cast<FileText&&>(other);
}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    release();
    string_ = std::move(other.string_);
    data_ = other.data_ == &other.nul_ ? &nul_ : other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    other.data_ = &other.nul_;
    other.size_ = 0;
    other.mapped_ = 0;
  }
  return *this;
}

void FileText::release() {
  if (mapped_ != 0)
    munmap(data_, mapped_);
  string_.reset();
  data_ = &nul_;
  size_ = 0;
  mapped_ = 0;
}

int FileText::read(int fd, int64_t size) {
  release();
  // A large file's text goes into memory taken from the host for it alone, which
  // comes cleared: a string would clear it a second time. A smaller file costs as
  // little read the plain way.
  constexpr int64_t kMapped = 256 * 1024;
  if (size >= kMapped && read_mapped(fd, size))
    return 0;
  if (lseek(fd, 0, SEEK_SET) != 0)
    return errno;
  std::string text;
  const int err = read_all(fd, &text, size);
  if (err != 0)
    return err;
  *this = FileText(std::move(text));
  return 0;
}

bool FileText::read_mapped(int fd, int64_t size) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto n = static_cast<std::size_t>(size);
  const std::size_t span = (n + page) / page * page;  // with room for the NUL
  void* region = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED)
    return false;
#ifdef MADV_POPULATE_WRITE
  // The pages made present in one call, not one fault each (a hint: a kernel
  // without it faults them in as they are written).
  madvise(region, span, MADV_POPULATE_WRITE);
#endif
  char* text = static_cast<char*>(region);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd, text + got, n - got);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;  // an error, or a file cut short: read the plain way
    got += static_cast<std::size_t>(k);
  }
  // A file cut short, or one that has grown since its size was taken, is read
  // the plain way, to its end.
  ssize_t k = -1;
  if (got == n) {
    char more;
    do {
      k = ::read(fd, &more, 1);
    } while (k < 0 && errno == EINTR);
  }
  if (k != 0) {
    munmap(region, span);
    return false;
  }
  text[n] = '\0';
  data_ = text;
  size_ = n;
  mapped_ = span;
  return true;
}

int read_whole_file(const char* name, std::string* text) {
  int fd = open(host_path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0    ? errno
            : !S_ISREG(st.st_mode) ? EINVAL
                                   : read_all(fd, text, st.st_size);
  close(fd);
  return err;
}

int find_on_path(const std::string& name, std::string* found) {
  const char* env = getenv("PATH");
  if (env != nullptr)
    return find_on_search_path(name, env, found);
  char buf[256];
  std::size_t n = confstr(_CS_PATH, buf, sizeof buf);
  return find_on_search_path(name, n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin", found);
}

int find_on_search_path(const std::string& name, const std::string& path, std::string* found) {
  int rc = ENOENT;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(pos, end - pos);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) {
        *found = candidate;
        return 0;
      }
      rc = EACCES;
    }
    if (end == path.size())
      return rc;
    pos = end + 1;
  }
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
