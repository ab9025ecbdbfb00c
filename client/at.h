// The at command: submits one-shot jobs to the daemon over its message channel, or
// lists the pending ones.
#ifndef TAVO2_CLIENT_AT_H_
#define TAVO2_CLIENT_AT_H_

namespace tavo2 {

/// Runs the at command with its command line; returns the exit status (0 or 1).
/// Everything it says goes to standard output.
int at_main(int argc, char** argv);

}  // namespace tavo2

#endif  // TAVO2_CLIENT_AT_H_
