/*
 * Test helpers: a temporary directory made by mkdtemp and removed recursively on destruction,
 * whole-file reads and writes, UTC time conversion, file status checks, and a polling wait until
 * the platform reports no running sessions.
 */
#include "tests/test_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/session.h"

namespace tavo2_test {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tavo2-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so templ then holds the real name; with no
  // directory no test can go on, hence abort.
  if (mkdtemp(templ.data()) == nullptr)
    abort();
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int64_t utc_seconds(int year, int month, int day, int hours, int minutes, int seconds) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hours;
  t.tm_min = minutes;
  t.tm_sec = seconds;
  // timegm reads the fields as UTC, ignoring the process's TZ; month 3 becomes tm_mon 2, year 2026
  // becomes 126.
  return static_cast<int64_t>(timegm(&t));
}

bool is_root() {
  return geteuid() == 0;
}

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool wait_for_job_ends(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (platform::sessions_running() != 0) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    // Polls every 5 ms until no session remains or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavo2_test
