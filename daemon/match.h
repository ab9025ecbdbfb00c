// Whether a schedule entry is due in a minute, and which entries a tick starts
// around a change of daylight saving time.
#ifndef TAVO2_DAEMON_MATCH_H_
#define TAVO2_DAEMON_MATCH_H_

#include <cstdint>
#include <vector>

#include "daemon/jobs.h"
#include "daemon/tickplan.h"
#include "include/tavo2.h"
#include "platform/clock.h"

namespace tavo2 {

/// The first of the five time lists of the periodic entry `proc`, in the order
/// is_due() tests them (0 minutes, 1 hours, 2 days of the month, 3 months, 4 days
/// of the week), that does not allow `now`; -1 when all five allow it.
int refusing_list(const PROCESS& proc, const platform::DATETIME& now);

/// True when a day is due for `proc` if either of its day fields allows it: a
/// line in cron's form whose day of the month and day of the week are both
/// restricted (not written "*"). Every other entry needs both.
inline bool either_day(const PROCESS& proc) {
  return proc.cron != 0 && (proc.any & (kAnyDay | kAnyDow)) == 0;
}

/// True when all five time lists of the periodic entry `proc` allow `now`.
bool is_due(const PROCESS& proc, const platform::DATETIME& now);

/// The AT date and time forms of `now`: "MM.DD.YYY" (years since 1900, at least
/// two digits) and "HH:MM".
void at_texts(const platform::DATETIME& now, char (&date)[16], char (&time)[16]);

/// True when the AT entry `proc` is due in the minute whose AT texts are `date`
/// and `time`.
bool is_at_due(const PROCESS& proc, const char* date, const char* time);

/// True for a periodic entry with "*" in its minute or its hour field: it runs by
/// the clock as it stands, also across a change of daylight saving time.
bool runs_by_the_clock(const PROCESS& proc);

/// Whether an entry starts in a tick, and for which minute.
struct TickStart {
  bool starts = false;
  /// It starts for a local minute that the start of daylight saving skipped
  /// (`due`), not for the tick's own.
  bool caught_up = false;
  /// It starts for a local minute that a clock set forward skipped (`due`).
  bool stepped = false;
  platform::DATETIME due{};
};

/// Whether the periodic entry `proc` starts in `tick`. The rule around daylight
/// saving time is cron's:
/// - An entry with "*" in its minute or hour field (runs_by_the_clock) runs by the
///   new time at once: nothing is made up for the minutes that the change to
///   summer time skips, and in the hour that the change back repeats it starts in
///   both copies, as the clock shows them.
/// - An entry with a fixed minute and hour is made up once for the skipped
///   minutes: in the first minute after the change it starts for the first
///   skipped minute it is due in. In the repeated hour it does not start again.
/// Every entry starts at most once in a tick: one due in the tick's own minute
/// starts for that minute, not also for a skipped one.
TickStart periodic_start(const PROCESS& proc, const Tick& tick);

/// Whether the AT entry `proc` starts in `tick`: in its own minute, or, when the
/// change to summer time skipped its minute, in the first minute after the change
/// (made up, like an entry with a fixed minute and hour). In repeated local time
/// it starts at its first match, as its line then leaves the file. `date` and
/// `time` are the AT texts of the tick's own minute (at_texts(tick.local)), made
/// once for all entries.
TickStart at_start(const PROCESS& proc, const Tick& tick, const char* date, const char* time);

/// An entry that starts in a tick, and for which minute.
struct DueEntry {
  PROCESS* proc;
  TickStart start;
  bool at;  ///< an AT entry
};

/// The entries of `jobs` that start in `tick`, as periodic_start() and at_start()
/// say: the periodic entries in file order, then the AT entries in file order.
/// The periodic ones are found through the lists' index, so a tick costs what
/// comes up in its minute (and in the minutes it makes up), not what the schedule
/// holds; the AT list (one-shot jobs, few) is walked. `scratch` is working memory
/// that a caller keeps from tick to tick.
///
/// An entry after a CRON_TZ line is matched in its zone's tick instead:
/// `zone_ticks[i]` is `tick` as zone id i + 1 sees it (zone_tick(), one for each
/// of jobs.zones); without them (null) every entry is matched in `tick`.
std::vector<DueEntry> due_entries(const JobLists& jobs, const Tick& tick,
                                  std::vector<uint32_t>* scratch,
                                  const std::vector<Tick>* zone_ticks = nullptr);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_MATCH_H_
