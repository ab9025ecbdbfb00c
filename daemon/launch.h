// The job launcher.
#ifndef TAVO2_DAEMON_LAUNCH_H_
#define TAVO2_DAEMON_LAUNCH_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/joboutput.h"
#include "daemon/jobs.h"
#include "daemon/metrics.h"
#include "daemon/notify.h"
#include "daemon/running.h"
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
  /// Who is told of the jobs' ends (MAILTO, TAVO2_ON_FAILURE), as the daemon's
  /// environment says.
  NoticeSettings notices;
  /// Where the runs of periodic entries are noted from their start to their end
  /// (for the entries whose runs must not overlap), or null.
  RunningEntries* running = nullptr;
  /// The directory of the one-shot jobs' scripts and mail marks (kJobScriptsDir
  /// beside the schedule), or empty. A started one-shot job's script in it
  /// (own_script_name() in daemon/jobscript.h) is removed at the job's end.
  std::string jobs_dir;
};

/// What an entry's settings ask of its runs.
struct RunLimits {
  /// TAVO2_OVERLAP=skip: a start due while the entry's previous run still runs is
  /// skipped.
  bool skip_overlap = false;
  /// TAVO2_TIMEOUT: a run still going after this many seconds is ended with its
  /// process group (SIGTERM, then SIGKILL kKillGraceMs later); 0: no limit.
  int64_t timeout_s = 0;
};

/// The limits that the settings in force for the periodic entry `proc` set; none
/// for a one-shot entry.
RunLimits run_limits(const PROCESS& proc);

/// What the entry `proc` says of whom its ends are told, in place of the
/// daemon's settings: the MAILTO, MAILFROM and TAVO2_ON_FAILURE of the
/// environment lines above it, and, for a one-shot job submitted with
/// `tavo2-at -m` (a mail mark in `jobs_dir`), a mail of every end. nullopt: the
/// daemon's settings hold.
std::optional<NoticeSettings> entry_notices(const PROCESS& proc, const std::string& jobs_dir);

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
/// the start as due at `due`. A failed start's error gives the error number and
/// its text ("DosStartSession failed: 11 (Resource temporarily unavailable)"),
/// followed by `on_passing` when the failure is a passing one
/// (passing_failure()). When the job ends, notify_end() tells whom
/// `settings.notices` names, with what `entry_notices` (the entry's own settings,
/// or null) sets in their place. Returns 0 when the job started, or the error
/// number of the failed start (kStartRefused when it failed before the start
/// itself: its drive or directory).
///
/// With `settings.running`, the run of a periodic entry is noted there from its
/// start to its end. With `limits.timeout_s`, a run still going after that time is
/// told in a NOTE, gets SIGTERM with its whole process group and, what of the group
/// is left kKillGraceMs later, SIGKILL (all on the job watcher's thread, never the
/// caller's); its end line, record, metrics and notices say that it timed out,
/// and it counts as failed.
int launch_app(PROCESS* proc, const char* comspec, Log& out, const LaunchSettings& settings = {},
               const Due& due = {}, const std::string& on_passing = {},
               const NoticeSettings* entry_notices = nullptr, const RunLimits& limits = {});

/// Whether the start of the periodic entry `proc`, due at `due`, is skipped
/// because a run of the entry (settings.running, RunningEntries::running() with
/// `text_unique`) has not ended. When it is, prints and logs "NOTE: Skipped
/// <exec>  on <date stamp>: its run started on <date stamp> (pid N) still runs",
/// records the skipped start (skip_record()) and counts it (Metrics::skipped()).
bool skip_overlapping_start(const PROCESS& proc, const Due& due, Log& out,
                            const LaunchSettings& settings,
                            const std::function<bool()>& text_unique);

/// What launch_app() returns for a start that failed before the program's start
/// was tried.
inline constexpr int kStartRefused = -1;

/// True when a start that failed with `error` (launch_app()'s result) may
/// succeed a moment later: the host lacked processes, descriptors or memory
/// (EAGAIN, EMFILE, ENFILE, ENOMEM).
bool passing_failure(int error);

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
/// A run that reached its time limit of `timed_out_s` seconds (not 0) is an ERROR
/// that says so before its status: "...: timed out after 30 min, signal 15
/// (SIGTERM) after 30 min 00 s".
std::string job_end_line(const std::string& job, const std::string& comment,
                         const platform::SessionEnd& end, const platform::DATETIME& now,
                         int64_t timed_out_s = 0);

/// Prints and logs job_end_line() for the present moment on `out`, holding its
/// line; runs on the job watcher thread.
void report_job_end(const std::string& job, const std::string& comment,
                    const platform::SessionEnd& end, Log& out, int64_t timed_out_s = 0);

/// What starts the due entries of a tick.
class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Starts `proc`'s job, due at `due`, and completes the line the scheduler
  /// began, as launch_app() does (`on_passing` included); returns what it does.
  virtual int launch(PROCESS* proc, const Due& due, const std::string& on_passing = {}) = 0;
  /// Before the launch line of the periodic entry `proc` (of `jobs`), due at
  /// `due`: true when its start is skipped, as skip_overlapping_start() says
  /// (and reports).
  virtual bool skip(const PROCESS& proc, const Due& due, const JobLists& jobs) {
    (void)proc, (void)due, (void)jobs;
    return false;
  }
};

/// Starts jobs with launch_app().
class AppLauncher : public Launcher {
 public:
  /// `comspec`: the command interpreter for command files, or null; must outlive
  /// the launcher.
  AppLauncher(const char* comspec, Log& out) : comspec_(comspec), out_(out) {}
  /// Starts the job with the entry's own notice settings (entry_notices()).
  int launch(PROCESS* proc, const Due& due, const std::string& on_passing = {}) override;
  bool skip(const PROCESS& proc, const Due& due, const JobLists& jobs) override;

  /// Set at start-up, before the first start.
  LaunchSettings settings;

 private:
  const char* comspec_;
  Log& out_;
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
/// A line in cron's form runs as cron_start_words() says; an AT entry gets the
/// variables of the environment lines above the schedule's marker
/// (`texts->env`) in its environment.
void build_start_data(const PROCESS& proc, const char* interpreter, platform::STARTDATA* sdata);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_LAUNCH_H_
