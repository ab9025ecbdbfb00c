// Reading the run records, and the answers of --status and --why that the real
// daemon's run does not reach: a busy daemon, a killed one, a stopped one, a
// failed start, the hour that comes twice.
#include "check/status.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/runs.h"
#include "check/schedule.h"
#include "tests/dst_table.h"
#include "tests/test_util.h"

namespace tavo2::check {
namespace {

using tavo2_test::ScratchDir;
using tavo2_test::write_file;

using tavo2_test::berlin_2026;
using tavo2_test::utc_seconds;

TEST(RunRecordsReading, FieldsEscapesAndLinesThatAreNoRecords) {
  const std::string text =
      "{\"event\":\"up\",\"time\":\"2026-10-24T23:00:00.000+02:00\",\"pid\":7}\n"
      "{\"event\":\"start\",\"line\":2,\"entry\":\"x \\\"q\\\" \\u00e9\\ud83d\\ude00\\\\\","
      "\"kind\":\"at\",\"id\":\"\",\"due\":\"2026-10-25T02:30:00+02:00\","
      "\"time\":\"2026-10-25T02:30:01.250+02:00\",\"late_s\":1.250,\"pid\":42}\n"
      "{\"event\":\"end\",\"line\":2,\"entry\":\"e\",\"kind\":\"periodic\",\"id\":\"\","
      "\"due\":\"2026-10-25T02:30:00+01:00\",\"time\":\"2026-10-25T02:31:00.000+01:00\","
      "\"late_s\":0.5,\"pid\":43,\"exit\":null,\"signal\":\"TERM\",\"duration_s\":59.5,"
      "\"output_bytes\":null}\n"
      "\n"
      "{\"event\":\"start\",\"line\":2,\"entry\":\"cut sh\n"                         // cut short
      "{\"event\":\"end\",\"line\":\"2\",\"time\":\"2026-10-25T02:31:00+01:00\"}\n"  // wrong kind
      "{\"event\":\"up\",\"time\":\"2026-02-30T00:00:00+01:00\",\"pid\":1}\n"        // no such day
      "{\"event\":\"up\",\"time\":\"2026-10-24T23:00:00+02:00\",\"pid\":7} x\n";     // trailing
  int bad = 0;
  const std::vector<RunRecord> r = parse_runs(text, &bad);
  EXPECT_EQ(bad, 4);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].event, "up");
  EXPECT_EQ(r[0].pid, 7u);
  EXPECT_EQ(r[1].entry, "x \"q\" \xc3\xa9\xf0\x9f\x98\x80\\");
  EXPECT_TRUE(r[1].at);
  EXPECT_EQ(r[1].due.utc_ms, utc_seconds(2026, 10, 25, 0, 30) * 1000);
  EXPECT_EQ(r[1].time.utc_ms, utc_seconds(2026, 10, 25, 0, 30) * 1000 + 1250);
  // The same local minute, the second time round.
  EXPECT_EQ(r[2].due.local, r[1].due.local);
  EXPECT_EQ(r[2].due.utc_ms, utc_seconds(2026, 10, 25, 1, 30) * 1000);
  EXPECT_FALSE(r[2].exit.has_value());
  EXPECT_EQ(r[2].signal, "TERM");
  EXPECT_FALSE(r[2].output_bytes.has_value());
}

// A skipped start and an end after a time limit, as a later daemon writes them;
// an event this reader does not know is passed over without a warning, a skip
// without its reason is no record.
TEST(RunRecordsReading, SkipsTimeoutsAndEventsToCome) {
  const std::string common =
      "\"line\":3,\"entry\":\"* * * * * OS2 BG WIND slow\",\"kind\":\"periodic\",\"id\":\"\","
      "\"due\":\"2026-10-24T20:01:00+02:00\",\"time\":\"2026-10-24T20:01:00.300+02:00\","
      "\"late_s\":0.300,\"pid\":null";
  const std::string text =
      "{\"event\":\"skip\"," + common + ",\"reason\":\"overlap\",\"running_pid\":4242}\n" +
      "{\"event\":\"end\"," + common +
      ",\"exit\":0,\"signal\":null,\"duration_s\":1800.2,\"output_bytes\":null,"
      "\"timed_out_s\":1800}\n"
      "{\"event\":\"pause\",\"time\":\"2026-10-24T20:02:00.000+02:00\",\"what\":\"drain\"}\n" +
      "{\"event\":\"skip\"," + common + ",\"running_pid\":4242}\n" + "{\"event\":\"end\"," +
      common +
      ",\"exit\":0,\"signal\":null,\"duration_s\":1,\"output_bytes\":null,"
      "\"timed_out_s\":\"30m\"}\n";
  int bad = 0;
  const std::vector<RunRecord> r = parse_runs(text, &bad);
  EXPECT_EQ(bad, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].event, "skip");
  EXPECT_EQ(r[0].reason, "overlap");
  EXPECT_EQ(r[0].running_pid, 4242u);
  EXPECT_EQ(r[0].pid, 0u);
  EXPECT_EQ(r[1].timed_out_s, 1800);
}

// --why on records written by hand, in Berlin around the end of summer time.
class WhyTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("TAVO2.DAT"),
               "30 2 * * * OS2 BG WIND fixed\n"    // 1
               "30 * * * * OS2 BG WIND every\n"    // 2
               "0 20 * * * OS2 BG WIND evening\n"  // 3
               "0 21 * * * OS2 BG WIND night\n"    // 4
               "0 22 * * * OS2 BG WIND late\n");   // 5
    std::string error;
    ASSERT_TRUE(read_schedule_file(dir_.file("TAVO2.DAT"), &schedule_, &error)) << error;
  }

  std::string why_at(int line, const CivilMinute& m, const std::string& records_text) {
    int bad = 0;
    records_ = parse_runs(records_text, &bad);
    EXPECT_EQ(bad, 0);
    Zone zone(berlin_2026);
    return why(schedule_, {}, zone, &records_, line, m, utc_seconds(2026, 10, 26, 12, 0));
  }

  static std::string start(int line, const char* entry, const char* due, const char* time,
                           double late, int pid) {
    return std::string("{\"event\":\"start\",\"line\":") + std::to_string(line) + ",\"entry\":\"" +
           entry + "\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"" + due + "\",\"time\":\"" +
           time + "\",\"late_s\":" + std::to_string(late) +
           ",\"pid\":" + (pid != 0 ? std::to_string(pid) : std::string("null")) +
           (pid != 0 ? "" : ",\"error\":\"DosStartSession failed: 2\"") + "}\n";
  }
  static std::string life(const char* event, const char* time) {
    return std::string("{\"event\":\"") + event + "\",\"time\":\"" + time + "\",\"pid\":1}\n";
  }

  ScratchDir dir_;
  Schedule schedule_;
  std::vector<RunRecord> records_;
};

TEST_F(WhyTest, BusyStoppedKilledFailedAndTheRepeatedHour) {
  const std::string up = life("up", "2026-10-24T12:00:00.000+02:00");
  // Started three minutes late: the daemon was busy.
  EXPECT_EQ(why_at(3, {2026, 10, 24, 20, 0},
                   up + start(3, "0 20 * * * OS2 BG WIND evening", "2026-10-24T20:00:00+02:00",
                              "2026-10-24T20:03:05.000+02:00", 185, 77)),
            "Line 3 started on Sat 2026-10-24 20:03:05, 3 min late: the daemon was busy (or a "
            "one-shot job came after its minute): no end recorded (pid 77).\n");
  // Stopped before the minute, started again after it.
  EXPECT_EQ(why_at(4, {2026, 10, 24, 21, 0},
                   up + life("down", "2026-10-24T20:50:00.000+02:00") +
                       life("up", "2026-10-24T21:10:00.000+02:00")),
            "Line 4 was due at Sat 2026-10-24 21:00 but did not start: the daemon was not "
            "running: it stopped on Sat 2026-10-24 20:50:00 and started again on Sat 2026-10-24 "
            "21:10:00.\n");
  // Its last record before the minute, then a new start without a stop between.
  EXPECT_EQ(why_at(5, {2026, 10, 24, 22, 0},
                   up +
                       start(3, "0 20 * * * OS2 BG WIND evening", "2026-10-24T20:00:00+02:00",
                             "2026-10-24T20:00:01.000+02:00", 1, 78) +
                       life("up", "2026-10-24T23:00:00.000+02:00")),
            "Line 5 was due at Sat 2026-10-24 22:00 but did not start: the daemon was most "
            "likely not running: it ended without its shutdown (killed, or the machine went "
            "down) after its last record, on Sat 2026-10-24 20:00:01, and started again on Sat "
            "2026-10-24 23:00:00.\n");
  // A start that failed is a failure of its own.
  EXPECT_EQ(
      why_at(3, {2026, 10, 24, 20, 0},
             up + start(3, "0 20 * * * OS2 BG WIND evening", "2026-10-24T20:00:00+02:00",
                        "2026-10-24T20:00:01.000+02:00", 1, 0)),
      "Line 3 was due on Sat 2026-10-24 20:00:01: start failed: DosStartSession failed: 2.\n");
  // The hour that comes twice: a fixed hour starts at the first 02:30 only, an
  // hour field of * at both.
  const std::string fixed =
      why_at(1, {2026, 10, 25, 2, 30},
             up + start(1, "30 2 * * * OS2 BG WIND fixed", "2026-10-25T02:30:00+02:00",
                        "2026-10-25T02:30:01.000+02:00", 1, 80));
  const std::string fixed_answer =
      "Sun 2026-10-25 02:30 comes twice (daylight saving time ends); Line 1 starts at the first "
      "only. Line 1 started on Sun 2026-10-25 02:30:01: no end recorded (pid 80).\n";
  EXPECT_EQ(fixed, fixed_answer);
  const std::string every = why_at(2, {2026, 10, 25, 2, 30}, up);
  const std::string every_start =
      "Sun 2026-10-25 02:30 comes twice (daylight saving time ends); Line 2 starts at both. ";
  EXPECT_EQ(every.substr(0, every_start.size()), every_start);
  EXPECT_EQ(std::count(every.begin(), every.end(), '\n'), 2) << every;
  // No records at all.
  Zone zone(berlin_2026);
  EXPECT_EQ(
      why(schedule_, {}, zone, nullptr, 3, {2026, 10, 24, 20, 0}, utc_seconds(2026, 10, 26, 0, 0)),
      "Line 3 was due at Sat 2026-10-24 20:00; there are no run records to tell whether it "
      "started (the daemon writes them with -l).\n");
}

// A start skipped while the entry's previous run still ran, and that run, ended
// for its time limit: --why names the run that still ran, and the result says
// that it timed out and failed, also with exit status 0.
TEST_F(WhyTest, SkippedWhileThePreviousRunRanWhichTimedOut) {
  const char* entry = "30 * * * * OS2 BG WIND every";
  const std::string first =
      start(2, entry, "2026-10-24T19:30:00+02:00", "2026-10-24T19:30:00.500+02:00", 0.5, 4242);
  const std::string skip =
      "{\"event\":\"skip\",\"line\":2,\"entry\":\"" + std::string(entry) +
      "\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-10-24T20:30:00+02:00\","
      "\"time\":\"2026-10-24T20:30:00.200+02:00\",\"late_s\":0.2,\"pid\":null,"
      "\"reason\":\"overlap\",\"running_pid\":4242}\n";
  const std::string up = life("up", "2026-10-24T12:00:00.000+02:00");
  EXPECT_EQ(why_at(2, {2026, 10, 24, 20, 30}, up + first + skip),
            "Line 2 was due on Sat 2026-10-24 20:30:00 and skipped: its run started on Sat "
            "2026-10-24 19:30:00 (pid 4242) still ran, and the entry's runs do not overlap "
            "(TAVO2_OVERLAP=skip).\n");
  // Without the start of the run that ran (its record rotated away).
  EXPECT_EQ(why_at(2, {2026, 10, 24, 20, 30}, up + skip),
            "Line 2 was due on Sat 2026-10-24 20:30:00 and skipped: its run (pid 4242) still ran, "
            "and the entry's runs do not overlap (TAVO2_OVERLAP=skip).\n");

  for (const auto& [tail, result] : std::vector<std::pair<std::string, std::string>>{
           {"\"exit\":0,\"signal\":null", "timed out after 1 h (exit 0)"},
           {"\"exit\":null,\"signal\":\"KILL\"", "timed out after 1 h (signal KILL)"},
       }) {
    int bad = 0;
    const std::vector<RunRecord> records = parse_runs(
        first + "{\"event\":\"end\",\"line\":2,\"entry\":\"" + entry +
            "\",\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-10-24T19:30:00+02:00\","
            "\"time\":\"2026-10-24T20:30:10.500+02:00\",\"late_s\":0.5,\"pid\":4242," +
            tail + ",\"duration_s\":3610.0,\"output_bytes\":null,\"timed_out_s\":3600}\n",
        &bad);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(failed(records[0], &records[1])) << tail;
    EXPECT_EQ(result_text(records[0], &records[1]), result);
  }
}

// An entry with CRON_TZ is shown in its zone by --why and --status, the times of
// the records too, which the daemon writes in its own (here UTC).
TEST(EntryZone, WhyAndStatusGiveTheRecordsTimesInIt) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "CRON_TZ=Europe/Berlin\n0 20 * * * OS2 BG WIND evening\n");
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  const std::string up =
      "{\"event\":\"up\",\"time\":\"2026-10-24T08:00:00.000+00:00\",\"pid\":1}\n";
  const std::string late_up =
      "{\"event\":\"up\",\"time\":\"2026-10-24T18:30:00.000+00:00\",\"pid\":1}\n";
  const std::string start =
      "{\"event\":\"start\",\"line\":2,\"entry\":\"0 20 * * * OS2 BG WIND evening\","
      "\"kind\":\"periodic\",\"id\":\"\",\"due\":\"2026-10-24T20:00:00+02:00\","
      "\"time\":\"2026-10-24T18:00:01.000+00:00\",\"late_s\":1,\"pid\":77}\n";
  const std::string zone_note =
      "Line 2 keeps the time of Europe/Berlin (CRON_TZ): the times here are its.\n";
  for (const auto& [records_text, answer] : std::vector<std::pair<std::string, std::string>>{
           {up + start, "Line 2 started on Sat 2026-10-24 20:00:01: no end recorded (pid 77).\n"},
           {late_up,
            "Line 2 was due at Sat 2026-10-24 20:00 but did not start: the daemon was not "
            "running: its records begin later, on Sat 2026-10-24 20:30:00.\n"},
       }) {
    int bad = 0;
    const std::vector<RunRecord> records = parse_runs(records_text, &bad);
    ASSERT_EQ(bad, 0);
    Zone zone(berlin_2026);
    EXPECT_EQ(why(schedule, {}, zone, &records, 2, {2026, 10, 24, 20, 0},
                  utc_seconds(2026, 10, 26, 12, 0)),
              answer + zone_note);
  }
  int bad = 0;
  const std::vector<RunRecord> records = parse_runs(up + start, &bad);
  Zone zone(berlin_2026);
  const std::string table = status_table(schedule, zone, records, utc_seconds(2026, 10, 24, 19, 0));
  EXPECT_NE(
      table.find("  2         Sat 2026-10-24 20:00:01 Europe/Berlin  no end recorded (pid 77)"),
      std::string::npos)
      << table;
}

// A line whose first start record comes after the minute, while the daemon ran:
// it was added to the schedule later.
TEST_F(WhyTest, LineAddedLater) {
  EXPECT_EQ(why_at(3, {2026, 10, 24, 20, 0},
                   life("up", "2026-10-24T12:00:00.000+02:00") +
                       start(4, "0 21 * * * OS2 BG WIND night", "2026-10-24T21:00:00+02:00",
                             "2026-10-24T21:00:01.000+02:00", 1, 81) +
                       start(3, "0 20 * * * OS2 BG WIND evening", "2026-10-25T20:00:00+01:00",
                             "2026-10-25T20:00:01.000+01:00", 1, 82)),
            "Line 3 was due at Sat 2026-10-24 20:00 but did not start: the line was not in the "
            "schedule then (the daemon was running, and the line's first start came on Sun "
            "2026-10-25 20:00:01).\n");
}

// The --status table and the one-shot jobs from records written by hand: what
// 127 and 126 mean, an end told after a later start, the last one-shot jobs only.
TEST(StatusTable, ResultsAndOneShotJobs) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0 1 * * * OS2 BG WIND missing\n"
             "0 2 * * * OS2 BG WIND ./not-x\n"
             "0 3 * * * OS2 BG WIND slow\n");
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  auto record = [](const char* event, int line, const std::string& entry, bool at, const char* id,
                   const char* time, int pid, const char* tail) {
    return std::string("{\"event\":\"") + event + "\",\"line\":" + std::to_string(line) +
           ",\"entry\":\"" + entry + "\",\"kind\":\"" + (at ? "at" : "periodic") + "\",\"id\":\"" +
           id + "\",\"due\":\"2026-10-24T01:00:00+02:00\",\"time\":\"" + time +
           "\",\"late_s\":0.5,\"pid\":" + std::to_string(pid) + tail + "}\n";
  };
  const char* exit127 = ",\"exit\":127,\"signal\":null,\"duration_s\":0.0,\"output_bytes\":0";
  const char* exit126 = ",\"exit\":126,\"signal\":null,\"duration_s\":0.0,\"output_bytes\":0";
  const char* exit0 = ",\"exit\":0,\"signal\":null,\"duration_s\":65.0,\"output_bytes\":0";
  const std::string a = "10.24.126 01:00 os2 bg wind first";
  const std::string b = "10.24.126 01:00 os2 bg wind second";
  const std::string c = "10.24.126 01:00 os2 bg wind third";
  const std::string text =
      "{\"event\":\"up\",\"time\":\"2026-10-24T00:00:00.000+02:00\",\"pid\":1}\n" +
      record("start", 1, "0 1 * * * OS2 BG WIND missing", false, "",
             "2026-10-24T01:00:00.500+02:00", 10, "") +
      record("start", 3, "0 3 * * * OS2 BG WIND slow", false, "", "2026-10-24T03:00:00.500+02:00",
             12, "") +
      record("end", 1, "0 1 * * * OS2 BG WIND missing", false, "", "2026-10-24T03:00:00.600+02:00",
             10, exit127) +
      record("start", 2, "0 2 * * * OS2 BG WIND ./not-x", false, "",
             "2026-10-24T03:00:00.700+02:00", 11, "") +
      record("end", 2, "0 2 * * * OS2 BG WIND ./not-x", false, "", "2026-10-24T03:00:00.800+02:00",
             11, exit126) +
      record("end", 3, "0 3 * * * OS2 BG WIND slow", false, "", "2026-10-24T03:01:05.500+02:00", 12,
             exit0) +
      record("start", 4, a, true, "111111", "2026-10-24T04:00:00.500+02:00", 20, "") +
      record("end", 4, a, true, "111111", "2026-10-24T04:00:01.500+02:00", 20, exit0) +
      record("start", 4, b, true, "222222", "2026-10-24T04:01:00.500+02:00", 21, "") +
      record("end", 4, b, true, "222222", "2026-10-24T04:01:01.500+02:00", 21, exit127) +
      record("start", 4, c, true, "333333", "2026-10-24T04:02:00.500+02:00", 22, "");
  int bad = 0;
  const std::vector<RunRecord> records = parse_runs(text, &bad);
  ASSERT_EQ(bad, 0);
  Zone zone(berlin_2026);
  const std::string table = status_table(schedule, zone, records, utc_seconds(2026, 10, 24, 10, 0));
  EXPECT_NE(table.find("! 1         Sat 2026-10-24 01:00:00  exit 127 (command not found) after "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("! 2         Sat 2026-10-24 03:00:00  exit 126 (not executable) after "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("  3         Sat 2026-10-24 03:00:00  exit 0 after 1 min 05 s"),
            std::string::npos)
      << table;
  EXPECT_TRUE(table.ends_with("3 entries, 2 failed last time\n")) << table;

  const std::string jobs = one_shot_jobs(records, "", 2);
  EXPECT_EQ(jobs,
            "ONE-SHOT JOBS STARTED (the last 2)\n"
            "  ID        START                    RESULT                            LINE\n"
            "! 222222    Sat 2026-10-24 04:01:00  exit 127 (command not found) after 0.0 s  " +
                b + "\n" +
                "  333333    Sat 2026-10-24 04:02:00  no end recorded (pid 22)          " + c +
                "\n");
  const std::string one = one_shot_jobs(records, "111111", 50);
  EXPECT_EQ(one.rfind("  ID ", 0), 0u) << one;
  EXPECT_NE(one.find("\n  111111    Sat 2026-10-24 04:00:00  exit 0 after 1 min 05 s "),
            std::string::npos)
      << one;
  EXPECT_TRUE(one.ends_with(a + "\n")) << one;
  EXPECT_EQ(one.find("222222"), std::string::npos) << one;
  EXPECT_EQ(one_shot_jobs(records, "444444", 50), "");
}

// A command as long as a line may be (4,095 characters) is shown whole, and so is
// the line of a one-shot job.
TEST(StatusTable, LongCommandsAreShownWhole) {
  ScratchDir dir;
  const std::string command = "echo " + std::string(4000, 'x') + " end";
  write_file(dir.file("TAVO2.DAT"), "0 1 * * * " + command + "\n");
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  Zone zone(berlin_2026);
  const std::string table = status_table(schedule, zone, {}, utc_seconds(2026, 10, 24, 10, 0));
  EXPECT_NE(table.find("  " + command + "\n1 entry, 0 failed last time\n"), std::string::npos)
      << table.substr(0, 300);

  const std::string line = "10.24.126 01:00 os2 bg wind " + command;
  int bad = 0;
  const std::vector<RunRecord> records =
      parse_runs("{\"event\":\"start\",\"line\":1,\"entry\":\"" + line +
                     "\",\"kind\":\"at\",\"id\":\"111111\",\"due\":\"2026-10-24T01:00:00+02:00\","
                     "\"time\":\"2026-10-24T01:00:00.500+02:00\",\"late_s\":0.5,\"pid\":10}\n",
                 &bad);
  ASSERT_EQ(bad, 0);
  EXPECT_TRUE(one_shot_jobs(records, "111111", 50).ends_with("  " + line + "\n"));
}

// A line whose day fields either allow a day (cron's form) is not due on a day
// that neither allows, and --why names both; the other fields of lines in cron's
// form as they are written or as a shortcut stands for them.
TEST(WhyDays, EitherDayFieldWouldDo) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"),
             "0 0 1,15 * mon echo either\n"   // 1
             "1-5/2\t3\t*\t* *\techo tabs\n"  // 2
             "@weekly echo weekly\n"          // 3
             "@reboot echo boot\n");          // 4
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  Zone zone(berlin_2026);
  EXPECT_NE(why(schedule, {}, zone, nullptr, 1, {2026, 1, 12, 0, 0}, utc_seconds(2026, 1, 13, 0, 0))
                .find("Line 1 was due at Mon 2026-01-12 00:00"),
            std::string::npos);
  // Each field as written, also between tabs, or as the shortcut stands for it;
  // an @reboot entry has no minute.
  const struct {
    int line;
    CivilMinute at;
    const char* answer;
  } cases[] = {
      {1,
       {2026, 1, 6, 0, 0},
       "Line 1 is not due on Tue 2026-01-06 00:00: its day of the month field (1,15) does not "
       "allow 6, nor its day of the week field (mon) 2 (either would do). Its next start from "
       "then: Mon 2026-01-12 00:00.\n"},
      {2,
       {2026, 1, 6, 3, 2},
       "Line 2 is not due on Tue 2026-01-06 03:02: its minute field (1-5/2) does not allow 2. Its "
       "next start from then: Tue 2026-01-06 03:03.\n"},
      {2,
       {2026, 1, 6, 4, 1},
       "Line 2 is not due on Tue 2026-01-06 04:01: its hour field (3) does not allow 4. Its next "
       "start from then: Wed 2026-01-07 03:01.\n"},
      {3,
       {2026, 1, 6, 0, 0},
       "Line 3 is not due on Tue 2026-01-06 00:00: its day of the week field (0) does not allow "
       "2. Its next start from then: Sun 2026-01-11 00:00.\n"},
      {4,
       {2026, 1, 6, 0, 0},
       "Line 4 is an @reboot entry: it starts once, at the daemon's first start after the "
       "machine starts, and at no minute of the clock.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(why(schedule, {}, zone, nullptr, c.line, c.at, utc_seconds(2026, 1, 7, 0, 0)),
              c.answer);
  }
}

// An entry with a fixed minute and hour due in several minutes that the change to
// summer time skips is made up once, for the first of them.
TEST(WhySpring, MadeUpOnceForTheFirstSkippedMinute) {
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), "0,30 2 * * * OS2 BG WIND twice\n");
  Schedule schedule;
  std::string error;
  ASSERT_TRUE(read_schedule_file(dir.file("TAVO2.DAT"), &schedule, &error)) << error;
  Zone zone(berlin_2026);
  EXPECT_EQ(
      why(schedule, {}, zone, nullptr, 1, {2026, 3, 29, 2, 30}, utc_seconds(2026, 3, 30, 0, 0)),
      "Sun 2026-03-29 02:30 does not exist: the clock skipped it (daylight saving time "
      "begins). Line 1 is made up once for the skipped time, for Sun 2026-03-29 02:00, at "
      "Sun 2026-03-29 03:00.\n");
}

}  // namespace
}  // namespace tavo2::check
