// Start-up and shutdown of the daemon.
#ifndef TAVO2_DAEMON_STARTUP_H_
#define TAVO2_DAEMON_STARTUP_H_

#include <string>

#include "daemon/filesystem.h"  // untrusted_place

namespace tavo2 {

/// The daemon's entry point: banner, paths, command line, first reading of the
/// schedule file, then the scheduler loop. Never returns.
[[noreturn]] void tavo2_main(int argc, char** argv);

/// The shutdown routine (`daemon`: the running daemon), run once at every end of
/// the process after start-up has registered it: removes started AT lines, frees
/// the lists, says goodbye.
void tavodie(void* daemon);

/// The start spacing from TAVO2_START_SPACING_MS's value (null or empty: not set,
/// the default): a whole number of milliseconds from 0 to 60000. Anything else
/// gives the default and a `*problem` text to warn about.
unsigned start_spacing_setting(const char* value, std::string* problem);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_STARTUP_H_
