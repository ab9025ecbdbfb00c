#include "check/schedule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calendar/calendar.h"
#include "check/preview.h"
#include "daemon/cronstart.h"
#include "daemon/filesystem.h"
#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/nextmatch.h"
#include "daemon/reader.h"
#include "daemon/settings.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/safefile.h"

namespace tavo2::check {
namespace {

// The blank-separated fields of `line` from field number `first` (0 = the first).
std::vector<std::string> fields_from(const std::string& line, int first) {
  std::vector<std::string> fields;
  std::size_t p = 0;
  for (int n = 0;; ++n) {
    while (p < line.size() && line[p] == ' ') ++p;
    if (p == line.size())
      break;
    std::size_t end = line.find(' ', p);
    if (end == std::string::npos)
      end = line.size();
    if (n >= first)
      fields.push_back(line.substr(p, end - p));
    p = end;
  }
  return fields;
}

// The file's lines as the reader sees them: split at line feeds, a carriage
// return before the line feed dropped, a last line without a line end kept.
std::vector<std::string> file_lines(std::istream& in) {
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The line number in a message "... on line N of <file>...".
int line_of(const std::string& message) {
  const std::size_t at = message.rfind(" on line ");
  return at == std::string::npos ? 0 : atoi(message.c_str() + at + 9);
}

// Words the command interpreter knows itself, with no program of their name: its
// special built-ins and the words of its grammar, and an assignment in front of a
// command (NAME=value).
bool shell_word(const std::string& word) {
  static const char* const kWords[] = {
      ".", ":", "break", "cd", "continue", "eval", "exec", "exit", "export", "readonly", "return",
      "set", "shift", "times", "trap", "unset", "ulimit", "umask", "wait", "alias", "unalias",
      "read", "type", "hash", "command", "getopts", "source", "!", "{", "(", "if", "for", "while",
      "until", "case",
      // bash's own, for a SHELL line that names it
      "[[", "time", "function", "select", "coproc", "declare", "local", "let", "typeset", "builtin",
      "shopt", "pushd", "popd", "dirs", "enable", "mapfile", "readarray", "disown", "jobs", "fg",
      "bg", "history", "fc", "caller", "compgen", "complete", "suspend", "logout"};
  for (const char* w : kWords) {
    if (word == w)
      return true;
  }
  const std::size_t eq = word.find('=');
  return eq != std::string::npos && eq > 0 &&
         (isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_');
}

// The first word of the shell command `text` when it names a program the shell
// looks up on PATH: letters, digits and "._+-" only; else empty (a path, an
// assignment, a redirection, quotes, a word with "$" or a pattern).
std::string program_word(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return "";
  std::size_t end = first;
  while (end < text.size() &&
         (isalnum(static_cast<unsigned char>(text[end])) || strchr("._+-", text[end]) != nullptr))
    ++end;
  if (end == first || (end < text.size() && strchr(" \t;&|", text[end]) == nullptr))
    return "";
  return std::string(text.substr(first, end - first));
}

// Whether the shell command `text` ends inside a quote, a "$(", a "(" or a
// backquote: the shell refuses it whole. Read as the shell reads one line:
//
//   text     = {item}
//   item     = "\\" char | "'" {char} "'" | '"' {dq-item} '"' | "`" {item} "`"
//            | "(" {item} ")"                 "$(" and "$((" open a "(" too
//            | "#" {char}                     a comment, at the start of a word
//            | char
//   dq-item  = "\\" char | "$(" {item} ")" | "`" {item} "`" | char
//
// A ")" with no "(" before it (a case pattern) is passed over: the scan errs
// towards finding the command finished.
bool unfinished_shell_text(std::string_view text) {
  enum Context : char { kDouble = '"', kParen = '(', kBack = '`' };
  std::vector<Context> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool in_double = !open.empty() && open.back() == kDouble;
    if (c == '\\') {
      ++i;  // the next character as itself
    } else if (in_double) {
      if (c == '"') {
        open.pop_back();
      } else if (c == '`') {
        open.push_back(kBack);
      } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '(') {
        open.push_back(kParen);
        ++i;  // its "(": alone in quotes, a "(" is itself
      }
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos)
        return true;
      i = end;
    } else if (c == '"') {
      open.push_back(kDouble);
    } else if (c == '`') {
      if (!open.empty() && open.back() == kBack)
        open.pop_back();
      else
        open.push_back(kBack);
    } else if (c == '(') {
      open.push_back(kParen);
    } else if (c == ')') {
      if (!open.empty() && open.back() == kParen)
        open.pop_back();
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
      break;  // a comment to the end
    }
  }
  return !open.empty();
}

// What the shell would make of the command of a line in cron's form that its
// writer cannot have meant, each as {what, shown}: a "%" that the command needed
// ends it, where the shell cannot read it or in a date's format ("date +%F" runs
// "date +"); its first word names no program on the job's PATH, cron's short one
// unless an environment line sets another (a program of /usr/local/bin), or
// names a user (a line of /etc/crontab pasted with its user field). `on_path`
// keeps what was looked up ("program\0PATH"): many lines run the same programs.
std::vector<std::pair<std::string, std::string>> cron_command_warnings(
    const PROCESS& proc, std::unordered_map<std::string, bool>* on_path) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string_view cut = proc.exec();
  if (proc.opts[0] != '\0' && (unfinished_shell_text(cut) || cut.ends_with('+')))
    found.emplace_back("The command ends at its first %, which it needs; write \\% for a %", cut);
  const std::string program = program_word(cut);
  if (program.empty() || shell_word(program))
    return found;
  const std::string path = cron_path(proc);
  const auto [known, first_time] = on_path->try_emplace(program + '\0' + path, false);
  if (first_time) {
    std::string name;
    known->second = platform::find_on_search_path(program, path, &name) == 0;
  }
  if (known->second) {
    // a program the job finds
  } else if (platform::user_exists(program)) {
    found.emplace_back(
        "The command begins with a user's name, as a line of /etc/crontab does; this file has "
        "no user field: take the name out",
        program);
  } else {
    found.emplace_back("No program of the command's name on the job's PATH, " + path +
                           ": name its directory, or set PATH above the line",
                       program);
  }
  return found;
}

}  // namespace

std::string time_fields(const char* line) {
  // An accepted line's time fields hold no tab: one between them (cron's form)
  // separates them.
  std::string blanks(line);
  std::replace(blanks.begin(), blanks.end(), '\t', ' ');
  const std::vector<std::string> f = fields_from(blanks, 0);
  std::string s;
  for (std::size_t i = 0; i < 5 && i < f.size(); ++i) s += (i ? " " : "") + f[i];
  return s;
}

const Entry* Schedule::on_line(int line) const {
  for (const Entry& e : entries) {
    if (e.line == line)
      return &e;
  }
  return nullptr;
}

bool read_schedule_file(const std::string& path, Schedule* schedule, std::string* error,
                        const std::string& name) {
  // Through the door, as the daemon reads it: what the daemon would refuse (a
  // name another user could have planted, a link of theirs to a file only this
  // user may read) is refused here too, and never shown.
  std::string text;
  if (const platform::FileError e = platform::read_file(path, platform::Trust::kChosen, &text); e) {
    *error = "cannot read " + path + ": " + e.with_remedy(path);
    return false;
  }
  if (!read_schedule_text(text, schedule, error, name)) {
    *error += " while reading " + path;
    return false;
  }
  return true;
}

bool read_schedule_text(std::string_view text, Schedule* schedule, std::string* error,
                        const std::string& name) {
  ReadResult read = process_file(std::string(text), nullptr, name.c_str());
  if (read.out_of_memory) {
    *error = "memory exhausted";
    return false;
  }
  schedule->entries.clear();
  schedule->refused_lines.clear();
  schedule->jobs_ = std::move(read.lists);
  schedule->name = name;
  schedule->refusals = std::move(read.problems);
  schedule->reader_warnings = std::move(read.warnings);
  for (const std::string& message : schedule->refusals)
    schedule->refused_lines.push_back(line_of(message));

  // Give each record its line. Records stand in file order, the periodic ones before
  // the first section marker (and the shortcuts after it) and the AT ones after it;
  // a line whose text is a
  // record's line copy is that record's (a refused line in the same section never
  // has the same text as an accepted one).
  std::vector<std::string> lines;
  {
    std::istringstream in{std::string(text)};
    lines = file_lines(in);
  }
  std::size_t marker = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_section_marker(lines[i])) {
      marker = i;
      break;
    }
  }
  auto assign = [&](const PROCESS* head, std::size_t from, std::size_t to, bool at) {
    std::size_t i = from;
    for (const PROCESS* p = head; p != nullptr; p = p->next) {
      // (The reader's copy ends at a NUL byte in the line.)
      while (i < to && strcmp(lines[i].c_str(), p->origline) != 0) ++i;
      Entry e;
      e.proc = p;
      e.line = static_cast<int>(i < to ? i + 1 : 0);
      e.at = at;
      if (p->cron != 0) {
        // A shell command, as the shell gets it.
        e.command = p->exec();
        e.command_field = e.command.substr(0, e.command.find_first_of(" \t"));
      } else {
        const std::vector<std::string> command = fields_from(p->origline, at ? 5 : 8);
        e.command_field = command.empty() ? "" : command[0];
        for (const std::string& f : command) e.command += (e.command.empty() ? "" : " ") + f;
      }
      schedule->entries.push_back(e);
      if (i < to)
        ++i;
    }
  };
  // (A shortcut stands in either section: the periodic entries are looked for in
  // the whole file.)
  assign(schedule->jobs_.procHead, 0, lines.size(), false);
  assign(schedule->jobs_.atHead, marker, lines.size(), true);
  return true;
}

std::vector<Warning> find_warnings(const Schedule& schedule, Zone& zone, int64_t now,
                                   bool verbose) {
  std::vector<Warning> warnings;
  for (const std::string& text : schedule.reader_warnings)
    warnings.push_back({line_of(text), text});
  auto warn = [&](const Entry& e, const std::string& what, const std::string& shown) {
    warnings.push_back({e.line, "WARNING: " + what + " (" + shown + ") on line " +
                                    std::to_string(e.line) + " of " + schedule.name +
                                    (e.at ? " (AT section)" : "") + "\n"});
  };
  const int64_t this_minute = now - ((now % 60) + 60) % 60;
  const CivilMinute today = zone.local(this_minute);
  std::unordered_map<std::string, bool> on_path;  // "program\0PATH": whether it is found

  for (const Entry& e : schedule.entries) {
    const PROCESS& proc = *e.proc;
    if (e.at) {
      const std::string written = std::string(at_entry(proc).date) + " " + at_entry(proc).time;
      CivilMinute moment;
      bool form_ok = false;
      if (!at_minute(proc, &moment, &form_ok)) {
        warn(e,
             form_ok ? "AT moment does not exist"
                     : "AT date and time not in the form MM.DD.YYY HH:MM",
             written);
      } else {
        int64_t instants[2];
        if (zone.instants(moment, instants) == 0) {
          // When the daemon makes it up, the preview has it.
          PreviewRequest request;
          request.from = zone.end_of_gap(moment) - 86400;
          request.until = request.from + 2 * 86400;
          request.line = e.line;
          const std::vector<Start> late = preview(schedule, zone, request);
          if (late.empty()) {
            warn(e, "AT moment skipped by a change of the clock; it never starts", written);
          } else if (late[0].instant < this_minute) {
            warn(e, "AT moment has passed", minute_text(moment));
          } else {
            warn(e,
                 "AT moment skipped by a change of the clock; starts late at " +
                     minute_text(zone.local(late[0].instant), false),
                 written);
          }
        } else if (instants[0] < this_minute) {
          warn(e, "AT moment has passed", minute_text(moment));
        }
      }
    } else {
      const TimeMask mask = time_mask(proc);
      const std::string fields = time_fields(proc.origline);
      if (proc.reboot != 0) {
        // no minute: it starts after a boot
      } else if (const char* why = never_matches(mask)) {
        warn(e, std::string("Never starts: ") + why, fields);
      } else {
        CivilMinute first;
        CivilMinute year_on = today;
        year_on.year += 1;
        if (!next_match(mask, today, year_on, &first) &&
            next_match(mask, today, CivilMinute{today.year + 400, 1, 1, 0, 0}, &first)) {
          warn(e, "First start more than a year away, at " + minute_text(first, false), fields);
        }
      }
    }

    if (proc.cron != 0) {
      // The shell finds its command, as cron's does.
      for (const auto& [what, shown] : cron_command_warnings(proc, &on_path)) warn(e, what, shown);
      continue;
    }
    const std::string& cmd = e.command_field;
    if (cmd.size() >= 2 && cmd[1] == ':' && isalpha(static_cast<unsigned char>(cmd[0])) &&
        platform::drive_root(cmd[0]).empty()) {
      warn(e,
           std::string("Drive ") + static_cast<char>(toupper(cmd[0])) +
               ": is not in the drive map; the command runs through the command interpreter",
           cmd);
    } else if (!platform::file_exists(cmd.c_str())) {
      // A bare name is looked up by the command interpreter, on PATH: a program
      // there (echo, date, sh) or a word of its own (cd) is as meant.
      const bool bare = cmd.find_first_of("/\\") == std::string::npos;
      std::string found;
      if (bare && !shell_word(cmd) && platform::find_on_path(cmd, &found) != 0) {
        warn(e, "Command names no file, and no program on PATH has its name", cmd);
      } else if (!bare || verbose) {
        warn(e, "Command names no file; it runs through the command interpreter", cmd);
      }
    }
  }
  // In file order; on one line, the reader's first.
  std::stable_sort(warnings.begin(), warnings.end(),
                   [](const Warning& a, const Warning& b) { return a.line < b.line; });
  return warnings;
}

void print_entry_form(const Entry& entry) {
  printf("Line %d: %s\n", entry.line,
         entry.proc->reboot != 0
             ? "cron's @reboot (a shell command, started once at the daemon's first start after "
               "the machine starts, not at a restart of the daemon)"
         : entry.proc->cron != 0 ? "cron's form (time fields, then a shell command)"
                                 : "tavo2's form (time fields, session words, command)");
  for (const char* const* v = entry.proc->texts->env; v != nullptr && *v != nullptr; ++v)
    printf("  %s\n", *v);
  if (const std::string settings = settings_text(settings_of(*entry.proc)); !settings.empty())
    printf("  settings: %s\n", settings.c_str());
}

void print_check_report(const Schedule& schedule, Zone& zone, int64_t now, bool verbose, Log& out) {
  const std::vector<Warning> warnings = find_warnings(schedule, zone, now, verbose);
  for (const Warning& w : warnings) fputs(w.text.c_str(), stdout);
  const JobLists& jobs = schedule.jobs();
  const int periodic = jobs.total_PM + jobs.total_OS2 + jobs.total_VDM;
  const int at = static_cast<int>(schedule.entries.size()) - periodic;
  const int refused = static_cast<int>(schedule.refusals.size());
  const int warned = static_cast<int>(warnings.size());
  printf("%d periodic %s, %d AT %s, %d %s refused, %d %s\n", periodic,
         periodic == 1 ? "entry" : "entries", at, at == 1 ? "entry" : "entries", refused,
         refused == 1 ? "line" : "lines", warned, warned == 1 ? "warning" : "warnings");
  if (verbose) {
    for (const Entry& e : schedule.entries) {
      if (!e.at)
        print_entry_form(e);
    }
    display_queue(out, jobs);
  }
}

}  // namespace tavo2::check
