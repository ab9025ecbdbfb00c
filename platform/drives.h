// Drives and directories. The host has one tree; the drive map gives each drive
// letter a host directory as its root. C: is "/" unless the environment variable
// TAVO2_DRIVES says otherwise: a comma-separated list of LETTER=DIRECTORY
// ("D=/srv/data,E=/media/usb") that adds or replaces letters.
//
// The current drive and its current directory are derived from the host's current
// directory: the drive whose root is the longest prefix of it. Each other drive keeps
// the current directory it had when it was left, its root at first, as on OS/2.
//
// Drive numbers count from 1 = A. Directories are given and returned in OS/2
// form: backslashes, no drive letter. Error numbers are the host's errno values:
// ENODEV (19) for a drive letter that is not mapped, ENOENT (2) for a directory
// that does not exist, ENOTDIR (20), EACCES (13) and the like for the rest.
#ifndef TAVO2_PLATFORM_DRIVES_H_
#define TAVO2_PLATFORM_DRIVES_H_

#include <string>

namespace platform {

/// Stores the current drive's number (1 = A) in `*drive`. Returns 0, or ENODEV when
/// the host's current directory lies on no mapped drive.
int query_current_disk(int* drive);

/// Stores drive `drive`'s current directory in `*dir`: without drive letter and
/// without leading backslash, empty at the drive's root. Returns 0 or an error number.
int query_current_dir(int drive, std::string* dir);

/// Makes drive `drive` (1 = A) current, in the directory it last had. Returns 0 or
/// an error number; on failure nothing has changed.
int set_default_disk(int drive);

/// Makes `dir` the current directory: "\a\b" on the current drive, "D:\a\b" on
/// drive D (which becomes current only if it is already), or a POSIX absolute
/// directory. Returns 0 or an error number; on failure nothing has changed.
int set_current_dir(const char* dir);

/// The first item of TAVO2_DRIVES that is not LETTER=/DIRECTORY, or an empty
/// string. Such items are left out of the map.
std::string drive_map_problem();

/// The host directory that is the root of drive `letter` ('A' to 'Z', either case),
/// or an empty string when the letter is not mapped.
std::string drive_root(char letter);

}  // namespace platform

#endif  // TAVO2_PLATFORM_DRIVES_H_
