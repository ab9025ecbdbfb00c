#include "daemon/match.h"

#include <cstdio>
#include <cstring>

namespace tavo2 {
namespace {

// A time list allows `value` when it places no restriction (-1 first) or holds it
// in front of its first -1.
template <int N>
bool allows(const int16_t (&list)[N], int value) {
  if (list[0] == -1)
    return true;
  for (int i = 0; i < N && list[i] != -1; ++i) {
    if (list[i] == value)
      return true;
  }
  return false;
}

}  // namespace

bool is_due(const PROCESS& proc, const platform::DATETIME& now, bool repeated) {
  if (repeated && proc.hours[0] != -1)
    return false;
  return allows(proc.minutes, now.minutes) && allows(proc.hours, now.hours) &&
         allows(proc.days, now.day) && allows(proc.months, now.month) &&
         allows(proc.dow, now.weekday);
}

void at_texts(const platform::DATETIME& now, char (&date)[16], char (&time)[16]) {
  snprintf(date, sizeof date, "%02d.%02d.%02d", now.month, now.day, now.year - 1900);
  snprintf(time, sizeof time, "%02d:%02d", now.hours, now.minutes);
}

bool is_at_due(const PROCESS& proc, const char* date, const char* time) {
  return strcmp(proc.time, time) == 0 && strcmp(proc.date, date) == 0;
}

}  // namespace tavo2
