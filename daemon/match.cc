/*
 * Decides which schedule entries start on a tick. Periodic entries are tested against the bitmask
 * lists of a calendar reading, and one-shot (AT) entries by comparing their date and time texts
 * with the tick's minute. Both also search the minutes a tick reports as skipped or stepped over,
 * so a start missed there is made up once, flagged caught_up or stepped, with that minute as its
 * due time. due_entries gathers candidates from the job index for every minute considered, per
 * zone when zone ticks are given.
 */
#include "daemon/match.h"

#include <algorithm>
#include <cstring>

#include "calendar/calendar.h"
#include "daemon/arrivals.h"
#include "daemon/settings.h"

namespace tavo2 {

// Returns the first list that refuses the reading (0 minutes, 1 hours, 2 days, 3 months, 4
// weekday), or -1 when all allow it; bit n of a list allows value n, so each shift follows a range
// check.
int refusing_list(const PROCESS& proc, const platform::DATETIME& now) {
  // A reading that names no minute of the calendar is refused by the list whose
  // value is out of reach.
  if (now.minutes > 59 || (proc.minutes >> now.minutes & 1) == 0)
    return 0;
  if (now.hours > 23 || (proc.hours >> now.hours & 1) == 0)
    return 1;
  // With either_day a matching day of the month or weekday suffices; otherwise both must match, so
  // "* * 13 * 5" on Sunday the 13th passes here and gets 4 at the end.
  const bool in_days = now.day <= 31 && (proc.days >> now.day & 1) != 0;
  const bool in_dow = now.weekday <= 6 && (proc.dow >> now.weekday & 1) != 0;
  if (!in_days && !(either_day(proc) && in_dow))
    return 2;
  if (now.month > 12 || (proc.months >> now.month & 1) == 0)
    return 3;
  return in_dow || either_day(proc) ? -1 : 4;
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
  const AtPROCESS& at = at_entry(proc);
  return strcmp(at.time, time) == 0 && strcmp(at.date, date) == 0;
}

bool runs_by_the_clock(const PROCESS& proc) {
  return (proc.any & (kAnyMinute | kAnyHour)) != 0;
}

TickStart periodic_start(const PROCESS& proc, const Tick& tick) {
  TickStart start;
  // On a tick that repeats earlier minutes, entries with a fixed minute and hour stay quiet; those
  // with "*" in minute or hour still follow the clock.
  if (tick.repeated && !runs_by_the_clock(proc))
    return start;
  if (is_due(proc, tick.local)) {
    start.starts = true;
    return start;
  }
  // Entries with "*" in minute or hour are never made up for skipped or stepped minutes.
  if (runs_by_the_clock(proc))
    return start;
  // A negative skipped_first means no skipped span; the first due minute wins, so an entry starts
  // at most once per tick.
  for (int64_t w = tick.skipped_first; w >= 0 && w <= tick.skipped_last; ++w) {
    const platform::DATETIME skipped = skipped_date_time(w);
    if (is_due(proc, skipped)) {
      start.starts = start.caught_up = true;
      start.due = skipped;
      return start;
    }
  }
  for (int64_t w = tick.stepped_first; tick.stepped_fixed && w >= 0 && w <= tick.stepped_last;
       ++w) {
    const platform::DATETIME skipped = skipped_date_time(w);
    if (is_due(proc, skipped)) {
      start.starts = start.stepped = true;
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
  // A clock set forward skips any span: the entry's own minute is looked up in it.
  MinuteKey minute = 0;
  // Unlike periodic_start this ignores stepped_fixed, so a one-shot entry in a stepped span starts
  // however long the span is.
  if (tick.stepped_first >= 0 && at_minute_key(at_entry(proc).date, at_entry(proc).time, &minute) &&
      minute >= tick.stepped_first && minute <= tick.stepped_last) {
    start.starts = start.stepped = true;
    start.due = skipped_date_time(minute);
  }
  return start;
}

}  // namespace tavo2

namespace tavo2 {

std::vector<DueEntry> due_entries(const JobLists& jobs, const Tick& tick,
                                  std::vector<uint32_t>* scratch,
                                  const std::vector<Tick>* zone_ticks) {
  // Periodic entries: those that allow the tick's minute and hour, and those of
  // each local minute that the start of daylight saving skipped, each once, in
  // file order (the order of their numbers). With zones, each zone's tick looks
  // for the entries of its zone alone.
  std::vector<uint32_t> candidates;
  auto consider = [&](const platform::DATETIME& minute) {
    jobs.index.each_candidate(minute.hours, minute.minutes, scratch,
                              [&](uint32_t n) { candidates.push_back(n); });
  };
  auto consider_tick = [&](const Tick& t) {
    consider(t.local);
    if (t.skipped_first >= 0) {
      for (int64_t w = t.skipped_first; w <= t.skipped_last; ++w) consider(skipped_date_time(w));
    }
    if (t.stepped_fixed) {
      for (int64_t w = t.stepped_first; w <= t.stepped_last; ++w) consider(skipped_date_time(w));
    }
  };
  // Zone z uses zone_ticks[z - 1] and zone 0 the main tick, but only when there is a tick for
  // every zone.
  const bool zoned =
      zone_ticks != nullptr && !jobs.zones.empty() && zone_ticks->size() >= jobs.zones.size();
  auto tick_of = [&](const PROCESS& proc) -> const Tick& {
    const uint16_t z = zoned ? settings_of(proc).zone_id() : 0;
    return z == 0 ? tick : (*zone_ticks)[z - 1u];
  };
  consider_tick(tick);
  bool merged = tick.skipped_first >= 0 || tick.stepped_fixed;
  if (zoned) {
    auto in_zone = [&](std::size_t from, uint16_t z) {
      candidates.erase(
          std::remove_if(candidates.begin() + static_cast<std::ptrdiff_t>(from), candidates.end(),
                         [&](uint32_t n) { return settings_of(jobs.records[n]).zone_id() != z; }),
          candidates.end());
    };
    // The main tick's lookups keep only zone 0 entries; each zone's lookups are appended and
    // filtered to that zone.
    in_zone(0, 0);
    for (std::size_t i = 0; i < jobs.zones.size(); ++i) {
      const std::size_t from = candidates.size();
      consider_tick((*zone_ticks)[i]);
      in_zone(from, static_cast<uint16_t>(i + 1));
    }
    merged = true;
  }
  // Several lookups can repeat an entry or mix numbers, so sorting and removing duplicates
  // restores file order with each entry once.
  if (merged) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  std::vector<DueEntry> due;
  for (uint32_t n : candidates) {
    PROCESS* proc = &jobs.records[n];
    const TickStart start = periodic_start(*proc, tick_of(*proc));
    if (start.starts)
      due.push_back({proc, start, false});
  }
  if (jobs.atHead != nullptr) {
    char date[16], time[16];
    // AT entries use the main tick's texts and follow all periodic starts, in list order.
    at_texts(tick.local, date, time);
    for (PROCESS* proc = jobs.atHead; proc != nullptr; proc = proc->next) {
      const TickStart start = at_start(*proc, tick, date, time);
      if (start.starts)
        due.push_back({proc, start, true});
    }
  }
  return due;
}

}  // namespace tavo2
