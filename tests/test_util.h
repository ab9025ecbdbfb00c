// Small helpers for tests: scratch directories and whole-file reads and writes.
#ifndef TAVO2_TESTS_TEST_UTIL_H_
#define TAVO2_TESTS_TEST_UTIL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavo2_test {

/// A fresh directory under the system's temporary directory, removed with its
/// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  /// The full name of `name` in this directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `text` to `path`, replacing what was there.
void write_file(const std::string& path, const std::string& text);

/// The whole content of `path`, or an empty string when it cannot be read.
std::string read_file(const std::string& path);

/// True when `path` names an existing file.
bool file_exists(const std::string& path);

/// A user id that is not the test's own (nobody's), for names planted by another
/// user; planting them needs root.
inline constexpr uid_t kOtherUser = 65534;

/// True when the tests run as root.
bool is_root();

/// The status of `path` itself (a link not followed); a failed test when there is
/// none.
struct stat status_of(const std::string& path);

/// Seconds since 1970 of a UTC date and time.
int64_t utc_seconds(int year, int month, int day, int hours, int minutes, int seconds = 0);

/// Waits until every program started through the platform's session start has
/// ended and its end has been reported; false after `seconds`.
bool wait_for_job_ends(double seconds = 20);

/// Runs `fn` with standard output captured and returns what it printed.
template <typename Fn>
std::string capture_stdout(Fn fn);

}  // namespace tavo2_test

#include <gtest/gtest.h>

template <typename Fn>
std::string tavo2_test::capture_stdout(Fn fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

#endif  // TAVO2_TESTS_TEST_UTIL_H_
