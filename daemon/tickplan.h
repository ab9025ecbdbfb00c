// Which minutes the scheduler ticks, given when it last ticked and what the clocks
// say now. Pure: the local time zone comes in as a function.
//
// Minutes are counted in UTC (seconds since 1970 / 60), so that a change of the
// local time's offset is told apart from a clock that is set:
// - A minute that passed while the daemon was busy (its pass ran into the next
//   minute) is ticked late, in order.
// - When the calendar clock moved further than the forward-only clock (set
//   forward, or the machine slept), the minutes in the gap are not ticked; the
//   plan names them, and so does the first tick after the gap, for the one-shot
//   entries due then and, when the gap is shorter than kClockStepLimitMin, the
//   periodic entries with a fixed minute and hour (cron's rule).
// - A clock set back ticks its new minute at once; when it went back less than
//   kClockStepLimitMin, the minutes up to the last one ticked count as repeated,
//   as in the hour that the end of daylight saving repeats.
// - When the local offset grows between two ticked minutes (daylight saving
//   begins), the first minute of the new offset is ticked by the new time and
//   names the local minutes that the change skipped, for the entries that make
//   them up (see match.h). No tick is made for a local minute that did not exist.
//   When the offset shrinks, the local minutes that come again are ticked as
//   repeated.
#ifndef TAVO2_DAEMON_TICKPLAN_H_
#define TAVO2_DAEMON_TICKPLAN_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "calendar/zonerules.h"
#include "daemon/clock.h"
#include "platform/clock.h"

namespace tavo2 {

/// The local time zone: offset from UTC in seconds east at a UTC moment.
using OffsetFn = std::function<int32_t(int64_t utc_sec)>;

/// The date and time of `local_sec` (seconds since 1970 in local time), with
/// `offset_sec` (seconds east of UTC) stored as DATETIME::timezone.
platform::DATETIME local_date_time(int64_t local_sec, int32_t offset_sec);

/// The local date and time of the UTC minute `utc_minute`.
platform::DATETIME minute_date_time(int64_t utc_minute, const OffsetFn& offset);

enum class TickKind {
  kOnTime,  ///< the current minute
  kLate,    ///< a minute that passed while the daemon was busy
};

struct Tick {
  int64_t run_minute = 0;  ///< the UTC minute whose starts these are (whose end is their deadline)
  platform::DATETIME local{};  ///< the local minute matched against the schedule
  TickKind kind = TickKind::kOnTime;
  int64_t late_minutes = 0;  ///< kLate: how many minutes late when planned
  bool repeated = false;     ///< local time that the end of daylight saving repeats
  /// The local minutes that the start of daylight saving skipped right before this
  /// one, as minutes since 1970-01-01 00:00 of the local calendar, first and last;
  /// -1 when none were skipped.
  int64_t skipped_first = -1;
  int64_t skipped_last = -1;
  /// The local minutes that a clock set forward skipped right before this one,
  /// first and last (as skipped_first), or -1: the one-shot entries due then start
  /// in this tick, and with `stepped_fixed` the periodic entries with a fixed
  /// minute and hour too.
  int64_t stepped_first = -1;
  int64_t stepped_last = -1;
  bool stepped_fixed = false;
  /// The first UTC minute that the clock set forward skipped (the last is
  /// run_minute - 1), or -1: the same span as stepped_first, for other zones.
  int64_t stepped_utc_first = -1;
  /// `repeated` because the clock was set back, not because daylight saving
  /// ended: true in every zone.
  bool set_back = false;
};

/// The date and time of the local minute `local_minute` (minutes since 1970-01-01
/// 00:00 of the local calendar), as a tick names a minute that was skipped.
platform::DATETIME skipped_date_time(int64_t local_minute);

/// What the scheduler remembers between passes.
struct TickState {
  int64_t minute = 0;          ///< the UTC minute of the last tick
  int32_t offset = 0;          ///< the local offset in that minute
  int64_t repeated_until = 0;  ///< UTC minutes below this are repeated local time
  int64_t set_back_until = 0;  ///< UTC minutes below this come again after a clock set back
  Reading seen{};              ///< the clocks when the daemon last looked, before its pause
};

struct TickPlan {
  std::vector<Tick> ticks;  ///< in the order to run them
  /// UTC minutes that the clock skipped and that are not ticked: first and last,
  /// or -1 for none.
  int64_t clock_skipped_first = -1;
  int64_t clock_skipped_last = -1;
  /// UTC minutes whose local time the end of daylight saving repeats, when it has
  /// just begun: first and last, or -1.
  int64_t repeat_first = -1;
  int64_t repeat_last = -1;
  /// The clock skipped less than kClockStepLimitMin: the entries with a fixed
  /// minute and hour due in the skipped minutes are made up.
  bool clock_skip_made_up = false;
  /// The clock was set back: the UTC minute last ticked and the one ticked now,
  /// or -1; `back_repeats`: the minutes between count as repeated.
  int64_t clock_back_from = -1;
  int64_t clock_back_to = -1;
  bool back_repeats = false;
  TickState next;  ///< the state after these ticks
};

/// The calendar clock may differ from the forward-only clock by this much over one
/// pass before it counts as set (or the machine as woken from sleep).
inline constexpr int64_t kClockJumpMs = 5000;

/// A clock set forward by less than this many minutes makes up the periodic
/// entries with a fixed minute and hour that it skipped; one set back by less
/// starts none of them again. Beyond it the schedule runs by the new time alone.
inline constexpr int64_t kClockStepLimitMin = 180;

/// The state of a daemon that starts now: its first tick is the current minute,
/// except in minute 0 of an hour, when it is the next one.
TickState first_state(const Reading& now, const OffsetFn& offset);

/// The ticks to run after `last`, now that the clocks read `now`.
TickPlan plan_ticks(const TickState& last, const Reading& now, const OffsetFn& offset);

/// The daemon's tick `tick` as a zone other than its own sees it (an entry's
/// CRON_TZ): the same UTC minute in the zone's local time, with the local
/// minutes that the zone's start of daylight saving skipped right before it, the
/// zone's repeated local time after its end (and the time a clock set back
/// repeats, in any zone), and the span a clock set forward skipped, in the
/// zone's local time. Pure.
Tick zone_tick(const Tick& tick, const ZoneRules& zone);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_TICKPLAN_H_
