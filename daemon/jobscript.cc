#include "daemon/jobscript.h"

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>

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
  // The line runs "/bin/sh DIR/NAME", split at blanks: a blank in the directory's
  // name would make the job fail at its minute, after its submission succeeded.
  if (dir.find(' ') != std::string::npos) {
    *problem = "the directory " + dir +
               " holds a blank, which the job's line cannot carry: a job from standard input "
               "or -f needs a schedule in a directory without one";
    return EINVAL;
  }
  // The directory says what runs: it is made, or taken, only as a private
  // directory of the daemon's user, and the script is created in it under its own
  // name, never written through whatever stood there. One flush makes the script
  // and its name last before the line that runs it is appended.
  if (const platform::FileError e = platform::make_directory(dir, 0700, nullptr, true); e) {
    // A directory that others may use is mended by its mode: removing it, as for
    // what else stands there, would take the pending jobs' scripts with it.
    *problem = e.reason.starts_with("other users may use it")
                   ? dir + ": " + e.reason + "; chmod 700 " + dir
                   : e.with_remedy(dir);
    return e.code;
  }
  if (const platform::FileError e = platform::create_in_directory(dir, name, text, 0600); e) {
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

namespace {

// Takes one or more decimal digits from the front of `*s`.
bool take_digits(std::string_view* s) {
  std::size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  s->remove_prefix(n);
  return n > 0;
}

}  // namespace

// The names read:
//   script     = digits "-" [ "at" digits "-" ] digits
//   mail mark  = "mail." 16 * hexdigit (lower case)
bool is_job_file_name(std::string_view name) {
  if (name.starts_with("mail.")) {
    const std::string_view hex = name.substr(5);
    return hex.size() == 16 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  if (!take_digits(&name) || !name.starts_with('-'))
    return false;
  name.remove_prefix(1);
  if (name.starts_with("at")) {
    name.remove_prefix(2);
    if (!take_digits(&name) || !name.starts_with('-'))
      return false;
    name.remove_prefix(1);
  }
  return take_digits(&name) && name.empty();
}

std::string own_script_name(std::string_view line, const std::string& dir) {
  const std::string script = script_of_line(line);
  const std::size_t slash = script.rfind('/');
  if (script.empty() || script.compare(0, slash, dir) != 0 || slash != dir.size())
    return std::string();
  std::string name = script.substr(slash + 1);
  return is_job_file_name(name) ? name : std::string();
}

std::vector<std::string> orphan_job_files(std::string_view schedule,
                                          const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> needed;
  while (!schedule.empty()) {
    const std::size_t end = schedule.find('\n');
    std::string_view line = schedule.substr(0, end);
    schedule.remove_prefix(end == std::string_view::npos ? schedule.size() : end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (const std::string script = script_of_line(line); !script.empty())
      needed.insert(script.substr(script.rfind('/') + 1));
    needed.insert(mail_mark_name(line));
  }
  std::vector<std::string> orphans;
  for (const std::string& name : names) {
    if (is_job_file_name(name) && needed.count(name) == 0)
      orphans.push_back(name);
  }
  return orphans;
}

}  // namespace tavo2
