// Running the real programs in a scratch directory against a chosen clock.
//
// A program runs under libfaketime: its clock starts at the chosen local time
// (TZ=UTC) and runs `speed` times faster, and so do its pauses, so that a minute
// of the daemon passes in 60/speed seconds.
#ifndef TAVO2_TESTS_E2E_UTIL_H_
#define TAVO2_TESTS_E2E_UTIL_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavo2_test {

/// The programs under test, and libfaketime.
extern const char* const kTavo2Binary;
extern const char* const kAtBinary;
extern const char* const kFaketimeLib;

struct RunOptions {
  std::string dir;                              ///< working directory
  std::vector<std::string> args = {};           ///< arguments after the program name
  std::string start = "2026-03-13 10:07:20";    ///< local time (UTC) at start; empty: real time
  int speed = 60;                               ///< clock speed-up
  std::map<std::string, std::string> env = {};  ///< added to (or replacing) the environment
  std::vector<std::string> unset_env = {};      ///< removed from the environment
  std::string input = {};                       ///< the standard input, then its end
};

/// A running program whose standard output (and error) goes to a file. It is
/// killed at the end of the test at the latest (end_all_programs()), and when the
/// test program dies. An ended program stays unreaped until the end of the test,
/// so its pid, and the names of its faked clock, stay its own until then.
class Process {
 public:
  Process(const std::string& binary, const RunOptions& options);
  ~Process();  // kills the program if it still runs, and waits for its end
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Everything the program has printed so far.
  std::string output() const;

  /// The file that receives what the program prints (in the run's directory).
  const std::string& output_path() const { return out_path_; }

  /// Waits until the output holds `text` (true) or `seconds` of real time pass.
  bool wait_for_output(const std::string& text, double seconds = 20) const;

  /// Waits until `path` holds `text` (true) or `seconds` pass.
  static bool wait_for_file(const std::string& path, const std::string& text, double seconds = 20);

  /// Sends `sig`.
  void signal(int sig) const;

  /// Waits up to `seconds` for the end; returns the wait status, or -1 on time-out
  /// and once the end has been returned.
  int wait(double seconds = 20);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  bool ended_ = false;
};

/// Kills every program the test started and every program those left behind
/// that still runs, removes the names of their faked clocks from /dev/shm and
/// reaps them. Runs at the end of every test; a test may call it to see that
/// nothing is left.
void end_all_programs();

/// How many times `part` stands in `text`.
int count(const std::string& text, const std::string& part);

/// The exit code in wait status `status`, or -1 when the program did not exit.
int exit_code(int status);

/// Runs `binary` to its end (at most `seconds`) and returns its wait status; its
/// output goes to `*output`.
int run_to_end(const std::string& binary, const RunOptions& options, std::string* output,
               double seconds = 20);

}  // namespace tavo2_test

#endif  // TAVO2_TESTS_E2E_UTIL_H_
