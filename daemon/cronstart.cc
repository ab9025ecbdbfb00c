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

// Sets `assignment` ("NAME=value") in `*env`: in the place of the same name, or
// at the end.
void assign(std::vector<std::string>* env, const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  for (std::string& s : *env) {
    if (s.compare(0, eq + 1, assignment, 0, eq + 1) == 0) {
      s = assignment;
      return;
    }
  }
  env->push_back(assignment);
}

// cron's PATH, unless an environment line sets another.
constexpr const char* kCronPath = "/usr/bin:/bin";

}  // namespace

CronStart cron_start(const PROCESS& proc, const std::string& logname) {
  const char* const* env = proc.texts->env;
  CronStart start;
  const char* home = setting(env, "HOME");
  if (home == nullptr)
    home = platform::get_env("HOME");
  start.dir = home != nullptr && home[0] != '\0' ? home : "/";
  const char* shell = setting(env, "SHELL");
  start.shell = shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
  start.env = {"HOME=" + start.dir, "SHELL=" + start.shell, std::string("PATH=") + kCronPath};
  // The environment lines' variables, PATH among them, after cron's own.
  for (; env != nullptr && *env != nullptr; ++env) assign(&start.env, *env);
  if (!logname.empty())
    assign(&start.env, "LOGNAME=" + logname);
  start.command = proc.exec();
  start.input = proc.opts;
  return start;
}

std::string cron_path(const PROCESS& proc) {
  const char* path = setting(proc.texts->env, "PATH");
  return path != nullptr ? path : kCronPath;
}

}  // namespace tavo2
