// The scripts of one-shot jobs read from standard input or a file: where the
// daemon keeps them, and how one is written there.
#ifndef TAVO2_DAEMON_JOBSCRIPT_H_
#define TAVO2_DAEMON_JOBSCRIPT_H_

#include <string>
#include <string_view>

namespace tavo2 {

/// The directory of the job scripts beside the schedule file `schedule` (an
/// absolute host path): its directory and kJobScriptsDir.
std::string job_scripts_dir(const std::string& schedule);

/// Writes the script `text` as the new file `name` (one name, no slash) in the
/// scripts directory `dir`, which is made owner-only (0700) when missing and
/// refused unless it is the daemon's user's alone; the file is owner-only (0600),
/// created under an unpredictable name and renamed into place, never written
/// through a link. Returns 0, or an error number with `*problem` saying why.
int write_job_script(const std::string& dir, const std::string& name, std::string_view text,
                     std::string* problem);

/// The name of the mail mark of the AT line `line` (as the schedule holds it,
/// without its line end): "mail." and a 64-bit hash of the line in hexadecimal.
/// The mark of a one-shot job submitted with `tavo2-at -m` stands in the scripts
/// directory while the job's line is in the schedule; it holds the line and a
/// line end, so that a mark names one line, and the line stays as any other.
std::string mail_mark_name(std::string_view line);

/// Writes the mail mark of `line` into the scripts directory `dir`, as
/// write_job_script() writes a script. Returns 0, or an error number with
/// `*problem` saying why.
int write_mail_mark(const std::string& dir, std::string_view line, std::string* problem);

/// True when the scripts directory `dir` holds the mail mark of `line`, read
/// through the door (a file of the daemon's user alone) and naming that line.
bool has_mail_mark(const std::string& dir, std::string_view line);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBSCRIPT_H_
