#include "daemon/match.h"

#include <cstring>

#include "calendar/calendar.h"

namespace tavo2 {
namespace {

// A time list allows `value` when it places no restriction (-1 first) or holds it
// in front of its first -1.
template <int N>
bool allows(const int16_t (&list)[N], int value) {
  if (list[0] == -1)
    return true;
  for (int i = 0; i < N && list[i] != -1; ++i) {
    if (list[i] == value)
      return true;
  }
  return false;
}

}  // namespace

int refusing_list(const PROCESS& proc, const platform::DATETIME& now) {
  if (!allows(proc.minutes, now.minutes))
    return 0;
  if (!allows(proc.hours, now.hours))
    return 1;
  if (!allows(proc.days, now.day))
    return 2;
  if (!allows(proc.months, now.month))
    return 3;
  return allows(proc.dow, now.weekday) ? -1 : 4;
}

bool is_due(const PROCESS& proc, const platform::DATETIME& now) {
  return refusing_list(proc, now) < 0;
}

void at_texts(const platform::DATETIME& now, char (&date)[16], char (&time)[16]) {
  // A clock's fields are small: the texts fit (at most "12.31.63635" and "23:59").
  copy_bounded(date, sizeof date, at_date_text(now.month, now.day, now.year - 1900).c_str());
  copy_bounded(time, sizeof time, at_time_text(now.hours, now.minutes).c_str());
}

bool is_at_due(const PROCESS& proc, const char* date, const char* time) {
  return strcmp(proc.time, time) == 0 && strcmp(proc.date, date) == 0;
}

bool runs_by_the_clock(const PROCESS& proc) {
  return proc.minutes[0] == -1 || proc.hours[0] == -1;
}

TickStart periodic_start(const PROCESS& proc, const Tick& tick) {
  TickStart start;
  if (tick.repeated && !runs_by_the_clock(proc))
    return start;
  if (is_due(proc, tick.local)) {
    start.starts = true;
    return start;
  }
  if (runs_by_the_clock(proc))
    return start;
  for (int64_t w = tick.skipped_first; w >= 0 && w <= tick.skipped_last; ++w) {
    const platform::DATETIME skipped = skipped_date_time(w);
    if (is_due(proc, skipped)) {
      start.starts = start.caught_up = true;
      start.due = skipped;
      return start;
    }
  }
  return start;
}

TickStart at_start(const PROCESS& proc, const Tick& tick, const char* date, const char* time) {
  TickStart start;
  if (is_at_due(proc, date, time)) {
    start.starts = true;
    return start;
  }
  for (int64_t w = tick.skipped_first; w >= 0 && w <= tick.skipped_last; ++w) {
    const platform::DATETIME skipped = skipped_date_time(w);
    char skipped_date[16], skipped_time[16];
    at_texts(skipped, skipped_date, skipped_time);
    if (is_at_due(proc, skipped_date, skipped_time)) {
      start.starts = start.caught_up = true;
      start.due = skipped;
      return start;
    }
  }
  return start;
}

}  // namespace tavo2
