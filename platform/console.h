// The console: its character set, and whether it is a terminal.
#ifndef TAVO2_PLATFORM_CONSOLE_H_
#define TAVO2_PLATFORM_CONSOLE_H_

namespace platform {

/// True when the locale's character set (LC_ALL, LC_CTYPE or LANG) is UTF-8.
bool console_is_utf8();

/// True when standard output is a terminal (not a file, a pipe or a journal).
bool stdout_is_terminal();

}  // namespace platform

#endif  // TAVO2_PLATFORM_CONSOLE_H_
