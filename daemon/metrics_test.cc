// The metrics file's text: label values made safe, and counters that follow the
// schedule's entries across readings.
#include "daemon/metrics.h"

#include <string>

#include <gtest/gtest.h>

#include "daemon/reader.h"

namespace tavo2 {
namespace {

TEST(MetricsText, LabelValuesAndEntriesAcrossReadings) {
  EXPECT_EQ(label_value("a \\ \"b\"\nc"), "a \\\\ \\\"b\\\"\\nc");
  EXPECT_EQ(label_value("caf\xc3\xa9 r\x82sum\xe9"), "caf\xc3\xa9 r?sum?");

  Metrics metrics("unused");
  ReadResult first = process_file(
      "#$ nightly \"one\"\n* * * * * OS2 BG WIND job one\n0 4 * * * OS2 BG WIND other\n", nullptr);
  metrics.started(*first.lists.procHead, false, 1000, false, true);
  metrics.ended(2, "* * * * * OS2 BG WIND job one", false, 2500, 128 + 9);
  metrics.started(*first.lists.procHead->next, false, 3000, true, false);
  std::string text = metrics.render(first.lists, 4000);
  // Named by the line and the comment above it; no command text.
  const std::string one = "{line=\"2\",name=\"nightly \\\"one\\\"\"}";
  const std::string other = "{line=\"3\"}";
  EXPECT_EQ(text.find("job one"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntavo2_job_last_start_timestamp_seconds" + one + " 1.000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntavo2_job_last_end_timestamp_seconds" + one + " 2.500\n"),
            std::string::npos);
  EXPECT_NE(text.find("\ntavo2_job_last_exit_status" + one + " 137\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavo2_job_failures_total" + one + " 1\n"), std::string::npos);
  // A start that failed: started and failed, never ended.
  EXPECT_NE(text.find("\ntavo2_job_failures_total" + other + " 1\n"), std::string::npos);
  EXPECT_EQ(text.find("tavo2_job_last_exit_status" + other), std::string::npos);
  EXPECT_NE(text.find("\ntavo2_late_starts_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ntavo2_last_tick_timestamp_seconds 4.000\n"), std::string::npos);

  // A new reading: the first entry is unchanged and keeps its counts; the second
  // moved a line down and starts afresh as a new series.
  ReadResult second = process_file(
      "#$ nightly \"one\"\n* * * * * OS2 BG WIND job one\n# new\n0 4 * * * OS2 BG WIND other\n@\n"
      "01.01.127 10:00 os2 bg wind x\n",
      nullptr);
  text = metrics.render(second.lists, 5000);
  EXPECT_NE(text.find("\ntavo2_job_starts_total" + one + " 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntavo2_job_starts_total{line=\"4\"} 0\n"), std::string::npos);
  EXPECT_EQ(text.find(other), std::string::npos);
  EXPECT_NE(text.find("\ntavo2_pending_at_jobs 1\n"), std::string::npos);
}

// The command text only when asked for (TAVO2_METRICS_COMMANDS=yes): it may
// hold a password, and the file is read by others.
TEST(MetricsText, CommandsOnlyWhenAskedFor) {
  ReadResult read = process_file("* * * * * OS2 BG WIND login --password=s3cret\n", nullptr);
  for (const bool commands : {false, true}) {
    Metrics metrics("unused", MetricsOptions{.commands = commands});
    const std::string text = metrics.render(read.lists, 1000);
    EXPECT_EQ(text.find("s3cret") != std::string::npos, commands) << text;
    EXPECT_NE(text.find(commands ? "{line=\"1\",command=\"login --password=s3cret\"} 0\n"
                                 : "{line=\"1\"} 0\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace tavo2
