#include "daemon/tickplan.h"

#include "calendar/calendar.h"

namespace tavo2 {
namespace {

int64_t minute_of(int64_t ms) {
  return floor_div(ms, 60000);
}

}  // namespace

platform::DATETIME local_date_time(int64_t local_sec, int32_t offset_sec) {
  const int64_t days = floor_div(local_sec, 86400);
  const int64_t secs = local_sec - days * 86400;
  const CivilDate date = civil_from_days(days);
  platform::DATETIME dt{};
  dt.hours = static_cast<uint8_t>(secs / 3600);
  dt.minutes = static_cast<uint8_t>(secs / 60 % 60);
  dt.seconds = static_cast<uint8_t>(secs % 60);
  dt.day = static_cast<uint8_t>(date.day);
  dt.month = static_cast<uint8_t>(date.month);
  dt.year = static_cast<uint16_t>(date.year);
  dt.timezone = static_cast<int16_t>(-offset_sec / 60);
  dt.weekday = static_cast<uint8_t>(weekday_of_day(days));
  return dt;
}

platform::DATETIME skipped_date_time(int64_t local_minute) {
  return local_date_time(local_minute * 60, 0);
}

platform::DATETIME minute_date_time(int64_t utc_minute, const OffsetFn& offset) {
  const int32_t off = offset(utc_minute * 60);
  return local_date_time(utc_minute * 60 + off, off);
}

TickState first_state(const Reading& now, const OffsetFn& offset) {
  TickState state;
  const int64_t minute = minute_of(now.utc_ms);
  state.offset = offset(minute * 60);
  const platform::DATETIME local = minute_date_time(minute, offset);
  state.minute = local.minutes == 0 ? minute : minute - 1;
  state.seen = now;
  return state;
}

namespace {

// Adds the tick of UTC minute `u`, which follows the last ticked minute directly,
// with the ticks of the local minutes that a change of offset skipped before it.
void add_following_minute(int64_t u, int64_t now_minute, const OffsetFn& offset, TickPlan* plan) {
  TickState& st = plan->next;
  const int32_t off = offset(u * 60);
  Tick tick;
  if (off > st.offset) {
    // Daylight saving begins: the local minutes between the last one and this
    // one's did not exist. This tick names them.
    const int64_t last_local = (u - 1) + st.offset / 60;
    const int64_t this_local = u + off / 60;
    if (this_local - last_local > 1) {
      tick.skipped_first = last_local + 1;
      tick.skipped_last = this_local - 1;
    }
  } else if (off < st.offset) {
    // Daylight saving ends: this many minutes of local time come again.
    st.repeated_until = u + (st.offset - off) / 60;
    plan->repeat_first = u;
    plan->repeat_last = st.repeated_until - 1;
  }
  tick.run_minute = u;
  tick.local = local_date_time(u * 60 + off, off);
  tick.kind = u < now_minute ? TickKind::kLate : TickKind::kOnTime;
  tick.late_minutes = now_minute - u;
  tick.repeated = u < st.repeated_until;
  tick.set_back = u < st.set_back_until;
  plan->ticks.push_back(tick);
  st.minute = u;
  st.offset = off;
}

// Ticks minute `u` after a clock that was set: no catching up, no change of offset.
void add_minute_after_setting(int64_t u, const OffsetFn& offset, TickPlan* plan) {
  TickState& st = plan->next;
  const int32_t off = offset(u * 60);
  Tick tick;
  tick.run_minute = u;
  tick.local = local_date_time(u * 60 + off, off);
  tick.repeated = u < st.repeated_until;
  tick.set_back = u < st.set_back_until;
  plan->ticks.push_back(tick);
  st.minute = u;
  st.offset = off;
}

}  // namespace

TickPlan plan_ticks(const TickState& last, const Reading& now, const OffsetFn& offset) {
  TickPlan plan;
  plan.next = last;
  plan.next.seen = now;
  const int64_t now_minute = minute_of(now.utc_ms);
  const int64_t drift = (now.utc_ms - last.seen.utc_ms) - (now.mono_ms - last.seen.mono_ms);

  if (drift < -kClockJumpMs) {
    // Set back: the new minute ticks at once, even one ticked before. Up to the
    // last minute ticked, a short step counts as repeated time: entries with a
    // fixed minute and hour do not start again.
    if (now_minute != last.minute) {
      plan.next.repeated_until = 0;
      plan.next.set_back_until = 0;
      if (now_minute < last.minute) {
        plan.clock_back_from = last.minute;
        plan.clock_back_to = now_minute;
        plan.back_repeats = last.minute - now_minute < kClockStepLimitMin;
        if (plan.back_repeats)
          plan.next.repeated_until = plan.next.set_back_until = last.minute + 1;
      }
      add_minute_after_setting(now_minute, offset, &plan);
    }
    return plan;
  }
  if (drift > kClockJumpMs) {
    // Set forward, or woken from sleep: the minutes that passed while the daemon
    // was still busy before its pause are ticked; those the clock skipped are only
    // named.
    const int64_t lived = minute_of(last.seen.utc_ms);
    int64_t u = last.minute + 1;
    for (; u <= lived && u < now_minute; ++u) add_following_minute(u, now_minute, offset, &plan);
    if (u < now_minute) {
      plan.clock_skipped_first = u;
      plan.clock_skipped_last = now_minute - 1;
      plan.clock_skip_made_up = now_minute - u < kClockStepLimitMin;
    }
    if (now_minute > plan.next.minute) {
      add_minute_after_setting(now_minute, offset, &plan);
      if (plan.clock_skipped_first >= 0) {
        // The skipped minutes in local time, as the entries due then name them.
        Tick& tick = plan.ticks.back();
        tick.stepped_first = u + offset(u * 60) / 60;
        tick.stepped_last = (now_minute - 1) + offset((now_minute - 1) * 60) / 60;
        tick.stepped_fixed = plan.clock_skip_made_up;
        tick.stepped_utc_first = u;
      }
    }
    return plan;
  }
  for (int64_t u = last.minute + 1; u <= now_minute; ++u)
    add_following_minute(u, now_minute, offset, &plan);
  return plan;
}

Tick zone_tick(const Tick& tick, const ZoneRules& zone) {
  const int64_t u = tick.run_minute;
  const int32_t off = zone.offset(u * 60);
  Tick z = tick;
  z.local = local_date_time(u * 60 + off, off);
  z.skipped_first = z.skipped_last = -1;
  z.repeated = tick.set_back;
  if (const std::optional<OffsetChange> c = zone.change_at_or_before(u * 60)) {
    if (c->after > c->before && c->at > (u - 1) * 60) {
      // The change came in this minute: the local minutes between the last one
      // and this one's did not exist.
      const int64_t last_local = (u - 1) + floor_div(c->before, 60);
      const int64_t this_local = u + floor_div(c->after, 60);
      if (this_local - last_local > 1) {
        z.skipped_first = last_local + 1;
        z.skipped_last = this_local - 1;
      }
    } else if (c->after < c->before && u * 60 < c->at + (c->before - c->after)) {
      z.repeated = true;
    }
  }
  if (tick.stepped_utc_first >= 0) {
    const int64_t first = tick.stepped_utc_first;
    z.stepped_first = first + floor_div(zone.offset(first * 60), 60);
    z.stepped_last = (u - 1) + floor_div(zone.offset((u - 1) * 60), 60);
  }
  return z;
}

}  // namespace tavo2
