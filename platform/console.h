// The console's character set.
#ifndef TAVO2_PLATFORM_CONSOLE_H_
#define TAVO2_PLATFORM_CONSOLE_H_

namespace platform {

/// True when the locale's character set (LC_ALL, LC_CTYPE or LANG) is UTF-8.
bool console_is_utf8();

}  // namespace platform

#endif  // TAVO2_PLATFORM_CONSOLE_H_
