// Local date and time, and pauses.
#ifndef TAVO2_PLATFORM_CLOCK_H_
#define TAVO2_PLATFORM_CLOCK_H_

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

/// A reading of the local clock, in the local time zone with daylight saving as
/// the system has it.
struct DATETIME {
  uint8_t hours;       ///< 0 to 23
  uint8_t minutes;     ///< 0 to 59
  uint8_t seconds;     ///< 0 to 60
  uint8_t hundredths;  ///< 0 to 99
  uint8_t day;         ///< day of the month, 1 to 31
  uint8_t month;       ///< 1 to 12
  uint16_t year;       ///< full year, e.g. 2024
  int16_t timezone;    ///< minutes west of UTC
  uint8_t weekday;     ///< 0 (Sunday) to 6 (Saturday)
};

/// Reads the local clock.
DATETIME get_date_time();

/// The system's calendar clock: milliseconds since 1970-01-01 00:00 UTC. It moves
/// when the clock is set.
int64_t utc_now_ms();

/// A clock that only runs forward, in milliseconds from an unspecified start; it
/// does not move when the calendar clock is set.
int64_t monotonic_ms();

/// The local time zone's offset from UTC at the UTC moment `utc_sec` (seconds since
/// 1970), in seconds east of UTC, daylight saving included.
int32_t utc_offset(int64_t utc_sec);

/// The local time zone's name in the zone database ("Europe/Berlin", "Etc/UTC"):
/// TZ when it names a zone file (":" in front and a full name under the zone
/// directory allowed; an empty TZ is "UTC"), else the zone /etc/localtime links
/// to or, when it is a copy, the zone /etc/timezone names if its file is the same;
/// "UTC" when there is no /etc/localtime. An empty string when the zone has no
/// such name (TZ holds a rule such as "CET-1CEST,M3.5.0,M10.5.0/3").
std::string local_zone_name();

/// While it lives, the zone `name` of the zone database is the process's local
/// time zone (TZ); at its end TZ is again what it was (or unset).
class ZoneInUse {
 public:
  explicit ZoneInUse(const std::string& name);
  ~ZoneInUse();
  ZoneInUse(const ZoneInUse&) = delete;
  ZoneInUse& operator=(const ZoneInUse&) = delete;

 private:
  std::optional<std::string> saved_;
};

/// True when `name` names a zone of the zone database ("Europe/Berlin"): letters,
/// digits and "/_+-." in parts that are not "." or "..", naming a file of the zone
/// directory in the zone format.
bool is_zone_name(const std::string& name);

/// The bytes of the zone database's file for the zone `name` ("Europe/Berlin"),
/// in `*text`; false when `name` names no zone file (a name with "..", or that
/// starts with "/", never does).
bool read_zone_file(const std::string& name, std::string* text);

/// Pauses the calling thread for `ms` milliseconds. On the thread that registered
/// the first exit routine (see process.h) a termination request that arrives
/// during the pause ends the process from here, after the exit routines.
void sleep_ms(unsigned ms);

/// An event that ends a pause of sleep_ms(ms, event) early. Raised from any
/// thread; it stays raised until a pause takes it.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  /// Raises the event (safe from any thread, never blocks).
  void raise();

 private:
  friend bool sleep_ms(unsigned ms, WakeEvent& event);
  int fds_[2] = {-1, -1};  // the pipe that carries it: read end, write end
};

/// As sleep_ms(ms), ended early when `event` is raised (or was raised before the
/// call): true then, and the event is lowered.
bool sleep_ms(unsigned ms, WakeEvent& event);

}  // namespace platform

#endif  // TAVO2_PLATFORM_CLOCK_H_
