#include "daemon/loop.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "calendar/calendar.h"
#include "daemon/arrivals.h"
#include "daemon/clock.h"
#include "daemon/jobid.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/metrics.h"
#include "daemon/nextmatch.h"
#include "daemon/settings.h"
#include "daemon/store.h"
#include "daemon/supervisor.h"
#include "daemon/tavoat.h"
#include "platform/process.h"

namespace tavo2 {

void report_pipe_failure(PipeFailure failure, Log& out) {
  auto hold = out.hold_line();  // the message is written in two pieces
  out.both("\nWARNING: The AT pipe thread has failed: ");
  if (const char* text = pipe_failure_text(failure); text != nullptr) {
    out.both("%s", text);
  } else {
    out.both("UNKNOWN ERROR: code=%d\n", static_cast<int>(failure));
  }
}

unsigned start_pause_ms(unsigned spacing_ms, int64_t now_ms, int64_t deadline_ms,
                        std::size_t starts_left) {
  if (starts_left == 0 || now_ms >= deadline_ms)
    return 0;
  const int64_t fair = (deadline_ms - now_ms) / static_cast<int64_t>(starts_left);
  return static_cast<unsigned>(std::min<int64_t>(spacing_ms, fair));
}

Due late_arrival_due(const PROCESS& proc, const platform::DATETIME& now) {
  CivilMinute m;
  if (!at_minute(proc, &m))
    return Due{true, now, 0};
  const int32_t offset_sec = -now.timezone * 60;
  const int64_t local_sec = minute_number(m) * 60;
  return Due{true, local_date_time(local_sec, offset_sec), (local_sec - offset_sec) * 1000};
}

Scheduler::Scheduler(Store& store, Clock& clock, Launcher& launcher, Log& out,
                     unsigned start_spacing_ms, std::atomic<PipeFailure>* at_error,
                     const std::atomic<bool>* channel)
    : store_(store),
      clock_(clock),
      launcher_(launcher),
      out_(out),
      start_spacing_ms_(start_spacing_ms),
      at_error_(at_error),
      channel_(channel),
      offset_([&clock](int64_t utc_sec) { return clock.utc_offset(utc_sec); }),
      random_(std::random_device{}()) {}

void Scheduler::start() {
  state_ = first_state(clock_.now(), offset_);
  store_.first_tick(minute_key(minute_date_time(state_.minute + 1, offset_)));
  delayed_ = store_.delayed_at_restart();
}

void Scheduler::report_plan(const TickPlan& plan) {
  if (plan.clock_skipped_first >= 0 && metrics_ != nullptr)
    metrics_->missed(plan.clock_skipped_last - plan.clock_skipped_first + 1);
  if (plan.clock_skipped_first >= 0) {
    const std::string first = date_stamp(minute_date_time(plan.clock_skipped_first, offset_));
    const std::string last = date_stamp(minute_date_time(plan.clock_skipped_last, offset_));
    if (plan.clock_skip_made_up) {
      out_.both(
          "NOTE: The clock skipped %s to %s; one-shot jobs and entries with a fixed minute and "
          "hour due then start now, once\n",
          first.c_str(), last.c_str());
    } else {
      out_.both(
          "WARNING: The clock skipped %s to %s, 3 hours or more; periodic entries due then do "
          "not start, one-shot jobs start now\n",
          first.c_str(), last.c_str());
    }
  }
  if (plan.clock_back_from >= 0) {
    const std::string from = date_stamp(minute_date_time(plan.clock_back_from, offset_));
    const std::string to = date_stamp(minute_date_time(plan.clock_back_to, offset_));
    if (plan.back_repeats) {
      out_.both(
          "NOTE: The clock was set back from %s to %s; entries with a fixed minute and hour do "
          "not start again until after %s\n",
          from.c_str(), to.c_str(), from.c_str());
    } else {
      out_.both(
          "WARNING: The clock was set back from %s to %s, 3 hours or more; the schedule runs by "
          "the new time\n",
          from.c_str(), to.c_str());
    }
  }
  if (plan.repeat_first >= 0) {
    out_.both(
        "NOTE: Daylight saving time repeats %s to %s; entries with a fixed minute and hour do not "
        "start again\n",
        date_stamp(minute_date_time(plan.repeat_first, offset_)).c_str(),
        date_stamp(minute_date_time(plan.repeat_last, offset_)).c_str());
  }
}

int Scheduler::pass() {
  if (at_error_ != nullptr) {
    const PipeFailure error = at_error_->exchange(PipeFailure::kNone);
    if (error != PipeFailure::kNone)
      report_pipe_failure(error, out_);
  }
  pass_reading_ = clock_.now();
  worked_ = false;
  TickPlan plan = plan_ticks(state_, pass_reading_, offset_);
  state_ = plan.next;
  report_plan(plan);
  for (const Tick& tick : plan.ticks) {
    if (tick.skipped_first >= 0) {
      out_.both(
          "NOTE: Daylight saving time skipped %s to %s; entries with a fixed minute and hour "
          "due then start now\n",
          date_stamp(skipped_date_time(tick.skipped_first)).c_str(),
          date_stamp(skipped_date_time(tick.skipped_last)).c_str());
    }
    if (tick.kind == TickKind::kLate) {
      out_.both("NOTE: The starts of %s come %lld min late; the daemon was busy\n",
                date_stamp(tick.local).c_str(), static_cast<long long>(tick.late_minutes));
    }
    int code = run_tick(tick);
    if (code != 0)
      return code;
    if (metrics_ != nullptr) {
      const std::string warning = metrics_->write(store_.jobs(), clock_.now().utc_ms);
      if (!warning.empty())
        out_.both("%s", warning.c_str());
    }
    if (supervisor_ != nullptr)
      supervisor_->notify("WATCHDOG=1\nSTATUS=" + next_start_status(store_.jobs(), dt_));
  }
  if (supervisor_ != nullptr && plan.ticks.empty())
    supervisor_->notify("WATCHDOG=1");
  launch_delayed();
  // A line for the minute under way came during the pause: it starts now. A tick
  // of this pass has started it already.
  const bool woken = std::exchange(woken_, false);
  if (woken && plan.ticks.empty())
    return start_arrivals();
  return 0;
}

int Scheduler::start_arrivals() {
  if (!ticked_)
    return 0;
  arrivals_only_ = true;
  const int code = run_tick(last_tick_);
  arrivals_only_ = false;
  return code;
}

void Scheduler::sleep_to_next_minute() {
  // A pass that only looked at the clock and the file took no time worth reading
  // the clock again for.
  const Reading now = worked_ ? clock_.now() : pass_reading_;
  state_.seen = now;
  const int64_t next_minute_ms = (now.utc_ms / 60000 + 1) * 60000;
  int64_t wake_ms = next_minute_ms + kWakeMarginMs;
  for (const DelayedStart& d : delayed_)
    wake_ms = std::min(wake_ms, std::max(d.start_ms, now.utc_ms));
  unsigned pause = static_cast<unsigned>(wake_ms - now.utc_ms);
  // A watching service manager hears from the daemon at least twice in its
  // interval, also while it waits.
  const uint64_t piece = supervisor_ != nullptr ? supervisor_->watchdog_ms() / 2 : 0;
  while (piece > 0 && pause > piece) {
    clock_.sleep_ms(static_cast<unsigned>(piece));
    pause -= static_cast<unsigned>(piece);
    supervisor_->notify("WATCHDOG=1");
  }
  woken_ = clock_.sleep_or_wake_ms(pause);
}

int Scheduler::run_tick(const Tick& tick) {
  last_tick_ = tick;
  ticked_ = true;
  dt_ = tick.local;
  out_.print_clock_line(dt_);
  if (out_.log_waiting())
    out_.flushlog();
  if (store_.changed()) {
    // Said once the file is read: a file that is gone or cannot be read is tried
    // again at every minute, and says so only once.
    auto announce = [this] {
      const std::string stamp = date_stamp(dt_);
      out_.print("Reprocessing TAVO2.DAT... on %s\n", stamp.c_str());
      out_.log("---------------------------------------------------\n");
      out_.log("Reprocessing TAVO2.DAT... on %s\n", stamp.c_str());
    };
    worked_ = true;
    int code = store_.read_schedule(announce);
    if (code == 0 && !store_.unreadable())
      code = check_something_to_do(store_.jobs(), channel_ != nullptr && *channel_, out_);
    if (code != 0)
      return code;
    if (!store_.unreadable())
      display_queue(out_, store_.jobs());
  }
  return check_launch(tick);
}

void Scheduler::pause_before_start(const Tick& tick, std::size_t starts_left) {
  const int64_t deadline = (tick.run_minute + 1) * 60000 - kMinuteEndMarginMs;
  unsigned ms = start_pause_ms(start_spacing_ms_, clock_.now().utc_ms, deadline, starts_left);
  if (ms > 0)
    clock_.sleep_ms(ms);
}

// A start for the tick's own minute is due when its minute begins; one made up for
// a minute that daylight saving skipped is due at the first minute after the
// change, for that minute at the offset before the change.
Due Scheduler::due_of(const Tick& tick, const TickStart& start, bool at) const {
  const platform::DATETIME& now = tick.local;
  Due d{at, now, tick.run_minute * 60000};
  if (start.stepped) {
    // The offset did not change: the skipped minute at the tick's offset.
    d.local = start.due;
    d.local.timezone = now.timezone;
    d.utc_ms = (minute_key(start.due) + now.timezone) * 60000;
  } else if (start.caught_up) {
    d.local = start.due;
    d.local.timezone =
        static_cast<int16_t>(now.timezone + (tick.skipped_last - tick.skipped_first + 1));
  }
  return d;
}

const Tick& Scheduler::tick_of(const PROCESS& proc, const Tick& tick) const {
  const uint16_t z = settings_of(proc).zone_id();
  return z == 0 || z > zone_ticks_.size() ? tick : zone_ticks_[z - 1u];
}

std::string Scheduler::zone_stamp(const PROCESS& proc, const Tick& zone_tick) const {
  const EntrySettings& settings = settings_of(proc);
  if (settings.zone == nullptr)
    return {};
  return date_stamp(zone_tick.local) + " " + settings.zone_name;
}

bool Scheduler::delay_start(const Tick& tick, const Start& start, std::size_t owed_before) {
  const uint32_t window = settings_of(*start.proc).random_delay_min * 60;
  const int64_t due_ms = tick.run_minute * 60000;
  // A restart in the minute of a delayed start matches the minute again: the
  // record owes that start already. Identical lines due in the same minute are
  // starts of their own: only a start owed from before this matching stands for
  // one, never one this matching has just added.
  auto same = [&](const DelayedStart& d) {
    return d.due_ms == due_ms && d.line == start.proc->origline;
  };
  const auto split = delayed_.begin() + static_cast<std::ptrdiff_t>(owed_before);
  if (std::count_if(delayed_.begin(), split, same) > std::count_if(split, delayed_.end(), same))
    return false;
  const uint32_t wait = std::uniform_int_distribution<uint32_t>(0, window - 1)(random_);
  delayed_.push_back({due_ms + int64_t{wait} * 1000, due_ms, start.proc->origline});
  const std::string when = start.stamp.empty() ? date_stamp(tick.local) : start.stamp;
  out_.both("NOTE: %s (line %d), due %s, starts after its random delay of %u s (up to %u min)\n",
            start.proc->exec(), start.proc->line, when.c_str(), wait, window / 60);
  return true;
}

void Scheduler::launch_delayed() {
  if (delayed_.empty())
    return;
  const int64_t now_ms = clock_.now().utc_ms;
  std::vector<DelayedStart> ready, waiting;
  for (DelayedStart& d : delayed_) (d.start_ms <= now_ms ? ready : waiting).push_back(std::move(d));
  delayed_ = std::move(waiting);
  if (ready.empty())
    return;
  // Off the record before the start: however the daemon ends, never twice.
  store_.set_delayed(delayed_);
  worked_ = true;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const DelayedStart& d = ready[i];
    std::vector<PROCESS*> twins;  // the entries of that text, first line first
    for (PROCESS* p = store_.jobs().procHead; p != nullptr; p = p->next) {
      if (strcmp(p->origline, d.line.c_str()) == 0)
        twins.push_back(p);
    }
    // Identical lines owe their starts of a minute alike: the first of those
    // starts to come goes to the first of the lines, the next to the next.
    auto same = [&](const DelayedStart& o) { return o.due_ms == d.due_ms && o.line == d.line; };
    const auto left = static_cast<std::size_t>(
        std::count_if(ready.begin() + static_cast<std::ptrdiff_t>(i), ready.end(), same) +
        std::count_if(delayed_.begin(), delayed_.end(), same));
    PROCESS* proc = twins.empty() ? nullptr : twins[twins.size() - std::min(left, twins.size())];
    const int64_t due_sec = floor_div(d.due_ms, 1000);
    if (proc == nullptr) {
      const int32_t off = offset_(due_sec);
      out_.both("NOTE: The delayed start of \"%s\", due %s, does not happen: the line is gone\n",
                d.line.c_str(), date_stamp(local_date_time(due_sec + off, off)).c_str());
      continue;
    }
    const EntrySettings& settings = settings_of(*proc);
    auto offset_at = [&](int64_t t) {
      return settings.zone != nullptr ? settings.zone->rules.offset(t) : offset_(t);
    };
    const int32_t due_off = offset_at(due_sec);
    const Due due{false, local_date_time(due_sec + due_off, due_off), d.due_ms};
    // The delay does not lift TAVO2_OVERLAP=skip: a run still going skips it.
    if (launcher_.skip(*proc, due, store_.jobs()))
      continue;
    const int64_t now_sec = floor_div(now_ms, 1000);
    const int32_t now_off = offset_at(now_sec);
    std::string stamp = date_stamp(local_date_time(now_sec + now_off, now_off));
    if (settings.zone != nullptr)
      stamp += std::string(" ") + settings.zone_name;
    char after[96];
    snprintf(after, sizeof after, " (due %02d:%02d, random delay %lld s)", due.local.hours,
             due.local.minutes, static_cast<long long>((d.start_ms - d.due_ms) / 1000));
    auto line = out_.gather_line();
    out_.print("Launching %s  on %s%s", proc->exec(), stamp.c_str(), after);
    if (proc->comment()[0] != '\0')
      out_.log("\n# %s", proc->comment());
    out_.log("Launching %s  on %s%s", proc->exec(), stamp.c_str(), after);
    out_.both("...");
    out_.flush_progress();
    launcher_.launch(proc, due);
  }
}

void Scheduler::add_catch_up_starts(const Tick& tick, MinuteKey missed_after,
                                    std::vector<Start>* due) {
  const MinuteKey now_key = minute_key(tick.local);
  if (missed_after + 1 >= now_key)
    return;
  // The missed span in UTC minutes, from the daemon's local minutes.
  const int64_t first_local_sec = (missed_after + 1) * 60;
  const int64_t u_first =
      floor_div(first_local_sec - offset_(first_local_sec - offset_(first_local_sec)), 60);
  const int64_t u_last = tick.run_minute - 1;
  if (u_first > u_last)
    return;
  for (PROCESS* proc = store_.jobs().procHead; proc != nullptr; proc = proc->next) {
    const EntrySettings& settings = settings_of(*proc);
    if (!settings.catch_up)
      continue;
    if (std::any_of(due->begin(), due->end(), [&](const Start& s) { return s.proc == proc; }) ||
        std::any_of(delayed_.begin(), delayed_.end(), [&](const DelayedStart& d) {
          return d.due_ms == tick.run_minute * 60000 && d.line == proc->origline;
        }))
      continue;  // it starts for this minute anyway
    auto local = [&](int64_t u) {
      const int32_t off =
          settings.zone != nullptr ? settings.zone->rules.offset(u * 60) : offset_(u * 60);
      return std::pair{minute_at(u + floor_div(off, 60)), off};
    };
    const TimeMask mask = time_mask(*proc);
    CivilMinute first;
    if (never_matches(mask) != nullptr ||
        !next_match(mask, local(u_first).first, local(u_last).first, &first))
      continue;
    // The first missed minute, at the offset of the span's start.
    const int32_t off = local(u_first).second;
    const Due d{false, local_date_time(minute_number(first) * 60, off),
                (minute_number(first) * 60 - off) * 1000};
    const Tick& zt = tick_of(*proc, tick);
    std::string note = "NOTE: " + std::string(proc->exec()) + " (line " +
                       std::to_string(proc->line) + ") was due " + minute_text(first) +
                       (settings.zone != nullptr ? std::string(" ") + settings.zone_name : "") +
                       " while the daemon was not running; started now, once (catch-up)\n";
    due->push_back({proc, TickStart{.starts = true}, d, note, zone_stamp(*proc, zt)});
  }
}

// The note before the start of an AT entry whose minute a clock set forward
// skipped; empty for any other start.
std::string Scheduler::stepped_note(const DueEntry& entry) const {
  if (!entry.start.stepped)
    return {};
  const AtPROCESS& at = at_entry(*entry.proc);
  const MinuteKey late = minute_key(dt_) - minute_key(entry.start.due);
  return "NOTE: AT command " + std::string(entry.proc->exec()) + " (job " + job_id_text(at.jobid) +
         ") was due " + at.date + " " + at.time + ", which the clock skipped; started " +
         std::to_string(late) + " min late\n";
}

std::vector<Scheduler::Start> Scheduler::due_starts(const Tick& tick, MinuteKey now_key,
                                                    std::size_t* periodic) {
  const JobLists& jobs = store_.jobs();
  // Local time once per zone of the lists, for all their entries.
  zone_ticks_.clear();
  for (const auto& zone : jobs.zones) zone_ticks_.push_back(zone_tick(tick, zone->rules));
  const std::vector<DueEntry> found =
      arrivals_only_ ? std::vector<DueEntry>() : due_entries(jobs, tick, &scratch_, &zone_ticks_);
  const auto first_at =
      std::find_if(found.begin(), found.end(), [](const DueEntry& d) { return d.at; });
  std::vector<Start> due;
  due.reserve(found.size());
  if (!arrivals_only_ && !reboot_asked_) {
    // The first matching after a boot starts the "@reboot" entries, before the
    // others.
    reboot_asked_ = true;
    if (store_.take_reboot()) {
      for (PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
        if (p->reboot != 0) {
          const TickStart start{.starts = true};
          due.push_back({p,
                         start,
                         due_of(tick, start, false),
                         "NOTE: The machine has started since the daemon last ran: @reboot "
                         "entry of line " +
                             std::to_string(p->line) + "\n",
                         {}});
        }
      }
    }
  }
  // A restart in a minute whose matching the daemon before it finished: that
  // daemon made the minute's periodic starts, which are not made twice.
  const bool made_before =
      !arrivals_only_ && found.begin() != first_at && store_.matched_before_start(now_key);
  if (made_before) {
    out_.both("NOTE: The starts of %s were made before the restart; they are not made again\n",
              date_stamp(tick.local).c_str());
  }
  bool delays_changed = false;
  const std::size_t owed_before = delayed_.size();
  for (auto f = found.begin(); f != first_at && !made_before; ++f) {
    const Tick& zt = tick_of(*f->proc, tick);
    Start start{f->proc, f->start, due_of(zt, f->start, false), {}, zone_stamp(*f->proc, zt)};
    if (settings_of(*f->proc).random_delay_min > 0) {
      delays_changed = delay_start(zt, start, owed_before) || delays_changed;
      continue;
    }
    due.push_back(std::move(start));
  }
  if (delays_changed)
    store_.set_delayed(delayed_);
  if (jobs.catch_up) {
    // The record moves on when such an entry was due, and when the lists first
    // hold one (it missed nothing before it was there).
    catch_up_due_ = !lists_had_catch_up_ ||
                    std::any_of(found.begin(), first_at,
                                [](const DueEntry& d) { return settings_of(*d.proc).catch_up; });
  }
  lists_had_catch_up_ = jobs.catch_up;
  // From here on a line that comes for this minute or an earlier one is late.
  Store::AtMatch match = store_.match_at(now_key);
  if (match.missed_after != INT64_MAX && jobs.catch_up && !arrivals_only_) {
    const std::size_t before = due.size();
    add_catch_up_starts(tick, match.missed_after, &due);
    catch_up_due_ = catch_up_due_ || due.size() > before;
  }
  *periodic = due.size();
  if (match.late.empty() && match.missed_after == INT64_MAX) {
    for (auto f = first_at; f != found.end(); ++f) {
      if (at_entry(*f->proc).remove == 0)  // not started or removed already: never again
        due.push_back({f->proc, f->start, due_of(tick, f->start, true), stepped_note(*f), {}});
    }
    return due;
  }
  add_late_at_starts(tick, now_key, first_at, found.end(), match, &due);
  return due;
}

// An entry starts in its own minute; one that came on the channel after its
// minute's matching starts now. Once: a late line is used up here. At the first
// tick after a restart, so do the entries due while the daemon was not running.
void Scheduler::add_late_at_starts(const Tick& tick, MinuteKey now_key,
                                   std::vector<DueEntry>::const_iterator next,
                                   std::vector<DueEntry>::const_iterator end, Store::AtMatch& match,
                                   std::vector<Start>* due) {
  std::vector<std::string>& late = match.late;
  for (PROCESS* proc = store_.jobs().atHead; proc != nullptr; proc = proc->next) {
    const AtPROCESS& at = at_entry(*proc);
    const bool in_own_minute = next != end && next->proc == proc;
    if (in_own_minute)
      ++next;
    if (at.remove != 0)
      continue;  // started or removed already: never again
    const auto late_line = std::find(late.begin(), late.end(), proc->origline);
    const bool came_late = late_line != late.end();
    if (came_late)
      late.erase(late_line);
    MinuteKey minute = 0;
    const bool real = at_minute_key(at.date, at.time, &minute);
    const std::string late_by = std::to_string(now_key - minute) + " min late\n";
    const std::string job = std::string(proc->exec()) + " (job " + job_id_text(at.jobid) + ")";
    if (in_own_minute) {
      // in its own minute, or made up after a change of daylight saving time
      const TickStart& start = std::prev(next)->start;
      due->push_back({proc, start, due_of(tick, start, true), stepped_note(*std::prev(next)), {}});
    } else if (came_late) {
      std::string note;
      const auto owed =
          std::find(match.owed_at_restart.begin(), match.owed_at_restart.end(), proc->origline);
      if (owed != match.owed_at_restart.end()) {
        match.owed_at_restart.erase(owed);
        note = "NOTE: AT command " + job + " came after its minute " +
               (real ? minute_text(minute_at(minute)) : std::string(at.date) + " " + at.time) +
               " and the daemon stopped before it started; started " + late_by;
      }
      Due d = late_arrival_due(*proc, dt_);
      // One for the minute under way starts on its arrival: it is not late.
      d.on_arrival = real && minute == now_key;
      due->push_back({proc, TickStart{.starts = true}, d, note, {}});
    } else if (real && minute > match.missed_after && minute < now_key) {
      due->push_back({proc,
                      TickStart{.starts = true},
                      late_arrival_due(*proc, dt_),
                      "NOTE: AT command " + job + " was due " + minute_text(minute_at(minute)) +
                          " while the daemon was not running; started " + late_by,
                      {}});
    }
  }
}

bool Scheduler::launch_starts(const Tick& tick, const std::vector<Start>& due,
                              std::size_t periodic) {
  const std::string stamp = date_stamp(dt_);
  bool started_at = false;
  for (std::size_t i = 0; i < due.size(); ++i) {
    PROCESS* proc = due[i].proc;
    const bool at = i >= periodic;
    // A start made up for a minute that daylight saving skipped names that minute.
    char skipped[64] = "";
    if (due[i].start.stepped) {
      snprintf(skipped, sizeof skipped, " (due %02d:%02d, skipped by the clock)",
               due[i].start.due.hours, due[i].start.due.minutes);
    } else if (due[i].start.caught_up) {
      snprintf(skipped, sizeof skipped, " (due %02d:%02d, skipped by daylight saving time)",
               due[i].start.due.hours, due[i].start.due.minutes);
    }
    // A periodic entry whose previous run must end first is skipped, and said so
    // in place of its launch line.
    if (!at && launcher_.skip(*proc, due[i].due, store_.jobs()))
      continue;
    pause_before_start(tick, due.size() - i);
    // An AT entry is on the disk as started right before it starts: however the
    // daemon ends, it never starts twice. One removed since the matching does not
    // start. Recorded before its launch line begins, so that a record that cannot
    // be written says so on a line of its own.
    const bool removed = at && !store_.record_start(proc);
    if (at && !removed)
      started_at = true;
    // The launch line goes out whole, once the start is over: a job's end is told
    // before or after it, and does not wait for the start meanwhile.
    auto line = out_.gather_line();
    if (!at) {
      const std::string& when = due[i].stamp.empty() ? stamp : due[i].stamp;
      if (!due[i].note.empty())
        out_.both("%s", due[i].note.c_str());
      out_.print("Launching %s  on %s%s", proc->exec(), when.c_str(), skipped);
      if (proc->comment()[0] != '\0')
        out_.log("\n# %s", proc->comment());
      out_.log("Launching %s  on %s%s", proc->exec(), when.c_str(), skipped);
    } else {
      if (!due[i].note.empty())
        out_.both("%s", due[i].note.c_str());
      out_.both("Launching AT command %s (job %s)%s", proc->exec(),
                job_id_text(job_id_of(*proc)).c_str(), skipped);
    }
    out_.both("...");
    out_.flush_progress();
    if (removed) {
      out_.both("not started: removed\n");
      continue;
    }
    if (!at) {
      launcher_.launch(proc, due[i].due);
      continue;
    }
    // A one-shot start that fails for a passing reason is tried again at the next
    // minutes, for a while.
    const int tries = store_.failed_starts(proc) + 1;
    const std::string on_passing = tries <= kStartRetries
                                       ? "; tried again next minute"
                                       : "; given up after " + std::to_string(tries) + " tries";
    const int rc = launcher_.launch(proc, due[i].due, on_passing);
    if (rc != 0 && passing_failure(rc)) {
      store_.start_failed(proc);
    } else {
      if (rc == 0)
        store_.script_runs(proc);
      store_.record_started(proc);
    }
  }
  return started_at;
}

int Scheduler::check_launch(const Tick& tick) {
  dt_ = tick.local;
  out_.print_clock_line(dt_);
  const MinuteKey now_key = minute_key(dt_);
  std::size_t periodic = 0;
  const std::vector<Start> due = due_starts(tick, now_key, &periodic);
  const bool started_at = launch_starts(tick, due, periodic);
  int code = 0;
  if (started_at || store_.has_leaving()) {
    code = store_.clean_AT();
    if (code == 0)
      code = check_something_to_do(store_.jobs(), channel_ != nullptr && *channel_, out_);
  }
  store_.matching_done(now_key, catch_up_due_, periodic > 0);
  catch_up_due_ = false;
  if (code != 0)
    return code;
  if (due.empty())
    return 0;  // the clock line shows this minute already
  worked_ = true;
  const Reading now = clock_.now();
  const int64_t sec = now.utc_ms / 1000;
  const int32_t off = clock_.utc_offset(sec);
  out_.print_clock_line(local_date_time(sec + off, off));
  return 0;
}

void scheduler_loop(Scheduler& scheduler) {
  for (;;) {
    int code = scheduler.pass();
    if (code != 0)
      platform::exit_process(code);
    scheduler.sleep_to_next_minute();
  }
}

}  // namespace tavo2
