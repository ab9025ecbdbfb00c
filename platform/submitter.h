// What a one-shot job takes from the one who submits it, and the owner-only
// place where the daemon keeps such jobs: the file mode creation mask, the
// environment, whether standard input is a terminal, the job's commands, a
// private directory and the removal of one file in it.
#ifndef TAVO2_PLATFORM_SUBMITTER_H_
#define TAVO2_PLATFORM_SUBMITTER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

/// The process's file mode creation mask (umask), left as it was.
unsigned file_mode_mask();

/// The process's environment, one "NAME=value" text a variable, in its order.
std::vector<std::string> environment();

/// True when standard input is a terminal.
bool stdin_is_terminal();

/// Reads a job's commands, every byte as it stands, from the file `name` (either
/// form; a regular file, or a pipe or device such as /dev/stdin, which it waits
/// on), or from standard input when `name` is null, to the end or until more than
/// `limit` bytes are in `*text`. `prompt`, when not null, goes to standard error
/// before each read (a terminal gives one line a read). Returns 0, or an error
/// number (EISDIR for a directory) with `*text` unspecified.
int read_job_input(const char* name, const char* prompt, std::size_t limit, std::string* text);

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
