#include "daemon/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon/jobs.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;

class LogTest : public testing::Test {
 protected:
  void SetUp() override { drop_waiting_messages(); }
  void TearDown() override {
    drop_waiting_messages();
    logname.clear();
  }
  // The standby list as one text, oldest message first.
  static std::string waiting() {
    std::string all;
    for (MSGSTANDBY* m = stdbyHead; m != nullptr; m = m->next) all += std::string(m->message) + "|";
    return all;
  }
  ScratchDir dir_;
};

TEST_F(LogTest, LoggingOffWritesAndKeepsNothing) {
  logname.clear();
  for (int i = 0; i < 10; ++i) log("message %d\n", i);
  flushlog();
  EXPECT_EQ(stdbyHead, nullptr);
  EXPECT_FALSE(log_waiting());
}

TEST_F(LogTest, WritesMessagesAsTheyAre) {
  logname = dir_.file("TAVO2.LOG");
  log("one ");
  log("two %d\n", 2);
  EXPECT_EQ(read_file(logname), "one two 2\n");
}

TEST_F(LogTest, UnavailableFileKeepsMessagesCutTo80AndWritesThemFirstLater) {
  // A directory in the log file's place makes every open fail.
  logname = dir_.file("TAVO2.LOG");
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  const std::string long_text(100, 'x');
  log("first\n");
  log("%s\n", long_text.c_str());
  log("third\n");
  EXPECT_EQ(waiting(), "first\n|" + std::string(80, 'x') + "|third\n|");

  flushlog();  // still unavailable: the list stays
  EXPECT_EQ(waiting(), "first\n|" + std::string(80, 'x') + "|third\n|");

  ASSERT_EQ(rmdir(logname.c_str()), 0);
  log("fourth %s\n", long_text.c_str());
  EXPECT_EQ(read_file(logname),
            "first\n" + std::string(80, 'x') + "third\nfourth " + long_text + "\n");
  EXPECT_EQ(stdbyHead, nullptr);
}

TEST_F(LogTest, FlushlogWritesWaitingMessagesOnceTheFileOpens) {
  logname = dir_.file("TAVO2.LOG");
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  log("a\n");
  log("b\n");
  ASSERT_EQ(rmdir(logname.c_str()), 0);
  flushlog();
  EXPECT_EQ(read_file(logname), "a\nb\n");
  EXPECT_FALSE(log_waiting());
}

TEST_F(LogTest, StandbyListIsBounded) {
  logname = dir_.file("TAVO2.LOG");
  ASSERT_EQ(mkdir(logname.c_str(), 0700), 0);
  for (int i = 0; i < kMaxStandby + 10; ++i) log("m%d\n", i);
  int count = 0;
  for (MSGSTANDBY* m = stdbyHead; m != nullptr; m = m->next) ++count;
  EXPECT_EQ(count, kMaxStandby);
  EXPECT_STREQ(thisStdby->message, ("m" + std::to_string(kMaxStandby - 1) + "\n").c_str());
  // Once the file opens again, the list takes messages anew.
  ASSERT_EQ(rmdir(logname.c_str()), 0);
  log("after\n");
  EXPECT_NE(read_file(logname).find("after\n"), std::string::npos);
}

TEST_F(LogTest, LongMessageIsCutTo299Characters) {
  logname = dir_.file("TAVO2.LOG");
  log("%s", std::string(500, 'y').c_str());
  EXPECT_EQ(read_file(logname), std::string(299, 'y'));
}

TEST(DateForms, StampAndClockLine) {
  DATETIME sunday{};
  sunday.weekday = 0;
  sunday.month = 12;
  sunday.day = 1;
  sunday.year = 2024;
  EXPECT_EQ(date_stamp(sunday), "Sun 12.01.2024 @ 00:00");
  EXPECT_EQ(capture_stdout([&] { print_clock_line(sunday); }), "Sun 12.01.2024 00:00\r");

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
  total_PM = c.pm;
  total_OS2 = c.os2;
  total_VDM = c.vdm;
  logname = dir_.file("TAVO2.LOG");
  console_utf8 = true;
  EXPECT_EQ(capture_stdout(display_queue), c.console);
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

struct BoxCase {
  ConsoleMode mode;
  bool utf8;
  const char* out;
};

class BoxTest : public testing::TestWithParam<BoxCase> {
 protected:
  void TearDown() override {
    console_mode = ConsoleMode::terminal;
    console_utf8 = true;
  }
};

TEST_P(BoxTest, BoxCharactersFollowModeAndCharacterSet) {
  console_mode = GetParam().mode;
  console_utf8 = GetParam().utf8;
  // Box characters change; other text, the é included, is untouched.
  EXPECT_EQ(capture_stdout([] { print_box("┌─┐│├┤└┘ x é\n"); }), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Consoles, BoxTest,
                         testing::Values(BoxCase{ConsoleMode::terminal, true, "┌─┐│├┤└┘ x é\n"},
                                         BoxCase{ConsoleMode::terminal, false,
                                                 "\xDA\xC4\xBF\xB3\xC3\xB4\xC0\xD9 x é\n"},
                                         BoxCase{ConsoleMode::plain, true, "┌─┐│├┤└┘ x é\n"},
                                         BoxCase{ConsoleMode::plain, false, "+-+|++++ x é\n"}));

TEST(ConsoleMode, PlainModeHasNoClockLine) {
  DATETIME now{};
  now.month = 3;
  now.day = 13;
  now.year = 2026;
  console_mode = ConsoleMode::plain;
  std::string out = capture_stdout([&] { print_clock_line(now); });
  console_mode = ConsoleMode::terminal;
  EXPECT_EQ(out, "");
}

TEST(ConsoleMode, ChosenFromSettingThenFromTheTerminal) {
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
