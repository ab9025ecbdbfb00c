// The metrics file's text: label values made safe, series named so that they
// follow an entry across readings, and one-shot jobs by id while they live.
#include "daemon/metrics.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobid.h"
#include "daemon/reader.h"
#include "daemon/runs.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

int32_t utc(int64_t) {
  return 0;
}

TEST(MetricsText, LabelValues) {
  EXPECT_EQ(label_value("a \\ \"b\"\nc"), "a \\\\ \\\"b\\\"\\nc");
  EXPECT_EQ(label_value("caf\xc3\xa9 r\x82sum\xe9"), "caf\xc3\xa9 r?sum?");
}

// The name stays when the line moves or its session words change, and changes
// with its time fields or its command; a comment names the entry itself.
TEST(MetricsText, SeriesNames) {
  ReadResult r = process_file(
      "0 4 * * * OS2 BG WIND backup.sh --full\n"
      "0  4 * *  * VDM FG FULL backup.sh   --full\n"
      "0 5 * * * OS2 BG WIND backup.sh --full\n"
      "0 4 * * * OS2 BG WIND backup.sh --fast\n"
      "#$ nightly backup\n"
      "0 4 * * * OS2 BG WIND backup.sh --full\n",
      nullptr);
  const PROCESS* p = r.lists.procHead;
  const std::string first = series_name(*p);
  EXPECT_EQ(first.size(), 14u) << first;
  EXPECT_EQ(first.rfind("entry-", 0), 0u) << first;
  EXPECT_EQ(series_name(*p->next), first);
  EXPECT_NE(series_name(*p->next->next), first);
  EXPECT_NE(series_name(*p->next->next->next), first);
  EXPECT_EQ(series_name(*p->next->next->next->next), "nightly backup");
}

TEST(MetricsText, EntriesAcrossReadingsAndOneShotJobs) {
  Metrics metrics("unused", MetricsOptions{.commands = true}, 500);
  metrics.set_offset(utc);
  ReadResult first = process_file(
      "#$ every minute\n* * * * * OS2 BG WIND job one\n0 4 * * * OS2 BG WIND other\n", nullptr);
  const PROCESS& one = *first.lists.procHead;
  const PROCESS& other = *first.lists.procHead->next;
  const std::string other_name = series_name(other);
  // Thu 2026-01-01 00:00 UTC and on.
  const int64_t t0 = tavo2_test::utc_seconds(2026, 1, 1, 0, 0) * 1000;
  metrics.started(one, false, t0 + 1000, false, true);
  metrics.ended(2, "* * * * * OS2 BG WIND job one", false, t0 + 2500, 128 + 9);
  metrics.started(one, false, t0 + 61000, false, true);
  metrics.started(other, false, t0 + 3000, true, false);
  metrics.missed(3);
  std::string text = metrics.render(first.lists, t0 + 62000);
  const std::string n1 = "{name=\"every minute\"}";
  const std::string n2 = "{name=\"" + other_name + "\"}";
  for (const std::string& expected : std::vector<std::string>{
           "tavo2_job_info{name=\"every minute\",line=\"2\",command=\"job one\"} 1",
           "tavo2_job_info{name=\"" + other_name + "\",line=\"3\",command=\"other\"} 1",
           "tavo2_job_last_start_timestamp_seconds" + n1 + " 1767225661.000",
           "tavo2_job_last_end_timestamp_seconds" + n1 + " 1767225602.500",
           "tavo2_job_last_exit_status" + n1 + " 137",
           "tavo2_job_last_duration_seconds" + n1 + " 1.500",
           "tavo2_job_running" + n1 + " 1",
           "tavo2_job_starts_total" + n1 + " 2",
           "tavo2_job_failures_total" + n1 + " 1",
           // The next minute after the tick, and 04:00.
           "tavo2_next_start_timestamp_seconds" + n1 + " 1767225720.000",
           "tavo2_next_start_timestamp_seconds" + n2 + " 1767240000.000",
           // A start that failed: started and failed, never running or ended.
           "tavo2_job_failures_total" + n2 + " 1",
           "tavo2_job_running" + n2 + " 0",
           "tavo2_late_starts_total 1",
           "tavo2_missed_seconds_total 180",
           "tavo2_start_time_seconds 0.500",
           "tavo2_last_tick_timestamp_seconds 1767225662.000",
       }) {
    EXPECT_NE(text.find("\n" + expected + "\n"), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("tavo2_job_last_exit_status" + n2), std::string::npos) << text;
  EXPECT_EQ(text.find("tavo2_job_last_success_timestamp_seconds" + n1), std::string::npos);
  EXPECT_NE(text.find("\ntavo2_build_info{version=\""), std::string::npos) << text;

  // A new reading: both entries move down a line; each keeps its series. The
  // job started before ends on its old line, and counts.
  ReadResult second = process_file(
      "# new\n#$ every minute\n* * * * * OS2 BG WIND job one\n0 4 * * * OS2 BG WIND other\n@\n"
      "01.01.126 00:05 os2 bg wind report.sh\n",
      nullptr);
  metrics.ended(2, "* * * * * OS2 BG WIND job one", false, t0 + 64000, 0);
  const PROCESS& at = *second.lists.atHead;
  const std::string id = job_id_text(job_id_of(at));
  metrics.started(at, true, t0 + 300500, false, true);
  text = metrics.render(second.lists, t0 + 301000);
  const std::string at_one = "{name=\"at:" + id + "\"}";
  for (const std::string& expected : std::vector<std::string>{
           "tavo2_job_info{name=\"every minute\",line=\"3\",command=\"job one\"} 1",
           "tavo2_job_info{name=\"" + other_name + "\",line=\"4\",command=\"other\"} 1",
           "tavo2_job_starts_total" + n1 + " 2",
           "tavo2_job_running" + n1 + " 0",
           "tavo2_job_last_success_timestamp_seconds" + n1 + " 1767225664.000",
           "tavo2_job_failures_total" + n2 + " 1",
           "tavo2_job_info{name=\"at:" + id + "\",line=\"at\",command=\"report.sh\"} 1",
           "tavo2_job_running" + at_one + " 1",
           "tavo2_job_running{name=\"at\"} 1",
           "tavo2_job_starts_total{name=\"at\"} 1",
           "tavo2_pending_at_jobs 1",
       }) {
    EXPECT_NE(text.find("\n" + expected + "\n"), std::string::npos) << expected << "\n" << text;
  }
  // A one-shot job has no counters of its own (they are under name="at").
  EXPECT_EQ(text.find("tavo2_job_starts_total" + at_one), std::string::npos) << text;
  // Its end shows once, then its series are gone.
  metrics.ended(0, at.origline, true, t0 + 302000, 3);
  text = metrics.render(second.lists, t0 + 361000);
  EXPECT_NE(text.find("\ntavo2_job_last_exit_status" + at_one + " 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntavo2_job_failures_total{name=\"at\"} 1\n"), std::string::npos) << text;
  text = metrics.render(second.lists, t0 + 421000);
  EXPECT_EQ(text.find("at:" + id), std::string::npos) << text;
  // An entry gone from the schedule takes its series along.
  ReadResult third = process_file("0 4 * * * OS2 BG WIND other\n", nullptr);
  text = metrics.render(third.lists, t0 + 481000);
  EXPECT_EQ(text.find("every minute"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntavo2_job_failures_total" + n2 + " 1\n"), std::string::npos) << text;
}

// Skipped starts by reason and runs ended for their time limit: both series from
// the start (0), so that a rule sees them before the first one. A run that timed
// out failed, also when it exited with 0 after SIGTERM.
TEST(MetricsText, SkippedStartsAndTimeouts) {
  Metrics metrics("unused", MetricsOptions{}, 0);
  metrics.set_offset(utc);
  ReadResult read = process_file("#$ slow\n* * * * * OS2 BG WIND slow.sh\n", nullptr);
  const int64_t t0 = tavo2_test::utc_seconds(2026, 1, 1, 0, 0) * 1000;
  std::string text = metrics.render(read.lists, t0);
  EXPECT_NE(text.find("\ntavo2_skipped_starts_total{reason=\"overlap\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n# TYPE tavo2_timeouts_total counter\ntavo2_timeouts_total 0\n"),
            std::string::npos)
      << text;

  const PROCESS& slow = *read.lists.procHead;
  metrics.started(slow, false, t0 + 1000, false, true);
  metrics.skipped(kSkipOverlap);
  metrics.skipped(kSkipOverlap);
  metrics.timed_out();
  metrics.ended(2, slow.origline, false, t0 + 121000, 0, true);
  text = metrics.render(read.lists, t0 + 122000);
  const std::string n = "{name=\"slow\"}";
  for (const std::string& expected : std::vector<std::string>{
           "tavo2_skipped_starts_total{reason=\"overlap\"} 2",
           "tavo2_timeouts_total 1",
           "tavo2_job_failures_total" + n + " 1",
           "tavo2_job_last_exit_status" + n + " 0",
           "tavo2_job_running" + n + " 0",
       }) {
    EXPECT_NE(text.find("\n" + expected + "\n"), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("tavo2_job_last_success_timestamp_seconds" + n), std::string::npos) << text;
}

// The command text only when asked for (TAVO2_METRICS_COMMANDS=yes): it may
// hold a password, and the file is read by others.
TEST(MetricsText, CommandsOnlyWhenAskedFor) {
  ReadResult read = process_file("* * * * * OS2 BG WIND login --password=s3cret\n", nullptr);
  const std::string name = series_name(*read.lists.procHead);
  for (const bool commands : {false, true}) {
    Metrics metrics("unused", MetricsOptions{.commands = commands});
    const std::string text = metrics.render(read.lists, 1000);
    EXPECT_EQ(text.find("s3cret") != std::string::npos, commands) << text;
    EXPECT_NE(text.find("\ntavo2_job_info{name=\"" + name + "\",line=\"1\"" +
                        (commands ? ",command=\"login --password=s3cret\"" : "") + "} 1\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace tavo2
