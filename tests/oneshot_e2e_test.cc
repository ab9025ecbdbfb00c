// One-shot jobs end to end: the real tavo2 and at, against a chosen clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/jobid.h"
#include "platform/pipe.h"
#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

constexpr char kPeriodic[] = "0 4 * * * OS2 BG WIND job\n";

// A daemon in a scratch directory with a channel of its own.
class OneShot : public testing::Test {
 protected:
  void start(const std::string& schedule, const std::string& start = "2026-03-13 10:07:20",
             std::map<std::string, std::string> env = {}) {
    write_file(dir_.file("TAVO2.DAT"), schedule);
    launch(start, std::move(env));
  }
  // Starts the daemon on the schedule file as it stands.
  void launch(const std::string& start, std::map<std::string, std::string> env = {},
              int speed = 60) {
    env["TAVO2_PIPE_DIR"] = pipe_dir();
    const ino_t stale = socket_inode();
    daemon_ = std::make_unique<Process>(
        kTavo2Binary,
        RunOptions{.dir = dir_.path(), .args = {"-l"}, .start = start, .speed = speed, .env = env});
    ASSERT_TRUE(daemon_->wait_for_output("\r"));
    // The pipe thread creates the channel (anew, where one was left) beside the
    // main loop.
    for (int i = 0; i < 500 && (socket_inode() == 0 || socket_inode() == stale); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(socket_inode(), 0u);
  }
  ino_t socket_inode() const {
    struct stat st;
    return stat((pipe_dir() + "/TAVO2AT").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string pipe_dir() const { return dir_.file("pipe"); }
  std::string schedule() const { return read_file(dir_.file("TAVO2.DAT")); }
  std::string log() const { return read_file(dir_.file("TAVO2.LOG")); }

  // Runs at with `args` (its clock starts at `start`, by default the daemon's
  // start time); returns its exit code and leaves its output in `*out`.
  int at(std::vector<std::string> args, std::string* out,
         const std::string& start = "2026-03-13 10:07:20") {
    return exit_code(run_to_end(
        kAtBinary,
        {.dir = dir_.path(), .args = args, .start = start, .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}},
        out, 60));
  }

  ScratchDir dir_;
  std::unique_ptr<Process> daemon_;
};

// The id of the job whose line is `line`.
std::string id_of(const std::string& line) {
  return tavo2::job_id_text(tavo2::line_job_id(line));
}

// What at prints after "complete!" (on standard error) for `line`, due `when`
// ("Fri Mar 13 10:09:00 2026").
std::string job_named(const std::string& line, const std::string& when) {
  return "job " + id_of(line) + " at " + when + "\n";
}

// The log's lines for an accepted `line`.
std::string accepted(const std::string& line) {
  return "Accepted entry on AT pipe (job " + id_of(line) + "):\n           \"" + line + "\"\n";
}

TEST_F(OneShot, SubmitListRunAndRemove) {
  start(std::string(kPeriodic) + "@\n");
  const std::string line = "03.13.126 10:09 os2 bg wind /bin/true ";
  std::string out;
  ASSERT_EQ(at({"10:09", "os2", "bg", "wind", "/bin/true"}, &out), 0);
  EXPECT_EQ(out, "submitting \"" + line + "\"...complete!\n" +
                     job_named(line, "Fri Mar 13 10:09:00 2026"));
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.LOG"), accepted(line)));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + line + "\n");

  ASSERT_TRUE(daemon_->wait_for_output("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ 10:08"));
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out, "03.13.126 10:09 OS2 BG WIND  /bin/true \n");

  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command /bin/true (job "));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:11\r"));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
  EXPECT_FALSE(file_exists(dir_.file("TAVO2.BAK")));
  EXPECT_EQ(count(daemon_->output(), "Reprocessing"), 1);  // the rewrite is no change
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out, "No AT jobs are currently pending\n");

  daemon_->signal(SIGTERM);
  daemon_->wait();
  EXPECT_NE(daemon_->output().find("Closing down AT pipe...done!\n"), std::string::npos);
  EXPECT_NE(log().find("Closing down AT pipe...done!\n"), std::string::npos);
}

// The command and its arguments go as typed: of two scripts whose names differ
// only in case, the one named runs, with its arguments in their case.
TEST_F(OneShot, AMixedCaseCommandRunsAsWritten) {
  write_file(dir_.file("Report.sh"), "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n");
  write_file(dir_.file("report.sh"), "#!/bin/sh\necho wrong > \"$(dirname \"$0\")/ran\"\n");
  chmod(dir_.file("Report.sh").c_str(), 0755);
  chmod(dir_.file("report.sh").c_str(), 0755);
  start(std::string(kPeriodic) + "@\n");
  std::string out;
  ASSERT_EQ(
      at({"10:08AM", "OS2", "BG", "WIND", dir_.file("Report.sh"), "Weekly", "MixedCase"}, &out), 0)
      << out;
  const std::string line =
      "03.13.126 10:08 os2 bg wind " + dir_.file("Report.sh") + " Weekly MixedCase ";
  EXPECT_EQ(out, "submitting \"" + line + "\"...complete!\n" +
                     job_named(line, "Fri Mar 13 10:08:00 2026"));
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "\n"));
  EXPECT_EQ(read_file(dir_.file("ran")), "Weekly MixedCase\n");
}

// A text that the daemon refuses (here for its tab, a control character) is not
// stored, and at says why.
TEST_F(OneShot, ARefusedTextIsReportedToAt) {
  start(kPeriodic);
  std::string out;
  EXPECT_EQ(at({"10pm", "tomorrow", "os2", "bg", "wind", "/bin/echo", "a\tb"}, &out), 1);
  EXPECT_EQ(out,
            "submitting \"03.14.126 22:00 os2 bg wind /bin/echo a\tb \"...\n"
            "The daemon did not store the job: refused: the text holds a control character\n");
  EXPECT_EQ(schedule(), kPeriodic);
}

// The daemon's append fails on a full file system: at hears why and exits 1.
TEST_F(OneShot, AFailedAppendIsReportedToAt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a small file system";
  const std::string mnt = dir_.file("full");
  ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
  if (mount("tavo2-test", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  // A schedule of exactly one page: the next line needs a block of its own.
  std::string schedule = std::string(kPeriodic) + "@\n";
  schedule += "# " + std::string(4096 - schedule.size() - 3, 'x') + "\n";
  ASSERT_EQ(schedule.size(), 4096u);
  write_file(mnt + "/TAVO2.DAT", schedule);
  Process daemon(kTavo2Binary, {.dir = mnt, .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}});
  ASSERT_TRUE(daemon.wait_for_output("\r"));
  // Fill what is left.
  int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
  std::string out;
  int rc = -1;
  for (int i = 0; i < 500; ++i) {  // until the daemon's channel is up
    rc = at({"now", "+", "1", "day", "os2", "bg", "wind", "x"}, &out);
    if (out.find("Failed to open") == std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out,
            "submitting \"03.14.126 10:07 os2 bg wind x \"...\n"
            "The daemon did not store the job: cannot append to TAVO2.DAT: No space left on "
            "device\n");
  EXPECT_EQ(read_file(mnt + "/TAVO2.DAT"), schedule);
  EXPECT_TRUE(daemon.wait_for_output(
      "ERROR: Cannot append to TAVO2.DAT; entry lost:\n           \"03.14.126 10:07 os2 bg wind x "
      "\"\n"));
  daemon.signal(SIGTERM);
  daemon.wait();
}

// A client that connects and says nothing is dropped after the daemon's limit of
// 5 seconds (real time, whatever the daemon's clock); the next at is served
// meanwhile. A schedule without an AT section gets its "@" line with the first job.
TEST_F(OneShot, AStalledClientIsDroppedAndTheNextServed) {
  start(kPeriodic);
  setenv("TAVO2_PIPE_DIR", pipe_dir().c_str(), 1);
  platform::PipeClient silent;
  ASSERT_EQ(silent.open(), 0);
  std::string out;
  ASSERT_EQ(at({"now", "+", "1", "day", "os2", "bg", "wind", "x"}, &out), 0);
  const std::string line = "03.14.126 10:07 os2 bg wind x ";
  EXPECT_EQ(out, "submitting \"" + line + "\"...complete!\n" +
                     job_named(line, "Sat Mar 14 10:07:00 2026"));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + line + "\n");
  EXPECT_TRUE(Process::wait_for_file(dir_.file("TAVO2.LOG"),
                                     "Dropped connection on AT pipe: no message within 5000 ms\n"));
}

// `at now` a little after the minute's tick: the job starts at the next tick, once,
// and its line leaves the file. Here the clean-up that should remove the line
// fails, and neither the reloads after it nor a restart start the job again. A
// line written by hand for a minute that has passed never starts.
TEST_F(OneShot, ALateArrivalRunsAtTheNextTickOnce) {
  write_file(dir_.file("job.sh"), "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/ran\"\n");
  chmod(dir_.file("job.sh").c_str(), 0755);
  const std::string job = dir_.file("job.sh");
  const std::string by_hand = "03.13.126 10:06 os2 bg wind " + job + " by-hand ";
  start(std::string(kPeriodic) + "@\n" + by_hand + "\n");
  // The rewrite after the start cannot put its new version in place: as root, the
  // file is a mount point (a rename over it fails); otherwise the directory takes
  // no new name.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(mount(dir_.file("TAVO2.DAT").c_str(), dir_.file("TAVO2.DAT").c_str(), nullptr,
                    MS_BIND, nullptr),
              0)
        << strerror(errno);
  } else {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  }
  auto allow_rewrites = [&] {
    if (as_root) {
      umount2(dir_.file("TAVO2.DAT").c_str(), MNT_DETACH);
    } else {
      chmod(dir_.path().c_str(), 0700);
    }
  };
  struct Undo {
    std::function<void()> fn;
    ~Undo() { fn(); }
  } undo{allow_rewrites};
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:08\r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its matching
  std::string out;
  ASSERT_EQ(at({"now", "os2", "bg", "wind", job, "late"}, &out, "2026-03-13 10:08:30"), 0);
  const std::string line = "03.13.126 10:08 os2 bg wind " + job + " late ";
  EXPECT_EQ(out, "submitting \"" + line + "\"...complete!\n" +
                     job_named(line, "Fri Mar 13 10:08:00 2026"));
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "late\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command " + job + " (job "));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + by_hand + "\n" + line + "\n");

  // Reloads: the file changes at each of the next minutes.
  for (const char* minute : {"10:10", "10:11"}) {
    write_file(dir_.file("TAVO2.DAT"), schedule() + "# touched\n");
    ASSERT_TRUE(daemon_->wait_for_output(
        std::string("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ ") + minute));
  }
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:12\r"));
  // A restart, its own first tick included.
  daemon_->signal(SIGTERM);
  daemon_->wait();
  launch("2026-03-13 10:12:20");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:14\r"));
  EXPECT_EQ(read_file(dir_.file("ran")), "late\n");
  EXPECT_NE(schedule().find(line), std::string::npos);

  // With the rewrite possible again, a late arrival's line leaves the file.
  allow_rewrites();
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:15\r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(at({"now", "os2", "bg", "wind", job, "again"}, &out, "2026-03-13 10:15:30"), 0);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "late\nagain\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:17\r"));
  EXPECT_EQ(schedule().find(" again \n"), std::string::npos);
  EXPECT_EQ(read_file(dir_.file("ran")), "late\nagain\n");
}

// A job that at reported as stored is in the very next listing, before the daemon
// reads the file at its next minute.
TEST_F(OneShot, ASubmittedJobIsListedAtOnce) {
  write_file(dir_.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n");
  launch("2026-03-13 10:07:05", {}, 1);  // a real-time clock: the next tick is a minute away
  std::string out;
  ASSERT_EQ(at({"10:30", "os2", "bg", "wind", "/bin/true", "first"}, &out), 0);
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out, "03.13.126 10:30 OS2 BG WIND  /bin/true first\n");
  ASSERT_EQ(at({"11:00", "pm", "fg", "full-", "/bin/true", "second"}, &out), 0);
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out,
            "03.13.126 10:30 OS2 BG WIND  /bin/true first\n"
            "03.13.126 11:00 PM FG FULL-  /bin/true second\n");
  EXPECT_EQ(count(daemon_->output(), "Reprocessing"), 0);
}

TEST_F(OneShot, TwoEntriesOfOneMinuteBothRunInFileOrder) {
  start(std::string(kPeriodic) + "#$ kept\n@\n# kept too\n\n" +
        "03.13.126 10:08 os2 bg wind /bin/echo first \n"
        "03.13.126 10:30 os2 bg wind /bin/echo later \n"
        "03.13.126 10:08 os2 bg wind /bin/true second \n");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r"));
  const std::string out = daemon_->output();
  std::size_t first = out.find("Launching AT command /bin/echo (job ");
  std::size_t second = out.find("Launching AT command /bin/true (job ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(count(out, "Launching AT command"), 2);
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "#$ kept\n@\n# kept too\n" +
                            "03.13.126 10:30 os2 bg wind /bin/echo later \n");
}

TEST_F(OneShot, AFailedStartIsStillRemoved) {
  start(std::string(kPeriodic) + "@\n03.13.126 10:08 os2 bg wind nosuchcommand \n",
        "2026-03-13 10:07:20", {{"COMSPEC", "/nonexistent/interpreter"}});
  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command nosuchcommand (job " +
                                       id_of("03.13.126 10:08 os2 bg wind nosuchcommand ") +
                                       ")...ERROR: DosStartSession failed: 2\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r"));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
}

// A line holding a NUL byte is refused and the next one read; a long marker line
// starts the AT section; the clean-up carries both over as they stand.
TEST_F(OneShot, NulLinesAndLongMarkersReadAndCleanedUp) {
  using namespace std::string_literals;
  const std::string kept = std::string(kPeriodic) + "0 5 * * * OS2 BG WIND a\0b\n"s +
                           "0 6 * * * OS2 BG WIND next\n" + "@" + std::string(400, '@') + "\n";
  start(kept + "03.13.126 10:08 os2 bg wind /bin/true \n");
  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command /bin/true (job "));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r"));
  EXPECT_EQ(schedule(), kept);
  EXPECT_NE(daemon_->output().find("ERROR: NUL character on line 2 of TAVO2.DAT\n"),
            std::string::npos);
  EXPECT_NE(daemon_->output().find("2 OS/2 processes"), std::string::npos);
}

TEST_F(OneShot, TwentyClientsAtOnceAllLandOnce) {
  start(std::string(kPeriodic) + "@\n");
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([this, i, &failures] {
      std::string out;
      if (at({"now", "dec", "25", "os2", "bg", "wind", "job" + std::to_string(i)}, &out) != 0)
        ++failures;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  const std::string file = schedule();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(count(file, " job" + std::to_string(i) + " \n"), 1) << i;
  }
  EXPECT_EQ(count(file, "\n"), 22);
}

TEST_F(OneShot, AnOversizedMessageEndsTheThreadReportedOnce) {
  start(kPeriodic);
  setenv("TAVO2_PIPE_DIR", pipe_dir().c_str(), 1);
  platform::PipeClient client;
  ASSERT_EQ(client.open(), 0);
  char big[tavo2::kRequestSize + 1];
  memset(big, 'x', sizeof big);
  ASSERT_EQ(client.write(big, sizeof big), 0);
  client.close();
  ASSERT_TRUE(
      daemon_->wait_for_output("\nWARNING: The AT pipe thread has failed: PIPE READ FAILED\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:11\r"));
  EXPECT_EQ(count(daemon_->output(), "WARNING"), 1);
  EXPECT_EQ(count(log(), "\nWARNING: The AT pipe thread has failed: PIPE READ FAILED\n"), 1);
  EXPECT_EQ(schedule(), kPeriodic);
  // The daemon goes on scheduling; clients are told at once.
  std::string out;
  EXPECT_EQ(at({"-l"}, &out), 1);
  EXPECT_EQ(out, "Failed to open named pipe \"\\pipe\\TAVO2AT\"\nNo daemon serves " + pipe_dir() +
                     "/TAVO2AT (the pipe directory set by TAVO2_PIPE_DIR)\n");
}

TEST_F(OneShot, ASecondDaemonNeverTakesTheChannelOver) {
  start(kPeriodic);
  ScratchDir other;
  write_file(other.file("TAVO2.DAT"), kPeriodic);
  Process second(kTavo2Binary, {.dir = other.path(), .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}});
  ASSERT_TRUE(second.wait_for_output("\nWARNING: The AT pipe thread has failed: OPEN FAILED\n"));
  std::string out;
  ASSERT_EQ(at({"now", "+", "1", "day", "os2", "bg", "wind", "x"}, &out), 0);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.DAT"), "03.14.126 10:07 os2 bg wind x \n"));
  second.signal(SIGTERM);
  second.wait();
  // The second daemon's end leaves the first one's channel in place.
  ASSERT_EQ(at({"-l"}, &out), 0);
}

TEST_F(OneShot, AChannelLeftByAKilledDaemonIsReplaced) {
  start(kPeriodic);
  daemon_->signal(SIGKILL);
  daemon_->wait();
  start(kPeriodic);
  std::string out;
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out, "No AT jobs are currently pending\n");
}

// A second daemon on the same schedule refuses to start before it reads or
// touches anything; the first goes on serving; a killed daemon stops no one.
TEST_F(OneShot, OneDaemonPerSchedule) {
  start(kPeriodic);
  Process second(kTavo2Binary,
                 {.dir = dir_.path(), .args = {"-l"}, .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}});
  EXPECT_EQ(exit_code(second.wait()), 1);
  const std::string fatal = "FATAL: TAVO2.DAT is already served by another TAVO/2 (process id " +
                            std::to_string(daemon_->pid()) + ")\n";
  EXPECT_NE(second.output().find(fatal), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("QUEUE"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("Cleaning up"), std::string::npos) << second.output();
  EXPECT_NE(log().find(fatal), std::string::npos) << log();

  std::string out;
  ASSERT_EQ(at({"now", "+", "1", "day", "os2", "bg", "wind", "x"}, &out), 0);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.DAT"), "03.14.126 10:07 os2 bg wind x \n"));

  daemon_->signal(SIGKILL);
  daemon_->wait();
  start(kPeriodic);
  ASSERT_EQ(at({"-l"}, &out), 0);
  EXPECT_EQ(out, "No AT jobs are currently pending\n");
}

// A raw client that connects as user `uid` and sends `text`.
void send_as(uid_t uid, const std::string& socket_path, const std::string& text) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0)
      _exit(3);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      _exit(4);
    send(fd, text.c_str(), text.size() + 1, MSG_NOSIGNAL);
    char buf[8];
    recv(fd, buf, sizeof buf, 0);  // until the daemon ends the connection
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
  ASSERT_EQ(exit_code(status), 0);
}

TEST_F(OneShot, OnlyTheDaemonsOwnUserIsServed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  start(kPeriodic);
  // Let another user reach the socket at all, as a careless setup might.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(pipe_dir().c_str(), 0711), 0);
  ASSERT_EQ(chmod((pipe_dir() + "/TAVO2AT").c_str(), 0777), 0);
  send_as(65534, pipe_dir() + "/TAVO2AT", "03.14.126 10:00 os2 bg wind evil ");
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.LOG"),
                                     "Refused connection on AT pipe from user id 65534\n"));
  EXPECT_EQ(schedule(), kPeriodic);
  // The at client of another user does not even use a channel that is not its own.
  std::string refused;
  int status = run_to_end("/usr/bin/setpriv",
                          {.dir = dir_.path(),
                           .args = {"--reuid=65534", "--regid=65534", "--clear-groups", kAtBinary,
                                    "noon", "tomorrow", "os2", "bg", "wind", "evil"},
                           .start = "",  // no shared clock across the change of user
                           .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}},
                          &refused);
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_NE(refused.find("Failed to open named pipe \"\\pipe\\TAVO2AT\"\n"), std::string::npos)
      << refused;
  EXPECT_EQ(schedule(), kPeriodic);
  // The daemon's own user is still served.
  std::string out;
  ASSERT_EQ(at({"noon", "os2", "bg", "wind", "ok"}, &out), 0);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.DAT"), "03.13.126 12:00 os2 bg wind ok \n"));
}

TEST_F(OneShot, ALineFeedInTheTextIsRefused) {
  start(kPeriodic);
  setenv("TAVO2_PIPE_DIR", pipe_dir().c_str(), 1);
  platform::PipeClient client;
  ASSERT_EQ(client.open(), 0);
  const char text[] = "03.14.126 10:00 os2 bg wind a\n* * * * * OS2 BG WIND evil";
  ASSERT_EQ(client.write(text, sizeof text), 0);
  client.close();
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.LOG"), "Refused entry on AT pipe"));
  EXPECT_EQ(schedule(), kPeriodic);
}

// The daemon killed at random moments while it rewrites a large schedule every
// minute never leaves the file missing or partly written.
TEST_F(OneShot, KilledDuringRewritesTheScheduleStaysWhole) {
  std::string periodic = kPeriodic;
  for (int i = 0; i < 20000; ++i) periodic += "# padding that makes a rewrite take a while\n";
  std::string at_lines;
  for (int m = 8; m < 60; ++m) {
    char line[64];
    snprintf(line, sizeof line, "03.13.126 10:%02d os2 bg wind /bin/true \n", m);
    at_lines += line;
  }
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    write_file(dir_.file("TAVO2.DAT"), periodic + "@\n" + at_lines);
    Process daemon(kTavo2Binary,
                   {.dir = dir_.path(), .speed = 120, .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1500));
    daemon.signal(SIGKILL);
    daemon.wait();
    const std::string file = schedule();
    ASSERT_EQ(file.substr(0, periodic.size() + 2), periodic + "@\n") << "round " << round;
    // What follows is the tail of the AT lines: the started ones went from the front.
    ASSERT_EQ(at_lines.substr(at_lines.size() - (file.size() - periodic.size() - 2)),
              file.substr(periodic.size() + 2))
        << "round " << round;
  }
}

}  // namespace
}  // namespace tavo2_test
