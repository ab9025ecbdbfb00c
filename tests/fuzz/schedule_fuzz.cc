// A whole schedule file through the reader. Every entry line must come out either
// as exactly one record whose line is the source line unchanged, in file order and
// in its section, or as exactly one message naming its line number: no line lost,
// joined with another or changed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/reader.h"
#include "tests/fuzz/fuzz_util.h"

using tavo2::PROCESS;

namespace {

// How many messages name each line. A message is one line of the console,
// "ERROR: ... on line N of TAVO2.DAT", with " (AT section)" in the AT section; the
// field it shows may itself hold such words, so the number is the last one.
std::map<int, int> lines_named(const std::string& out) {
  std::map<int, int> named;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string message = out.substr(start, end - start);
    const std::size_t at = message.rfind(" on line ");
    FUZZ_CHECK(message.rfind("ERROR: ", 0) == 0 && at != std::string::npos,
               "the reader printed something else than a message about a line");
    ++named[atoi(message.c_str() + at + 9)];
  }
  FUZZ_CHECK(start == out.size(), "a message without its line end");
  return named;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tavo2_fuzz::CapturedStdout out;
  static const std::string path = tavo2_fuzz::scratch_dir() + "/TAVO2.DAT";
  const std::string content(reinterpret_cast<const char*>(data), size);
  tavo2_fuzz::write_whole(path, content);
  tavo2::tavo2datfile = path;
  tavo2::logname.clear();

  tavo2::read_schedule();
  const std::map<int, int> named = lines_named(out.take());

  const PROCESS* periodic = tavo2::procHead;
  const PROCESS* at = tavo2::atHead;
  bool in_at = false;
  for (const auto& line : tavo2_fuzz::split_lines(content)) {
    const char first = line.text.empty() ? '\0' : line.text[0];
    if (line.text.empty() || first == '#') {
      FUZZ_CHECK(named.count(line.number) == 0, "a comment or empty line was reported");
      continue;
    }
    if (first == '@') {
      in_at = true;
      FUZZ_CHECK(named.count(line.number) == 0, "a section marker was reported");
      continue;
    }
    auto message = named.find(line.number);
    if (message != named.end()) {
      FUZZ_CHECK(message->second == 1, "a line was reported more than once");
      continue;
    }
    const PROCESS*& next = in_at ? at : periodic;
    FUZZ_CHECK(next != nullptr, "an entry line was lost");
    FUZZ_CHECK(line.text == next->origline, "an entry line was changed or joined");
    FUZZ_CHECK(strlen(next->exec) < sizeof next->exec && strlen(next->opts) < sizeof next->opts,
               "a field overran its buffer");
    next = next->next;
  }
  FUZZ_CHECK(periodic == nullptr && at == nullptr, "a record came from no line");
  for (const auto& [number, times] : named) {
    (void)times;
    FUZZ_CHECK(number >= 1, "a message named no line");
  }

  tavo2::ScheduleLock lock(tavo2::schedule_mutex);
  tavo2::free_memory();
  return 0;
}
