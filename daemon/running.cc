/*
 * Keeps the unended runs of periodic entries under one mutex in two maps. One map groups the runs
 * by their entry's line text, each list in the order add() appended them. The other maps each run
 * number back to its text, so remove() goes straight to the right list. running() finds a
 * process's run by its text and line, and timed_out_text() phrases a reached limit.
 */
#include "daemon/running.h"

#include <algorithm>
#include <cstdint>

#include "daemon/settings.h"

namespace tavo2 {

std::string timed_out_text(int64_t seconds) {
  // Negative seconds read as 0 and values above UINT32_MAX as UINT32_MAX, so the cast to
  // duration_text()'s uint32_t cannot wrap.
  const int64_t bounded = std::clamp<int64_t>(seconds, 0, UINT32_MAX);
  return "timed out after " + duration_text(static_cast<uint32_t>(bounded));
}

uint64_t RunningEntries::add(const std::string& text, int line, uint32_t pid,
                             int64_t start_utc_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers start at 1 and grow by one with each add(), so no two unended runs share one.
  const uint64_t id = ++last_id_;
  by_text_[text].push_back({id, line, Run{pid, start_utc_ms}});
  text_of_.emplace(id, text);
  return id;
}

void RunningEntries::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto text = text_of_.find(id);
  // An unknown or already removed number returns here, so a second remove() of the same run does
  // nothing.
  if (text == text_of_.end())
    return;
  const auto runs = by_text_.find(text->second);
  std::vector<Entry>& list = runs->second;
  // add() and remove() change both maps under the same lock, so an id in text_of_ always has its
  // entry in this list.
  list.erase(std::find_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; }));
  if (list.empty())
    by_text_.erase(runs);
  text_of_.erase(text);
}

std::optional<RunningEntries::Run> RunningEntries::running(
    const PROCESS& proc, const std::function<bool()>& text_unique) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null origline is looked up as the empty text; the transparent std::less<> lets the
  // string_view be searched without building a std::string.
  const auto runs = by_text_.find(std::string_view(proc.origline != nullptr ? proc.origline : ""));
  if (runs == by_text_.end())
    return std::nullopt;
  // The list is in the order of the starts: the first of a line is its earliest.
  for (const Entry& e : runs->second) {
    if (e.line == proc.line)
      return e.run;
  }
  if (text_unique())
    return runs->second.front().run;
  return std::nullopt;
}

std::size_t RunningEntries::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // text_of_ holds one element per unended run, so this counts runs, not texts.
  return text_of_.size();
}

}  // namespace tavo2
