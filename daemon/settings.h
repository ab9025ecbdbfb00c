// The settings of periodic entries: environment-form lines that change how the
// entries below them run, until set again.
//
//   CRON_TZ=zone            the entries' time fields are read in that zone's
//                           local time ("Europe/Berlin"); empty: the daemon's
//   TAVO2_OVERLAP=allow|skip  skip: a start due while the entry's last run still
//                           runs is skipped
//   TAVO2_TIMEOUT=duration  a run still going after this long is ended; 0: never
//   RANDOM_DELAY=minutes    each start waits a random number of seconds below
//                           minutes x 60, chosen at the due minute
//   TAVO2_CATCH_UP=yes|no   yes: an entry due while the daemon was not running
//                           starts once when it starts again
//
//   duration = number [unit] {number unit}     unit = "s" | "m" | "min" | "h" | "d"
//                                              (a bare number is minutes)
//
// The words and the units in any case. An empty value gives the setting back its
// default. None of these names reaches a job's environment.
#ifndef TAVO2_DAEMON_SETTINGS_H_
#define TAVO2_DAEMON_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "calendar/zonerules.h"
#include "include/tavo2.h"

namespace tavo2 {

/// What an entry does when a start comes due while its last run still runs.
enum class Overlap : uint8_t {
  kAllow,  ///< starts it all the same (cron's way)
  kSkip,   ///< skips the start
};

/// A time zone that CRON_TZ names, read once per reading of the schedule.
struct NamedZone {
  std::string name;  ///< as the zone database names it ("Europe/Berlin")
  ZoneRules rules;
  uint16_t id = 0;  ///< 1, 2, ...: its place in JobLists::zones, plus one
};

/// The settings in force for a periodic entry. One object per run of lines with
/// the same settings, in the reading's memory, shared by the entries it covers
/// (EntryTexts::settings); an entry before any setting has none (settings_of()
/// gives the defaults). Trivially destructible: it lives in an Arena.
struct EntrySettings {
  const char* zone_name = "";       ///< CRON_TZ as given; "": the daemon's local time
  const NamedZone* zone = nullptr;  ///< its rules; null: the daemon's local time
  uint32_t timeout_s = 0;           ///< TAVO2_TIMEOUT in seconds; 0: none
  uint32_t random_delay_min = 0;    ///< RANDOM_DELAY in minutes; 0: none
  Overlap overlap = Overlap::kAllow;
  bool catch_up = false;  ///< TAVO2_CATCH_UP=yes

  /// 0 for the daemon's local time, else the zone's id (NamedZone::id).
  uint16_t zone_id() const { return zone == nullptr ? 0 : zone->id; }
  bool is_default() const {
    return zone == nullptr && timeout_s == 0 && random_delay_min == 0 &&
           overlap == Overlap::kAllow && !catch_up;
  }
};

/// The settings of an entry before any setting line.
inline constexpr EntrySettings kDefaultSettings{};

/// The settings in force for `proc` (the defaults for an AT entry, or one before
/// any setting line).
inline const EntrySettings& settings_of(const PROCESS& proc) {
  return proc.texts->settings != nullptr ? *proc.texts->settings : kDefaultSettings;
}

/// True when `name` is one of the settings' names (exactly, in capitals).
bool is_setting_name(std::string_view name);

/// The longest timeout and random delay taken: a week, and a day.
inline constexpr uint32_t kMaxTimeoutSec = 7 * 86400;
inline constexpr uint32_t kMaxRandomDelayMin = 1440;

/// Sets `name` (is_setting_name()) to `value` in `*settings`; an empty value
/// gives back the default. `zone_of` finds the zone that CRON_TZ names (null:
/// no such zone); its result must live as long as `*settings`. Returns an empty
/// text, or why the value is refused ("Unknown time zone Nowhere/Else"), leaving
/// `*settings` as it was.
std::string apply_setting(std::string_view name, std::string_view value, EntrySettings* settings,
                          const std::function<const NamedZone*(std::string_view)>& zone_of);

/// Reads a duration (see the grammar above) into seconds; false when it is none
/// or longer than kMaxTimeoutSec.
bool parse_duration(std::string_view text, uint32_t* seconds);

/// A duration as the daemon says it: "30 s", "30 min", "2 h", "1 h 30 min",
/// "1 day 2 h"; "0 s" for none.
std::string duration_text(uint32_t seconds);

/// The settings that differ from the defaults, as their lines would set them,
/// separated by blanks ("CRON_TZ=Europe/Berlin TAVO2_TIMEOUT=30m"); empty when
/// none does.
std::string settings_text(const EntrySettings& settings);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_SETTINGS_H_
