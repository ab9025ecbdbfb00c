#include "check/status.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "calendar/calendar.h"
#include "daemon/launch.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/reader.h"
#include "daemon/running.h"
#include "daemon/settings.h"

namespace tavo2::check {

std::string time_text(const RecordTime& t) {
  char text[8];
  snprintf(text, sizeof text, ":%02d", t.second);
  return minute_text(t.local) + text;
}

namespace {

// The record time `t` as a clock `offset_at` seconds east of UTC at that moment
// shows it: the daemon writes its records in its own zone, an entry with CRON_TZ
// is shown in its.
template <typename OffsetAt>
RecordTime shown_in(const RecordTime& t, OffsetAt offset_at) {
  RecordTime shown = t;
  const int64_t utc_sec = floor_div(t.utc_ms, 1000);
  shown.offset_sec = offset_at(utc_sec);
  const int64_t local_sec = utc_sec + shown.offset_sec;
  shown.local = minute_at(floor_div(local_sec, 60));
  shown.second = static_cast<int>(local_sec - floor_div(local_sec, 60) * 60);
  return shown;
}

// Whether record `r` is one of `e`'s: the same line text, on the same line, or on
// the only line that has that text now (the schedule was edited above it).
class Owner {
 public:
  explicit Owner(const Schedule& schedule) {
    for (const Entry& e : schedule.entries) ++texts_[e.proc->origline];
  }
  bool unique(const Entry& e) const { return texts_.find(e.proc->origline)->second == 1; }
  bool of(const RunRecord& r, const Entry& e) const {
    if (r.entry != e.proc->origline || r.at != e.at)
      return false;
    if (r.line == e.line)
      return true;
    auto it = texts_.find(r.entry);
    return it != texts_.end() && it->second == 1;
  }

 private:
  std::map<std::string, int> texts_;
};

// The end record of the start at `i`, or null.
const RunRecord* end_of(const std::vector<RunRecord>& records, std::size_t i) {
  const RunRecord& s = records[i];
  if (s.pid == 0)
    return nullptr;
  for (std::size_t k = i + 1; k < records.size(); ++k) {
    const RunRecord& r = records[k];
    if (r.event == "end" && r.pid == s.pid && r.entry == s.entry)
      return &r;
    if (r.event == "up" && k > i + 1)
      break;  // a new daemon never tells of an older one's job
  }
  return nullptr;
}

}  // namespace

bool failed(const RunRecord& start, const RunRecord* end) {
  if (start.pid == 0)
    return true;
  return end != nullptr &&
         (end->timed_out_s > 0 || !end->signal.empty() || (end->exit && *end->exit != 0));
}

std::string result_text(const RunRecord& start, const RunRecord* end) {
  if (start.pid == 0)
    return "start failed: " + start.error;
  if (end == nullptr)
    return "no end recorded (pid " + std::to_string(start.pid) + ")";
  if (end->timed_out_s > 0) {
    return timed_out_text(end->timed_out_s) + " (" +
           (!end->signal.empty() ? "signal " + end->signal
            : end->exit          ? "exit " + std::to_string(*end->exit)
                                 : std::string("ended")) +
           ")";
  }
  std::string r = !end->signal.empty() ? "signal " + end->signal
                  : end->exit          ? "exit " + std::to_string(*end->exit)
                                       : "ended";
  // What the command interpreter (or the loader) means by them: the job did not run.
  if (end->signal.empty() && end->exit == 127)
    r += " (command not found)";
  else if (end->signal.empty() && end->exit == 126)
    r += " (not executable)";
  return r + " after " + run_time(end->duration_s);
}

namespace {

// The run records looked through once: each start's end, and the last start of
// each entry text (over all lines, and per line), so that a table of every entry
// costs the entries plus the records.
class RunIndex {
 public:
  explicit RunIndex(const std::vector<RunRecord>& records)
      : records_(records), ends_(records.size(), kNoEnd) {
    // The starts still waiting for their end, by pid. A new daemon never tells of
    // an older one's job, so its start ("up") ends every wait but that of a start
    // right before it (end_of() has the same rule).
    std::unordered_map<uint32_t, std::vector<std::size_t>> waiting;
    for (std::size_t k = 0; k < records.size(); ++k) {
      const RunRecord& r = records[k];
      if (r.event == "up") {
        std::unordered_map<uint32_t, std::vector<std::size_t>> kept;
        if (k > 0 && records[k - 1].event == "start" && records[k - 1].pid != 0)
          kept[records[k - 1].pid].push_back(k - 1);
        waiting.swap(kept);
      } else if (r.event == "start") {
        Last& last = last_[{r.entry, r.at}];
        last.any = k;
        last.by_line[r.line] = k;
        if (r.pid != 0)
          waiting[r.pid].push_back(k);
      } else if (r.event == "end") {
        auto it = waiting.find(r.pid);
        if (it == waiting.end())
          continue;
        std::vector<std::size_t>& starts = it->second;
        for (std::size_t i = 0; i < starts.size();) {
          if (records[starts[i]].entry == r.entry) {
            ends_[starts[i]] = k;
            starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            ++i;
          }
        }
      }
    }
  }

  /// The end record of the start at `i`, or null.
  const RunRecord* end_of(std::size_t i) const {
    return ends_[i] == kNoEnd ? nullptr : &records_[ends_[i]];
  }

  /// The index of the last start of `e` (as Owner tells them; `unique` when no
  /// other entry has its text), or false.
  bool last_start(const Entry& e, bool unique, std::size_t* index) const {
    auto it = last_.find({std::string_view(e.proc->origline), e.at});
    if (it == last_.end())
      return false;
    if (unique) {
      *index = it->second.any;
      return true;
    }
    auto line = it->second.by_line.find(e.line);
    if (line == it->second.by_line.end())
      return false;
    *index = line->second;
    return true;
  }

 private:
  static constexpr std::size_t kNoEnd = SIZE_MAX;
  struct Last {
    std::size_t any = 0;
    std::unordered_map<int, std::size_t> by_line;
  };
  const std::vector<RunRecord>& records_;
  std::vector<std::size_t> ends_;
  std::map<std::pair<std::string_view, bool>, Last> last_;
};

}  // namespace

std::optional<Start> next_start(const Schedule& schedule, Zone& zone, int line, int64_t from) {
  PreviewRequest request;
  request.from = from;
  request.count = 1;
  request.line = line;
  std::optional<Start> first;
  preview_each(schedule, zone, request, [&](const Start& s) {
    first = s;
    return false;
  });
  return first;
}

namespace {

const char* const kListNames[] = {"minute", "hour", "day of the month", "month", "day of the week"};

// The entry's time field `i` as written, or as cron's shortcut (@weekly) stands
// for it. Blanks or tabs separate the fields of a line in cron's form.
std::string field_text(const Entry& e, int i) {
  const char* shortcut = shortcut_fields(e.proc->origline);
  const std::string line = shortcut != nullptr ? shortcut : e.proc->origline;
  std::size_t p = 0;
  for (int n = 0;; ++n) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    const std::size_t end = line.find_first_of(" \t", p);
    if (n == i)
      return line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (end == std::string::npos)
      return "";
    p = end;
  }
}

int list_value(const CivilMinute& m, int i) {
  switch (i) {
    case 0:
      return m.minute;
    case 1:
      return m.hour;
    case 2:
      return m.day;
    case 3:
      return m.month;
    default:
      return weekday_of(m.year, m.month, m.day);
  }
}

// Why the daemon did not start a job due at the instant `at`, from its own records
// of its starts and ends ("up", "down") and every other record it wrote;
// `*running` tells whether it ran then.
std::string daemon_state(const std::vector<RunRecord>& records, int64_t at, bool* running) {
  *running = false;
  const int64_t at_ms = at * 1000;
  const RunRecord* before = nullptr;     // the last record up to the minute's end
  const RunRecord* last_life = nullptr;  // the last "up" or "down" up to then
  const RunRecord* next_up = nullptr;
  for (const RunRecord& r : records) {
    if (r.time.utc_ms <= at_ms + 60000) {
      before = &r;
      if (r.event == "up" || r.event == "down")
        last_life = &r;
    } else if (r.event == "up" && next_up == nullptr) {
      next_up = &r;
    }
  }
  const std::string again =
      next_up != nullptr ? "started again on " + time_text(next_up->time) : "not started since";
  if (last_life == nullptr) {
    return "the daemon was not running: its records begin later" +
           (next_up != nullptr ? ", on " + time_text(next_up->time) : std::string());
  }
  if (last_life->event == "down")
    return "the daemon was not running: it stopped on " + time_text(last_life->time) + " and " +
           again;
  if (next_up != nullptr && before != nullptr && before->time.utc_ms < at_ms) {
    // Started before, started again later with no stop between: it ended without
    // its shutdown (killed, or the machine went down) after its last record.
    bool stopped_between = false;
    for (const RunRecord& r : records) {
      if (r.event == "down" && r.time.utc_ms > at_ms && r.time.utc_ms < next_up->time.utc_ms)
        stopped_between = true;
    }
    if (!stopped_between) {
      return "the daemon was most likely not running: it ended without its shutdown (killed, "
             "or the machine went down) after its last record, on " +
             time_text(before->time) + ", and " + again;
    }
  }
  *running = true;
  return "the daemon was running (it started on " + time_text(last_life->time) +
         "), but did not start it: the schedule did not hold this line then, or the clock was "
         "set or the machine slept over that minute (see the log)";
}

}  // namespace

namespace {

// `text` left-aligned in a column of `width` characters; a longer text keeps its
// whole length (a command is as long as its line).
std::string column(std::string text, std::size_t width) {
  if (text.size() < width)
    text.append(width - text.size(), ' ');
  return text;
}

// One row of a table: a mark, then the columns two blanks apart.
std::string row(char mark, std::initializer_list<std::pair<std::string, std::size_t>> columns,
                const std::string& last) {
  std::string out{mark, ' '};
  for (const auto& [text, width] : columns) out += column(text, width) + "  ";
  return out + last + "\n";
}

}  // namespace

std::string entry_time_text(const Entry& e, const RecordTime& t, RecordTime* shown) {
  const EntrySettings& settings = e.at ? kDefaultSettings : settings_of(*e.proc);
  RecordTime in_zone = t;
  if (settings.zone != nullptr) {
    const ZoneRules& rules = settings.zone->rules;
    in_zone = shown_in(t, [&](int64_t at) { return rules.offset(at); });
  }
  if (shown != nullptr)
    *shown = in_zone;
  return time_text(in_zone) + zone_suffix(e);
}

std::string status_table(const Schedule& schedule, Zone& zone,
                         const std::vector<RunRecord>& records, int64_t now) {
  const Owner owner(schedule);
  const RunIndex index(records);
  const std::vector<std::optional<Start>> next = next_starts(schedule, zone, now - now % 60 + 60);
  std::vector<const Entry*> entries;
  for (const Entry& e : schedule.entries) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->line < b->line; });
  std::string out =
      row(' ', {{"LINE", 8}, {"LAST START", 23}, {"RESULT", 32}, {"NEXT START", 20}}, "COMMAND");
  int failures = 0;
  for (const Entry* e : entries) {
    std::size_t last_index = 0;
    const RunRecord* last =
        index.last_start(*e, owner.unique(*e), &last_index) ? &records[last_index] : nullptr;
    const RunRecord* end = last != nullptr ? index.end_of(last_index) : nullptr;
    const bool bad = last != nullptr && failed(*last, end);
    failures += bad ? 1 : 0;
    const std::optional<Start>& next_start =
        next[static_cast<std::size_t>(e - &schedule.entries[0])];
    out +=
        row(bad ? '!' : ' ',
            {{std::to_string(e->line) + (e->at ? " AT" : ""), 8},
             {last != nullptr ? entry_time_text(*e, last->time) : "-", 23},
             {last != nullptr ? result_text(*last, end) : "-", 32},
             {next_start ? minute_text(entry_local(zone, *e, next_start->instant)) + zone_suffix(*e)
                         : "-",
              20}},
            e->command);
  }
  out += std::to_string(entries.size()) + (entries.size() == 1 ? " entry, " : " entries, ") +
         std::to_string(failures) + " failed last time\n";
  return out;
}

std::string one_shot_jobs(const std::vector<RunRecord>& records, const std::string& id,
                          std::size_t limit) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].event == "start" && records[i].at && (id.empty() || records[i].id == id))
      starts.push_back(i);
  }
  if (starts.empty())
    return "";
  const std::size_t first = starts.size() > limit ? starts.size() - limit : 0;
  const RunIndex index(records);
  std::string out = id.empty() ? "ONE-SHOT JOBS STARTED (the last " + std::to_string(limit) + ")\n"
                               : std::string();
  out += row(' ', {{"ID", 8}, {"START", 23}, {"RESULT", 32}}, "LINE");
  for (std::size_t k = first; k < starts.size(); ++k) {
    const RunRecord& r = records[starts[k]];
    const RunRecord* end = index.end_of(starts[k]);
    out += row(failed(r, end) ? '!' : ' ',
               {{r.id.empty() ? "-" : r.id, 8}, {time_text(r.time), 23}, {result_text(r, end), 32}},
               r.entry);
  }
  return out;
}

namespace {

// One --why question, the line `line` at the local minute `m`, answered in steps:
// each step gives the whole answer when it settles the question, or nothing when
// a later step must look further.
class WhyQuestion {
 public:
  WhyQuestion(const Schedule& schedule, Zone& zone, const std::vector<RunRecord>* records, int line,
              const CivilMinute& m, int64_t now)
      : schedule_(schedule),
        zone_(zone),
        records_(records),
        runs_(records != nullptr ? *records : kNone),
        line_(line),
        m_(m),
        now_(now),
        L_("Line " + std::to_string(line)),
        when_(minute_text(m)) {
    instants_ = zone.instants(m, instant_);
    due_at_ = instants_ > 0 ? instant_[0] : zone.end_of_gap(m);
  }

  // The reader refuses the line.
  std::optional<std::string> refused() const {
    for (std::size_t i = 0; i < schedule_.refused_lines.size(); ++i) {
      if (schedule_.refused_lines[i] == line_)
        return L_ + " never starts: the daemon refuses it.\n" + schedule_.refusals[i];
    }
    return std::nullopt;
  }

  // A one-shot job that was on the line then (not `e`, the entry there now):
  // started, and its line removed.
  std::optional<std::string> removed_one_shot(const Entry* e) const {
    for (std::size_t i = runs_.size(); i-- > 0;) {
      const RunRecord& r = runs_[i];
      if (r.event == "start" && r.at && r.line == line_ && r.due.local == m_ &&
          (e == nullptr || r.entry != e->proc->origline)) {
        return L_ + " held a one-shot job for " + when_ + " (" + r.entry + "); it started on " +
               time_text(r.time) + ": " + result_text(r, end_of(runs_, i)) +
               ", and the daemon removed its line.\n";
      }
    }
    return std::nullopt;
  }

  // No entry on the line: what it holds instead, from the file's `lines`.
  std::string no_entry(const std::vector<std::string>& lines) const {
    std::string what;
    if (line_ > static_cast<int>(lines.size())) {
      what = "the file has " + std::to_string(lines.size()) + " lines";
    } else {
      const std::string& text = lines[line_ - 1];
      what = text.empty()              ? "it is empty"
             : text[0] == '#'          ? "it is a comment"
             : is_section_marker(text) ? "it is the section marker"
                                       : "it holds no entry";
    }
    return L_ + " holds no entry (" + what + "), and no one-shot job on it was due on " + when_ +
           ": one not submitted yet, or removed before the run records began, has no record.\n";
  }

  // `e` is not due in the minute: a one-shot entry for another minute or none, or
  // a field of a periodic entry that does not allow it.
  std::optional<std::string> not_due(const Entry& e) const {
    if (e.at) {
      CivilMinute moment;
      bool form_ok;
      if (!at_minute(*e.proc, &moment, &form_ok)) {
        return L_ + " is a one-shot entry that never starts: " +
               (form_ok ? "its date or time does not exist"
                        : "its date and time are not in the "
                          "form MM.DD.YYY HH:MM") +
               " (" + at_entry(*e.proc).date + " " + at_entry(*e.proc).time + ").\n";
      }
      if (moment != m_)
        return L_ + " is a one-shot entry for " + minute_text(moment) + ", not for " + when_ +
               ".\n";
      return std::nullopt;
    }
    if (e.proc->reboot != 0)
      return L_ + " is an @reboot entry: it starts once, at the daemon's first start after the " +
             "machine starts, and at no minute of the clock.\n";
    const int refusing = refusing_list(*e.proc, date_time_of(m_));
    if (refusing < 0)
      return std::nullopt;
    std::string answer = L_ + " is not due on " + when_ + ": its " + kListNames[refusing] +
                         " field (" + field_text(e, refusing) + ") does not allow " +
                         std::to_string(list_value(m_, refusing));
    // Where either day field would do (cron's rule), neither allows the day.
    if (refusing == 2 && either_day(*e.proc))
      answer += ", nor its " + std::string(kListNames[4]) + " field (" + field_text(e, 4) + ") " +
                std::to_string(list_value(m_, 4)) + " (either would do)";
    answer += ".";
    const std::optional<Start> next = next_start(schedule_, zone_, line_, due_at_);
    answer += next ? " Its next start from then: " + minute_text(zone_.local(next->instant)) + ".\n"
                   : " It has no start from then.\n";
    return answer;
  }

  // `e` is due in the minute: where the daemon starts it, by its own tick plan,
  // and what the run records say of each of those starts.
  std::string due(const Entry& e) const {
    const std::vector<Start> starts = planned_starts();
    std::string answer = clock_change_note(starts.size());
    if (starts.empty() && instants_ == 0) {
      if (std::optional<std::string> skipped = skipped_minute(e))
        return answer + *skipped;
    }
    if (starts.empty())
      return answer + L_ + " does not start for that minute.\n";
    const std::vector<std::size_t> started = start_records(e);
    for (std::size_t k = 0; k < starts.size(); ++k)
      answer += outcome(e, starts[k], k < started.size() ? &started[k] : nullptr);
    return answer;
  }

 private:
  static inline const std::vector<RunRecord> kNone;

  // The entry's starts in the hours around the minute, as the tick plan has them.
  PreviewRequest around() const {
    PreviewRequest request;
    request.from = due_at_ - 4 * 3600;
    request.until = due_at_ + 4 * 3600;
    request.line = line_;
    return request;
  }

  // The entry's starts for the minute.
  std::vector<Start> planned_starts() const {
    std::vector<Start> starts;
    preview_each(schedule_, zone_, around(), [&](const Start& s) {
      if (s.due == m_)
        starts.push_back(s);
      return true;
    });
    return starts;
  }

  // What a change of the clock does to the minute, ahead of the answer.
  std::string clock_change_note(std::size_t starts) const {
    if (instants_ == 0)
      return when_ + " does not exist: the clock skipped it (daylight saving time begins). ";
    if (instants_ == 2) {
      return when_ + " comes twice (daylight saving time ends); " + L_ +
             (starts == 2 ? " starts at both. " : " starts at the first only. ");
    }
    return "";
  }

  // A skipped minute with no start of its own: made up once for an earlier minute
  // of the same gap, or not at all (the entry runs by the clock).
  std::optional<std::string> skipped_minute(const Entry& e) const {
    std::optional<Start> made_up;
    preview_each(schedule_, zone_, around(), [&](const Start& s) {
      if (s.late && s.instant == due_at_)
        made_up = s;
      return !made_up;
    });
    if (made_up) {
      return L_ + " is made up once for the skipped time, for " + minute_text(made_up->due) +
             ", at " + minute_text(zone_.local(made_up->instant)) + ".\n";
    }
    if (!e.at && runs_by_the_clock(*e.proc)) {
      return L_ + " has * in its minute or hour field and runs by the new time: " +
             "nothing is made up for the minutes the change skipped.\n";
    }
    return std::nullopt;
  }

  // The indexes of `e`'s start records for the minute, oldest first.
  std::vector<std::size_t> start_records(const Entry& e) const {
    const Owner owner(schedule_);
    std::vector<std::size_t> started;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].event == "start" && runs_[i].due.local == m_ && owner.of(runs_[i], e))
        started.push_back(i);
    }
    return started;
  }

  // The planned start `s` and its start record (the index at `record`, or null
  // when there is none).
  std::string outcome(const Entry& e, const Start& s, const std::size_t* record) const {
    std::string answer;
    if (s.late)
      answer += "The daemon makes the start up right after the change, at " +
                minute_text(zone_.local(s.instant)) + ". ";
    if (record != nullptr) {
      const RunRecord& r = runs_[*record];
      answer += L_ + (r.pid == 0 ? " was due" : " started") + " on " + time_text(r.time);
      if (r.late_s >= 60 && !s.late) {
        answer += ", " + std::to_string(static_cast<long>(r.late_s / 60)) +
                  " min late: the daemon was busy (or a one-shot job came after its minute)";
      }
      return answer + ": " + result_text(r, end_of(runs_, *record)) + ".\n";
    }
    if (std::optional<std::string> skipped = skipped_start(e))
      return answer + *skipped;
    if (s.instant >= now_)
      return answer + L_ + " is due then; that minute has not come yet.\n";
    if (records_ == nullptr) {
      return answer + L_ + " was due at " + minute_text(zone_.local(s.instant)) +
             "; there are no run records to tell whether it started (the daemon writes "
             "them with -l).\n";
    }
    bool running = false;
    const std::string state = daemon_state(runs_, s.instant, &running);
    // A running daemon starts a due line or records why it could not: a line
    // whose records begin after the minute came into the schedule later.
    if (running && first_start_after(e, s.instant)) {
      return answer + L_ + " was due at " + minute_text(zone_.local(s.instant)) +
             " but did not start: the line was not in the schedule then (the daemon was "
             "running, and the line's first start came on " +
             time_text(runs_[*first_start_after(e, s.instant)].time) + ").\n";
    }
    return answer + L_ + " was due at " + minute_text(zone_.local(s.instant)) +
           " but did not start: " + state + ".\n";
  }

  // A start of `e` for the minute that the daemon skipped, with its reason.
  std::optional<std::string> skipped_start(const Entry& e) const {
    const Owner owner(schedule_);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const RunRecord& r = runs_[i];
      if (r.event != "skip" || r.due.local != m_ || !owner.of(r, e))
        continue;
      std::string answer = L_ + " was due on " + time_text(r.time) + " and skipped: ";
      if (r.reason != "overlap")
        return answer + r.reason + ".\n";
      // The run that still ran: its start, when the records have it.
      std::string since;
      for (std::size_t k = i; k-- > 0;) {
        if (runs_[k].event == "start" && runs_[k].pid == r.running_pid &&
            runs_[k].entry == r.entry) {
          since = "started on " + time_text(runs_[k].time) + " ";
          break;
        }
      }
      return answer + "its run " + since + "(pid " + std::to_string(r.running_pid) +
             ") still ran, and the entry's runs do not overlap (TAVO2_OVERLAP=skip).\n";
    }
    return std::nullopt;
  }

  // The index of `e`'s first start record, when it is later than the instant `at`
  // and none comes before.
  std::optional<std::size_t> first_start_after(const Entry& e, int64_t at) const {
    const Owner owner(schedule_);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i].event == "start" && owner.of(runs_[i], e))
        return runs_[i].time.utc_ms > at * 1000 ? std::optional<std::size_t>(i) : std::nullopt;
    }
    return std::nullopt;
  }

  const Schedule& schedule_;
  Zone& zone_;
  const std::vector<RunRecord>* records_;  // null: no run records to read
  const std::vector<RunRecord>& runs_;     // the records, or none
  const int line_;
  const CivilMinute m_;
  const int64_t now_;
  const std::string L_;     // "Line N", opening most sentences
  const std::string when_;  // the minute as the answer writes it
  int64_t instant_[2];      // the instants the local clock shows the minute at
  int instants_;            // how many: 0 skipped, 2 repeated by a change of the clock
  int64_t due_at_;          // the first of them, or the end of the skipping change
};

}  // namespace

std::string why(const Schedule& schedule, const std::vector<std::string>& lines, Zone& zone,
                const std::vector<RunRecord>* records, int line, const CivilMinute& m,
                int64_t now) {
  const Entry* e = schedule.on_line(line);
  // The records give their times in the daemon's zone; an entry with CRON_TZ is
  // answered in its own, every time of the answer alike.
  std::vector<RunRecord> in_zone;
  if (records != nullptr && e != nullptr && !e->at && settings_of(*e->proc).zone != nullptr) {
    in_zone = *records;
    for (RunRecord& r : in_zone)
      r.time = shown_in(r.time, [&](int64_t t) { return zone.offset(t); });
    records = &in_zone;
  }
  const WhyQuestion question(schedule, zone, records, line, m, now);
  if (std::optional<std::string> answer = question.refused())
    return *answer;
  if (std::optional<std::string> answer = question.removed_one_shot(e))
    return *answer;
  if (e == nullptr)
    return question.no_entry(lines);
  // What the entry's settings change about the answer, after it.
  std::string settings;
  if (!e->at) {
    const EntrySettings& s = settings_of(*e->proc);
    const std::string l = "Line " + std::to_string(line);
    if (s.zone != nullptr)
      settings += l + " keeps the time of " + s.zone_name + " (CRON_TZ): the times here are its.\n";
    if (s.random_delay_min != 0)
      settings += l + " starts at a random second within " + std::to_string(s.random_delay_min) +
                  " min after its minute (RANDOM_DELAY).\n";
    if (s.catch_up)
      settings += l +
                  " also starts once when the daemon starts, if it was due while the daemon was "
                  "not running (TAVO2_CATCH_UP).\n";
  }
  if (std::optional<std::string> answer = question.not_due(*e))
    return *answer + settings;
  return question.due(*e) + settings;
}

}  // namespace tavo2::check
