#include "platform/clock.h"

#include <errno.h>
#include <time.h>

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
  dt.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  dt.day = static_cast<uint8_t>(local.tm_mday);
  dt.month = static_cast<uint8_t>(local.tm_mon + 1);
  dt.year = static_cast<uint16_t>(local.tm_year + 1900);
  dt.timezone = static_cast<int16_t>(-local.tm_gmtoff / 60);
  dt.weekday = static_cast<uint8_t>(local.tm_wday);
  return dt;
}

int64_t utc_now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int32_t utc_offset(int64_t utc_sec) {
  time_t t = static_cast<time_t>(utc_sec);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr)
    return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace platform
