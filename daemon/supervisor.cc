#include "daemon/supervisor.h"

#include "calendar/calendar.h"
#include "daemon/nextmatch.h"
#include "platform/service.h"

namespace tavo2 {

ServiceManager::ServiceManager() : watchdog_ms_(platform::watchdog_interval_ms()) {}

void ServiceManager::notify(const std::string& state) {
  platform::notify_service(state);
}

std::string next_start_status(const JobLists& jobs, const platform::DATETIME& now) {
  const CivilMinute from =
      minute_at(minute_number({now.year, now.month, now.day, now.hours, now.minutes}) + 1);
  CivilMinute best{from.year + 1, from.month, 1, 0, 0};
  const PROCESS* first = nullptr;
  for (const PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
    const TimeMask mask = time_mask(*p);
    CivilMinute m;
    if (never_matches(mask) == nullptr && next_match(mask, from, best, &m) &&
        (first == nullptr || m < best)) {
      best = m;
      first = p;
    }
  }
  for (const PROCESS* p = jobs.atHead; p != nullptr; p = p->next) {
    CivilMinute m;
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
