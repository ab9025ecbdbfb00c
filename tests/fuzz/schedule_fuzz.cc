// A whole schedule file through the reader. Every entry line must come out either
// as exactly one record whose line is the source line unchanged, in file order and
// in its section, or as exactly one message naming its line number: no line lost,
// joined with another or changed. A record read in the file says what the same
// line read alone says (the file's lines are read in place, with what the lines
// before them said at hand).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <vector>

#include "daemon/jobs.h"
#include "daemon/reader.h"
#include "tests/fuzz/fuzz_util.h"

using tavo2::PROCESS;

namespace {

// How many messages name each line. A message is "ERROR: ... on line N of
// TAVO2.DAT" and a line end, with " (AT section)" in the AT section; the field it
// shows may itself hold such words, so the number is the last one.
std::map<int, int> lines_named(const std::vector<std::string>& problems) {
  std::map<int, int> named;
  for (const std::string& message : problems) {
    const std::size_t at = message.rfind(" on line ");
    FUZZ_CHECK(message.rfind("ERROR: ", 0) == 0 && at != std::string::npos &&
                   message.find('\n') == message.size() - 1,
               "a message that is not one line about a line");
    ++named[atoi(message.c_str() + at + 9)];
  }
  return named;
}

// True when `a` and `b` say the same of their entry (but for the comment, which
// the lines before give).
bool same_entry(const PROCESS& a, const PROCESS& b) {
  return a.minutes == b.minutes && a.hours == b.hours && a.days == b.days && a.months == b.months &&
         a.dow == b.dow && a.any == b.any && a.type == b.type && a.priority == b.priority &&
         a.visual == b.visual && a.minimized == b.minimized && a.cmdfile == b.cmdfile &&
         a.cron == b.cron && a.drive == b.drive && strcmp(a.opts, b.opts) == 0 &&
         strcmp(a.path(), b.path()) == 0 && strcmp(a.exec(), b.exec()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  tavo2::ReadResult result = tavo2::process_file(content, nullptr);
  FUZZ_CHECK(!result.out_of_memory, "memory ran out");
  const std::map<int, int> named = lines_named(result.problems);

  const PROCESS* periodic = result.lists.procHead;
  const PROCESS* at = result.lists.atHead;
  bool in_at = false;
  for (const auto& line : tavo2_fuzz::split_lines(content)) {
    const char first = line.text.empty() ? '\0' : line.text[0];
    // Blanks and tabs alone, or in front of a "#", make an empty line or a comment.
    const std::size_t indent = line.text.find_first_not_of(" \t");
    if (indent == std::string::npos || line.text[indent] == '#') {
      FUZZ_CHECK(named.count(line.number) == 0, "a comment or empty line was reported");
      continue;
    }
    if (first == '@' && tavo2::is_section_marker(line.text)) {
      in_at = true;
      FUZZ_CHECK(named.count(line.number) == 0, "a section marker was reported");
      continue;
    }
    auto message = named.find(line.number);
    if (message != named.end()) {
      FUZZ_CHECK(message->second == 1, "a line was reported more than once");
      continue;
    }
    if (!tavo2::environment_setting(line.text).empty())
      continue;  // an environment line: no record, no message
    // A shortcut ("@daily COMMAND") is a periodic entry in either section.
    const bool periodic_line = !in_at || first == '@';
    const PROCESS*& next = periodic_line ? periodic : at;
    FUZZ_CHECK(next != nullptr, "an entry line was lost");
    FUZZ_CHECK(line.text == next->origline, "an entry line was changed or joined");
    // A line holds at most 4,095 characters, and so does each of its fields.
    FUZZ_CHECK(
        strlen(next->exec()) < 4096 && strlen(next->opts) < 4096 && strlen(next->path()) < 4096,
        "a field beyond its bound");
    tavo2::Reader alone(nullptr);
    alone.inAT = periodic_line ? 0 : 1;
    std::string copy = line.text;
    const PROCESS* single = tavo2::parse_line(copy.data(), line.number, alone);
    FUZZ_CHECK(single != nullptr && same_entry(*next, *single),
               "a line reads otherwise in the file than alone");
    next = next->next;
  }
  FUZZ_CHECK(periodic == nullptr && at == nullptr, "a record came from no line");
  for (const auto& entry : named) {
    FUZZ_CHECK(entry.first >= 1, "a message named no line");
  }
  return 0;
}
