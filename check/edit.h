// tavo2-check --edit: the schedule changed in a private copy, checked as the daemon
// reads it, and installed whole, with the lines the daemon added meanwhile.
#ifndef TAVO2_CHECK_EDIT_H_
#define TAVO2_CHECK_EDIT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavo2 {
class Log;
}  // namespace tavo2

namespace tavo2::check {

/// Runs the user's editor on the file `copy` and returns its exit status: 0 when the
/// user saved and left normally; anything else abandons the edit.
using RunEditor = std::function<int(const std::string& copy)>;

/// Puts `question` to the user (printed as it stands) and tells whether the answer
/// is yes. No answer is no.
using AskUser = std::function<bool(const std::string& question)>;

/// How long an edit waits for the writers' lock that a running daemon holds for an
/// append or a rewrite.
inline constexpr unsigned kEditLockWaitMs = 30000;

/// The shell command that opens the file "$1" in the user's editor: `visual` (the
/// value of VISUAL), else `editor` (EDITOR), each when set and not empty, else
/// sensible-editor when the shell finds it, else vi. A value is shell text, as other
/// programs that start an editor take it ("emacs -nw").
std::string editor_command(const char* visual, const char* editor);

/// What a running daemon did to the schedule during an edit, carried into the
/// user's version.
struct Carried {
  std::size_t appended = 0;  ///< lines it added at the end (one-shot jobs submitted)
  std::size_t removed = 0;   ///< started AT lines it removed, left out of the user's version
};

/// `base` is the schedule when the copy was made, `now` the schedule at the install,
/// `edited` the user's version. When `now` is `base` with lines of its AT section
/// removed (what the daemon's clean-up removes: the lines of started entries, empty
/// lines) and lines added at its end (what the daemon appends), `*merged` is
/// `edited` without those removed lines (from its AT section, as the clean-up
/// removes them: each as often as it left, first occurrences first; a line the user
/// changed is the user's and stays) and with the added lines at its end, in their
/// order; returns true. When `now` equals `base`, `*merged` is `edited` byte for
/// byte. Returns false when `now` was changed in any other way (by another program
/// or person): nothing can be carried over safely.
bool carry_daemon_changes(std::string_view base, std::string_view now, std::string_view edited,
                          std::string* merged, Carried* carried);

/// The schedule an edit changes.
struct EditTarget {
  std::string path;                ///< its full name; its directory is the current one
  std::string name = "TAVO2.DAT";  ///< its name in messages, as the command line gave it
  bool verbose = false;            ///< the check's warnings as with --verbose
};

/// Edits the schedule `target.path` (relative commands are tested against its
/// directory, the current one, as the daemon tests them):
/// - refuses, with the daemon's own message, a schedule the daemon would refuse to
///   read (its place or the file open to other users, not a regular file), and
///   one whose writers' lock cannot be had;
/// - copies the file to a private temporary directory and runs `run_editor` on the
///   copy; a status other than 0 abandons the edit;
/// - a copy equal to the file as it was copied: "no changes made";
/// - otherwise, under the writers' lock, carries what the daemon did meanwhile into
///   the copy (carry_daemon_changes), checks the result as tavo2-check does, and
///   installs it in one step when the daemon would refuse nothing (a new file
///   beside the schedule, synced, with its owner, group and mode, renamed over it;
///   a symbolic link stays and its target is replaced); the check is printed;
/// - with refusals, a change by another program or a failed install, asks with
///   `ask` whether to edit again (the refused version, or the current file); no
///   leaves the file as it is.
/// The temporary directory is removed whatever the outcome. Returns 0 when the edit
/// was installed or changed nothing, 1 otherwise.
int edit_schedule(const EditTarget& target, const RunEditor& run_editor, const AskUser& ask,
                  Log& out);

/// tavo2-check --edit: edit_schedule() with the user's editor (editor_command(),
/// run in the directory `editor_dir`) and the answers read from standard input.
/// SIGINT, SIGTERM and SIGHUP abandon the edit (after the editor has ended) rather
/// than leave the temporary copy behind.
int edit_main(const EditTarget& target, const std::string& editor_dir, Log& out);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_EDIT_H_
