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
/// created under `name` (EEXIST when that stands there), never written through a
/// link, and flushed to the disk with its name before this returns. Returns 0, or
/// an error number with `*problem` saying why.
int write_job_script(const std::string& dir, const std::string& name, std::string_view text,
                     std::string* problem);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_JOBSCRIPT_H_
