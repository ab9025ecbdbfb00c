// The scripts of one-shot jobs read from standard input or a file: where the
// daemon keeps them, and how one is written there.
#ifndef TAVO2_DAEMON_JOBSCRIPT_H_
#define TAVO2_DAEMON_JOBSCRIPT_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavo2 {

/// The directory of the job scripts beside the schedule file `schedule` (an
/// absolute host path): its directory and kJobScriptsDir.
std::string job_scripts_dir(const std::string& schedule);

/// Writes the script `text` as the new file `name` (one name, no slash) in the
/// scripts directory `dir`, which is made owner-only (0700) when missing and
/// refused unless it is the daemon's user's alone; the file is owner-only (0600),
/// created under `name` (EEXIST when that stands there), never written through a
/// link, and flushed to the disk with its name before this returns. A `dir` whose
/// name holds a blank is refused (EINVAL): the job's line, whose words are split at
/// blanks, could not name the script. Returns 0, or an error number with
/// `*problem` saying why.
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

/// True when `name` is one the daemon or tavo2-at gives a file of the scripts
/// directory: a script ("SECONDS-N", or "SECONDS-atPID-N" when tavo2-at wrote it
/// with the daemon stopped) or a mail mark ("mail." and 16 hexadecimal digits).
bool is_job_file_name(std::string_view name);

/// The name, in the scripts directory `dir`, of the script that the AT line
/// `line` runs (script_of_line()), when the script stands in `dir` itself under a
/// name the daemon gives (is_job_file_name()); empty otherwise. Only such a file
/// is ever removed for a line: a line written by hand cannot name another.
std::string own_script_name(std::string_view line, const std::string& dir);

/// The names among `names` (files of the scripts directory) that are job files
/// (is_job_file_name) no line of the schedule text `schedule` needs: no line runs
/// the script of that name, none has that mail mark. What a line names is kept
/// whatever the line's form, so that nothing a line may still need goes.
std::vector<std::string> orphan_job_files(std::string_view schedule,
                                          const std::vector<std::string>& names);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBSCRIPT_H_
