// The schedule file TAVO2.DAT.
//
//   file      = {line}
//   line      = capture | comment | empty | marker | entry      (each ends in LF;
//                                                               a CR before it is dropped)
//   capture   = "#$" {blank | tab} text      the text becomes the pending comment
//   comment   = "#" text
//   setting   = {blank} name {blank} "=" {blank} value {blank}
//                                            an environment line: a variable for
//                                            the lines in cron's form below it,
//                                            and, above the marker, for the AT
//                                            entries (MAILTO, MAILFROM,
//                                            TAVO2_ON_FAILURE for every entry
//                                            below it); name and value may stand
//                                            in single or double quotes; the names
//                                            of daemon/settings.h set the periodic
//                                            entries below instead
//   marker    = "@" text                     entries after it are AT entries (a line
//                                            that is no shortcut)
//   shortcut  = ("@hourly" | "@daily" | "@midnight" | "@weekly" | "@monthly" |
//                "@yearly" | "@annually" | "@reboot") blank shell-command
//                                            a periodic line in cron's form, in
//                                            either section; "@reboot" starts at
//                                            the daemon's first start after a boot
//   entry     = periodic | cron | at         fields separated by blanks
//   periodic  = minute hour day month weekday type priority visual command {argument}
//   cron      = minute hour day month weekday shell-command
//                                            fields separated by blanks or tabs; a
//                                            periodic line whose sixth field is no
//                                            type word, unless its seventh and
//                                            eighth are a priority and a visual
//                                            word (a mistyped type: refused)
//   at        = date time type priority visual command {argument}
//
// A line is found and cut into fields by daemon/reader_fields.h, its time fields
// read by daemon/reader_time.h, its session words and command by
// daemon/reader_command.h; what is wrong with it is said by
// daemon/reader_problems.h.
#include "daemon/reader.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/jobid.h"
#include "daemon/log.h"
#include "daemon/notify.h"
#include "daemon/reader_command.h"
#include "daemon/reader_fields.h"
#include "daemon/reader_problems.h"
#include "daemon/reader_time.h"
#include "daemon/settings.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tavo2 {
namespace {

using namespace reading;  // NOLINT(build/namespaces): the reader's own parts

constexpr const char* kCronNames[] = {"reboot", "yearly", "annually", "monthly",
                                      "weekly", "daily",  "midnight", "hourly"};

// The letters after the "@" at the start of a marker line that a blank, a tab or
// the line's end follows, or an empty view.
std::string_view marker_word(const char* line) {
  std::size_t n = 1;
  while (isalpha(static_cast<unsigned char>(line[n]))) ++n;
  if (line[n] != '\0' && line[n] != ' ' && line[n] != '\t')
    return {};
  return std::string_view(line + 1, n - 1);
}

// The "@" word at the start of a marker line when it is one of cron's schedule
// names ("@daily"), or an empty string.
std::string cron_name(const char* line) {
  const std::string_view word = marker_word(line);
  for (const char* name : kCronNames) {
    if (!word.empty() && strlen(name) == word.size() &&
        strncasecmp(word.data(), name, word.size()) == 0)
      return "@" + std::string(word);
  }
  return "";
}

// How many letters must be changed, added, removed or swapped with the next to
// make `a` into `b`, in any case.
std::size_t edits_between(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  auto same = [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  };
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The cron schedule name that the "@" word of a marker line misspells ("@dialy"
// for "@daily": a word of four letters or more, one or two letters away from
// it), or an empty string.
std::string misspelled_cron_name(const char* line) {
  const std::string_view word = marker_word(line);
  if (word.size() < 4)
    return "";
  for (const char* name : kCronNames) {
    const std::size_t edits = edits_between(word, name);
    if (edits > 0 && edits <= 2)
      return std::string("@") + name;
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

// A periodic line in cron's form: its command part and, for a line walked
// because it has tabs, its five time fields (left empty otherwise: a line without
// tabs has them as the first five that Fields found, and most lines have none).
struct CronLine {
  bool walked = false;
  std::string_view fields[5];
  std::string_view command;
};

// True when `c` separates the fields of a line in cron's form.
bool cron_blank(char c) {
  return c == ' ' || c == '\t';
}

// cron_form() for any line: its fields walked, blanks and tabs separating them.
// Kept out of line: lines with tabs are few.
[[gnu::noinline]] bool cron_form_walked(const char* line, std::size_t len, CronLine* cron) {
  const char* p = line;
  const char* const end = line + len;
  std::string_view f[8];
  std::size_t n = 0;
  const char* sixth = end;
  for (; n < 8; ++n) {
    while (p < end && cron_blank(*p)) ++p;
    if (p == end)
      break;
    if (n == 5)
      sixth = p;
    const char* start = p;
    while (p < end && !cron_blank(*p)) ++p;
    f[n] = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  if (n < 6 || is_session_word(f[5], 0) ||
      (n >= 8 && is_session_word(f[6], 1) && is_session_word(f[7], 2)))
    return false;
  cron->walked = true;
  for (int i = 0; i < 5; ++i) cron->fields[i] = f[i];
  cron->command = std::string_view(sixth, static_cast<std::size_t>(end - sixth));
  return true;
}

// Whether the periodic line `line` (`len` characters, its blank-separated
// `fields`) is in cron's form (see the grammar above), and if so its parts. Asked
// only of lines whose sixth blank-separated field is no type word. A line without
// tabs (most) is judged by the fields found already; one with tabs is walked.
bool cron_form(const char* line, std::size_t len, const Fields& fields, CronLine* cron) {
  if (fields.count() >= 6 && memchr(line, '\t', len) == nullptr) {
    if (fields.count() >= 8 && is_session_word(fields[6], 1) && is_session_word(fields[7], 2))
      return false;  // a mistyped type word
    cron->walked = false;
    cron->command =
        std::string_view(fields[5].data(), static_cast<std::size_t>(line + len - fields[5].data()));
    return true;
  }
  return cron_form_walked(line, len, cron);
}

// The time fields of a line in cron's form that was walked, read into `proc`:
// false once the first fault is reported.
bool read_walked_time_fields(PROCESS* proc, const CronLine& cron, Reader& reader, int ln) {
  for (int f = 0; f < 5; ++f) {
    if (!read_time_field(proc, cron.fields[f], f, reader, ln))
      return false;
  }
  return true;
}

// True when the sixth blank-separated field of a periodic line may be read in
// the seed's form at once: it is a type word.
inline bool type_word_at(const Fields& fields, const char* readable) {
  if (fields.count() < 6)
    return false;
  const uint32_t code = field_code(fields[5], readable);
  return code == word_code("os2") || code == word_code("pm") || code == word_code("vdm");
}

// The date and the time of an AT entry, each kept as written, as many as the
// line has: false once a field too long for the record is reported.
[[gnu::noinline]] bool read_at_fields(AtPROCESS* at, const Fields& fields, Reader& reader, int ln) {
  struct AtField {
    char* to;
    std::size_t size;
    Problem too_long;
  };
  const AtField at_fields[] = {{at->date, sizeof at->date, kDateTooLong},
                               {at->time, sizeof at->time, kTimeTooLong}};
  for (std::size_t i = 0; i < 2 && i < fields.count(); ++i) {
    const std::string_view field = fields[i];
    if (field.size() >= at_fields[i].size) {
      report_field(reader, at_fields[i].too_long, field, ln);
      return false;
    }
    memcpy(at_fields[i].to, field.data(), field.size());
    at_fields[i].to[field.size()] = '\0';
  }
  return true;
}

// A new AT entry's record in `texts`, or null when the host has no memory. Kept
// out of line: AT entries are few, and the periodic ones' reading does not pay
// for it.
[[gnu::noinline]] PROCESS* new_at_record(Arena& texts) {
  void* at = texts.allocate(sizeof(AtPROCESS), alignof(AtPROCESS));
  return at == nullptr ? nullptr : new (at) AtPROCESS;
}

// Turns the entry `line` (`len` characters and a NUL, no line end) into a new,
// unlinked record in `reader.lists`, as parse_line() says. The line is the
// record's own: it must live as long as the lists, and it is not changed; the
// memory up to `readable` (the NUL at least) may be read. `blanks`: the line's
// blanks when the caller has mapped them (see Fields), else null.
PROCESS* parse_entry(const char* line, std::size_t len, const char* readable, int ln,
                     Reader& reader, const uint64_t* blanks = nullptr) {
  const int16_t inAT = reader.inAT;
  const Arena::Mark mark = reader.lists.texts.mark();
  // A periodic entry's record goes with the others; an AT entry's, larger, with
  // the reading's texts (see JobLists).
  PROCESS* proc = inAT ? new_at_record(reader.lists.texts) : reader.lists.records.add();
  // Takes the record back, and the texts made for it.
  auto drop = [&] {
    if (proc != nullptr && !inAT)
      reader.lists.records.drop_last();
    reader.lists.texts.rewind(mark);
  };
  auto out_of_memory = [&]() -> PROCESS* {
    drop();
    if (reader.out != nullptr)
      reader.out->log("Memory allocation failure in parse_line()\n");
    reader.t2errno = ParseError::kNoMemory;
    return nullptr;
  };
  if (proc == nullptr)
    return out_of_memory();
  proc->origline = line;
  proc->line = ln;
  proc->as_child = 0;

  auto reject_reported = [&]() -> PROCESS* {
    reader.t2errno = ParseError::kRefused;
    drop();
    return nullptr;
  };
  auto reject = [&](Problem problem, std::string_view field) -> PROCESS* {
    report_field(reader, problem, field, ln);
    return reject_reported();
  };

  // The fields in turn: the time lists (five of a periodic entry, a date and a
  // time of an AT entry), the three session words, the command and its arguments.
  // A line that ends before its command is incomplete; a fault is reported for
  // the first field that has one.
  const Fields fields(line, len, readable, blanks, inAT ? 6 : Fields::kMost);
  const std::size_t count = fields.count();
  Problem problem;
  bool no_memory = false;
  CronLine cron;
  bool cron_line = false;
  std::size_t command = 0;
  const char* shortcut =
      !inAT && line[0] == '@' ? shortcut_fields(std::string_view(line, len), &command) : nullptr;
  if (shortcut == kRebootFields) {
    // "@reboot": no minute is due; the entry starts at the first start after a boot.
    proc->reboot = 1;
    cron.command = std::string_view(line + command, len - command);
    if (!cron_command(proc, cron.command, line + len, reader, &problem, &no_memory))
      return no_memory ? out_of_memory() : reject(problem, {});
    reader.lists.count_type(proc->type, +1);
    return proc;
  }
  if (shortcut != nullptr) {
    // A shortcut: its time fields are those it stands for.
    const Fields stand_for(shortcut, strlen(shortcut), shortcut + strlen(shortcut), nullptr, 5);
    if (!read_time_fields(proc, stand_for, reader, ln))
      return reject_reported();
    cron.command = std::string_view(line + command, len - command);
    cron_line = true;
  } else if (!inAT && !type_word_at(fields, readable) && cron_form(line, len, fields, &cron)) {
    if (!(cron.walked ? read_walked_time_fields(proc, cron, reader, ln)
                      : read_time_fields(proc, fields, reader, ln)))
      return reject_reported();
    cron_line = true;
  }
  if (cron_line) {
    if (!cron_command(proc, cron.command, line + len, reader, &problem, &no_memory))
      return no_memory ? out_of_memory() : reject(problem, {});
    reader.lists.count_type(proc->type, +1);
    return proc;
  }
  std::size_t i = 0;
  if (!inAT) {
    if (!read_time_fields(proc, fields, reader, ln))
      return reject_reported();
    i = std::min<std::size_t>(count, 5);
  } else {
    if (!read_at_fields(&at_entry(*proc), fields, reader, ln))
      return reject_reported();
    i = std::min<std::size_t>(count, 2);
  }
  std::string_view word;
  if (!session_words(proc, fields, i, readable, reader.last_words, &problem, &word))
    return reject(problem, word);
  i = std::min<std::size_t>(count, i + 3);
  if (i >= count)
    return reject(kIncomplete, {});
  if (!command_part(proc, fields, i, line + len, readable, reader))
    return out_of_memory();
  // Counted once the whole line is taken: a refused line never is.
  if (!inAT)
    reader.lists.count_type(proc->type, +1);
  return proc;
}

}  // namespace

const char* shortcut_fields(std::string_view line, std::size_t* command) {
  static constexpr struct {
    const char* name;
    const char* fields;
  } kShortcuts[] = {{"hourly", "0 * * * *"},   {"daily", "0 0 * * *"},   {"midnight", "0 0 * * *"},
                    {"weekly", "0 0 * * 0"},   {"monthly", "0 0 1 * *"}, {"yearly", "0 0 1 1 *"},
                    {"annually", "0 0 1 1 *"}, {"reboot", kRebootFields}};
  if (line.empty() || line[0] != '@')
    return nullptr;
  std::size_t n = 1;
  while (n < line.size() && isalpha(static_cast<unsigned char>(line[n]))) ++n;
  std::size_t at = n;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == n || at == line.size())
    return nullptr;
  for (const auto& s : kShortcuts) {
    if (equal_nocase(line.substr(1, n - 1), s.name)) {
      if (command != nullptr)
        *command = at;
      return s.fields;
    }
  }
  return nullptr;
}

std::string environment_setting(std::string_view line) {
  // Most lines begin with a time field: no name.
  if (line.empty() || (line[0] >= '0' && line[0] <= '9') || line[0] == '*' || line[0] == '#')
    return "";
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t p = 0;
  while (p < line.size() && blank(line[p])) ++p;
  // A word, or a text in quotes: false when an opening quote is not closed.
  auto word = [&](std::string* out, bool value) {
    if (p < line.size() && (line[p] == '\'' || line[p] == '"')) {
      const std::size_t close = line.find(line[p], p + 1);
      if (close == std::string_view::npos)
        return false;
      *out = std::string(line.substr(p + 1, close - p - 1));
      p = close + 1;
      return true;
    }
    const std::size_t start = p;
    while (p < line.size() && (value || (!blank(line[p]) && line[p] != '='))) ++p;
    *out = std::string(line.substr(start, p - start));
    if (value) {
      while (!out->empty() && blank(out->back())) out->pop_back();
    }
    return true;
  };
  std::string name, value;
  if (!word(&name, false) || name.empty())
    return "";
  while (p < line.size() && blank(line[p])) ++p;
  if (p == line.size() || line[p] != '=')
    return "";
  ++p;
  while (p < line.size() && blank(line[p])) ++p;
  if (!word(&value, true))
    return "";
  while (p < line.size() && blank(line[p])) ++p;
  if (p != line.size() || name.find('=') != std::string::npos)
    return "";
  return name + "=" + value;
}

PROCESS* parse_line(const char* line, int ln, Reader& reader) {
  // The record's own copy of the line, which its texts point into.
  const Arena::Mark mark = reader.lists.texts.mark();
  const std::string_view text(line);
  const char* own = reader.lists.texts.copy(text);
  if (own == nullptr) {
    if (reader.out != nullptr)
      reader.out->log("Memory allocation failure in parse_line()\n");
    reader.t2errno = ParseError::kNoMemory;
    return nullptr;
  }
  PROCESS* proc = parse_entry(own, text.size(), own + text.size() + 1, ln, reader);
  if (proc == nullptr)
    reader.lists.texts.rewind(mark);
  return proc;
}

namespace {

// One line of the text, found: its characters (its line end made a NUL, a CR
// before it dropped), where the next line begins, and its blanks when it was
// mapped at once.
struct Line {
  char* text;
  std::size_t len;
  char* next;
  bool holds_nul;
  bool mapped;
  LineMap map;
};

// Finds the line at `line` (before `text_end`, where the text's NUL stands) and
// ends it. A last line without a line end counts as a line. The search for the
// line end stops at a NUL too (the text ends in one), so a NUL inside the line
// is found in the same pass. Most lines are found with their blanks in one look
// at 64 characters; a longer line, one holding a NUL and the last ones are
// searched for their end.
Line next_line(char* line, char* text_end) {
  Line found{line, 0, nullptr, false, false, {}};
  char* end = nullptr;
  if (text_end - line >= 64) {
    found.map = map_line(line);
    if (found.map.ends != 0 && line[std::countr_zero(found.map.ends)] == '\n')
      end = line + std::countr_zero(found.map.ends);
  }
  found.mapped = end != nullptr;
  if (!found.mapped)
    end = strchrnul(line, '\n');
  if (*end == '\0' && end < text_end) {
    found.holds_nul = true;
    end = static_cast<char*>(memchr(end, '\n', static_cast<std::size_t>(text_end - end)));
    if (end == nullptr)
      end = text_end;
  }
  found.next = end < text_end ? end + 1 : text_end;
  if (end > line && end[-1] == '\r')
    --end;
  if (end < text_end)
    *end = '\0';
  found.len = static_cast<std::size_t>(end - line);
  return found;
}

// Takes a comment capture line's text: what follows "#$" and its blanks and
// tabs, with its line end (the log writes it as it stands).
void capture_comment(const char* line, std::string* pending) {
  const char* text = line + 2;
  while (*text == ' ' || *text == '\t') ++text;
  pending->assign(text);
  pending->push_back('\n');
}

// One reading of a whole file: the lines in turn, each taken by the step its
// kind needs, into `reader`'s lists and `result`.
class FileReading {
 public:
  FileReading(Reader& reader, ReadResult& result) : reader_(reader), result_(result) {}

  // Reads every line of the text that reader.lists.source holds; false when
  // memory ran out.
  bool read_all() {
    platform::FileText& source = reader_.lists.source;
    char* const text_end = source.data() + source.size();
    // Room in the index for as many entries as the text could hold: the shortest
    // entry ("* * * * * PM FG WIND x") takes 22 characters and its line end.
    reader_.lists.index.expect(source.size() / 23);
    int ln = 0;
    for (char* at = source.data(); at < text_end;) {
      const Line line = next_line(at, text_end);
      at = line.next;
      if (!take_line(line, text_end, ++ln))
        return false;
    }
    return reader_.lists.index.finish();
  }

 private:
  // Takes line `ln` by its kind; false when memory ran out.
  bool take_line(const Line& line, const char* text_end, int ln) {
    const char* text = line.text;
    // Blanks and tabs in front of a comment, or alone on a line, are read as
    // cron reads them: a comment, an empty line.
    const std::size_t indent = text[0] == ' ' || text[0] == '\t' ? strspn(text, " \t") : 0;
    if (text[indent] == '#') {
      take_comment(text + indent);
      return true;
    }
    if (indent > 0 && indent == line.len) {
      pending_.clear();
      return true;
    }
    if (text[0] == '@' && shortcut_fields(std::string_view(text, line.len)) == nullptr) {
      pending_.clear();
      take_marker(text, ln);
      return true;
    }
    const bool too_long = line.len > static_cast<std::size_t>(kMaxLine);
    if (too_long || line.holds_nul) {
      pending_.clear();
      report(reader_, too_long ? kLineTooLong : kNulCharacter, nullptr, ln);
      return true;
    }
    if (line.len == 0) {
      pending_.clear();
      return true;
    }
    if (const std::string setting = environment_setting(std::string_view(text, line.len));
        !setting.empty()) {
      pending_.clear();
      const std::size_t eq = setting.find('=');
      if (is_setting_name(std::string_view(setting).substr(0, eq)))
        return take_entry_setting(setting, eq, ln);
      return take_setting(setting);
    }
    if (text[text[0] == ' ' || text[0] == '\t' ? strspn(text, " \t") : 0] == '=') {
      pending_.clear();
      report(reader_, kNoVariableName, nullptr, ln);
      return true;
    }
    return take_entry(line, text_end, ln);
  }

  // A comment runs nothing, so a long one is no error; a capture line's text
  // becomes the comment of the entry right below it.
  void take_comment(const char* text) {
    pending_.clear();
    if (text[1] == '$')
      capture_comment(text, &pending_);
  }

  // Only the first character counts: a marker of any length, or holding
  // anything, starts the AT section. One that begins like a cron schedule name
  // was surely meant as one.
  void take_marker(const char* text, int ln) {
    if (const std::string name = cron_name(text); !name.empty()) {
      warn(reader_,
           "Cron's " + name +
               " means nothing here: this line starts the AT section, and the lines after it "
               "are read as AT entries",
           name, ln);
    } else if (const std::string meant = misspelled_cron_name(text); !meant.empty()) {
      warn(reader_,
           "Not cron's " + meant +
               ": this line starts the AT section, and the lines after it are read as AT "
               "entries",
           "@" + std::string(marker_word(text)), ln);
    }
    if (reader_.inAT == 0)
      reader_.marker_env = reader_.env_block;
    reader_.inAT = 1;
    result_.section_marker = true;
  }

  // An entry line: read, warned about, linked, given its comment and indexed.
  // A refused line is skipped; false when memory ran out.
  bool take_entry(const Line& line, const char* text_end, int ln) {
    // A shortcut is a periodic entry, also in the AT section.
    const int16_t section = reader_.inAT;
    if (line.text[0] == '@')
      reader_.inAT = 0;
    PROCESS* proc = parse_entry(line.text, line.len, text_end, ln, reader_,
                                line.mapped ? &line.map.blanks : nullptr);
    if (proc != nullptr && line.text[0] == '@') {
      warn_cron_days(*proc, ln);
      link(proc);
      reader_.inAT = section;
      return attach_settings(proc) && attach_comment(proc) && index_periodic(*proc);
    }
    reader_.inAT = section;
    if (proc == nullptr) {
      pending_.clear();
      return reader_.t2errno == ParseError::kRefused;
    }
    warn_cron_days(*proc, ln);
    link(proc);
    return take_notices(proc) && (reader_.inAT || attach_settings(proc)) && attach_comment(proc) &&
           (reader_.inAT || index_periodic(*proc));
  }

  // An environment line: the variable takes its new value (or is added), and the
  // lines in cron's form below share the new set. False when memory ran out.
  bool take_setting(const std::string& setting) {
    std::vector<std::string>& env = reader_.env;
    const std::size_t eq = setting.find('=');
    auto same = [&](const std::string& s) { return s.compare(0, eq + 1, setting, 0, eq + 1) == 0; };
    if (auto it = std::find_if(env.begin(), env.end(), same); it != env.end()) {
      *it = setting;
    } else {
      env.push_back(setting);
    }
    Arena& texts = reader_.lists.texts;
    void* at = texts.allocate(sizeof(const char*) * (env.size() + 1), alignof(const char*));
    if (at == nullptr)
      return false;
    auto** block = static_cast<const char**>(at);
    for (std::size_t i = 0; i < env.size(); ++i) {
      block[i] = texts.copy(env[i]);
      if (block[i] == nullptr)
        return false;
    }
    block[env.size()] = nullptr;
    reader_.env_block = block;
    return !is_notice_setting(setting) || take_notice_block();
  }

  static bool is_notice_setting(std::string_view setting) {
    for (const char* name : kEntryNoticeNames) {
      const std::size_t len = strlen(name);
      if (setting.size() > len && setting.compare(0, len, name) == 0 && setting[len] == '=')
        return true;
    }
    return false;
  }

  // The notice settings among the variables set so far, for the entries of
  // tavo2's form below. False when memory ran out.
  bool take_notice_block() {
    std::vector<const char*> notices;
    for (const char* const* v = reader_.env_block; *v != nullptr; ++v) {
      if (is_notice_setting(*v))
        notices.push_back(*v);
    }
    void* at = reader_.lists.texts.allocate(sizeof(const char*) * (notices.size() + 1),
                                            alignof(const char*));
    if (at == nullptr)
      return false;
    auto** block = static_cast<const char**>(at);
    std::copy(notices.begin(), notices.end(), block);
    block[notices.size()] = nullptr;
    reader_.notice_block = block;
    return true;
  }

  // An entry of tavo2's form below notice settings gets them with its texts: a
  // copy of its command's texts, shared with the entries after it that have the
  // same command. False when memory ran out.
  bool take_notices(PROCESS* proc) {
    if (proc->inAT != 0 && reader_.marker_env != nullptr)
      return take_marker_env(proc);
    if (proc->cron != 0 || reader_.notice_block == nullptr)
      return true;
    if (proc->texts != notices_of_ || reader_.notice_block != notices_block_) {
      EntryTexts texts = *proc->texts;
      texts.env = reader_.notice_block;
      notices_texts_ = new_texts(reader_.lists.texts, texts);
      if (notices_texts_ == nullptr)
        return false;
      notices_of_ = proc->texts;
      notices_block_ = reader_.notice_block;
    }
    proc->texts = notices_texts_;
    return true;
  }

  // A setting line (daemon/settings.h): the periodic entries below it share the
  // new settings. A refused value is reported and changes nothing. False when
  // memory ran out.
  bool take_entry_setting(const std::string& setting, std::size_t eq, int ln) {
    const std::string_view name = std::string_view(setting).substr(0, eq);
    const std::string_view value = std::string_view(setting).substr(eq + 1);
    EntrySettings next = reader_.settings;
    const std::string why = apply_setting(
        name, value, &next, [this](std::string_view zone) { return zone_named(zone); });
    if (!why.empty()) {
      TimeFault fault;
      fault.detail = why;
      report(reader_, kBadSetting, setting.c_str(), ln, &fault);
      return true;
    }
    reader_.settings = next;
    reader_.lists.catch_up = reader_.lists.catch_up || next.catch_up;
    if (next.is_default()) {
      reader_.settings_block = nullptr;
      return true;
    }
    void* at = reader_.lists.texts.allocate(sizeof(EntrySettings), alignof(EntrySettings));
    if (at == nullptr)
      return false;
    reader_.settings_block = new (at) EntrySettings(next);
    return true;
  }

  // The zone `name` of the zone database, read once per reading; null when there
  // is no such zone (or the host has no memory for it).
  const NamedZone* zone_named(std::string_view name) {
    std::vector<std::unique_ptr<NamedZone>>& zones = reader_.lists.zones;
    for (const auto& zone : zones) {
      if (zone->name == name)
        return zone.get();
    }
    std::string tzif;
    if (zones.size() >= UINT16_MAX || !platform::read_zone_file(std::string(name), &tzif))
      return nullptr;
    std::optional<ZoneRules> rules = ZoneRules::parse(tzif);
    if (!rules)
      return nullptr;
    try {
      zones.push_back(std::make_unique<NamedZone>(NamedZone{
          std::string(name), std::move(*rules), static_cast<uint16_t>(zones.size() + 1)}));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return zones.back().get();
  }

  // A periodic entry takes the settings in force. Entries that share their
  // command's texts share one copy of them with the settings, made once per
  // command for a run of lines under the same settings. False when memory ran
  // out.
  bool attach_settings(PROCESS* proc) {
    const EntrySettings* settings = reader_.settings_block;
    if (proc->texts->settings == settings)
      return true;
    if (settings != shared_settings_) {
      shared_.clear();
      shared_settings_ = settings;
    }
    try {
      const EntryTexts*& own = shared_[proc->texts];
      if (own == nullptr) {
        EntryTexts copy = *proc->texts;
        copy.settings = settings;
        own = new_texts(reader_.lists.texts, copy);
        if (own == nullptr) {
          shared_.erase(proc->texts);
          return false;
        }
      }
      proc->texts = own;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // An AT entry below a marker with variables above it: its job gets them, with
  // the notice settings in force at its line in place of theirs (AT entries are
  // few: each gets a block of its own). False when memory ran out.
  bool take_marker_env(PROCESS* proc) {
    std::vector<const char*> vars;
    for (const char* const* v = reader_.marker_env; *v != nullptr; ++v) vars.push_back(*v);
    for (const char* const* n = reader_.notice_block; n != nullptr && *n != nullptr; ++n) {
      const std::string_view notice(*n);
      const std::size_t eq = notice.find('=') + 1;
      auto same = [&](const char* v) {
        return std::string_view(v).substr(0, eq) == notice.substr(0, eq);
      };
      if (auto it = std::find_if(vars.begin(), vars.end(), same); it != vars.end()) {
        *it = *n;
      } else {
        vars.push_back(*n);
      }
    }
    Arena& texts = reader_.lists.texts;
    void* at = texts.allocate(sizeof(const char*) * (vars.size() + 1), alignof(const char*));
    if (at == nullptr)
      return false;
    auto** block = static_cast<const char**>(at);
    std::copy(vars.begin(), vars.end(), block);
    block[vars.size()] = nullptr;
    EntryTexts own = *proc->texts;
    own.env = block;
    proc->texts = new_texts(texts, own);
    return proc->texts != nullptr;
  }

  // Cron starts on days that match either day field; here both must match.
  void warn_cron_days(const PROCESS& proc, int ln) {
    if (reader_.inAT || proc.cron != 0 || (proc.any & (kAnyDay | kAnyDow)) != 0)
      return;
    warn(reader_,
         "Day of the month and day of the week both restricted: the entry starts only on days "
         "that match both (cron starts on days that match either)",
         time_fields(proc.origline), ln);
  }

  // Puts `proc` at the end of its section's list.
  void link(PROCESS* proc) {
    proc->next = nullptr;
    PROCESS*& head = reader_.inAT ? reader_.lists.atHead : reader_.lists.procHead;
    PROCESS*& tail = reader_.inAT ? at_tail_ : proc_tail_;
    if (reader_.inAT)
      at_entry(*proc).remove = 0;
    if (tail == nullptr) {
      head = proc;
    } else {
      tail->next = proc;
    }
    tail = proc;
  }

  // An entry with a comment has its command's texts, and the comment, with it.
  // False when memory ran out.
  bool attach_comment(PROCESS* proc) {
    if (pending_.empty())
      return true;
    const char* comment = reader_.lists.texts.copy(pending_);
    pending_.clear();
    const EntryTexts* own =
        comment == nullptr
            ? nullptr
            : new_texts(reader_.lists.texts, EntryTexts{proc->path(), proc->exec(), comment,
                                                        proc->texts->env, proc->texts->settings});
    if (own == nullptr)
      return false;
    proc->texts = own;
    return true;
  }

  // Files a periodic entry in the index; false when memory ran out.
  bool index_periodic(const PROCESS& proc) {
    reader_.lists.periodic = reader_.lists.records.size();
    return reader_.lists.index.add(proc, static_cast<uint32_t>(reader_.lists.periodic - 1));
  }

  Reader& reader_;
  ReadResult& result_;
  std::string pending_;  // the captured comment waiting for its entry
  // The texts given last to an entry of tavo2's form for the notice settings:
  // made from `notices_of_` with `notices_block_`.
  const EntryTexts* notices_of_ = nullptr;
  const char* const* notices_block_ = nullptr;
  const EntryTexts* notices_texts_ = nullptr;
  PROCESS* proc_tail_ = nullptr;
  PROCESS* at_tail_ = nullptr;
  // The copies of shared texts that attach_settings() made for the settings
  // `shared_settings_`, by the texts they copy.
  std::unordered_map<const EntryTexts*, const EntryTexts*> shared_;
  const EntrySettings* shared_settings_ = nullptr;
};

}  // namespace

ReadResult process_file(std::string text, Log* out, const char* file, const std::string& home) {
  platform::FileText own;
  try {
    own = platform::FileText(std::move(text));
  } catch (const std::bad_alloc&) {
    if (out != nullptr)
      out->log("Memory allocation failure in parse_line()\n");
    ReadResult result;
    result.out_of_memory = true;
    return result;
  }
  return process_file(std::move(own), out, file, home);
}

ReadResult process_file(platform::FileText text, Log* out, const char* file,
                        const std::string& home) {
  Reader reader(out, file);
  reader.home = home;
  ReadResult result;
  // The text stays with the lists: each line ends in a NUL in place of its line
  // end (LF, or CR LF), and the records point into it.
  reader.lists.source = std::move(text);
  if (!FileReading(reader, result).read_all()) {
    if (out != nullptr && reader.t2errno != ParseError::kNoMemory)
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
