// How a line in cron's form starts: its command through the shell, in the home
// directory, with cron's variables and its standard input.
#ifndef TAVO2_DAEMON_CRONSTART_H_
#define TAVO2_DAEMON_CRONSTART_H_

#include <string>
#include <vector>

#include "include/tavo2.h"

namespace tavo2 {

/// What the job of a line in cron's form is given, as cron gives it.
struct CronStart {
  std::string dir;    ///< the working directory: HOME
  std::string shell;  ///< SHELL, the program that runs the command
  /// The variables, "NAME=value", each name once: HOME, SHELL and PATH as cron
  /// sets them, then those of the environment lines above the line (one of the
  /// same name takes the value it sets, in its first place).
  std::vector<std::string> env;
  std::string command;  ///< the command, as SHELL gets it after "-c"
  std::string input;    ///< its standard input, or empty for none
};

/// What the job of `proc` (a line in cron's form, `proc.cron` 1) is given: HOME
/// and SHELL from the environment lines, else the daemon's $HOME (else "/") and
/// /bin/sh; PATH /usr/bin:/bin unless a line sets it; with a `logname` (the
/// user the job runs as), LOGNAME set to it, as cron sets it, whatever the
/// environment lines say.
CronStart cron_start(const PROCESS& proc, const std::string& logname = std::string());

/// The PATH the job of `proc` is given: cron_start()'s, without the rest.
std::string cron_path(const PROCESS& proc);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CRONSTART_H_
