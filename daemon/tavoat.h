// The AT pipe server: a second thread that takes one-shot jobs from `at` and
// answers listing requests.
#ifndef TAVO2_DAEMON_TAVOAT_H_
#define TAVO2_DAEMON_TAVOAT_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "include/tavo2.h"
#include "platform/pipe.h"

namespace tavo2 {

class Log;
class Store;

/// The pipe thread's service: the server end of the message channel and the
/// thread's status. It must outlive the thread, which may still wait on the
/// channel while the process ends: the daemon never destroys it.
class AtPipe {
 public:
  /// `pause_ms`: the pause after every connection: clients are served one at a
  /// time with this much room between them.
  AtPipe(Store& store, Log& out, unsigned pause_ms = 5000)
      : store_(store), out_(out), pipe_pause_ms(pause_ms) {}
  AtPipe(const AtPipe&) = delete;
  AtPipe& operator=(const AtPipe&) = delete;

  /// Serves one client at a time: a listing request ("-l") is answered from the AT
  /// list; any other text is appended to the schedule file as one line. Only the
  /// daemon's own user is served. Runs until the process ends, unless the channel
  /// fails; it then leaves its code in at_error and returns.
  void serve();

  /// Creates the channel; 0, or an error number after printing and logging why.
  int open_pipe();

  /// Closes the channel and removes its socket file. Safe from any thread.
  void close_pipe();

  /// Closes the channel, saying so on the console and in the log.
  void close_down();

  /// 0 while the thread serves; the negative code it left when it failed. The main
  /// thread reports it and resets it.
  std::atomic<int16_t> at_error{0};

 private:
  enum class Next;
  Next check_pipe(int status, int16_t type);
  void fail(int16_t code);
  Next send_listing();
  void accept_line(const char* text);

  Store& store_;
  Log& out_;
  const unsigned pipe_pause_ms;
  platform::PipeServer hpPipe;
  std::mutex close_mutex_;  // serialises the two closers: a failing thread and atdie
};

/// The pipe thread's procedure: `pipe` is the AtPipe to serve.
void tavo2at(void* pipe);

/// The exit routine of the channel (`pipe`: the AtPipe): closes it and says so.
void atdie(void* pipe);

/// The listing line of one AT entry: date, time, type, priority and window words
/// in capitals, then path, program and arguments; cut to 80 characters.
void listing_line(const PROCESS& proc, char (&line)[kMessageSize]);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_TAVOAT_H_
