// The message channel as a Unix-domain socket of type SOCK_SEQPACKET.
//
// A client's connect() completes as soon as the connection waits in the listening
// socket's queue, which is not yet "open" in the channel's sense: a daemon that
// stops would drop the queued connection, and a line written into it would be lost.
// So the server sends a one-byte token when it admits a connection (admit()), and
// the client's open() waits for that token in a blocking read. A connection ended
// without the token reads as the end of the stream, and the open fails.
//
// Every descriptor is close-on-exec, and every send uses MSG_NOSIGNAL, so that a
// peer that has gone shows as a result (kBrokenPipe), never as SIGPIPE.
//
// Time limits are the socket's own (SO_RCVTIMEO, SO_SNDTIMEO): the kernel counts
// them in real time, whatever the process's clock says.
#include "platform/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace platform {
namespace {

constexpr char kSocketName[] = "TAVO2AT";
constexpr char kLockName[] = "TAVO2AT.lock";
constexpr char kAdmitToken = '\x06';

// At most this many unread messages are discarded when a connection ends; a client
// that keeps writing cannot hold the server in disconnect().
constexpr int kMaxDiscarded = 64;

// The directory of the packaged system service's channel (its unit's runtime
// directory).
constexpr char kSystemServiceDir[] = "/run/tavo2";

const char* env_value(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The server's directory: $TAVO2_PIPE_DIR, else $XDG_RUNTIME_DIR/tavo2, else
// /tmp/tavo2-<uid>.
std::string pipe_dir() {
  if (const char* dir = env_value("TAVO2_PIPE_DIR"))
    return dir;
  if (const char* runtime = env_value("XDG_RUNTIME_DIR"))
    return std::string(runtime) + "/tavo2";
  return "/tmp/tavo2-" + std::to_string(geteuid());
}

// Where a client looks, in order (see PipeClient::open()).
std::vector<std::string> client_dirs() {
  if (const char* dir = env_value("TAVO2_PIPE_DIR"))
    return {dir};
  const char* runtime = env_value("XDG_RUNTIME_DIR");
  const std::string user_service = runtime != nullptr
                                       ? std::string(runtime) + "/tavo2"
                                       : "/run/user/" + std::to_string(geteuid()) + "/tavo2";
  // Root tries the system service first: a daemon started by hand beside it must
  // not take what was meant for the system's schedule unnoticed.
  std::vector<std::string> order = {pipe_dir(), std::string(kSystemServiceDir), user_service};
  if (geteuid() == 0)
    std::rotate(order.begin(), order.begin() + 1, order.begin() + 2);
  std::vector<std::string> dirs;
  for (const std::string& dir : order) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
      dirs.push_back(dir);
  }
  return dirs;
}

}  // namespace

std::vector<std::string> channel_dirs() {
  return client_dirs();
}

namespace {

std::string error_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

// What the daemon's user does about a pipe directory that is not used: for the
// daemon (`create`), remove the name or choose another directory.
std::string remedy(const std::string& dir, bool create) {
  if (!create)
    return {};
  return ": remove " + dir + ", or set TAVO2_PIPE_DIR to a directory of this user's";
}

// Finds the channel's directory and checks it; creates it first when `create`.
// A directory that does not exist is no problem worth words for a client: the
// daemon does not run. Everything that is refused is.
//
// The check is not the door's (platform/safefile.h), which judges a directory
// for the files opened in it: a socket is bound and connected by its path, never
// opened relative to a directory, so the door's descriptors would not cover
// the use; the directory must be the user's own, since root's is the system
// service's channel, which a user's client passes over rather than fails on;
// and no sticky directory will do, since a planted socket cannot be judged
// before a connection (the peer's user is checked after it, as a second line).
int locate(const std::string& dir, bool create, std::string* path, std::string* problem) {
  problem->clear();
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int err = errno;
    *problem = "Cannot create the pipe directory " + dir + ": " + error_text(err);
    return err;
  }
  // lstat: a symbolic link is judged as itself. Whoever can change it could point
  // it at a directory of theirs between the check and the use.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (create || err != ENOENT) {
      *problem = "Cannot use the pipe directory " + dir + ": " + error_text(err);
    }
    return err;
  }
  if (S_ISLNK(st.st_mode)) {
    *problem =
        "The pipe directory " + dir + " is a symbolic link; it is not used" + remedy(dir, create);
    return ELOOP;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem =
        "The pipe directory " + dir + " is not a directory; it is not used" + remedy(dir, create);
    return ENOTDIR;
  }
  if (st.st_uid != geteuid()) {
    *problem = "The pipe directory " + dir + " belongs to another user (uid " +
               std::to_string(st.st_uid) + "); it is not used" + remedy(dir, create);
    return EPERM;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *problem = "Other users may write to the pipe directory " + dir + " (mode " + mode +
               "); it is not used";
    return EPERM;
  }
  *path = dir + "/" + kSocketName;
  if (path->size() >= sizeof(sockaddr_un::sun_path)) {
    *problem = "The pipe's path " + *path + " is too long for a socket";
    return ENAMETOOLONG;
  }
  return 0;
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // locate() has made sure that the path fits with its NUL.
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int channel_socket(int flags) {
  return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
}

// The result code for a failed socket call.
int result_of(int err) {
  switch (err) {
    case EAGAIN:  // a blocking socket's time limit ran out
      return kTimeout;
    case EPIPE:
    case ECONNRESET:
      return kBrokenPipe;
    case ENOTCONN:
    case EBADF:
      return kPipeNotConnected;
    default:
      return err;
  }
}

int read_message(int fd, void* buf, std::size_t size, std::size_t* count) {
  *count = 0;
  if (fd < 0)
    return kPipeNotConnected;
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return result_of(errno);
  *count = static_cast<std::size_t>(n);
  // The rest of a message that does not fit is gone; the flag says so.
  if ((msg.msg_flags & MSG_TRUNC) != 0)
    return kMoreData;
  if (n == 0)
    return kPipeNotConnected;
  return 0;
}

int write_message(int fd, const void* buf, std::size_t size) {
  if (fd < 0)
    return kPipeNotConnected;
  ssize_t n;
  do {
    n = send(fd, buf, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return result_of(errno);
  return 0;  // a packet socket sends the whole message or nothing
}

// Sets the time limit of reads and writes on `fd`; 0 means none.
int set_socket_limit(int fd, int option, unsigned ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

int set_time_limits(int fd, unsigned ms) {
  int rc = set_socket_limit(fd, SO_RCVTIMEO, ms);
  return rc != 0 ? rc : set_socket_limit(fd, SO_SNDTIMEO, ms);
}

// True when a server answers on the socket file `path`.
bool server_answers(const std::string& path) {
  int fd = channel_socket(SOCK_NONBLOCK);
  if (fd < 0)
    return false;
  sockaddr_un addr = socket_address(path);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EAGAIN: a live server whose queue is full.
  bool answers = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

}  // namespace

int pipe_path(std::string* path, std::string* problem) {
  return locate(pipe_dir(), true, path, problem);
}

// ---------------------------------------------------------------------------
// Server

PipeServer::~PipeServer() {
  close();
}

int PipeServer::create() {
  if (listen_fd_ >= 0)
    return EALREADY;
  std::string path, problem;
  int rc = pipe_path(&path, &problem);
  if (rc != 0)
    return rc;

  // One server per channel: whoever holds the lock owns the socket file, so a
  // socket file found while holding it is left over from a server that died.
  const std::string lock_path = path.substr(0, path.size() - strlen(kSocketName)) + kLockName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0)
    return errno;
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    return err == EWOULDBLOCK ? EADDRINUSE : err;
  }

  int fd = channel_socket(0);
  if (fd < 0) {
    int err = errno;
    ::close(lock_fd);
    return err;
  }
  sockaddr_un addr = socket_address(path);
  rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EADDRINUSE) {
    // Replace a stale socket file, but never another kind of file, and never a
    // socket that a server (one that takes no lock) still answers.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
    } else if (server_answers(path)) {
      errno = EADDRINUSE;
    } else {
      unlink(path.c_str());
      rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  struct stat st;
  if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (rc == 0)
      unlink(path.c_str());
    ::close(fd);
    ::close(lock_fd);
    return err;
  }
  listen_fd_ = fd;
  lock_fd_ = lock_fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return 0;
}

int PipeServer::connect(PipeConnection* conn) {
  conn->close();
  const int listen_fd = listen_fd_;
  if (listen_fd < 0)
    return EBADF;
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return errno;
    }
    // A client that gave up while it waited is skipped; one that wrote its message
    // and went (an older client reads no answer) has it waiting, and is served. (An
    // end reads as readable too: a peek tells a message from the end.)
    pollfd p{fd, POLLRDHUP, 0};
    char first;
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0 &&
        recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
      ::close(fd);
      continue;
    }
    if (int rc = set_time_limits(fd, time_limit_ms_); rc != 0) {
      ::close(fd);
      return rc;
    }
    conn->fd_ = fd;
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Connection

PipeConnection::~PipeConnection() {
  close();
}

uid_t PipeConnection::peer_uid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return static_cast<uid_t>(-1);
  }
  return cred.uid;
}

int PipeConnection::admit() {
  return write_message(fd_, &kAdmitToken, 1);
}

int PipeConnection::read(void* buf, std::size_t size, std::size_t* count) {
  return read_message(fd_, buf, size, count);
}

int PipeConnection::write(const void* buf, std::size_t size) {
  return write_message(fd_, buf, size);
}

int PipeConnection::end_replies() {
  if (fd_ < 0)
    return kPipeNotConnected;
  return shutdown(fd_, SHUT_WR) == 0 ? 0 : result_of(errno);
}

int PipeConnection::wait_for_close(unsigned ms) {
  const int fd = fd_;
  if (fd < 0)
    return 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  char scrap[128];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A limit of 0 would mean "no limit" to the socket: look without waiting then.
    const bool look = left <= 0;
    if (!look && set_socket_limit(fd, SO_RCVTIMEO, static_cast<unsigned>(left)) != 0)
      return kTimeout;
    ssize_t n = recv(fd, scrap, sizeof scrap, look ? MSG_DONTWAIT : 0);
    if (n == 0)
      return 0;  // the client has closed its end
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno == EAGAIN ? kTimeout : 0;  // any other failure: the client is gone
    }
    if (look)
      return kTimeout;  // a message, and no time left to wait for more
  }
}

int PipeConnection::disconnect() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0)
    return kPipeNotConnected;
  // Closing a socket that still holds unread messages resets the client's end,
  // and the client would lose the replies it has not read yet. Discard them first.
  char scrap;
  for (int i = 0; i < kMaxDiscarded; ++i) {
    if (recv(fd, &scrap, 1, MSG_DONTWAIT) <= 0)
      break;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

void PipeConnection::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------

void PipeServer::close() {
  if (int fd = listen_fd_.exchange(-1); fd >= 0) {
    // A thread that waits in connect() wakes up (with EINVAL) only on a shutdown:
    // a close alone would leave it waiting on a socket nobody can reach.
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  if (!path_.empty()) {
    // Only the socket file this server created: not one a later server put there.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      unlink(path_.c_str());
    }
    path_.clear();
  }
  // The lock goes last, once the socket file is no longer this server's business.
  if (lock_fd_ >= 0)
    ::close(lock_fd_);
  lock_fd_ = -1;
}

// ---------------------------------------------------------------------------
// Client

PipeClient::~PipeClient() {
  close();
}

int PipeClient::open() {
  close();
  problem_.clear();
  path_.clear();
  const std::vector<std::string> dirs = client_dirs();
  std::string tried;
  int refused = 0;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::string path, problem;
    int rc = locate(dirs[i], false, &path, &problem);
    // A directory that is refused is worth words when it is the one the client
    // was told to use, or its own default; the service directories of others are
    // passed over quietly.
    if (rc != 0 && i == 0 && !problem.empty()) {
      refused = rc;
      problem_ = problem;
    }
    if (rc == 0) {
      rc = open_in(path);
      if (rc == 0)
        problem_.clear();
      if (rc != ENOENT && rc != ECONNREFUSED)
        return rc;  // a server took the connection there
    }
    tried += (tried.empty()          ? ""
              : i + 1 == dirs.size() ? " or "
                                     : ", ") +
             dirs[i] + "/" + kSocketName;
  }
  // The one directory the client was told to use is refused: that says it all.
  if (refused != 0 && dirs.size() == 1)
    return refused;
  problem_ +=
      (problem_.empty() ? "" : "\n") + std::string("No daemon serves ") + tried +
      (env_value("TAVO2_PIPE_DIR") != nullptr ? " (the pipe directory set by TAVO2_PIPE_DIR)" : "");
  return refused != 0 ? refused : ENOENT;
}

int PipeClient::open_in(const std::string& path) {
  int fd = channel_socket(0);
  if (fd < 0)
    return errno;
  sockaddr_un addr = socket_address(path);
  // A blocking connect: when the server's queue is full it waits for room, as
  // long as the open limit allows (a socket's send limit bounds its connect).
  int rc = set_socket_limit(fd, SO_SNDTIMEO, open_limit_ms_);
  if (rc == 0) {
    do {
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
      rc = errno == EAGAIN ? kTimeout : errno;
  }
  if (rc == ENOENT || rc == ECONNREFUSED) {
    ::close(fd);
    return rc;  // no server here
  }
  auto fail = [&](int err, const std::string& problem) {
    ::close(fd);
    problem_ = problem;
    return err;
  };
  const std::string limit = open_limit_ms_ % 1000 == 0
                                ? std::to_string(open_limit_ms_ / 1000) + " seconds"
                                : std::to_string(open_limit_ms_) + " ms";
  const std::string busy = "The daemon at " + path + " did not take the connection within " +
                           limit + "; it is busy or stalled";
  if (rc == kTimeout)
    return fail(rc, busy);
  if (rc != 0)
    return fail(rc, "");
  // The socket in the directory may not be the daemon's (a directory swapped after
  // the checks, a socket planted in it): talk only to a server of this user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return fail(errno, "");
  if (cred.uid != geteuid()) {
    return fail(EACCES, "The pipe " + path + " is served by another user (uid " +
                            std::to_string(cred.uid) + "); nothing was sent to it");
  }
  // Busy until the server admits this connection: wait for its token.
  char token = 0;
  std::size_t count = 0;
  rc = set_socket_limit(fd, SO_RCVTIMEO, open_limit_ms_);
  if (rc == 0)
    rc = read_message(fd, &token, 1, &count);
  if (rc == kTimeout)
    return fail(rc, busy);
  if (rc == 0 && token != kAdmitToken)
    rc = EPROTO;
  if (rc == 0)
    rc = set_time_limits(fd, time_limit_ms_);
  if (rc != 0)
    return fail(rc, "");
  fd_ = fd;
  path_ = path;
  return 0;
}

int PipeClient::write(const void* buf, std::size_t size) {
  return write_message(fd_, buf, size);
}

int PipeClient::read(void* buf, std::size_t size, std::size_t* count) {
  return read_message(fd_, buf, size, count);
}

void PipeClient::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
