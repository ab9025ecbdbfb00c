// A schedule and four days of run records in Berlin around the change to summer
// time (Sun 2026-03-29), for the page of tavo2-check --report: runs that ended
// well, with a status, by a signal, that failed to start, that have no end yet,
// a late one, starts made up after the change, starts the daemon missed while it
// was stopped, a one-shot job whose line is gone, and text that HTML must escape.
#ifndef TAVO2_TESTS_REPORT_FIXTURE_H_
#define TAVO2_TESTS_REPORT_FIXTURE_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/runs.h"
#include "tests/dst_table.h"
#include "tests/test_util.h"

namespace tavo2_test {

/// Lines 2 to 5 are periodic entries, line 7 a one-shot job.
inline constexpr char kReportSchedule[] =
    "#$ nightly backup <b>\"&'</b>\n"                          // 1
    "0 2 * * * OS2 BG WIND /bin/true backup --full\n"          // 2
    "30 2 * * * OS2 BG WIND echo made up\n"                    // 3
    "0,15,30,45 * * * * OS2 BG WIND /bin/true poll <x>&'y'\n"  // 4
    "0 9 * * 1-5 OS2 BG WIND report.cmd\n"                     // 5
    "@\n"                                                      // 6
    "04.01.126 10:00 os2 bg wind echo one-shot later \n";      // 7

/// The moment the page is made: Mon 2026-03-30 12:00:20 CEST.
inline int64_t report_now() {
  return utc_seconds(2026, 3, 30, 10, 0, 20);
}

struct ReportRecords {
  std::string text;  ///< the records file
  int runs = 0;      ///< start records, each one run on the page
};

/// The records from Fri 2026-03-27 08:00 CET up to the moment of report_now().
inline ReportRecords report_records() {
  std::vector<std::pair<int64_t, std::string>> lines;  // ms, record
  ReportRecords out;
  auto iso = [](int64_t ms) { return tavo2::iso_time(ms, berlin_2026(ms / 1000), true); };
  auto life = [&](const char* event, int64_t s) {
    lines.emplace_back(s * 1000, std::string("{\"event\":\"") + event + "\",\"time\":\"" +
                                     iso(s * 1000) + "\",\"pid\":100}");
  };
  // A run of `entry` on `line`, due at `due` (shown with `due_offset`: a made-up
  // start shows the old one), started `late` seconds after the minute `start`;
  // pid 0: its start failed. `end` is the end's fields, or empty for none.
  auto run = [&](int line, const std::string& entry, bool at, int64_t due, int32_t due_offset,
                 int64_t start, double late, uint32_t pid, double seconds, const std::string& end) {
    const int64_t start_ms = start * 1000 + static_cast<int64_t>(late * 1000);
    const std::string head =
        "\"line\":" + std::to_string(line) + ",\"entry\":" + tavo2::json_string(entry) +
        ",\"kind\":\"" + (at ? "at" : "periodic") + "\",\"id\":\"" + (at ? "4f2a91" : "") +
        "\",\"due\":\"" + tavo2::iso_time(due * 1000, due_offset, false) + "\"";
    const std::string pid_text = pid != 0 ? std::to_string(pid) : "null";
    lines.emplace_back(start_ms,
                       "{\"event\":\"start\"," + head + ",\"time\":\"" + iso(start_ms) +
                           "\",\"late_s\":" + std::to_string(late) + ",\"pid\":" + pid_text +
                           (pid != 0 ? "" : ",\"error\":\"DosStartSession failed: 2\"") + "}");
    ++out.runs;
    if (!end.empty()) {
      const int64_t end_ms = start_ms + static_cast<int64_t>(seconds * 1000);
      lines.emplace_back(end_ms, "{\"event\":\"end\"," + head + ",\"time\":\"" + iso(end_ms) +
                                     "\",\"late_s\":" + std::to_string(late) +
                                     ",\"pid\":" + pid_text + "," + end +
                                     ",\"duration_s\":" + std::to_string(seconds) + "}");
    }
  };
  const std::string ok = "\"exit\":0,\"signal\":null,\"output_bytes\":10";
  const std::string backup = "0 2 * * * OS2 BG WIND /bin/true backup --full";
  const std::string made_up = "30 2 * * * OS2 BG WIND echo made up";
  const std::string poll = "0,15,30,45 * * * * OS2 BG WIND /bin/true poll <x>&'y'";
  const std::string report = "0 9 * * 1-5 OS2 BG WIND report.cmd";

  life("up", utc_seconds(2026, 3, 27, 7, 0));
  // Stopped from Sat 11:50 to 14:05: the quarter hours 12:00 to 14:00 are missed.
  const int64_t down = utc_seconds(2026, 3, 28, 10, 50), up = utc_seconds(2026, 3, 28, 13, 5);
  life("down", down);
  life("up", up);
  uint32_t pid = 1000;
  for (int64_t t = utc_seconds(2026, 3, 27, 7, 15); t < report_now() - 60; t += 900) {
    if (t > down && t < up)
      continue;
    if (t == utc_seconds(2026, 3, 29, 8, 0)) {  // Sun 10:00: the start fails
      run(4, poll, false, t, berlin_2026(t), t, 0.2, 0, 0, "");
      continue;
    }
    run(4, poll, false, t, berlin_2026(t), t, 0.3, ++pid, 2, ok);
  }
  // Sat 02:00 and 02:30 CET.
  run(2, backup, false, utc_seconds(2026, 3, 28, 1, 0), 3600, utc_seconds(2026, 3, 28, 1, 0), 0.4,
      2001, 1.5, "\"exit\":3,\"signal\":null,\"output_bytes\":120");
  run(3, made_up, false, utc_seconds(2026, 3, 28, 1, 30), 3600, utc_seconds(2026, 3, 28, 1, 30),
      0.4, 2002, 1, ok);
  // Sun: 02:00 and 02:30 CET do not exist; both are made up at 03:00 CEST.
  const int64_t change = utc_seconds(2026, 3, 29, 1, 0);
  run(2, backup, false, change, 3600, change, 0.5, 2003, 3600, ok);
  run(3, made_up, false, utc_seconds(2026, 3, 29, 1, 30), 3600, change, 0.6, 2004, 1, ok);
  // Mon 02:00 CEST ended by a signal; 02:30 four minutes late.
  run(2, backup, false, utc_seconds(2026, 3, 30, 0, 0), 7200, utc_seconds(2026, 3, 30, 0, 0), 0.4,
      2005, 120, "\"exit\":null,\"signal\":\"KILL\",\"output_bytes\":null");
  run(3, made_up, false, utc_seconds(2026, 3, 30, 0, 30), 7200, utc_seconds(2026, 3, 30, 0, 30),
      250, 2006, 1, ok);
  // Fri 09:00 has no record; Mon 09:00 still runs.
  run(5, report, false, utc_seconds(2026, 3, 30, 7, 0), 7200, utc_seconds(2026, 3, 30, 7, 0), 0.6,
      2007, 0, "");
  // A one-shot job, its line removed after its start.
  run(8, "03.28.126 10:00 os2 bg wind echo gone ", true, utc_seconds(2026, 3, 28, 9, 0), 3600,
      utc_seconds(2026, 3, 28, 9, 0), 0.5, 2008, 1, ok);

  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [ms, line] : lines) out.text += line + "\n";
  return out;
}

}  // namespace tavo2_test

#endif  // TAVO2_TESTS_REPORT_FIXTURE_H_
