// Start-up and shutdown of the daemon.
#ifndef TAVO2_DAEMON_STARTUP_H_
#define TAVO2_DAEMON_STARTUP_H_

namespace tavo2 {

/// The daemon's entry point: banner, paths, command line, first reading of the
/// schedule file, then the scheduler loop. Never returns.
[[noreturn]] void tavo2_main(int argc, char** argv);

/// The shutdown routine, run once at every end of the process after start-up has
/// registered it: removes started AT lines, frees the lists, says goodbye.
void tavodie();

}  // namespace tavo2

#endif  // TAVO2_DAEMON_STARTUP_H_
