#include "check/preview.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "calendar/calendar.h"
#include "daemon/clock.h"
#include "daemon/match.h"
#include "daemon/settings.h"
#include "daemon/tickplan.h"

namespace tavo2::check {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kStep = 6 * 3600;  // samples of the offset; changes lie further apart

}  // namespace

void Zone::cover(int64_t t) {
  if (empty_ || t - 4 * kDay < from_) {
    // (Re)start the span a little before t; later it only grows.
    const int64_t until = empty_ ? t : until_;
    empty_ = false;
    from_ = t - 4 * kDay;
    first_offset_ = offset_at_(from_);
    until_ = from_;
    changes_.clear();
    cover(std::max(until, t));
    return;
  }
  while (until_ <= t + 4 * kDay) {
    const int64_t end = until_ + 366 * kDay;
    int32_t last = changes_.empty() ? first_offset_ : changes_.back().offset;
    for (int64_t s = until_; s < end;) {
      const int64_t next = std::min(s + kStep, end);
      const int32_t o = offset_at_(next);
      if (o != last) {
        // The first second of the new offset lies in (s, next].
        int64_t lo = s, hi = next;
        while (hi - lo > 1) {
          const int64_t mid = lo + (hi - lo) / 2;
          if (offset_at_(mid) == last) {
            lo = mid;
          } else {
            hi = mid;
          }
        }
        changes_.push_back({hi, offset_at_(hi)});
        last = changes_.back().offset;
        if (last != o) {
          s = hi;  // another change before `next`: look again from `hi`
          continue;
        }
      }
      s = next;
    }
    until_ = end;
  }
}

int32_t Zone::offset(int64_t t) {
  if (empty_ || t < from_ || t >= until_)
    cover(t);
  auto after = std::upper_bound(changes_.begin(), changes_.end(), t,
                                [](int64_t v, const Change& c) { return v < c.at; });
  return after == changes_.begin() ? first_offset_ : std::prev(after)->offset;
}

int64_t Zone::change_after(int64_t t) {
  offset(t);
  offset(t + 2 * kDay);
  auto after = std::upper_bound(changes_.begin(), changes_.end(), t,
                                [](int64_t v, const Change& c) { return v < c.at; });
  return after == changes_.end() ? INT64_MAX : after->at;
}

void Zone::find_stable(int64_t t, int32_t offset) {
  auto after = std::upper_bound(changes_.begin(), changes_.end(), t,
                                [](int64_t v, const Change& c) { return v < c.at; });
  const int64_t from = after == changes_.begin() ? from_ : std::prev(after)->at;
  const int64_t until = after == changes_.end() ? until_ : std::min(after->at, until_);
  stable_from_ = from + kDay + offset;
  stable_until_ = until - kDay + offset;
  stable_offset_ = offset;
}

int Zone::instants(const CivilMinute& m, int64_t out[2]) {
  const int64_t local = minute_number(m) * 60;
  if (local >= stable_from_ && local < stable_until_) {
    out[0] = local - stable_offset_;
    return 1;
  }
  // Every offset lies within a day of UTC, so the offsets a day before and a day
  // after are the only ones that can give this minute.
  const int32_t before = offset(local - kDay), after = offset(local + kDay);
  int n = 0;
  for (int32_t o : {before, after}) {
    const int64_t t = local - o;
    if (offset(t) == o && (n == 0 || out[0] != t))
      out[n++] = t;
  }
  if (n == 2 && out[1] < out[0])
    std::swap(out[0], out[1]);
  if (n == 1 && before == after)
    find_stable(out[0], before);
  return n;
}

int64_t Zone::end_of_gap(const CivilMinute& m) {
  const int64_t local = minute_number(m) * 60;
  const int32_t after = offset(local + kDay);
  const int64_t change = change_after(local - after);
  return floor_div(change + 59, 60) * 60;
}

int64_t Zone::first_instant(const CivilMinute& m) {
  int64_t t[2];
  return instants(m, t) > 0 ? t[0] : end_of_gap(m);
}

CivilMinute Zone::local(int64_t t) {
  return minute_at(floor_div(t + offset(t), 60));
}

bool start_before(const Start& a, const Start& b) {
  if (a.instant != b.instant)
    return a.instant < b.instant;
  if (a.at != b.at)
    return !a.at;
  return a.line < b.line;
}

namespace {

// What the daemon does around a change of the local offset, taken from its own
// tick plan for the first minute of the new offset: the tick that names the local
// minutes the change skipped, and which minutes of real time it ticks as repeated
// local time. Which entries start then is the daemon's rule (periodic_start(),
// at_start()).
class DaemonRule {
 public:
  explicit DaemonRule(Zone& zone) : zone_(zone) {}

  struct Change {
    Tick first;                                   // the tick of the first minute of the new offset
    int64_t repeat_first = -1, repeat_last = -1;  // UTC minutes of repeated local time
  };

  // The plan for the change whose first minute of the new offset starts at `at`.
  const Change& change(int64_t at) {
    const int64_t u = floor_div(at + 59, 60);
    auto found = changes_.find(u);
    if (found != changes_.end())
      return found->second;
    TickState last;
    last.minute = u - 1;
    last.offset = zone_.offset((u - 1) * 60);
    last.seen = {(u - 1) * 60000 + 30000, 0};
    const Reading now = {u * 60000 + 30000, 60000};  // both clocks ran one minute
    const TickPlan plan = plan_ticks(last, now, [this](int64_t t) { return zone_.offset(t); });
    Change c;
    if (!plan.ticks.empty())
      c.first = plan.ticks.back();
    c.repeat_first = plan.repeat_first;
    c.repeat_last = plan.repeat_last;
    return changes_.emplace(u, std::move(c)).first->second;
  }

  Zone& zone() { return zone_; }

 private:
  Zone& zone_;
  std::map<int64_t, Change> changes_;
};

// The daemon's rule in each zone a schedule's entries name: the zone given for
// the entries without CRON_TZ, and one for each zone of the lists (by its id).
class ZoneRulesSet {
 public:
  ZoneRulesSet(const Schedule& schedule, Zone& zone) {
    rules_.push_back(std::make_unique<DaemonRule>(zone));
    for (const auto& named : schedule.jobs().zones) {
      const ZoneRules* r = &named->rules;
      zones_.push_back(std::make_unique<Zone>([r](int64_t t) { return r->offset(t); }));
      rules_.push_back(std::make_unique<DaemonRule>(*zones_.back()));
    }
  }
  DaemonRule& of(const Entry& e) {
    const uint16_t z = e.at ? 0 : settings_of(*e.proc).zone_id();
    return *rules_[z < rules_.size() ? z : 0];
  }

 private:
  std::vector<std::unique_ptr<Zone>> zones_;
  std::vector<std::unique_ptr<DaemonRule>> rules_;
};

// The starts of one entry, in order, made from its matching local minutes.
class Source {
 public:
  Source(const Entry& entry, const CivilMinute& first, const CivilMinute& last)
      : entry_(&entry), cursor_(first), last_(last) {
    if (entry.at) {
      bool form_ok;
      at_done_ = !at_minute(*entry.proc, &at_, &form_ok) || at_ < first || last < at_;
      if (!at_done_) {
        // The daemon compares its clock's texts with the entry's.
        char date[16], time[16];
        at_texts(date_time_of(at_), date, time);
        at_done_ = !is_at_due(*entry.proc, date, time);
      }
    } else {
      mask_ = time_mask(*entry.proc);
      done_ = never_matches(mask_) != nullptr;
    }
  }

  std::optional<Start> next(DaemonRule& rule) {
    while (!head_ && !(entry_->at ? at_done_ : done_)) advance(rule);
    if (!repeats_.empty() && (!head_ || start_before(repeats_.front(), *head_))) {
      Start s = repeats_.front();
      repeats_.pop_front();
      return s;
    }
    std::optional<Start> s = head_;
    head_.reset();
    return s;
  }

 private:
  // Takes the next matching local minute and turns it into the starts the daemon
  // makes of it (none, one, or two in repeated local time).
  void advance(DaemonRule& rule) {
    Zone& zone = rule.zone();
    CivilMinute m;
    if (entry_->at) {
      at_done_ = true;
      m = at_;
    } else {
      if (!next_match(mask_, cursor_, last_, &m)) {
        done_ = true;
        return;
      }
      cursor_ = m;
      ++cursor_.minute;  // next_match() carries a minute past 59 into the hour
    }
    Start s;
    s.due = m;
    s.at = entry_->at;
    s.line = entry_->line;
    s.entry = entry_;
    int64_t t[2];
    const int n = zone.instants(m, t);
    if (n == 0) {
      // The daemon makes a start up for this minute when its rule says so, and
      // names the minute: only for the first skipped minute an entry is due in.
      const Tick& tick = rule.change(zone.end_of_gap(m)).first;
      TickStart start;
      if (entry_->at) {
        char date[16], time[16];
        at_texts(tick.local, date, time);
        start = at_start(*entry_->proc, tick, date, time);
      } else {
        start = periodic_start(*entry_->proc, tick);
      }
      const platform::DATETIME& due = start.due;
      if (!start.caught_up ||
          CivilMinute{due.year, due.month, due.day, due.hours, due.minutes} != m)
        return;
      s.instant = tick.run_minute * 60;
      s.late = true;
      head_ = s;
      return;
    }
    s.instant = t[0];
    head_ = s;
    if (n == 2 && !entry_->at) {
      // An AT entry leaves the file after its first start; a periodic one starts
      // again when the daemon's matching says so for repeated local time.
      const DaemonRule::Change& change = rule.change(zone.change_after(t[0]));
      Tick tick;
      tick.local = date_time_of(m);
      tick.repeated = t[1] / 60 >= change.repeat_first && t[1] / 60 <= change.repeat_last;
      if (periodic_start(*entry_->proc, tick).starts) {
        s.instant = t[1];
        s.repeated = true;
        repeats_.push_back(s);
      }
    }
  }

  const Entry* entry_;
  CivilMinute cursor_, last_;
  TimeMask mask_;
  bool done_ = false;
  CivilMinute at_;
  bool at_done_ = true;
  std::optional<Start> head_;
  std::deque<Start> repeats_;
};

}  // namespace

std::vector<std::optional<Start>> next_starts(const Schedule& schedule, Zone& zone, int64_t from) {
  // As preview_each() looks: from a little before, for a start made up after a
  // skipped hour.
  ZoneRulesSet rules(schedule, zone);
  std::vector<std::optional<Start>> starts;
  starts.reserve(schedule.entries.size());
  for (const Entry& e : schedule.entries) {
    DaemonRule& rule = rules.of(e);
    const CivilMinute first = minute_at(minute_number(rule.zone().local(from)) - 180);
    const CivilMinute last{first.year + 400, 12, 31, 23, 59};
    Source source(e, first, last);
    std::optional<Start> s = source.next(rule);
    while (s && s->instant < from) s = source.next(rule);
    starts.push_back(s);
  }
  return starts;
}

std::vector<Start> preview(const Schedule& schedule, Zone& zone, const PreviewRequest& request) {
  std::vector<Start> starts;
  preview_each(schedule, zone, request, [&](const Start& s) {
    starts.push_back(s);
    return true;
  });
  return starts;
}

void preview_each(const Schedule& schedule, Zone& zone, const PreviewRequest& request,
                  const std::function<bool(const Start&)>& emit) {
  // Local minutes a little around the span, in each entry's zone: a start made
  // up after a skipped hour, or repeated in a repeated one, lies up to some hours
  // from its local minute.
  ZoneRulesSet rules(schedule, zone);
  std::vector<Source> sources;
  std::vector<DaemonRule*> source_rules;
  for (const Entry& e : schedule.entries) {
    if (request.line == 0 || e.line == request.line) {
      DaemonRule& rule = rules.of(e);
      Zone& z = rule.zone();
      const CivilMinute first = minute_at(minute_number(z.local(request.from)) - 180);
      const CivilMinute last = request.until == INT64_MAX
                                   ? CivilMinute{first.year + 400, 12, 31, 23, 59}
                                   : minute_at(minute_number(z.local(request.until)) + 180);
      sources.emplace_back(e, first, last);
      source_rules.push_back(&rule);
    }
  }
  // The starts are gathered an hour of real time at a time, put in order of their
  // minute by a counting sort and, within a minute, by the rest of the key: AT
  // after periodic, then the line. An hour without starts is jumped over.
  constexpr int64_t kChunk = 3600;
  constexpr int kBuckets = kChunk / 60;
  struct Key {
    int64_t instant;
    uint64_t rest;
    uint32_t index;  // into `hour`
    bool operator<(const Key& o) const {
      return instant != o.instant ? instant < o.instant : rest < o.rest;
    }
  };
  std::vector<std::optional<Start>> pending(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) pending[i] = sources[i].next(*source_rules[i]);
  std::vector<Start> hour;
  std::vector<Key> sorted;
  std::vector<uint32_t> first_of(kBuckets + 1);
  std::size_t emitted = 0;
  for (int64_t chunk = request.from;;) {
    int64_t earliest = INT64_MAX;
    for (const std::optional<Start>& p : pending) {
      if (p && p->instant < earliest)
        earliest = p->instant;
    }
    if (earliest == INT64_MAX || earliest > request.until)
      return;
    if (earliest >= chunk + kChunk)
      chunk = earliest;
    const int64_t end = chunk + kChunk;

    hour.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      while (pending[i] && pending[i]->instant < end) {
        if (pending[i]->instant >= request.from)
          hour.push_back(*pending[i]);
        pending[i] = sources[i].next(*source_rules[i]);
      }
    }
    std::fill(first_of.begin(), first_of.end(), 0);
    for (const Start& st : hour) ++first_of[(st.instant - chunk) / 60 + 1];
    for (int b = 0; b < kBuckets; ++b) first_of[b + 1] += first_of[b];
    sorted.resize(hour.size());
    for (uint32_t k = 0; k < hour.size(); ++k) {
      const Start& st = hour[k];
      const uint64_t rest = uint64_t{st.at} << 31 | (static_cast<uint64_t>(st.line) & 0x7fffffff);
      sorted[first_of[(st.instant - chunk) / 60]++] = {st.instant, rest, k};
    }
    // first_of[b] now ends bucket b.
    for (int b = 0; b < kBuckets; ++b) {
      const uint32_t from = b == 0 ? 0 : first_of[b - 1];
      if (first_of[b] - from > 1)
        std::sort(sorted.begin() + from, sorted.begin() + first_of[b]);
    }
    for (const Key& key : sorted) {
      if (key.instant > request.until || emitted == request.count)
        return;
      ++emitted;
      if (!emit(hour[key.index]))
        return;
    }
    chunk = end;
  }
}

namespace {

// Appends `value` with at least `width` digits (value >= 0).
void append_number(std::string* out, int value, int width) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 11);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

CivilMinute entry_local(Zone& zone, const Entry& entry, int64_t instant) {
  const EntrySettings& settings = entry.at ? kDefaultSettings : settings_of(*entry.proc);
  if (settings.zone == nullptr)
    return zone.local(instant);
  return minute_at(floor_div(instant + settings.zone->rules.offset(instant), 60));
}

std::string zone_suffix(const Entry& entry) {
  const EntrySettings& settings = entry.at ? kDefaultSettings : settings_of(*entry.proc);
  return settings.zone == nullptr ? std::string() : std::string(" ") + settings.zone_name;
}

void append_start(Zone& zone, const Start& start, std::string* out) {
  append_minute_text(out, entry_local(zone, *start.entry, start.instant));
  if (!start.entry->at && start.entry->proc->texts->settings != nullptr)
    out->append(zone_suffix(*start.entry));
  out->append("  line ");
  append_number(out, start.line, 1);
  out->append(start.at ? " (AT)  " : "  ");
  out->append(start.entry->command);
  if (start.late) {
    out->append("  [late: due ");
    append_number(out, start.due.hour, 2);
    out->push_back(':');
    append_number(out, start.due.minute, 2);
    out->append(", skipped by a change of the clock]");
  }
  if (start.repeated)
    out->append("  [again: the clock repeats this hour]");
  if (!start.entry->at) {
    if (const uint32_t delay = settings_of(*start.entry->proc).random_delay_min; delay != 0) {
      out->append("  [random delay: starts within ");
      append_number(out, static_cast<int>(delay), 1);
      out->append(" min]");
    }
  }
}

std::string format_start(Zone& zone, const Start& start) {
  std::string line;
  append_start(zone, start, &line);
  return line;
}

std::string week_grid(const Schedule& schedule, Zone& zone, int64_t from, int line) {
  CivilMinute day0 = zone.local(from);
  day0.hour = day0.minute = 0;
  const int64_t base = days_from_civil(day0.year, day0.month, day0.day);
  const CivilMinute day7 = minute_at((base + 7) * 1440);
  PreviewRequest request;
  request.from = zone.first_instant(day0);
  request.until = zone.first_instant(day7) - 1;
  request.line = line;

  int counts[7][24] = {};
  for (const Start& s : preview(schedule, zone, request)) {
    const CivilMinute m = zone.local(s.instant);
    const int64_t d = days_from_civil(m.year, m.month, m.day) - base;
    if (d >= 0 && d < 7)
      ++counts[d][m.hour];
  }

  const CivilMinute day6 = minute_at((base + 6) * 1440);
  char text[128];
  snprintf(text, sizeof text,
           "Starts per hour, %s %04d-%02d-%02d to %s %04d-%02d-%02d (. none, ++ 100 or more)\n",
           kWeekdayNames[weekday_of(day0.year, day0.month, day0.day)], day0.year, day0.month,
           day0.day, kWeekdayNames[weekday_of(day6.year, day6.month, day6.day)], day6.year,
           day6.month, day6.day);
  std::string grid = text;
  grid += "      ";
  for (int h = 0; h < 24; ++h) {
    snprintf(text, sizeof text, "%3d", h);
    grid += text;
  }
  grid += "\n";
  for (int d = 0; d < 7; ++d) {
    const CivilMinute m = minute_at((base + d) * 1440);
    snprintf(text, sizeof text, "%s %2d", kWeekdayNames[weekday_of(m.year, m.month, m.day)], m.day);
    grid += text;
    for (int h = 0; h < 24; ++h) {
      const int n = counts[d][h];
      if (n == 0) {
        grid += "  .";
      } else if (n >= 100) {
        grid += " ++";
      } else {
        snprintf(text, sizeof text, "%3d", n);
        grid += text;
      }
    }
    grid += "\n";
  }
  return grid;
}

}  // namespace tavo2::check
