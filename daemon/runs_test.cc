// The run records: their form, and the file they go to.
#include "daemon/runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon/tickplan.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

constexpr int64_t kFri1007 = 1773396420000;  // 2026-03-13 10:07:00 UTC

TEST(RunRecordForm, TimesAndStrings) {
  EXPECT_EQ(iso_time(kFri1007 + 512, 3600, true), "2026-03-13T11:07:00.512+01:00");
  EXPECT_EQ(iso_time(kFri1007 + 59999, -12600, false), "2026-03-13T06:37:59-03:30");
  EXPECT_EQ(iso_time(kFri1007 - 1, 0, true), "2026-03-13T10:06:59.999+00:00");
  EXPECT_EQ(iso_minute(local_date_time(kFri1007 / 1000 + 7200, 7200)), "2026-03-13T12:07:00+02:00");
  struct Case {
    std::string text, json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {std::string("tab\tnul\0del\x7f", 12), "\"tab\\u0009nul\\u0000del\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Code page 850 or Latin-1 bytes, and no UTF-8 forms, as Latin-1 characters.
      {"r\x82sum\xe9", "\"r\xc2\x82sum\xc3\xa9\""},
      {"\xed\xa0\x80\xc0\xaf", "\"\xc3\xad\xc2\xa0\xc2\x80\xc3\x80\xc2\xaf\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

TEST(RunRecordForm, StartAndEnd) {
  RunStart s;
  s.line = 4;
  s.entry = "0 2 * * * OS2 BG WIND backup.sh \"x\"";
  s.due = {false, local_date_time(kFri1007 / 1000 + 3600, 3600), kFri1007};
  s.utc_ms = kFri1007 + 1250;
  s.offset_sec = 3600;
  s.pid = 4242;
  const std::string common =
      "\"line\":4,\"entry\":\"0 2 * * * OS2 BG WIND backup.sh \\\"x\\\"\",\"kind\":\"periodic\","
      "\"id\":\"\",\"due\":\"2026-03-13T11:07:00+01:00\",";
  EXPECT_EQ(start_record(s), "{\"event\":\"start\"," + common +
                                 "\"time\":\"2026-03-13T11:07:01.250+01:00\",\"late_s\":1.250,"
                                 "\"pid\":4242}");
  platform::SessionEnd killed;
  killed.pid = 4242;
  killed.signaled = true;
  killed.code = 9;
  killed.signal_name = "KILL";
  killed.seconds = 61.5;
  EXPECT_EQ(end_record(s, killed, kFri1007 + 62750, 3600, 123),
            "{\"event\":\"end\"," + common +
                "\"time\":\"2026-03-13T11:08:02.750+01:00\",\"late_s\":1.250,\"pid\":4242,"
                "\"exit\":null,\"signal\":\"KILL\",\"duration_s\":61.500,\"output_bytes\":123}");
  platform::SessionEnd failed;
  failed.code = 3;
  const std::string end = end_record(s, failed, kFri1007 + 2000, 3600, std::nullopt);
  EXPECT_NE(end.find(",\"exit\":3,\"signal\":null,\"duration_s\":0.000,\"output_bytes\":null}"),
            std::string::npos)
      << end;
  // Ended for its time limit: the limit follows the fields every end has.
  platform::SessionEnd termed = killed;
  termed.code = 15;
  termed.signal_name = "TERM";
  termed.seconds = 1800.2;
  EXPECT_EQ(end_record(s, termed, kFri1007 + 1802000, 3600, std::nullopt, 1800),
            "{\"event\":\"end\"," + common +
                "\"time\":\"2026-03-13T11:37:02.000+01:00\",\"late_s\":1.250,\"pid\":4242,"
                "\"exit\":null,\"signal\":\"TERM\",\"duration_s\":1800.200,"
                "\"output_bytes\":null,\"timed_out_s\":1800}");
  // A due start skipped while the entry's previous run still ran: no process of
  // its own, the one that ran named.
  RunStart skipped = s;
  skipped.utc_ms = kFri1007 + 300;
  EXPECT_EQ(skip_record(skipped, kSkipOverlap, 4242),
            "{\"event\":\"skip\"," + common +
                "\"time\":\"2026-03-13T11:07:00.300+01:00\",\"late_s\":0.300,\"pid\":null,"
                "\"reason\":\"overlap\",\"running_pid\":4242}");
  // A one-shot entry whose start failed.
  s.due.at = true;
  s.pid = 0;
  s.error = "DosStartSession failed: 2";
  const std::string refused = start_record(s);
  EXPECT_NE(refused.find("\"kind\":\"at\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("\"pid\":null,\"error\":\"DosStartSession failed: 2\"}"),
            std::string::npos)
      << refused;
}

// Records go to the file whole, one line each, owner-only; past the bound the file
// moves to .1 (replacing the older one) and a new one begins. A file that cannot
// be written loses its records with one warning until it can be written again.
TEST(RunRecordsFile, AppendsRotatesAndWarnsOnce) {
  ScratchDir dir;
  const std::string file = dir.file("TAVO2.RUNS");
  RunRecords records(file, 100);
  const std::string a(59, 'a'), b(59, 'b'), c(59, 'c');
  EXPECT_EQ(records.append(a), "");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(records.append(b), "");  // 120 bytes would pass 100: a moves to .1
  EXPECT_EQ(read_file(file), b + "\n");
  EXPECT_EQ(read_file(file + ".1"), a + "\n");
  EXPECT_EQ(records.append(c), "");
  EXPECT_EQ(read_file(file), c + "\n");
  EXPECT_EQ(read_file(file + ".1"), b + "\n");

  // A symbolic link in the file's place is refused, as for the log.
  ASSERT_EQ(unlink(file.c_str()), 0);
  write_file(dir.file("elsewhere"), "");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), file.c_str()), 0);
  EXPECT_EQ(records.append(a), "WARNING: Cannot write the run records " + file +
                                   ": it is a symbolic link; remove " + file +
                                   ", which belongs to uid " + std::to_string(geteuid()) +
                                   "; they are lost until it can be written\n");
  EXPECT_EQ(records.append(a), "");
  EXPECT_EQ(read_file(dir.file("elsewhere")), "");
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(records.append(a), "");
  EXPECT_EQ(read_file(file), a + "\n");

  RunRecords off;
  EXPECT_EQ(off.append(a), "");
}

}  // namespace
}  // namespace tavo2
