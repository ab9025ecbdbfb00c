// Helpers shared by the fuzz targets: a scratch directory for the process's life,
// and standard output captured in memory.
#ifndef TAVO2_TESTS_FUZZ_FUZZ_UTIL_H_
#define TAVO2_TESTS_FUZZ_FUZZ_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tavo2_fuzz {

/// A directory of its own under $TMPDIR (or /tmp), removed at the end of the run.
const std::string& scratch_dir();

/// Sends standard output into memory from now on: take() returns what was printed
/// since the last take() and starts again.
class CapturedStdout {
 public:
  CapturedStdout();
  std::string take();

 private:
  int fd_;
};

/// Writes `text` to `path`, replacing it; aborts when that fails.
void write_whole(const std::string& path, std::string_view text);

/// The content of `path`; aborts when it cannot be read.
std::string read_whole(const std::string& path);

/// A line of a schedule file as the reader sees it: what stands before the line
/// feed, less one carriage return at its end.
struct SourceLine {
  int number;  // counted from 1
  std::string text;
};

/// The file's lines: a last line without a line feed counts.
std::vector<SourceLine> split_lines(std::string_view content);

/// Stops the run with `what` when `ok` is false, so that libFuzzer keeps the input.
#define FUZZ_CHECK(ok, what)                                 \
  do {                                                       \
    if (!(ok)) {                                             \
      fprintf(stderr, "check failed: %s (%s)\n", #ok, what); \
      abort();                                               \
    }                                                        \
  } while (0)

}  // namespace tavo2_fuzz

#endif  // TAVO2_TESTS_FUZZ_FUZZ_UTIL_H_
