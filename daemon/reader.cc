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
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The next blank-separated field of the text from `*p` to `end`, and `*p` moved
// behind it; empty at the end. Only the blank separates: a tab is part of its
// field. The text is not changed: a field is a view of it.
std::string_view next_field(const char** p, const char* end) {
  const char* q = *p;
  while (q < end && *q == ' ') ++q;
  const char* start = q;
  while (q < end && *q != ' ') ++q;
  *p = q;
  return std::string_view(start, static_cast<std::size_t>(q - start));
}

// Where the blanks and the line ends (LF, or a NUL) stand among the 64
// characters at `p`, one bit a character (bit i for p[i]); all 64 must be
// readable. Sixteen characters are compared at a time where the processor has the
// instructions for it (every x86-64 has), one at a time elsewhere.
struct LineMap {
  uint64_t blanks = 0;
  uint64_t ends = 0;
};

LineMap map_line(const char* p) {
  LineMap map;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto blanks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blank)));
    const auto ends = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, lf), _mm_cmpeq_epi8(chunk, nul))));
    map.blanks |= uint64_t{blanks} << (16 * i);
    map.ends |= uint64_t{ends} << (16 * i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    map.blanks |= uint64_t{p[i] == ' '} << i;
    map.ends |= uint64_t{p[i] == '\n' || p[i] == '\0'} << i;
  }
#endif
  return map;
}

// The first blank-separated fields of a line, found at once: where each begins
// and how long it is; the fields behind them (a command's arguments) are taken
// as one stretch of the line. Only the blank separates: a tab is part of its
// field. A line of up to 64 characters (most are) is mapped in one pass, one bit
// a character, and each field then costs no loop over its characters; a longer
// one is walked.
class Fields {
 public:
  // The most fields a caller keeps apart: an entry's five time fields, its three
  // session words and its command.
  static constexpr std::size_t kMost = 9;

  // The fields of `line` (`len` characters), the first `keep` (at most kMost) of
  // them apart. `readable`: where the memory that may be read behind the line
  // ends. `blanks`: the line's blanks as map_line() gives them, when the caller
  // has them already; else null.
  Fields(const char* line, std::size_t len, const char* readable, const uint64_t* blanks,
         std::size_t keep)
      : line_(line), end_(line + len) {
    keep = std::min(keep, kMost);
    if (len > 64) {
      walk(line, keep);
      return;
    }
    uint64_t bits;
    if (blanks != nullptr) {
      bits = *blanks;
    } else if (readable - line >= 64) {
      bits = map_line(line).blanks;
    } else {
      char copy[64];
      memcpy(copy, line, len);
      memset(copy + len, ' ', 64 - len);
      bits = map_line(copy).blanks;
    }
    if (len < 64)
      bits |= ~uint64_t{0} << len;  // behind the line: blanks
    const uint64_t chars = ~bits;
    uint64_t starts = chars & ~(chars << 1);
    uint64_t lasts = chars & ~(chars >> 1);
    // Each field has one first and one last character: while `starts` holds a bit,
    // so does `lasts`, and neither needs the test for zero of std::countr_zero().
    for (; starts != 0 && count_ < keep; starts &= starts - 1, lasts &= lasts - 1) {
      const auto first = static_cast<uint16_t>(__builtin_ctzll(starts));
      at_[count_] = first;
      size_[count_] = static_cast<uint16_t>(__builtin_ctzll(lasts) + 1 - first);
      ++count_;
    }
    if (starts != 0) {
      // The rest runs from the next field's first character to the line's last
      // one; single blanks join its fields when no two blanks stand side by side.
      const int first = std::countr_zero(starts);
      const int last = 63 - std::countl_zero(chars);
      rest_ = line_ + first;
      rest_end_ = line_ + last + 1;
      const uint64_t inside = (~uint64_t{0} >> (63 - last)) & (~uint64_t{0} << first);
      rest_joined_ = (bits & (bits >> 1) & inside) == 0;
    }
  }

  // How many fields were kept apart: all the line's, up to `keep`.
  std::size_t count() const { return count_; }
  std::string_view operator[](std::size_t i) const { return {line_ + at_[i], size_[i]}; }
  // The fields behind those kept apart: from the first character of the first to
  // the last of the last (both the line's end when there are none), and whether
  // single blanks join them.
  const char* rest() const { return rest_; }
  const char* rest_end() const { return rest_end_; }
  bool rest_joined() const { return rest_joined_; }

 private:
  void walk(const char* p, std::size_t keep) {
    while (count_ < keep) {
      const std::string_view field = next_field(&p, end_);
      if (field.empty())
        break;
      at_[count_] = static_cast<uint16_t>(field.data() - line_);
      size_[count_] = static_cast<uint16_t>(field.size());
      ++count_;
    }
    while (p < end_ && *p == ' ') ++p;
    const char* last = end_;
    while (last > p && last[-1] == ' ') --last;
    rest_ = p;
    rest_end_ = last;
    rest_joined_ = std::string_view(p, static_cast<std::size_t>(last - p)).find("  ") ==
                   std::string_view::npos;
  }

  const char* line_;
  const char* end_;
  const char* rest_ = end_;
  const char* rest_end_ = end_;
  bool rest_joined_ = true;
  std::size_t count_ = 0;
  uint16_t at_[kMost];
  uint16_t size_[kMost];
};

// True when `a` and `b` are the same text but for the case of ASCII letters.
bool equal_nocase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// The characters of a word of up to four, one a byte, ASCII letters in lower
// case; 0 for a longer word. Words of different lengths differ, since a field
// holds no NUL.
constexpr uint32_t word_code(std::string_view word) {
  if (word.size() > 4)
    return 0;
  uint32_t code = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c >= 'A' && c <= 'Z')
      c = static_cast<unsigned char>(c - 'A' + 'a');
    code |= uint32_t{c} << (8 * i);
  }
  return code;
}

// word_code() of a field of the line, read in one load where the four bytes at
// its start lie before `readable` (a field stands in a line of the text, which
// holds no NUL).
inline uint32_t field_code(std::string_view word, const char* readable) {
  if (std::endian::native != std::endian::little || word.size() > 4 || readable - word.data() < 4)
    return word_code(word);
  uint32_t x;
  memcpy(&x, word.data(), 4);
  x &= word.size() == 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * word.size())) - 1;
  // Each byte from 'A' to 'Z' gets the bit that makes it lower case: a byte below
  // 0x80 is at least 'A' when adding 0x3F to it sets its high bit, and above 'Z'
  // when adding 0x25 does; bytes of 0x80 and above stay as they are.
  const uint32_t low = x & 0x7F7F7F7Fu;
  const uint32_t upper = (low + 0x3F3F3F3Fu) & ~(low + 0x25252525u) & ~x & 0x80808080u;
  return x | upper >> 2;
}

// Reads the decimal number at `*p` (before `end`) into `*value` (capped far above
// every field's range) and `*text` (its digits as written), and moves `*p` behind
// it. Returns false when no digit stands there.
bool number_at(const char** p, const char* end, int* value, std::string_view* text) {
  const char* start = *p;
  long v = 0;
  while (*p < end && **p >= '0' && **p <= '9') {
    v = std::min(v * 10 + (**p - '0'), 1000000L);
    ++*p;
  }
  *value = static_cast<int>(v);
  *text = std::string_view(start, static_cast<std::size_t>(*p - start));
  return *p != start;
}

// A step from its "/" to the end of its list element (before `end`).
std::string step_at(const char* p, const char* end) {
  const char* q = p;
  while (q < end && *q != ',') ++q;
  return std::string(p, static_cast<std::size_t>(q - p));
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

// Why no number stands at `p` (before `end`), where the field needs one.
TimeFault no_number_at(const char* p, const char* end) {
  if (p == end || *p == ',' || *p == '-')
    return {kMissingNumber, ""};
  if (isalpha(static_cast<unsigned char>(*p))) {
    const char* q = p;
    while (q < end && isalpha(static_cast<unsigned char>(*q))) ++q;
    return {kName, std::string(p, static_cast<std::size_t>(q - p))};
  }
  if (*p == '/')
    return {kStep, step_at(p, end)};
  return {kBadCharacter, character_name(*p)};
}

// The bits of the values `first` to `last` (0 <= first <= last <= 63).
constexpr uint64_t span(int first, int last) {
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
bool time_list(std::string_view field, int index, uint64_t* bits, bool* star, TimeFault* fault) {
  const TimeField& tf = kTimeFields[index];
  *bits = 0;
  *star = false;
  auto fail = [&](TimeFault f) {
    *fault = std::move(f);
    fault->field = index;
    return false;
  };
  const char* p = field.data();
  const char* const end = p + field.size();
  if (*p == '*') {
    if (field.size() == 1) {
      *bits = span(tf.min, tf.max);
      *star = true;
      return true;
    }
    if (p[1] == '/')
      return fail({kStep, step_at(p + 1, end)});
    return fail({kAfterStar, ""});
  }
  if (*p == '+' && field.find_first_of(",-") == std::string_view::npos)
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
    if (!number_at(&p, end, &first, &first_text))
      return fail(no_number_at(p, end));
    if (!in_range(first, first_text))
      return false;
    last = first;
    if (p < end && *p == '-') {
      ++p;
      if (!number_at(&p, end, &last, &last_text))
        return fail(no_number_at(p, end));
      if (!in_range(last, last_text))
        return false;
      if (first > last)
        return fail({kBackwards, std::string(first_text) + "-" + std::string(last_text)});
    }
    k += last - first + 1;
    if (k > tf.size)
      return fail({kTooManyValues, ""});
    *bits |= span(first, last);
    if (p == end)
      return true;
    if (*p == '/')
      return fail({kStep, step_at(p, end)});
    if (*p != ',')
      return fail({kBadCharacter, character_name(*p)});
    ++p;
  }
}

// The common forms of time field kIndex, read without the care of time_list():
// "*", or numbers of one or two digits and ranges of them, separated by commas,
// all within the field's range. True with the same `*bits` and `*star` as
// time_list() gives; false when the field takes time_list() to read or refuse.
// The field's range is known when this is compiled, so a "*" costs no work.
template <int kIndex>
inline bool quick_time_list(std::string_view field, uint64_t* bits, bool* star) {
  constexpr TimeField tf = kTimeFields[kIndex];
  const char* p = field.data();
  const char* const end = p + field.size();
  if (field.size() <= 2) {
    // "*", or one number of one or two digits: the forms of most fields, read
    // with few branches (which one it is varies from line to line).
    const unsigned first = static_cast<unsigned char>(p[0]) - unsigned{'0'};
    const unsigned last = static_cast<unsigned char>(end[-1]) - unsigned{'0'};
    if (first <= 9 && last <= 9) {
      // One digit or two, without a branch (a line's fields mix both at random):
      // for one, `last` is `first` and `wide` is 0.
      const unsigned wide = static_cast<unsigned>(field.size()) - 1;
      const unsigned value = first + wide * (first * 9 + last);
      if (value < static_cast<unsigned>(tf.min) || value > static_cast<unsigned>(tf.max))
        return false;
      *bits = uint64_t{1} << value;
      *star = false;
      return true;
    }
    if (field.size() == 1 && *p == '*') {
      *bits = span(tf.min, tf.max);
      *star = true;
      return true;
    }
  }
  // A number of one or two digits, as every value of a field's range can be
  // written; a longer one is left to time_list().
  auto digit = [&] {
    return p < end ? static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'} : 10u;
  };
  auto number = [&](int* value) {
    unsigned v = digit();
    if (v > 9)
      return false;
    ++p;
    if (const unsigned d = digit(); d <= 9) {
      ++p;
      v = v * 10 + d;
      if (digit() <= 9)
        return false;
    }
    *value = static_cast<int>(v);
    return true;
  };
  uint64_t set = 0;
  int k = 0;
  for (;;) {
    int first, last;
    if (!number(&first))
      return false;
    last = first;
    if (p < end && *p == '-') {
      ++p;
      if (!number(&last))
        return false;
    }
    if (first < tf.min || last > tf.max || first > last)
      return false;
    k += last - first + 1;
    if (k > tf.size)
      return false;
    set |= span(first, last);
    if (p == end)
      break;
    if (*p++ != ',')
      return false;
  }
  *bits = set;
  *star = false;
  return true;
}

// A new EntryTexts holding `texts` in the reading's memory, or null when the
// host has no memory.
EntryTexts* new_texts(Arena& memory, const EntryTexts& texts) {
  void* at = memory.allocate(sizeof(EntryTexts), alignof(EntryTexts));
  return at == nullptr ? nullptr : new (at) EntryTexts(texts);
}

// What the command field `field` says: its drive, directory and program, and
// whether it runs through the command interpreter. `line_end` is where its line
// ends: a program that runs to there is the line's own text, else a copy in the
// reading's memory. False with `*problem` set, or with `*no_memory`.
bool judge_command(std::string_view field, const char* line_end, Reader& reader,
                   Reader::Command* command, Problem* problem, bool* no_memory) {
  Arena& texts = reader.lists.texts;
  const char* cursor = field.data();
  const char* const end = cursor + field.size();
  command->drive = -1;
  const char* path = "";
  if (field.size() >= 2 && isalpha(static_cast<unsigned char>(field[0])) && field[1] == ':') {
    command->drive = static_cast<int16_t>(toupper(static_cast<unsigned char>(field[0])) - 'A');
    cursor += 2;
  }
  if (cursor < end && *cursor == '\\') {
    const std::size_t last = field.rfind('\\');
    const char* after = field.data() + last + 1;
    std::size_t n = static_cast<std::size_t>(after - cursor);
    if (n > 1)
      --n;  // the root keeps its single backslash
    if (n >= kMaxPath) {
      *problem = kDirectoryTooLong;
      return false;
    }
    path = texts.copy(std::string_view(cursor, n));
    cursor = after;
  }
  const std::string_view exec(cursor, static_cast<std::size_t>(end - cursor));
  const char* exec_text = end == line_end ? cursor : texts.copy(exec);
  EntryTexts* own = path == nullptr || exec_text == nullptr
                        ? nullptr
                        : new_texts(texts, EntryTexts{path, exec_text, ""});
  if (own == nullptr) {
    *no_memory = true;
    return false;
  }
  command->texts = own;
  const std::size_t dot = exec.find('.');
  command->cmdfile =
      dot != std::string_view::npos && equal_nocase(exec.substr(dot + 1), "cmd") ? 1 : 0;
  // Whether the command names a file, seen from the reader's home; a name that
  // is no existing file runs through the command interpreter in the daemon's own
  // directory.
  char name[kMaxCommand];
  memcpy(name, field.data(), field.size());
  name[field.size()] = '\0';
  const bool exists = reader.home.empty() ? platform::file_exists(name)
                                          : platform::file_exists_from(reader.home, name);
  if (!exists) {
    command->drive = -1;
    own->path = "";
    command->cmdfile = 1;
  }
  return true;
}

// The command field and its arguments:
//   command = [letter ":"] ["\" {directory "\"}] name
// The drive and the absolute directory go to `drive` and `path`, the rest to
// `exec` (see judge_command(), asked once per distinct command field of a
// reading: many entries run the same program). The command is field `command`
// of `fields`, the last it keeps apart, and the arguments are its rest;
// `line_end` is the end of the record's line, `readable` as for Fields. The
// texts are the line's own where they run to its end, else copies in the
// reading's memory. Returns false with `*problem` and `*shown` set, or with
// `*no_memory`.
bool command_part(PROCESS* proc, const Fields& fields, std::size_t command, const char* line_end,
                  const char* readable, Reader& reader, Problem* problem, std::string* shown,
                  bool* no_memory) {
  const std::string_view field = fields[command];
  if (field.size() >= kMaxCommand) {
    *problem = kCommandTooLong;
    *shown = field;
    return false;
  }
  // The arguments joined by single blanks: the rest of the line as it stands when
  // single blanks already join them and nothing follows the last.
  const char* const first_arg = fields.rest();
  const char* const args_end = fields.rest_end();
  if (first_arg < args_end) {
    const auto written = static_cast<std::size_t>(args_end - first_arg);
    if (fields.rest_joined() && written < kMaxOpts && args_end == line_end) {
      proc->opts = first_arg;
    } else {
      std::string joined;
      joined.reserve(written);
      for (const char* p = first_arg; p < args_end;) {
        const std::string_view arg = next_field(&p, args_end);
        if (!joined.empty())
          joined += ' ';
        joined += arg;
      }
      if (joined.size() >= kMaxOpts) {
        *problem = kArgumentsTooLong;
        *shown = joined;
        return false;
      }
      proc->opts = reader.lists.texts.copy(joined);
      if (proc->opts == nullptr) {
        *no_memory = true;
        return false;
      }
    }
  }

  const Reader::Command* known = reader.commands.find(field, readable);
  if (known == nullptr) {
    Reader::Command command;
    if (!judge_command(field, line_end, reader, &command, problem, no_memory)) {
      *shown = field;
      return false;
    }
    known = reader.commands.add(field, command);
    if (known == nullptr) {
      *no_memory = true;
      return false;
    }
  }
  proc->drive = known->drive;
  proc->texts = known->texts;
  proc->cmdfile = known->cmdfile;
  return true;
}

// time_list() for a field that quick_time_list() leaves to it, its fault
// reported: kept out of line, where the common forms do not pay for it.
[[gnu::noinline]] bool careful_time_field(std::string_view field, int index, uint64_t* bits,
                                          bool* star, Reader& reader, int ln) {
  TimeFault fault;
  if (time_list(field, index, bits, star, &fault))
    return true;
  report(reader, fault.problem, std::string(field).c_str(), ln, &fault);
  return false;
}

// Reads time field kIndex (0 minute, 1 hour, 2 day, 3 month, 4 weekday) of
// `proc`'s line into its bit set, and marks it in `any` when it is "*". False
// once the field's fault is reported.
template <int kIndex>
inline bool time_field(PROCESS* proc, std::string_view field, Reader& reader, int ln) {
  uint64_t bits;
  bool star;
  if (!quick_time_list<kIndex>(field, &bits, &star) &&
      !careful_time_field(field, kIndex, &bits, &star, reader, ln))
    return false;
  static constexpr uint8_t kAny[] = {kAnyMinute, kAnyHour, kAnyDay, kAnyMonth, kAnyDow};
  if (star)
    proc->any |= kAny[kIndex];
  if constexpr (kIndex == 0) {
    proc->minutes = bits;
  } else if constexpr (kIndex == 1) {
    proc->hours = static_cast<uint32_t>(bits);
  } else if constexpr (kIndex == 2) {
    proc->days = static_cast<uint32_t>(bits);
  } else if constexpr (kIndex == 3) {
    proc->months = static_cast<uint16_t>(bits);
  } else {
    proc->dow = static_cast<uint8_t>(bits);
  }
  return true;
}

// The time fields of a periodic entry in turn, as many as the line has (a
// shorter line is refused as incomplete later): false at the first fault.
template <std::size_t... kIndex>
inline bool read_time_fields(PROCESS* proc, const Fields& fields, Reader& reader, int ln,
                             std::index_sequence<kIndex...>) {
  // Most entries run on every day: their day, month and weekday fields are "* * *",
  // taken at once (the three fields, each a "*" alone, as one stretch of the line).
  if (fields.count() >= 5 && fields[4].size() == 1 && memcmp(fields[2].data(), "* * *", 5) == 0) {
    if (!time_field<0>(proc, fields[0], reader, ln) || !time_field<1>(proc, fields[1], reader, ln))
      return false;
    constexpr auto every = [](int i) { return span(kTimeFields[i].min, kTimeFields[i].max); };
    proc->days = static_cast<uint32_t>(every(2));
    proc->months = static_cast<uint16_t>(every(3));
    proc->dow = static_cast<uint8_t>(every(4));
    proc->any |= kAnyDay | kAnyMonth | kAnyDow;
    return true;
  }
  return ((kIndex >= fields.count() ||
           time_field<static_cast<int>(kIndex)>(proc, fields[kIndex], reader, ln)) &&
          ...);
}

// Reads session word kWord (in any case):
//   0 type      = "VDM" | "OS2" | "PM"
//   1 priority  = "FG" | "BG"
//   2 visual    = ("WIND" | "FULL") ["-"]     "-": the window starts minimized
// False with `*problem` set when the word is none of them. A visual word is
// judged by its first four characters when a "-" follows them, and `*field` is
// cut to those. `readable` as for Fields.
template <int kWord>
inline bool session_word(PROCESS* proc, std::string_view* field, const char* readable,
                         Problem* problem) {
  if constexpr (kWord == 0) {
    switch (field_code(*field, readable)) {
      case word_code("vdm"):
        proc->type = kTypeVDM;
        return true;
      case word_code("os2"):
        proc->type = kTypeOS2;
        return true;
      case word_code("pm"):
        proc->type = kTypePM;
        return true;
      default:
        *problem = kBadType;
        return false;
    }
  } else if constexpr (kWord == 1) {
    switch (field_code(*field, readable)) {
      case word_code("fg"):
        proc->priority = 0;
        return true;
      case word_code("bg"):
        proc->priority = 1;
        return true;
      default:
        *problem = kBadPriority;
        return false;
    }
  } else {
    proc->minimized = 0;
    if (field->size() >= 5 && (*field)[4] == '-') {
      proc->minimized = 1;
      *field = field->substr(0, 4);
    }
    switch (field_code(*field, readable)) {
      case word_code("wind"):
        proc->visual = 0;
        return true;
      case word_code("full"):
        proc->visual = 1;
        return true;
      default:
        *problem = kBadVisual;
        return false;
    }
  }
}

// Session word kWord when the line has field `i` (else nothing to read): as
// session_word(), with `*field` the word as it shows it.
template <int kWord>
inline bool session_field(PROCESS* proc, const Fields& fields, std::size_t i, const char* readable,
                          Problem* problem, std::string_view* field) {
  if (i >= fields.count())
    return true;
  *field = fields[i];
  return session_word<kWord>(proc, field, readable, problem);
}

// The session words from field `first` of `fields` in turn, as many as the line
// has: false at the first that is none of its kind, with `*problem` set and
// `*field` the word as session_word() shows it.
template <std::size_t... kWord>
bool read_session_words(PROCESS* proc, const Fields& fields, std::size_t first,
                        const char* readable, Problem* problem, std::string_view* field,
                        std::index_sequence<kWord...>) {
  return (session_field<static_cast<int>(kWord)>(proc, fields, first + kWord, readable, problem,
                                                 field) &&
          ...);
}

// The first `n` bytes of `x` (at most 8), the others cleared.
constexpr uint64_t low_bytes(uint64_t x, std::size_t n) {
  return n >= 8 ? x : x & ((uint64_t{1} << (8 * n)) - 1);
}

// The session words from field `first` of `fields`, as read_session_words()
// reads them; words written as those of the entry read before (most are) take
// what those said from `seen`, which keeps the words last read.
inline bool session_words(PROCESS* proc, const Fields& fields, std::size_t first,
                          const char* readable, Reader::SessionWords& seen, Problem* problem,
                          std::string_view* field) {
  auto read = [&] {
    return read_session_words(proc, fields, first, readable, problem, field,
                              std::make_index_sequence<3>());
  };
  if (std::endian::native != std::endian::little || first + 3 > fields.count())
    return read();
  const char* from = fields[first].data();
  const std::string_view last = fields[first + 2];
  const auto size = static_cast<std::size_t>(last.data() + last.size() - from);
  if (size > 16 || readable - from < 16)
    return read();
  uint64_t text[2];
  memcpy(text, from, sizeof text);
  text[0] = low_bytes(text[0], size);
  text[1] = size > 8 ? low_bytes(text[1], size - 8) : 0;
  if (size == seen.size && text[0] == seen.text[0] && text[1] == seen.text[1]) {
    proc->type = seen.type;
    proc->priority = seen.priority;
    proc->visual = seen.visual;
    proc->minimized = seen.minimized;
    return true;
  }
  if (!read())
    return false;
  seen = {{text[0], text[1]},
          size,
          static_cast<uint8_t>(proc->type),
          static_cast<uint8_t>(proc->priority),
          static_cast<uint8_t>(proc->visual),
          static_cast<uint8_t>(proc->minimized)};
  return true;
}

// Reports `problem` with the field as written. Kept out of line: a refused line
// is rare, and its message costs a string.
[[gnu::noinline]] void report_field(Reader& reader, Problem problem, std::string_view field,
                                    int ln) {
  report(reader, problem, std::string(field).c_str(), ln);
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
  std::size_t i = 0;
  if (!inAT) {
    if (!read_time_fields(proc, fields, reader, ln, std::make_index_sequence<5>()))
      return reject_reported();
    i = std::min<std::size_t>(count, 5);
  } else {
    if (!read_at_fields(&at_entry(*proc), fields, reader, ln))
      return reject_reported();
    i = std::min<std::size_t>(count, 2);
  }
  Problem problem;
  std::string_view word;
  if (!session_words(proc, fields, i, readable, reader.last_words, &problem, &word))
    return reject(problem, word);
  i = std::min<std::size_t>(count, i + 3);
  if (i >= count)
    return reject(kIncomplete, {});
  std::string shown;
  bool no_memory = false;
  if (!command_part(proc, fields, i, line + len, readable, reader, &problem, &shown, &no_memory))
    return no_memory ? out_of_memory() : reject(problem, shown);
  // Counted once the whole line is taken: a refused line never is.
  if (!inAT)
    reader.lists.count_type(proc->type, +1);
  return proc;
}

}  // namespace

inline Reader::Commands::Key::Key(std::string_view field, const char* readable) : field(field) {
  if (field.size() >= 8) {
    memcpy(&head, field.data(), 8);
    memcpy(&tail, field.data() + field.size() - 8, 8);
  } else if (readable - field.data() >= 8 && std::endian::native == std::endian::little) {
    // The field and what follows it, cut to the field: the value the loop below
    // makes, in one load.
    memcpy(&head, field.data(), 8);
    head &= (uint64_t{1} << (8 * field.size())) - 1;
  } else {
    for (std::size_t i = 0; i < field.size(); ++i)
      head |= uint64_t{static_cast<unsigned char>(field[i])} << (8 * i);
  }
  // A hash of the field's ends (most command fields are short, and differ there)
  // and its length; never 0, which marks a free slot.
  hash = (head * 0x9E3779B97F4A7C15u) ^ (tail * 0xC2B2AE3D27D4EB4Fu) ^ field.size();
  hash ^= hash >> 29;
  hash ^= hash >> 32;
  hash |= hash == 0 ? 1 : 0;
}

inline bool Reader::Commands::Key::operator==(const Key& other) const {
  return hash == other.hash && field.size() == other.field.size() && head == other.head &&
         tail == other.tail && (field.size() <= 16 || field == other.field);
}

inline std::size_t Reader::Commands::slot_of(const Key& key) const {
  // The probe runs over the hashes alone, which fit in the nearest cache; a slot
  // is looked at only when its hash is the key's.
  const std::size_t mask = hashes_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(key.hash) & mask;; i = (i + 1) & mask) {
    if (hashes_[i] == 0 || (hashes_[i] == key.hash && slots_[i].key == key))
      return i;
  }
}

const Reader::Command* Reader::Commands::find(std::string_view field, const char* readable) const {
  if (slots_.empty())
    return nullptr;
  const std::size_t i = slot_of(Key(field, readable));
  return hashes_[i] == 0 ? nullptr : &slots_[i].command;
}

const Reader::Command* Reader::Commands::add(std::string_view field, const Command& command) {
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<Slot> old;
    std::vector<uint64_t> hashes;
    try {
      const std::size_t size = slots_.empty() ? 64 : 2 * slots_.size();
      hashes.resize(size);
      old.swap(slots_);
      slots_.resize(size);
    } catch (const std::bad_alloc&) {
      if (slots_.empty())
        slots_.swap(old);
      return nullptr;
    }
    hashes_.swap(hashes);
    for (const Slot& slot : old) {
      if (!slot.key.field.empty()) {
        const std::size_t i = slot_of(slot.key);
        slots_[i] = slot;
        hashes_[i] = slot.key.hash;
      }
    }
  }
  const Key key(field, field.data() + field.size());
  const std::size_t i = slot_of(key);
  slots_[i] = {key, command};
  hashes_[i] = key.hash;
  ++used_;
  return &slots_[i].command;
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

// Takes a comment capture line's text: what follows "#$" and its blanks and
// tabs, with its line end, cut to 79 characters.
void capture_comment(const char* line, char (&pending)[80]) {
  const char* text = line + 2;
  while (*text == ' ' || *text == '\t') ++text;
  std::string captured = std::string(text) + "\n";
  copy_bounded(pending, sizeof pending, captured.c_str());
}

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
  auto no_memory = [&] {
    if (out != nullptr)
      out->log("Memory allocation failure in parse_line()\n");
    result.out_of_memory = true;
  };
  // The text stays with the lists: each line ends in a NUL in place of its line
  // end (LF, or CR LF), and the records point into it.
  reader.lists.source = std::move(text);
  platform::FileText& source = reader.lists.source;
  char* const text_end = source.data() + source.size();
  // Room in the index for as many entries as the text could hold: the shortest
  // entry ("* * * * * PM FG WIND x") takes 22 characters and its line end.
  reader.lists.index.expect(source.size() / 23);
  char pending[80] = "";
  PROCESS* procTail = nullptr;
  PROCESS* atTail = nullptr;
  int ln = 0;
  for (char *line = source.data(), *next; line < text_end; line = next) {
    ++ln;
    // The next line; a last line without a line end counts as a line. A line
    // holding a NUL byte is refused: taken as a C string it would lose what stands
    // behind the NUL. The search for the line end stops at a NUL too (the text
    // ends in one), so the NULs are found in the same pass.
    // Most lines are found with their blanks in one look at 64 characters; a
    // longer line, one holding a NUL and the last ones are searched for their end.
    char* end = nullptr;
    LineMap map;
    if (text_end - line >= 64) {
      map = map_line(line);
      if (map.ends != 0 && line[std::countr_zero(map.ends)] == '\n')
        end = line + std::countr_zero(map.ends);
    }
    const bool mapped = end != nullptr;
    if (!mapped)
      end = strchrnul(line, '\n');
    bool holds_nul = false;
    if (*end == '\0' && end < text_end) {
      holds_nul = true;
      end = static_cast<char*>(memchr(end, '\n', static_cast<std::size_t>(text_end - end)));
      if (end == nullptr)
        end = text_end;
    }
    next = end < text_end ? end + 1 : text_end;
    if (end > line && end[-1] == '\r')
      --end;
    if (end < text_end)
      *end = '\0';
    const std::size_t len = static_cast<std::size_t>(end - line);
    if (line[0] == '#') {
      // A comment runs nothing, so a long one is no error.
      pending[0] = '\0';
      if (line[1] == '$')
        capture_comment(line, pending);
      continue;
    }
    if (line[0] == '@') {
      // Only the first character counts: a marker of any length, or holding
      // anything, starts the AT section. One that begins like a cron schedule
      // name was surely meant as one.
      pending[0] = '\0';
      if (const std::string name = cron_name(line); !name.empty()) {
        warn(reader,
             "Cron's " + name +
                 " means nothing here: this line starts the AT section, and the lines after it "
                 "are read as AT entries",
             name, ln);
      }
      reader.inAT = 1;
      result.section_marker = true;
      continue;
    }
    const bool too_long = len > static_cast<std::size_t>(kMaxLine);
    if (too_long || holds_nul) {
      pending[0] = '\0';
      report(reader, too_long ? kLineTooLong : kNulCharacter, nullptr, ln);
      continue;
    }
    if (len == 0) {
      pending[0] = '\0';
      continue;
    }
    PROCESS* proc = parse_entry(line, len, text_end, ln, reader, mapped ? &map.blanks : nullptr);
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
      at_entry(*proc).remove = 0;
    if (tail == nullptr) {
      head = proc;
    } else {
      tail->next = proc;
    }
    tail = proc;
    if (pending[0] != '\0') {
      // An entry with a comment has its command's texts, and the comment, with it.
      const char* comment = reader.lists.texts.copy(pending);
      const EntryTexts* own =
          comment == nullptr
              ? nullptr
              : new_texts(reader.lists.texts, EntryTexts{proc->path(), proc->exec(), comment});
      if (own == nullptr) {
        no_memory();
        break;
      }
      proc->texts = own;
    }
    pending[0] = '\0';
    if (!reader.inAT) {
      reader.lists.periodic = reader.lists.records.size();
      if (!reader.lists.index.add(*proc, static_cast<uint32_t>(reader.lists.periodic - 1))) {
        no_memory();
        break;
      }
    }
  }
  if (!result.out_of_memory && !reader.lists.index.finish())
    no_memory();
  assign_job_ids(reader.lists.atHead);
  result.lists = std::move(reader.lists);
  result.problems = std::move(reader.problems);
  result.warnings = std::move(reader.warnings);
  return result;
}

}  // namespace tavo2
