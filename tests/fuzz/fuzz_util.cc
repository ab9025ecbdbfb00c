/*
 * Gives the fuzz targets a process-wide scratch directory, removed by an exit handler, and a
 * memory-backed standard output. Once constructed, CapturedStdout keeps stdout on an in-memory
 * file; each take() drains it and empties it for the next round. The file helpers abort on any
 * failure, and split_lines numbers lines from 1, as the schedule reader does.
 */
#include "tests/fuzz/fuzz_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

namespace tavo2_fuzz {

const std::string& scratch_dir() {
  static const std::string* dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string templ =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tavo2-fuzz.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
      abort();
    // Allocated and never freed, so the string still exists when the exit handler calls
    // scratch_dir() again.
    auto* made = new std::string(templ);
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return made;
  }();
  return *dir;
}

CapturedStdout::CapturedStdout() {
  // Flushes first so text buffered earlier reaches the real stdout, not the capture.
  fflush(stdout);
  fd_ = memfd_create("tavo2-fuzz-stdout", MFD_CLOEXEC);
  if (fd_ < 0 || dup2(fd_, STDOUT_FILENO) < 0)
    abort();
}

std::string CapturedStdout::take() {
  fflush(stdout);
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
  // Stdout shares fd_'s file offset after dup2, so rewinding it makes the next output start at 0
  // in the emptied file.
  if (ftruncate(fd_, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    abort();
  return text;
}

void write_whole(const std::string& path, std::string_view text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
    abort();
}

std::string read_whole(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    abort();
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

std::vector<SourceLine> split_lines(std::string_view content) {
  std::vector<SourceLine> lines;
  int number = 0;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string text(content.substr(0, end));
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (!text.empty() && text.back() == '\r')
      text.pop_back();
    lines.push_back({++number, text});
  }
  return lines;
}

}  // namespace tavo2_fuzz
