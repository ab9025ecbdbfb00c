// The page of tavo2-check --report for 100 entries over 7 days with 10,000 runs:
// its size and the time to build and write it. The files are made around the
// real present moment, so that the program itself can be timed on them too:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO2_BENCH=ON
//   ninja -C build/bench report_bench tavo2-check
//   build/bench/bench/report_bench DIR [ROUNDS]
//   time build/bench/tavo2-check DIR/TAVO2.DAT --report DIR/page.html
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check/preview.h"
#include "check/report.h"
#include "check/runs.h"
#include "check/schedule.h"
#include "daemon/runs.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/safefile.h"

namespace tavo2::check {
namespace {

constexpr int kRuns = 10000;

// 100 entries: every five minutes, every quarter hour, hourly and daily.
std::string make_schedule() {
  std::string text;
  std::mt19937 rng(2026);
  // Each of the 100 entries gets a "#$ job N" line before it, then a time field chosen by index: 0
  // to 4 fire at every multiple of five minutes, 5 to 34 once in each quarter hour (for example
  // 3,17,31,52), 35 to 44 once an hour and 45 to 99 once a day.
  for (int i = 0; i < 100; ++i) {
    text += "#$ job " + std::to_string(i) + "\n";
    if (i < 5) {
      text += "0,5,10,15,20,25,30,35,40,45,50,55 * * * *";
    } else if (i < 35) {
      // Each of the four minutes is drawn from its own quarter, 0-14, 15-29, 30-44 and 45-59, so
      // they are distinct and already in rising order.
      text += std::to_string(rng() % 15) + ",";
      text += std::to_string(15 + rng() % 15) + "," + std::to_string(30 + rng() % 15) + "," +
              std::to_string(45 + rng() % 15) + " * * * *";
    } else if (i < 45) {
      text += std::to_string(rng() % 60) + " * * * *";
    } else {
      text += std::to_string(rng() % 60) + " " + std::to_string(rng() % 24) + " * * *";
    }
    text += " OS2 BG WIND /usr/local/bin/job" + std::to_string(i) + " --run\n";
  }
  return text;
}

// The last 10,000 planned starts before `now` as the daemon records them: most
// end well, a few with a status, a few by a signal, some late.
std::string make_runs(const Schedule& schedule, Zone& zone, int64_t now) {
  PreviewRequest span;
  // The span runs from the start of the current minute three days back to one minute before now.
  // For example, now = 1000 gives from = 960 - 259200 and until = 940.
  span.from = now - now % 60 - 3 * 86400;
  span.until = now - 60;
  std::vector<Start> starts = preview(schedule, zone, span);
  // Only the last kRuns starts in the vector are kept; the earlier ones are erased from its front.
  if (starts.size() > kRuns)
    starts.erase(starts.begin(), starts.end() - kRuns);
  std::mt19937 rng(7);
  std::vector<std::pair<int64_t, std::string>> lines;
  // Pids are pre-incremented, so the first run gets 1001.
  uint32_t pid = 1000;
  for (const Start& s : starts) {
    const int32_t offset = zone.offset(s.instant);
    // One start in 50 is 75 s late and the rest are 0.3 s late. Begin is in milliseconds; for
    // example, an instant of 120 s with 0.3 s late gives 120300.
    const double late = rng() % 50 == 0 ? 75.0 : 0.3;
    const int64_t begin = s.instant * 1000 + static_cast<int64_t>(late * 1000);
    // Run lengths range from 0.5 s to 599.5 s, so an end is always at least 500 ms after its
    // begin.
    const double seconds = 0.5 + rng() % 600;
    const int kind = static_cast<int>(rng() % 100);
    // These fields are shared by the start line and the end line of the same run.
    const std::string head = "\"line\":" + std::to_string(s.line) +
                             ",\"entry\":" + json_string(s.entry->proc->origline) +
                             ",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"" +
                             iso_time(s.instant * 1000, offset, false) + "\"";
    const std::string p = std::to_string(++pid);
    lines.emplace_back(begin, "{\"event\":\"start\"," + head + ",\"time\":\"" +
                                  iso_time(begin, offset, true) +
                                  "\",\"late_s\":" + std::to_string(late) + ",\"pid\":" + p + "}");
    const int64_t end = begin + static_cast<int64_t>(seconds * 1000);
    // Kind 0-2 (3 in 100) exits with 1, kind 3 is ended by KILL, and the rest exit with 0.
    const std::string result = kind < 3   ? "\"exit\":1,\"signal\":null"
                               : kind < 4 ? "\"exit\":null,\"signal\":\"KILL\""
                                          : "\"exit\":0,\"signal\":null";
    // The end's offset is taken at the end time itself, which can lie on the other side of a clock
    // change from the due time.
    lines.emplace_back(end, "{\"event\":\"end\"," + head + ",\"time\":\"" +
                                iso_time(end, zone.offset(end / 1000), true) +
                                "\",\"late_s\":" + std::to_string(late) + ",\"pid\":" + p + "," +
                                result + ",\"duration_s\":" + std::to_string(seconds) +
                                ",\"output_bytes\":" + std::to_string(rng() % 5000) + "}");
  }
  // Lines are ordered by their event time in milliseconds, so starts and ends of different runs
  // interleave as a daemon would write them. The stable sort keeps equal times in insertion order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [ms, line] : lines) text += line + "\n";
  return text;
}

int run(const std::string& dir, int rounds) {
  Zone zone(platform::utc_offset);
  // Now is in whole seconds; the same value feeds the runs file and every round's report span.
  const int64_t now = platform::utc_now_ms() / 1000;
  const std::string schedule_text = make_schedule();
  Schedule schedule;
  std::string error;
  if (!read_schedule_text(schedule_text, &schedule, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string runs_text = make_runs(schedule, zone, now);
  // Both files are written so tavo2-check can be timed on the same directory. Because of ||, a
  // failure on TAVO2.DAT skips TAVO2.RUNS.
  if (platform::write_into_directory(dir, "TAVO2.DAT", schedule_text, 0644) ||
      platform::write_into_directory(dir, "TAVO2.RUNS", runs_text, 0600)) {
    fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  int bad = 0;
  // The records are parsed once, outside the timed rounds; bad receives the count of lines that
  // did not parse.
  const std::vector<RunRecord> records = parse_runs(runs_text, &bad);
  std::vector<double> ms;
  std::size_t size = 0;
  for (int i = 0; i < rounds; ++i) {
    // Each round's time covers the span set-up, building the page and writing it.
    const auto t0 = std::chrono::steady_clock::now();
    ReportRequest request;
    request.name = "TAVO2.DAT";
    set_report_span(zone, now, nullptr, kReportDays, &request);
    const std::string page = report_page(schedule, zone, records, request);
    platform::write_into_directory(dir, "bench.html", page, 0600);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    size = page.size();
  }
  // After sorting, the median is the element at index size/2, which is index 2 for the default 5
  // rounds.
  std::sort(ms.begin(), ms.end());
  printf(
      "%zu entries, %zu records (%d bad), page %zu bytes; built and written in "
      "%.1f / %.1f / %.1f ms (min / median / max of %d)\n",
      schedule.entries.size(), records.size(), bad, size, ms.front(), ms[ms.size() / 2], ms.back(),
      rounds);
  return 0;
}

}  // namespace
}  // namespace tavo2::check

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: report_bench DIR [ROUNDS]\n");
    return 2;
  }
  // ROUNDS is read with atoi and defaults to 5.
  return tavo2::check::run(argv[1], argc > 2 ? atoi(argv[2]) : 5);
}
