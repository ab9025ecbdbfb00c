/*
 * Reads the host's clocks and time-zone settings: wall-clock and monotonic milliseconds, a
 * broken-down local time, and the UTC offset at a given instant. The local zone's name comes from
 * TZ, else from the /etc/localtime link, else from /etc/timezone when its zone file matches the
 * copy at /etc/localtime. A name read from any of these is returned only when is_zone_name()
 * accepts it. ZoneInUse sets TZ for its lifetime and restores it afterwards, calling tzset() each
 * time so that localtime_r() sees the change.
 */
#include "platform/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/process.h"

namespace platform {

DATETIME get_date_time() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  DATETIME dt{};
  dt.hours = static_cast<uint8_t>(local.tm_hour);
  dt.minutes = static_cast<uint8_t>(local.tm_min);
  dt.seconds = static_cast<uint8_t>(local.tm_sec);
  // Nanoseconds become hundredths: 999,999,999 ns / 10,000,000 gives 99.
  dt.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  dt.day = static_cast<uint8_t>(local.tm_mday);
  dt.month = static_cast<uint8_t>(local.tm_mon + 1);
  dt.year = static_cast<uint16_t>(local.tm_year + 1900);
  // tm_gmtoff counts seconds east of UTC, while this field holds minutes west: +7200 s (UTC+2)
  // gives -120.
  dt.timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  dt.weekday = static_cast<uint8_t>(local.tm_wday);
  return dt;
}

int64_t utc_now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences of these values measure
// intervals.
int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

std::string zone_directory() {
  const char* dir = getenv("TZDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/usr/share/zoneinfo";
}

// The first `limit` bytes of the file `path` (all of it by default), or an empty
// string when it cannot be opened.
std::string file_text(const std::string& path, std::size_t limit = SIZE_MAX) {
  // O_NONBLOCK keeps the open from waiting when a FIFO stands at the path.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::string();
  std::string text;
  char buf[4096];
  while (text.size() < limit) {
    // Each read asks for no more than the limit leaves, so file_text(path, 4) reads exactly the
    // first 4 bytes.
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The part of the file name `path` below its last "zoneinfo/", or of the zone
// directory, or an empty string.
std::string below_zone_directory(const std::string& path) {
  const std::string dir = zone_directory() + "/";
  if (path.compare(0, dir.size(), dir) == 0)
    return path.substr(dir.size());
  const std::size_t at = path.rfind("zoneinfo/");
  // 9 is the length of "zoneinfo/": "/x/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo".
  return at == std::string::npos ? std::string() : path.substr(at + 9);
}

}  // namespace

std::string local_zone_name() {
  if (const char* tz = getenv("TZ")) {
    std::string name = tz;
    if (name.empty())
      return "UTC";
    // The colon form ":America/New_York" names the same zone as "America/New_York".
    if (name[0] == ':')
      name.erase(0, 1);
    if (!name.empty() && name[0] == '/')
      name = below_zone_directory(name);
    return is_zone_name(name) ? name : std::string();
  }
  char target[PATH_MAX];
  // readlink() adds no NUL, so the target is taken by its length `n`.
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string name = below_zone_directory(std::string(target, static_cast<std::size_t>(n)));
    return is_zone_name(name) ? name : std::string();
  }
  struct stat st;
  // Without any /etc/localtime the C library uses UTC; any other failure leaves the zone unknown.
  if (stat("/etc/localtime", &st) != 0)
    return errno == ENOENT ? "UTC" : std::string();
  // A copy of a zone's file: the name /etc/timezone gives, when its file is the same.
  std::string name = file_text("/etc/timezone");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  // The whole contents are compared, so a stale /etc/timezone beside another zone's copy yields no
  // name.
  if (is_zone_name(name) && file_text(zone_directory() + "/" + name) == file_text("/etc/localtime"))
    return name;
  return std::string();
}

ZoneInUse::ZoneInUse(const std::string& name) {
  if (const char* tz = getenv("TZ"))
    saved_ = tz;
  // tzset() makes the C library reread TZ; without it localtime_r() could keep the old zone.
  setenv("TZ", name.c_str(), 1);
  tzset();
}

ZoneInUse::~ZoneInUse() {
  if (saved_)
    setenv("TZ", saved_->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

bool is_zone_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '/' || name.back() == '/')
    return false;
  std::size_t part = 0;
  // The loop runs one past the end so that the last part is checked too: "Europe/../Europe/Berlin"
  // fails at "..".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string p = name.substr(part, i - part);
      if (p.empty() || p == "." || p == "..")
        return false;
      part = i + 1;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  const std::string path = zone_directory() + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  // Only the TZif signature of the first 4 bytes is checked.
  return file_text(path, 4) == "TZif";
}

bool read_zone_file(const std::string& name, std::string* text) {
  if (!is_zone_name(name))
    return false;
  *text = file_text(zone_directory() + "/" + name);
  // An empty or unreadable file counts as a failure.
  return !text->empty();
}

int32_t utc_offset(int64_t utc_sec) {
  time_t t = static_cast<time_t>(utc_sec);
  struct tm local;
  // When localtime_r() cannot convert the time, the offset is reported as 0.
  if (localtime_r(&t, &local) == nullptr)
    return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace platform
