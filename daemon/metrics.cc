/*
 * Keeps the counts and times that the metrics file shows, and writes that file as Prometheus text.
 * Starts and ends come in through started() and ended() and update Stat records under one mutex. A
 * periodic entry's record is keyed by its series name. A one-shot job's record is keyed by its
 * line text. write() first counts the minutes missed since a former daemon's last tick, once.
 * render() then copies the rows under the lock with gather(), dropping the series of entries that
 * are gone and of one-shot jobs that have ended. It formats the job families and then the daemon's
 * own, and the whole text replaces the file.
 */
#include "daemon/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "calendar/calendar.h"
#include "daemon/jobid.h"
#include "daemon/nextmatch.h"
#include "daemon/runs.h"
#include "daemon/utf8.h"
#include "platform/clock.h"
#include "platform/safefile.h"

namespace tavo2 {
namespace {

// The command of a periodic entry's line as written: what follows its eight
// leading fields (five time fields, type, priority, window).
std::string command_of(const char* line) {
  const char* p = line;
  // Each pass skips the blanks before a field and then the field itself. On a line with fewer than
  // eight fields, p stops at the terminating null and the command is empty. Example: "0 4 * * *
  // OS2 BG WIND backup.sh --full" gives "backup.sh --full".
  for (int field = 0; field < 8; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  return p;
}

// Milliseconds as seconds with three decimals: 1500 gives "1.500", and 1767225661000 gives
// "1767225661.000".
std::string seconds(int64_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
           static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace

std::string label_value(std::string_view text) {
  std::string out;
  escape_utf8(text, Utf8Policy::kLabel, &out);
  return out;
}

std::string series_name(const PROCESS& proc) {
  // The comment as captured, without its line end and trailing blanks.
  std::string comment = proc.comment() != nullptr ? proc.comment() : "";
  // A comment captured with its line end would otherwise name a series apart from the same comment
  // without it.
  while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r' ||
                              comment.back() == ' ' || comment.back() == '\t'))
    comment.pop_back();
  if (!comment.empty())
    return comment;
  // The five time fields and the command, each run of blanks as one blank.
  const std::string line = proc.origline != nullptr ? proc.origline : "";
  std::string key;
  std::size_t p = 0;
  // Each time field is copied as written, followed by exactly one blank, so "0  4 * *  *" and "0 4
  // * * *" make the same key. When no blank follows, find() gives npos and min() clamps the end to
  // the line's size.
  for (int field = 0; field < 5; ++field) {
    while (p < line.size() && line[p] == ' ') ++p;
    const std::size_t end = std::min(line.find(' ', p), line.size());
    key.append(line, p, end - p).push_back(' ');
    p = end;
  }
  // A blank is written only before a character that follows a run of blanks. Runs inside the
  // command therefore shrink to one blank, and trailing blanks vanish.
  bool blank = false;
  for (char c : command_of(line.c_str())) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank)
      key.push_back(' ');
    blank = false;
    key.push_back(c);
  }
  // FNV-1a over 32 bits, using its offset basis and prime. Bytes are taken as unsigned, so UTF-8
  // text hashes the same on every platform.
  uint32_t hash = 2166136261u;
  for (char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // "entry-" plus eight hex digits is 14 characters, which with the null fits in 16.
  char name[16];
  snprintf(name, sizeof name, "entry-%08x", hash);
  return name;
}

void Metrics::started(const PROCESS& proc, bool at, int64_t utc_ms, bool late, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The whole original line. It is the key of a one-shot job, and half of the key by which ended()
  // finds a periodic entry's series.
  const std::string text = proc.origline != nullptr ? proc.origline : "";
  // A start that failed counts as a start and a failure, and never as running, so no end is
  // expected for it.
  auto start = [&](Stat& s) {
    s.last_start_ms = utc_ms;
    ++s.starts;
    if (ok)
      ++s.running;
    else
      ++s.failures;
  };
  if (at) {
    start(at_);
    AtJob& job = at_jobs_[text];
    // A new start of the same line text resets the job's record, so its Stat begins at zero before
    // start() fills it.
    job = {job_id_text(job_id_of(proc)), text, Stat{}};
    start(job.stat);
  } else {
    const std::string name = series_name(proc);
    // ended() learns only the line and text, so this remembers the name under them. A job started
    // before the schedule is read again then still ends in its series, even when the entry has
    // moved to another line.
    names_[{proc.line, text}] = name;
    start(entries_[name]);
  }
  if (late)
    ++late_starts_;
}

void Metrics::note_end(Stat& s, int64_t utc_ms, int status, bool timed_out) {
  s.last_end_ms = utc_ms;
  s.last_status = status;
  // last_start_ms stays -1 when no start was recorded, and then no duration is derived.
  if (s.last_start_ms >= 0)
    s.last_duration_ms = utc_ms - s.last_start_ms;
  // A run that timed out fails even with status 0, as after SIGTERM.
  if (status == 0 && !timed_out)
    s.last_success_ms = utc_ms;
  else
    ++s.failures;
  // Clamped at zero, so an end with no matching running start cannot make the gauge negative.
  if (s.running > 0)
    --s.running;
}

void Metrics::ended(int line, const std::string& text, bool at, int64_t utc_ms, int status,
                    bool timed_out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (at) {
    note_end(at_, utc_ms, status, timed_out);
    // The one-shot total always counts the end; the per-job record counts it only while it is
    // still kept.
    auto job = at_jobs_.find(text);
    if (job != at_jobs_.end())
      note_end(job->second.stat, utc_ms, status, timed_out);
    return;
  }
  // An unknown (line, text), or one whose series gather() has dropped, is ignored.
  auto name = names_.find({line, text});
  if (name != names_.end())
    note_end(entries_[name->second], utc_ms, status, timed_out);
}

void Metrics::skipped(const char* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the overlap reason is counted; any other reason leaves every counter as it is.
  if (strcmp(reason, kSkipOverlap) == 0)
    ++skipped_overlap_;
}

void Metrics::timed_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++timeouts_;
}

void Metrics::missed(int64_t minutes) {
  std::lock_guard<std::mutex> lock(mutex_);
  missed_minutes_ += minutes;
}

namespace {

// The command of a one-shot entry's line: what follows its date, time, type,
// priority and window.
std::string at_command_of(const char* line) {
  const char* p = line;
  // A one-shot line has five leading fields: date, time, type, priority and window.
  for (int field = 0; field < 5; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  return p;
}

// The tavo2_job_info line of the series `name`.
std::string info_line(const std::string& name, const std::string& line, const char* command) {
  // `line` goes in unescaped; callers pass a line number or "at".
  std::string out = "tavo2_job_info{name=\"" + label_value(name) + "\",line=\"" + line + "\"";
  if (command != nullptr)
    out += ",command=\"" + label_value(command) + "\"";
  return out + "} 1\n";
}

// A family's HELP and TYPE lines.
std::string family_head(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A family of one series without labels.
std::string one_value(const char* name, const char* type, const char* help,
                      const std::string& value) {
  return family_head(name, type, help) + name + " " + value + "\n";
}

// When an entry next starts (UTC milliseconds), counting from the minute after a
// tick's, local time, within a year; -1 for never.
class NextStarts {
 public:
  NextStarts(int32_t (*offset)(int64_t utc_sec), int64_t tick_utc_ms) : offset_(offset) {
    // floor_div rounds toward minus infinity, so instants before 1970 also fall into the right
    // second and minute.
    const int64_t tick_sec = floor_div(tick_utc_ms, 1000);
    tick_offset_ = offset(tick_sec);
    // The local minute after the tick's. Example: a tick at 2026-01-01 00:01:02 UTC with offset 0
    // gives 00:02. The search runs to the first of the same month a year on.
    from_ = minute_at(floor_div(tick_sec + tick_offset_, 60) + 1);
    last_ = CivilMinute{from_.year + 1, from_.month, 1, 0, 0};
  }
  int64_t of(const PROCESS& p) const {
    const TimeMask mask = time_mask(p);
    CivilMinute m;
    if (never_matches(mask) != nullptr || !next_match(mask, from_, last_, &m))
      return -1;
    const int64_t local = minute_number(m) * 60;
    // Local seconds back to UTC. The offset is looked up at the local time less the tick's offset,
    // which estimates the UTC instant. With offset 0, 04:00 on 2026-01-01 gives 1767240000
    // seconds.
    return (local - offset_(local - tick_offset_)) * 1000;
  }

 private:
  int32_t (*offset_)(int64_t);
  int32_t tick_offset_;
  CivilMinute from_, last_;
};

}  // namespace

// What one rendering shows of the jobs, copied under the lock: a row per entry
// name (the entries of one name share theirs), one for the one-shot jobs
// together and one per running one-shot job.
struct Metrics::Gathered {
  struct Row {
    std::string name;
    bool counters = true;  // starts and failures (not for one one-shot job)
    int64_t next_ms = -1;  // the next start; -1 for none
    Stat stat;
  };
  std::vector<Row> rows;
  std::string info;  // the tavo2_job_info lines
  int pending = 0;   // one-shot entries not started
};

Metrics::Gathered Metrics::gather(const JobLists& jobs, int64_t tick_utc_ms) {
  Gathered g;
  // The next starts are worked out from the schedule, which the lock does not guard, so NextStarts
  // is built before the lock is taken.
  const NextStarts next(offset_ != nullptr ? offset_ : platform::utc_offset, tick_utc_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> current;
  // Every periodic entry gets an info line. Only the first entry of each name gets a row, and the
  // next start shown is that entry's.
  for (const PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
    const std::string name = series_name(*p);
    const std::string command =
        options_.commands ? command_of(p->origline != nullptr ? p->origline : "") : "";
    g.info +=
        info_line(name, std::to_string(p->line), options_.commands ? command.c_str() : nullptr);
    if (!current.insert(name).second)
      continue;  // entries of one name share their series
    auto it = entries_.find(name);
    g.rows.push_back({name, true, next.of(*p), it != entries_.end() ? it->second : Stat{}});
  }
  // A job still running keeps its entry's series until it ends.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A series whose name left the schedule is dropped, unless a job of it still runs; that job's
    // end can then still be counted.
    it = current.count(it->first) != 0 || it->second.running > 0 ? std::next(it)
                                                                 : entries_.erase(it);
  }
  for (auto it = names_.begin(); it != names_.end();) {
    // Names pointing at a dropped series go too, so a later ended() for them does nothing.
    it = entries_.count(it->second) != 0 ? std::next(it) : names_.erase(it);
  }
  g.rows.push_back({"at", true, -1, at_});
  for (auto it = at_jobs_.begin(); it != at_jobs_.end();) {
    const std::string name = "at:" + it->second.id;
    const std::string command = options_.commands ? at_command_of(it->second.text.c_str()) : "";
    g.info += info_line(name, "at", options_.commands ? command.c_str() : nullptr);
    g.rows.push_back({name, false, -1, it->second.stat});
    // Shown once after its end, then gone.
    it = it->second.stat.running > 0 ? std::next(it) : at_jobs_.erase(it);
  }
  // Every entry still on the AT list counts as pending.
  for (const PROCESS* p = jobs.atHead; p != nullptr; p = p->next) ++g.pending;
  return g;
}

std::string Metrics::job_families(const Gathered& g) {
  std::string out =
      family_head("tavo2_job_info", "gauge", "The line and command of each series' entry.") +
      g.info;
  using Row = Gathered::Row;
  // A family with a line for each row that has a value (an empty text: none).
  auto family = [&](const char* name, const char* type, const char* help, auto value) {
    out += family_head(name, type, help);
    for (const Row& row : g.rows) {
      const std::string v = value(row);
      if (!v.empty())
        out += std::string(name) + "{name=\"" + label_value(row.name) + "\"} " + v + "\n";
    }
  };
  // A time, or none while it is -1.
  auto when = [](int64_t ms) { return ms < 0 ? std::string() : seconds(ms); };
  family("tavo2_next_start_timestamp_seconds", "gauge",
         "When the entry next starts, in seconds since 1970 (within a year).",
         [&](const Row& r) { return when(r.next_ms); });
  family("tavo2_job_running", "gauge", "Jobs of the entry running now.",
         [](const Row& r) { return std::to_string(r.stat.running); });
  family("tavo2_job_last_start_timestamp_seconds", "gauge",
         "When the entry's job last started, in seconds since 1970.",
         [&](const Row& r) { return when(r.stat.last_start_ms); });
  family("tavo2_job_last_end_timestamp_seconds", "gauge",
         "When the entry's job last ended, in seconds since 1970.",
         [&](const Row& r) { return when(r.stat.last_end_ms); });
  family("tavo2_job_last_exit_status", "gauge",
         "Exit status of the entry's last ended job; 128 + the signal number for a signal.",
         [](const Row& r) {
           // The status is shown only after an end, since last_status starts at 0.
           return r.stat.last_end_ms < 0 ? std::string() : std::to_string(r.stat.last_status);
         });
  family("tavo2_job_last_duration_seconds", "gauge", "How long the entry's last ended job ran.",
         [&](const Row& r) { return when(r.stat.last_duration_ms); });
  family("tavo2_job_last_success_timestamp_seconds", "gauge",
         "When a job of the entry last ended with status 0 within its time limit, in seconds "
         "since 1970.",
         [&](const Row& r) { return when(r.stat.last_success_ms); });
  family("tavo2_job_starts_total", "counter", "Starts of the entry's job since the daemon started.",
         [](const Row& r) { return r.counters ? std::to_string(r.stat.starts) : std::string(); });
  family("tavo2_job_failures_total", "counter",
         "Failed runs of the entry's job (a status other than 0, a signal, a time limit "
         "reached, a start that failed).",
         [](const Row& r) { return r.counters ? std::to_string(r.stat.failures) : std::string(); });
  return out;
}

std::string Metrics::daemon_families(int64_t tick_utc_ms, int pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  // TAVO2_VERSION is pasted into the string literal when the file is compiled.
  return "# HELP tavo2_build_info The daemon's version.\n"
         "# TYPE tavo2_build_info gauge\n"
         "tavo2_build_info{version=\"" TAVO2_VERSION "\"} 1\n" +
         one_value("tavo2_start_time_seconds", "gauge",
                   "When the daemon started, in seconds since 1970.", seconds(start_ms_)) +
         one_value("tavo2_last_tick_timestamp_seconds", "gauge",
                   "When the scheduler last ran a minute's tick.", seconds(tick_utc_ms)) +
         one_value("tavo2_late_starts_total", "counter",
                   "Starts a minute or more after their minute.", std::to_string(late_starts_)) +
         // In seconds, as Prometheus has every time: whole minutes, 60 each.
         one_value("tavo2_missed_seconds_total", "counter",
                   "Time of the minutes without a tick (60 each): the daemon was not running, or "
                   "the clock skipped them.",
                   std::to_string(missed_minutes_ * 60)) +
         one_value("tavo2_pending_at_jobs", "gauge",
                   "One-shot entries in the schedule that have not started.",
                   std::to_string(pending)) +
         family_head("tavo2_skipped_starts_total", "counter",
                     "Due starts that were skipped, by reason (overlap: the entry's previous run "
                     "still ran).") +
         "tavo2_skipped_starts_total{reason=\"" + std::string(kSkipOverlap) + "\"} " +
         std::to_string(skipped_overlap_) + "\n" +
         one_value("tavo2_timeouts_total", "counter", "Runs ended for reaching their time limit.",
                   std::to_string(timeouts_));
}

std::string Metrics::render(const JobLists& jobs, int64_t tick_utc_ms) {
  const Gathered g = gather(jobs, tick_utc_ms);
  // gather() and daemon_families() each take the lock on their own, so a start or end can land
  // between the two parts of one rendering.
  return job_families(g) + daemon_families(tick_utc_ms, g.pending);
}

void Metrics::take_former_tick(int64_t tick_utc_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // written_ is set before the file is read, so the former tick is taken at most once, even when
  // the read or the parse fails.
  if (written_)
    return;
  written_ = true;
  std::string text;
  if (platform::read_file(file_, platform::Trust::kOwn, &text))
    return;
  // The leading line feed matches only the sample line, never the HELP or TYPE line, which name
  // the metric after "# ".
  const std::string key = "\ntavo2_last_tick_timestamp_seconds ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos)
    return;
  const double former = strtod(text.c_str() + at + key.size(), nullptr);
  // Example: a former tick at 1767225662.0 falls in minute 29453761. A tick in minute 29453765
  // then adds 3 missed minutes, and the next minute adds none. A former value of 0 or less, as
  // strtod gives for text it cannot parse, adds nothing.
  const int64_t former_minute = floor_div(static_cast<int64_t>(former), 60);
  const int64_t minute = floor_div(tick_utc_ms, 60000);
  if (former > 0 && minute - former_minute > 1)
    missed_minutes_ += minute - former_minute - 1;
}

std::string Metrics::write(const JobLists& jobs, int64_t tick_utc_ms) {
  take_former_tick(tick_utc_ms);
  const std::string text = render(jobs, tick_utc_ms);
  platform::ReplaceOptions replace;
  replace.mode = 0640;
  replace.group = options_.group;
  replace.durable = false;  // written again every minute
  // The file is replaced outside the lock, so starts and ends are not held up by the disk.
  const platform::FileError e = platform::replace_file(file_, text, replace);
  std::lock_guard<std::mutex> lock(mutex_);
  // The ERROR is returned only on the change from success to failure; later failures stay silent
  // until a write succeeds again.
  const bool first = e && !failing_;
  failing_ = static_cast<bool>(e);
  if (!first)
    return {};
  return "ERROR: Cannot write the metrics file " + file_ + ": " + e.reason +
         "; it is written again after the next minute\n";
}

}  // namespace tavo2
