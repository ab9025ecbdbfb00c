// Exporting a schedule to another scheduler (systemd timers, Kubernetes
// CronJobs): what both exports share. An entry is exported only when its meaning
// can be stated exactly in the target: the minutes at which it starts, its
// command and its working directory, all taken from the daemon's own code. What
// the target does differently at changes of the clock is stated per entry.
#ifndef TAVO2_CHECK_EXPORT_H_
#define TAVO2_CHECK_EXPORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check/preview.h"
#include "check/schedule.h"

namespace tavo2::check {

/// One file of an export.
struct ExportFile {
  std::string name;  ///< a single name, in the export directory
  std::string text;
  bool executable = false;
};

/// What an export makes of a schedule.
struct Export {
  std::vector<ExportFile> files;
  /// Console lines in the order of the schedule's lines, each with its line end:
  /// refusals ("ERROR: ..."), guards and differences ("WARNING: ...").
  std::vector<std::string> messages;
  int exported = 0;  ///< entries exported, guarded ones included
  int refused = 0;   ///< entries not exported
  int guarded = 0;   ///< entries exported with a date test in their command
};

/// What every export needs besides the schedule.
struct ExportSetting {
  std::string zone_name;          ///< the daemon's time zone in the zone database
  Zone* zone = nullptr;           ///< its offsets
  int64_t now = 0;                ///< the present; changes of the clock count from here
  const char* comspec = nullptr;  ///< COMSPEC, or null
  std::string schedule_file;      ///< the schedule's full name, for the comments
};

/// `setting` for `entry`: with the time zone its time fields are read in, its own
/// (CRON_TZ, whose offsets `*own` then holds) or the daemon's.
ExportSetting entry_setting(const Entry& entry, const ExportSetting& setting,
                            std::unique_ptr<Zone>* own);

/// How the daemon starts an entry's job, in host terms.
struct JobCommand {
  std::string dir;                ///< the absolute working directory
  std::string program;            ///< the absolute name of the program file
  std::vector<std::string> argv;  ///< its name as passed (argv[0]) and its arguments
  /// A line in cron's form: the variables the job gets ("NAME=value", each name
  /// once) and its standard input (empty: none). Empty for any other entry.
  std::vector<std::string> env;
  std::string input;
};

/// Reads how the daemon would start `entry` (plan_start(), the launcher's own
/// steps; for a line in cron's form, cron_start(): SHELL -c COMMAND in HOME, with
/// its variables and input) and names the program absolutely. Returns false, with
/// the reason in `*why`, when that cannot be stated exactly: the job's drive or
/// directory cannot be entered; the command names a drive without a directory
/// (it runs in that drive's current directory, which earlier jobs move); the
/// program names no file from the job's directory (it is looked up on PATH, the
/// daemon's at its start); a line in cron's form whose HOME or SHELL is not an
/// absolute name; or a name, word, variable or input is not valid UTF-8.
bool job_command(const Entry& entry, const char* comspec, JobCommand* command, std::string* why);

/// The name of an entry's units or CronJob: "tavo2-", its line number, and a dash
/// with the lower-case letters and digits of its program's name (without
/// directory) and arguments (of a line in cron's form: its command, the first
/// word without directory), any other run of characters one dash, at most 52
/// characters in all. The same line and command give the same name.
std::string export_name(const Entry& entry);

/// The values `lo` to `hi` that `bits` allows (bit v for value v) as a list: "*"
/// when it allows all of them, else each value as `text` writes it, three or more
/// in a row as a range (first, `range`, last), joined by ",".
std::string value_list(uint64_t bits, int lo, int hi, const char* range,
                       const std::function<std::string(int)>& text);

/// True when `text` is valid UTF-8 (no overlong form, no surrogate).
bool valid_utf8(std::string_view text);

/// `text` for a comment line: invalid UTF-8 bytes and control characters other
/// than the tab become "?".
std::string comment_text(std::string_view text);

/// The session words of an entry as the reader took them ("OS2 BG WIND",
/// "PM FG FULL-").
std::string session_words(const PROCESS& proc);

/// The one warning that the session words `words` are dropped, as `target`
/// ("systemd") starts every job alike; with its line end.
std::string dropped_words_warning(const std::string& target, const std::set<std::string>& words);

/// What the other scheduler does at a change of the clock, for the notes.
enum class Target {
  kSystemd,     ///< each local minute that exists starts once, at its first
                ///< occurrence; a minute the clock skips does not start
  kKubernetes,  ///< the CronJob controller's own rule
};

/// Notes on the changes of the clock in the coming years that touch `entry`
/// (one for the first change forward and one for the first change back at which
/// the entry is due in local time that the change skips or repeats): the local
/// time, and how the daemon's starts (from the preview, so the daemon's own rule)
/// and the target's differ. For systemd only changes at which the starts differ
/// get a note. Each note is one line without a line end.
std::vector<std::string> clock_notes(const Entry& entry, const ExportSetting& setting,
                                     Target target);

/// Years from the present in which clock_notes() looks for changes of the clock:
/// every pattern of weekdays and leap years comes round in 28 years.
inline constexpr int kClockNoteYears = 28;

/// "ERROR: Not exported: <why> on line N of TAVO2.DAT" (with " (AT section)"
/// for an AT entry) and a line end; likewise "WARNING: <what> ...".
std::string refusal(const Entry& entry, const std::string& why);
std::string warning(const Entry& entry, const std::string& what);

struct Options;

/// The whole of --export: exports `schedule` (read from the file `path`, its
/// refusals already printed: `refused_lines` tells whether there were any) to the
/// target and the directory `options` name, prints the messages and a line of counts, and
/// writes the files. Returns the exit code: 0 when every entry was exported
/// exactly, 1 when a line or an entry was refused or guarded, or nothing could
/// be written.
int run_export(const Schedule& schedule, const std::string& path, const Options& options,
               Zone& zone, int64_t now, bool refused_lines);

/// Writes `files` into the directory `dir`, which is created when it does not
/// exist; nothing is written anywhere else. Returns false with the reason in
/// `*error` at the first failure.
bool write_export(const std::string& dir, const std::vector<ExportFile>& files, std::string* error);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_EXPORT_H_
