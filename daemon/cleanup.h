// Removing the lines of started AT entries from the schedule file.
#ifndef TAVO2_DAEMON_CLEANUP_H_
#define TAVO2_DAEMON_CLEANUP_H_

namespace tavo2 {

/// The name of the new version of the schedule file while it is written: it lies
/// beside the file that is rewritten (the schedule file, or the file a symbolic
/// link of that name points to) and takes its place in one step.
inline constexpr char kBackupName[] = "TAVO2.BAK";

/// Rewrites the schedule file without the lines of the AT entries marked `remove`
/// and without the empty lines of its AT section, then reads it again into fresh
/// lists and records its status. Does nothing when no entry is marked, or when no
/// marked line is in the file any more: the file is rewritten only to remove a
/// started line. The file is replaced in one step (see platform::rewrite_file),
/// keeping its owner, group and mode, so it is never missing or partly written;
/// when the new version cannot be written the old one stays with the marks, and
/// the failure is printed and logged. Ends the process with code 2 when no
/// periodic entry remains.
void clean_AT();

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CLEANUP_H_
