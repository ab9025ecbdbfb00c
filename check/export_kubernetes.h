// The export to Kubernetes: a CronJob (batch/v1) for each periodic entry.
#ifndef TAVO2_CHECK_EXPORT_KUBERNETES_H_
#define TAVO2_CHECK_EXPORT_KUBERNETES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "check/export.h"
#include "daemon/nextmatch.h"

namespace tavo2::check {

/// The schedule as CronJobs, one file NAME.yaml for each periodic entry (NAME from
/// export_name()), each starting its job in a container of `image` in the
/// daemon's zone, side by side with earlier runs, never retried. Refused, each
/// with a message naming its line: one-shot entries (a CronJob has no single
/// start), entries that never start or whose command cannot be stated exactly,
/// and entries whose two day fields are both restricted, which standard cron
/// starts on a day that either allows. With `guard` those are exported with the
/// weekdays left out of the schedule and a date test in the command that runs the
/// job only on the weekdays the entry allows.
Export export_kubernetes(const Schedule& schedule, const ExportSetting& setting,
                         const std::string& image, bool guard);

/// The five-field cron schedule of a time mask: each field "*" when it allows
/// every value, else values and ranges ("a-b" for three or more in a row) joined
/// by ","; with `any_weekday` the weekday field is "*" whatever it allows.
std::string cron_schedule(const TimeMask& mask, bool any_weekday);

/// `text` (valid UTF-8) as a double-quoted YAML scalar.
std::string yaml_string(std::string_view text);

/// The shell script of a guarded CronJob `name`, run as "sh -c SCRIPT NAME
/// COMMAND...": it runs COMMAND only when the day on which the Job was scheduled
/// is, in `zone_name`, one of the weekdays `dow` allows. The scheduled minute is
/// the number the CronJob controller puts at the end of the Job's name, read from
/// TAVO2_JOB_NAME (the Pod's job-name label); a Job made by hand, whose name
/// carries no such number, is tested against the present. Without the zone's
/// data or a date that reads "@SECONDS" in the image it fails, saying so.
std::string weekday_guard(const std::string& name, const std::string& zone_name, uint8_t dow);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_EXPORT_KUBERNETES_H_
