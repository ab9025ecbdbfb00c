// Whether a schedule entry is due in a minute.
#ifndef TAVO2_DAEMON_MATCH_H_
#define TAVO2_DAEMON_MATCH_H_

#include "include/tavo2.h"
#include "platform/clock.h"

namespace tavo2 {

/// The first of the five time lists of the periodic entry `proc`, in the order
/// is_due() tests them (0 minutes, 1 hours, 2 days of the month, 3 months, 4 days
/// of the week), that does not allow `now`; -1 when all five allow it.
int refusing_list(const PROCESS& proc, const platform::DATETIME& now);

/// True when all five time lists of the periodic entry `proc` allow `now`. In
/// local time that the end of daylight saving repeats (`repeated`), an entry with
/// a fixed hour is not due again; one whose hour field is "*" keeps its rhythm.
bool is_due(const PROCESS& proc, const platform::DATETIME& now, bool repeated = false);

/// The AT date and time forms of `now`: "MM.DD.YYY" (years since 1900, at least
/// two digits) and "HH:MM".
void at_texts(const platform::DATETIME& now, char (&date)[16], char (&time)[16]);

/// True when the AT entry `proc` is due in the minute whose AT texts are `date`
/// and `time`.
bool is_at_due(const PROCESS& proc, const char* date, const char* time);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_MATCH_H_
