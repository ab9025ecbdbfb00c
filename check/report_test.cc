// The page of --report on the fixture of tests/report_fixture.h: its rows, bars,
// marks and tables, and the escaping of what the schedule and the records say.
#include "check/report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/calendar.h"
#include "check/runs.h"
#include "check/schedule.h"
#include "tests/dst_table.h"
#include "tests/report_fixture.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::berlin_2026;
using tavo2_test::utc_seconds;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The element that begins with `head`, up to its end tag `tail`, or "".
std::string element(const std::string& page, const std::string& head, const std::string& tail) {
  const std::size_t at = page.find(head);
  if (at == std::string::npos)
    return "";
  const std::size_t end = page.find(tail, at + head.size());
  return page.substr(at, end == std::string::npos ? std::string::npos : end + tail.size() - at);
}

class ReportPage : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(read_schedule_text(tavo2_test::kReportSchedule, &schedule_, &error)) << error;
    fixture_ = tavo2_test::report_records();
    int bad = 0;
    records_ = parse_runs(fixture_.text, &bad);
    ASSERT_EQ(bad, 0);
    set_report_span(zone_, tavo2_test::report_now(), nullptr, kReportDays, &request_);
    request_.name = "TAVO2.DAT";
    page_ = report_page(schedule_, zone_, records_, request_);
  }

  Schedule schedule_;
  Zone zone_{berlin_2026};
  tavo2_test::ReportRecords fixture_;
  std::vector<RunRecord> records_;
  ReportRequest request_;
  std::string page_;
};

TEST_F(ReportPage, RowsBarsAndMarks) {
  // A row per periodic entry and one for the one-shot jobs; a bar per run.
  EXPECT_EQ(count(page_, "<g class=\"row\""), 5);
  EXPECT_EQ(count(page_, "class=\"run "), fixture_.runs);
  struct Case {
    const char* head;  // an element's start
    const char* tail;  // its end
    std::vector<const char*> holds;
  };
  const Case cases[] = {
      {"<g class=\"run fail\">",
       "</g>",
       {"Sat 2026-03-28 02:00:00\npid 2001", "pid 2001, exit 3, ran 1.5 s, output 120 bytes",
        "<use href=\"#m-fail\""}},
      {"<g class=\"run killed\">",
       "</g>",
       {"pid 2005, signal KILL, ran 2 min 00 s, output not captured", "#m-killed"}},
      {"<g class=\"run nostart\">",
       "</g>",
       {"Sun 2026-03-29 10:00:00", "start failed: DosStartSession failed: 2", "#m-nostart"}},
      {"<g class=\"run open\">", "</g>", {"pid 2007, no end recorded"}},
      {"<g class=\"run ok late\">", "</g>", {"(due 02:30), 4 min late", "#m-late"}},
      // The one-shot job whose line is gone, in the one-shot row, named by its id.
      {"<g class=\"row\" data-row=\"one-shot jobs\">",
       "</g>",
       {"job 4f2a91: 03.28.126 10:00 os2 bg wind echo gone",
        "planned starts from Wed 2026-04-01 10:00"}},
      // Made up at 03:00 for the minutes the change skipped.
      {"<g class=\"row\" data-row=\"3\">",
       "<g class=\"row\"",
       {"made up at Sun 2026-03-29 03:00 for 02:30", "Sun 2026-03-29 03:00:00 (due 02:30)"}},
      // Starts the stopped daemon missed; Fri 09:00, before any run of line 5.
      {"<g class=\"row\" data-row=\"4\">",
       "<g class=\"row\"",
       {"9 starts due from Sat 2026-03-28 12:00 to Sat 2026-03-28 14:00: none recorded"}},
      {"<g class=\"row\" data-row=\"5\">",
       "<g class=\"row\"",
       {"due Fri 2026-03-27 09:00: no start recorded"}},
      {"<g class=\"clock-change\"",
       "</g>",
       {"data-local=\"Sun 2026-03-29 03:00\"", ">02:00 \xe2\x86\x92 03:00</text>",
        "the clock goes forward from 02:00 \xe2\x86\x92 03:00 (UTC+01:00 to UTC+02:00)"}},
      // Two made-up starts and a quarter hour; then 02:00 on the days that have it.
      {"<ul id=\"busiest\">",
       "</ul>",
       {"<li>03:00: 3 starts (Sun 2026-03-29)</li><li>02:00: 2 starts (Fri 2026-03-27, Sat "
        "2026-03-28, Mon 2026-03-30 and 3 more days)</li>"}},
      {"<tr id=\"line-2\" class=\"failed\">",
       "</tr>",
       {"<td>Tue 2026-03-31 02:00</td>", "<td>! signal KILL after 2 min 00 s</td>",
        "<td>nightly backup &lt;b&gt;&quot;&amp;&#39;&lt;/b&gt;</td>"}},
      {"<tr id=\"line-7\">", "</tr>", {"<td>7 AT</td>", "<td>Wed 2026-04-01 10:00</td>"}},
  };
  for (const Case& c : cases) {
    const std::string e = element(page_, c.head, c.tail);
    ASSERT_FALSE(e.empty()) << c.head;
    for (const char* part : c.holds)
      EXPECT_NE(e.find(part), std::string::npos) << part << "\n" << e;
  }
}

TEST_F(ReportPage, ClockChangeStandsAtItsMinute) {
  const int64_t change = utc_seconds(2026, 3, 29, 1, 0);
  const std::string mark = element(page_, "<g class=\"clock-change\"", "</g>");
  char x[32];
  snprintf(
      x, sizeof x, "x1=\"%.1f\"",
      300 + static_cast<double>(change - request_.from) * 1400 / (request_.until - request_.from));
  EXPECT_NE(mark.find("data-utc=\"" + std::to_string(change) + "\""), std::string::npos) << mark;
  EXPECT_NE(mark.find(x), std::string::npos) << x << "\n" << mark;
  EXPECT_EQ(count(page_, "class=\"clock-change\""), 1);
}

// What the schedule and the records say never becomes markup, and the page names
// nothing outside itself.
TEST_F(ReportPage, EscapedAndSelfContained) {
  for (const char* absent : {"<b>", "<x>", "&'y'", "src=", "http:", "https:", "url(http", "@import",
                             "href=\"/", "href=\"h"}) {
    EXPECT_EQ(page_.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(page_.find("poll &lt;x&gt;&amp;&#39;y&#39;"), std::string::npos);
  EXPECT_NE(page_.find("default-src 'none'"), std::string::npos);
}

// A periodic line the schedule no longer holds keeps its runs in a row of their
// own, each named by its line; without records the page says why and judges no
// start as missed.
TEST_F(ReportPage, EarlierLinesAndNoRecords) {
  int bad = 0;
  std::vector<RunRecord> records = parse_runs(
      fixture_.text +
          "{\"event\":\"start\",\"line\":9,\"entry\":\"5 1 * * * OS2 BG WIND old <job>\","
          "\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-03-30T01:05:00+02:00\","
          "\"time\":\"2026-03-30T01:05:00.100+02:00\",\"late_s\":0.1,\"pid\":3001}\n",
      &bad);
  ASSERT_EQ(bad, 0);
  std::sort(records.begin(), records.end(),
            [](const RunRecord& a, const RunRecord& b) { return a.time.utc_ms < b.time.utc_ms; });
  const std::string page = report_page(schedule_, zone_, records, request_);
  const std::string row =
      element(page, "<g class=\"row\" data-row=\"lines no longer in the schedule\">", "</g></g>");
  EXPECT_NE(row.find("line 9: 5 1 * * * OS2 BG WIND old &lt;job&gt;\nMon 2026-03-30 01:05:00"),
            std::string::npos)
      << row;
  EXPECT_EQ(count(page, "<g class=\"row\""), 6);

  ReportRequest none = request_;
  none.have_runs = false;
  none.runs_note = "No run records: TAVO2.RUNS: No such file or directory";
  const std::string empty = report_page(schedule_, zone_, {}, none);
  EXPECT_EQ(count(empty, "<g class=\"row\""), 5);
  EXPECT_EQ(count(empty, "class=\"run "), 0);
  EXPECT_EQ(count(empty, "class=\"skip\"><title>"), 0);
  EXPECT_EQ(count(page, "class=\"skip\"><title>"), 2);
  EXPECT_NE(empty.find("<p class=\"note\">No run records: TAVO2.RUNS: No such file"),
            std::string::npos);
}

// The page keeps the daemon's zone; the due minute of an entry with CRON_TZ is
// compared in the entry's zone, and named by it: a start at its minute there
// shows none, a late one shows it.
TEST(ReportZone, TheDueMinuteOfAnEntryWithCronTzIsToldInItsZone) {
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(
      read_schedule_text("CRON_TZ=Asia/Tokyo\n0 9 * * * OS2 BG WIND morning\n", &schedule, &error))
      << error;
  int bad = 0;
  auto start = [](const char* due, const char* time, int late, int pid) {
    return std::string(
               "{\"event\":\"start\",\"line\":2,\"entry\":\"0 9 * * * OS2 BG WIND morning\","
               "\"kind\":\"periodic\",\"id\":\"\",\"due\":\"") +
           due + "\",\"time\":\"" + time + "\",\"late_s\":" + std::to_string(late) +
           ",\"pid\":" + std::to_string(pid) + "}\n";
  };
  // Due at 09:00 in Tokyo, 01:00 or 02:00 in Berlin (the daemon's zone): on
  // Saturday five minutes late, on Monday at its minute.
  const std::vector<RunRecord> records =
      parse_runs(start("2026-03-28T09:00:00+09:00", "2026-03-28T01:05:00.000+01:00", 300, 76) +
                     start("2026-03-30T09:00:00+09:00", "2026-03-30T02:00:01.000+02:00", 1, 77),
                 &bad);
  ASSERT_EQ(bad, 0);
  Zone zone(berlin_2026);
  ReportRequest request;
  set_report_span(zone, tavo2_test::report_now(), nullptr, 3, &request);
  request.name = "TAVO2.DAT";
  const std::string page = report_page(schedule, zone, records, request);
  EXPECT_NE(page.find("Mon 2026-03-30 02:00:01\npid 77"), std::string::npos) << page;
  EXPECT_NE(page.find("Sat 2026-03-28 01:05:00 (due 09:00 Asia/Tokyo), 5 min late\npid 76"),
            std::string::npos)
      << page;
}

TEST(ReportEscape, TextAndAttributes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b>&\"'c", "a&lt;b&gt;&amp;&quot;&#39;c"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80\tx\ny", "caf\xc3\xa9 \xf0\x9f\x98\x80\tx\ny"},
      {"bad \xff\xc3 end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},  // no UTF-8
      {"bell\x07 nul", "bell\xef\xbf\xbd nul"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(&out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(ReportSpan, DaysAroundNowOrFromAGivenMinute) {
  Zone zone(berlin_2026);
  const int64_t now = tavo2_test::report_now();  // Mon 2026-03-30 12:00 CEST
  const CivilMinute from{2026, 3, 28, 18, 30};
  const struct {
    const CivilMinute* from;
    int days;
    int64_t first, last;  // UTC
  } cases[] = {
      // The last three days and the next four; the change makes it an hour short.
      {nullptr, 7, utc_seconds(2026, 3, 26, 23, 0), utc_seconds(2026, 4, 2, 22, 0)},
      {nullptr, 1, utc_seconds(2026, 3, 29, 22, 0), utc_seconds(2026, 3, 30, 22, 0)},
      {nullptr, 2, utc_seconds(2026, 3, 28, 23, 0), utc_seconds(2026, 3, 30, 22, 0)},
      {&from, 2, utc_seconds(2026, 3, 28, 17, 30), utc_seconds(2026, 3, 30, 16, 30)},
  };
  for (const auto& c : cases) {
    ReportRequest r;
    set_report_span(zone, now, c.from, c.days, &r);
    EXPECT_EQ(r.from, c.first) << c.days;
    EXPECT_EQ(r.until, c.last) << c.days;
    EXPECT_EQ(r.now, now);
  }
}

}  // namespace
}  // namespace tavo2::check
