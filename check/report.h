// tavo2-check --report: one self-contained HTML page with a timeline of some days,
// the planned starts of every entry (the daemon's own preview) beside the runs
// its records tell of, and the same facts again as text.
#ifndef TAVO2_CHECK_REPORT_H_
#define TAVO2_CHECK_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/preview.h"
#include "check/runs.h"
#include "check/schedule.h"

namespace tavo2::check {

/// Days a page shows without --days, and the most it shows.
inline constexpr int kReportDays = 7;
inline constexpr int kReportMaxDays = 31;

/// What a page shows.
struct ReportRequest {
  int64_t from = 0;       ///< the first instant shown (the start of a minute)
  int64_t until = 0;      ///< the instant after the last one shown
  int64_t now = 0;        ///< when the page is made: runs lie before, starts after
  std::string name;       ///< the schedule file, as the heading names it
  std::string runs_note;  ///< said above the picture (no records, lines passed over)
  bool have_runs = true;  ///< false: no run records, so no start counts as skipped
};

/// The span of a page of `days` local days: from the local minute `from` when
/// given, else from the local midnight min(3, days - 1) days before the day of
/// `now` (a week: the last three days and the next four).
void set_report_span(Zone& zone, int64_t now, const CivilMinute* from, int days,
                     ReportRequest* request);

/// The page: a heading; the minutes with the most planned starts; an SVG
/// timeline with a row per periodic entry (by line) and one for the one-shot jobs
/// (and one for runs of lines the schedule no longer holds, when there are any),
/// the planned starts as ticks, the runs as bars with a hover title, what did not
/// end well in a colour and a mark of its own, late starts and the changes of the
/// clock marked; then a table of every entry (its next start, last start and
/// result as --status gives them, and its line) and a table of the runs that did
/// not end well. All text from the schedule and the records is escaped.
std::string report_page(const Schedule& schedule, Zone& zone, const std::vector<RunRecord>& records,
                        const ReportRequest& request);

/// `text` fit for HTML text and attribute values: & < > " ' as references, bytes
/// that are no UTF-8 and control characters other than tab and line feed as
/// U+FFFD.
void append_escaped(std::string* out, std::string_view text);

}  // namespace tavo2::check

#endif  // TAVO2_CHECK_REPORT_H_
