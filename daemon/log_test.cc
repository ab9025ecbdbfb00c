#include "daemon/log.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "daemon/jobs.h"
#include "daemon/metrics.h"
#include "daemon/runs.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;

class LogTest : public testing::Test {
 protected:
  // The standby list as one text, oldest message first.
  std::string waiting() {
    std::string all;
    for (const std::string& m : log_.waiting_messages()) all += m + "|";
    return all;
  }
  ScratchDir dir_;
  const std::string logname = dir_.file("TAVO2.LOG");
  Log log_{logname};
};

TEST_F(LogTest, LoggingOffWritesAndKeepsNothing) {
  log_.set_logname("");
  for (int i = 0; i < 10; ++i) log_.log("message %d\n", i);
  log_.flushlog();
  EXPECT_TRUE(log_.waiting_messages().empty());
  EXPECT_FALSE(log_.log_waiting());
  EXPECT_FALSE(tavo2_test::file_exists(logname));
}

TEST_F(LogTest, WritesMessagesAsTheyAre) {
  log_.log("one ");
  log_.log("two %d\n", 2);
  EXPECT_EQ(read_file(logname), "one two 2\n");
}

// Every message ends its own line however it was cut, and what is not text
// (bytes that are not UTF-8, control characters) is escaped as \xNN, as job
// output is; valid UTF-8 and line ends stay.
TEST_F(LogTest, ACutMessageKeepsItsLineEndAndBytesThatAreNoTextAreEscaped) {
  const std::string refused(kMaxLogMessage + 100, 'r');
  log_.log("Refused entry on AT pipe (x):\n           \"%s\"\n", refused.c_str());
  log_.log("next\n");
  log_.log("caf\xc3\xa9 \xff\xfe\x1b[2J end\n");
  const std::string text = read_file(logname);
  const std::string cut =
      "Refused entry on AT pipe (x):\n           \"" +
      std::string(
          kMaxLogMessage - 1 - std::string("Refused entry on AT pipe (x):\n           \"").size(),
          'r') +
      "\n";
  EXPECT_EQ(text, cut + "next\ncaf\xc3\xa9 \\xff\\xfe\\x1b[2J end\n");
}

TEST_F(LogTest, UnavailableFileKeepsMessagesCutTo80AndWritesThemFirstLater) {
  // A directory in the log file's place makes every open fail.
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  const std::string long_text(100, 'x');
  log_.log("first\n");
  log_.log("%s\n", long_text.c_str());
  log_.log("third\n");
  // A message cut short keeps its line end.
  EXPECT_EQ(waiting(), "first\n|" + std::string(79, 'x') + "\n|third\n|");

  log_.flushlog();  // still unavailable: the list stays
  EXPECT_EQ(waiting(), "first\n|" + std::string(79, 'x') + "\n|third\n|");

  ASSERT_EQ(rmdir(logname.c_str()), 0);
  log_.log("fourth %s\n", long_text.c_str());
  EXPECT_EQ(read_file(logname),
            "first\n" + std::string(79, 'x') + "\nthird\nfourth " + long_text + "\n");
  EXPECT_TRUE(log_.waiting_messages().empty());
}

// The console says once why the log is not written, and once more only when it
// fails again after it was written in between.
TEST_F(LogTest, ALogThatCannotBeWrittenSaysWhyOnce) {
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  const std::string warning = "WARNING: Cannot write the log " + logname +
                              ": it is a directory; remove " + logname + ", which belongs to uid " +
                              std::to_string(geteuid()) +
                              "; its messages wait until it can be written\n";
  EXPECT_EQ(capture_stdout([&] {
              log_.log("a\n");
              log_.log("b\n");
              log_.flushlog();
            }),
            warning);
  ASSERT_EQ(rmdir(logname.c_str()), 0);
  EXPECT_EQ(capture_stdout([&] { log_.log("c\n"); }), "");
  ASSERT_EQ(unlink(logname.c_str()), 0);
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  EXPECT_EQ(capture_stdout([&] { log_.log("d\n"); }), warning);
}

TEST_F(LogTest, FlushlogWritesWaitingMessagesOnceTheFileOpens) {
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  log_.log("a\n");
  log_.log("b\n");
  ASSERT_EQ(rmdir(logname.c_str()), 0);
  log_.flushlog();
  EXPECT_EQ(read_file(logname), "a\nb\n");
  EXPECT_FALSE(log_.log_waiting());
}

TEST_F(LogTest, StandbyListIsBounded) {
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  for (int i = 0; i < kMaxStandby + 10; ++i) log_.log("m%d\n", i);
  const std::vector<std::string> kept = log_.waiting_messages();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kMaxStandby));
  std::string last = "m";
  last += std::to_string(kMaxStandby - 1);
  EXPECT_EQ(kept.back(), last + "\n");
  // Once the file opens again, the list takes messages anew.
  ASSERT_EQ(rmdir(logname.c_str()), 0);
  log_.log("after\n");
  EXPECT_NE(read_file(logname).find("after\n"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCut) {
  log_.log("%s", std::string(kMaxLogMessage + 100, 'y').c_str());
  EXPECT_EQ(read_file(logname), std::string(kMaxLogMessage, 'y'));
}

// A line gathered in pieces around some work goes out whole when the gathering
// ends, on the console and in the log; in plain mode another thread's lines go
// before it without waiting for the work, on a terminal they wait for the line.
TEST_F(LogTest, AGatheredLineGoesOutWholeAndHoldsNobodyUpInPlainMode) {
  for (ConsoleMode mode : {ConsoleMode::plain, ConsoleMode::terminal}) {
    SCOPED_TRACE(mode == ConsoleMode::plain ? "plain" : "terminal");
    ScratchDir dir;
    FILE* console = tmpfile();
    ASSERT_NE(console, nullptr);
    Log log(dir.file("TAVO2.LOG"), console);
    log.set_console_mode(mode);
    std::future<void> other;
    {
      auto line = log.gather_line();
      log.print("Launching x  on today");
      log.log("Launching x  on today");
      log.both("...");
      other = std::async(std::launch::async, [&log] { log.write_lines("other\n"); });
      const bool done = other.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
      EXPECT_EQ(done, mode == ConsoleMode::plain);
      log.both("done!\n");
    }
    other.get();
    fflush(console);
    rewind(console);
    char text[256] = "";
    text[fread(text, 1, sizeof text - 1, console)] = '\0';
    fclose(console);
    const std::string whole = "Launching x  on today...done!\n";
    EXPECT_EQ(text, mode == ConsoleMode::plain ? "other\n" + whole : whole + "other\n");
    EXPECT_EQ(read_file(dir.file("TAVO2.LOG")),
              mode == ConsoleMode::plain ? "other\n" + whole : whole + "other\n");
  }
}

// On a terminal, a message that another thread prints while a launch line is
// being written (an ERROR of the channel's thread) neither splits the line nor
// waits for it: it goes out on the console once the line has ended. Also from a
// thread that holds a lock the line's writer is about to take.
TEST_F(LogTest, AnotherThreadsMessageDoesNotSplitALineOnATerminal) {
  ScratchDir dir;
  FILE* console = tmpfile();
  ASSERT_NE(console, nullptr);
  Log log(dir.file("TAVO2.LOG"), console);
  log.set_console_mode(ConsoleMode::terminal);
  {
    auto line = log.gather_line();
    log.both("Launching AT command x (job 1)");
    log.both("...");
    log.flush_progress();
    auto other = std::async(std::launch::async, [&log] {
      log.both("ERROR: Cannot write TAVO2.STA (No space left on device)\n");
      log.print("second\n");
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    log.both("done!\n");
  }
  // Printed while nobody holds the line: at once.
  log.print("after\n");
  fflush(console);
  rewind(console);
  char text[512] = "";
  text[fread(text, 1, sizeof text - 1, console)] = '\0';
  fclose(console);
  EXPECT_STREQ(text,
               "Launching AT command x (job 1)...done!\n"
               "ERROR: Cannot write TAVO2.STA (No space left on device)\nsecond\nafter\n");
  EXPECT_EQ(read_file(dir.file("TAVO2.LOG")),
            "ERROR: Cannot write TAVO2.STA (No space left on device)\n"
            "Launching AT command x (job 1)...done!\n");
}

// A log on a full disk (a write that comes out short, as under a file size
// limit) keeps nothing of the message and says why once; the messages wait and
// are written first once there is room again.
TEST_F(LogTest, ALogOnAFullDiskKeepsItsMessagesWaiting) {
  // The console in memory: the limit is on every file.
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* console_file = open_memstream(&buffer, &size);
  ASSERT_NE(console_file, nullptr);
  {
    Log log(logname, console_file);
    log.log("before\n");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto saved_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {read_file(logname).size() + 10, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    log.log("Launching AT command x (job 1)...done!\n");
    log.log("second\n");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
    fflush(console_file);
    EXPECT_EQ(std::string(buffer, size),
              "WARNING: Cannot write the log " + logname +
                  ": No space left on device; its messages wait until it can be written\n");
    EXPECT_EQ(read_file(logname), "before\n");
    log.flushlog();
    EXPECT_EQ(read_file(logname), "before\nLaunching AT command x (job 1)...done!\nsecond\n");
  }
  fclose(console_file);
  free(buffer);
}

// The daemon's other files on a full disk (a write that comes out short under a
// file size limit): the run records and the metrics file keep nothing partial,
// say so once, and are written again once there is room.
TEST(DaemonFilesOnAFullDisk, NothingPartialSaidOnceWrittenAgain) {
  ScratchDir dir;
  RunRecords runs(dir.file("TAVO2.RUNS"));
  Metrics metrics(dir.file("tavo2.prom"));
  JobLists jobs;
  int64_t tick_ms = 1773396420000;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  const struct {
    const char* what;
    std::string file;
    std::function<std::string()> write;
    const char* said;
  } files[] = {
      {"run records", dir.file("TAVO2.RUNS"),
       [&] { return runs.append("{\"event\":\"up\",\"pid\":1}"); },
       "WARNING: Cannot write the run records "},
      {"metrics", dir.file("tavo2.prom"), [&] { return metrics.write(jobs, tick_ms += 60000); },
       "ERROR: Cannot write the metrics file "},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(f.write(), "");
    const std::string before = read_file(f.file);
    struct rlimit limit = {8, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string first = f.write();
    const std::string second = f.write();
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(first.rfind(f.said + f.file + ": ", 0), 0u) << first;
    EXPECT_EQ(second, "");
    EXPECT_EQ(read_file(f.file), before);
    EXPECT_EQ(f.write(), "");
    EXPECT_NE(read_file(f.file), before);
  }
  signal(SIGXFSZ, saved_handler);
}

// Pieces gathered while the log cannot be opened wait one by one, as they would
// have without the gathering.
TEST_F(LogTest, GatheredPiecesWaitOneByOne) {
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  capture_stdout([&] {
    auto line = log_.gather_line();
    log_.log("Launching x");
    log_.log("...");
    log_.log("done!\n");
  });
  EXPECT_EQ(waiting(), "Launching x|...|done!\n|");
}

TEST(DateForms, StampAndClockLine) {
  DATETIME sunday{};
  sunday.weekday = 0;
  sunday.month = 12;
  sunday.day = 1;
  sunday.year = 2024;
  EXPECT_EQ(date_stamp(sunday), "Sun 12.01.2024 @ 00:00");
  Log out;
  EXPECT_EQ(capture_stdout([&] { out.print_clock_line(sunday); }), "Sun 12.01.2024 00:00\r");

  DATETIME tuesday{};
  tuesday.weekday = 2;
  tuesday.month = 3;
  tuesday.day = 5;
  tuesday.year = 2024;
  tuesday.hours = 9;
  tuesday.minutes = 7;
  EXPECT_EQ(date_stamp(tuesday), "Tue  3.05.2024 @ 09:07");
}

struct QueueCase {
  int pm, os2, vdm;
  const char* console;
  const char* log;
};

class QueueTest : public LogTest, public testing::WithParamInterface<QueueCase> {};

TEST_P(QueueTest, ConsoleBoxAndLogLines) {
  const QueueCase& c = GetParam();
  JobLists jobs;
  jobs.total_PM = c.pm;
  jobs.total_OS2 = c.os2;
  jobs.total_VDM = c.vdm;
  EXPECT_EQ(capture_stdout([&] { display_queue(log_, jobs); }), c.console);
  EXPECT_EQ(read_file(logname), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, QueueTest,
    testing::Values(QueueCase{2, 1, 0,
                              "┌─ QUEUE ────────────────────────────┐\n"
                              "│   2 Presentation Manager processes │\n"
                              "│   1 OS/2 process                   │\n"
                              "│  no VDM processes                  │\n"
                              "└────────────────────────────────────┘\n\n",
                              "Queue:\n"
                              "  2 Presentation Manager processes \n"
                              "  1 OS/2 process    \n"
                              " no VDM processes  \n"
                              "---------------------------------------------------\n"},
                    QueueCase{0, 999, 1,
                              "┌─ QUEUE ────────────────────────────┐\n"
                              "│  no Presentation Manager processes │\n"
                              "│ 999 OS/2 processes                 │\n"
                              "│   1 VDM process                    │\n"
                              "└────────────────────────────────────┘\n\n",
                              "Queue:\n"
                              " no Presentation Manager processes \n"
                              "999 OS/2 processes  \n"
                              "  1 VDM process    \n"
                              "---------------------------------------------------\n"}));

TEST(ConsoleForms, BoxCharactersFollowModeAndCharacterSet) {
  struct Case {
    ConsoleMode mode;
    bool utf8;
    const char* out;
  };
  const Case cases[] = {
      {ConsoleMode::terminal, true, "┌─┐│├┤└┘ x é\n"},
      {ConsoleMode::terminal, false, "\xDA\xC4\xBF\xB3\xC3\xB4\xC0\xD9 x é\n"},
      {ConsoleMode::plain, true, "┌─┐│├┤└┘ x é\n"},
      {ConsoleMode::plain, false, "+-+|++++ x é\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Log out;
    out.set_console_mode(c.mode);
    out.set_console_utf8(c.utf8);
    // Box characters change; other text, the é included, is untouched.
    EXPECT_EQ(capture_stdout([&] { out.print_box("┌─┐│├┤└┘ x é\n"); }), c.out);
  }
}

TEST(ConsoleForms, PlainModeHasNoClockLine) {
  DATETIME now{};
  now.month = 3;
  now.day = 13;
  now.year = 2026;
  Log out;
  out.set_console_mode(ConsoleMode::plain);
  EXPECT_EQ(capture_stdout([&] { out.print_clock_line(now); }), "");
}

TEST(ConsoleForms, ChosenFromSettingThenFromTheTerminal) {
  struct Case {
    const char* setting;
    bool tty;
    ConsoleMode mode;
    bool valid;
  };
  const Case cases[] = {
      {nullptr, true, ConsoleMode::terminal, true},
      {nullptr, false, ConsoleMode::plain, true},
      {"", true, ConsoleMode::terminal, true},
      {"", false, ConsoleMode::plain, true},
      {"terminal", false, ConsoleMode::terminal, true},
      {"plain", true, ConsoleMode::plain, true},
      // Anything else counts as unset, and is reported.
      {"Plain", true, ConsoleMode::terminal, false},
      {"journal", false, ConsoleMode::plain, false},
      {"terminal ", false, ConsoleMode::plain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting == nullptr ? "(unset)" : c.setting) + (c.tty ? " tty" : ""));
    bool valid = !c.valid;
    EXPECT_EQ(choose_console_mode(c.setting, c.tty, &valid), c.mode);
    EXPECT_EQ(valid, c.valid);
  }
}

}  // namespace
}  // namespace tavo2
