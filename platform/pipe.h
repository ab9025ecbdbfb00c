// The local message channel between the daemon and its clients, in place of the
// named pipe "\pipe\TAVO2AT": a Unix-domain socket of type SOCK_SEQPACKET, which
// keeps message boundaries, named TAVO2AT in the pipe directory:
//   $TAVO2_PIPE_DIR when set, else $XDG_RUNTIME_DIR/tavo2 when that is set, else
//   /tmp/tavo2-<uid>.
// The directory is created with mode 0700. One that belongs to another user, that
// others may write, or that is reached through a symbolic link (which another user
// could turn elsewhere) is refused, never used. The socket file gets mode 0600, and
// a lock file TAVO2AT.lock beside it, held while a server runs, keeps a second
// server from taking over the channel.
//
// The server takes its clients' connections one by one and may serve them side by
// side. A client's open succeeds only once the server has admitted its connection;
// until then the channel is busy and the open waits, without spinning (and at most
// as long as the client allows). A client talks only to a server that runs as its
// own user.
//
// After the open, every read and write of either end may have a time limit (see
// set_time_limit()), measured in real time by the host.
//
// Results keep the roles of the named-pipe services' codes:
//   0     success
//   109   kBrokenPipe: the connection was reset
//   157   kDiscarded
//   231   kPipeBusy
//   233   kPipeNotConnected: the other end has ended the dialogue (a read of no bytes)
//   234   kMoreData: a message longer than the reader's buffer (the rest is lost)
//   640   kTimeout: the time limit of a read or write ran out
// Any other non-zero result is the host's errno value.
#ifndef TAVO2_PLATFORM_PIPE_H_
#define TAVO2_PLATFORM_PIPE_H_

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kBrokenPipe = 109;
inline constexpr int kDiscarded = 157;
inline constexpr int kPipeBusy = 231;
inline constexpr int kPipeNotConnected = 233;
inline constexpr int kMoreData = 234;
inline constexpr int kTimeout = 640;

/// The host path of the channel, after making sure that its directory exists and is
/// safe (see above). Returns 0 with `*path` set, or an error number with
/// `*problem` saying what is wrong in words (one sentence, no line end).
int pipe_path(std::string* path, std::string* problem);

/// The directories in which a client looks for the channel, in the order
/// PipeClient::open() tries them.
std::vector<std::string> channel_dirs();

class PipeConnection;

/// The server end of the channel: the listening socket. Each client it takes is a
/// PipeConnection of its own, so that several dialogues may run side by side.
class PipeServer {
 public:
  PipeServer() = default;
  ~PipeServer();  // closes what is still open
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  /// Creates the channel. A socket file that no live server answers is replaced; one
  /// that a server still answers is never taken over (result EADDRINUSE). Returns 0
  /// or an error number.
  int create();

  /// Sets the time limit of each later read() and write() on a connection taken
  /// after this call, and of its admit(), in milliseconds; 0 (the default) means
  /// none. A call that runs out of time returns kTimeout and leaves the connection
  /// open for disconnect().
  void set_time_limit(unsigned ms) { time_limit_ms_ = ms; }

  /// Waits, blocking, for the next client and hands its connection to `*conn`
  /// (ending what `*conn` held first). The client's open does not complete yet: see
  /// PipeConnection::admit(). Clients that gave up while they waited (their end is
  /// already closed, nothing sent) are skipped, so a client interrupted in its wait
  /// never shows as a failure here; one that sent a message before it closed (an
  /// older client, which waits for no admission) is handed over, its message
  /// waiting. Safe while another thread serves earlier connections.
  int connect(PipeConnection* conn);

  /// Closes the channel and removes the socket file, if this server created it and
  /// it is still in its place. Connections already taken stay with their owners.
  /// Safe from any thread, also while another one waits in connect().
  void close();

 private:
  // Atomic so that an exit routine may close() the channel while the serving
  // thread still waits in connect(); the descriptor is closed once.
  std::atomic<int> listen_fd_{-1};
  unsigned time_limit_ms_ = 0;
  int lock_fd_ = -1;  // the lock file, held while the channel exists
  std::string path_;
  dev_t dev_ = 0;  // identity of the socket file this server created
  ino_t ino_ = 0;
};

/// One client's connection on the server's side. Owned by whoever serves it.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();  // drops a connection still open, as close() does
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  /// The user id of the connected client.
  uid_t peer_uid() const;

  /// Completes the connected client's open. A connection that is ended without
  /// admit() makes the client's open fail, and nothing it sent is read.
  /// kBrokenPipe when the client went away after connect() took it.
  int admit();

  /// Reads one message of at most `size` bytes into `buf`; `*count` gets its length.
  /// kPipeNotConnected when the client closed without (more) writing, kMoreData
  /// when the message is longer than `size`, kBrokenPipe on a reset.
  int read(void* buf, std::size_t size, std::size_t* count);

  /// Writes one message. Blocks while the client's side is full.
  int write(const void* buf, std::size_t size);

  /// Tells the client that no more replies follow: its reads then report
  /// kPipeNotConnected, while it may still write (and close) its end.
  int end_replies();

  /// Waits until the client has closed its end, discarding whatever it still
  /// writes, for at most `ms` milliseconds (0: only looks). Returns 0 when the
  /// client has closed (or is gone), kTimeout when it is still connected.
  int wait_for_close(unsigned ms);

  /// Ends the connection. Messages written before still reach the client, also
  /// when the client wrote more than the server read (what it did not read is
  /// discarded first). kPipeNotConnected when there is no connection.
  int disconnect();

  /// Drops the connection without the care of disconnect(): like a server that
  /// dies, the client may read a reset.
  void close();

 private:
  friend class PipeServer;
  int fd_ = -1;
};

/// The client end of the channel.
class PipeClient {
 public:
  PipeClient() = default;
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  /// Sets the time limit of each read() and write() after the open, in
  /// milliseconds; 0 (the default) means none. A call that runs out of time returns
  /// kTimeout.
  void set_time_limit(unsigned ms) { time_limit_ms_ = ms; }

  /// Sets how long open() waits for a busy server (its queue is full, or it has not
  /// admitted the connection yet), in milliseconds; 0 (the default) means without
  /// limit. An open that runs out of it returns kTimeout.
  void set_open_limit(unsigned ms) { open_limit_ms_ = ms; }

  /// Opens the channel, waiting while the server is busy (see set_open_limit()).
  /// Returns 0 once the server has admitted this client, or an error number (the
  /// channel does not exist, no server answers it, the server ended the connection
  /// without admitting it, the server runs as another user). Before it waits for
  /// the admission, and so before anything can be sent, the open checks the user
  /// id of the process that serves the socket (its peer credentials): a socket that
  /// another user serves is left at once (EACCES). The client never creates a
  /// pipe directory.
  ///
  /// Where: $TAVO2_PIPE_DIR when set; else, in this order, the server's default
  /// directory, the system service's directory /run/tavo2 when it belongs to the
  /// caller, and the user service's directory ($XDG_RUNTIME_DIR/tavo2, or
  /// /run/user/<uid>/tavo2 without XDG_RUNTIME_DIR). The first directory in which
  /// a server takes the connection is used, whatever happens to the open then.
  int open();

  /// Why the last open() failed, in words (one or more lines, without a line end
  /// after the last): the pipe directory was refused (it belongs to another user,
  /// others may write to it, it is a symbolic link or no directory), another user
  /// serves the socket, the server did not admit the connection in time, or no
  /// server answers in any of the directories tried (each named). Empty when the
  /// open succeeded.
  const std::string& problem() const { return problem_; }

  /// The socket of the last successful open.
  const std::string& path() const { return path_; }

  /// Writes one message.
  int write(const void* buf, std::size_t size);

  /// Reads one message of at most `size` bytes; results as PipeServer::read().
  int read(void* buf, std::size_t size, std::size_t* count);

  void close();

 private:
  int open_in(const std::string& path);

  int fd_ = -1;
  unsigned time_limit_ms_ = 0;
  unsigned open_limit_ms_ = 0;
  std::string problem_;
  std::string path_;
};

}  // namespace platform

#endif  // TAVO2_PLATFORM_PIPE_H_
