// What a one-shot job takes from the one who submits it, and the owner-only
// place where the daemon keeps such jobs: the file mode creation mask, the
// environment, whether standard input is a terminal, a private directory and the
// removal of one file in it.
#ifndef TAVO2_PLATFORM_SUBMITTER_H_
#define TAVO2_PLATFORM_SUBMITTER_H_

#include <string>
#include <vector>

namespace platform {

/// The process's file mode creation mask (umask), left as it was.
unsigned file_mode_mask();

/// The process's environment, one "NAME=value" text a variable, in its order.
std::vector<std::string> environment();

/// True when standard input is a terminal.
bool stdin_is_terminal();

/// Makes the directory `dir` (a host path) with mode 0700 when it is missing, then
/// checks that it is a directory (not a symbolic link) of the process's effective
/// user that neither its group nor others may use. Returns 0, or an error number
/// with `*problem` saying why in one sentence.
int make_owner_directory(const std::string& dir, std::string* problem);

/// Removes the name `name` (a host path; a symbolic link is removed, never
/// followed). Returns 0, or an error number (ENOENT when there is none).
int remove_file(const std::string& name);

}  // namespace platform

#endif  // TAVO2_PLATFORM_SUBMITTER_H_
