#include "daemon/jobscript.h"

#include <errno.h>

#include <cstdint>
#include <cstdio>

#include "include/tavo2.h"
#include "platform/files.h"
#include "platform/safefile.h"

namespace tavo2 {

std::string job_scripts_dir(const std::string& schedule) {
  const std::size_t slash = schedule.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : schedule.substr(0, slash);
  return (dir.empty() ? "" : dir) + "/" + kJobScriptsDir;
}

int write_job_script(const std::string& dir, const std::string& name, std::string_view text,
                     std::string* problem) {
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
    *problem = "no script name";
    return EINVAL;
  }
  // The directory says what runs: it is made, or taken, only as a private
  // directory of the daemon's user, and the script is put into it under a fresh
  // name, never written through whatever stood under its own.
  if (const platform::FileError e = platform::make_directory(dir, 0700, nullptr, true); e) {
    *problem = e.with_remedy(dir);
    return e.code;
  }
  if (const platform::FileError e = platform::write_into_directory(dir, name, text, 0600, true);
      e) {
    *problem = "cannot write the job's script: " + e.with_remedy(dir + "/" + name);
    return e.code;
  }
  return 0;
}

std::string mail_mark_name(std::string_view line) {
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (char c : line) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char text[32];
  snprintf(text, sizeof text, "mail.%016llx", static_cast<unsigned long long>(hash));
  return text;
}

int write_mail_mark(const std::string& dir, std::string_view line, std::string* problem) {
  return write_job_script(dir, mail_mark_name(line), std::string(line) + "\n", problem);
}

bool has_mail_mark(const std::string& dir, std::string_view line) {
  std::string text;
  if (platform::read_from_directory(dir, mail_mark_name(line), &text))
    return false;
  return text.size() == line.size() + 1 && text.back() == '\n' &&
         std::string_view(text).substr(0, line.size()) == line;
}

}  // namespace tavo2
