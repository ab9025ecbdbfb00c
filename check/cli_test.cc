/*
 * Table-driven tests of parse_options, parse_at_moment and default_schedule from check/cli.h. Each
 * test walks an array of cases, calls the function, and checks each output the case names, so one
 * case fixes both an accepted form and the value it yields. The failure cases compare the exact
 * error text, so a change to a message in the parser must be matched here.
 */
#include "check/cli.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavo2::check {
namespace {

using Mode = Options::Mode;

TEST(Options, ModesAndValues) {
  // One command line and the mode, file, next and line it must yield; an empty `file` instead
  // marks a command line that must be refused, and then the other fields are not checked.
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    std::string file;  // "(none)": not given
    std::size_t next;
    int line;
  };
  // Both the "--next 5" and "--next=20" forms appear, so both spellings are tested. The two --help
  // cases show that the order matters: a bad value before --help is refused, while --help first
  // gives kHelp even with a bad --next after it.
  const Case cases[] = {
      {{}, Mode::kCheck, "(none)", 0, 0},
      {{"/etc/tavo2/TAVO2.DAT"}, Mode::kCheck, "/etc/tavo2/TAVO2.DAT", 0, 0},
      {{"--next", "5"}, Mode::kPreview, "(none)", 5, 0},
      {{"x.dat", "--next=20", "--line", "7"}, Mode::kPreview, "x.dat", 20, 7},
      {{"--line=3"}, Mode::kPreview, "(none)", 0, 3},
      {{"--from", "2026-03-13 10:00"}, Mode::kPreview, "(none)", 0, 0},
      {{"--week"}, Mode::kWeek, "(none)", 0, 0},
      {{"--from=2026-03-13 10:00", "--week", "--line", "2"}, Mode::kWeek, "(none)", 0, 2},
      {{"--next", "x", "--help"}, Mode::kPreview, "", 0, 0},  // refused before --help
      {{"--help", "--next", "x"}, Mode::kHelp, "(none)", 0, 0},
      {{"--version"}, Mode::kVersion, "(none)", 0, 0},
      {{"x.dat", "--status"}, Mode::kStatus, "x.dat", 0, 0},
      {{"--why", "4", "--at", "2026-03-13 02:00", "--runs", "/var/log/R"},
       Mode::kWhy,
       "(none)",
       0,
       0},
      {{"--edit"}, Mode::kEdit, "(none)", 0, 0},
      {{"/var/lib/tavo2/TAVO2.DAT", "--edit", "--verbose"},
       Mode::kEdit,
       "/var/lib/tavo2/TAVO2.DAT",
       0,
       0},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    const bool ok = parse_options(c.args, &o, &error);
    // An empty expected file is the marker for a refused command line, which is why an unset file
    // is spelled "(none)" rather than "".
    if (c.file.empty()) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    // Only the argument count is streamed, so a failure names its case by the number of its
    // arguments.
    EXPECT_EQ(o.mode, c.mode) << c.args.size();
    EXPECT_EQ(o.file.empty() ? "(none)" : o.file, c.file);
    EXPECT_EQ(o.next, c.next);
    EXPECT_EQ(o.line, c.line);
  }
  // These checks run outside the table because they test fields the Case struct does not carry:
  // from, until, why_line, at and runs.
  Options o;
  std::string error;
  // 2028 is a leap year, so Feb 29 is valid, and --until one minute later, across the month end,
  // is accepted as not lying before --from.
  ASSERT_TRUE(
      parse_options({"--from", "2028-02-29 23:59", "--until", "2028-03-01 00:00"}, &o, &error));
  EXPECT_EQ(o.from, (CivilMinute{2028, 2, 29, 23, 59}));
  EXPECT_EQ(o.until, (CivilMinute{2028, 3, 1, 0, 0}));
  // The same Options is reused from the previous call. All three options here use the "=" form in
  // an order different from the table's.
  ASSERT_TRUE(parse_options({"--runs=R", "--at=2026-03-13 02:00", "--why=4"}, &o, &error));
  EXPECT_EQ(o.why_line, 4);
  EXPECT_EQ(o.at, (CivilMinute{2026, 3, 13, 2, 0}));
  EXPECT_EQ(o.runs, "R");

  // --export takes a target and a directory; --image and --guard go with Kubernetes.
  o = Options();
  // The first bare argument is the schedule file; --export takes the next two arguments as its
  // target and its directory.
  ASSERT_TRUE(parse_options({"x.dat", "--export", "systemd", "out"}, &o, &error)) << error;
  EXPECT_EQ(o.mode, Mode::kExport);
  EXPECT_EQ(o.file, "x.dat");
  EXPECT_EQ(o.export_target, "systemd");
  EXPECT_EQ(o.export_dir, "out");
  o = Options();
  // --guard comes before --export and is still accepted, so these options do not depend on their
  // order.
  ASSERT_TRUE(
      parse_options({"--guard", "--export", "kubernetes", "k8s", "--image=reg/img:1"}, &o, &error))
      << error;
  EXPECT_EQ(o.mode, Mode::kExport);
  EXPECT_EQ(o.export_dir, "k8s");
  EXPECT_EQ(o.image, "reg/img:1");
  EXPECT_TRUE(o.guard);

  // --report takes --from, --days and --runs.
  o = Options();
  // --report=p.html names the file; --from must set has_from, and 14 lies inside the 1 to 31 range
  // that --days allows.
  ASSERT_TRUE(parse_options(
      {"--report=p.html", "--from", "2026-03-01 00:00", "--days=14", "--runs", "R"}, &o, &error))
      << error;
  EXPECT_EQ(o.mode, Mode::kReport);
  EXPECT_EQ(o.report, "p.html");
  EXPECT_EQ(o.days, 14);
  EXPECT_TRUE(o.has_from);
  EXPECT_EQ(o.runs, "R");
}

TEST(Options, BadCommandLines) {
  // Each pair is a command line and the exact error text parse_options must leave in `*error`.
  // Most messages echo the refused value after a colon.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--next"}, "--next needs a value"},
      {{"--next", "0"}, "--next needs a count from 1 to 1000000: 0"},
      {{"--next", "-3"}, "--next needs a count from 1 to 1000000: -3"},
      {{"--next", "10x"}, "--next needs a count from 1 to 1000000: 10x"},
      {{"--line", "0"}, "--line needs a line number: 0"},
      {{"--from", "2026-03-13"},
       "--from needs a local time in the form YYYY-MM-DD HH:MM: 2026-03-13"},
      {{"--from", "2027-02-29 10:00"},
       "--from needs a local time in the form YYYY-MM-DD HH:MM: 2027-02-29 10:00"},
      {{"--until", "2026-03-13 24:00"},
       "--until needs a local time in the form YYYY-MM-DD HH:MM: 2026-03-13 24:00"},
      {{"--until", "2026-3-13 10:00"},
       "--until needs a local time in the form YYYY-MM-DD HH:MM: 2026-3-13 10:00"},
      {{"--from", "2026-03-13 10:00", "--until", "2026-03-13 09:59"}, "--until lies before --from"},
      {{"--week", "--next", "3"}, "--week shows seven days; it takes no --next or --until"},
      {{"--edit", "--week"}, "--edit takes no option but --verbose"},
      {{"--edit", "--line", "3"}, "--edit takes no option but --verbose"},
      {{"-x"}, "unknown option -x"},
      {{"a.dat", "b.dat"}, "only one schedule file: b.dat"},
      {{"--why", "3"}, "--why LINE and --at TIME go together"},
      {{"--at", "2026-03-13 02:00"}, "--why LINE and --at TIME go together"},
      {{"--why", "3", "--at", "24:00"},
       "--at needs a local time: YYYY-MM-DD HH:MM, HH:MM, today HH:MM or yesterday HH:MM: 24:00"},
      {{"--why", "3", "--at", "tomorrow 04:12"},
       "--at needs a local time: YYYY-MM-DD HH:MM, HH:MM, today HH:MM or yesterday HH:MM: "
       "tomorrow 04:12"},
      {{"--why", "3", "--at", "4:12"},
       "--at needs a local time: YYYY-MM-DD HH:MM, HH:MM, today HH:MM or yesterday HH:MM: 4:12"},
      {{"--status", "--id", "12345"}, "--id needs a one-shot job's id (six digits): 12345"},
      {{"--id", "483920"}, "--id goes with --status"},
      {{"--why", "x", "--at", "2026-03-13 02:00"}, "--why needs a line number: x"},
      {{"--status", "--next", "3"},
       "--status and --why take no other mode (--next, --from, --until, --line, --week)"},
      {{"--status", "--why", "3", "--at", "2026-03-13 02:00"},
       "--status and --why take no other mode (--next, --from, --until, --line, --week)"},
      {{"--runs", "R"}, "--runs goes with --status, --why or --report"},
      {{"--report", "p.html", "--next", "3"},
       "--report takes no other mode (--next, --until, --line, --week, --status, --why, --export)"},
      {{"--status", "--report", "p.html"},
       "--report takes no other mode (--next, --until, --line, --week, --status, --why, --export)"},
      {{"--report", "p.html", "--export", "systemd", "out"},
       "--report takes no other mode (--next, --until, --line, --week, --status, --why, --export)"},
      {{"--report", "out/"}, "--report needs a file: out/"},
      {{"--report", "--status"},
       "--report needs a file, not an option (./--status for one named so): --status"},
      {{"--report", "p.html", "--days", "32"}, "--days needs a count from 1 to 31: 32"},
      {{"--days", "3"}, "--days goes with --report"},
      {{"--edit", "--report", "p.html"}, "--edit takes no option but --verbose"},
      {{"--export", "systemd"}, "--export needs a target (systemd or kubernetes) and a directory"},
      {{"--export", "cron", "out"}, "--export: no such target (systemd or kubernetes): cron"},
      {{"--export", "systemd", ""}, "--export needs a directory"},
      {{"--export", "kubernetes", "--image", "x"},
       "--export needs a directory, not an option (./--image for one named so): --image"},
      {{"--export", "systemd", "out", "--next", "3"},
       "--export takes no other mode (--next, --from, --until, --line, --week, --status, --why)"},
      {{"--export", "systemd", "out", "--guard"},
       "--image and --guard go with --export kubernetes"},
      {{"--image", "x"}, "--image and --guard go with --export kubernetes"},
      {{"--export", "kubernetes", "out"}, "--export kubernetes needs --image IMAGE"},
      {{"--export", "kubernetes", "out", "--image", "a b"},
       "--image needs an image name without blanks or control characters: a b"},
  };
  // The message is also streamed, so a line that parses by mistake still names the expected
  // refusal.
  for (const auto& [args, message] : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(parse_options(args, &o, &error)) << message;
    EXPECT_EQ(error, message);
  }
}

}  // namespace
}  // namespace tavo2::check

namespace tavo2::check {
namespace {

// --at: a whole date, or a time of today or yesterday.
TEST(Options, AtMoments) {
  // The text for --at, and the date fields and days_back it must produce.
  struct Case {
    std::string text;
    CivilMinute m;
    int days_back;
  };
  // Only the full date sets year, month and day, with days_back -1; the time-only forms are
  // expected to give zero date fields and days_back 0 for today or 1 for yesterday.
  const Case cases[] = {
      {"2026-03-13 02:00", {2026, 3, 13, 2, 0}, -1},
      {"04:12", {0, 0, 0, 4, 12}, 0},
      {"today 23:59", {0, 0, 0, 23, 59}, 0},
      {"yesterday 00:00", {0, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    CivilMinute m;
    // `back` starts at 7, a value no case expects, so each case proves that parse_at_moment writes
    // days_back.
    int back = 7;
    ASSERT_TRUE(parse_at_moment(c.text, &m, &back)) << c.text;
    EXPECT_EQ(m, c.m) << c.text;
    EXPECT_EQ(back, c.days_back) << c.text;
  }
}

// Without FILE: the current directory's schedule when there is one, else the
// schedule of the user's service.
TEST(Options, DefaultSchedule) {
  // The inputs of default_schedule, and the path and `which` text it must return.
  struct Case {
    bool cwd_has;
    unsigned uid;
    const char* xdg;
    const char* home;
    std::string file;
    std::string which;
  };
  const std::string user = "your user service's schedule";
  // A schedule in the current directory wins even for root. Root (uid 0) ignores XDG_CONFIG_HOME
  // and gets /var/lib/tavo2/TAVO2.DAT. A missing home with an empty XDG value falls back to the
  // bare "TAVO2.DAT", the same as the current directory's.
  const Case cases[] = {
      {true, 0, nullptr, "/root", "TAVO2.DAT", ""},
      {true, 1000, "/x", "/home/me", "TAVO2.DAT", ""},
      {false, 0, "/root/.cfg", "/root", "/var/lib/tavo2/TAVO2.DAT",
       "the system service's schedule"},
      {false, 1000, "/home/me/.cfg", "/home/me", "/home/me/.cfg/tavo2/TAVO2.DAT", user},
      {false, 1000, nullptr, "/home/me", "/home/me/.config/tavo2/TAVO2.DAT", user},
      // A relative XDG_CONFIG_HOME counts as unset.
      {false, 1000, "cfg", "/home/me", "/home/me/.config/tavo2/TAVO2.DAT", user},
      {false, 1000, "", nullptr, "TAVO2.DAT", ""},
  };
  for (const Case& c : cases) {
    // `which` starts as "?", so the cases expecting "" prove that it is cleared rather than left
    // untouched.
    std::string which = "?";
    EXPECT_EQ(default_schedule(c.cwd_has, c.uid, c.xdg, c.home, &which), c.file);
    EXPECT_EQ(which, c.which) << c.file;
  }
}

}  // namespace
}  // namespace tavo2::check
