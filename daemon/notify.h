// Telling someone of a job's end: a mail of its output or failure to the
// addresses of MAILTO, sent through sendmail, and a command run after each failed
// run (TAVO2_ON_FAILURE), with the facts of the run in its environment.
#ifndef TAVO2_DAEMON_NOTIFY_H_
#define TAVO2_DAEMON_NOTIFY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/session.h"

namespace tavo2 {

class Log;

/// The mailer used when SENDMAIL is not set.
inline constexpr char kDefaultSendmail[] = "/usr/sbin/sendmail";

/// The variables whose values a mail shows in its X-Tavo2-Env headers, when set:
/// what a job's command runs with.
inline constexpr const char* kMailEnvNames[] = {"SHELL", "HOME", "PATH", "LOGNAME", "COMSPEC"};

/// Who is told of a job's ends, and how. The daemon takes them from its
/// environment; an entry may bring its own MAILTO and TAVO2_ON_FAILURE
/// (with_entry()).
struct NoticeSettings {
  /// MAILTO: the addresses mailed, as the To header holds them. Unset, or set
  /// but empty: no mail.
  std::optional<std::string> mailto;
  /// MAILFROM: the sender; empty: the daemon's user.
  std::string mailfrom;
  /// SENDMAIL: the mailer, started as `sendmail -i -t` with the message on its
  /// standard input.
  std::string sendmail = kDefaultSendmail;
  /// TAVO2_ON_FAILURE: the command run by the shell after each failed run; unset
  /// or empty: none.
  std::optional<std::string> on_failure;
  /// "NAME=value" of kMailEnvNames that are set, for the X-Tavo2-Env headers; an
  /// entry's: those its job gets in place of the daemon's (a line in cron's form).
  std::vector<std::string> env;
  /// Every end is mailed, also that of a run that wrote nothing and succeeded (a
  /// one-shot job submitted with `tavo2-at -m`).
  bool always = false;

  bool mails() const { return mailto.has_value() && !mailto->empty(); }
  bool hooks() const { return on_failure.has_value() && !on_failure->empty(); }
};

/// The settings that `lookup` (a name to its value, or null when unset) gives.
NoticeSettings notice_settings(const std::function<const char*(const char*)>& lookup);

/// The variables of an entry's environment lines that say whom its ends are told.
inline constexpr const char* kEntryNoticeNames[] = {"MAILTO", "MAILFROM", "TAVO2_ON_FAILURE"};

/// The MAILTO, MAILFROM and TAVO2_ON_FAILURE of an entry's environment lines
/// (`env`: "NAME=value" texts ending in a null, or null); nullopt when it sets
/// none of them.
std::optional<NoticeSettings> entry_notice_settings(const char* const* env);

/// `daemon` with the MAILTO, MAILFROM and TAVO2_ON_FAILURE that `entry` sets (an
/// entry's environment lines) in place of the daemon's; `entry` null: `daemon` as
/// it is. An entry that wants `always` gets it, mailed to MAILTO when that names
/// someone, else to `user` (the daemon's user, who submitted the job).
NoticeSettings with_entry(const NoticeSettings& daemon, const NoticeSettings* entry,
                          const std::string& user = std::string());

/// A run's output as a mail and a failure hook get it: the bytes as written, up
/// to `kept` bytes, cut at the end of the last line that fits; then, when more
/// came, the note "... <count> more output not kept".
class KeptOutput {
 public:
  explicit KeptOutput(std::size_t kept);
  void take(std::string_view piece);
  /// What was kept, ending with a line feed, and the note.
  std::string text() const;
  uint64_t bytes() const { return total_; }

 private:
  std::size_t kept_;
  std::string text_;
  uint64_t total_ = 0;
  bool full_ = false;
};

/// What a notice tells of one run.
struct RunFacts {
  std::string command;  ///< the command and its arguments
  std::string name;     ///< the job's name (job_name())
  std::string entry;    ///< the schedule line's text
  int line = 0;         ///< its number
  std::string id;       ///< a one-shot job's id, or empty
  platform::SessionEnd end;
  std::string output;       ///< KeptOutput::text(), or empty
  std::string start_error;  ///< why the job could not start ("DosStartSession failed: 2"), or empty
  /// Not 0: the run reached its time limit of this many seconds and was ended.
  int64_t timed_out_s = 0;
};

/// True for a run that exited with a status other than 0 or was ended by a signal.
bool run_failed(const platform::SessionEnd& end);

/// True for a run that could not start, that failed (run_failed()) or that
/// reached its time limit (whatever its status then).
bool run_failed(const RunFacts& facts);

/// "exit status 3", "signal 9 (SIGKILL)".
std::string end_status(const platform::SessionEnd& end);

/// end_status() of the run ("timed out after 30 min, signal 15 (SIGTERM)" for
/// one that reached its time limit), or "could not start: <error>".
std::string run_status(const RunFacts& facts);

/// True when `settings` mail the run of `facts`: MAILTO names someone and the
/// job wrote something, failed or could not start, or every end is wanted.
bool mail_wanted(const NoticeSettings& settings, const RunFacts& facts);

/// The mail of a run, as sendmail -t reads it: the headers (From, To, a Subject of
/// the form "Tavo2 <user@host> command", the content type, X-Tavo2-Env of each of
/// `settings.env`, X-Tavo2-Line, X-Tavo2-Job-Id, X-Tavo2-Status), an empty line,
/// the output, and the facts: the line, how the run ended and how long it took.
/// `user` and `host` are the daemon's user and host. Control characters in header
/// values are blanks, so no value can add a header.
std::string mail_message(const NoticeSettings& settings, const RunFacts& facts,
                         const std::string& user, const std::string& host);

/// The environment a failure hook gets beside the daemon's: TAVO2_JOB_NAME,
/// TAVO2_JOB_LINE (the line number), TAVO2_JOB_ENTRY (its text), TAVO2_JOB_COMMAND,
/// TAVO2_JOB_ID, TAVO2_JOB_EXIT (empty after a signal or a failed start),
/// TAVO2_JOB_SIGNAL (its name, "KILL", or empty), TAVO2_JOB_ERROR (why it could not
/// start, "timed out after 30 min" for a run ended for its time limit, or empty),
/// TAVO2_JOB_DURATION (seconds, one decimal) and
/// TAVO2_JOB_OUTPUT_FILE (`output_file`).
std::vector<std::string> hook_environment(const RunFacts& facts, const std::string& output_file);

/// Sends what `settings` ask for after the run of `facts` has ended (or could not
/// start): the mail, then the failure hook, each through start_session() without waiting for it.
/// Their own ends (a mailer or hook that fails or cannot start) are ERROR lines
/// on `out`; their output goes to `out` too. Runs on the job watcher thread.
void notify_end(const NoticeSettings& settings, const RunFacts& facts, Log& out);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_NOTIFY_H_
