// One-shot jobs across the daemon's life: the record of the last minute handled,
// starts after downtime, exactly once across a crash, ids, removal, and what a
// submission must be to be stored. Each daemon run is a store and a scheduler on
// the same files in memory; a crash is a run dropped without its shutdown.
#include "daemon/store.h"

#include <errno.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/atrecord.h"
#include "daemon/jobid.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/tavoat.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::FakeClock;
using tavo2_test::FakeLauncher;
using tavo2_test::VirtualFileSystem;

constexpr char kDat[] = "/v/TAVO2.DAT";
constexpr char kBak[] = "/v/TAVO2.BAK";
constexpr char kSta[] = "/v/TAVO2.STA";
constexpr char kPeriodic[] = "0 4 * * * OS2 BG WIND job\n";

// Milliseconds since 1970 of 13 March 2026 (UTC) at `hours`:`minutes`:`seconds`.
int64_t march13(int hours, int minutes, int seconds = 0) {
  return tavo2_test::utc_seconds(2026, 3, 13, hours, minutes, seconds) * 1000;
}

std::string id_of(const std::string& line) {
  return job_id_text(line_job_id(line));
}

// One run of the daemon on the files `fs`, from `start_ms` on: its record read,
// its first tick taken, its schedule read.
struct DaemonRun {
  // `spare`: where the record's spare is kept (none when null); `boot`: the
  // host's boot.
  DaemonRun(VirtualFileSystem& files, int64_t start_ms, const char* spare = nullptr,
            const std::string& boot = "boot-1")
      : fs(files), clock(start_ms) {
    out = capture_stdout([&] {
      store.set_boot(boot);
      if (spare != nullptr)
        store.set_spare_record(spare);
      store.load_record();
      sched.start();
      EXPECT_EQ(store.read_schedule(), 0);
      store.report_start();
    });
  }
  // Runs passes until the clock reaches `until_ms`; returns the console.
  std::string until(int64_t until_ms) {
    std::string console = capture_stdout([&] {
      while (clock.now().utc_ms < until_ms) {
        ASSERT_EQ(sched.pass(), 0);
        sched.sleep_to_next_minute();
      }
    });
    out += console;
    return console;
  }
  // Stores `line` as a submission on the channel does; its id, or its refusal.
  std::string submit(const std::string& line) {
    Submission s;
    capture_stdout([&] { s = store.submit(line); });
    return s.stored ? job_id_text(s.id) : s.reason;
  }
  // The pending jobs as `at -L` shows them, without their line ends.
  std::vector<std::string> listed() {
    std::vector<std::string> lines;
    store.list([&lines](const AtPROCESS& proc, JobState state) {
      const std::string line = long_listing_line(proc, state);
      lines.push_back(line.substr(0, line.size() - 1));
    });
    return lines;
  }
  // A clean stop, as the daemon's shutdown makes it; returns the console.
  std::string stop() {
    std::string console = capture_stdout([&] {
      EXPECT_EQ(store.clean_AT(), 0);
      store.close_record();
    });
    out += console;
    return console;
  }
  Removal remove(const std::string& id) {
    std::string reason;
    return store.remove(parse_job_id(id), &reason);
  }

  VirtualFileSystem& fs;
  Log log;
  FakeClock clock;
  Store store{fs, log, kDat, kBak, nullptr, kSta};
  FakeLauncher launcher{log, &clock};
  std::atomic<bool> channel{true};
  Scheduler sched{store, clock, launcher, log, 0, nullptr, &channel};
  std::string out;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

using Lines = std::vector<std::string>;

// The record reads back what it wrote, lines of any kind and blanks at their ends
// included; a text that is no record is said to be none, with the line at fault.
TEST(AtRecordText, RoundTripAndRefusals) {
  AtRecord record;
  ASSERT_TRUE(at_minute_key("03.13.126", "10:07", &record.handled));
  record.starting = {"03.13.126 10:07 os2 bg wind a "};
  record.started = {"03.13.126 10:07 os2 bg wind b  ", "03.13.126 10:07 os2 bg wind b  "};
  record.removed = {"03.14.126 09:00 pm fg full- c:\\x.exe"};
  record.owed = {"03.13.126 10:06 os2 bg wind late "};
  record.boot = "0b6e7c1a-2f1e-4c55-9d59-7d1f1c0c9e21";
  const std::string text = format_record(record);
  EXPECT_NE(text.find("\nhandled 03.13.126 10:07\nboot " + record.boot + "\n"), std::string::npos)
      << text;
  AtRecord back;
  std::string problem;
  ASSERT_TRUE(parse_record(text, &back, &problem)) << problem;
  EXPECT_EQ(back, record);
  // A record of an older daemon names no boot.
  ASSERT_TRUE(parse_record("handled 03.13.126 10:07\nstarted x\n", &back, &problem)) << problem;
  EXPECT_EQ(back.boot, "");
  const struct {
    const char* text;
    const char* problem;
  } bad[] = {
      {"", "it names no minute handled"},
      {"started 03.13.126 10:07 os2 bg wind a \n", "it names no minute handled"},
      {"handled 03.13.126 10:07\nhandled 03.13.126 10:08\n", "line 2 is not understood"},
      {"handled 3.13.126 10:07\n", "line 1 is not understood"},
      {"handled 03.13.126 10:07\nlaunched x\n", "line 2 is not understood"},
      {"handled 03.13.126 10:07\nboot a\nboot b\n", "line 3 is not understood"},
      {"handled 03.13.126 10:07\nboot \n", "line 2 is not understood"},
      {"handled 03.13.126 10:07", "line 1 has no line end"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(parse_record(c.text, &back, &problem)) << c.text;
    EXPECT_EQ(problem, c.problem) << c.text;
  }
}

// A job stored while the daemon ran, due while it was stopped, starts once at its
// restart with a note; a line written by hand for a minute already past is
// reported at each reading and never starts; periodic entries are not caught up.
TEST(OneShotLife, DueWhileStoppedStartsOnceAtTheRestart) {
  VirtualFileSystem fs;
  const std::string by_hand = "03.13.126 10:05 os2 bg wind byhand ";
  fs.create(kDat, "* * * * * OS2 BG WIND everymin\n@\n" + by_hand + "\n");
  const std::string caught = "03.13.126 10:09 os2 bg wind caught ";
  {
    DaemonRun run(fs, march13(10, 7, 20));
    // The first run has no record: the passed line is said to be passed, and why
    // it does not start.
    EXPECT_NE(run.out.find("WARNING: AT moment has passed (Fri 2026-03-13 10:05) on line 3 of "
                           "TAVO2.DAT (AT section)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("NOTE: No TAVO2.STA yet"), std::string::npos) << run.out;
    EXPECT_EQ(run.submit(caught), id_of(caught));
    run.until(march13(10, 8, 30));
    EXPECT_EQ(run.launcher.started, (Lines{"everymin", "everymin"}));
  }  // stopped at 10:08:30
  DaemonRun run(fs, march13(10, 12, 20));
  EXPECT_EQ(run.listed(),
            (Lines{id_of(by_hand) + "  Fri 2026-03-13 10:05 passed  os2 bg wind byhand",
                   id_of(caught) + "  Fri 2026-03-13 10:09  os2 bg wind caught"}));
  run.until(march13(10, 14, 30));
  EXPECT_EQ(run.launcher.started, (Lines{"everymin", "caught", "everymin", "everymin"}));
  EXPECT_NE(
      run.out.find("NOTE: AT command caught (job " + id_of(caught) +
                   ") was due Fri 2026-03-13 10:09 while the daemon was not running; started 3 "
                   "min late\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(count(run.out, "AT moment has passed (Fri 2026-03-13 10:05)"), 2);  // two readings
  EXPECT_EQ(fs.text(kDat), "* * * * * OS2 BG WIND everymin\n@\n" + by_hand + "\n");
}

// Lines written by hand whose date and time the clock never matches (no real
// moment, or not in the daemon's form) are reported at the reading and never
// start.
TEST(OneShotLife, ALineTheClockNeverMatchesIsReported) {
  VirtualFileSystem fs;
  fs.create(kDat,
            "* * * * * OS2 BG WIND everymin\n@\n13.40.126 10:08 os2 bg wind nomonth \n"
            "3.13.126 10:08 os2 bg wind noform \n");
  DaemonRun run(fs, march13(10, 7, 20));
  run.until(march13(10, 8, 30));
  EXPECT_NE(run.out.find("WARNING: AT moment does not exist (13.40.126 10:08) on line 3 of "
                         "TAVO2.DAT (AT section)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("WARNING: AT date and time not in the form MM.DD.YYY HH:MM (3.13.126 "
                         "10:08) on line 4 of TAVO2.DAT (AT section)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.launcher.started, (Lines{"everymin", "everymin"}));
}

// A line written by hand while the daemon was stopped, for the very minute its
// record says was handled last, never starts at a later restart: that minute's
// matching is over, and the line was not in the file then.
TEST(OneShotLife, AHandWrittenLineForTheRecordsOwnMinuteNeverStartsAtARestart) {
  VirtualFileSystem fs;
  fs.create(kDat, std::string(kPeriodic) + "@\n");
  {
    DaemonRun run(fs, march13(10, 7, 20));
    run.until(march13(10, 7, 40));
  }
  ASSERT_NE(fs.text(kSta).find("handled 03.13.126 10:07\n"), std::string::npos) << fs.text(kSta);
  fs.create(kDat, std::string(kPeriodic) + "@\n03.13.126 10:07 os2 bg wind own \n");
  // Restarted minutes later, it makes up the minutes after the record's, and
  // the line's minute is none of them.
  DaemonRun run(fs, march13(10, 12, 20));
  run.until(march13(10, 13, 30));
  EXPECT_EQ(run.launcher.started, Lines{}) << run.out;
}

// A twin of a line of the greatest length is refused or runs: never stored and
// then dropped by the next reading (a blank more to tell the two apart would make
// it too long to read).
TEST(OneShotLife, ATwinOfALineOfTheGreatestLengthIsRefusedOrRuns) {
  VirtualFileSystem fs;
  fs.create(kDat, std::string(kPeriodic) + "@\n");
  std::string line = "03.13.126 10:08 os2 bg wind " + std::string(200, 'c') + " ";
  line += std::string(kMaxLine - line.size(), 'a');
  ASSERT_EQ(line.size(), static_cast<std::size_t>(kMaxLine));
  DaemonRun run(fs, march13(10, 7, 20));
  ASSERT_EQ(run.submit(line), id_of(line));
  const std::string twin = run.submit(line);
  const bool stored = twin.find("refused") == std::string::npos;
  run.until(march13(10, 8, 30));
  EXPECT_EQ(run.launcher.started, Lines(stored ? 2 : 1, std::string(200, 'c'))) << twin;
}

// A daemon killed while a job starts (its files as they stand at the start), or
// after the start but before the line left the file (here the clean-up cannot
// write), does not start the job again at a restart in the same minute, nor at any
// later one. After a kill while it started, the restart says the job may not have
// run. The record holds the line until it has left the file.
TEST(OneShotLife, AJobRecordedAsStartedNeverStartsAgain) {
  VirtualFileSystem fs;
  const std::string line = "03.13.126 10:08 os2 bg wind once ";
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
  fs.fail_writes(kBak, EIO);
  VirtualFileSystem at_start;
  {
    DaemonRun run(fs, march13(10, 7, 20));
    run.launcher.before = [&](PROCESS*) { at_start = fs; };
    run.until(march13(10, 8, 40));
    EXPECT_EQ(run.launcher.started, Lines{"once"});
  }
  EXPECT_NE(at_start.text(kSta).find("starting " + line + "\n"), std::string::npos);
  EXPECT_NE(fs.text(kSta).find("started " + line + "\n"), std::string::npos);
  const std::string warning =
      "WARNING: AT command once (job " + id_of(line) +
      ", due Fri 2026-03-13 10:08) was being started when the daemon stopped; "
      "it is not started again, so it may not have run\n";
  for (VirtualFileSystem* files : {&at_start, &fs}) {
    for (int64_t restart : {march13(10, 8, 45), march13(10, 20, 5)}) {
      DaemonRun run(*files, restart);
      EXPECT_EQ(run.out.find(warning) != std::string::npos, files == &at_start) << run.out;
      EXPECT_EQ(run.listed(),
                Lines{id_of(line) + "  Fri 2026-03-13 10:08 started  os2 bg wind once"});
      run.until(run.clock.now().utc_ms + 90000);
      EXPECT_EQ(run.launcher.started, Lines{}) << restart;
    }
  }
  fs.fail_writes(kBak, 0);
  DaemonRun run(fs, march13(10, 30, 5));
  run.until(march13(10, 31, 30));
  EXPECT_EQ(run.launcher.started, Lines{});
  EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
  EXPECT_EQ(fs.text(kSta).find("\nstart"), std::string::npos) << fs.text(kSta);
}

// A job that came after its minute's matching (at now) is owed a start: a crash
// before the next tick does not lose it.
TEST(OneShotLife, ALateArrivalIsOwedAcrossACrash) {
  VirtualFileSystem fs;
  fs.create(kDat, std::string(kPeriodic) + "@\n");
  const std::string line = "03.13.126 10:08 os2 bg wind late ";
  {
    DaemonRun run(fs, march13(10, 7, 20));
    run.until(march13(10, 8, 10));
    EXPECT_EQ(run.submit(line), id_of(line));
    EXPECT_NE(fs.text(kSta).find("owed " + line + "\n"), std::string::npos);
  }
  DaemonRun run(fs, march13(10, 11, 20));
  run.until(march13(10, 12, 30));
  EXPECT_EQ(run.launcher.started, Lines{"late"});
  EXPECT_NE(
      run.out.find("NOTE: AT command late (job " + id_of(line) +
                   ") came after its minute Fri 2026-03-13 10:08 and the daemon stopped before it "
                   "started; started 3 min late\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(fs.text(kSta).find("owed"), std::string::npos);
}

// A start that fails for a passing reason (out of processes, descriptors or
// memory) is tried at each next minute, said each time, and carried across a
// restart; after kStartRetries more failures it is given up and its line leaves
// the file. Any other failure removes the line at once.
TEST(OneShotLife, APassingStartFailureIsTriedAgainForAWhile) {
  const std::string line = "03.13.126 10:08 os2 bg wind retried ";
  const std::string launching = "Launching AT command retried (job " + id_of(line) + ")...";
  struct Case {
    const char* name;
    int error;
    int failing_minutes;  // then the starts succeed
    Lines started;
    int tried_again;  // launch lines that say so
    bool given_up;
  } cases[] = {
      {"recovers", EAGAIN, 3, Lines{"retried"}, 3, false},
      {"no such program", ENOENT, 100, Lines{}, 0, false},
      {"never recovers", EMFILE, 100, Lines{}, kStartRetries, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualFileSystem fs;
    fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
    DaemonRun run(fs, march13(10, 7, 20));
    run.launcher.fail_with = c.error;
    run.until(march13(10, 8, 30) + (c.failing_minutes - 1) * int64_t{60000});
    if (c.error != ENOENT && c.failing_minutes <= kStartRetries) {  // waiting for a try
      EXPECT_EQ(run.listed(), Lines{id_of(line) + "  Fri 2026-03-13 10:08  os2 bg wind retried"});
    }
    run.launcher.fail_with = 0;
    run.until(run.clock.now().utc_ms + 20 * 60000);
    EXPECT_EQ(run.launcher.started, c.started) << run.out;
    const std::string again = launching +
                              "ERROR: DosStartSession failed: " + std::to_string(c.error) +
                              "; tried again next minute\n";
    EXPECT_EQ(count(run.out, again), static_cast<std::size_t>(c.tried_again)) << run.out;
    EXPECT_EQ(count(run.out, launching + "ERROR: DosStartSession failed: 24; given up after 11 "
                                         "tries\n"),
              c.given_up ? 1U : 0U)
        << run.out;
    EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
    EXPECT_EQ(fs.text(kSta).find(line), std::string::npos) << fs.text(kSta);
  }
}

// A job waiting for its start to be tried again is owed it after a restart.
TEST(OneShotLife, AStartToBeTriedAgainIsOwedAcrossARestart) {
  VirtualFileSystem fs;
  const std::string line = "03.13.126 10:08 os2 bg wind retried ";
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
  {
    DaemonRun run(fs, march13(10, 7, 20));
    run.launcher.fail_with = ENOMEM;
    run.until(march13(10, 8, 30));
    EXPECT_EQ(run.launcher.failed, Lines{"retried"});
  }
  EXPECT_NE(fs.text(kSta).find("owed " + line + "\n"), std::string::npos) << fs.text(kSta);
  DaemonRun run(fs, march13(10, 11, 20));
  run.until(march13(10, 12, 30));
  EXPECT_EQ(run.launcher.started, Lines{"retried"}) << run.out;
  EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
}

// Identical jobs get ids of their own; a removed job never starts, also when it
// is removed in its own minute, between the matching and its start, and after a
// restart; a started job and an unknown id cannot be removed.
TEST(OneShotLife, IdsAndRemoval) {
  VirtualFileSystem fs;
  fs.create(kDat, std::string(kPeriodic) + "@\n");
  const std::string line = "03.13.126 10:09 os2 bg wind twin ";
  DaemonRun run(fs, march13(10, 7, 20));
  const std::string ids[] = {run.submit(line), run.submit(line), run.submit(line)};
  EXPECT_EQ(ids[0], id_of(line));
  EXPECT_EQ(ids[1], id_of(line + " "));
  EXPECT_EQ(ids[2], id_of(line + "  "));
  EXPECT_EQ(fs.text(kDat),
            std::string(kPeriodic) + "@\n" + line + "\n" + line + " \n" + line + "  \n");
  EXPECT_EQ(run.listed(), (Lines{ids[0] + "  Fri 2026-03-13 10:09  os2 bg wind twin",
                                 ids[1] + "  Fri 2026-03-13 10:09  os2 bg wind twin",
                                 ids[2] + "  Fri 2026-03-13 10:09  os2 bg wind twin"}));
  EXPECT_EQ(run.remove(ids[1]), Removal::kRemoved);
  EXPECT_EQ(run.remove(ids[1]), Removal::kUnknown);
  EXPECT_EQ(run.remove("123456"), Removal::kUnknown);
  std::string shown;
  EXPECT_TRUE(run.store.show(parse_job_id(ids[2]), &shown));
  EXPECT_EQ(shown, line + "  ");
  EXPECT_FALSE(run.store.show(parse_job_id(ids[1]), &shown));

  // In their minute: the first start removes the third, which then does not start.
  Removal late_removal = Removal::kUnknown, started_removal = Removal::kUnknown;
  run.launcher.before = [&](PROCESS* proc) {
    if (job_id_of(*proc) == parse_job_id(ids[0])) {
      late_removal = run.remove(ids[2]);
      started_removal = run.remove(ids[0]);
    }
  };
  run.until(march13(10, 9, 30));
  EXPECT_EQ(late_removal, Removal::kRemoved);
  EXPECT_EQ(started_removal, Removal::kStarted);
  EXPECT_EQ(run.launcher.started, Lines{"twin"});
  EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
  EXPECT_EQ(run.listed(), Lines{});
}

// A removal is on the disk before it is answered: a crash before the clean-up
// does not bring the job back.
TEST(OneShotLife, ARemovalHoldsAcrossACrash) {
  VirtualFileSystem fs;
  const std::string line = "03.13.126 10:09 os2 bg wind gone ";
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
  {
    DaemonRun run(fs, march13(10, 7, 20));
    EXPECT_EQ(run.remove(id_of(line)), Removal::kRemoved);
    EXPECT_NE(fs.text(kSta).find("removed " + line + "\n"), std::string::npos);
  }
  DaemonRun run(fs, march13(10, 7, 40));
  EXPECT_EQ(run.listed(), Lines{});
  run.until(march13(10, 10, 30));
  EXPECT_EQ(run.launcher.started, Lines{});
  EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
  EXPECT_EQ(fs.text(kSta).find("removed"), std::string::npos);
}

// A removal that cannot be written to the record is no removal, and says why.
TEST(OneShotLife, ARemovalThatCannotBeRecordedFails) {
  VirtualFileSystem fs;
  const std::string line = "03.13.126 10:09 os2 bg wind kept ";
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
  DaemonRun run(fs, march13(10, 7, 20));
  run.until(march13(10, 7, 30));
  fs.fail_writes(kSta, ENOSPC);
  std::string reason;
  std::string console = capture_stdout(
      [&] { EXPECT_EQ(run.store.remove(parse_job_id(id_of(line)), &reason), Removal::kFailed); });
  EXPECT_EQ(reason, "cannot write TAVO2.STA: No space left on device");
  EXPECT_NE(console.find("ERROR: Cannot write TAVO2.STA (No space left on device)"),
            std::string::npos);
  fs.fail_writes(kSta, 0);
  run.until(march13(10, 9, 30));
  EXPECT_EQ(run.launcher.started, Lines{"kept"});
}

// A record that cannot be written as a job starts is said on a line of its own:
// the launch line stays whole.
TEST(OneShotLife, ARecordThatCannotBeWrittenDoesNotSplitTheLaunchLine) {
  VirtualFileSystem fs;
  const std::string line = "03.13.126 10:08 os2 bg wind whole ";
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
  DaemonRun run(fs, march13(10, 7, 20));
  run.until(march13(10, 7, 30));
  fs.fail_writes(kSta, ENOSPC);
  const std::string console = run.until(march13(10, 8, 30));
  EXPECT_EQ(run.launcher.started, Lines{"whole"});
  EXPECT_NE(console.find("ERROR: Cannot write TAVO2.STA (No space left on device)"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("Launching AT command whole (job " + id_of(line) + ")...done!\n"),
            std::string::npos)
      << console;
}

// A job accepted on the channel whose line another program's rewrite takes out
// before its minute is said, whether a reading had taken the line or not, and
// whether it waited for its minute or was owed a late start; a job still in the
// file is not.
TEST(OneShotLife, AnAcceptedJobThatAnotherProgramRemovedIsSaid) {
  const struct {
    const char* name;
    bool read_first;  // a reading takes the line before the rewrite
    const char* date_time;
  } cases[] = {
      {"read", true, "03.13.126 10:30"},
      {"unread", false, "03.13.126 10:30"},
      {"owed", false, "03.13.126 10:08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualFileSystem fs;
    fs.create(kDat, std::string(kPeriodic) + "@\n");
    DaemonRun run(fs, march13(10, 7, 20));
    run.until(march13(10, 8, 10));
    const std::string gone = std::string(c.date_time) + " os2 bg wind gone ";
    const std::string kept = "03.13.126 10:40 os2 bg wind kept ";
    ASSERT_EQ(run.submit(gone), id_of(gone));
    ASSERT_EQ(run.submit(kept), id_of(kept));
    if (c.read_first)
      run.until(march13(10, 9, 10));
    fs.create(kDat, std::string(kPeriodic) + "@\n" + kept + "\n");
    const std::string console = run.until(run.clock.now().utc_ms + 60000);
    EXPECT_NE(console.find("NOTE: AT command gone (job " + id_of(gone) + ", due " + c.date_time +
                           ") is no longer in TAVO2.DAT: another program removed its line; it "
                           "does not start\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("(job " + id_of(kept) + ", due"), std::string::npos) << console;
    EXPECT_EQ(run.listed(), Lines{id_of(kept) + "  Fri 2026-03-13 10:40  os2 bg wind kept"});
  }
}

// What is stored is what the next reading takes as an AT entry that can still
// start; anything else is answered with the reason and leaves the file alone.
TEST(OneShotLife, OnlyLinesThatCanStartAreStored) {
  VirtualFileSystem fs;
  fs.create(kDat, kPeriodic);
  DaemonRun run(fs, march13(10, 7, 20));
  run.until(march13(10, 8, 30));
  const struct {
    std::string line;
    std::string answer;
  } cases[] = {
      {"12.31.131 23:57 pm os2 wind x ", "refused: Invalid process priority (os2)"},
      {"12.25.2027 10:00 os2 bg wind x ", "refused: Date longer than 9 characters (12.25.2027)"},
      {"03.20.126 22:00 os2 bg wind", "refused: Incomplete entry, no command"},
      {"03.20.126 22:00 os2 bg wind " + std::string(4068, 'c'),
       "refused: Line longer than 4095 characters"},
      {"3.20.126 22:00 os2 bg wind x ",
       "refused: AT date and time not in the form MM.DD.YYY HH:MM (3.20.126 22:00)"},
      {"02.30.126 22:00 os2 bg wind x ", "refused: AT moment does not exist (02.30.126 22:00)"},
      {"03.13.126 10:07 os2 bg wind x ", "refused: AT moment has passed (Fri 2026-03-13 10:07)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run.submit(c.line), c.answer) << c.line;
  }
  EXPECT_EQ(fs.text(kDat), kPeriodic);
  // The minute just matched is a late arrival, and starts; a schedule without an
  // AT section gets its marker first.
  const std::string now = "03.13.126 10:08 os2 bg wind now ";
  EXPECT_EQ(run.submit(now), id_of(now));
  EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n" + now + "\n");
  run.until(march13(10, 9, 30));
  EXPECT_EQ(run.launcher.started, Lines{"now"});
}

}  // namespace
}  // namespace tavo2

namespace tavo2 {
namespace {

constexpr char kSpare[] = "/run/ch/TAVO2.STA-0123456789abcdef";

// Every write of the store fails in turn, with each error a full disk or a broken
// one gives (the door turns a short write into a failure of the whole write, as
// a full disk: ENOSPC), while a one-shot job starts and another is submitted;
// then the write succeeds again, the daemon stops cleanly and starts again. No
// job is lost or doubled, and the console says what happened.
TEST(OneShotFaults, EachFailedWriteLosesAndDoublesNothing) {
  const struct {
    const char* what;
    std::vector<const char*> failing;
    const char* said;  // on the console while it fails, before the error's text
  } writes[] = {
      {"the record", {kSta}, "ERROR: Cannot write TAVO2.STA ("},
      {"the record and its spare", {kSta, kSpare}, "ERROR: Cannot write TAVO2.STA ("},
      {"the schedule's rewrite (its new version)",
       {kBak},
       "ERROR: Cannot rewrite TAVO2.DAT; started AT entries stay in it"},
      {"the schedule's append and rewrite", {kDat}, "ERROR: Cannot rewrite TAVO2.DAT"},
      {"every file", {kDat, kBak, kSta, kSpare}, "ERROR: Cannot write TAVO2.STA ("},
  };
  const struct {
    int code;
    const char* text;
  } errors[] = {{ENOSPC, "No space left on device"},
                {EIO, "Input/output error"},
                {EROFS, "Read-only file system"}};
  for (const auto& w : writes) {
    for (const auto& e : errors) {
      SCOPED_TRACE(std::string(w.what) + ", " + e.text);
      VirtualFileSystem fs;
      const std::string due = "03.13.126 10:08 os2 bg wind due ";
      const std::string sent = "03.13.126 10:09 os2 bg wind sent ";
      fs.create(kDat, std::string(kPeriodic) + "@\n" + due + "\n");
      Lines ran;
      {
        DaemonRun run(fs, march13(10, 7, 20), kSpare);
        run.until(march13(10, 7, 30));
        for (const char* path : w.failing) fs.fail_writes(path, e.code);
        std::string console = run.until(march13(10, 8, 30));
        // A submission the file cannot take is refused, and said to be: the client
        // sends it again once it can.
        std::string answer = run.submit(sent);
        if (answer != id_of(sent)) {
          EXPECT_EQ(answer.rfind("cannot append to TAVO2.DAT: ", 0), 0u) << answer;
          for (const char* path : w.failing) fs.fail_writes(path, 0);
          answer = run.submit(sent);
        }
        EXPECT_EQ(answer, id_of(sent));
        console += run.until(march13(10, 9, 30));
        EXPECT_NE(console.find(w.said), std::string::npos) << console;
        if (std::string(w.said).ends_with("(")) {
          EXPECT_NE(console.find(w.said + std::string(e.text) + ")"), std::string::npos) << console;
        }
        for (const char* path : w.failing) fs.fail_writes(path, 0);
        console += run.until(march13(10, 10, 30));
        if (std::string(w.said).starts_with("ERROR: Cannot write TAVO2.STA")) {
          EXPECT_NE(console.find("NOTE: TAVO2.STA is up to date again\n"), std::string::npos)
              << console;
        }
        run.stop();
        ran = run.launcher.started;
      }
      EXPECT_FALSE(fs.exists(kSpare));
      DaemonRun again(fs, march13(10, 11, 20), kSpare);
      again.until(march13(10, 13, 30));
      for (const std::string& name : again.launcher.started) ran.push_back(name);
      EXPECT_EQ(ran, (Lines{"due", "sent"})) << again.out;
      EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
      EXPECT_EQ(again.out.find("NOTE: AT command"), std::string::npos) << again.out;
    }
  }
}

// A record that still cannot be written at a clean stop: with its spare, the
// restart reads the spare and starts nothing again, whether the record is
// missing, older or unusable; without one, the stop names each job that the
// record on the disk does not know as started, and the restart may start it.
TEST(OneShotFaults, ARecordThatCannotBeWrittenAtTheStop) {
  const std::string line = "03.13.126 10:08 os2 bg wind once ";
  const std::string removed = "03.13.126 10:30 os2 bg wind removed ";
  for (const char* record_then : {"missing", "older", "unusable"}) {
    SCOPED_TRACE(record_then);
    VirtualFileSystem fs;
    fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n" + removed + "\n");
    {
      DaemonRun run(fs, march13(10, 7, 20), kSpare);
      run.until(march13(10, 7, 30));
      if (std::string(record_then) == "missing")
        fs.remove(kSta);
      for (const char* path : {kSta, kDat, kBak}) fs.fail_writes(path, ENOSPC);
      run.until(march13(10, 8, 30));
      EXPECT_EQ(run.remove(id_of(removed)), Removal::kRemoved);
      const std::string console = run.stop();
      EXPECT_NE(console.find(std::string("WARNING: TAVO2.STA still cannot be written; the next "
                                         "start reads ") +
                             kSpare + " in its place"),
                std::string::npos)
          << console;
      EXPECT_EQ(run.launcher.started, Lines{"once"});
    }
    for (const char* path : {kSta, kDat, kBak}) fs.fail_writes(path, 0);
    if (std::string(record_then) == "unusable")
      fs.create(kSta, "not a record\n");
    DaemonRun again(fs, march13(10, 9, 20), kSpare);
    EXPECT_NE(again.out.find(std::string("NOTE: TAVO2.STA (") + kSta + ") " +
                             (std::string(record_then) == "missing" ? "is missing"
                              : std::string(record_then) == "older" ? "is older than its spare"
                                                                    : "cannot be used") +
                             "; its spare " + kSpare + ", written when it could not be, is read\n"),
              std::string::npos)
        << again.out;
    again.until(march13(10, 31, 30));
    EXPECT_EQ(again.launcher.started, Lines{}) << again.out;
    EXPECT_EQ(again.out.find("NOTE: AT command"), std::string::npos) << again.out;
    EXPECT_EQ(fs.text(kDat), std::string(kPeriodic) + "@\n");
    EXPECT_FALSE(fs.exists(kSpare));
  }
  // No spare: the stop names the started job and the removed one.
  VirtualFileSystem fs;
  fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n" + removed + "\n");
  DaemonRun run(fs, march13(10, 7, 20));
  run.until(march13(10, 7, 30));
  for (const char* path : {kSta, kDat, kBak}) fs.fail_writes(path, EROFS);
  run.until(march13(10, 8, 30));
  const std::string console = run.stop();
  EXPECT_NE(console.find("ERROR: TAVO2.STA cannot be written: the one-shot job \"" + line +
                         "\" has started, but the next start of the daemon does not know it and "
                         "may start it again\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(count(console, "ERROR: TAVO2.STA cannot be written"), 1) << console;
}

// A spare behind a record written after it (its removal failed) is not read, and
// goes; a spare of another record is not read.
TEST(OneShotFaults, OnlyANewerSpareOfTheSameRecordIsRead) {
  const std::string line = "03.13.126 10:08 os2 bg wind once ";
  AtRecord started;
  ASSERT_TRUE(at_minute_key("03.13.126", "10:08", &started.handled));
  started.started = {line};
  for (const bool other_record : {false, true}) {
    VirtualFileSystem fs;
    fs.create(kDat, std::string(kPeriodic) + "@\n" + line + "\n");
    const std::string header = spare_header(other_record ? "/w/TAVO2.STA" : kSta);
    fs.create(kSpare, header + format_record(started));
    AtRecord none;
    ASSERT_TRUE(at_minute_key("03.13.126", "10:07", &none.handled));
    if (!other_record)
      fs.create(kSta, format_record(none));  // written after the spare
    DaemonRun run(fs, march13(10, 7, 20), kSpare);
    run.until(march13(10, 8, 30));
    EXPECT_EQ(run.launcher.started, Lines{"once"}) << run.out;
    EXPECT_EQ(run.out.find("is read\n"), std::string::npos) << run.out;
    EXPECT_EQ(fs.exists(kSpare), other_record);
    EXPECT_EQ(count(run.out, "is no spare of"), other_record ? 1 : 0) << run.out;
  }
}

// "@reboot" entries start once per boot: at the first start of the daemon after
// the machine started, not at a restart of the daemon in the same boot. A record
// that names no boot (none yet, or an older daemon's) starts them; one that
// could not be used does not (they may have started).
TEST(RebootEntries, OncePerBootAcrossRestarts) {
  const struct {
    const char* boot;    // the host's boot at this start of the daemon
    const char* record;  // what stands as TAVO2.STA before it ("" keeps the last)
    bool starts;
  } starts[] = {
      {"boot-1", nullptr, true},                        // no record
      {"boot-1", "", false},                            // restarted in the same boot
      {"boot-1", "", false},     {"boot-2", "", true},  // the machine started again
      {"boot-2", "", false},     {"boot-3", "# an older daemon's\nhandled 03.13.126 10:06\n", true},
      {"boot-3", "", false},     {"boot-4", "not a record\n", false},
      {"", nullptr, true},  // a host without boot ids: only without a record
      {"", "", false},
  };
  VirtualFileSystem fs;
  fs.create(kDat, "@reboot echo up %input\n* * * * * OS2 BG WIND every\n@\n");
  int n = 0;
  for (const auto& c : starts) {
    SCOPED_TRACE(std::to_string(n) + ": " + c.boot);
    if (c.record == nullptr) {
      fs.remove(kSta);
    } else if (c.record[0] != '\0') {
      fs.create(kSta, c.record);
    }
    DaemonRun run(fs, march13(10, 7 + 3 * n, 20), nullptr, c.boot);
    run.until(march13(10, 9 + 3 * n, 30));
    ++n;
    // It starts before the entries of its minute.
    const std::vector<std::string>& all = run.launcher.started;
    const std::vector<std::string> first(
        all.begin(), all.begin() + std::min<std::size_t>(all.size(), c.starts ? 2 : 1));
    const std::vector<std::string> expected = c.starts
                                                  ? std::vector<std::string>{"echo up ", "every"}
                                                  : std::vector<std::string>{"every"};
    EXPECT_EQ(first, expected);
    EXPECT_EQ(std::count(run.launcher.started.begin(), run.launcher.started.end(), "echo up "),
              c.starts ? 1 : 0);
    EXPECT_EQ(count(run.out,
                    "NOTE: The machine has started since the daemon last ran: @reboot "
                    "entry of line 1\n"),
              c.starts ? 1u : 0u)
        << run.out;
    if (c.boot[0] != '\0') {
      EXPECT_NE(fs.text(kSta).find(std::string("\nboot ") + c.boot + "\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tavo2
