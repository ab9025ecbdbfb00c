// One schedule line through parse_line, in both sections. The line comes back
// whole as the record's copy, or it is rejected with exactly one message; the
// fields stay within their buffers, the arguments are the fields after the
// command joined by single blanks, and the counters are taken back on a rejection.
#include <cstdint>
#include <cstring>
#include <string>

#include "daemon/jobs.h"
#include "daemon/reader.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// True when `said` is exactly one message about line 7: one line, since the line
// (and so the field the message shows) holds no line end.
bool one_message_about_line_7(const std::string& said, bool in_at) {
  const std::string end =
      std::string(" on line 7 of TAVO2.DAT") + (in_at ? " (AT section)" : "") + "\n";
  return said.rfind("ERROR: ", 0) == 0 && said.find('\n') == said.size() - 1 &&
         said.size() >= end.size() && said.compare(said.size() - end.size(), end.size(), end) == 0;
}

// The blank-separated fields of `line` from field `first` on, joined by single
// blanks.
std::string fields_from(const std::string& line, std::size_t first) {
  std::string joined;
  std::size_t n = 0;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start && n++ >= first) {
      if (!joined.empty())
        joined += ' ';
      joined.append(line, start, i - start);
    }
  }
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands parse_line a line of at most kMaxLine characters, without a
  // line end or a NUL.
  if (size > static_cast<size_t>(tavo2::kMaxLine) || memchr(data, '\0', size) != nullptr ||
      memchr(data, '\n', size) != nullptr) {
    return -1;
  }
  const std::string line(reinterpret_cast<const char*>(data), size);
  for (int16_t section = 0; section <= 1; ++section) {
    tavo2::Reader reader(nullptr);
    reader.inAT = section;
    std::string cut = line;  // parse_line cuts its argument into fields
    tavo2::PROCESS* proc = tavo2::parse_line(cut.data(), 7, reader);
    const int32_t counted = reader.lists.total_PM + reader.lists.total_OS2 + reader.lists.total_VDM;
    if (proc == nullptr) {
      FUZZ_CHECK(reader.t2errno == tavo2::ParseError::kRefused, "a rejection without its code");
      FUZZ_CHECK(
          reader.problems.size() == 1 && one_message_about_line_7(reader.problems[0], section == 1),
          "a rejection without exactly one message");
      FUZZ_CHECK(counted == 0, "a rejected line was counted");
      continue;
    }
    FUZZ_CHECK(reader.problems.empty(), "an accepted line was reported");
    FUZZ_CHECK(line == proc->origline, "the record's copy differs from its line");
    FUZZ_CHECK(proc->inAT == section, "a record of the wrong kind");
    if (section == 1) {
      const tavo2::AtPROCESS& at = tavo2::at_entry(*proc);
      FUZZ_CHECK(strnlen(at.date, sizeof at.date) < sizeof at.date &&
                     strnlen(at.time, sizeof at.time) < sizeof at.time,
                 "a field beyond its bound");
    }
    if (proc->cron != 0) {
      // A line in cron's form: its command is the line from its sixth field on,
      // less its input and escapes, so it stands in the line, or in what the
      // escapes make of it.
      FUZZ_CHECK(section == 0, "a one-shot line read in cron's form");
      FUZZ_CHECK(proc->exec()[0] != '\0' && strlen(proc->exec()) <= line.size() &&
                     strchr(proc->exec(), '\n') == nullptr,
                 "a cron command that is empty, longer than its line or holds a line end");
      // A backslash escapes the character after it: "\%" is a %, any other pair
      // stays as written (so the second backslash of "\\%" escapes no %).
      const std::string unescaped = [&] {
        std::string u;
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            if (line[i + 1] != '%')
              u += line[i];
            ++i;
          }
          u += line[i];
        }
        return u;
      }();
      FUZZ_CHECK(unescaped.find(proc->exec()) != std::string::npos,
                 "a cron command that is not in its line");
      FUZZ_CHECK(proc->opts[0] == '\0' || proc->opts[strlen(proc->opts) - 1] == '\n',
                 "a cron input without its last line end");
      FUZZ_CHECK(counted == 1, "a record counted wrong");
      continue;
    }
    // A line holds at most 4,095 characters, and so does each of its fields.
    FUZZ_CHECK(strlen(proc->path()) < 4096 && strlen(proc->exec()) < 4096 &&
                   strlen(proc->opts) < 4096 && strlen(proc->comment()) < 4096,
               "a field beyond its bound");
    // A periodic entry's command is its ninth field, an AT entry's its sixth.
    FUZZ_CHECK(fields_from(line, section == 0 ? 9 : 6) == proc->opts,
               "the arguments are not the fields after the command");
    FUZZ_CHECK(counted == (section == 0 ? 1 : 0), "a record counted wrong");
  }
  return 0;
}
