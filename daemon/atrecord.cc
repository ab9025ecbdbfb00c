/*
 * Turns an AtRecord into the record's text and back, and names the spare record file.
 * format_record writes the header, the "handled" minute, an optional "boot" line, then one line
 * per entry, with the kinds in the order of kKinds. parse_record walks that text line by line,
 * starting from an empty record, and fails on the first line it cannot place. Both functions share
 * the kKinds table, so a kind added there is written and read alike.
 */
#include "daemon/atrecord.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavo2 {
namespace {

constexpr char kHeader[] =
    "# tavo2: the one-shot jobs of TAVO2.DAT across restarts. Written whole by the daemon.\n";

// Ties the word that opens a line to the AtRecord list it fills, through a pointer to member. No
// word is a prefix of another, so each line matches at most one kind.
struct Kind {
  const char* word;
  std::vector<std::string> AtRecord::*lines;
};
constexpr Kind kKinds[] = {
    {"starting ", &AtRecord::starting},
    {"started ", &AtRecord::started},
    {"removed ", &AtRecord::removed},
    {"owed ", &AtRecord::owed},
};

}  // namespace

std::string format_record(const AtRecord& record) {
  std::string text = kHeader;
  text += "handled " + minute_key_text(record.handled) + "\n";
  if (!record.boot.empty())
    text += "boot " + record.boot + "\n";
  for (const Kind& kind : kKinds) {
    for (const std::string& line : record.*kind.lines) text += kind.word + line + "\n";
  }
  for (const DelayedStart& d : record.delayed) {
    text += "delayed " + std::to_string(d.start_ms) + " " + std::to_string(d.due_ms) + " " +
            d.line + "\n";
  }
  return text;
}

std::string spare_header(const std::string& recordfile) {
  return "# tavo2: the spare of " + recordfile + ", written while it could not be.\n";
}

std::string spare_record_name(const std::string& dir, const std::string& recordfile) {
  // FNV-1a: a name that stays the same from one start to the next.
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : recordfile) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return (dir.empty() || dir.back() == '/' ? dir : dir + "/") + kRecordName + "-" + hex;
}

// Any earlier content of `*record` is dropped first. Every line, even the last, must end in LF.
bool parse_record(std::string_view text, AtRecord* record, std::string* problem) {
  *record = AtRecord{};
  bool handled = false;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      *problem = "line " + std::to_string(number + 1) + " has no line end";
      return false;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++number;
    if (!line.empty() && line[0] == '#')
      continue;
    bool known = false;
    if (line.starts_with("handled ")) {
      const std::string_view minute = line.substr(8);
      const std::size_t blank = minute.find(' ');
      // Example: "handled 03.13.126 10:07" splits at its first blank into "03.13.126" and "10:07".
      // A second "handled" line, or a malformed one, leaves `known` false and fails the parse.
      known = !handled && blank != std::string_view::npos &&
              at_minute_key(minute.substr(0, blank), minute.substr(blank + 1), &record->handled);
      handled = known;
    } else if (line.starts_with("boot ")) {
      // A second "boot" line or an empty boot id is not understood.
      known = record->boot.empty() && line.size() > 5;
      record->boot = std::string(line.substr(5));
    }
    if (line.starts_with("delayed ")) {
      DelayedStart d;
      char* end = nullptr;
      // Reads two decimal numbers from at most 48 characters after the word. Example: "delayed 5 7
      // x" gives first = 1 and second = 3, so the line starts at 8 + 3 + 1 and holds "x".
      const std::string numbers(line.substr(8, 48));
      d.start_ms = strtoll(numbers.c_str(), &end, 10);
      const std::size_t first = static_cast<std::size_t>(end - numbers.c_str());
      if (first > 0 && *end == ' ') {
        d.due_ms = strtoll(end + 1, &end, 10);
        const std::size_t second = static_cast<std::size_t>(end - numbers.c_str());
        if (second > first + 1 && *end == ' ') {
          d.line = std::string(line.substr(8 + second + 1));
          record->delayed.push_back(std::move(d));
          known = true;
        }
      }
    }
    // Kind lines are copied after their word with no further check of their form.
    for (const Kind& kind : kKinds) {
      if (line.starts_with(kind.word)) {
        (record->*kind.lines).emplace_back(line.substr(strlen(kind.word)));
        known = true;
      }
    }
    if (!known) {
      *problem = "line " + std::to_string(number) + " is not understood";
      return false;
    }
  }
  if (!handled) {
    *problem = "it names no minute handled";
    return false;
  }
  return true;
}

}  // namespace tavo2
