/*
 * Builds the status text the daemon sends to its service manager. ServiceManager reads the
 * watchdog interval once, at construction, and passes each notification to the platform layer.
 * next_start_status scans the cron entries, then the one-shot entries, for the earliest start
 * after now within a year.
 */
#include "daemon/supervisor.h"

#include "calendar/calendar.h"
#include "daemon/nextmatch.h"
#include "daemon/settings.h"
#include "platform/service.h"

namespace tavo2 {

ServiceManager::ServiceManager() : watchdog_ms_(platform::watchdog_interval_ms()) {}

void ServiceManager::notify(const std::string& state) {
  platform::notify_service(state);
}

std::string next_start_status(const JobLists& jobs, const platform::DATETIME& now) {
  // The search begins at the minute after now, so an entry due in the current minute is not
  // reported.
  const CivilMinute from =
      minute_at(minute_number({now.year, now.month, now.day, now.hours, now.minutes}) + 1);
  // A year ahead is both the initial upper bound for next_match and the fallback when nothing
  // matches.
  CivilMinute best{from.year + 1, from.month, 1, 0, 0};
  const PROCESS* first = nullptr;
  // An entry with CRON_TZ is looked up in its zone's time, its minute told in
  // the daemon's (at the offset of now).
  const int64_t now_utc = minute_number(from) + now.timezone;
  for (const PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
    const TimeMask mask = time_mask(*p);
    CivilMinute m;
    const NamedZone* zone = settings_of(*p).zone;
    if (zone != nullptr) {
      // Example: with the daemon at UTC+1 (timezone -60) and the zone at +120 minutes, the shift
      // is 60.
      const int64_t shift = zone->rules.offset(now_utc * 60) / 60 + now.timezone;
      const CivilMinute zfrom = minute_at(minute_number(from) + shift);
      const CivilMinute zlast = minute_at(minute_number(best) + shift);
      if (never_matches(mask) != nullptr || !next_match(mask, zfrom, zlast, &m))
        continue;
      m = minute_at(minute_number(m) - shift);
      if (first == nullptr || m < best) {
        best = m;
        first = p;
      }
      continue;
    }
    if (never_matches(mask) == nullptr && next_match(mask, from, best, &m) &&
        (first == nullptr || m < best)) {
      best = m;
      first = p;
    }
  }
  for (const PROCESS* p = jobs.atHead; p != nullptr; p = p->next) {
    CivilMinute m;
    // Strict comparisons keep the earlier-listed entry on ties and skip one-shot entries before
    // from.
    if (at_minute(*p, &m) && !(m < from) && (first == nullptr || m < best)) {
      best = m;
      first = p;
    }
  }
  if (first == nullptr)
    return "No start within a year";
  return "Next start " + minute_text(best) + ", line " + std::to_string(first->line) + ": " +
         first->exec();
}

}  // namespace tavo2
