// The daemon's two channels: the console (standard output) and the optional log
// file, with the date forms that every message uses.
#ifndef TAVO2_DAEMON_LOG_H_
#define TAVO2_DAEMON_LOG_H_

#include <string>

#include "platform/clock.h"

namespace tavo2 {

using platform::DATETIME;

/// A log message that waits for the log file: at most 80 characters.
struct tagMSGSTANDBY {
  tagMSGSTANDBY* next;
  char message[81];
};
using MSGSTANDBY = tagMSGSTANDBY;

/// At most this many messages wait for a log file that cannot be opened; later
/// ones are dropped until the file can be written again (about 400 KiB).
inline constexpr int kMaxStandby = 4096;

/// Full host path of the log file; empty means that logging is off. Set at
/// start-up, before any other thread runs, and never changed afterwards. Never
/// destroyed, like every name the pipe thread reads: that thread may still run
/// while the process ends.
extern std::string& logname;

/// Oldest and newest waiting message. Guarded by the log's own lock: read them only
/// in tests, while no other thread logs.
extern MSGSTANDBY* stdbyHead;
extern MSGSTANDBY* thisStdby;

/// Weekday names, 0 = Sunday.
extern const char* const days[7];

/// True when the console takes UTF-8: the box characters then go out as UTF-8,
/// otherwise as their code page 850 bytes on a terminal and as plain ASCII
/// (+ - |) in plain mode. Set at start-up.
extern bool console_utf8;

/// How the console is written.
///   terminal: the clock line is rewritten in place (it ends with a carriage
///             return) and a progress line ("Launching ...") goes out piece by
///             piece as it grows.
///   plain:    for a journal or a file: whole lines only. No clock line; a
///             progress line goes out once it ends.
enum class ConsoleMode { terminal, plain };

/// The console's mode. Set at start-up, before any other thread runs.
extern ConsoleMode console_mode;

/// The mode that the setting TAVO2_CONSOLE asks for: "terminal" or "plain"; when it
/// is unset (null) or empty, terminal if standard output is a terminal, plain
/// otherwise. Any other value counts as unset and clears `*valid`.
ConsoleMode choose_console_mode(const char* setting, bool stdout_is_terminal, bool* valid);

/// Sends the console text written so far out now on a terminal, so that the first
/// piece of a progress line shows while the work runs. In plain mode it does
/// nothing: the line goes out whole when it ends.
void flush_progress();

/// Appends one printf-style message to the log file, adding nothing of its own.
/// Messages waiting on the standby list are written first, oldest first. When the
/// file cannot be opened the message waits, cut to 80 characters; with logging off
/// it is dropped. A message longer than 299 characters is cut to 299. Safe to call
/// from any thread.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Writes the waiting messages if the log file can be opened; otherwise leaves them.
void flushlog();

/// True while messages wait for the log file.
bool log_waiting();

/// Frees the waiting messages without writing them (tests, and a fresh start).
void drop_waiting_messages();

/// Prints the queue summary box and writes the summary to the log.
void display_queue();

/// Prints a line drawn with box characters (written here in UTF-8), in the
/// console's character set.
void print_box(const char* utf8_line);

/// "Tue  3.05.2024 @ 09:07": weekday name, month, day, full year, hour, minute.
std::string date_stamp(const DATETIME& dt);

/// Prints the clock line ("Tue  3.05.2024 09:07" and a carriage return) and
/// flushes the console. In plain mode it prints nothing.
void print_clock_line(const DATETIME& dt);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LOG_H_
