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

std::string error_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

std::string mode_text(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The process's own user and root may change what the daemon reads; nobody else.
bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

std::string dir_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

// Reads what is left of `fd` into `*text`. Returns 0 or an error number.
// `size`: the file's size when it was opened. That much is read straight into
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

void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Creates a new file named `prefix` followed by a dot and six random characters,
// owner-only, for writing; `*path` receives its name. O_EXCL makes the creation
// fail on any existing name, a symbolic link included, and a fresh name is tried.
int create_unpredictable(const std::string& prefix, std::string* path, int* fd) {
  std::string name = prefix + ".XXXXXX";
  *fd = mkostemp(name.data(), O_CLOEXEC);
  if (*fd < 0)
    return errno;
  *path = std::move(name);
  return 0;
}

// " (owner uid U, mode M)" for a file's status.
std::string owner_and_mode(const struct stat& st) {
  return " (owner uid " + std::to_string(st.st_uid) + ", mode " + mode_text(st.st_mode) + ")";
}

}  // namespace

int check_trusted_directory(const std::string& dir, std::string* problem) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    int err = errno;
    *problem = "Cannot examine the directory " + dir + ": " + error_text(err);
    return err;
  }
  const std::string who = owner_and_mode(st);
  if (!trusted_owner(st.st_uid)) {
    *problem = "The directory " + dir + " belongs to another user" + who;
    return EPERM;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *problem = "Other users may write to the directory " + dir + who;
    return EPERM;
  }
  return 0;
}

std::string resolved_directory(const std::string& name) {
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr)
    return std::string();
  std::string dir = dir_of(real);
  free(real);
  return dir;
}

namespace {

// Opens `name` for read_trusted_file(): the descriptor, with the file's status in
// `*st`; or -1 with an error number in `*err` and `*problem` as said there.
int open_trusted(const char* name, struct stat* st, std::string* problem, int* err) {
  problem->clear();
  const std::string path = host_path(name);
  struct stat link;
  if (lstat(path.c_str(), &link) != 0) {
    *err = errno;
    return -1;
  }
  if (S_ISLNK(link.st_mode) && !trusted_owner(link.st_uid)) {
    *problem = path + " is a symbolic link of another user (uid " + std::to_string(link.st_uid) +
               "); it is not read";
    *err = EPERM;
    return -1;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (fstat(fd, st) != 0) {
    *err = errno;
    close(fd);
    return -1;
  }
  const std::string who = owner_and_mode(*st);
  if (!S_ISREG(st->st_mode)) {
    *problem = path + " is not a regular file";
  } else if (!trusted_owner(st->st_uid)) {
    *problem = path + " belongs to another user" + who + "; it is not read";
  } else if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = "Other users may write to " + path + who + "; it is not read";
  }
  if (!problem->empty()) {
    close(fd);
    *err = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

int read_trusted_file(const char* name, std::string* text, std::string* problem) {
  struct stat st;
  int err = 0;
  const int fd = open_trusted(name, &st, problem, &err);
  if (fd < 0)
    return err;
  err = read_all(fd, text, st.st_size);
  close(fd);
  return err;
}

int read_trusted_file(const char* name, FileText* text, std::string* problem) {
  struct stat st;
  int err = 0;
  const int fd = open_trusted(name, &st, problem, &err);
  if (fd < 0)
    return err;
  err = text->read(fd, st.st_size);
  close(fd);
  return err;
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

int append_line(const char* name, std::string_view line) {
  int fd = open(host_path(name).c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return errno;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
  if (err != 0) {
    close(fd);
    return err;
  }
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
  err = n < 0 ? errno : static_cast<std::size_t>(n) != text.size() ? ENOSPC : 0;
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
  return err;
}

// Writes `text` to the new file `fd` (named `made`, in `dir`), flushes it (unless
// not `durable`) and puts it in the place of `target`, unless `err` already tells
// of a failure. On any failure the new file goes and `target` stays as it was.
// Returns 0 or the error.
int put_in_place(int fd, int err, std::string_view text, const std::string& made,
                 const std::string& target, const std::string& dir, bool durable = true) {
  if (err == 0)
    err = write_all(fd, text);
  if (err == 0 && durable && fsync(fd) != 0)
    err = errno;
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err == 0 && rename(made.c_str(), target.c_str()) != 0)
    err = errno;
  if (err != 0) {
    unlink(made.c_str());
    return err;
  }
  if (durable)
    sync_directory(dir);
  return 0;
}

int write_replacing(const char* name, const char* temp, std::string_view text, bool* temp_created) {
  if (temp_created != nullptr)
    *temp_created = false;
  char* resolved = realpath(host_path(name).c_str(), nullptr);
  if (resolved == nullptr)
    return errno;
  const std::string real = resolved;
  free(resolved);
  struct stat st;
  if (stat(real.c_str(), &st) != 0)
    return errno;
  if (!S_ISREG(st.st_mode))
    return EINVAL;
  const std::string dir = dir_of(real);
  const std::string temp_path = host_path(temp);
  std::string backup;
  int fd;
  int err = create_unpredictable(dir + "/" + temp_path.substr(temp_path.find_last_of('/') + 1),
                                 &backup, &fd);
  if (err != 0)
    return err;
  if (temp_created != nullptr)
    *temp_created = true;
  // Owner and group first: a change of owner clears the set-id bits that fchmod
  // then puts back.
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0)
    err = errno;
  if (err == 0 && fchmod(fd, st.st_mode & 07777) != 0)
    err = errno;
  return put_in_place(fd, err, text, backup, real, dir);
}

int write_replacing_or_new(const char* name, const char* temp, std::string_view text,
                           unsigned mode) {
  const std::string path = host_path(name);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT)
    return write_replacing(name, temp, text);
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string temp_path = host_path(temp);
  std::string made;
  int fd;
  int err = create_unpredictable(dir + "/" + temp_path.substr(temp_path.find_last_of('/') + 1),
                                 &made, &fd);
  if (err != 0)
    return err;
  if (fchmod(fd, mode & 07777) != 0)
    err = errno;
  return put_in_place(fd, err, text, made, path, dir);
}

int make_directory(const char* dir) {
  const std::string host = host_path(dir);
  if (mkdir(host.c_str(), 0755) == 0)
    return 0;
  const int err = errno;
  struct stat st;
  if (err == EEXIST)
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err;
}

int write_into_directory(const std::string& dir, const std::string& name, std::string_view text,
                         unsigned mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return EINVAL;
  const std::string target = dir + "/" + name;
  std::string temp;
  int fd;
  int err = create_unpredictable(dir + "/." + name, &temp, &fd);
  if (err != 0)
    return err;
  if (fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0)
    err = errno;
  return put_in_place(fd, err, text, temp, target, dir, false);
}

int write_private_file(const std::string& name, std::string_view text, bool durable) {
  std::string temp;
  int fd;
  int err = create_unpredictable(name, &temp, &fd);  // mode 0600, exclusively
  if (err != 0)
    return err;
  return put_in_place(fd, 0, text, temp, name, dir_of(name), durable);
}

namespace {

// open_owned_file() on the descriptor level: returns the open descriptor with the
// file's status in `*st`, or -1 with `*problem` saying why.
int open_owned_fd(const std::string& name, OwnedFileMode mode, struct stat* st,
                  std::string* problem) {
  problem->clear();
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  const int access = mode == OwnedFileMode::kAppend ? O_WRONLY | O_APPEND : O_RDONLY;
  // An existing file is opened as it is and judged by its status; only a missing
  // one is created, exclusively. (An open that may create would also be refused
  // by the kernel for another user's file in a sticky directory, without saying
  // whose it is.)
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = open(name.c_str(), access | kFlags);
    if (fd < 0 && errno == ENOENT && mode == OwnedFileMode::kAppend) {
      fd = open(name.c_str(), access | kFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno == EEXIST)
        continue;  // created by someone else meanwhile: judge that file
    }
    if (fd < 0) {
      const int err = errno;
      struct stat link;
      if (lstat(name.c_str(), &link) != 0) {
        *problem = error_text(err);
      } else if (S_ISLNK(link.st_mode)) {
        *problem = "it is a symbolic link";
      } else if (!S_ISREG(link.st_mode)) {
        *problem = "it is not a regular file";  // a FIFO without a reader, for one
      } else if (!trusted_owner(link.st_uid)) {
        *problem = "it belongs to another user" + owner_and_mode(link);
      } else {
        *problem = error_text(err);
      }
      errno = err;
      return -1;
    }
  }
  if (fd < 0) {
    *problem = error_text(EEXIST);
    errno = EEXIST;
    return -1;
  }
  int err = EPERM;
  if (fstat(fd, st) != 0) {
    err = errno;
    *problem = error_text(err);
  } else if (!S_ISREG(st->st_mode)) {
    *problem = "it is not a regular file";
  } else if (st->st_nlink != 1) {
    *problem = "it has " + std::to_string(st->st_nlink) + " hard links";
  } else if (!trusted_owner(st->st_uid)) {
    *problem = "it belongs to another user" + owner_and_mode(*st);
  } else if (mode == OwnedFileMode::kRead && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *problem = "other users may write to it" + owner_and_mode(*st);
  }
  if (problem->empty())
    return fd;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

FILE* open_owned_file(const std::string& name, OwnedFileMode mode, std::string* problem) {
  struct stat st;
  const int fd = open_owned_fd(name, mode, &st, problem);
  if (fd < 0)
    return nullptr;
  FILE* f = fdopen(fd, mode == OwnedFileMode::kAppend ? "a" : "r");
  if (f == nullptr) {
    *problem = error_text(errno);
    close(fd);
  }
  return f;
}

bool append_owned_file(const std::string& name, std::string_view text, std::string* problem,
                       int* write_error) {
  struct stat st;
  const int fd = open_owned_fd(name, OwnedFileMode::kAppend, &st, problem);
  if (fd < 0)
    return false;
  const int err = write_all(fd, text);
  close(fd);
  if (write_error != nullptr)
    *write_error = err;
  return true;
}

int append_record(const std::string& name, std::string_view record, uint64_t max_bytes,
                  const std::string& rotated, std::string* problem) {
  struct stat st;
  int fd = -1;
  for (int round = 0; round < 2; ++round) {
    errno = 0;
    fd = open_owned_fd(name, OwnedFileMode::kAppend, &st, problem);
    if (fd < 0)
      return errno != 0 ? errno : EPERM;
    if (round == 1 || st.st_size == 0 ||
        static_cast<uint64_t>(st.st_size) + record.size() <= max_bytes) {
      break;
    }
    close(fd);
    if (rename(name.c_str(), rotated.c_str()) != 0) {
      const int err = errno;
      *problem = std::string("cannot rename it: ") + strerror(err);
      return err;
    }
  }
  ssize_t n;
  do {
    n = write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : static_cast<std::size_t>(n) != record.size() ? ENOSPC : 0;
  if (n > 0 && err != 0) {
    // No part of a record may stay: a reader would take it for a whole one.
    const off_t start = lseek(fd, 0, SEEK_CUR) - n;
    while (start >= 0 && ftruncate(fd, start) != 0 && errno == EINTR) {
    }
  }
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0)
    *problem = strerror(err);
  return err;
}

int find_on_path(const std::string& name, std::string* found) {
  const char* env = getenv("PATH");
  std::string path;
  if (env != nullptr) {
    path = env;
  } else {
    char buf[256];
    std::size_t n = confstr(_CS_PATH, buf, sizeof buf);
    path = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
  }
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

int write_new_file(const char* name, std::string_view text) {
  // O_EXCL fails on any existing name, a symbolic link included: what stands there
  // is removed and the creation tried again, a few times at most.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || (unlink(name) != 0 && errno != ENOENT)))
      return errno;
  }
  if (fd < 0)
    return EEXIST;
  int err = write_all(fd, text);
  if (close(fd) != 0 && err == 0)
    err = errno;
  if (err != 0)
    unlink(name);
  return err;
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

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

void WriterLock::release() {
  if (file_ != nullptr)
    fclose(file_);  // the last descriptor of the description: its lock ends
  file_ = nullptr;
}

int WriterLock::acquire(const char* name, unsigned wait_ms, std::string* problem) {
  release();
  FILE* f = open_owned_file(name, OwnedFileMode::kAppend, problem);
  if (f == nullptr)
    return EPERM;
  const int fd = fileno(f);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *problem = error_text(errno);
  } else if ((st.st_mode & 077) != 0) {
    *problem = "other users may open it" + owner_and_mode(st);
  }
  if (!problem->empty()) {
    fclose(f);
    return EPERM;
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
      file_ = f;
      return 0;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      *problem = error_text(errno);
      fclose(f);
      return EPERM;
    }
    // The holders keep it for one write of the file: poll, from 1 ms up to 50 ms
    // between tries, rather than block without a bound.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (waited_ms >= static_cast<long>(wait_ms)) {
      fclose(f);
      return EAGAIN;
    }
    const long pause = std::min(pause_ms, static_cast<long>(wait_ms) - waited_ms);
    struct timespec ts = {pause / 1000, (pause % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    pause_ms = std::min(pause_ms * 2, 50L);
  }
}

}  // namespace platform
