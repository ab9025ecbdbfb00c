// When an entry next matches the clock: the search behind the preview of
// tavo2-check and the next start the daemon tells the service manager. Pure
// functions of their arguments; a minute found here is one in which is_due()
// (match.h) holds for the entry.
#ifndef TAVO2_DAEMON_NEXTMATCH_H_
#define TAVO2_DAEMON_NEXTMATCH_H_

#include <cstdint>

#include "calendar/calendar.h"
#include "include/tavo2.h"
#include "platform/clock.h"

namespace tavo2 {

/// The minute that the AT entry `proc` names with its date and time, when they
/// are in the form the daemon compares with its clock (read_at_texts()) and name
/// a moment that exists; false otherwise: such an entry never starts.
/// `*form_ok` (when not null) tells whether the form is right, also when no such
/// date or time exists (02.30.126, 24:00).
bool at_minute(const PROCESS& proc, CivilMinute* m, bool* form_ok = nullptr);

/// The clock reading of minute `m`, weekday included, as the daemon matches it.
platform::DATETIME date_time_of(const CivilMinute& m);

/// The values each of an entry's five time lists allows, one bit a value:
/// bit v of `minutes` is minute v, bit d of `days` is day d (1 to 31), bit m of
/// `months` is month m (1 to 12), bit w of `dow` is weekday w (0 = Sunday). A list
/// that places no restriction sets every bit of its range; a value outside the
/// range sets none, as it never matches.
struct TimeMask {
  uint64_t minutes = 0;
  uint32_t hours = 0;
  uint32_t days = 0;
  uint16_t months = 0;
  uint8_t dow = 0;
  bool either_day = false;  ///< a day is allowed by either day field (either_day())
};

/// The mask of the periodic entry `proc`.
TimeMask time_mask(const PROCESS& proc);

/// Why an entry with mask `mask` can never start, or null when some minute
/// matches it: a field that allows no value of its range, or days of the month
/// that none of the allowed months has.
const char* never_matches(const TimeMask& mask);

/// The first minute from `from` on, up to and including `last`, that `mask`
/// allows; false when there is none. Skips whole months, days and hours that a
/// list excludes, so a year costs a few steps per match. (A mask whose days fall
/// in none of its months is walked year by year up to `last`: rule it out with
/// never_matches() first.)
bool next_match(const TimeMask& mask, CivilMinute from, const CivilMinute& last, CivilMinute* out);

}  // namespace tavo2

#endif  // TAVO2_DAEMON_NEXTMATCH_H_
