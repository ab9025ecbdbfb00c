// The job launcher.
#ifndef TAVO2_DAEMON_LAUNCH_H_
#define TAVO2_DAEMON_LAUNCH_H_

#include "include/tavo2.h"

namespace tavo2 {

/// The command interpreter for command files (COMSPEC), or null when it is not set.
extern const char* comspec;

/// Starts the job of `proc` without waiting for it and completes the console and
/// log line that the scheduler began.
void launch_app(PROCESS* proc);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LAUNCH_H_
