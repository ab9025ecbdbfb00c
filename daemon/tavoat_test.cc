#include "daemon/tavoat.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/filesystem.h"
#include "daemon/jobid.h"
#include "daemon/log.h"
#include "daemon/store.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

constexpr char kSchedule[] =
    "0 4 * * * OS2 BG WIND job\n"
    "@\n"
    "03.13.126 10:07 os2 bg wind-  c:\\tools\\report.exe -q \n"
    "03.14.126 08:00 vdm fg full dir \n";

TEST(ListingLine, WordsInCapitalsAndCutTo80Characters) {
  AtPROCESS proc;
  strcpy(proc.date, "12.25.126");
  strcpy(proc.time, "22:00");
  proc.type = kTypePM;
  proc.priority = 0;
  proc.visual = 1;
  const EntryTexts texts{"\\apps", "report.exe", ""};
  proc.texts = &texts;
  char line[kMessageSize];
  listing_line(proc, line);
  EXPECT_STREQ(line, "12.25.126 22:00 PM FG FULL \\apps report.exe ");
  const std::string opts(99, 'o');
  proc.opts = opts.c_str();
  listing_line(proc, line);
  EXPECT_EQ(strlen(line), 80u);
  EXPECT_EQ(std::string(line, 45), "12.25.126 22:00 PM FG FULL \\apps report.exe o");
}

// What a daemon shares with its pipe thread, on a scratch directory.
struct Service {
  ScratchDir dir;
  Log log{dir.file("TAVO2.LOG")};
  RealFileSystem fs;
  Store store{fs, log, dir.file("TAVO2.DAT"), dir.file("TAVO2.BAK")};
  AtPipe pipe{store, log, 2000, 1000};  // the clients here close at once
};

// One pipe thread per test process. The service lives as long as the thread, which
// runs until the process ends; its files go when the process exits.
Service& service() {
  static Service* s = [] {
    auto* made = new Service;
    static const std::string path = made->dir.path();
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    setenv("TAVO2_PIPE_DIR", made->dir.file("pipe").c_str(), 1);
    platform::start_thread(tavo2at, &made->pipe, 16384);
    return made;
  }();
  return *s;
}

class PipeThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(tavo2datfile(), kSchedule);
    capture_stdout([] { ASSERT_EQ(service().store.read_schedule(), 0); });
    // The service is shared: what its reading says of the last test's lines (a
    // line it stored, gone from the new schedule) is not this test's.
    write_file(logname(), "");
  }

  static const std::string& tavo2datfile() { return service().store.tavo2datfile(); }
  static const std::string& logname() { return service().log.logname(); }

  // Opens the channel, retrying while the thread is still creating it.
  static int open(platform::PipeClient* client) {
    int rc = -1;
    for (int i = 0; i < 200 && (rc = client->open()) != 0; ++i) platform::sleep_ms(10);
    return rc;
  }

  // Submits `line` and returns the daemon's answer, or what went wrong.
  static std::string submit(const std::string& line) {
    platform::PipeClient client;
    if (open(&client) != 0)
      return "(no open)";
    if (client.write(line.c_str(), line.size() + 1) != 0)
      return "(no write)";
    char answer[kMessageSize] = {};
    std::size_t count = 0;
    if (int rc = client.read(answer, sizeof answer, &count); rc != 0)
      return "(read " + std::to_string(rc) + ")";
    EXPECT_EQ(count, static_cast<std::size_t>(kMessageSize));
    return answer;
  }

  // The listing, one entry per element; "none" for an empty one.
  static std::vector<std::string> list() {
    platform::PipeClient client;
    EXPECT_EQ(open(&client), 0);
    char request[kMessageSize] = "-l";
    EXPECT_EQ(client.write(request, sizeof request), 0);
    std::vector<std::string> lines;
    for (;;) {
      char data[kMessageSize] = {};
      std::size_t count = 0;
      int rc = client.read(data, sizeof data, &count);
      if (rc == platform::kPipeNotConnected)
        break;
      EXPECT_EQ(rc, 0);
      if (rc != 0)
        break;
      EXPECT_EQ(count, static_cast<std::size_t>(kMessageSize));
      lines.push_back(data);
    }
    return lines;
  }

  // Sends a request of the newer kind (its argument, when given, in a message of its
  // own) and returns every reply, bytes as sent.
  static std::vector<std::string> request(char verb, const std::string* argument = nullptr) {
    platform::PipeClient client;
    EXPECT_EQ(open(&client), 0);
    const char head[3] = {'\0', verb, '\0'};
    EXPECT_EQ(client.write(head, sizeof head), 0);
    if (argument != nullptr) {
      EXPECT_EQ(client.write(argument->c_str(), argument->size() + 1), 0);
    }
    std::vector<std::string> replies;
    std::vector<char> buf(kReplySize);
    for (;;) {
      std::size_t count = 0;
      const int rc = client.read(buf.data(), buf.size(), &count);
      if (rc != 0) {
        EXPECT_EQ(rc, platform::kPipeNotConnected);
        return replies;
      }
      replies.emplace_back(buf.data(), count);
    }
  }

  static bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (read_file(logname()).find(text) != std::string::npos)
        return true;
      platform::sleep_ms(10);
    }
    return false;
  }
};

TEST_F(PipeThreadTest, ListsPendingEntriesInCapitals) {
  EXPECT_EQ(list(), (std::vector<std::string>{
                        "03.13.126 10:07 OS2 BG WIND-  report.exe -q",  // no such file: no path
                        "03.14.126 08:00 VDM FG FULL  dir ",
                    }));
  service().store.free_memory();
  EXPECT_EQ(list(), (std::vector<std::string>{"none"}));
  EXPECT_EQ(read_file(logname()), "");  // a listing leaves no trace
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule);
}

// The answer "stored" comes once the line is in the file and logged; the next
// listing shows it before any reading of the file.
TEST_F(PipeThreadTest, AppendsASubmittedLineLogsItAnswersAndListsIt) {
  const std::string line = "03.20.126 22:00 os2 bg wind /home/me/night.sh full ";
  ASSERT_EQ(submit(line), "stored");
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule + line + "\n");
  EXPECT_EQ(read_file(logname()), "Accepted entry on AT pipe (job " +
                                      job_id_text(line_job_id(line)) + "):\n           \"" + line +
                                      "\"\n");
  ASSERT_EQ(submit("03.21.126 08:00 pm fg full- x "), "stored");
  EXPECT_EQ(list(), (std::vector<std::string>{
                        "03.13.126 10:07 OS2 BG WIND-  report.exe -q",
                        "03.14.126 08:00 VDM FG FULL  dir ",
                        "03.20.126 22:00 OS2 BG WIND  /home/me/night.sh full",
                        "03.21.126 08:00 PM FG FULL-  x ",
                    }));
}

// A client of the older kind writes its line and closes without reading the
// answer: the line is stored all the same, and the next client is served at once.
TEST_F(PipeThreadTest, AClientThatDoesNotReadTheAnswerStillSubmits) {
  platform::PipeClient client;
  ASSERT_EQ(open(&client), 0);
  const std::string line = "03.20.126 22:00 os2 bg wind old ";
  ASSERT_EQ(client.write(line.c_str(), line.size() + 1), 0);
  client.close();
  const std::string next = "03.20.126 22:00 os2 bg wind new ";
  EXPECT_EQ(submit(next), "stored");
  // Connections are served side by side: the older client's line may come second.
  std::string text = read_file(tavo2datfile());
  for (int i = 0; i < 500 && text.find(line + "\n") == std::string::npos; ++i) {
    platform::sleep_ms(10);
    text = read_file(tavo2datfile());
  }
  EXPECT_TRUE(text == kSchedule + line + "\n" + next + "\n" ||
              text == kSchedule + next + "\n" + line + "\n")
      << text;
  EXPECT_EQ(read_file(logname()).find("Dropped"), std::string::npos);
}

// A line the reader refuses is answered with the reader's message, cut to the 80
// characters of an older client's answer, and not stored.
TEST_F(PipeThreadTest, RefusesWhatTheReaderRefuses) {
  EXPECT_EQ(submit("12.31.131 23:57 pm os2 wind x "), "refused: Invalid process priority (os2)");
  const std::string long_date = "12.25.2027" + std::string(60, '7');
  EXPECT_EQ(submit(long_date + " 10:00 os2 bg wind x "),
            ("refused: Date longer than 9 characters (" + long_date + ")").substr(0, 80));
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule);
  EXPECT_TRUE(
      wait_for_log("Refused entry on AT pipe (Invalid process priority (os2)):\n"
                   "           \"12.31.131 23:57 pm os2 wind x \"\n"));
}

// Requests of the newer kind: a line of thousands of characters stored whole with
// its id (an identical one gets a blank of its own and another id), the long
// listing, and showing and removing by id, with an answer for each id.
TEST_F(PipeThreadTest, LongLinesIdsListingShowingAndRemoving) {
  std::string line = "03.20.126 22:00 os2 bg wind /usr/bin/" + std::string(3900, 'p');
  for (int i = 1; i <= 14; ++i) line += " arg" + std::to_string(i);
  line += " ";
  ASSERT_GT(line.size(), 3950u);
  ASSERT_LT(line.size(), static_cast<std::size_t>(kMaxLine));
  const std::string id = job_id_text(line_job_id(line));
  const std::string twin = job_id_text(line_job_id(line + " "));
  const std::string nul(1, '\0');
  // The answer names the schedule file that holds the job.
  const std::string file = nul + tavo2datfile() + nul;
  EXPECT_EQ(request(kVerbSubmit, &line), std::vector<std::string>{"stored" + nul + id + file});
  EXPECT_EQ(request(kVerbSubmit, &line), std::vector<std::string>{"stored" + nul + twin + file});
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule + line + "\n" + line + " \n");

  const std::string words =
      "os2 bg wind /usr/bin/" + std::string(3900, 'p') +
      " arg1 arg2 arg3 arg4 arg5 arg6 arg7 arg8 arg9 arg10 arg11 arg12 arg13 arg14";
  const std::vector<std::string> listing = request(kVerbLongList);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[1], nul);  // the end of the listing
  const std::string report =
      job_id_text(line_job_id("03.13.126 10:07 os2 bg wind-  c:\\tools\\report.exe -q "));
  const std::string dir = job_id_text(line_job_id("03.14.126 08:00 vdm fg full dir "));
  EXPECT_EQ(listing[0], report + "  Fri 2026-03-13 10:07  os2 bg wind- c:\\tools\\report.exe -q\n" +
                            dir + "  Sat 2026-03-14 08:00  vdm fg full dir\n" + id +
                            "  Fri 2026-03-20 22:00  " + words + "\n" + twin +
                            "  Fri 2026-03-20 22:00  " + words + "\n");

  const std::string ids = id + " 099999 bogus " + twin;
  EXPECT_EQ(request(kVerbShow, &ids),
            (std::vector<std::string>{id + " line " + line + nul, "099999 unknown" + nul,
                                      "bogus unknown" + nul, twin + " line " + line + " " + nul}));
  EXPECT_EQ(request(kVerbRemove, &ids),
            (std::vector<std::string>{id + " removed" + nul, "099999 unknown" + nul,
                                      "bogus unknown" + nul, twin + " removed" + nul}));
  EXPECT_EQ(request(kVerbRemove, &id), std::vector<std::string>{id + " unknown" + nul});
  EXPECT_EQ(list().size(), 2u);
  EXPECT_TRUE(wait_for_log("Removed job " + id + " on AT pipe:\n           \"" + line + "\"\n"));
}

// Connections are served side by side: twenty clients that say nothing hold up
// an honest submission by nothing like their time limits.
TEST_F(PipeThreadTest, StalledClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<platform::PipeClient>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<platform::PipeClient>());
    ASSERT_EQ(open(stalled.back().get()), 0);
  }
  EXPECT_EQ(submit("03.20.126 22:00 os2 bg wind honest "), "stored");
  // Served in turn, the twenty would each be dropped at their limit first.
  const std::string log = read_file(logname());
  int dropped = 0;
  for (std::size_t at = 0; (at = log.find("Dropped connection", at)) != std::string::npos; ++at)
    ++dropped;
  EXPECT_LT(dropped, 20) << log;
  stalled.clear();
}

TEST_F(PipeThreadTest, RefusesTextThatWouldMakeSeveralLines) {
  ASSERT_EQ(submit("03.20.126 22:00 os2 bg wind a\n0 * * * * OS2 BG WIND evil"),
            "refused: the text holds a control character");
  EXPECT_EQ(read_file(logname()),
            "Refused entry on AT pipe (control character):\n"
            "           \"03.20.126 22:00 os2 bg wind a?0 * * * * OS2 BG WIND evil\"\n");
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule);
}

TEST_F(PipeThreadTest, AppendsAfterALastLineWithoutLineEnd) {
  write_file(tavo2datfile(), "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a");
  ASSERT_EQ(submit("03.13.126 10:08 os2 bg wind b "), "stored");
  EXPECT_EQ(read_file(tavo2datfile()),
            "0 4 * * * OS2 BG WIND job\n@\n03.13.126 10:07 os2 bg wind a\n"
            "03.13.126 10:08 os2 bg wind b \n");
}

TEST_F(PipeThreadTest, AFailedAppendIsReportedWithTheLostText) {
  // A directory in the schedule file's place: no append can open it.
  ASSERT_EQ(remove(tavo2datfile().c_str()), 0);
  ASSERT_EQ(mkdir(tavo2datfile().c_str(), 0700), 0);
  std::string reply;
  std::string out = capture_stdout([&] { reply = submit("03.20.126 22:00 os2 bg wind lost "); });
  // The reason names what stands there (cut to 80 characters for the short answer).
  EXPECT_EQ(reply,
            std::string("cannot append to TAVO2.DAT: it is a directory; remove " + tavo2datfile())
                .substr(0, 80));
  ASSERT_EQ(rmdir(tavo2datfile().c_str()), 0);
  const char kError[] =
      "ERROR: Cannot append to TAVO2.DAT; entry lost:\n"
      "           \"03.20.126 22:00 os2 bg wind lost \"\n";
  EXPECT_NE(out.find(kError), std::string::npos) << out;
  EXPECT_NE(read_file(logname()).find(kError), std::string::npos);
}

// A message longer than any request ends that client's dialogue with an ERROR
// in the log; the channel goes on, and the next submission is stored.
TEST_F(PipeThreadTest, AnOverlongMessageEndsOnlyItsOwnConnection) {
  {
    platform::PipeClient client;
    ASSERT_EQ(open(&client), 0);
    const std::string huge(5000, 'x');
    ASSERT_EQ(client.write(huge.data(), huge.size()), 0);
    char buf[kMessageSize];
    std::size_t count = 0;
    EXPECT_EQ(client.read(buf, sizeof buf, &count), platform::kPipeNotConnected);
  }
  EXPECT_TRUE(
      wait_for_log("ERROR: Dropped connection on AT pipe: a message longer than 4096 bytes\n"));
  const std::string line = "03.20.126 22:00 os2 bg wind after ";
  EXPECT_EQ(submit(line), "stored");
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule + line + "\n");
  EXPECT_EQ(service().pipe.at_error.load(), PipeFailure::kNone);
}

// A client that sends nothing, or asks for a listing and never reads it nor
// closes, is dropped after its limit and logged; the next client is served.
TEST_F(PipeThreadTest, StalledClientsAreDroppedAndTheNextServed) {
  platform::PipeClient silent;
  ASSERT_EQ(open(&silent), 0);
  EXPECT_EQ(submit("03.20.126 22:00 os2 bg wind a "), "stored");
  EXPECT_TRUE(wait_for_log("Dropped connection on AT pipe: no message within 1000 ms\n"));

  platform::PipeClient idle;
  ASSERT_EQ(open(&idle), 0);
  char request[kMessageSize] = "-l";
  ASSERT_EQ(idle.write(request, sizeof request), 0);
  EXPECT_EQ(submit("03.20.126 22:00 os2 bg wind b "), "stored");
  EXPECT_TRUE(wait_for_log("Dropped connection on AT pipe: not closed within 2000 ms\n"));
  EXPECT_EQ(read_file(tavo2datfile()), kSchedule + std::string("03.20.126 22:00 os2 bg wind a \n"
                                                               "03.20.126 22:00 os2 bg wind b \n"));
}

// Clients submit and list while the main thread reads and rewrites the schedule
// as fast as it can: no line is lost or doubled, the log's messages stay whole,
// and every line is in the lists once the loop has looked at the file.
TEST_F(PipeThreadTest, ConcurrentSubmissionsReloadsAndCleanups) {
  constexpr int kClients = 4;
  constexpr int kEach = 10;
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &done] {
      for (int i = 0; i < kEach; ++i) {
        char line[64];
        snprintf(line, sizeof line, "03.20.126 10:%02d os2 bg wind job%d.%d ", i, c, i);
        EXPECT_EQ(submit(line), "stored");
        if (i % 3 == 0)
          list();
      }
      ++done;
    });
  }
  std::string out = capture_stdout([&] {
    Store& store = service().store;
    while (done < kClients) {
      store.read_schedule();
      store.clean_AT();
      service().log.log("main thread message\n");
    }
    // What the next tick does: read the file if it changed since the last reading.
    platform::sleep_ms(50);
    if (store.changed())
      store.read_schedule();
  });
  for (auto& t : clients) t.join();

  const std::string file = read_file(tavo2datfile());
  const std::string log_text = read_file(logname());
  std::set<std::string> listed;
  for (PROCESS* p = service().store.jobs().atHead; p != nullptr; p = p->next)
    listed.insert(p->exec());
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) {
      char line[64];
      snprintf(line, sizeof line, "03.20.126 10:%02d os2 bg wind job%d.%d \n", i, c, i);
      std::size_t first = file.find(line);
      EXPECT_NE(first, std::string::npos) << line;
      EXPECT_EQ(file.find(line, first + 1), std::string::npos) << line;
      line[strlen(line) - 1] = '\0';
      EXPECT_NE(log_text.find("Accepted entry on AT pipe (job " + job_id_text(line_job_id(line)) +
                              "):\n           \"" + std::string(line) + "\"\n"),
                std::string::npos);
      EXPECT_EQ(listed.count("job" + std::to_string(c) + "." + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace tavo2
