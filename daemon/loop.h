// The scheduler loop: once a minute, reload the schedule file if it changed and
// start what is due.
#ifndef TAVO2_DAEMON_LOOP_H_
#define TAVO2_DAEMON_LOOP_H_

#include <atomic>
#include <cstdint>

#include "include/tavo2.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tavo2 {

/// The clock reading of the current pass (main thread only).
extern platform::DATETIME dt;

/// Status of the schedule file at its last reading, and at the last tick's query.
extern platform::FileStatus startstat;
extern platform::FileStatus newstat;

/// The pipe thread's status: 0, or the negative code it left when it failed.
extern std::atomic<int16_t> at_error;

/// Reads the schedule file into fresh lists under schedule_mutex, taking its
/// status into startstat first: a line appended while it reads is either read or
/// makes the next tick read the file again.
void read_schedule();

/// Prints and logs that no periodic entry is configured and ends the process with
/// code 2, unless a counter is above 0.
void check_something_to_do();

/// True when all five time lists of the periodic entry `proc` allow `now`.
bool is_due(const PROCESS& proc, const platform::DATETIME& now);

/// Starts every periodic entry due in the minute of dt, then every AT entry whose
/// date and time are now, and removes the started AT entries' lines afterwards.
void check_launch();

/// One tick: clock line, waiting log messages, reload on a change of the schedule
/// file, then check_launch().
void run_tick();

/// Prints and logs the pipe thread's failure `code` (negative).
void report_pipe_failure(int code);

/// Reads the clock every 10 seconds and runs a tick whenever the minute changes.
/// Never returns.
[[noreturn]] void scheduler_loop();

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LOOP_H_
