#include "daemon/arrivals.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tavo2 {
namespace {

MinuteKey key_of(int64_t years, int month, int day, int hour, int minute) {
  return (((years * 100 + month) * 100 + day) * 100 + hour) * 100 + minute;
}

int days_in_month(int month, int64_t year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

MinuteKey minute_key(const platform::DATETIME& dt) {
  return key_of(dt.year - 1900, dt.month, dt.day, dt.hours, dt.minutes);
}

bool line_minute_key(std::string_view line, MinuteKey* key) {
  // "MM.DD.YY[Y] HH:MM ": the date field holds at most 9 characters.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank > 9 || line.size() < blank + 7 ||
      line[blank + 6] != ' ') {
    return false;
  }
  char text[17] = {};
  memcpy(text, line.data(), blank + 6);
  int month, day, years, hour, minute;
  char end;
  if (sscanf(text, "%2d.%2d.%3d %2d:%2d%c", &month, &day, &years, &hour, &minute, &end) != 5)
    return false;
  // Only the form the daemon writes its clock in can ever match it.
  char canonical[32];
  snprintf(canonical, sizeof canonical, "%02d.%02d.%02d %02d:%02d", month, day, years, hour,
           minute);
  if (strcmp(canonical, text) != 0)
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, 1900 + years) || hour > 23 ||
      minute > 59) {
    return false;
  }
  *key = key_of(years, month, day, hour, minute);
  return true;
}

bool Arrivals::is_late(const std::string& line) const {
  MinuteKey key;
  return line_minute_key(line, &key) && key <= matched_;
}

void Arrivals::appended(std::string line) {
  const bool late = is_late(line);
  arrivals_.push_back({++last_, std::move(line), late});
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
    if (a.late && a.number <= in_lists_)
      due.push_back(std::move(a.line));
  }
  std::erase_if(arrivals_, [this](const Arrival& a) { return a.late && a.number <= in_lists_; });
  return due;
}

}  // namespace tavo2
