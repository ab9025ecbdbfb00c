// The real at program under faketime, against a test server on the same channel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

using namespace std::chrono_literals;

const std::string kUsage =
    "tavo2-at [-m] [-l] time [date] [[next | +increment] time_designation] job\n"
    "tavo2-at -L | -r job... | -d job... | -c job...\n";
const std::string kOpenFailed = "Failed to open named pipe \"\\pipe\\TAVO2AT\"\n";

class AtTest : public testing::Test {
 protected:
  void SetUp() override {
    pipe_dir_ = scratch_.file("pipe");
    // The test's own server end uses the same directory as the program.
    setenv("TAVO2_PIPE_DIR", pipe_dir_.c_str(), 1);
  }
  void TearDown() override { unsetenv("TAVO2_PIPE_DIR"); }

  // Friday 13 March 2026, 10:07.
  RunOptions options(std::vector<std::string> args) const {
    return RunOptions{.dir = scratch_.path(),
                      .args = std::move(args),
                      .speed = 1,
                      .env = {{"TAVO2_PIPE_DIR", pipe_dir_}}};
  }

  // Runs at to its end; returns its exit status (-1 unless it exited).
  int run(std::vector<std::string> args, std::string* output) const {
    int status = run_to_end(kAtBinary, options(std::move(args)), output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // What at says when no daemon serves the test's pipe directory.
  std::string no_daemon() const {
    return kOpenFailed + "No daemon serves " + pipe_dir_ +
           "/TAVO2AT (the pipe directory set by TAVO2_PIPE_DIR)\nNo daemon has named its "
           "schedule in " +
           pipe_dir_ + ": start the daemon (tavo2) first\n";
  }

  // A server end of the channel, created for the test.
  void create_server() { ASSERT_EQ(server_.create(), 0); }

  // Takes the next client and reads its one message.
  std::string take_message(std::size_t* count) {
    EXPECT_EQ(server_.connect(&conn_), 0);
    EXPECT_EQ(conn_.admit(), 0);
    char buf[81];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(conn_.read(buf, sizeof buf, count), 0);
    return std::string(buf, *count);
  }

  // A reply as the daemon sends it: 81 bytes, the text, its NUL, bytes of no meaning.
  void reply(const std::string& text) {
    char buf[81];
    memset(buf, 'Z', sizeof buf);
    memcpy(buf, text.c_str(), text.size() + 1);
    EXPECT_EQ(conn_.write(buf, sizeof buf), 0);
  }

  // The daemon's answer to a submission, then the end of the dialogue once the
  // client has closed.
  void answer(const std::string& text) {
    reply(text);
    EXPECT_EQ(conn_.end_replies(), 0);
    EXPECT_EQ(conn_.wait_for_close(5000), 0);
    EXPECT_EQ(conn_.disconnect(), 0);
  }

  ScratchDir scratch_;
  std::string pipe_dir_;
  platform::PipeServer server_;
  platform::PipeConnection conn_;
};

std::string padded(const std::string& text) {
  return text + std::string(81 - text.size(), '\0');
}

// CPU time (user and system, in clock ticks) that process `pid` has used.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 to 13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

TEST_F(AtTest, FailuresPrintTheirMessageAndExitWithOne) {
  const std::string word80(80, 'w');
  const std::string cmd(4065, 'c');  // makes the line 4096 characters long
  const struct {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{}, "Missing arguments\n" + kUsage},
      {{"-x"}, "Invalid command line option: -x\n" + kUsage},
      {{"-M", "now"}, "Invalid command line option: -M\n" + kUsage},
      {{"-m", "-lx"}, "Invalid command line option: -lx\n" + kUsage},
      {{"-m"}, "Missing time/date/increment values\n" + kUsage},
      {{"-", "-m"}, "Missing time/date/increment values\n" + kUsage},
      {{"TODAYS", "os2", "fg", "wind", "x"}, "Bad time value: todays\n"},
      {{"noon", "nxt", "friday", "os2", "fg", "wind", "x"}, "Unknown word \"nxt\"\n"},
      {{"now", "-l", "pm", "-x", "full-", "a.exe"}, "Unknown word \"-l\"\n"},  // not an option
      // After -t nothing can have taken the type: a word that is none is unknown.
      {{"-t", "03131200", "tomorrow"}, "Unknown word \"tomorrow\"\n"},
      {{"-t", "03131200", "/bin/true"}, "Unknown word \"/bin/true\"\n"},
      {{"5", "pm", "bg", "full", "x"}, "missing type\n"},  // pm is the meridian
      {{"-t", "2612141000", "bg", "wind", "x"}, "missing type\n"},
      {{"-f", "/nonexistent/job", "10:00"},
       "Cannot read /nonexistent/job: No such file or directory\n"},
      {{"-f", "job", "10:00", "os2", "bg", "wind", "x"}, "A job from -f takes no command words\n"},
      {{"-f"}, "Option -f needs a file\n" + kUsage},
      {{"-t"}, "Option -t needs a moment: [[CC]YY]MMDDhhmm[.ss]\n" + kUsage},
      {{"-t", "13141000", "os2", "bg", "wind", "x"}, "invalid date format: 13141000\n"},
      {{"-t", "2612141000.61"}, "invalid date format: 2612141000.61\n"},
      {{"-l"}, no_daemon()},
      {{"-lm", "ignored", "words"}, no_daemon()},
      {{"-m", "-", "-l"}, no_daemon()},
      {{"-L"}, no_daemon()},
      {{"-r", "123456"}, no_daemon()},
      {{"-c", "123456", "654321"}, no_daemon()},
      {{"-r"}, "Missing job ids\n" + kUsage},
      {{"-d"}, "Missing job ids\n" + kUsage},
      {{"-lr", "123456"}, "Only one of -l, -L, -r, -d and -c may be given\n" + kUsage},
      {{"-L", "-c", "123456"}, "Only one of -l, -L, -r, -d and -c may be given\n" + kUsage},
      {{"now", "os2", "fg", "wind", "x"},
       "submitting \"03.13.126 10:07 os2 fg wind x \"..." + no_daemon()},
      // The time expression must fit its table; the job's words need not.
      {{"now", "a", "b", "c", "d", "e", "f", "g", "h", "i", "os2", "fg", "wind", "x"},
       "Too many words: at most 9 may come before the job's type\n"},
      {{"now", word80, "os2", "fg", "wind", "x"},
       "Word too long (more than 79 characters): " + word80 + "\n"},
      {{"now", "os2", "fg", "wind", cmd, "1"},
       "AT line too long (4096 characters, at most 4095): \"03.13.126 10:07 os2 fg wind " + cmd +
           " 1 \"\n"},
      {{"now", "+", "1000000", "days", "os2", "fg", "wind", "x"}, "Number out of range: 1000000\n"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    std::string output;
    EXPECT_EQ(run(c.args, &output), 1);
    EXPECT_EQ(output, c.output);
  }
}

// A job from standard input larger than the daemon keeps is refused before
// anything is sent.
TEST_F(AtTest, AJobTooLargeIsRefused) {
  RunOptions o = options({"now"});
  o.input = std::string(70000, 'x') + "\n";
  std::string output;
  EXPECT_EQ(exit_code(run_to_end(kAtBinary, o, &output, 10)), 1);
  EXPECT_EQ(output.rfind("The job is too large: ", 0), 0u) << output;
  EXPECT_NE(output.find(" bytes or more with its directory and environment, at most 65536\n"),
            std::string::npos)
      << output;
}

// A job's commands are read as they stand from a pipe or device as from a file;
// what cannot be read, and a NUL byte, are refused, never submitted cut short.
TEST_F(AtTest, AJobsCommandsAreReadWholeOrRefused) {
  const std::string dir = scratch_.file("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string submitting = "submitting \"03.13.126 10:07 os2 bg wind \" with a script of ";
  const struct {
    std::string shell;  // run by /bin/sh -c, with at as $0 and the directory as $1
    std::string input;
    std::string output;  // what the output begins with
  } cases[] = {
      {"printf 'echo x\\n' | \"$0\" -f /dev/stdin now", "", submitting},
      {"\"$0\" -f \"$1\" now", "", "Cannot read " + dir + ": Is a directory\n"},
      {"\"$0\" now < \"$1\"", "", "Cannot read standard input: Is a directory\n"},
      {"\"$0\" now", std::string("echo a\0b\n", 9), "The job's commands hold a NUL byte\n"},
      {"printf 'echo a\\000b\\n' | \"$0\" now", "", "The job's commands hold a NUL byte\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    RunOptions o = options({"-c", c.shell, kAtBinary, dir});
    o.input = c.input;
    std::string output;
    const int code = exit_code(run_to_end("/bin/sh", o, &output, 10));
    EXPECT_EQ(code, 1) << output;
    EXPECT_EQ(output.rfind(c.output, 0), 0u) << output;
  }
}

TEST_F(AtTest, BuildsTheLineFromExpressionAndJobWords) {
  // Without a server the line still shows in the announcement.
  const std::string cmd(4064, 'c');  // makes the line exactly 4095 characters long
  const std::string word80(80, 'w');
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"10pm", "tomorrow", "os2", "bg", "wind", "/home/me/night.sh", "full"},
       "03.14.126 22:00 os2 bg wind /home/me/night.sh full "},
      // The words at reads are lower-cased; command and arguments stay as typed.
      {{"-m", "10PM", "DEC", "25", "OS2", "FG", "WIND", "C:\\Tools\\Backup.cmd", "/Q"},
       "12.25.126 22:00 os2 fg wind C:\\Tools\\Backup.cmd /Q "},
      {{"Now", "+", "2", "Minutes", "Os2", "Bg", "Wind-", "/home/me/bin/Report.sh", "Weekly"},
       "03.13.126 10:09 os2 bg wind- /home/me/bin/Report.sh Weekly "},
      {{"now", "pm", "-x", "full-", "a.exe"}, "03.13.126 10:07 pm -x full- a.exe "},
      // "pm" right after a clock time is its meridian, not the session type.
      {{"10", "PM", "os2", "bg", "wind", "true"}, "03.13.126 22:00 os2 bg wind true "},
      {{"10", "pm", "tomorrow", "os2", "bg", "wind", "true"}, "03.14.126 22:00 os2 bg wind true "},
      {{"-", "NOW", "Friday", "next", "Week", "VDM", "fg", "full", "x"},
       "03.20.126 10:07 vdm fg full x "},
      {{"now", "os2", "fg", "wind", cmd, "1"}, "03.13.126 10:07 os2 fg wind " + cmd + " 1 "},
      // A moment from -t, with or without its century and seconds.
      {{"-t", "202612141000", "OS2", "fg", "wind", "x"}, "12.14.126 10:00 os2 fg wind x "},
      {{"-mt", "2612141000.30", "os2", "bg", "full", "y"}, "12.14.126 10:00 os2 bg full y "},
      // Any number of words, of any length, after the job's type.
      {{"now", "os2", "fg", "wind", "/bin/echo", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
        word80},
       "03.13.126 10:07 os2 fg wind /bin/echo 1 2 3 4 5 6 7 8 9 10 " + word80 + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string output;
    EXPECT_EQ(run(c.args, &output), 1);
    EXPECT_EQ(output, "submitting \"" + c.line + "\"..." + no_daemon());
  }
}

TEST_F(AtTest, SubmissionWritesTheLineAndItsNulInOneMessage) {
  // With -m the line is the same, sent as a request that an older daemon leaves
  // unstored rather than store without its mail.
  for (const bool mail : {false, true}) {
    create_server();
    std::vector<std::string> args = {"7:30pm", "os2", "bg", "wind", "/home/me/run.sh"};
    if (mail)
      args.insert(args.begin(), "-m");
    Process at(kAtBinary, options(args));
    std::size_t count = 0;
    std::string message = take_message(&count);
    const std::string line = "03.13.126 19:30 os2 bg wind /home/me/run.sh ";
    if (mail) {
      EXPECT_EQ(message, std::string("\0A\0", 3));
      char buf[81];
      ASSERT_EQ(conn_.read(buf, sizeof buf, &count), 0);
      message = std::string(buf, count);
    }
    EXPECT_EQ(count, line.size() + 1);
    EXPECT_EQ(message, line + std::string(1, '\0'));
    answer("stored");
    int status = at.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(at.output(),
              "submitting \"" + line + "\"...complete!\njob due Fri 2026-03-13 19:30\n");
    server_.close();
  }
  // An older daemon knows no -m: it ends the dialogue unanswered, and nothing is
  // taken for stored.
  create_server();
  Process at(kAtBinary, options({"-m", "7:30pm", "os2", "bg", "wind", "x"}));
  std::size_t count = 0;
  EXPECT_EQ(take_message(&count), std::string("\0A\0", 3));
  EXPECT_EQ(conn_.end_replies(), 0);
  EXPECT_EQ(conn_.wait_for_close(5000), 0);
  EXPECT_EQ(conn_.disconnect(), 0);
  EXPECT_EQ(exit_code(at.wait()), 1);
  EXPECT_NE(at.output().find("the job may not be stored (a daemon older than this tavo2-at takes "
                             "no -m)\n"),
            std::string::npos)
      << at.output();
}

TEST_F(AtTest, ListingWithNoJobs) {
  create_server();
  Process at(kAtBinary, options({"-l"}));
  std::size_t count = 0;
  EXPECT_EQ(take_message(&count), padded("-l"));
  reply("none");
  // The farewell: 81 bytes, zero after its text.
  char buf[81];
  ASSERT_EQ(conn_.read(buf, sizeof buf, &count), 0);
  EXPECT_EQ(std::string(buf, count), padded("thank you"));
  ASSERT_EQ(conn_.disconnect(), 0);
  int status = at.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(at.output(), "No AT jobs are currently pending\n");
}

TEST_F(AtTest, ListingPrintsEachReplyUntilTheServerEndsTheConnection) {
  create_server();
  Process at(kAtBinary, options({"-lm"}));
  std::size_t count = 0;
  EXPECT_EQ(take_message(&count), "-l" + std::string(79, '\0'));
  std::string expected;
  for (int i = 1; i <= 4; ++i) {
    std::string line =
        "03.1" + std::to_string(i) + ".126 10:00 OS2 BG WIND  job" + std::to_string(i) + ".cmd ";
    reply(line);
    expected += line + "\n";
  }
  // A fifth reply that fills all 81 bytes without a NUL: its first 80 characters.
  const std::string full(81, 'L');
  ASSERT_EQ(conn_.write(full.data(), full.size()), 0);
  expected += std::string(80, 'L') + "\n";
  ASSERT_EQ(conn_.disconnect(), 0);
  int status = at.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(at.output(), expected);
}

TEST_F(AtTest, ListingGivesUpOnABrokenConnectionOrAnOversizedReply) {
  create_server();
  {
    Process at(kAtBinary, options({"-l"}));
    ASSERT_EQ(server_.connect(&conn_), 0);
    ASSERT_EQ(conn_.admit(), 0);
    // The server goes away with the request unread: the client sees a reset.
    std::this_thread::sleep_for(300ms);
    conn_.close();
    server_.close();
    int status = at.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(at.output(), "Error: pipe has broken! (109)\n");
  }
  create_server();
  {
    Process at(kAtBinary, options({"-l"}));
    std::size_t count = 0;
    take_message(&count);
    const std::string big(100, 'B');
    ASSERT_EQ(conn_.write(big.data(), big.size()), 0);
    ASSERT_EQ(conn_.disconnect(), 0);
    int status = at.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(at.output(), "Error reading from pipe! (234)\n");
  }
}

TEST_F(AtTest, BusyServerMakesTheClientWaitWithoutSpinning) {
  create_server();
  Process at(kAtBinary, options({"now", "os2", "fg", "wind", "x"}));
  const std::string announced = "submitting \"03.13.126 10:07 os2 fg wind x \"...";
  ASSERT_TRUE(at.wait_for_output(announced));
  const long ticks_before = cpu_ticks(at.pid());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(at.output(), announced);                 // still waiting, nothing reported yet
  EXPECT_LT(cpu_ticks(at.pid()) - ticks_before, 5);  // a blocking wait: ~no CPU
  std::size_t count = 0;
  EXPECT_EQ(take_message(&count), "03.13.126 10:07 os2 fg wind x " + std::string(1, '\0'));
  answer("stored");
  int status = at.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(at.output(), announced + "complete!\njob due Fri 2026-03-13 10:07\n");
}

TEST_F(AtTest, ServerThatStopsWhileTheClientWaitsIsNoSubmission) {
  create_server();
  Process at(kAtBinary, options({"now", "os2", "fg", "wind", "x"}));
  ASSERT_TRUE(at.wait_for_output("..."));
  std::this_thread::sleep_for(200ms);
  server_.close();
  int status = at.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(at.output(), "submitting \"03.13.126 10:07 os2 fg wind x \"..." + kOpenFailed);
}

// Moments that can never start a job are refused before the channel is used: a
// server is there, and at would wait for its admission had it connected.
TEST_F(AtTest, ImpossibleAndPassedMomentsAreRefusedWithoutSending) {
  create_server();
  const struct {
    const char* start;
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {"2026-03-13 17:54:10",
       {"Noon", "today"},
       "Cannot submit for \"noon today\": Fri 2026-03-13 12:00 has passed (it is Fri "
       "2026-03-13 17:54)\n"},
      {"2026-03-13 10:07:20", {"25:00"}, "Cannot submit for \"25:00\": there is no hour 25\n"},
      {"2026-03-13 10:07:20", {"12:75"}, "Cannot submit for \"12:75\": there is no minute 75\n"},
      {"2026-01-31 10:07:20",
       {"now", "+", "1", "month"},
       "Cannot submit for \"now + 1 month\": February 2026 has no day 31\n"},
      {"2026-03-13 10:07:20",
       {"-t", "2603131000"},
       "Cannot submit for -t 2603131000: Fri 2026-03-13 10:00 has passed (it is Fri 2026-03-13 "
       "10:07)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    RunOptions o = options(c.words);
    o.start = c.start;
    for (const char* w : {"os2", "bg", "wind", "/bin/true"}) o.args.push_back(w);
    std::string output;
    EXPECT_EQ(exit_code(run_to_end(kAtBinary, o, &output, 10)), 1);
    EXPECT_EQ(output, c.output);
  }
}

// Only the daemon's answer that the line is stored makes "complete!".
TEST_F(AtTest, TheDaemonsAnswerDecidesTheOutcome) {
  create_server();
  const std::string announced = "submitting \"03.13.126 10:07 os2 fg wind x \"...";
  {
    Process at(kAtBinary, options({"now", "os2", "fg", "wind", "x"}));
    std::size_t count = 0;
    take_message(&count);
    answer("cannot append to TAVO2.DAT: No space left on device");
    EXPECT_EQ(exit_code(at.wait()), 1);
    EXPECT_EQ(at.output(), announced +
                               "\nThe daemon did not store the job: cannot append to TAVO2.DAT: No "
                               "space left on device\n");
  }
  {
    // A daemon of the kind that never answered: it ends the connection.
    Process at(kAtBinary, options({"now", "os2", "fg", "wind", "x"}));
    std::size_t count = 0;
    take_message(&count);
    ASSERT_EQ(conn_.disconnect(), 0);
    EXPECT_EQ(exit_code(at.wait()), 1);
    EXPECT_EQ(
        at.output(),
        announced +
            "\nThe daemon ended the connection without an answer; the job may not be stored\n");
  }
  {
    // A daemon that keeps silent: at gives up after its limit.
    Process at(kAtBinary, options({"now", "os2", "fg", "wind", "x"}));
    std::size_t count = 0;
    take_message(&count);
    EXPECT_EQ(exit_code(at.wait(30)), 1);
    EXPECT_EQ(
        at.output(),
        announced + "\nNo answer from the daemon within 10 seconds; the job may not be stored\n");
    ASSERT_EQ(conn_.disconnect(), 0);
  }
}

// A socket in the pipe directory that another user serves (planted there, or
// reached through a directory swapped after the checks) gets nothing.
TEST_F(AtTest, ASocketOfAnotherUserGetsNoMessage) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(mkdir(pipe_dir_.c_str(), 0700), 0);
  const std::string path = pipe_dir_ + "/TAVO2AT";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Bound here, then listening as user 65534: its peer credentials are that user's.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0 || listen(fd, 4) != 0)
      _exit(3);
    (void)!write(ready[1], "r", 1);
    int conn = accept(fd, nullptr, nullptr);
    const char token = '\x06';  // admits the client as the daemon does
    send(conn, &token, 1, MSG_NOSIGNAL);
    timeval limit{5, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The end of the stream, or a reset when at closed with the token unread:
    // either way nothing came.
    char buf[128];
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    _exit(n > 0 ? 4 : n < 0 && errno == EAGAIN ? 5 : 0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  std::string output;
  EXPECT_EQ(run({"now", "os2", "fg", "wind", "x"}, &output), 1);
  EXPECT_EQ(output, "submitting \"03.13.126 10:07 os2 fg wind x \"..." + kOpenFailed + "The pipe " +
                        path + " is served by another user (uid 65534); nothing was sent to it\n");
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code(status), 0);
}

TEST_F(AtTest, RefusedPipeDirectoryIsNamed) {
  ASSERT_EQ(mkdir(pipe_dir_.c_str(), 0700), 0);
  chmod(pipe_dir_.c_str(), 0777);
  std::string output;
  EXPECT_EQ(run({"-l"}, &output), 1);
  EXPECT_EQ(output, kOpenFailed + "Other users may write to the pipe directory " + pipe_dir_ +
                        " (mode 0777); it is not used\n");
}

}  // namespace
}  // namespace tavo2_test
