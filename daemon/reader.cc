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

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon/jobid.h"
#include "daemon/log.h"
#include "platform/files.h"

namespace tavo2 {
namespace {

// The longest texts a record takes, each with its NUL: the command field, its
// directory part and the joined arguments.
constexpr std::size_t kMaxCommand = 256;
constexpr std::size_t kMaxPath = 100;
constexpr std::size_t kMaxOpts = 100;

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
  kTooManyValues,
  kIncomplete,
  kLineTooLong,
  kNulCharacter,
  // Time fields: the text names the field and what was found in it.
  kStep,
  kName,
  kOutOfRange,
  kBackwards,
  kMissingNumber,
  kAfterStar,
  kBadCharacter,
};

// How a problem's text is filled in.
enum Fill {
  kPlain,           // the text as it stands
  kFieldName,       // "%s": a time field's name
  kDetailAndField,  // "%s ... %s": the part at fault, then the time field's name
};

struct ProblemText {
  const char* text;
  Fill fill;
  bool shows_field;  // the offending field follows in parentheses
};

constexpr ProblemText kProblems[] = {
    {"Invalid process type", kPlain, true},
    {"Invalid process priority", kPlain, true},
    {"Invalid process visual", kPlain, true},
    {"Date longer than 9 characters", kPlain, true},
    {"Time longer than 6 characters", kPlain, true},
    {"Command longer than 255 characters", kPlain, true},
    {"Directory longer than 99 characters", kPlain, true},
    {"Arguments longer than 99 characters", kPlain, true},
    {"Too many values in %s field", kFieldName, true},
    {"Incomplete entry, no command", kPlain, false},
    {"Line longer than 297 characters", kPlain, false},
    {"NUL character", kPlain, false},
    {"Step %s in %s field", kDetailAndField, true},
    {"Name %s in %s field", kDetailAndField, true},
    {"Value %s in %s field", kDetailAndField, true},
    {"Backwards range %s in %s field", kDetailAndField, true},
    {"Missing number in %s field", kFieldName, true},
    {"Text after * in %s field", kFieldName, true},
    {"Unexpected character %s in %s field", kDetailAndField, true},
};

// The five time fields: the name a message gives each, the size of its list and
// the values it may hold.
struct TimeField {
  const char* name;
  int size;
  int min, max;
};

constexpr TimeField kTimeFields[] = {
    {"minute", 60, 0, 59}, {"hour", 24, 0, 23},      {"day-of-month", 31, 1, 31},
    {"month", 12, 1, 12},  {"day-of-week", 7, 0, 6},
};

// Why a time field is refused: the problem, the part of the field at fault
// (a step, a name, a value and its range, a range, a character) and the field.
struct TimeFault {
  Problem problem = kTooManyValues;
  std::string detail;
  int field = 0;  // index into kTimeFields
};

// Prints and logs why line `ln` is rejected, and keeps the message. A time field's problem text
// takes the part at fault and the field's name; the others stand as they are.
void report(Reader& reader, Problem problem, const char* field, int ln,
            const TimeFault* fault = nullptr) {
  const ProblemText& p = kProblems[problem];
  const char* name = fault != nullptr ? kTimeFields[fault->field].name : "";
  char text[384];
  switch (p.fill) {
    case kPlain:
      copy_bounded(text, sizeof text, p.text);
      break;
    case kFieldName:
      snprintf(text, sizeof text, p.text, name);
      break;
    case kDetailAndField:
      snprintf(text, sizeof text, p.text, fault != nullptr ? fault->detail.c_str() : "", name);
      break;
  }
  const char* section = reader.inAT ? " (AT section)" : "";
  char message[1024];
  if (!reader.located) {
    if (p.shows_field) {
      snprintf(message, sizeof message, "%s (%s)", text, field);
    } else {
      copy_bounded(message, sizeof message, text);
    }
  } else if (p.shows_field) {
    snprintf(message, sizeof message, "ERROR: %s (%s) on line %d of %s%s\n", text, field, ln,
             reader.file, section);
  } else {
    snprintf(message, sizeof message, "ERROR: %s on line %d of %s%s\n", text, ln, reader.file,
             section);
  }
  if (reader.out != nullptr)
    reader.out->both("%s", message);
  reader.problems.emplace_back(message);
}

// Prints and logs a warning about line `ln`, which is read, and keeps it.
void warn(Reader& reader, const std::string& what, const std::string& shown, int ln) {
  const std::string message = "WARNING: " + what + " (" + shown + ") on line " +
                              std::to_string(ln) + " of " + reader.file +
                              (reader.inAT ? " (AT section)" : "") + "\n";
  if (reader.out != nullptr)
    reader.out->both("%s", message.c_str());
  reader.warnings.push_back(message);
}

// The "@" word at the start of a marker line when it is one of cron's schedule
// names ("@daily"), or an empty string.
std::string cron_name(const char* line) {
  static const char* const kNames[] = {"reboot", "yearly", "annually", "monthly",
                                       "weekly", "daily",  "midnight", "hourly"};
  std::size_t n = 1;
  while (isalpha(static_cast<unsigned char>(line[n]))) ++n;
  if (line[n] != '\0' && line[n] != ' ' && line[n] != '\t')
    return "";
  for (const char* name : kNames) {
    if (strlen(name) == n - 1 && strncasecmp(line + 1, name, n - 1) == 0)
      return std::string(line, n);
  }
  return "";
}

// The first five blank-separated fields of `line`: a periodic entry's time fields.
std::string time_fields(const char* line) {
  std::string fields;
  const char* p = line;
  for (int i = 0; i < 5; ++i) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != ' ' && *end != '\0') ++end;
    if (i > 0)
      fields += ' ';
    fields.append(p, static_cast<std::size_t>(end - p));
    p = end;
  }
  return fields;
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

// True when `a` and `b` are the same text but for the case of ASCII letters.
bool equal_nocase(const char* a, const char* b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b))
      return false;
  }
  return *a == *b;
}

// Reads the decimal number at `*p` into `*value` (capped far above every field's
// range) and `*text` (its digits as written), and moves `*p` behind it. Returns
// false when no digit stands there.
bool number_at(const char** p, int* value, std::string_view* text) {
  const char* start = *p;
  long v = 0;
  while (isdigit(static_cast<unsigned char>(**p))) {
    v = std::min(v * 10 + (**p - '0'), 1000000L);
    ++*p;
  }
  *value = static_cast<int>(v);
  *text = std::string_view(start, static_cast<std::size_t>(*p - start));
  return *p != start;
}

// A step from its "/" to the end of its list element.
std::string step_at(const char* p) {
  return std::string(p, strcspn(p, ","));
}

// Names a character that has no place in a time field.
std::string character_name(char c) {
  char buf[8];
  if (isgraph(static_cast<unsigned char>(c))) {
    snprintf(buf, sizeof buf, "%c", c);
  } else {
    snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned char>(c));
  }
  return buf;
}

// Why no number stands at `p`, where the field needs one.
TimeFault no_number_at(const char* p) {
  if (isalpha(static_cast<unsigned char>(*p))) {
    std::size_t n = 0;
    while (isalpha(static_cast<unsigned char>(p[n]))) ++n;
    return {kName, std::string(p, n)};
  }
  if (*p == '/')
    return {kStep, step_at(p)};
  if (*p == '\0' || *p == ',' || *p == '-')
    return {kMissingNumber, ""};
  return {kBadCharacter, character_name(*p)};
}

// The bits of the values `first` to `last` (0 <= first <= last <= 63).
uint64_t span(int first, int last) {
  const uint64_t up_to_last = last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1;
  return up_to_last & ~((uint64_t{1} << first) - 1);
}

// A time field into the set of values it allows (bit v for the value v):
//   field    = "*" | single | list
//   single   = ["+"] number                  a field without "," and "-"
//   list     = element {"," element}
//   element  = number ["-" number]           a-b is every value from a up to b
//   number   = digit {digit}
// Every value lies in the field's range and a range runs upwards, and the field
// holds at most as many values as its range (a value counts each time it is
// written). Anything else (a step, a name, an empty number, text after the star
// or a number) is refused rather than read as something other than the field says.
// A "*" sets every bit of the range and `*star`.
bool time_list(const char* field, int index, uint64_t* bits, bool* star, TimeFault* fault) {
  const TimeField& tf = kTimeFields[index];
  *bits = 0;
  *star = false;
  auto fail = [&](TimeFault f) {
    *fault = std::move(f);
    fault->field = index;
    return false;
  };
  if (field[0] == '*') {
    if (field[1] == '\0') {
      *bits = span(tf.min, tf.max);
      *star = true;
      return true;
    }
    if (field[1] == '/')
      return fail({kStep, step_at(field + 1)});
    return fail({kAfterStar, ""});
  }
  const char* p = field;
  if (*p == '+' && strchr(field, ',') == nullptr && strchr(field, '-') == nullptr)
    ++p;
  auto in_range = [&](int value, std::string_view text) -> bool {
    if (value >= tf.min && value <= tf.max)
      return true;
    std::string detail = std::string(text) + " out of range " + std::to_string(tf.min) + "-" +
                         std::to_string(tf.max);
    if (index == 4 && value == 7)
      detail += " (Sunday is 0)";
    return fail({kOutOfRange, detail});
  };
  int k = 0;
  for (;;) {
    int first, last;
    std::string_view first_text, last_text;
    if (!number_at(&p, &first, &first_text))
      return fail(no_number_at(p));
    if (!in_range(first, first_text))
      return false;
    last = first;
    if (*p == '-') {
      ++p;
      if (!number_at(&p, &last, &last_text))
        return fail(no_number_at(p));
      if (!in_range(last, last_text))
        return false;
      if (first > last)
        return fail({kBackwards, std::string(first_text) + "-" + std::string(last_text)});
    }
    k += last - first + 1;
    if (k > tf.size)
      return fail({kTooManyValues, ""});
    *bits |= span(first, last);
    if (*p == '\0')
      return true;
    if (*p == '/')
      return fail({kStep, step_at(p)});
    if (*p != ',')
      return fail({kBadCharacter, character_name(*p)});
    ++p;
  }
}

// Where a text of the line stands in the record: behind `line`, the line as
// parse_line() cuts it, lies the same text at the same place in `orig`, the record's
// copy of the line.
struct LineCopy {
  const char* line;  // the line that parse_line() cuts into fields
  const char* orig;  // the record's copy of it, uncut
  std::size_t size;  // the length of both
  // The copy's text that stands at `text` in the cut line, when it runs to the end
  // of the line (a text that ends there ends with the copy's NUL); else null.
  const char* tail(const char* text, std::size_t len) const {
    const std::size_t at = static_cast<std::size_t>(text - line);
    return at + len == size ? orig + at : nullptr;
  }
};

// The command field and its arguments:
//   command = [letter ":"] ["\" {directory "\"}] name
// The drive and the absolute directory go to `drive` and `path`, the rest to
// `exec`; a name that is no existing file, seen from the reader's home (see
// Reader), runs through the command interpreter in the daemon's own directory.
// `rest` holds the arguments. The texts are the copy's own where they run to the
// end of the line, else copies in the reading's memory. Returns false with
// `*problem` set, or with `*no_memory`.
bool command_part(PROCESS* proc, char* field, char* rest, const LineCopy& copy, Reader& reader,
                  Problem* problem, std::string* shown, bool* no_memory) {
  Arena& texts = reader.lists.texts;
  const std::size_t field_len = strlen(field);
  if (field_len >= kMaxCommand) {
    *problem = kCommandTooLong;
    *shown = field;
    return false;
  }
  // The arguments joined by single blanks: the rest of the line as it stands when
  // single blanks already join them and nothing follows the last.
  char joined[kMaxLine + 1];
  std::size_t len = 0;
  const char* first_arg = nullptr;
  const char* end = nullptr;
  for (char* arg; (arg = next_field(&rest)) != nullptr;) {
    const std::size_t n = strlen(arg);
    if (first_arg == nullptr) {
      first_arg = arg;
    } else {
      joined[len++] = ' ';
    }
    memcpy(joined + len, arg, n);
    len += n;
    end = arg + n;
  }
  joined[len] = '\0';
  if (len >= kMaxOpts) {
    *problem = kArgumentsTooLong;
    *shown = joined;
    return false;
  }
  if (len > 0) {
    const char* tail =
        static_cast<std::size_t>(end - first_arg) == len ? copy.tail(first_arg, len) : nullptr;
    proc->opts = tail != nullptr ? tail : texts.copy(joined);
  }

  const char* cursor = field;
  proc->drive = -1;
  if (isalpha(static_cast<unsigned char>(field[0])) && field[1] == ':') {
    proc->drive = static_cast<int16_t>(toupper(static_cast<unsigned char>(field[0])) - 'A');
    cursor += 2;
  }
  if (*cursor == '\\') {
    const char* last = strrchr(cursor, '\\');
    std::size_t n = static_cast<std::size_t>(last - cursor) + 1;
    if (n > 1)
      --n;  // the root keeps its single backslash
    if (n >= kMaxPath) {
      *problem = kDirectoryTooLong;
      *shown = field;
      return false;
    }
    proc->path = texts.copy(std::string_view(cursor, n));
    cursor = last + 1;
  }
  const std::size_t exec_len = field_len - static_cast<std::size_t>(cursor - field);
  const char* tail = copy.tail(cursor, exec_len);
  proc->exec = tail != nullptr ? tail : texts.copy(std::string_view(cursor, exec_len));
  if (proc->opts == nullptr || proc->path == nullptr || proc->exec == nullptr) {
    *no_memory = true;
    return false;
  }
  const char* dot = strchr(proc->exec, '.');
  proc->cmdfile = dot != nullptr && equal_nocase(dot + 1, "cmd") ? 1 : 0;
  // Whether the command names a file: asked once per distinct command of a
  // reading (many entries run the same program).
  const std::string_view command(copy.orig + (field - copy.line), field_len);
  auto known = reader.exists.find(command);
  if (known == reader.exists.end())
    known =
        reader.exists
            .emplace(command, reader.home.empty() ? platform::file_exists(field)
                                                  : platform::file_exists_from(reader.home, field))
            .first;
  if (!known->second) {
    proc->drive = -1;
    proc->path = "";
    proc->cmdfile = 1;
  }
  return true;
}

// Stores the time list of field `index` (0 minute, 1 hour, 2 day, 3 month, 4
// weekday) as its bit set; `star` marks a field written "*".
void set_time_field(PROCESS* proc, int index, uint64_t bits, bool star) {
  static constexpr uint8_t kAny[] = {kAnyMinute, kAnyHour, kAnyDay, kAnyMonth, kAnyDow};
  if (star)
    proc->any |= kAny[index];
  switch (index) {
    case 0:
      proc->minutes = bits;
      break;
    case 1:
      proc->hours = static_cast<uint32_t>(bits);
      break;
    case 2:
      proc->days = static_cast<uint32_t>(bits);
      break;
    case 3:
      proc->months = static_cast<uint16_t>(bits);
      break;
    default:
      proc->dow = static_cast<uint8_t>(bits);
      break;
  }
}

// Reads session word `word` (in any case):
//   0 type      = "VDM" | "OS2" | "PM"
//   1 priority  = "FG" | "BG"
//   2 visual    = ("WIND" | "FULL") ["-"]     "-": the window starts minimized
// False with `*problem` set when the word is none of them.
bool session_word(PROCESS* proc, int word, char* field, Problem* problem) {
  if (word == 0) {
    if (equal_nocase(field, "VDM")) {
      proc->type = kTypeVDM;
    } else if (equal_nocase(field, "OS2")) {
      proc->type = kTypeOS2;
    } else if (equal_nocase(field, "PM")) {
      proc->type = kTypePM;
    } else {
      *problem = kBadType;
      return false;
    }
  } else if (word == 1) {
    if (equal_nocase(field, "FG")) {
      proc->priority = 0;
    } else if (equal_nocase(field, "BG")) {
      proc->priority = 1;
    } else {
      *problem = kBadPriority;
      return false;
    }
  } else {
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
      *problem = kBadVisual;
      return false;
    }
  }
  return true;
}

}  // namespace

PROCESS* parse_line(char* line, int ln, Reader& reader) {
  const int16_t inAT = reader.inAT;
  const Arena::Mark mark = reader.lists.texts.mark();
  PROCESS* proc = reader.lists.records.add();
  const std::size_t len = strlen(line);
  const char* orig =
      proc != nullptr ? reader.lists.texts.copy(std::string_view(line, len)) : nullptr;
  auto out_of_memory = [&]() -> PROCESS* {
    if (proc != nullptr)
      reader.lists.records.drop_last();
    reader.lists.texts.rewind(mark);
    if (reader.out != nullptr)
      reader.out->log("Memory allocation failure in parse_line()\n");
    reader.t2errno = ParseError::kNoMemory;
    return nullptr;
  };
  if (orig == nullptr)
    return out_of_memory();
  proc->origline = orig;
  proc->line = ln;
  proc->as_child = 0;
  const LineCopy copy{line, orig, len};

  bool counted = false;
  auto reject_reported = [&]() -> PROCESS* {
    if (counted)
      reader.lists.count_type(proc->type, -1);
    reader.t2errno = ParseError::kRefused;
    reader.lists.records.drop_last();
    reader.lists.texts.rewind(mark);
    return nullptr;
  };
  auto reject = [&](Problem problem, const char* field) -> PROCESS* {
    report(reader, problem, field, ln);
    return reject_reported();
  };

  // Field numbers of the type and the command; the time lists come before them.
  const int type_field = inAT ? 3 : 6;

  char* cursor = line;
  int number = 0;
  for (char* field; (field = next_field(&cursor)) != nullptr;) {
    ++number;
    Problem problem;
    if (!inAT && number <= 5) {
      TimeFault fault;
      uint64_t bits;
      bool star;
      if (!time_list(field, number - 1, &bits, &star, &fault)) {
        report(reader, fault.problem, field, ln, &fault);
        return reject_reported();
      }
      set_time_field(proc, number - 1, bits, star);
    } else if (inAT && number == 1) {
      if (strlen(field) >= sizeof proc->date)
        return reject(kDateTooLong, field);
      strcpy(proc->date, field);
    } else if (inAT && number == 2) {
      if (strlen(field) >= sizeof proc->time)
        return reject(kTimeTooLong, field);
      strcpy(proc->time, field);
    } else if (number >= type_field && number <= type_field + 2) {
      if (!session_word(proc, number - type_field, field, &problem))
        return reject(problem, field);
      if (number == type_field && !inAT) {
        reader.lists.count_type(proc->type, +1);
        counted = true;
      }
    } else {
      std::string shown;
      bool no_memory = false;
      if (!command_part(proc, field, cursor, copy, reader, &problem, &shown, &no_memory)) {
        if (no_memory) {
          if (counted)
            reader.lists.count_type(proc->type, -1);
          return out_of_memory();
        }
        return reject(problem, shown.c_str());
      }
      return proc;
    }
  }
  return reject(kIncomplete, nullptr);
}

namespace {

enum class LineRead { kLine, kTooLong, kNul, kEnd };

// Takes the next line of `text` from `*pos` into `buf` without its line end (LF,
// or CR LF), and moves `*pos` behind it. A last line without a line end counts as
// a line. A line longer than kMaxLine is reported as too long, with its first
// kMaxLine characters in `buf`. A line holding a NUL byte is reported as such:
// taken as a C string it would lose what stands behind the NUL (looked for only
// when `may_hold_nul`: the text holds one somewhere).
LineRead read_line(std::string_view text, std::size_t* pos, char (&buf)[kMaxLine + 3],
                   bool may_hold_nul) {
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
  if (too_long)
    return LineRead::kTooLong;
  return may_hold_nul && memchr(buf, '\0', line.size()) != nullptr ? LineRead::kNul
                                                                   : LineRead::kLine;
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

ReadResult process_file(std::string_view text, Log* out, const char* file,
                        const std::string& home) {
  Reader reader(out, file);
  reader.home = home;
  char pending[80] = "";
  PROCESS* procTail = nullptr;
  PROCESS* atTail = nullptr;
  char buf[kMaxLine + 3];
  int ln = 0;
  std::size_t pos = 0;
  ReadResult result;
  const bool may_hold_nul = memchr(text.data(), '\0', text.size()) != nullptr;
  for (LineRead kind; (kind = read_line(text, &pos, buf, may_hold_nul)) != LineRead::kEnd;) {
    ++ln;
    if (buf[0] == '#') {
      // A comment runs nothing, so a long one is no error.
      pending[0] = '\0';
      if (buf[1] == '$')
        capture_comment(buf, pending);
      continue;
    }
    if (buf[0] == '@') {
      // Only the first character counts: a marker of any length, or holding
      // anything, starts the AT section. One that begins like a cron schedule
      // name was surely meant as one.
      pending[0] = '\0';
      if (const std::string name = cron_name(buf); !name.empty()) {
        warn(reader,
             "Cron's " + name +
                 " means nothing here: this line starts the AT section, and the lines after it "
                 "are read as AT entries",
             name, ln);
      }
      reader.inAT = 1;
      continue;
    }
    if (kind == LineRead::kTooLong || kind == LineRead::kNul) {
      pending[0] = '\0';
      report(reader, kind == LineRead::kTooLong ? kLineTooLong : kNulCharacter, nullptr, ln);
      continue;
    }
    if (buf[0] == '\0') {
      pending[0] = '\0';
      continue;
    }
    PROCESS* proc = parse_line(buf, ln, reader);
    if (proc == nullptr) {
      pending[0] = '\0';
      if (reader.t2errno == ParseError::kRefused)
        continue;
      result.out_of_memory = true;
      break;
    }
    if (!reader.inAT && (proc->any & (kAnyDay | kAnyDow)) == 0) {
      warn(reader,
           "Day of the month and day of the week both restricted: the entry starts only on days "
           "that match both (cron starts on days that match either)",
           time_fields(proc->origline), ln);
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
    if (pending[0] != '\0') {
      proc->comment = reader.lists.texts.copy(pending);
      if (proc->comment == nullptr) {
        proc->comment = "";
        if (out != nullptr)
          out->log("Memory allocation failure in parse_line()\n");
        result.out_of_memory = true;
        break;
      }
    }
    pending[0] = '\0';
    if (!reader.inAT) {
      reader.lists.periodic = reader.lists.records.size();
      if (!reader.lists.index.add(*proc, static_cast<uint32_t>(reader.lists.periodic - 1))) {
        if (out != nullptr)
          out->log("Memory allocation failure in parse_line()\n");
        result.out_of_memory = true;
        break;
      }
    }
  }
  if (!result.out_of_memory && !reader.lists.index.finish()) {
    if (out != nullptr)
      out->log("Memory allocation failure in parse_line()\n");
    result.out_of_memory = true;
  }
  assign_job_ids(reader.lists.atHead);
  result.lists = std::move(reader.lists);
  result.problems = std::move(reader.problems);
  result.warnings = std::move(reader.warnings);
  return result;
}

}  // namespace tavo2
