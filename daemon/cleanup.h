// Removing the lines of started AT entries from the schedule file.
#ifndef TAVO2_DAEMON_CLEANUP_H_
#define TAVO2_DAEMON_CLEANUP_H_

#include <string>

namespace tavo2 {

/// Full host path of TAVO2.BAK, where the new version of the schedule file is
/// written before it takes the old one's place.
extern std::string tavo2bakfile;

/// Rewrites the schedule file without the lines of the AT entries marked `remove`
/// and without the empty lines of its AT section, then reads it again into fresh
/// lists and records its status. The file is replaced in one step, so it is never
/// missing or partly written; when the new version cannot be written the old one
/// stays. Ends the process with code 2 when no periodic entry remains.
void clean_AT();

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CLEANUP_H_
