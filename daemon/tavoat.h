// The AT pipe server: a second thread that takes one-shot jobs from `at` and
// answers listing requests.
#ifndef TAVO2_DAEMON_TAVOAT_H_
#define TAVO2_DAEMON_TAVOAT_H_

#include "include/tavo2.h"
#include "platform/pipe.h"

namespace tavo2 {

/// The server end of the message channel. Never destroyed: the pipe thread may
/// still wait on it while the process ends.
extern platform::PipeServer& hpPipe;

/// How long the pipe thread waits, after its replies, for the client to close its
/// end, in milliseconds. A client that closes at once (as at does) is never made to
/// wait; one that stays connected costs at most this much. Tests shorten it.
extern unsigned pipe_close_wait_ms;

/// The time limit of each read and write of a dialogue, in milliseconds. A client
/// that stays silent or does not read its replies is dropped after it, with a log
/// message, and the next client is served. Tests shorten it.
extern unsigned pipe_time_limit_ms;

/// The pipe thread. Serves one client at a time: a listing request ("-l") is
/// answered from the AT list; any other text is appended to the schedule file as
/// one line and answered with kAnswerStored, or with the reason it is not in the
/// file. Only the daemon's own user is served. Runs until the process ends, unless
/// the channel fails; it then leaves its code in at_error and ends.
void tavo2at(void* unused);

/// Creates the channel; 0, or an error number after printing and logging why.
int open_pipe();

/// The exit routine of the channel: closes it and removes its socket file.
void atdie();

/// The listing line of one AT entry: date, time, type, priority and window words
/// in capitals, then path, program and arguments; cut to 80 characters.
void listing_line(const PROCESS& proc, char (&line)[kMessageSize]);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_TAVOAT_H_
