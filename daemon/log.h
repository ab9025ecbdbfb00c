// The daemon's two channels: the console (standard output) and the optional log
// file, with the date forms that every message uses.
#ifndef TAVO2_DAEMON_LOG_H_
#define TAVO2_DAEMON_LOG_H_

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "include/tavo2.h"
#include "platform/clock.h"

namespace tavo2 {

using platform::DATETIME;
struct JobLists;

/// A log message that waits for the log file: at most 80 characters.
struct tagMSGSTANDBY {
  tagMSGSTANDBY* next;
  char message[81];
};
using MSGSTANDBY = tagMSGSTANDBY;

/// At most this many messages wait for a log file that cannot be opened; later
/// ones are dropped until the file can be written again (about 400 KiB).
inline constexpr int kMaxStandby = 4096;

/// A log message holds at most this many characters: a schedule line of the
/// longest kind quoted with its job's id fits, also after a refusal that shows a
/// field of it.
inline constexpr int kMaxLogMessage = 2 * (kMaxLine + 1) + 511;

/// The text that the log file gets of `message`: at most kMaxLogMessage
/// characters, a message cut short still ending its line when it ended one, and
/// every byte that is not printable text but the line end escaped as \xNN (see
/// append_safe in joboutput.h).
std::string log_text(std::string_view message);

/// How the console is written.
///   terminal: the clock line is rewritten in place (it ends with a carriage
///             return) and a progress line ("Launching ...") goes out piece by
///             piece as it grows.
///   plain:    for a journal or a file: whole lines only. No clock line; a
///             progress line goes out once it ends; box characters in plain
///             ASCII when the console is not UTF-8.
enum class ConsoleMode { terminal, plain };

/// The mode that the setting TAVO2_CONSOLE asks for: "terminal" or "plain"; when it
/// is unset (null) or empty, terminal if standard output is a terminal, plain
/// otherwise. Any other value counts as unset and clears `*valid`.
ConsoleMode choose_console_mode(const char* setting, bool stdout_is_terminal, bool* valid);

/// The console and the log file. Both threads of the daemon write through one Log;
/// the log file and its waiting messages are under a lock of the Log's own, which
/// is never held while another lock is taken.
class Log {
 public:
  /// `logname`: full host path of the log file; empty means that logging is off.
  /// `console`: where console messages go.
  explicit Log(std::string logname = {}, FILE* console = stdout);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  /// Names the log file (empty: logging off). Only while no other thread logs.
  void set_logname(std::string logname) { logname_ = std::move(logname); }
  const std::string& logname() const { return logname_; }

  /// Box characters go out as UTF-8 (true), or else as code page 850 bytes on a
  /// terminal and as plain ASCII (+ - |) in plain mode. Only while no other
  /// thread prints.
  void set_console_utf8(bool utf8) { console_utf8_ = utf8; }

  /// The console's mode (terminal by default). Only while no other thread prints.
  void set_console_mode(ConsoleMode mode) { console_mode_ = mode; }

  /// Appends one printf-style message to the log file, adding nothing of its own.
  /// Messages waiting on the standby list are written first, oldest first. When the
  /// file cannot be opened the message waits, cut to 80 characters; with logging
  /// off it is dropped. The text is log_text() of the message (cut at
  /// kMaxLogMessage characters, keeping its line end; bytes that are not text
  /// escaped). The log is written only when it is the daemon's own (see
  /// platform::append_own_file);
  /// the first open that fails after one that succeeded (or the first of all) says
  /// on the console why.
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Prints one printf-style message on the console.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Prints the message on the console and appends the same text to the log.
  void both(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// Writes out what the console holds.
  void flush_console();

  /// Prints `lines` (whole lines, each ended by a line feed) on the console and
  /// appends them to the log as they are, in one go, holding the line lock: they
  /// never split a line of the daemon's, and another thread's lines never split
  /// them. No cut at 299 characters; when the log file cannot be opened, each line
  /// waits, cut to 80 characters.
  void write_lines(std::string_view lines);

  /// The line lock, held by whoever writes a message in pieces that belong on one
  /// line (the scheduler, from "Launching" to "done!"), and by a thread whose
  /// message must not split such a line (the report of a job's end). What another
  /// thread prints on the console meanwhile does not wait for it: it is kept, and
  /// goes out when the hold ends, after the line.
  class LineHold {
   public:
    LineHold() = default;  ///< holds nothing
    ~LineHold() { unlock(); }
    LineHold(LineHold&& other) noexcept : log_(other.log_) { other.log_ = nullptr; }
    LineHold& operator=(LineHold&& other) noexcept;
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;
    /// Ends the hold (nothing when none is held).
    void unlock();

   private:
    friend class Log;
    explicit LineHold(Log* log);
    Log* log_ = nullptr;
  };
  LineHold hold_line() { return LineHold(this); }

  /// While a Gathering lives, what its thread prints and logs is held back and
  /// goes out when it ends: the console text in one piece under the line lock, the
  /// log messages with one opening of the log file, each as it was given. So a
  /// line that is written in pieces around some work (the scheduler's "Launching
  /// ... done!") reaches both whole, and another thread's line goes before or
  /// after it without waiting for that work. On a terminal the console is not held
  /// back, so that the line's first piece shows while the work runs: there the
  /// Gathering holds the line lock instead (see hold_line()). One at a time.
  class Gathering {
   public:
    ~Gathering() { log_->end_gathering(); }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

   private:
    friend class Log;
    explicit Gathering(Log* log);
    Log* log_;
    LineHold line_;  // on a terminal: the line lock
  };
  Gathering gather_line() { return Gathering(this); }
  /// Writes out what this thread's Gathering holds so far, and goes on gathering:
  /// the work that follows a line's last piece need not hold the line back.
  void write_gathered();

  /// Sends the console text written so far out now on a terminal, so that the
  /// first piece of a progress line shows while the work runs. In plain mode it
  /// does nothing: the line goes out whole when it ends.
  void flush_progress();

  /// Writes the waiting messages if the log file can be opened; otherwise leaves them.
  void flushlog();

  /// True while messages wait for the log file.
  bool log_waiting();

  /// The waiting messages, oldest first.
  std::vector<std::string> waiting_messages();

  /// Frees the waiting messages without writing them.
  void drop_waiting_messages();

  /// Prints a line drawn with box characters (written here in UTF-8), in the
  /// console's character set.
  void print_box(const char* utf8_line);

  /// Prints the clock line ("Tue  3.05.2024 09:07" and a carriage return) and
  /// flushes the console. In plain mode it prints nothing.
  void print_clock_line(const DATETIME& dt);

 private:
  void keep_waiting(const char* text);
  // Appends the waiting messages and then `text` to the log file with one opening
  // of it, and frees them. False when it cannot be opened: nothing is written or
  // freed, and the console says why, once. Caller holds mutex_.
  bool write_log(std::string_view text);
  // Writes `text` on the console, or holds it back for a gathering of this thread.
  void put_console(const char* text);
  bool gathering() const { return gatherer_.load() == std::this_thread::get_id(); }
  // Writes what other threads printed during a hold, and ends the hold.
  void release_line();
  void end_gathering();

  std::string logname_;
  FILE* console_;
  bool console_utf8_ = true;
  ConsoleMode console_mode_ = ConsoleMode::terminal;
  std::mutex mutex_;       // guards the standby list and the log file
  std::mutex line_mutex_;  // see hold_line(); taken before mutex_, never inside it
  std::atomic<std::thread::id> line_owner_{};  // the thread that holds line_mutex_
  // Console text of other threads that came during a hold; under deferred_mutex_,
  // which is taken after line_mutex_ or mutex_, and while it is held no other lock
  // is waited for (the line lock is only tried).
  std::mutex deferred_mutex_;
  std::string deferred_console_;
  MSGSTANDBY* stdbyHead = nullptr;
  MSGSTANDBY* thisStdby = nullptr;
  int standby_count_ = 0;
  bool log_refused_ = false;                 // the last open failed, and said so; under mutex_
  std::atomic<std::thread::id> gatherer_{};  // the thread of the living Gathering
  // What the gathering thread has printed and logged; only that thread uses them.
  std::string held_console_;
  std::vector<std::string> held_log_;
};

/// Prints the queue summary box of `jobs` and writes the summary to the log.
void display_queue(Log& out, const JobLists& jobs);

/// "Tue  3.05.2024 @ 09:07": weekday name, month, day, full year, hour, minute.
std::string date_stamp(const DATETIME& dt);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LOG_H_
