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

int64_t epoch_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

int32_t utc_offset_at(int64_t t) {
  time_t when = static_cast<time_t>(t);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr)
    return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace platform
