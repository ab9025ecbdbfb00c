// A job's output made into attributed, safe, bounded lines.
#include "daemon/joboutput.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavo2 {
namespace {

// The lines that `pieces`, taken one after the other, give once the output ends.
std::string lines_of(const std::vector<std::string>& pieces, std::size_t kept = kOutputKept,
                     std::size_t piece = kOutputPiece) {
  OutputLines lines("job[7]", kept, piece);
  std::string text;
  for (const std::string& p : pieces) lines.take(p, &text);
  lines.finish(&text);
  return text;
}

TEST(OutputLines, LinesAcrossPiecesLineEndsAndUnsafeBytes) {
  struct Case {
    std::vector<std::string> pieces;
    std::string lines;
  } cases[] = {
      {{}, ""},
      {{"one\ntwo\n"}, "job[7]: one\njob[7]: two\n"},
      // A line split by the pipe's reads is one line; the last needs no line end.
      {{"hal", "f a line\nlast"}, "job[7]: half a line\njob[7]: last\n"},
      {{"dos\r\n", "\n"}, "job[7]: dos\njob[7]: \n"},
      // Control characters, a stray byte of another code page, a terminal's escape
      // and a UTF-8 control (U+009B) as \xNN; tabs and UTF-8 text as they are.
      {{std::string("a\0b\tc\x1b[31m\xe9t\xc3\xa9\xe2\x82\xac\xc2\x9b\r!\n", 22)},
       "job[7]: a\\x00b\tc\\x1b[31m\\xe9t\xc3\xa9\xe2\x82\xac\\xc2\\x9b\\x0d!\n"},
      // Overlong and surrogate forms are no UTF-8.
      {{"\xc0\xaf\xed\xa0\x80\n"}, "job[7]: \\xc0\\xaf\\xed\\xa0\\x80\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(c.pieces), c.lines) << testing::PrintToString(c.pieces);
  }
}

// A line longer than a piece comes in pieces, never cut inside a UTF-8 character;
// the pieces after the first are marked "+".
TEST(OutputLines, LongLinesComeInPieces) {
  EXPECT_EQ(lines_of({"abcdefghij\n"}, kOutputKept, 4), "job[7]: abcd\njob[7]+ efgh\njob[7]+ ij\n");
  EXPECT_EQ(lines_of({"ab", "cd", "ef", "gh"}, kOutputKept, 4), "job[7]: abcd\njob[7]+ efgh\n");
  // "é" (2 bytes) would be split at 4: the piece ends before it.
  EXPECT_EQ(lines_of({"abc\xc3\xa9xyz\n"}, kOutputKept, 4),
            "job[7]: abc\njob[7]+ \xc3\xa9xy\njob[7]+ z\n");
}

// Lines are shown until the next would pass the bound; the rest is counted in one
// line at the end, also when it came as one long line.
TEST(OutputLines, BoundAndCount) {
  EXPECT_EQ(lines_of({"12345\n", "12345\n", "12345\n"}, 12),
            "job[7]: 12345\njob[7]: 12345\njob[7]: ... 6 bytes more output not kept\n");
  EXPECT_EQ(lines_of({"1234567890123"}, 8, 4),
            "job[7]: 1234\njob[7]+ 5678\n"
            "job[7]: ... 5 bytes more output not kept\n");
  OutputLines lines("big[1]");
  std::string text;
  const std::string mb(1000000, 'x');
  for (int i = 0; i < 12; ++i) lines.take(mb, &text);
  lines.take(std::string(345678, '\n'), &text);
  lines.finish(&text);
  EXPECT_EQ(lines.bytes(), 12345678u);
  const std::string tail = "big[1]: ... 12.3 MB more output not kept\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // 64 pieces of 1024 bytes, each on a line of its own, then the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 65);
}

// The daemon's own bound, 64 KiB: output of exactly that many bytes is shown
// whole; one byte more is not shown, only counted.
TEST(OutputLines, OneBytePastTheBoundIsNotShown) {
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += std::string(1023, 'x') + "\n";
  ASSERT_EQ(lines.size(), kOutputKept);
  const std::string whole = lines_of({lines});
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 64);
  EXPECT_EQ(whole.find("not kept"), std::string::npos);
  EXPECT_EQ(lines_of({lines, "y"}),
            whole + "job[7]: ... " + byte_count(1) + " more output not kept\n");
  EXPECT_EQ(lines_of({lines + "y\n"}),
            whole + "job[7]: ... " + byte_count(2) + " more output not kept\n");
}

TEST(OutputLines, NamesCountsAndSetting) {
  EXPECT_EQ(job_name("/home/me/bin/backup.sh"), "backup.sh");
  EXPECT_EQ(job_name("C:\\APPS\\REPORT.CMD"), "REPORT.CMD");
  EXPECT_EQ(job_name("D:tool"), "tool");
  EXPECT_EQ(job_name("echo"), "echo");
  // A shell command in cron's form is named by its program, not by whatever
  // follows the last slash of the whole text.
  const std::pair<const char*, const char*> shell_names[] = {
      {"/usr/bin/rsync -a /home/me/ /backup/me/", "rsync"},
      {"date +%F >> /var/log/today.log", "date"},
      {"echo out; exit 3", "echo"},
      {"/nonexistent/prog arg", "prog"},
      {"\t( cd /srv && make )", "cd"},
      {"\"/opt/my app/run\" --now", "run"},
      {"backup>/tmp/log", "backup"},
      {"( )", "( )"},
  };
  for (const auto& [command, name] : shell_names)
    EXPECT_EQ(shell_job_name(command), name) << command;
  EXPECT_EQ(output_prefix("echo", 42, ""), "echo[42]");
  EXPECT_EQ(output_prefix("echo", 42, "a1"), "echo[42 a1]");
  EXPECT_EQ(byte_count(0), "0 bytes");
  EXPECT_EQ(byte_count(999), "999 bytes");
  EXPECT_EQ(byte_count(1000), "1.0 kB");
  EXPECT_EQ(byte_count(999949), "999.9 kB");
  EXPECT_EQ(byte_count(999950), "1.0 MB");
  EXPECT_EQ(byte_count(12345678), "12.3 MB");
  EXPECT_EQ(byte_count(5000000000), "5.0 GB");
  struct Setting {
    const char* value;
    JobOutputMode mode;
    bool valid;
  } settings[] = {
      {nullptr, JobOutputMode::kLog, true},       {"", JobOutputMode::kLog, true},
      {"log", JobOutputMode::kLog, true},         {"inherit", JobOutputMode::kInherit, true},
      {"discard", JobOutputMode::kDiscard, true}, {"LOG", JobOutputMode::kLog, false},
  };
  for (const Setting& s : settings) {
    bool valid = !s.valid;
    EXPECT_EQ(job_output_mode(s.value, &valid), s.mode) << (s.value ? s.value : "null");
    EXPECT_EQ(valid, s.valid) << (s.value ? s.value : "null");
  }
}

}  // namespace
}  // namespace tavo2
