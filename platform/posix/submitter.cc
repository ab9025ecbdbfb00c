/*
 * Wraps the POSIX calls the submitter needs: the umask, the environment, the terminal test,
 * reading job text from a named file or standard input, checking an owner-only directory, and
 * removing a file. The functions share no state, and those that can fail return an errno value or
 * 0.
 */
#include "platform/submitter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/files.h"

extern char** environ;

namespace platform {

unsigned file_mode_mask() {
  // The mask can only be read by setting it; it is set back at once.
  const mode_t mask = umask(077);
  umask(mask);
  return static_cast<unsigned>(mask);
}

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  // A null environ yields an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) vars.emplace_back(*e);
  return vars;
}

bool stdin_is_terminal() {
  return isatty(STDIN_FILENO) == 1;
}

int read_job_input(const char* name, const char* prompt, std::size_t limit, std::string* text) {
  int fd = STDIN_FILENO;
  if (name != nullptr) {
    // O_NOCTTY keeps a terminal from becoming the controlling terminal.
    fd = open(host_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
      return errno;
    struct stat st;
    // A directory is refused here, before *text is cleared, so a failed open leaves *text
    // untouched.
    const int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
      close(fd);
      return err;
    }
  }
  text->clear();
  char chunk[4096];
  int err = 0;
  for (;;) {
    if (prompt != nullptr && write(STDERR_FILENO, prompt, strlen(prompt)) < 0) {
      // A prompt that cannot be shown does not stop the reading.
    }
    ssize_t n;
    do {
      n = read(fd, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    text->append(chunk, static_cast<std::size_t>(n));
    // Stops after the read that passes limit, so text may exceed it by up to 4095 bytes. For
    // example, with limit 10, one 4096-byte read ends the loop with err 0.
    if (text->size() > limit)
      break;
  }
  if (fd != STDIN_FILENO)
    close(fd);
  return err;
}

int make_owner_directory(const std::string& dir, std::string* problem) {
  // EEXIST falls through, so an existing directory gets the same checks as a new one.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    char buf[128];
    *problem = "cannot make the directory " + dir + ": " + strerror_r(err, buf, sizeof buf);
    return err;
  }
  struct stat st;
  // lstat makes a symbolic link fail the directory test.
  if (lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    *problem = "cannot examine the directory " + dir;
    return err;
  }
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISDIR(st.st_mode)) {
    *problem = dir + " is not a directory";
    return ENOTDIR;
  }
  // Any group or other bit refuses the directory; for example, 0750 & 077 is 050.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *problem = dir + " is not the daemon's user's alone (owner uid " + std::to_string(st.st_uid) +
               ", mode " + mode + ")";
    return EPERM;
  }
  return 0;
}

int remove_file(const std::string& name) {
  return unlink(name.c_str()) == 0 ? 0 : errno;
}

}  // namespace platform
