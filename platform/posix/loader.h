// Loading programs into new processes without waiting for each: the process is
// created sharing the caller's memory (no copy of its page tables), runs a few
// system calls on a stack of its own, and loads its program; the caller goes on
// at once. Processes begun back to back form a wave with one status pipe, which
// each holds open until its program is loaded; the caller learns the outcome of a
// whole wave with one wait, until the pipe's last writer has gone.
#ifndef TAVO2_PLATFORM_POSIX_LOADER_H_
#define TAVO2_PLATFORM_POSIX_LOADER_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "platform/session.h"

namespace platform {

/// What a new process does between its creation and its program.
struct LoadPlan {
  const char* image = nullptr;  ///< the program file
  char* const* argv = nullptr;  ///< its arguments, null-terminated
  char* const* envp = nullptr;  ///< its environment, null-terminated
  int output_fd = -1;           ///< becomes standard output and error; -1: left as they are
  bool new_session = false;     ///< the process leads a session of its own
};

/// Process creation in waves. Thread-safe.
///
/// A new process starts with every signal at its default action and none blocked,
/// standard input from /dev/null, standard output and error as the plan says, and
/// no other descriptor of the caller, in the caller's current directory; then it
/// loads its program. When anything of that fails, the error number is stored for
/// the caller and the process exits with status 127 without running anything.
class ProgramLoader {
 public:
  /// The processes of one wave: a begin() beyond them first waits for the wave.
  static constexpr int kWave = kSessionsInFlight;

  /// Creates the process of `plan`. Returns 0 and stores its process id, its pidfd
  /// (-1 when the host gave none) and the number of its wave; or returns the
  /// error number of the creation. `plan` (and all it points to) and `*failure`
  /// must stay as they are until wait() for that wave has returned; `*failure` is
  /// set to 0 here and to an error number when the process cannot load.
  int begin(const LoadPlan& plan, int* failure, pid_t* pid, int* pidfd, uint64_t* wave);

  /// Returns once every process of wave `wave` has loaded its program or failed
  /// to (and its failure is stored). At once for a wave that is over.
  void wait(uint64_t wave);

  /// What the new process of a wave's place reads: its plan, the wave's status
  /// pipe and its place, by which it reports a failure.
  struct Child {
    const LoadPlan* plan = nullptr;
    int status_fd = -1;
    int index = 0;
  };

 private:
  // Ends the open wave: waits for the last of its processes and stores the
  // failures they reported. The caller holds the mutex.
  void close_wave();
  // Opens a wave: its status pipe. Returns 0 or an error number. The caller
  // holds the mutex.
  int open_wave();

  std::mutex mutex_;
  char* stacks_ = nullptr;  // kWave stacks of kStack bytes, mapped at the first begin()
  int status_read_ = -1;    // the open wave's status pipe
  int status_write_ = -1;
  int in_wave_ = 0;    // processes begun in the open wave
  uint64_t wave_ = 1;  // the number of the open (or next) wave
  std::array<Child, kWave> children_{};
  std::array<int*, kWave> failures_{};
  bool pidfds_ = true;  // false once the host has refused CLONE_PIDFD
};

/// The process's loader (never destroyed: a wave may be open as the process ends).
ProgramLoader& program_loader();

}  // namespace platform

#endif  // TAVO2_PLATFORM_POSIX_LOADER_H_
