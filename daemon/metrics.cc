#include "daemon/metrics.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "daemon/utf8.h"
#include "platform/safefile.h"

namespace tavo2 {
namespace {

// The command of a periodic entry's line as written: what follows its eight
// leading fields (five time fields, type, priority, window).
std::string command_of(const char* line) {
  const char* p = line;
  for (int field = 0; field < 8; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  return p;
}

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

std::string Metrics::entry_labels(const PROCESS& proc, const std::string& text) const {
  std::string labels = "line=\"" + std::to_string(proc.line) + "\"";
  std::string_view comment = proc.comment();
  while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r'))
    comment.remove_suffix(1);
  if (!comment.empty())
    labels += ",name=\"" + label_value(comment) + "\"";
  if (options_.commands)
    labels += ",command=\"" + label_value(command_of(text.c_str())) + "\"";
  return labels;
}

Metrics::Stat& Metrics::stat_of(int line, const std::string& text, bool at) {
  return at ? at_ : entries_[{line, text}];
}

void Metrics::started(const PROCESS& proc, bool at, int64_t utc_ms, bool late, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stat& s = stat_of(proc.line, proc.origline != nullptr ? proc.origline : "", at);
  s.last_start_ms = utc_ms;
  ++s.starts;
  if (!ok)
    ++s.failures;
  if (late)
    ++late_starts_;
}

void Metrics::ended(int line, const std::string& text, bool at, int64_t utc_ms, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stat& s = stat_of(line, text, at);
  s.last_end_ms = utc_ms;
  s.last_status = status;
  if (status != 0)
    ++s.failures;
}

std::string Metrics::render(const JobLists& jobs, int64_t tick_utc_ms) {
  struct Series {
    std::string labels;
    Stat stat;
  };
  std::vector<Series> series;
  int pending = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::pair<int, std::string>> current;
    for (const PROCESS* p = jobs.procHead; p != nullptr; p = p->next) {
      const std::string text = p->origline != nullptr ? p->origline : "";
      current.insert({p->line, text});
      auto it = entries_.find({p->line, text});
      series.push_back({entry_labels(*p, text), it != entries_.end() ? it->second : Stat{}});
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      it = current.count(it->first) != 0 ? std::next(it) : entries_.erase(it);
    }
    series.push_back({"line=\"at\",name=\"one-shot jobs\"", at_});
    for (const PROCESS* p = jobs.atHead; p != nullptr; p = p->next) ++pending;
  }
  std::string out;
  auto family = [&](const char* name, const char* type, const char* help, auto value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const Series& s : series) {
      const std::string v = value(s.stat);
      if (!v.empty())
        out += std::string(name) + "{" + s.labels + "} " + v + "\n";
    }
  };
  family("tavo2_job_last_start_timestamp_seconds", "gauge",
         "When the entry's job last started, in seconds since 1970.", [](const Stat& s) {
           return s.last_start_ms < 0 ? std::string() : seconds(s.last_start_ms);
         });
  family("tavo2_job_last_end_timestamp_seconds", "gauge",
         "When the entry's job last ended, in seconds since 1970.",
         [](const Stat& s) { return s.last_end_ms < 0 ? std::string() : seconds(s.last_end_ms); });
  family("tavo2_job_last_exit_status", "gauge",
         "Exit status of the entry's last ended job; 128 + the signal number for a signal.",
         [](const Stat& s) {
           return s.last_end_ms < 0 ? std::string() : std::to_string(s.last_status);
         });
  family("tavo2_job_starts_total", "counter", "Starts of the entry's job since the daemon started.",
         [](const Stat& s) { return std::to_string(s.starts); });
  family("tavo2_job_failures_total", "counter",
         "Failed runs of the entry's job (a status other than 0, a signal, a start that failed).",
         [](const Stat& s) { return std::to_string(s.failures); });
  std::lock_guard<std::mutex> lock(mutex_);
  out +=
      "# HELP tavo2_last_tick_timestamp_seconds When the scheduler last ran a minute's tick.\n"
      "# TYPE tavo2_last_tick_timestamp_seconds gauge\n"
      "tavo2_last_tick_timestamp_seconds " +
      seconds(tick_utc_ms) + "\n";
  out +=
      "# HELP tavo2_late_starts_total Starts a minute or more after their minute.\n"
      "# TYPE tavo2_late_starts_total counter\n"
      "tavo2_late_starts_total " +
      std::to_string(late_starts_) + "\n";
  out +=
      "# HELP tavo2_pending_at_jobs One-shot entries in the schedule that have not started.\n"
      "# TYPE tavo2_pending_at_jobs gauge\n"
      "tavo2_pending_at_jobs " +
      std::to_string(pending) + "\n";
  return out;
}

std::string Metrics::write(const JobLists& jobs, int64_t tick_utc_ms) {
  const std::string text = render(jobs, tick_utc_ms);
  platform::ReplaceOptions replace;
  replace.mode = 0640;
  replace.group = options_.group;
  replace.durable = false;  // written again every minute
  const platform::FileError e = platform::replace_file(file_, text, replace);
  std::lock_guard<std::mutex> lock(mutex_);
  const bool first = e && !failing_;
  failing_ = static_cast<bool>(e);
  if (!first)
    return {};
  return "ERROR: Cannot write the metrics file " + file_ + ": " + e.reason +
         "; it is written again after the next minute\n";
}

}  // namespace tavo2
