// The AT pipe server: a second thread that takes one-shot jobs from `at` and
// answers listing requests.
#ifndef TAVO2_DAEMON_TAVOAT_H_
#define TAVO2_DAEMON_TAVOAT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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
  /// `close_wait_ms`: how long the thread waits, after its replies, for the client
  /// to close its end. A client that closes at once (as at does) is never made to
  /// wait; one that stays connected costs at most this much.
  /// `time_limit_ms`: the limit of each read and write of a dialogue. A client that
  /// stays silent or does not read its replies is dropped after it, with a log
  /// message, and the next client is served.
  AtPipe(Store& store, Log& out, unsigned close_wait_ms = 5000, unsigned time_limit_ms = 5000)
      : store_(store),
        out_(out),
        pipe_close_wait_ms(close_wait_ms),
        pipe_time_limit_ms(time_limit_ms) {}
  AtPipe(const AtPipe&) = delete;
  AtPipe& operator=(const AtPipe&) = delete;

  /// Serves one client at a time: a listing request ("-l") is answered from the AT
  /// list; any other text is appended to the schedule file as one line and answered
  /// with kAnswerStored, or with the reason it is not in the file. Only the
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

  /// Called on the pipe thread once it has tried to open the channel (whether it
  /// opened or not). Set before the thread starts.
  std::function<void()> opened;

 private:
  enum class Next;
  Next check_pipe(int status, int16_t type);
  void fail(int16_t code);
  Next send_listing();
  std::string accept_line(const char* text);
  Next send_answer(const std::string& text);

  Store& store_;
  Log& out_;
  const unsigned pipe_close_wait_ms;
  const unsigned pipe_time_limit_ms;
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
