#include "platform/pipe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/test_util.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.file("pipe");
    setenv("TAVO2_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TAVO2_PIPE_DIR"); }

  std::string socket_path() const { return dir_ + "/TAVO2AT"; }

  // A raw socket connected to the channel, for clients that do not play by the rules.
  int raw_connect() const {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    copy(addr.sun_path, socket_path());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }

  // A socket file that no server answers any more.
  void leave_stale_socket() const {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    copy(addr.sun_path, socket_path());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  static void copy(char* dst, const std::string& src) { memcpy(dst, src.c_str(), src.size() + 1); }

  tavo2_test::ScratchDir scratch_;
  std::string dir_;
};

// A client's open on its own thread, so that the test can watch it wait. Should
// the server never admit it, the server is closed at the end so that the open ends.
struct OpeningClient {
  explicit OpeningClient(PipeServer& s) : server(s) {}
  PipeServer& server;
  PipeClient client;
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  std::thread thread{[this] {
    result = client.open();
    done = true;
  }};
  // Waits for the open to end; returns its result.
  int wait() {
    if (thread.joinable())
      thread.join();
    return result;
  }
  ~OpeningClient() {
    if (!done)
      server.close();
    wait();
  }
};

TEST_F(PipeTest, PipePathCreatesPrivateDirectoryAndRefusesUnsafeOnes) {
  std::string path, problem;
  ASSERT_EQ(pipe_path(&path, &problem), 0) << problem;
  EXPECT_EQ(path, socket_path());
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  chmod(dir_.c_str(), 0770);
  EXPECT_EQ(pipe_path(&path, &problem), EPERM);
  EXPECT_EQ(problem,
            "Other users may write to the pipe directory " + dir_ + " (mode 0770); it is not used");
  PipeServer server;
  PipeConnection conn;
  EXPECT_EQ(server.create(), EPERM);
  PipeClient client;
  EXPECT_EQ(client.open(), EPERM);
  EXPECT_EQ(client.problem(), problem);
  EXPECT_FALSE(tavo2_test::file_exists(socket_path()));

  chmod(dir_.c_str(), 0700);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(pipe_path(&path, &problem), EPERM);
    // The daemon is told what to do about it.
    EXPECT_EQ(problem, "The pipe directory " + dir_ +
                           " belongs to another user (uid 65534); it is not used: remove " + dir_ +
                           ", or set TAVO2_PIPE_DIR to a directory of this user's");
  }

  const std::string file = scratch_.file("plain");
  tavo2_test::write_file(file, "");
  setenv("TAVO2_PIPE_DIR", file.c_str(), 1);
  EXPECT_EQ(pipe_path(&path, &problem), ENOTDIR);

  // A link, even to a private directory of this user, could be turned elsewhere
  // between the checks and the use: neither end uses it.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  }
  const std::string link = scratch_.file("link");
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  setenv("TAVO2_PIPE_DIR", link.c_str(), 1);
  EXPECT_EQ(pipe_path(&path, &problem), ELOOP);
  EXPECT_EQ(problem, "The pipe directory " + link + " is a symbolic link; it is not used: remove " +
                         link + ", or set TAVO2_PIPE_DIR to a directory of this user's");
  EXPECT_EQ(server.create(), ELOOP);
  EXPECT_EQ(client.open(), ELOOP);
  EXPECT_EQ(client.problem(), "The pipe directory " + link + " is a symbolic link; it is not used");
}

// Runs `body` where no daemon of the host serves the system service's channel
// (/run/tavo2): as root, on a thread of its own with a mount namespace of its own
// and an empty /run; otherwise, or where no namespace can be had, as it is (for
// another user that directory is not theirs).
void without_the_hosts_service(const std::function<void()>& body) {
  std::thread isolated([&] {
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
      EXPECT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
      EXPECT_EQ(mount("tavo2-test", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    }
    body();
  });
  isolated.join();
}

// Without TAVO2_PIPE_DIR the channel is in $XDG_RUNTIME_DIR/tavo2, which a client
// never creates; with no daemon, every directory tried is named (the system
// service's too, when it would be this user's), and the variable that names
// another. A daemon that the host runs as its service answers nothing here.
TEST_F(PipeTest, DirectoryComesFromTheEnvironmentAndClientsNeverCreateIt) {
  unsetenv("TAVO2_PIPE_DIR");
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  std::string saved = old_runtime != nullptr ? old_runtime : "";
  setenv("XDG_RUNTIME_DIR", scratch_.path().c_str(), 1);
  without_the_hosts_service([&] {
    PipeClient client;
    EXPECT_EQ(client.open(), ENOENT);
    // Root tries the system service first.
    const std::string user = scratch_.file("tavo2/TAVO2AT");
    const std::string system = "/run/tavo2/TAVO2AT";
    EXPECT_EQ(client.problem(), "No daemon serves " + (geteuid() == 0 ? system : user) + " or " +
                                    (geteuid() == 0 ? user : system));
    EXPECT_FALSE(tavo2_test::file_exists(scratch_.file("tavo2")));
    std::string path, problem;
    EXPECT_EQ(pipe_path(&path, &problem), 0);
    EXPECT_EQ(path, scratch_.file("tavo2/TAVO2AT"));
    EXPECT_EQ(client.open(), ENOENT);  // the directory, but no server
  });
  if (old_runtime != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST_F(PipeTest, DialogueKeepsBoundariesAndEndsCleanly) {
  PipeServer server;
  PipeConnection conn;
  ASSERT_EQ(server.create(), 0);
  OpeningClient c(server);
  ASSERT_EQ(server.connect(&conn), 0);
  EXPECT_EQ(conn.peer_uid(), geteuid());
  ASSERT_EQ(conn.admit(), 0);
  ASSERT_EQ(c.wait(), 0);

  char big[81];
  memset(big, 'x', sizeof big);
  ASSERT_EQ(c.client.write("abc", 4), 0);
  ASSERT_EQ(c.client.write(big, sizeof big), 0);
  char buf[81];
  std::size_t count = 0;
  ASSERT_EQ(conn.read(buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_STREQ(buf, "abc");
  ASSERT_EQ(conn.read(buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 81u);

  // Replies written before the end of the connection reach the client, and the end
  // reads as kPipeNotConnected every time after, never as a repeated message.
  ASSERT_EQ(conn.write("one", 4), 0);
  ASSERT_EQ(conn.write("two", 4), 0);
  ASSERT_EQ(conn.disconnect(), 0);
  EXPECT_EQ(conn.disconnect(), kPipeNotConnected);
  ASSERT_EQ(c.client.read(buf, sizeof buf, &count), 0);
  EXPECT_STREQ(buf, "one");
  ASSERT_EQ(c.client.read(buf, sizeof buf, &count), 0);
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kPipeNotConnected);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kPipeNotConnected);
  // Writing to the ended connection is a result, not SIGPIPE.
  EXPECT_EQ(c.client.write("late", 5), kBrokenPipe);
}

TEST_F(PipeTest, ReadResultsForLongMessagesEmptyEndsAndResets) {
  PipeServer server;
  PipeConnection conn;
  ASSERT_EQ(server.create(), 0);
  char buf[81];
  std::size_t count = 0;
  {
    // 82 bytes do not fit 81; the client's close then reads as the end.
    OpeningClient c(server);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.admit(), 0);
    ASSERT_EQ(c.wait(), 0);
    char msg[82] = "too long";
    ASSERT_EQ(c.client.write(msg, sizeof msg), 0);
    c.client.close();
    EXPECT_EQ(conn.read(buf, sizeof buf, &count), kMoreData);
    EXPECT_EQ(conn.read(buf, sizeof buf, &count), kPipeNotConnected);
    EXPECT_EQ(conn.write("x", 2), kBrokenPipe);  // no SIGPIPE either
    ASSERT_EQ(conn.disconnect(), 0);
  }
  {
    // The client wrote more than the server read: an orderly end still delivers
    // the replies.
    OpeningClient c(server);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.admit(), 0);
    ASSERT_EQ(c.wait(), 0);
    ASSERT_EQ(c.client.write("-l", 3), 0);
    ASSERT_EQ(c.client.write("extra", 6), 0);
    ASSERT_EQ(conn.read(buf, sizeof buf, &count), 0);
    ASSERT_EQ(conn.write("none", 5), 0);
    ASSERT_EQ(conn.disconnect(), 0);
    ASSERT_EQ(c.client.read(buf, sizeof buf, &count), 0);
    EXPECT_STREQ(buf, "none");
    EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kPipeNotConnected);
  }
  {
    // A server that drops the connection with the client's message unread resets
    // the client.
    OpeningClient c(server);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.admit(), 0);
    ASSERT_EQ(c.wait(), 0);
    ASSERT_EQ(c.client.write("-l", 3), 0);
    conn.close();
    EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kBrokenPipe);
  }
}

TEST_F(PipeTest, TimeLimitsEndOfRepliesAndWaitForClose) {
  PipeServer server;
  PipeConnection conn;
  server.set_time_limit(200);
  ASSERT_EQ(server.create(), 0);
  char buf[81];
  std::size_t count = 0;
  {
    // A silent client runs out the server's limit, and a silent server the client's.
    OpeningClient c(server);
    c.client.set_time_limit(200);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.admit(), 0);
    ASSERT_EQ(c.wait(), 0);
    EXPECT_EQ(conn.read(buf, sizeof buf, &count), kTimeout);
    EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kTimeout);
    // A client that stays connected is not waited for beyond the limit given.
    EXPECT_EQ(conn.wait_for_close(100), kTimeout);
    EXPECT_EQ(conn.wait_for_close(0), kTimeout);
    ASSERT_EQ(conn.disconnect(), 0);
  }
  {
    // After the end of the replies the client reads the end of the dialogue, and
    // may still write before it closes; the wait discards that and sees the close.
    OpeningClient c(server);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.admit(), 0);
    ASSERT_EQ(c.wait(), 0);
    ASSERT_EQ(conn.write("none", 5), 0);
    ASSERT_EQ(conn.end_replies(), 0);
    ASSERT_EQ(c.client.read(buf, sizeof buf, &count), 0);
    EXPECT_STREQ(buf, "none");
    EXPECT_EQ(c.client.read(buf, sizeof buf, &count), kPipeNotConnected);
    ASSERT_EQ(c.client.write("thank you", 10), 0);
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      c.client.close();
    });
    EXPECT_EQ(conn.wait_for_close(5000), 0);
    closer.join();
    EXPECT_EQ(conn.wait_for_close(0), 0);  // closed: nothing more to wait for
    ASSERT_EQ(conn.disconnect(), 0);
  }
}

TEST_F(PipeTest, OpenCompletesOnlyWhenAdmitted) {
  PipeServer server;
  PipeConnection conn;
  ASSERT_EQ(server.create(), 0);
  {
    OpeningClient c(server);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(c.done);  // queued: still busy
    ASSERT_EQ(server.connect(&conn), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(c.done);  // taken, not admitted
    ASSERT_EQ(conn.admit(), 0);
    EXPECT_EQ(c.wait(), 0);
    conn.disconnect();
  }
  {
    // Ended without admission: the open fails.
    OpeningClient c(server);
    ASSERT_EQ(server.connect(&conn), 0);
    ASSERT_EQ(conn.disconnect(), 0);
    EXPECT_NE(c.wait(), 0);
  }
  {
    // A server that stops while the client waits in its queue: the open fails.
    OpeningClient c(server);
    std::this_thread::sleep_for(100ms);
    server.close();
    EXPECT_NE(c.wait(), 0);
  }
}

// A client that its server does not admit gives up after its open limit, and says
// why.
TEST_F(PipeTest, AnOpenGivesUpAfterItsLimit) {
  PipeServer server;
  ASSERT_EQ(server.create(), 0);
  PipeClient client;
  client.set_open_limit(200);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client.open(), kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_EQ(client.problem(), "The daemon at " + socket_path() +
                                  " did not take the connection within 200 ms; it is busy or "
                                  "stalled");
}

// A client that went without a word is skipped; one that wrote its message and
// went (an older client, which reads no answer) is served: its message waits.
TEST_F(PipeTest, ConnectSkipsClientsThatGaveUpAndServesOnesThatWroteAndWent) {
  PipeServer server;
  PipeConnection conn;
  ASSERT_EQ(server.create(), 0);
  ::close(raw_connect());
  const int went = raw_connect();
  ASSERT_EQ(send(went, "went", 5, 0), 5);
  ::close(went);
  ::close(raw_connect());
  char buf[81];
  std::size_t count = 0;
  ASSERT_EQ(server.connect(&conn), 0);
  conn.admit();  // nobody reads it
  ASSERT_EQ(conn.read(buf, sizeof buf, &count), 0);
  EXPECT_STREQ(buf, "went");
  conn.close();
  OpeningClient c(server);
  ASSERT_EQ(server.connect(&conn), 0);
  ASSERT_EQ(conn.admit(), 0);
  ASSERT_EQ(c.wait(), 0);
  ASSERT_EQ(c.client.write("live", 5), 0);
  ASSERT_EQ(conn.read(buf, sizeof buf, &count), 0);
  EXPECT_STREQ(buf, "live");
}

TEST_F(PipeTest, OneServerPerChannelAndStaleFilesReplaced) {
  std::string path, problem;
  ASSERT_EQ(pipe_path(&path, &problem), 0);
  leave_stale_socket();
  PipeServer first;
  ASSERT_EQ(first.create(), 0);
  PipeServer second;
  EXPECT_EQ(second.create(), EADDRINUSE);
  second.close();  // must not remove the first server's socket file
  EXPECT_TRUE(tavo2_test::file_exists(socket_path()));
  EXPECT_EQ(first.create(), EALREADY);

  // The first server's file was replaced behind its back: close() leaves the new one.
  unlink(socket_path().c_str());
  leave_stale_socket();
  first.close();
  EXPECT_TRUE(tavo2_test::file_exists(socket_path()));

  // Another kind of file in the socket's place is never removed.
  unlink(socket_path().c_str());
  tavo2_test::write_file(socket_path(), "keep");
  PipeServer third;
  EXPECT_EQ(third.create(), EEXIST);
  EXPECT_EQ(tavo2_test::read_file(socket_path()), "keep");
}

TEST_F(PipeTest, DescriptorsAreCloseOnExec) {
  auto open_fds = [] {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.')
        fds.insert(atoi(e->d_name));
    }
    fds.erase(dirfd(d));
    closedir(d);
    return fds;
  };
  const std::set<int> before = open_fds();
  PipeServer server;
  PipeConnection conn;
  ASSERT_EQ(server.create(), 0);
  OpeningClient c(server);
  ASSERT_EQ(server.connect(&conn), 0);
  ASSERT_EQ(conn.admit(), 0);
  ASSERT_EQ(c.wait(), 0);
  int checked = 0;
  for (int fd : open_fds()) {
    if (before.count(fd) != 0)
      continue;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
    ++checked;
  }
  EXPECT_EQ(checked, 4);  // lock file, listening socket, connection, client
}

}  // namespace
}  // namespace platform
