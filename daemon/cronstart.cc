#include "daemon/cronstart.h"

#include <string_view>

#include "platform/files.h"

namespace tavo2 {

namespace {

// The value of `name` among the environment lines' `env`, or null.
const char* setting(const char* const* env, std::string_view name) {
  for (; env != nullptr && *env != nullptr; ++env) {
    const std::string_view s(*env);
    if (s.size() > name.size() && s.substr(0, name.size()) == name && s[name.size()] == '=')
      return *env + name.size() + 1;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> cron_start_words(const PROCESS& proc) {
  const char* const* env = proc.texts->env;
  const char* home = setting(env, "HOME");
  if (home == nullptr)
    home = platform::get_env("HOME");
  const std::string dir = home != nullptr && home[0] != '\0' ? home : "/";
  const char* shell_set = setting(env, "SHELL");
  const std::string shell = shell_set != nullptr && shell_set[0] != '\0' ? shell_set : "/bin/sh";
  std::vector<std::string> words = {"/usr/bin/env",      "-C", dir, "HOME=" + dir, "SHELL=" + shell,
                                    "PATH=/usr/bin:/bin"};
  // The environment lines' variables, PATH among them, after cron's own.
  for (; env != nullptr && *env != nullptr; ++env) words.emplace_back(*env);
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
