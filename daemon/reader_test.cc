#include "daemon/reader.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

// A record of reader_, which owns it.
using Record = const PROCESS*;

class ReaderTest : public testing::Test {
 protected:
  // Parses `line` as line 7 of the periodic (or AT) section; `*out` gets the console.
  // The counters of all parsed lines add up in reader_.lists.
  Record parse(const std::string& line, bool at = false, std::string* out = nullptr) {
    reader_.inAT = at ? 1 : 0;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    PROCESS* proc = nullptr;
    std::string printed = capture_stdout([&] { proc = parse_line(buf.data(), 7, reader_); });
    if (out != nullptr)
      *out = printed;
    return proc;
  }

  // Reads `content` as the schedule file into result_; returns the console output.
  std::string read(const std::string& content) {
    return capture_stdout([&] { result_ = process_file(content, &log_); });
  }

  // The values a time list allows, ascending; none for a field written "*" (which
  // allows every value), as `star` in PROCESS::any tells.
  static std::vector<int> values(uint64_t bits, const PROCESS* p = nullptr, uint8_t star = 0) {
    std::vector<int> v;
    if (p != nullptr && (p->any & star) != 0)
      return v;
    for (int i = 0; i < 64; ++i) {
      if (bits >> i & 1)
        v.push_back(i);
    }
    return v;
  }

  static std::vector<std::string> execs(PROCESS* head) {
    std::vector<std::string> v;
    for (PROCESS* p = head; p != nullptr; p = p->next) v.push_back(p->exec());
    return v;
  }

  ScratchDir dir_;
  const std::string logname = dir_.file("TAVO2.LOG");
  Log log_{logname};
  Reader reader_{&log_};
  ReadResult result_;
  const JobLists& counts = reader_.lists;
  PROCESS*& procHead = result_.lists.procHead;
  PROCESS*& atHead = result_.lists.atHead;
};

struct TimeFieldCase {
  const char* field;
  std::vector<int> minutes;
};

TEST_F(ReaderTest, TimeFieldForms) {
  const TimeFieldCase cases[] = {
      {"*", {}},
      {"5", {5}},
      {"+5", {5}},
      {"0", {0}},
      {"59", {59}},
      {"0,30", {0, 30}},
      {"2-4,9", {2, 3, 4, 9}},
      {"3-3", {3}},
      {"7,7", {7}},  // a set: a value written twice is allowed once
      {"0005", {5}},
      // Steps: from the star's first value, through a range, from a value on.
      {"0-30/10", {0, 10, 20, 30}},
      {"5-55/10", {5, 15, 25, 35, 45, 55}},
      {"50/3", {50, 53, 56, 59}},
      {"1,10-12/2,40/10", {1, 10, 12, 40, 50}},
  };
  for (const auto& c : cases) {
    Record p = parse(std::string(c.field) + " * * * * OS2 BG WIND cmd");
    ASSERT_NE(p, nullptr) << c.field;
    EXPECT_EQ(values(p->minutes, p, kAnyMinute), c.minutes) << c.field;
  }
  Record p = parse("0-30 * * * * OS2 BG WIND cmd");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(values(p->minutes).size(), 31u);
  EXPECT_EQ(values(p->minutes).back(), 30);
  EXPECT_EQ(p->any, kAnyHour | kAnyDay | kAnyMonth | kAnyDow);
  EXPECT_EQ(values(p->hours).size(), 24u);  // "*" allows every hour
  // Every field takes its whole range, and its list holds all of it; none is "*".
  Record q = parse("0-59 0-23 1-31 1-12 0-6 OS2 BG WIND cmd");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->any, 0);
  EXPECT_EQ(values(q->minutes).size(), 60u);
  EXPECT_EQ(values(q->hours).back(), 23);
  EXPECT_EQ(values(q->days).front(), 1);
  EXPECT_EQ(values(q->months), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(values(q->dow), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // A "*" allows the whole range, also where the day, month and weekday are all "*"
  // (as most entries have them), but for the fields written so.
  for (const char* line : {"0 9 * * * OS2 BG WIND cmd", "0 9 *  * * OS2 BG WIND cmd"}) {
    Record daily = parse(line);
    ASSERT_NE(daily, nullptr) << line;
    EXPECT_EQ(daily->any, kAnyDay | kAnyMonth | kAnyDow) << line;
    EXPECT_EQ(daily->days, q->days) << line;
    EXPECT_EQ(daily->months, q->months) << line;
    EXPECT_EQ(daily->dow, q->dow) << line;
  }
  Record weekdays = parse("0 9 * * 1-5 OS2 BG WIND cmd");
  ASSERT_NE(weekdays, nullptr);
  EXPECT_EQ(weekdays->any, kAnyDay | kAnyMonth);
  EXPECT_EQ(values(weekdays->dow), (std::vector<int>{1, 2, 3, 4, 5}));
}

// Month and weekday names in any case, alone, in lists and ranges; a weekday
// written 7 is Sunday; a field that begins with "*" is marked so, stepped or not.
TEST_F(ReaderTest, NamesStepsAndSundaySeven) {
  struct Case {
    const char* fields;
    std::vector<int> months;
    std::vector<int> dow;
    uint8_t any;
  } cases[] = {
      {"0 9 * * mon-fri", {}, {1, 2, 3, 4, 5}, kAnyDay | kAnyMonth},
      {"0 9 * JAN,jul sun", {1, 7}, {0}, kAnyDay},
      {"0 9 * Mar-MAY/2 Sat,7", {3, 5}, {0, 6}, kAnyDay},
      {"0 9 * * 5-7", {}, {0, 5, 6}, kAnyDay | kAnyMonth},
      {"0 9 * * 0-7", {}, {0, 1, 2, 3, 4, 5, 6}, kAnyDay | kAnyMonth},
      {"0 9 * */3 1/2", {1, 4, 7, 10}, {0, 1, 3, 5}, kAnyDay | kAnyMonth},
      {"*/15 */2 */10 * *", {}, {}, kAnyMinute | kAnyHour | kAnyDay | kAnyMonth | kAnyDow},
      // A weekday's step without a range runs to 7, Sunday.
      {"0 9 * * 7/2", {}, {0}, kAnyDay | kAnyMonth},
      {"0 9 * * fri/2", {}, {0, 5}, kAnyDay | kAnyMonth},
      {"0 9 * * 0/1", {}, {0, 1, 2, 3, 4, 5, 6}, kAnyDay | kAnyMonth},
  };
  for (const auto& c : cases) {
    Record p = parse(std::string(c.fields) + " OS2 BG WIND cmd");
    ASSERT_NE(p, nullptr) << c.fields;
    EXPECT_EQ(p->any, c.any) << c.fields;
    if (!c.months.empty()) {
      EXPECT_EQ(values(p->months), c.months) << c.fields;
    }
    if (!c.dow.empty()) {
      EXPECT_EQ(values(p->dow), c.dow) << c.fields;
    }
  }
  Record stepped = parse("*/15 */2 */10 * * OS2 BG WIND cmd");
  ASSERT_NE(stepped, nullptr);
  EXPECT_EQ(values(stepped->minutes), (std::vector<int>{0, 15, 30, 45}));
  EXPECT_EQ(values(stepped->hours).size(), 12u);
  EXPECT_EQ(values(stepped->days), (std::vector<int>{1, 11, 21, 31}));
}

// Every time field that could only be read as something other than it says is
// refused, with the field's name, what is wrong and the field as written.
TEST_F(ReaderTest, TimeFieldsThatWouldBeMisreadAreRefused) {
  struct Case {
    const char* fields;  // the five time fields
    const char* message;
  } cases[] = {
      {"*/0 * * * *", "Step /0 out of range 1-60 in minute field (*/0)"},
      {"*/61 * * * *", "Step /61 out of range 1-60 in minute field (*/61)"},
      {"0 */25 * * *", "Step /25 out of range 1-24 in hour field (*/25)"},
      {"5-1/2 * * * *", "Backwards range 5-1 in minute field (5-1/2)"},
      {"*/ * * * *", "Missing number in minute field (*/)"},
      {"1-5/ * * * *", "Missing number in minute field (1-5/)"},
      {"*/5x * * * *", "Unexpected character x in minute field (*/5x)"},
      {"*/5/2 * * * *", "Unexpected character / in minute field (*/5/2)"},
      {"/5 * * * *", "Unexpected character / in minute field (/5)"},
      {"0 9 * * mon-", "Missing number in day-of-week field (mon-)"},
      {"0 9 * * fri-mon", "Backwards range fri-mon in day-of-week field (fri-mon)"},
      {"0 9 * * monday", "Unknown name monday in day-of-week field (monday)"},
      {"0 9 * * xyz", "Unknown name xyz in day-of-week field (xyz)"},
      {"0 9 1 jan-dex *", "Unknown name dex in month field (jan-dex)"},
      {"0 9 jan * *", "Unknown name jan in day-of-month field (jan)"},
      {"0 9 * * 8", "Value 8 out of range 0-7 in day-of-week field (8)"},
      {"75 * * * *", "Value 75 out of range 0-59 in minute field (75)"},
      {"* 24 * * *", "Value 24 out of range 0-23 in hour field (24)"},
      {"* * 0 * *", "Value 0 out of range 1-31 in day-of-month field (0)"},
      {"* * 32 * *", "Value 32 out of range 1-31 in day-of-month field (32)"},
      {"* * * 0 *", "Value 0 out of range 1-12 in month field (0)"},
      {"* * * 1-13 *", "Value 13 out of range 1-12 in month field (1-13)"},
      {"12345 * * * *", "Value 12345 out of range 0-59 in minute field (12345)"},
      {"1-99999999999 * * * *",
       "Value 99999999999 out of range 0-59 in minute field (1-99999999999)"},
      {"0 22-2 * * *", "Backwards range 22-2 in hour field (22-2)"},
      {"10-5 * * * *", "Backwards range 10-5 in minute field (10-5)"},
      {"5, * * * *", "Missing number in minute field (5,)"},
      {"-4 * * * *", "Missing number in minute field (-4)"},
      {"3- * * * *", "Missing number in minute field (3-)"},
      {"1,,2 * * * *", "Missing number in minute field (1,,2)"},
      {"+ * * * *", "Missing number in minute field (+)"},
      {"*x * * * *", "Text after * in minute field (*x)"},
      {"*,5 * * * *", "Text after * in minute field (*,5)"},
      {"1,* * * * *", "Unexpected character * in minute field (1,*)"},
      {"5x * * * *", "Unexpected character x in minute field (5x)"},
      {"1-2-3 * * * *", "Unexpected character - in minute field (1-2-3)"},
      {"1,\t2 * * * *", "Unexpected character 0x09 in minute field (1,\t2)"},
      // A blank other than the space before a lone number is refused like any
      // other: it is no separator.
      {"\t5 * * * *", "Unexpected character 0x09 in minute field (\t5)"},
      {"5\t * * * *", "Unexpected character 0x09 in minute field (5\t)"},
      {"\t1,2 * * * *", "Unexpected character 0x09 in minute field (\t1,2)"},
      {"\t* * * * *", "Unexpected character 0x09 in minute field (\t*)"},
      {"* \v5 * * *", "Unexpected character 0x0B in hour field (\v5)"},
      {"* * \f5 * *", "Unexpected character 0x0C in day-of-month field (\f5)"},
      {"* * * \r5 *", "Unexpected character 0x0D in month field (\r5)"},
      {"* * * * \t+1", "Unexpected character 0x09 in day-of-week field (\t+1)"},
      {"0-59,0 * * * *", "Too many values in minute field (0-59,0)"},
      // Stepped values count one each: 30 and 30 fill the minute, one more is too many.
      {"0-59/2,1-59/2,5 * * * *", "Too many values in minute field (0-59/2,1-59/2,5)"},
      {"* * * 1-12/2,2-12/2,3 *", "Too many values in month field (1-12/2,2-12/2,3)"},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(c.fields) + " OS2 BG WIND cmd";
    std::string out;
    EXPECT_EQ(parse(line, false, &out), nullptr) << line;
    EXPECT_EQ(out, std::string("ERROR: ") + c.message + " on line 7 of TAVO2.DAT\n") << line;
    EXPECT_EQ(reader_.t2errno, ParseError::kRefused);
  }
  EXPECT_EQ(counts.total_OS2, 0);

  // A refused line is skipped with its comment; the rest of the file is read.
  std::remove(logname.c_str());
  std::string out = read("#$ lost\n0 9 * * mon- OS2 BG WIND a\n0 9 * * 1 OS2 BG WIND b\n");
  EXPECT_EQ(out, "ERROR: Missing number in day-of-week field (mon-) on line 2 of TAVO2.DAT\n");
  EXPECT_EQ(read_file(logname), out);
  EXPECT_EQ(result_.problems, std::vector<std::string>{out});
  EXPECT_EQ(execs(procHead), (std::vector<std::string>{"b"}));
  EXPECT_STREQ(procHead->comment(), "");
}

TEST_F(ReaderTest, TypePriorityVisualIgnoreCaseAndMinimizedMarker) {
  Record p = parse("* * * * * pm bg Full- c");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, kTypePM);
  EXPECT_EQ(p->priority, 1);
  EXPECT_EQ(p->visual, 1);
  EXPECT_EQ(p->minimized, 1);
  Record q = parse("* * * * * Vdm fg wind-xyz c");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->type, kTypeVDM);
  EXPECT_EQ(q->priority, 0);
  EXPECT_EQ(q->visual, 0);
  EXPECT_EQ(q->minimized, 1);
  EXPECT_EQ(counts.total_PM, 1);
  EXPECT_EQ(counts.total_VDM, 1);
  EXPECT_EQ(q->as_child, 0);
}

// The session words are read alike wherever their line stands: in the middle of
// a file (read a word at a time), as its last line (whose words end too near the
// text's end for that) and alone. Only letters change case: a control character
// whose case bit would make it a digit is no digit.
TEST_F(ReaderTest, SessionWordsAreReadAlikeWhereverTheyStand) {
  struct {
    const char* words;
    int16_t type;  // -1: refused
  } cases[] = {
      {"os2 BG wInD", kTypeOS2}, {"Pm fG FULL-", kTypePM}, {"vDM bg wind", kTypeVDM},
      {"OS\x12 BG WIND", -1},    {"OS2 BG WIN\x04", -1},   {"OS2 BG W", -1},
  };
  const std::string filler = "# " + std::string(80, '-') + "\n";
  for (const auto& c : cases) {
    const std::string line = std::string("* * * * * ") + c.words + " p";
    read(line + "\n" + filler + filler);
    const PROCESS* first = procHead;
    JobLists first_lists = std::move(result_.lists);
    read(filler + line);
    const PROCESS* last = procHead;
    JobLists last_lists = std::move(result_.lists);
    const PROCESS* alone = parse(line);
    for (const PROCESS* p : {first, last, alone}) {
      if (c.type < 0) {
        EXPECT_EQ(p, nullptr) << c.words;
        continue;
      }
      ASSERT_NE(p, nullptr) << c.words;
      EXPECT_EQ(p->type, c.type) << c.words;
      EXPECT_STREQ(p->exec(), "p") << c.words;
    }
  }
}

// Each line's session words are its own, also where the lines before it have the
// same words, or words that differ only in case, in their blanks or in a
// marker, or a refused word; in both sections.
TEST_F(ReaderTest, EachLineHasItsOwnSessionWords) {
  struct {
    const char* words;
    int16_t type;  // -1: refused
    int16_t priority, visual, minimized;
  } lines[] = {
      {"OS2 BG WIND", kTypeOS2, 1, 0, 0},  {"OS2 BG WIND", kTypeOS2, 1, 0, 0},
      {"OS2 BG WIND-", kTypeOS2, 1, 0, 1}, {"OS2 BG WIND", kTypeOS2, 1, 0, 0},
      {"OS2 FG WIND", kTypeOS2, 0, 0, 0},  {"os2 fg wind", kTypeOS2, 0, 0, 0},
      {"OS2 BG WINX", -1, 0, 0, 0},        {"OS2 BG WIND", kTypeOS2, 1, 0, 0},
      {"PM  BG FULL", kTypePM, 1, 1, 0},   {"PM BG FULL", kTypePM, 1, 1, 0},
      {"VDM FG FULL-", kTypeVDM, 0, 1, 1}, {"VDM FG FULL-", kTypeVDM, 0, 1, 1},
      {"VDM FG FULLY", -1, 0, 0, 0},       {"PM FG WIND", kTypePM, 0, 0, 0},
  };
  for (const char* times : {"* * * * * ", "01.01.127 10:00 "}) {
    std::string text = times[0] == '*' ? "" : "@\n";
    for (const auto& l : lines) text += std::string(times) + l.words + " prog a\n";
    read(text);
    const PROCESS* p = times[0] == '*' ? procHead : atHead;
    for (const auto& l : lines) {
      if (l.type < 0)
        continue;
      ASSERT_NE(p, nullptr) << l.words;
      EXPECT_EQ(p->type, l.type) << l.words;
      EXPECT_EQ(p->priority, l.priority) << l.words;
      EXPECT_EQ(p->visual, l.visual) << l.words;
      EXPECT_EQ(p->minimized, l.minimized) << l.words;
      p = p->next;
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(result_.problems.size(), 2u) << times;
  }
}

TEST_F(ReaderTest, InvalidFieldsNameFieldAndLineInBothSections) {
  struct Case {
    const char* line;
    bool at;
    const char* message;
  } cases[] = {
      {"* * * * * OS3 BG WIND c", false,
       "ERROR: Invalid process type (OS3) on line 7 of TAVO2.DAT\n"},
      {"* * * * * OS2 XG WIND c", false,
       "ERROR: Invalid process priority (XG) on line 7 of TAVO2.DAT\n"},
      {"* * * * * OS2 BG FULLX c", false,
       "ERROR: Invalid process visual (FULLX) on line 7 of TAVO2.DAT\n"},
      {"* * * * * OS2 BG XXXX- c", false,
       "ERROR: Invalid process visual (XXXX) on line 7 of TAVO2.DAT\n"},
      {"01.01.126 10:00 os3 bg wind c", true,
       "ERROR: Invalid process type (os3) on line 7 of TAVO2.DAT (AT section)\n"},
      {"01.01.126 10:00 os2 b wind c", true,
       "ERROR: Invalid process priority (b) on line 7 of TAVO2.DAT (AT section)\n"},
      {"01.01.126 10:00 os2 bg win c", true,
       "ERROR: Invalid process visual (win) on line 7 of TAVO2.DAT (AT section)\n"},
      // A tab joins two fields into one.
      {"* * * * * OS2\tBG WIND c", false,
       "ERROR: Invalid process type (OS2\tBG) on line 7 of TAVO2.DAT\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(parse(c.line, c.at, &out), nullptr) << c.line;
    EXPECT_EQ(out, c.message);
    EXPECT_EQ(read_file(logname), c.message);
    std::remove(logname.c_str());
  }
  // A type counted before a later field failed is taken back.
  EXPECT_EQ(counts.total_PM + counts.total_OS2 + counts.total_VDM, 0);
}

TEST_F(ReaderTest, FieldsBeyondTheRecordAreRejectedNeverCut) {
  struct Case {
    std::string line;
    bool at;
    std::string message;
  } cases[] = {
      {"01.01.1260 10:00 os2 bg wind c", true,
       "ERROR: Date longer than 9 characters (01.01.1260) on line 7 of TAVO2.DAT (AT section)\n"},
      {"01.01.126 10:00:0 os2 bg wind c", true,
       "ERROR: Time longer than 6 characters (10:00:0) on line 7 of TAVO2.DAT (AT section)\n"},
      {"* * * * * OS2 BG WIND", false,
       "ERROR: Incomplete entry, no command on line 7 of TAVO2.DAT\n"},
      {"01.01.126 10:00 os2 bg wind", true,
       "ERROR: Incomplete entry, no command on line 7 of TAVO2.DAT (AT section)\n"},
      {"   ", false, "ERROR: Incomplete entry, no command on line 7 of TAVO2.DAT\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(parse(c.line, c.at, &out), nullptr) << c.line;
    EXPECT_EQ(out, c.message);
  }
  EXPECT_EQ(counts.total_PM + counts.total_OS2 + counts.total_VDM, 0);
  // A command, its directory and its arguments are bounded by the line alone: a
  // line of the longest length is taken whole, whatever its parts hold.
  const std::string dir = "\\" + std::string(1000, 'd');
  const std::string program = std::string(1000, 'p');
  std::string args = std::string(1000, 'a') + " " + std::string(1000, 'b') + "  x";
  std::string line = "* * * * * OS2 BG WIND " + dir + "\\" + program + " " + args;
  line += std::string(kMaxLine - line.size(), 'y');
  ASSERT_EQ(line.size(), static_cast<std::size_t>(kMaxLine));
  Record p = parse(line);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->path(), std::string(""));  // no such file: run by name
  EXPECT_EQ(p->exec(), program);
  EXPECT_EQ(std::string(p->opts), std::string(1000, 'a') + " " + std::string(1000, 'b') + " x" +
                                      std::string(kMaxLine - line.find("  x") - 3, 'y'));
  EXPECT_EQ(std::string(p->origline), line);
  Record q = parse("12.31.199 23:59x os2 bg wind c", true);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(at_entry(*q).date, "12.31.199");
  EXPECT_STREQ(at_entry(*q).time, "23:59x");
}

TEST_F(ReaderTest, CommandSplit) {
  // Files that exist, named through drive C (the host's root) and relative to the
  // test's directory.
  ScratchDir tools;
  write_file(tools.file("BACKUP.CMD"), "");
  write_file(tools.file("report.exe"), "");
  std::string os2_dir = tools.path();
  for (char& c : os2_dir) c = c == '/' ? '\\' : c;
  struct Case {
    std::string command;
    int drive;
    std::string path, exec;
    int cmdfile;
  } cases[] = {
      {"C:" + os2_dir + "\\BACKUP.CMD", 2, os2_dir, "BACKUP.CMD", 1},
      {"c:" + os2_dir + "\\report.exe", 2, os2_dir, "report.exe", 0},
      {"C:\\GONE\\X.EXE", -1, "", "X.EXE", 1},
      {"dir", -1, "", "dir", 1},
      {"/bin/sh", -1, "", "/bin/sh", 0},
      {"\\bin\\sh", -1, "\\bin", "sh", 0},
      {"C:\\bin", 2, "\\", "bin", 0},
      {"bin\\sh", -1, "", "bin\\sh", 1},  // not found relative to the test's directory
  };
  for (const auto& c : cases) {
    Record p = parse("* * * * * OS2 BG WIND " + c.command + "   a  b");
    ASSERT_NE(p, nullptr) << c.command;
    EXPECT_EQ(p->drive, c.drive) << c.command;
    EXPECT_EQ(p->path(), c.path) << c.command;
    EXPECT_EQ(p->exec(), c.exec) << c.command;
    EXPECT_EQ(p->cmdfile, c.cmdfile) << c.command;
    EXPECT_STREQ(p->opts, "a b");
  }
  // Only the text after the first point decides: a.b.cmd is no command file.
  write_file(tools.file("a.b.cmd"), "");
  Record p = parse("* * * * * OS2 BG WIND " + tools.file("a.b.cmd"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->cmdfile, 0);
  EXPECT_STREQ(p->opts, "");
}

// Lines that cron reads otherwise are read as before, with a warning that says
// how they are read here; the near misses get none.
// A periodic line whose sixth field is no type word is in cron's form: blanks or
// tabs separate its fields, and its whole command part is a shell command up to
// the first "%" not escaped, the rest its standard input.
TEST_F(ReaderTest, LinesInCronsForm) {
  struct Case {
    const char* line;
    const char* command;
    const char* input;
  } cases[] = {
      {"30 2 * * 1-5 /home/me/bin/backup.sh --full", "/home/me/bin/backup.sh --full", ""},
      {"0\t9\t*\t*\t*\tdate  >>  /tmp/x", "date  >>  /tmp/x", ""},
      {"*/12 * * * *  \t test -x /usr/sbin/a && a --quiet  ", "test -x /usr/sbin/a && a --quiet  ",
       ""},
      {"0 0 * * * mail -s hi root%line one%line two", "mail -s hi root", "line one\nline two\n"},
      {"0 0 * * * date +\\%Y\\%m%a \\% b%", "date +%Y%m", "a % b\n"},
      {"0 0 * * * printf x%%", "printf x", "\n"},
      // As Debian's cron reads them: in the command a backslash escapes the next
      // character, so an escaped backslash escapes no %; in the input each \%
      // is a %.
      {"0 0 * * * cat > f #\\\\%stdin text", "cat > f #\\\\", "stdin text\n"},
      {"0 0 * * * echo 'q\\\\\\%r'", "echo 'q\\\\%r'", ""},
      {"0 0 * * * cat%a\\\\\\%b\\\\\\\\%c\\", "cat", "a\\\\%b\\\\\\%c\\\n"},
      // Not a type word, nor are the next two a priority and a visual word.
      {"0 0 * * * os2job", "os2job", ""},
      {"0 0 * * * OS3 BG job", "OS3 BG job", ""},
  };
  for (const auto& c : cases) {
    Record p = parse(c.line);
    ASSERT_NE(p, nullptr) << c.line;
    EXPECT_EQ(p->cron, 1u) << c.line;
    EXPECT_STREQ(p->exec(), c.command) << c.line;
    EXPECT_STREQ(p->opts, c.input) << c.line;
    EXPECT_STREQ(p->path(), "") << c.line;
    EXPECT_EQ(p->type, kTypeOS2);
    EXPECT_EQ(p->priority, 1u);
    EXPECT_EQ(p->visual, 0u);
  }
  // Tabs separate the time fields too.
  Record tabs = parse("0\t9\t*\t*\tmon-fri\tdate");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(values(tabs->dow), (std::vector<int>{1, 2, 3, 4, 5}));
  // A line in tavo2's form keeps its meaning.
  Record seed = parse("0 0 * * * OS2 BG WIND job arg");
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->cron, 0u);
  EXPECT_STREQ(seed->opts, "arg");

  // A mistyped type word (the next two are session words), a tab in a line of
  // tavo2's form and a command that is only input are refused as before.
  struct Refused {
    const char* line;
    const char* message;
  } refused[] = {
      {"0 0 * * * XX BG WIND job", "Invalid process type (XX)"},
      {"0 0 * * * OS/2 fg full- job", "Invalid process type (OS/2)"},
      {"5\t* * * * OS2 BG WIND job", "Unexpected character 0x09 in minute field (5\t*)"},
      {"0 0 * * * %only input", "Incomplete entry, no command"},
      {"0 0 * * mon- job", "Missing number in day-of-week field (mon-)"},
      {"*/0 * * * * job", "Step /0 out of range 1-60 in minute field (*/0)"},
  };
  for (const auto& r : refused) {
    std::string out;
    EXPECT_EQ(parse(r.line, false, &out), nullptr) << r.line;
    EXPECT_EQ(out, std::string("ERROR: ") + r.message + " on line 7 of TAVO2.DAT\n") << r.line;
  }
  // No warning for a line in cron's form with both day fields restricted: it
  // starts on days that match either, as cron's does.
  EXPECT_EQ(read("0 0 1,15 * 1 job\n"), "");
  EXPECT_TRUE(result_.warnings.empty());
}

// Cron's shortcuts followed by a command are periodic entries in cron's form, in
// either section; without a command the line stays the marker. "@reboot" allows
// no minute: it starts after a boot.
TEST_F(ReaderTest, ShortcutsAreEntriesAndOtherAtLinesTheMarker) {
  const std::string out = read(
      "@hourly date\n"                        // 1
      "@DAILY\tbackup --full %x\n"            // 2
      "@midnight  a\n"                        // 3
      "@weekly b\n"                           // 4
      "@monthly c\n"                          // 5
      "@yearly d\n"                           // 6
      "@annually e\n"                         // 7
      "@Reboot\tf %in\n"                      // 8
      "@\n"                                   // 9: the marker
      "06.25.124 22:00 OS2 BG WIND at-job\n"  // 10
      "@daily g\n");                          // 11: periodic in the AT section
  EXPECT_EQ(out, "");
  EXPECT_TRUE(result_.section_marker);
  EXPECT_EQ(execs(procHead), (std::vector<std::string>{"date", "backup --full ", "a", "b", "c", "d",
                                                       "e", "f ", "g"}));
  EXPECT_EQ(execs(atHead), (std::vector<std::string>{"at-job"}));
  struct Want {
    std::vector<int> minutes, hours, days, months, dow;
  };
  const Want want[] = {
      {{0}, {}, {}, {}, {}},    {{0}, {0}, {}, {}, {}},  {{0}, {0}, {}, {}, {}},
      {{0}, {0}, {}, {}, {0}},  {{0}, {0}, {1}, {}, {}}, {{0}, {0}, {1}, {1}, {}},
      {{0}, {0}, {1}, {1}, {}}, {{}, {}, {}, {}, {}},    {{0}, {0}, {}, {}, {}},
  };
  int i = 0;
  for (PROCESS* p = procHead; p != nullptr; p = p->next, ++i) {
    EXPECT_EQ(p->cron, 1u) << p->line;
    EXPECT_EQ(p->reboot, p->line == 8 ? 1u : 0u) << p->line;
    EXPECT_EQ(values(p->minutes, p, kAnyMinute), want[i].minutes) << p->line;
    EXPECT_EQ(values(p->hours, p, kAnyHour), want[i].hours) << p->line;
    EXPECT_EQ(values(p->days, p, kAnyDay), want[i].days) << p->line;
    EXPECT_EQ(values(p->months, p, kAnyMonth), want[i].months) << p->line;
    EXPECT_EQ(values(p->dow, p, kAnyDow), want[i].dow) << p->line;
    if (p->reboot != 0) {
      // no minute at all, not every minute
      EXPECT_EQ(p->any, 0u);
      EXPECT_EQ(p->minutes | p->hours | p->days | p->months | p->dow, 0u);
      EXPECT_STREQ(p->opts, "in\n");
    }
  }
  EXPECT_EQ(procHead->next->opts, std::string("x\n"));
  EXPECT_FALSE(is_section_marker("@reboot f"));
  EXPECT_TRUE(is_section_marker("@reboot"));
  EXPECT_TRUE(is_section_marker("@daily"));
  EXPECT_FALSE(is_section_marker("@daily g"));
}

// Environment lines in cron's forms set variables for the lines in cron's form
// below them; a line without a name before its "=" is refused.
TEST_F(ReaderTest, EnvironmentLines) {
  struct Case {
    const char* line;
    const char* setting;  // empty: not an environment line
  } cases[] = {
      {"PATH=/usr/local/bin:/usr/bin:/bin", "PATH=/usr/local/bin:/usr/bin:/bin"},
      {"  MAILTO = ops@example.org  ", "MAILTO=ops@example.org"},
      {"MAILTO=\"\"", "MAILTO="},
      {"'MAILFROM' = 'cron <c@x>'", "MAILFROM=cron <c@x>"},
      {"A=\" b = c \"", "A= b = c "},
      {"EMPTY=", "EMPTY="},
      {"X=1 2 3", "X=1 2 3"},
      {"X='1' 2", ""},  // text after the quotes
      {"X='1", ""},     // quote not closed
      {"0 0 * * * A=b cmd", ""},
      {"* * * * * OS2 BG WIND a=b", ""},
      {"=value", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_setting(c.line), c.setting) << c.line;

  const std::string out = read(
      "SHELL=/bin/bash\n"                // 1
      "PATH = /usr/bin\n"                // 2
      "0 0 * * * first\n"                // 3
      " = no name\n"                     // 4
      "PATH=/bin\n"                      // 5
      "@daily second\n"                  // 6
      "0 1 * * * OS2 BG WIND third\n"    // 7
      "MAILTO=ops@example.org\n"         // 8
      "0 2 * * * OS2 BG WIND third\n"    // 9
      "#$ named\n"                       // 10
      "0 3 * * * OS2 BG WIND third\n");  // 11
  EXPECT_EQ(out, "ERROR: Environment line without a name on line 4 of TAVO2.DAT\n");
  ASSERT_EQ(execs(procHead),
            (std::vector<std::string>{"first", "second", "third", "third", "third"}));
  auto env_of = [](const PROCESS* p) {
    std::vector<std::string> v;
    for (const char* const* e = p->texts->env; e != nullptr && *e != nullptr; ++e) v.push_back(*e);
    return v;
  };
  EXPECT_EQ(env_of(procHead), (std::vector<std::string>{"SHELL=/bin/bash", "PATH=/usr/bin"}));
  EXPECT_EQ(env_of(procHead->next), (std::vector<std::string>{"SHELL=/bin/bash", "PATH=/bin"}));
  EXPECT_TRUE(env_of(procHead->next->next).empty());  // tavo2's form: the daemon's environment
  // Below MAILTO, tavo2's form gets the variables that say whom its ends are
  // told, and those alone; the same command above keeps none, a comment keeps them.
  const PROCESS* ninth = procHead->next->next->next;
  EXPECT_EQ(env_of(ninth), (std::vector<std::string>{"MAILTO=ops@example.org"}));
  EXPECT_EQ(env_of(ninth->next), (std::vector<std::string>{"MAILTO=ops@example.org"}));
  EXPECT_STREQ(ninth->next->comment(), "named\n");

  // One-shot entries get the variables in force where the marker stands; those
  // set after it are for the lines in cron's form only, but whom a job's ends are
  // told.
  read(
      "A=1\n"
      "0 0 * * * OS2 BG WIND p\n"
      "A=2\n"
      "B=3\n"
      "@\n"
      "B=4\n"
      "MAILTO=at@example.org\n"
      "06.25.124 22:00 OS2 BG WIND one\n"
      "#$ with a comment\n"
      "06.25.124 22:01 OS2 BG WIND p\n"
      "@daily later\n");
  ASSERT_EQ(execs(atHead), (std::vector<std::string>{"one", "p"}));
  const std::vector<std::string> at_env = {"A=2", "B=3", "MAILTO=at@example.org"};
  EXPECT_EQ(env_of(atHead), at_env);
  EXPECT_EQ(env_of(atHead->next), at_env);
  EXPECT_STREQ(atHead->next->comment(), "with a comment\n");
  EXPECT_TRUE(env_of(procHead).empty());  // the same command field, periodic
  EXPECT_EQ(env_of(procHead->next),
            (std::vector<std::string>{"A=2", "B=4", "MAILTO=at@example.org"}));
  // Without environment lines above the marker, the daemon's environment alone.
  read("@\n06.25.124 22:00 OS2 BG WIND one\nB=4\n");
  EXPECT_TRUE(env_of(atHead).empty());
}

TEST_F(ReaderTest, CronHabitsAreWarnedAbout) {
  std::string out = read(
      "0 0 1,15 * 1 OS2 BG WIND both\n"       // 1: both day fields
      "0 0 1,15 * * OS2 BG WIND monthdays\n"  // 2
      "0 0 * * 1-5 OS2 BG WIND weekdays\n"    // 3
      "* * 13 * 5 OS2 BG WIND friday13\n"     // 4: both
      "@Daily\n"                              // 5: a cron name, any case, no command
      "0 1 * * * OS2 BG WIND next\n"          // 6: refused, AT grammar
      "@dailyish\n"                           // 7: no cron name
      "@reboot\n"                             // 8
      "@\n"                                   // 9
      "@dialy /usr/bin/cleanup\n"             // 10: a cron name misspelled
      "@HOURLEY\n"                            // 11
      "@AT jobs below\n");                    // 12: too short to be one
  const std::string expected =
      "WARNING: Day of the month and day of the week both restricted: the entry starts only on "
      "days that match both (cron starts on days that match either) (0 0 1,15 * 1) on line 1 of "
      "TAVO2.DAT\n"
      "WARNING: Day of the month and day of the week both restricted: the entry starts only on "
      "days that match both (cron starts on days that match either) (* * 13 * 5) on line 4 of "
      "TAVO2.DAT\n"
      "WARNING: Cron's @Daily means nothing here: this line starts the AT section, and the lines "
      "after it are read as AT entries (@Daily) on line 5 of TAVO2.DAT\n"
      "ERROR: Invalid process type (*) on line 6 of TAVO2.DAT (AT section)\n"
      "WARNING: Cron's @reboot means nothing here: this line starts the AT section, and the lines "
      "after it are read as AT entries (@reboot) on line 8 of TAVO2.DAT (AT section)\n"
      "WARNING: Not cron's @daily: this line starts the AT section, and the lines after it are "
      "read as AT entries (@dialy) on line 10 of TAVO2.DAT (AT section)\n"
      "WARNING: Not cron's @hourly: this line starts the AT section, and the lines after it are "
      "read as AT entries (@HOURLEY) on line 11 of TAVO2.DAT (AT section)\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_file(logname), expected);
  EXPECT_EQ(result_.warnings.size(), 6u);
  EXPECT_EQ(result_.problems.size(), 1u);
  EXPECT_EQ(execs(procHead),
            (std::vector<std::string>{"both", "monthdays", "weekdays", "friday13"}));

  // Messages name the file they are about.
  const std::string named = capture_stdout([&] {
    result_ =
        process_file("0 0 1 * 1 OS2 BG WIND x\n0 0 * * * OS2 XX WIND y\n", nullptr, "BAD.DAT");
  });
  EXPECT_EQ(named, "");
  ASSERT_EQ(result_.warnings.size(), 1u);
  EXPECT_NE(result_.warnings[0].find(" on line 1 of BAD.DAT\n"), std::string::npos);
  ASSERT_EQ(result_.problems.size(), 1u);
  EXPECT_EQ(result_.problems[0], "ERROR: Invalid process priority (XX) on line 2 of BAD.DAT\n");
}

TEST_F(ReaderTest, LineKindsCommentsAndLineNumbers) {
  std::string out = read(
      "# plain comment\n"                            // 1
      "#$   \tnightly backup\n"                      // 2
      "0 2 * * * OS2 BG WIND backup\n"               // 3: gets the comment
      "#$ dropped by a plain comment\n"              // 4
      "# plain\n"                                    // 5
      "0 3 * * * OS2 BG WIND nocomment1\n"           // 6
      "#$ dropped by an empty line\n"                // 7
      "\n"                                           // 8
      "0 4 * * * OS2 BG WIND nocomment2\n"           // 9
      "#$ first\n"                                   // 10
      "#$ second\n"                                  // 11
      "#$ dropped by a rejected line\n"              // 12
      "0 5 * * * OS2 XX WIND bad\n"                  // 13
      "0 6 * * * PM FG WIND nocomment3\n"            // 14
      "01.01.126 10:00 os2 bg wind beforemarker \n"  // 15: periodic grammar
      "#$ dropped by blanks alone\n"                 // 16
      " \t\n"                                        // 17: an empty line
      "0 7 * * * OS2 BG WIND nocomment4\n"           // 18
      "#$ dropped by a comment after blanks\n"       // 19
      " \t# a comment, as cron has it\n"             // 20
      "0 8 * * * OS2 BG WIND nocomment5\n"           // 21
      "  #$ \tindented capture\n"                    // 22
      "0 9 * * * OS2 BG WIND indented\n"             // 23
      "#$ dropped by the marker\n"                   // 24
      "@ AT section\n"                               // 25
      "#$ at comment\n"                              // 26
      "03.13.126 10:07 os2 bg wind atjob x \n"       // 27
      "@\n"                                          // 28
      "03.13.126 10:07 vdm bg wind atjob2\n");       // 29
  EXPECT_EQ(out,
            "ERROR: Invalid process priority (XX) on line 13 of TAVO2.DAT\n"
            "ERROR: Unexpected character . in minute field (01.01.126) on line 15 of TAVO2.DAT\n");
  EXPECT_EQ(read_file(logname), out);
  EXPECT_EQ(execs(procHead),
            (std::vector<std::string>{"backup", "nocomment1", "nocomment2", "nocomment3",
                                      "nocomment4", "nocomment5", "indented"}));
  EXPECT_EQ(execs(atHead), (std::vector<std::string>{"atjob", "atjob2"}));
  EXPECT_STREQ(procHead->comment(), "nightly backup\n");
  for (PROCESS* p = procHead->next; p != nullptr; p = p->next) {
    EXPECT_STREQ(p->comment(), strcmp(p->exec(), "indented") == 0 ? "indented capture\n" : "")
        << p->exec();
  }
  EXPECT_STREQ(atHead->comment(), "at comment\n");
  EXPECT_STREQ(at_entry(*atHead).date, "03.13.126");
  EXPECT_STREQ(at_entry(*atHead).time, "10:07");
  EXPECT_STREQ(atHead->origline, "03.13.126 10:07 os2 bg wind atjob x ");
  EXPECT_EQ(at_entry(*atHead).remove, 0);
  EXPECT_EQ(result_.lists.total_OS2, 6);
  EXPECT_EQ(result_.lists.total_PM, 1);
  EXPECT_EQ(result_.lists.total_VDM, 0);
  EXPECT_EQ(result_.problems,
            (std::vector<std::string>{
                "ERROR: Invalid process priority (XX) on line 13 of TAVO2.DAT\n",
                "ERROR: Unexpected character . in minute field (01.01.126) on line 15 of "
                "TAVO2.DAT\n",
            }));
}

// Entries of one command share its directory and program; a comment goes with
// its own entry only.
TEST_F(ReaderTest, ACommentStaysWithItsEntryAmongThoseOfTheSameCommand) {
  ScratchDir tools;
  write_file(tools.file("report.exe"), "");
  std::string dir = tools.path();
  for (char& c : dir) c = c == '/' ? '\\' : c;
  const std::string entry = "* * * * * OS2 BG WIND C:" + dir + "\\report.exe ";
  read(entry + "1\n#$ the second\n" + entry + "2\n" + entry + "3\n");
  const char* comments[] = {"", "the second\n", ""};
  int i = 0;
  for (const PROCESS* p = procHead; p != nullptr; p = p->next, ++i) {
    ASSERT_LT(i, 3);
    EXPECT_EQ(p->drive, 2) << i;
    EXPECT_EQ(p->path(), dir) << i;
    EXPECT_STREQ(p->exec(), "report.exe") << i;
    EXPECT_EQ(p->opts, std::to_string(i + 1)) << i;
    EXPECT_STREQ(p->comment(), comments[i]) << i;
  }
  EXPECT_EQ(i, 3);
}

// A captured comment is kept whole, with its line end, however long.
TEST_F(ReaderTest, CaptureKeepsItsWholeTextAndLineEnd) {
  read("#$ " + std::string(78, 'c') + "\n* * * * * OS2 BG WIND a\n#$ " + std::string(3000, 'd') +
       "\n* * * * * OS2 BG WIND b\n");
  ASSERT_NE(procHead, nullptr);
  ASSERT_NE(procHead->next, nullptr);
  EXPECT_EQ(std::string(procHead->comment()), std::string(78, 'c') + "\n");
  EXPECT_EQ(std::string(procHead->next->comment()), std::string(3000, 'd') + "\n");
}

TEST_F(ReaderTest, LineEndsFromOtherSystemsAndLongLines) {
  const std::string long_line = "* * * * * OS2 BG WIND long " + std::string(4070, 'x');
  const std::string fits =
      "* * * * * OS2 BG WIND " + std::string(250, 'f') + " " + std::string(3822, 'y');
  ASSERT_EQ(fits.size(), 4095u);
  ASSERT_EQ(long_line.size(), 4097u);
  std::string out = read("* * * * * OS2 BG WIND crlf a\r\n" +  // 1
                         long_line + "\n" +                    // 2: rejected whole
                         "#" + std::string(400, '#') + "\n" +  // 3: a long comment
                         fits + "\r\n" +                       // 4
                         "@\r\n" +                             // 5
                         "03.13.126 10:07 os2 bg wind last");  // 6: no line end
  EXPECT_EQ(out, "ERROR: Line longer than 4095 characters on line 2 of TAVO2.DAT\n");
  EXPECT_EQ(execs(procHead), (std::vector<std::string>{"crlf", std::string(250, 'f')}));
  EXPECT_STREQ(procHead->opts, "a");
  EXPECT_STREQ(procHead->origline, "* * * * * OS2 BG WIND crlf a");
  ASSERT_NE(atHead, nullptr);
  EXPECT_STREQ(atHead->exec(), "last");
}

// A command field is judged once per reading, but each record keeps its own
// words: the program and arguments of the line it came from, whichever line the
// field stood on first and wherever that line ended. Fields that share their
// first and last eight characters stay apart.
TEST_F(ReaderTest, RepeatedCommandsKeepTheirOwnLinesWords) {
  const std::string lines[] = {
      "* * * * * OS2 BG WIND prog",
      "* * * * * OS2 BG WIND prog  x",
      "* * * * * OS2 BG WIND \\d\\prog.cmd y",
      "* * * * * OS2 BG WIND \\d\\prog.cmd",
      "* * * * * OS2 BG WIND abcdefgh-1-ijklmnop",
      "* * * * * OS2 BG WIND abcdefgh-2-ijklmnop w",
      "* * * * * OS2 BG WIND abcdefgh-1-ijklmnop z",
      "* * * * * OS2 BG WIND prog",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  read(text);
  JobLists lists = std::move(result_.lists);  // the texts go with the lists
  struct Expected {
    const char *exec, *opts;
  } expected[] = {{"prog", ""},
                  {"prog", "x"},
                  {"prog.cmd", "y"},
                  {"prog.cmd", ""},
                  {"abcdefgh-1-ijklmnop", ""},
                  {"abcdefgh-2-ijklmnop", "w"},
                  {"abcdefgh-1-ijklmnop", "z"},
                  {"prog", ""}};
  std::size_t i = 0;
  for (const PROCESS* p = lists.procHead; p != nullptr; p = p->next, ++i) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_STREQ(p->exec(), expected[i].exec) << i;
    EXPECT_STREQ(p->opts, expected[i].opts) << i;
    EXPECT_EQ(p->origline, lines[i]) << i;
    EXPECT_EQ(p->cmdfile, 1) << i;  // no such files: through the interpreter
    EXPECT_STREQ(p->path(), "") << i;
  }
  EXPECT_EQ(i, std::size(expected));
}

// A line's fields are the same whatever its length: the reader maps those of a
// short line (up to 64 characters) in one pass, those of a longer one a character
// at a time. The arguments' blanks move the last field across that length, and
// read as a file, each line is followed by the next (the last ones stand too
// near the text's end to be mapped in place).
TEST_F(ReaderTest, FieldsAreFoundAlikeAtEveryLineLength) {
  std::string text;
  for (std::size_t pad = 1; pad <= 48; ++pad)
    text += "1 2 3  4 5 OS2 BG WIND prog a" + std::string(pad, ' ') + "bcdefghij \n";
  read(text);
  std::size_t n = 0;
  for (const PROCESS* p = procHead; p != nullptr; p = p->next, ++n) {
    for (const PROCESS* q : {p, static_cast<const PROCESS*>(parse(p->origline))}) {
      ASSERT_NE(q, nullptr) << p->origline;
      EXPECT_EQ(values(q->minutes), std::vector<int>{1}) << q->origline;
      EXPECT_EQ(values(q->months), std::vector<int>{4}) << q->origline;
      EXPECT_EQ(values(q->dow), std::vector<int>{5}) << q->origline;
      EXPECT_EQ(q->visual, 0) << q->origline;
      EXPECT_STREQ(q->exec(), "prog") << q->origline;
      EXPECT_STREQ(q->opts, "a bcdefghij") << q->origline;
    }
  }
  EXPECT_EQ(n, 48u);
}

// A NUL byte never hides a line end, and a marker of any length is a marker.
TEST_F(ReaderTest, NulBytesAndLongMarkers) {
  using namespace std::string_literals;
  const std::string full =
      "* * * * * OS2 BG WIND full " + std::string(100, 'x') + "\0"s + std::string(169, 'y');
  ASSERT_EQ(full.size(), 297u);
  std::string out = read(
      "* * * * * OS2 BG WIND a\n"      // 1
      "* * * * * OS2 BG WIND b\0x\n"s  // 2: refused
      "* * * * * OS2 BG WIND c\n"      // 3
      "#$ cap\0ture\n"s                // 4: a comment still
      "* * * * * OS2 BG WIND d\n"      // 5
      "\0\n"s +                        // 6: refused, not empty
      full +
      "\n" +                       // 7: refused
      "* * * * * OS2 BG WIND e\n"  // 8
      "@" +
      std::string(400, '@') + "\n" +         // 9: the marker
      "03.13.126 10:07 os2 bg wind f\n" +    // 10
      "03.13.126 10:08 os2 bg wind g\0h"s);  // 11: refused, no line end
  EXPECT_EQ(out,
            "ERROR: NUL character on line 2 of TAVO2.DAT\n"
            "ERROR: NUL character on line 6 of TAVO2.DAT\n"
            "ERROR: NUL character on line 7 of TAVO2.DAT\n"
            "ERROR: NUL character on line 11 of TAVO2.DAT (AT section)\n");
  EXPECT_EQ(execs(procHead), (std::vector<std::string>{"a", "c", "d", "e"}));
  EXPECT_STREQ(procHead->next->next->comment(), "cap\n");
  EXPECT_EQ(execs(atHead), (std::vector<std::string>{"f"}));
}

TEST_F(ReaderTest, AllStarsIsDueEveryMinuteAndAtOnlyFileCountsNothing) {
  read("* * * * * OS2 BG WIND a\n");
  ASSERT_NE(procHead, nullptr);
  EXPECT_EQ(procHead->any, kAnyMinute | kAnyHour | kAnyDay | kAnyMonth | kAnyDow);
  EXPECT_FALSE(result_.section_marker);
  read("@\n03.13.126 10:07 os2 bg wind a\n");
  EXPECT_EQ(procHead, nullptr);
  EXPECT_NE(atHead, nullptr);
  EXPECT_TRUE(result_.section_marker);
  EXPECT_TRUE(result_.lists.nothing_to_do());
}

}  // namespace
}  // namespace tavo2
