// The export to systemd: a timer and a service for each periodic entry, and a
// script of systemd-run calls for the one-shot entries.
#ifndef TAVO2_CHECK_EXPORT_SYSTEMD_H_
#define TAVO2_CHECK_EXPORT_SYSTEMD_H_

#include <string>
#include <vector>

#include "check/export.h"
#include "daemon/nextmatch.h"

namespace tavo2::check {

/// The script that holds the one-shot entries.
inline constexpr char kOneShotScript[] = "tavo2-at-jobs.sh";

/// The schedule as systemd units: for each periodic entry NAME.timer and
/// NAME.service (NAME from export_name()); the one-shot entries as systemd-run
/// lines in kOneShotScript, which passes its own arguments (--user) on to each.
/// An entry that never starts or whose command cannot be stated exactly is
/// refused; the session words are dropped with one warning.
Export export_systemd(const Schedule& schedule, const ExportSetting& setting);

/// The OnCalendar= value for a time mask: weekdays (left out when all are
/// allowed), then "*-MONTHS-DAYS HOURS:MINUTES:00" and the zone, each list
/// "*" when it allows every value; three or more values in a row as a range
/// ("Mon..Fri *-*-01,15 09..17:00,30:00 Europe/Berlin"). systemd, like the
/// daemon, starts only on days that both the weekdays and the days allow.
std::string on_calendar(const TimeMask& mask, const std::string& zone_name);

/// The OnCalendar= values for a time mask: on_calendar() alone, unless a day is
/// allowed by either day field (TimeMask::either_day, a line in cron's form),
/// which one value cannot say: then one value for the days of the month on any
/// weekday and one for the weekdays on any day of the month, which systemd
/// starts at whichever comes first (the days left out when they fall in none of
/// the months; one value for every day when either field allows every day).
std::vector<std::string> on_calendars(const TimeMask& mask, const std::string& zone_name);

/// One word of a command line in a unit file, standing for `word` exactly: "$"
/// and "%" doubled (environment variables and specifiers), and in double quotes
/// with C escapes when it holds anything but letters, digits and "_./:,+=@-".
std::string unit_word(const std::string& word);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_EXPORT_SYSTEMD_H_
