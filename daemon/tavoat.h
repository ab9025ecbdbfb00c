// The AT pipe server: a thread that takes the connections of `at` and serves each
// on a thread of its own: one-shot jobs to store, listings, removals.
#ifndef TAVO2_DAEMON_TAVOAT_H_
#define TAVO2_DAEMON_TAVOAT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "daemon/store.h"
#include "include/tavo2.h"
#include "platform/pipe.h"

namespace tavo2 {

class Log;

/// Why the pipe thread stopped serving: the code it leaves in AtPipe::at_error.
/// The numbers are those the daemon's messages show for a code it has no text for.
enum class PipeFailure : int16_t {
  kNone = 0,         ///< serving, or the failure has been reported
  kOpen = -1,        ///< the channel could not be created
  kConnect = -3,     ///< taking a client's connection failed
  kRead = -4,        ///< reading a client's message failed
  kWrite = -5,       ///< writing a reply failed
  kDisconnect = -6,  ///< ending a connection failed
};

/// The console and log text of `failure`, with its line end ("PIPE READ FAILED\n");
/// null for kNone and for a value that is none of the codes.
const char* pipe_failure_text(PipeFailure failure);

/// The pipe thread's service: the server end of the message channel and the
/// thread's status. It must outlive the threads, which may still wait on the
/// channel while the process ends: the daemon never destroys it.
class AtPipe {
 public:
  /// `close_wait_ms`: how long a dialogue waits, after its replies, for the client
  /// to close its end. A client that closes at once (as at does) is never made to
  /// wait; one that stays connected costs at most this much.
  /// `time_limit_ms`: the limit of each read and write of a dialogue. A client that
  /// stays silent or does not read its replies is dropped after it, with a log
  /// message.
  /// `max_dialogues`: how many clients are served side by side; more wait until
  /// one of them is done.
  AtPipe(Store& store, Log& out, unsigned close_wait_ms = 5000, unsigned time_limit_ms = 5000,
         unsigned max_dialogues = 64)
      : store_(store),
        out_(out),
        pipe_close_wait_ms(close_wait_ms),
        pipe_time_limit_ms(time_limit_ms),
        max_dialogues_(max_dialogues) {}
  AtPipe(const AtPipe&) = delete;
  AtPipe& operator=(const AtPipe&) = delete;

  /// Takes the clients' connections, one after the other, and serves each on a
  /// thread of its own, so that a stalled client holds up nobody else: the thread
  /// that takes a connection serves it, after starting the thread that takes the
  /// next. Only the
  /// daemon's own user is served. A dialogue: a listing request ("-l") is answered
  /// from the AT list; a request of the newer kind (see include/tavo2.h) is a
  /// submission, a long listing, a removal or a showing; any other text is a
  /// submission, answered with kAnswerStored and the job's id, or with the reason
  /// the line is not stored. Opens the channel first unless open_pipe() has. Runs
  /// on other threads until the process ends, unless the channel fails; a failure
  /// leaves its code in at_error. Returns once the first of those threads runs.
  void serve();

  /// Creates the channel; 0 (also when it is open already), or an error number
  /// after printing and logging why.
  int open_pipe();

  /// Writes beside the channel which schedule file this daemon serves
  /// (kScheduleNote); a failure is reported and ends nothing.
  void write_schedule_note();

  /// Closes the channel and removes its socket file. Safe from any thread.
  void close_pipe();

  /// Closes the channel, saying so on the console and in the log.
  void close_down();

  /// kNone while the channel is served; the code left when it failed. The main
  /// thread reports it and resets it.
  std::atomic<PipeFailure> at_error{PipeFailure::kNone};

  /// True while the channel is open.
  std::atomic<bool> serving{false};

 private:
  enum class Next;
  static void lead_thread(void* arg);
  // Takes connections until it has handed that on to another thread and served
  // the one it took, or until the channel is closed.
  void lead();
  Next check_pipe(platform::PipeConnection& conn, int status, PipeFailure type);
  void fail(PipeFailure code);
  void dialogue(platform::PipeConnection& conn);
  Next send_listing(platform::PipeConnection& conn);
  Next send_long_listing(platform::PipeConnection& conn);
  Next submit(platform::PipeConnection& conn, const std::string& text, bool long_form,
              bool mail = false);
  Next remove_or_show(platform::PipeConnection& conn, const std::string& ids, bool remove);
  Next take_script(platform::PipeConnection& conn, const std::string& words, bool mail);
  std::string stored_answer(uint32_t id, bool short_form) const;
  std::string store_script(const std::string& words, const std::string& script, uint32_t* id,
                           bool mail);
  Next send_text(platform::PipeConnection& conn, const std::string& text, bool short_form);

  Store& store_;
  Log& out_;
  const unsigned pipe_close_wait_ms;
  const unsigned pipe_time_limit_ms;
  const unsigned max_dialogues_;
  platform::PipeServer hpPipe;
  std::mutex close_mutex_;  // serialises opening and closing
  std::mutex dialogues_mutex_;
  std::condition_variable dialogue_ended_;
  unsigned dialogues_ = 0;            // served now; under dialogues_mutex_
  std::atomic<uint64_t> scripts_{0};  // scripts named since the start
};

/// The pipe thread's procedure: `pipe` is the AtPipe to serve.
void tavo2at(void* pipe);

/// The exit routine of the channel (`pipe`: the AtPipe): closes it and says so.
void atdie(void* pipe);

/// The listing line of one AT entry: date, time, type, priority and window words
/// in capitals, then path, program and arguments; cut to 80 characters.
void listing_line(const AtPROCESS& proc, char (&line)[kMessageSize]);

/// The long listing line of one AT entry (`at -L`), with its line end: the job's
/// id, its weekday, date (four-digit year) and time, a mark when it is not
/// simply pending ("started", "passed", or "never" for a date or time that is not
/// in the daemon's form, shown as written then), and the words of the job as its
/// line has them, separated by single blanks:
///   123456  Fri 2026-03-13 10:09  os2 bg wind /bin/true
///   654321  Thu 2026-03-12 04:25 passed  os2 bg wind report.sh --all
std::string long_listing_line(const AtPROCESS& proc, JobState state);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_TAVOAT_H_
