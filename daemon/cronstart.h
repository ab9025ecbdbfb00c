// How a line in cron's form starts: its command through the shell, in the home
// directory, with cron's variables and its standard input.
#ifndef TAVO2_DAEMON_CRONSTART_H_
#define TAVO2_DAEMON_CRONSTART_H_

#include <string>
#include <vector>

#include "include/tavo2.h"

namespace tavo2 {

/// The program and arguments that start the job of `proc` (a line in cron's form,
/// `proc.cron` 1) as cron starts it: `/usr/bin/env -C HOME NAME=value ... SHELL -c
/// COMMAND`, where SHELL is /bin/sh, HOME the daemon's $HOME (else "/") and PATH
/// /usr/bin:/bin, as cron sets them. With standard input (`proc.opts` not empty),
/// /bin/sh writes it into a pipe to SHELL. The first element is the program.
std::vector<std::string> cron_start_words(const PROCESS& proc);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_CRONSTART_H_
