// The schedule file TAVO2.DAT.
//
//   file      = {line}
//   line      = capture | comment | empty | marker | entry      (each ends in LF;
//                                                               a CR before it is dropped)
//   capture   = "#$" {blank | tab} text      the text becomes the pending comment
//   comment   = "#" text
//   marker    = "@" text                     entries after it are AT entries
//   entry     = periodic | at                fields separated by blanks
//   periodic  = minute hour day month weekday type priority visual command {argument}
//   at        = date time type priority visual command {argument}
#include "daemon/reader.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon/log.h"
#include "platform/files.h"

namespace tavo2 {
namespace {

// Every reason to reject a line, and the words that name it.
enum Problem {
  kBadType,
  kBadPriority,
  kBadVisual,
  kDateTooLong,
  kTimeTooLong,
  kCommandTooLong,
  kDirectoryTooLong,
  kArgumentsTooLong,
  kNumberTooLong,
  kTooManyValues,
  kIncomplete,
  kLineTooLong,
};

struct ProblemText {
  const char* text;
  bool shows_field;  // the offending field follows in parentheses
};

constexpr ProblemText kProblems[] = {
    {"Invalid process type", true},
    {"Invalid process priority", true},
    {"Invalid process visual", true},
    {"Date longer than 9 characters", true},
    {"Time longer than 6 characters", true},
    {"Command longer than 255 characters", true},
    {"Directory longer than 99 characters", true},
    {"Arguments longer than 99 characters", true},
    {"Number of more than four digits", true},
    {"Too many values in time field", true},
    {"Incomplete entry, no command", false},
    {"Line longer than 297 characters", false},
};

// Prints and logs why line `ln` is rejected, and keeps the message.
void report(Reader& reader, Problem problem, const char* field, int ln) {
  const ProblemText& p = kProblems[problem];
  const char* section = reader.inAT ? " (AT section)" : "";
  char message[512];
  if (p.shows_field) {
    snprintf(message, sizeof message, "ERROR: %s (%s) on line %d of TAVO2.DAT%s\n", p.text, field,
             ln, section);
  } else {
    snprintf(message, sizeof message, "ERROR: %s on line %d of TAVO2.DAT%s\n", p.text, ln, section);
  }
  if (reader.out != nullptr)
    reader.out->both("%s", message);
  reader.problems.emplace_back(message);
}

// Cuts the next blank-separated field out of `*cursor`, or returns null at the end.
// Only the blank separates: a tab is part of its field.
char* next_field(char** cursor) {
  char* p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != ' ' && *p != '\0') ++p;
  if (*p == ' ')
    *p++ = '\0';
  *cursor = p;
  return start;
}

bool equal_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (tolower(static_cast<unsigned char>(*a)) != tolower(static_cast<unsigned char>(*b))) {
      return false;
    }
  }
  return *a == *b;
}

// Copies the run of digits at `*p` into `digits` (at most 4 and a NUL) and moves
// `*p` behind it. Returns false when the run is longer.
bool digit_run(const char** p, char (&digits)[5]) {
  int n = 0;
  while (isdigit(static_cast<unsigned char>(**p))) {
    if (n == 4)
      return false;
    digits[n++] = *(*p)++;
  }
  digits[n] = '\0';
  return true;
}

// A time field into a list of `n` values, ended by -1 when shorter:
//   field    = wildcard | single | list
//   wildcard = "*" {any}                      allows every value
//   single   = [white] ["+"] {digit} {any}    no "," and no "-" in the field
//   list     = element {"," element} [other {any}]
//   element  = {digit} ["-" {digit}]          an empty number is 0; a-b is a..b
// Numbers have at most four digits and the list at most `n` values.
bool time_list(const char* field, int16_t* list, int n, Problem* problem) {
  for (int i = 0; i < n; ++i) list[i] = -1;
  if (field[0] == '*')
    return true;
  char from[5], to[5];
  if (strchr(field, ',') == nullptr && strchr(field, '-') == nullptr) {
    const char* p = field;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '+')
      ++p;
    if (!digit_run(&p, from)) {
      *problem = kNumberTooLong;
      return false;
    }
    list[0] = static_cast<int16_t>(atoi(from));
    return true;
  }
  int k = 0;
  const char* p = field;
  for (;;) {
    to[0] = '\0';
    bool short_enough = digit_run(&p, from);
    if (short_enough && *p == '-') {
      ++p;
      short_enough = digit_run(&p, to);
    }
    if (!short_enough) {
      *problem = kNumberTooLong;
      return false;
    }
    int first = atoi(from);
    int last = to[0] == '\0' ? first : atoi(to);
    for (int v = first; v <= last; ++v) {
      if (k == n) {
        *problem = kTooManyValues;
        return false;
      }
      list[k++] = static_cast<int16_t>(v);
    }
    if (*p != ',')
      return true;
    ++p;
  }
}

// The command field and its arguments:
//   command = [letter ":"] ["\" {directory "\"}] name
// The drive and the absolute directory go to `drive` and `path`, the rest to
// `exec`; a name that is no existing file runs through the command interpreter in
// the daemon's own directory. `rest` holds the arguments.
bool command_part(PROCESS* proc, char* field, char* rest, Problem* problem, std::string* shown) {
  *shown = field;
  if (strlen(field) >= sizeof proc->exec) {
    *problem = kCommandTooLong;
    return false;
  }
  std::string opts;
  for (char* arg; (arg = next_field(&rest)) != nullptr;) {
    if (!opts.empty())
      opts += ' ';
    opts += arg;
  }
  if (opts.size() >= sizeof proc->opts) {
    *problem = kArgumentsTooLong;
    *shown = opts;
    return false;
  }
  memcpy(proc->opts, opts.c_str(), opts.size() + 1);

  const char* cursor = field;
  proc->drive = -1;
  if (isalpha(static_cast<unsigned char>(field[0])) && field[1] == ':') {
    proc->drive = static_cast<int16_t>(toupper(static_cast<unsigned char>(field[0])) - 'A');
    cursor += 2;
  }
  proc->path[0] = '\0';
  if (*cursor == '\\') {
    const char* last = strrchr(cursor, '\\');
    std::size_t len = static_cast<std::size_t>(last - cursor) + 1;
    if (len > 1)
      --len;  // the root keeps its single backslash
    if (len >= sizeof proc->path) {
      *problem = kDirectoryTooLong;
      return false;
    }
    memcpy(proc->path, cursor, len);
    proc->path[len] = '\0';
    cursor = last + 1;
  }
  copy_bounded(proc->exec, sizeof proc->exec, cursor);
  const char* dot = strchr(proc->exec, '.');
  proc->cmdfile = dot != nullptr && equal_nocase(dot + 1, "cmd") ? 1 : 0;
  if (!platform::file_exists(field)) {
    proc->drive = -1;
    proc->path[0] = '\0';
    proc->cmdfile = 1;
  }
  return true;
}

}  // namespace

PROCESS* parse_line(char* line, int ln, Reader& reader) {
  const int16_t inAT = reader.inAT;
  PROCESS* proc = new (std::nothrow) PROCESS{};
  std::size_t len = strlen(line);
  char* copy = proc != nullptr ? new (std::nothrow) char[len + 1] : nullptr;
  if (copy == nullptr) {
    delete proc;
    if (reader.out != nullptr)
      reader.out->log("Memory allocation failure in parse_line()\n");
    reader.t2errno = -2;
    return nullptr;
  }
  memcpy(copy, line, len + 1);
  proc->origline = copy;
  proc->as_child = 0;

  bool counted = false;
  auto reject = [&](Problem problem, const char* field) -> PROCESS* {
    report(reader, problem, field, ln);
    if (counted)
      reader.lists.count_type(proc->type, -1);
    reader.t2errno = -1;
    killProc(proc);
    return nullptr;
  };

  // Field numbers of the type and the command; the time lists come before them.
  const int type_field = inAT ? 3 : 6;
  int16_t* const lists[] = {proc->minutes, proc->hours, proc->days, proc->months, proc->dow};
  const int sizes[] = {60, 24, 31, 12, 7};

  char* cursor = line;
  int number = 0;
  for (char* field; (field = next_field(&cursor)) != nullptr;) {
    ++number;
    Problem problem;
    if (!inAT && number <= 5) {
      if (!time_list(field, lists[number - 1], sizes[number - 1], &problem)) {
        return reject(problem, field);
      }
    } else if (inAT && number == 1) {
      if (strlen(field) >= sizeof proc->date)
        return reject(kDateTooLong, field);
      strcpy(proc->date, field);
    } else if (inAT && number == 2) {
      if (strlen(field) >= sizeof proc->time)
        return reject(kTimeTooLong, field);
      strcpy(proc->time, field);
    } else if (number == type_field) {
      if (equal_nocase(field, "VDM")) {
        proc->type = kTypeVDM;
      } else if (equal_nocase(field, "OS2")) {
        proc->type = kTypeOS2;
      } else if (equal_nocase(field, "PM")) {
        proc->type = kTypePM;
      } else {
        return reject(kBadType, field);
      }
      if (!inAT) {
        reader.lists.count_type(proc->type, +1);
        counted = true;
      }
    } else if (number == type_field + 1) {
      if (equal_nocase(field, "FG")) {
        proc->priority = 0;
      } else if (equal_nocase(field, "BG")) {
        proc->priority = 1;
      } else {
        return reject(kBadPriority, field);
      }
    } else if (number == type_field + 2) {
      proc->minimized = 0;
      if (strlen(field) >= 5 && field[4] == '-') {
        proc->minimized = 1;
        field[4] = '\0';
      }
      if (equal_nocase(field, "WIND")) {
        proc->visual = 0;
      } else if (equal_nocase(field, "FULL")) {
        proc->visual = 1;
      } else {
        return reject(kBadVisual, field);
      }
    } else {
      std::string shown;
      if (!command_part(proc, field, cursor, &problem, &shown)) {
        return reject(problem, shown.c_str());
      }
      return proc;
    }
  }
  return reject(kIncomplete, nullptr);
}

namespace {

enum class LineRead { kLine, kTooLong, kEnd };

// Takes the next line of `text` from `*pos` into `buf` without its line end (LF,
// or CR LF), and moves `*pos` behind it. A last line without a line end counts as
// a line. A line longer than kMaxLine is reported as too long, with its first
// kMaxLine characters in `buf`.
LineRead read_line(std::string_view text, std::size_t* pos, char (&buf)[kMaxLine + 3]) {
  if (*pos >= text.size())
    return LineRead::kEnd;
  std::size_t end = text.find('\n', *pos);
  std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos)
    end = text.size();
  std::string_view line = text.substr(*pos, end - *pos);
  *pos = next;
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  const bool too_long = line.size() > static_cast<std::size_t>(kMaxLine);
  if (too_long)
    line = line.substr(0, kMaxLine);
  memcpy(buf, line.data(), line.size());
  buf[line.size()] = '\0';
  return too_long ? LineRead::kTooLong : LineRead::kLine;
}

// Takes a comment capture line's text: what follows "#$" and its blanks and
// tabs, with its line end, cut to 79 characters.
void capture_comment(const char* line, char (&pending)[80]) {
  const char* text = line + 2;
  while (*text == ' ' || *text == '\t') ++text;
  std::string captured = std::string(text) + "\n";
  copy_bounded(pending, sizeof pending, captured.c_str());
}

}  // namespace

ReadResult process_file(std::string_view text, Log* out) {
  Reader reader(out);
  char pending[80] = "";
  PROCESS* procTail = nullptr;
  PROCESS* atTail = nullptr;
  char buf[kMaxLine + 3];
  int ln = 0;
  std::size_t pos = 0;
  ReadResult result;
  for (LineRead kind; (kind = read_line(text, &pos, buf)) != LineRead::kEnd;) {
    ++ln;
    if (buf[0] == '#') {
      // A comment runs nothing, so a long one is no error.
      pending[0] = '\0';
      if (buf[1] == '$')
        capture_comment(buf, pending);
      continue;
    }
    if (kind == LineRead::kTooLong) {
      pending[0] = '\0';
      report(reader, kLineTooLong, nullptr, ln);
      continue;
    }
    if (buf[0] == '\0') {
      pending[0] = '\0';
      continue;
    }
    if (buf[0] == '@') {
      pending[0] = '\0';
      reader.inAT = 1;
      continue;
    }
    PROCESS* proc = parse_line(buf, ln, reader);
    if (proc == nullptr) {
      pending[0] = '\0';
      if (reader.t2errno == -1)
        continue;
      result.out_of_memory = true;
      break;
    }
    proc->next = nullptr;
    PROCESS*& head = reader.inAT ? reader.lists.atHead : reader.lists.procHead;
    PROCESS*& tail = reader.inAT ? atTail : procTail;
    if (reader.inAT)
      proc->remove = 0;
    if (tail == nullptr) {
      head = proc;
    } else {
      tail->next = proc;
    }
    tail = proc;
    memcpy(proc->comment, pending, sizeof pending);
    pending[0] = '\0';
  }
  result.lists = std::move(reader.lists);
  result.problems = std::move(reader.problems);
  return result;
}

}  // namespace tavo2
