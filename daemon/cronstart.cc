#include "daemon/cronstart.h"

#include "platform/files.h"

namespace tavo2 {

std::vector<std::string> cron_start_words(const PROCESS& proc) {
  const char* home = platform::get_env("HOME");
  const std::string dir = home != nullptr && home[0] == '/' ? home : "/";
  const std::string shell = "/bin/sh";
  std::vector<std::string> words = {"/usr/bin/env",      "-C", dir, "HOME=" + dir, "SHELL=" + shell,
                                    "PATH=/usr/bin:/bin"};
  if (proc.opts[0] == '\0') {
    words.insert(words.end(), {shell, "-c", proc.exec()});
  } else {
    // The input is written by a shell of its own into a pipe that is the job's
    // standard input; the job itself runs as without input.
    words.insert(words.end(), {"/bin/sh", "-c", "printf %s \"$1\" | exec \"$2\" -c \"$3\"", "sh",
                               proc.opts, shell, proc.exec()});
  }
  return words;
}

}  // namespace tavo2
