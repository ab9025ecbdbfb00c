// tavo2-check --report, the real program on the files of tests/report_fixture.h:
// its table beside --status and --next at the same moment, and its page in a
// real browser.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/report_fixture.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

const char* const kCheckBinary = CHECK_BINARY;
const char* const kChromium = "/usr/bin/chromium";

std::string unescape(std::string s) {
  for (auto [from, to] : {std::pair<const char*, const char*>{"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&quot;", "\""},
                          {"&#39;", "'"},
                          {"&amp;", "&"}}) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += 1)
      s.replace(p, std::string(from).size(), to);
  }
  return s;
}

// The cells of each row of the entries' table, unescaped.
std::vector<std::vector<std::string>> entry_rows(const std::string& page) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t p = page.find("<tr id=\"line-"); p != std::string::npos;
       p = page.find("<tr id=\"line-", p + 1)) {
    const std::size_t end = page.find("</tr>", p);
    std::vector<std::string> cells;
    for (std::size_t c = page.find("<td", p); c < end; c = page.find("<td", c + 1)) {
      const std::size_t open = page.find('>', c) + 1;
      cells.push_back(unescape(page.substr(open, page.find("</td>", open) - open)));
    }
    rows.push_back(cells);
  }
  return rows;
}

// The value of the attribute `name` in the first element that begins with `head`.
std::string attribute(const std::string& page, const std::string& head, const std::string& name) {
  const std::size_t at = page.find(head);
  if (at == std::string::npos)
    return "";
  const std::size_t v = page.find(" " + name + "=\"", at);
  if (v == std::string::npos || v > page.find('>', at))
    return "";
  const std::size_t from = v + name.size() + 3;
  return page.substr(from, page.find('"', from) - from);
}

class ReportRun : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("TAVO2.DAT"), kReportSchedule);
    fixture_ = report_records();
    write_file(dir_.file("TAVO2.RUNS"), fixture_.text);
  }

  // tavo2-check in Berlin at the fixture's moment, Mon 2026-03-30 12:00:20.
  int check(const std::vector<std::string>& args, std::string* out) {
    return exit_code(run_to_end(kCheckBinary,
                                {.dir = dir_.path(),
                                 .args = args,
                                 .start = "2026-03-30 12:00:20",
                                 .speed = 1,
                                 .env = {{"TZ", "Europe/Berlin"}}},
                                out));
  }

  // Chromium with `args` after the common flags, on real time; its standard output
  // in `*out`, its log returned.
  std::string chromium(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> sh = {
        "-c", "exec \"$0\" \"$@\" 2>chromium.log", kChromium,
        // Headless, without anything of its own that would
        // go to the network. What still tries (its clock,
        // updates, accounts) meets a proxy that takes no
        // connection.
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--proxy-server=http://127.0.0.1:9",
        "--user-data-dir=" + dir_.file("profile-" + std::to_string(++runs_)),
        "--enable-logging=stderr", "--v=0"};
    sh.insert(sh.end(), args.begin(), args.end());
    const int status = run_to_end(
        "/bin/sh", {.dir = dir_.path(), .args = sh, .start = "", .env = {{"HOME", dir_.path()}}},
        out, 180);
    EXPECT_EQ(exit_code(status), 0) << *out;
    return read_file(dir_.file("chromium.log"));
  }

  ScratchDir dir_;
  ReportRecords fixture_;
  int runs_ = 0;
};

// Each entry's next start, last start and result are those of --status, and its
// next start is its first in --next.
TEST_F(ReportRun, TableAgreesWithStatusAndNext) {
  std::string out, status, next;
  ASSERT_EQ(check({"--report", "page.html"}, &out), 0) << out;
  EXPECT_EQ(out, "Wrote page.html: Fri 2026-03-27 00:00 to Fri 2026-04-03 00:00\n");
  ASSERT_EQ(check({"--status"}, &status), 0) << status;
  ASSERT_EQ(check({"--next", "1000"}, &next), 0) << next;
  const auto rows = entry_rows(read_file(dir_.file("page.html")));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_NE(status.find("\n5 entries, 1 failed last time\n"), std::string::npos) << status;
  for (const auto& cells : rows) {
    ASSERT_EQ(cells.size(), 7u);
    const std::string& line = cells[0];
    const bool bad = cells[4].starts_with("! ");
    char expected[512];
    snprintf(expected, sizeof expected, "\n%c %-8s  %-23s  %-32s  %-20s  ", bad ? '!' : ' ',
             line.c_str(), cells[3].c_str(), cells[4].substr(bad ? 2 : 0).c_str(),
             cells[2].c_str());
    EXPECT_NE(status.find(expected), std::string::npos) << expected << "\n" << status;
    const bool at = line.ends_with(" AT");
    const std::string tag = "  line " + line.substr(0, line.find(' ')) + (at ? " (AT)  " : "  ");
    const std::size_t first = next.find(tag);
    ASSERT_NE(first, std::string::npos) << tag;
    EXPECT_EQ(next.substr(next.rfind('\n', first) + 1, 20), cells[2]) << line;
  }
}

// OUT and RUNS are named from where the user is, not from the schedule's directory
// (a message names the records by their full name, as it does the default's); a
// symbolic link there is replaced, never written through; a page that cannot be
// written, or records named but unreadable, fail.
TEST_F(ReportRun, WritesTheFileItNamesAndNoOther) {
  ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
  write_file(dir_.file("target.txt"), "keep");
  ASSERT_EQ(symlink("../target.txt", dir_.file("out/link.html").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"../TAVO2.DAT", "--report", "page.html"},
       0,
       "Wrote page.html: Fri 2026-03-27 00:00 to Fri 2026-04-03 00:00\n"},
      {{"../TAVO2.DAT", "--report", "link.html", "--days", "1"},
       0,
       "Wrote link.html: Mon 2026-03-30 00:00 to Tue 2026-03-31 00:00\n"},
      {{"../TAVO2.DAT", "--report", "no/such/page.html"},
       1,
       "tavo2-check: cannot write no/such/page.html: No such file or directory\n"},
      {{"../TAVO2.DAT", "--report", "x.html", "--runs", "NONE"},
       1,
       "tavo2-check: no run records: " + dir_.file("out/NONE") +
           ": No such file or directory (the daemon writes them with -l)\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(exit_code(run_to_end(kCheckBinary,
                                   {.dir = dir_.file("out"),
                                    .args = c.args,
                                    .start = "2026-03-30 12:00:20",
                                    .speed = 1,
                                    .env = {{"TZ", "Europe/Berlin"}}},
                                   &out)),
              c.code)
        << c.args[2];
    EXPECT_EQ(out, c.output);
  }
  EXPECT_NE(read_file(dir_.file("out/page.html")).find("<svg id=\"timeline\""), std::string::npos);
  EXPECT_FALSE(file_exists(dir_.file("page.html")));
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("out/link.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir_.file("target.txt")), "keep");
  EXPECT_FALSE(file_exists(dir_.file("out/x.html")));
}

// The page in a real browser: nothing on its console (an error, or a request its
// policy blocked), no request in the browser's network log, a row per entry and
// a bar per run in the SVG as the browser built it, the failed run's class and
// title, the change of the clock at its minute; and a picture of it for a person
// to look at.
TEST_F(ReportRun, InChromium) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/deps installs it): the page is not "
                    "opened in a browser";
  std::string out;
  ASSERT_EQ(check({"--report", "page.html"}, &out), 0) << out;
  const std::string url = "file://" + dir_.file("page.html");

  std::string dom;
  const std::string net_log = dir_.file("net.json");
  const std::string log = chromium({"--log-net-log=" + net_log, "--dump-dom", url}, &dom);
  EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
  // Chromium's own requests have no origin; one the page made would have the
  // page's, which for a file is "null".
  const std::string requests = read_file(net_log);
  ASSERT_NE(requests.find("\"logEventTypes\""), std::string::npos) << log;
  EXPECT_EQ(requests.find("\"initiator\":\"null\""), std::string::npos);
  EXPECT_EQ(requests.find("\"initiator\":\"file:"), std::string::npos);
  ASSERT_NE(dom.find("</svg>"), std::string::npos) << dom.substr(0, 2000) << log;
  EXPECT_EQ(count(dom, "<g class=\"row\""), 5);
  EXPECT_EQ(count(dom, "class=\"run "), fixture_.runs);
  const std::size_t fail = dom.find("<g class=\"run fail\"><title>");
  ASSERT_NE(fail, std::string::npos);
  EXPECT_NE(dom.substr(fail, dom.find("</title>", fail) - fail).find("exit 3"), std::string::npos);

  const int64_t change = utc_seconds(2026, 3, 29, 1, 0);
  const std::string mark = "<g class=\"clock-change\" data-utc=\"" + std::to_string(change) + "\"";
  ASSERT_NE(dom.find(mark), std::string::npos) << dom;
  EXPECT_EQ(attribute(dom, mark, "data-local"), "Sun 2026-03-29 03:00");
  const double from = std::stod(attribute(dom, "<svg id=\"timeline\"", "data-from"));
  const double until = std::stod(attribute(dom, "<svg id=\"timeline\"", "data-until"));
  const double x0 = std::stod(attribute(dom, "<svg id=\"timeline\"", "data-x"));
  const double width = std::stod(attribute(dom, "<svg id=\"timeline\"", "data-width"));
  const double x = std::stod(attribute(dom.substr(dom.find(mark)), "<line", "x1"));
  EXPECT_NEAR(x, x0 + (change - from) * width / (until - from), 0.06);

  const std::string picture = REPORT_SCREENSHOT;
  std::remove(picture.c_str());
  chromium({"--screenshot=" + picture, "--window-size=1760,1000", "--hide-scrollbars", url}, &out);
  EXPECT_EQ(read_file(picture).substr(0, 4), "\x89PNG") << out;
  std::printf("The page of the fixture as Chromium draws it: %s\n", picture.c_str());
}

}  // namespace
}  // namespace tavo2_test
