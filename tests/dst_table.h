// Which entries start around the changes of daylight saving time, as one table for
// the daemon's scheduler and for tavo2-check's preview alike: Europe/Berlin in
// 2026, from ten minutes before each change to forty minutes after the hour it
// skips or repeats.
#ifndef TAVO2_TESTS_DST_TABLE_H_
#define TAVO2_TESTS_DST_TABLE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace tavo2_test {

/// Each entry's command names what it is.
inline constexpr char kDstSchedule[] =
    "59 1 * * * OS2 BG WIND fixed0159\n"
    "0 2 * * * OS2 BG WIND fixed0200\n"
    "30 2 * * * OS2 BG WIND fixed0230\n"
    "0 2,3 * * * OS2 BG WIND fixed0200and0300\n"
    "0 3 * * * OS2 BG WIND fixed0300\n"
    "0 * * * * OS2 BG WIND hourly\n"
    "0,15,30,45 * * * * OS2 BG WIND quarterly\n"
    "* 2 * * * OS2 BG WIND everyminuteof2\n"
    "* * * * * OS2 BG WIND everyminute\n"
    "@\n"
    "03.29.126 02:30 os2 bg wind oneshotspring \n"
    "10.25.126 02:45 os2 bg wind oneshotautumn \n";

/// Berlin in 2026: CET (UTC+1), CEST (UTC+2) from 29 March 01:00 UTC to 25 October
/// 01:00 UTC. Seconds east of UTC at `utc_sec`.
inline int32_t berlin_2026(int64_t utc_sec) {
  return utc_sec >= utc_seconds(2026, 3, 29, 1, 0) && utc_sec < utc_seconds(2026, 10, 25, 1, 0)
             ? 7200
             : 3600;
}

struct DstWindow {
  const char* what;
  int64_t from, to;  ///< UTC seconds: the minutes from `from` up to `to`, without it
  std::map<std::string, int> starts;  ///< how often each command starts (none: absent)
};

/// cron's rule: an entry with "*" in its minute or hour field runs by the new time
/// (nothing made up in spring, both copies of the repeated hour in autumn); an
/// entry with a fixed minute and hour is made up once in spring and not repeated
/// in autumn; one-shot entries are made up like fixed ones. No entry starts twice
/// in one minute.
inline std::vector<DstWindow> dst_windows() {
  return {
      {"spring: 01:50 CET to 03:39 CEST",
       utc_seconds(2026, 3, 29, 0, 50),
       utc_seconds(2026, 3, 29, 1, 40),
       {{"fixed0159", 1},
        {"fixed0200", 1},         // made up at 03:00
        {"fixed0230", 1},         // made up at 03:00
        {"fixed0200and0300", 1},  // due at 03:00 itself: once
        {"fixed0300", 1},
        {"hourly", 1},             // 03:00 only
        {"quarterly", 3},          // 03:00, 03:15, 03:30
        {"everyminute", 10 + 40},  // 01:50 to 01:59, 03:00 to 03:39
        {"oneshotspring", 1}}},    // made up at 03:00
      {"autumn: 01:50 CEST to 03:39 CET",
       utc_seconds(2026, 10, 24, 23, 50),
       utc_seconds(2026, 10, 25, 2, 40),
       {{"fixed0159", 1},
        {"fixed0200", 1},
        {"fixed0230", 1},
        {"fixed0200and0300", 2},
        {"fixed0300", 1},
        {"hourly", 3},                // 02:00 twice, 03:00
        {"quarterly", 4 + 4 + 3},     // both copies of 02:xx, then 03:00 to 03:30
        {"everyminuteof2", 60 + 60},  // both copies
        {"everyminute", 10 + 60 + 60 + 40},
        {"oneshotautumn", 1}}},
  };
}

}  // namespace tavo2_test

#endif  // TAVO2_TESTS_DST_TABLE_H_
