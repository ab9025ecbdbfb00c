// The console: its character set, whether it is a terminal, and answers read
// from it.
#ifndef TAVO2_PLATFORM_CONSOLE_H_
#define TAVO2_PLATFORM_CONSOLE_H_

#include <string>

namespace platform {

/// True when the locale's character set (LC_ALL, LC_CTYPE or LANG) is UTF-8.
bool console_is_utf8();

/// True when standard output is a terminal (not a file, a pipe or a journal).
bool stdout_is_terminal();

/// Reads one line from standard input into `*line`, without its line end and cut
/// to its first 1024 bytes. Returns
/// false at the end of the input, on a read error, and when a signal noted by a
/// TerminationHold (process.h) interrupts the wait.
bool read_input_line(std::string* line);

}  // namespace platform

#endif  // TAVO2_PLATFORM_CONSOLE_H_
