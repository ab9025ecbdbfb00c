#include "daemon/arrivals.h"

#include <algorithm>
#include <cstdio>

#include "daemon/nextmatch.h"

namespace tavo2 {
namespace {

// The number of exactly `n` decimal digits at the start of `*text`, moved behind
// them; -1 when they are not there.
int digits(std::string_view* text, std::size_t n) {
  if (text->size() < n)
    return -1;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + (c - '0');
  }
  text->remove_prefix(n);
  return value;
}

// The next blank-separated field of `*text`, moved behind it.
std::string_view next_field(std::string_view* text) {
  std::size_t start = text->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *text = {};
    return {};
  }
  std::size_t end = text->find(' ', start);
  if (end == std::string_view::npos)
    end = text->size();
  std::string_view field = text->substr(start, end - start);
  text->remove_prefix(end);
  return field;
}

}  // namespace

MinuteKey minute_key(const platform::DATETIME& dt) {
  return minute_number({dt.year, dt.month, dt.day, dt.hours, dt.minutes});
}

bool at_minute_key(std::string_view date, std::string_view time, MinuteKey* key, bool* form_ok) {
  if (form_ok != nullptr)
    *form_ok = false;
  // "MM.DD.YY" up to "MM.DD.YYYY" and "HH:MM"; the year as the clock writes it:
  // two digits at least, no leading zero beyond them.
  const std::size_t year_digits = date.size() >= 8 ? date.size() - 6 : 0;
  std::string_view d = date, t = time;
  const int month = digits(&d, 2);
  if (month < 0 || d.empty() || d[0] != '.')
    return false;
  d.remove_prefix(1);
  const int day = digits(&d, 2);
  if (day < 0 || d.empty() || d[0] != '.')
    return false;
  d.remove_prefix(1);
  const int years = year_digits >= 2 && year_digits <= 4 ? digits(&d, year_digits) : -1;
  if (years < 0 || !d.empty() || (year_digits > 2 && date[6] == '0'))
    return false;
  const int hour = digits(&t, 2);
  if (hour < 0 || t.empty() || t[0] != ':')
    return false;
  t.remove_prefix(1);
  const int minute = digits(&t, 2);
  if (minute < 0 || !t.empty())
    return false;
  if (form_ok != nullptr)
    *form_ok = true;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(1900 + years, month) || hour > 23 ||
      minute > 59) {
    return false;
  }
  *key = minute_number({1900 + years, month, day, hour, minute});
  return true;
}

bool line_minute_key(std::string_view line, MinuteKey* key) {
  const std::string_view date = next_field(&line);
  const std::string_view time = next_field(&line);
  // A line that ends after its time has no job: never an AT entry.
  return next_field(&line).size() > 0 && at_minute_key(date, time, key);
}

std::string minute_key_text(MinuteKey key) {
  const CivilMinute m = minute_at(key);
  char text[40];
  snprintf(text, sizeof text, "%02d.%02d.%02d %02d:%02d", m.month, m.day, m.year - 1900, m.hour,
           m.minute);
  return text;
}

bool Arrivals::is_late(const std::string& line) const {
  MinuteKey key;
  return line_minute_key(line, &key) && key <= matched_;
}

bool Arrivals::appended(std::string line) {
  const bool late = is_late(line);
  arrivals_.push_back({++last_, std::move(line), late, false});
  return late;
}

void Arrivals::lists_taken(uint64_t mark) {
  in_lists_ = std::max(in_lists_, mark);
  // A line that became late since it came (the first minute was set after it)
  // stays until the next matching.
  for (Arrival& a : arrivals_) {
    if (!a.late)
      a.late = is_late(a.line);
  }
  std::erase_if(arrivals_, [this](const Arrival& a) { return a.number <= in_lists_ && !a.late; });
}

std::vector<std::string> Arrivals::unread() const {
  std::vector<std::string> lines;
  for (const Arrival& a : arrivals_) {
    if (a.number > in_lists_)
      lines.push_back(a.line);
  }
  return lines;
}

std::vector<std::string> Arrivals::match(MinuteKey key) {
  matched_ = key;
  std::vector<std::string> due;
  for (Arrival& a : arrivals_) {
    if (!a.late)
      a.late = is_late(a.line);
    if (a.late && a.number <= in_lists_) {
      a.matched = true;
      due.push_back(a.line);
    }
  }
  return due;
}

void Arrivals::started(std::string_view line) {
  auto it = std::find_if(arrivals_.begin(), arrivals_.end(),
                         [line](const Arrival& a) { return a.matched && a.line == line; });
  if (it != arrivals_.end())
    arrivals_.erase(it);
}

void Arrivals::matching_done() {
  std::erase_if(arrivals_, [](const Arrival& a) { return a.matched; });
}

std::vector<std::string> Arrivals::owed() const {
  std::vector<std::string> lines;
  for (const Arrival& a : arrivals_) {
    if (a.late)
      lines.push_back(a.line);
  }
  return lines;
}

}  // namespace tavo2
