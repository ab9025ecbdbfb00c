// The job launcher.
#ifndef TAVO2_DAEMON_LAUNCH_H_
#define TAVO2_DAEMON_LAUNCH_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/joboutput.h"
#include "daemon/metrics.h"
#include "daemon/runs.h"
#include "include/tavo2.h"
#include "platform/clock.h"
#include "platform/session.h"

namespace tavo2 {

class Log;

/// The interpreter that runs command-file jobs when COMSPEC is not set.
inline constexpr char kDefaultInterpreter[] = "/bin/sh";

/// How the daemon starts every job.
struct LaunchSettings {
  /// Where the jobs' standard output and error go (TAVO2_JOB_OUTPUT).
  JobOutputMode output = JobOutputMode::kLog;
  /// Where each start and each end is recorded, or null.
  RunRecords* records = nullptr;
  /// Where each start and each end is counted for the metrics file, or null.
  Metrics* metrics = nullptr;
};

/// Starts the job of `proc` without waiting for it and completes on `out` the
/// console and log line that the scheduler began: "done!" (and, for an entry with a comment,
/// an empty line in the log), or the error of the step that failed. The job starts
/// in its own drive and directory; the daemon's are put back before the return.
/// Stores the job's session and process identifiers in `sid` and `pid`.
/// `comspec`: the command interpreter for command files (COMSPEC), or null.
/// With JobOutputMode::kLog the job's output comes on `out` as OutputLines make it,
/// attributed to the job. When the job ends, report_job_end() says how on `out`,
/// which must outlive the job. The caller holds `out.hold_line()` from the start
/// of the line, so that the end of a quick job follows "done!". With
/// `settings.records`, the start (or the failed start) and the end are recorded,
/// the start as due at `due`.
void launch_app(PROCESS* proc, const char* comspec, Log& out, const LaunchSettings& settings = {},
                const Due& due = {});

/// A run time: tenths of a second below a minute ("12.3 s"), whole seconds above
/// ("12 min 03 s", "1 h 02 min 05 s").
std::string run_time(double seconds);

/// At most this much of a job's command and arguments stands in its end line: with
/// the longest comment the whole line stays within the 299 characters of a log
/// message.
inline constexpr std::size_t kEndLineJob = 90;

/// The line that tells how a job ended, `now`: the job's command and arguments
/// (cut to kEndLineJob characters, the last three "..."), its process id and
/// comment, its exit status or signal, and its run time. A job that ends with a
/// status other than 0 or by a signal is an ERROR; one that could not run (exit
/// status 126 or 127, which the command interpreter and the program loader give
/// for a command that cannot be executed or found) says so.
std::string job_end_line(const std::string& job, const std::string& comment,
                         const platform::SessionEnd& end, const platform::DATETIME& now);

/// Prints and logs job_end_line() for the present moment on `out`, holding its
/// line; runs on the job watcher thread.
void report_job_end(const std::string& job, const std::string& comment,
                    const platform::SessionEnd& end, Log& out);

/// The run of a started job, shared by its start and the watcher's calls for its
/// output and its end (defined in launch.cc).
struct JobRun;

/// A start of launch_app() between its two halves: begin_launch() starts the
/// program and tells nothing; finish_launch() learns whether the program loaded
/// and completes the line. A job's output and end that come before its line wait
/// for it.
struct BegunLaunch {
  PROCESS* proc = nullptr;
  RunStart start;
  std::string error;  ///< why the job's place could not be entered, or empty
  int rc = 0;         ///< the error number of a start that failed at once, or 0
  std::shared_ptr<JobRun> run;
  platform::PendingStart pending;  ///< destroyed first: a start is never left hanging
};

/// The first half of launch_app(): enters the job's place, begins the start of
/// its program (see platform::begin_session()) and puts the daemon's place back.
/// Writes nothing on `out`.
BegunLaunch begin_launch(PROCESS* proc, const char* comspec, Log& out,
                         const LaunchSettings& settings, const Due& due);

/// The second half of launch_app(): waits until the program of `begun` has loaded
/// (or failed to), then completes the line and records the start as launch_app()
/// does.
void finish_launch(BegunLaunch& begun, Log& out, const LaunchSettings& settings);

/// What starts the due entries of a tick.
class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Starts `proc`'s job, due at `due`, and completes the line the scheduler
  /// began, as launch_app() does.
  virtual void launch(PROCESS* proc, const Due& due) = 0;
  /// Begins the start of `proc`'s job ahead of its launch() call, which then only
  /// waits for it and completes the line: the programs of starts begun back to
  /// back load together, and launch() waits once for all of them. A launch()
  /// without a begin() starts the job itself; a begun start whose launch() never
  /// comes is finished, untold, when the launcher is destroyed. By default begins
  /// nothing.
  virtual void begin(PROCESS* proc, const Due& due) {
    (void)proc;
    (void)due;
  }
};

/// Starts jobs with launch_app().
class AppLauncher : public Launcher {
 public:
  /// `comspec`: the command interpreter for command files, or null; must outlive
  /// the launcher.
  AppLauncher(const char* comspec, Log& out) : comspec_(comspec), out_(out) {}
  void launch(PROCESS* proc, const Due& due) override;
  void begin(PROCESS* proc, const Due& due) override;

  /// Set at start-up, before the first start.
  LaunchSettings settings;

 private:
  const char* comspec_;
  Log& out_;
  std::deque<BegunLaunch> begun_;  // begun, not yet launched, in the order begun
};

/// `word` as the shell takes it: as it stands when it holds only letters, digits
/// and "_./+-,:@%=", else in single quotes.
std::string shell_word(const std::string& word);

/// Where and how launch_app() would start the job of `proc`.
struct StartPlan {
  std::string dir;  ///< the host directory the job starts in
  /// The program's host name as the start finds it from `dir` (relative to it or
  /// absolute), or empty when it names no file there and so is looked up on PATH.
  std::string program;
  /// The program's arguments, the first being its own name, as the start hands
  /// them on when no session wrapper is set.
  std::vector<std::string> argv;
};

/// Tells how launch_app() would start the job of `proc`, without starting it: makes
/// the job's drive and directory current the same way, reads the start parameters
/// of build_start_data() there, and puts the caller's drive and directory back.
/// Returns false, with the error of launch_app()'s launch line in `*error`
/// ("DosChdir failed: 2 (path: \\x)"), when the job's drive or directory cannot be
/// entered.
bool plan_start(const PROCESS& proc, const char* comspec, StartPlan* plan, std::string* error);

/// Fills the start parameters of `proc`'s job. A command-file job runs as
/// `interpreter` (`comspec`, or kDefaultInterpreter when it is null) called the
/// POSIX way: "-c" and one command text, the command, a blank and the arguments.
/// The command word becomes the host name of the file it names when that file is
/// in the current directory (a shell searches PATH only), quoted for the shell
/// when it needs it. Any other job runs `exec` with `opts` split at its blanks.
void build_start_data(const PROCESS& proc, const char* interpreter, platform::STARTDATA* sdata);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LAUNCH_H_
