// The end of the process, its exit routines, threads, and programs run in the
// foreground.
#ifndef TAVO2_PLATFORM_PROCESS_H_
#define TAVO2_PLATFORM_PROCESS_H_

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

using ExitRoutine = void (*)();
using ExitRoutineWithArg = void (*)(void* arg);

/// Registers `routine` to run once at every end of the process that comes after
/// this call: exit_process(), a return from main(), and SIGINT, SIGTERM or SIGHUP.
/// Routines run in the order of registration, on the thread that ends the process,
/// never inside a signal handler.
///
/// The first registration takes over the three termination signals: from then on
/// they are blocked in every thread (threads started later inherit that) and the
/// registering thread serves them in sleep_ms(). After the routines a process ended
/// by a signal dies of that signal, so its parent sees the conventional status.
/// Before the first registration the signals keep their default action.
void add_exit_routine(ExitRoutine routine);

/// As above, for a routine that works on an object of its caller: `routine(arg)`
/// runs at the end of the process. `arg` must live until then.
void add_exit_routine(ExitRoutineWithArg routine, void* arg);

/// Ends the process with exit status `code` after running the registered routines
/// that have not started yet; never returns. Called while the routines run (a
/// routine asks for the end of the process itself), the routine that asked is
/// abandoned, the remaining ones run, and the process ends with the new code: no
/// routine ever starts twice. Standard output is flushed before the end.
[[noreturn]] void exit_process(int code);

/// The real user id of the process.
unsigned user_id();

/// The process's id.
unsigned process_id();

/// How many more descriptors the process may open under its limit (RLIMIT_NOFILE),
/// counted up to `enough`: a process with at least `enough` free gets `enough`.
int free_descriptors(int enough);

/// The login name of the process's real user, or its number when the user has no
/// entry in the user database.
std::string user_name();

/// True when the user database has a user of the login name `name`.
bool user_exists(const std::string& name);

/// The host's name, or "localhost" when it has none.
std::string host_name();

/// The id of the host's current boot: a text that stays the same until the
/// machine starts again, and differs after that (Linux's
/// /proc/sys/kernel/random/boot_id, without its line end); empty when the host
/// gives none.
std::string boot_id();

/// Starts `proc(arg)` on a new detached thread with a stack of at least
/// `stack_size` bytes (raised to what the C library and the sanitizers need).
/// The thread keeps the caller's blocked signals and blocks SIGCHLD as well: the
/// end of a started job (told by the job watcher, see session.h) never wakes it.
/// Returns a thread number greater than 0, or -1 when the thread cannot start.
int start_thread(void (*proc)(void*), void* arg, std::size_t stack_size);

/// Runs the program `argv[0]` (looked up in PATH unless the name holds a slash)
/// with the arguments `argv` in the directory `dir`, on this process's standard
/// input, output and error, and waits for its end: a program the user works with,
/// such as an editor. It starts with the default action of every signal and none
/// blocked. While it runs, SIGINT and SIGQUIT, which a terminal sends to both, do
/// not end this process (as with system()). Returns the program's exit status (0
/// to 255), 128 + N when signal N ended it, or -1 when it could not be started.
int run_and_wait(const std::vector<std::string>& argv, const std::string& dir);

/// While an object lives, SIGINT, SIGTERM and SIGHUP do not end the process: each is
/// noted, and ends a wait for input (console.h: read_input_line), so that the
/// holder removes what it made and ends by itself. One at a time, and not in a
/// process that registers exit routines (they take these signals over for good).
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();  ///< the former actions of the three signals again
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

  /// The last of the three signals that arrived since the object was made, or 0.
  int noted() const;
};

}  // namespace platform

#endif  // TAVO2_PLATFORM_PROCESS_H_
