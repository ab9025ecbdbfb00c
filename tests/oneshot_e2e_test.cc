// One-shot jobs end to end: the real tavo2 and at, against a chosen clock.
#include <dirent.h>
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
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

  // Starts the daemon again at `start`, after the job's minute: the job (which
  // writes `ran` into the file "ran") runs once with the catch-up `note`, seen by
  // the clock line `later`, and its line leaves the schedule.
  void expect_caught_up(const std::string& start, const std::string& ran, const std::string& later,
                        const std::string& note) {
    launch(start);
    ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), ran)) << daemon_->output();
    ASSERT_TRUE(daemon_->wait_for_output(later));
    EXPECT_EQ(read_file(dir_.file("ran")), ran);
    EXPECT_NE(daemon_->output().find(note), std::string::npos) << daemon_->output();
    EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
  }

  ScratchDir dir_;
  std::unique_ptr<Process> daemon_;
};

// The id of the job whose line is `line`.
std::string id_of(const std::string& line) {
  return tavo2::job_id_text(tavo2::line_job_id(line));
}

// What at prints after "complete!" (on standard error) for `line`, due `when`
// ("Fri 2026-03-13 10:09"), stored in `schedule`.
std::string job_named(const std::string& line, const std::string& when,
                      const std::string& schedule) {
  return "job " + id_of(line) + " at " + when + " (" + schedule + ")\n";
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
                     job_named(line, "Fri 2026-03-13 10:09", dir_.file("TAVO2.DAT")));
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
                     job_named(line, "Fri 2026-03-13 10:08", dir_.file("TAVO2.DAT")));
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "\n"));
  EXPECT_EQ(read_file(dir_.file("ran")), "Weekly MixedCase\n");
}

// A line the daemon refuses is answered with the reason, which at prints, and is
// not stored: a control character (a tab) in the text; what the reader refuses.
TEST_F(OneShot, ARefusedLineIsReportedToAtAndNotStored) {
  start(kPeriodic);
  struct Case {
    std::vector<std::string> args;
    std::string printed;
  };
  const Case cases[] = {
      {{"10pm", "tomorrow", "os2", "bg", "wind", "/bin/echo", "a\tb"},
       "submitting \"03.14.126 22:00 os2 bg wind /bin/echo a\tb \"...\n"
       "The daemon did not store the job: refused: the text holds a control character\n"},
      {{"10pm", "tomorrow", "pm", "os2", "wind", "x"},
       "submitting \"03.14.126 22:00 pm os2 wind x \"...\n"
       "The daemon did not store the job: refused: Invalid process priority (os2)\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(at(c.args, &out), 1) << c.printed;
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(schedule(), kPeriodic);
  }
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
                     job_named(line, "Sat 2026-03-14 10:07", dir_.file("TAVO2.DAT")));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + line + "\n");
  EXPECT_TRUE(Process::wait_for_file(dir_.file("TAVO2.LOG"),
                                     "Dropped connection on AT pipe: no message within 5000 ms\n"));
}

// `at now` a little after the minute's tick: the job starts at once, once,
// and its line leaves the file. Here the clean-up that should remove the line
// fails, and neither the reloads after it nor a restart start the job again. A
// line written by hand for a minute that has passed never starts.
TEST_F(OneShot, ALateArrivalRunsAtOnceAndOnlyOnce) {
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
                     job_named(line, "Fri 2026-03-13 10:08", dir_.file("TAVO2.DAT")));
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "late\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command " + job + " (job "));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + by_hand + "\n" + line + "\n");

  // Reloads: the file changes at each of the next minutes.
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r"));
  for (const char* minute : {"10:10", "10:11"}) {
    write_file(dir_.file("TAVO2.DAT"), schedule() + "# touched\n");
    ASSERT_TRUE(daemon_->wait_for_output(
        std::string("Reprocessing TAVO2.DAT... on Fri  3.13.2026 @ ") + minute))
        << daemon_->output();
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
  // After a clock time "pm" is its meridian; "today" puts the session type after it.
  ASSERT_EQ(at({"11:00", "today", "pm", "fg", "full-", "/bin/true", "second"}, &out), 0);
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
  ASSERT_TRUE(daemon_->wait_for_output(
      "Launching AT command nosuchcommand (job " +
      id_of("03.13.126 10:08 os2 bg wind nosuchcommand ") +
      ")...ERROR: DosStartSession failed: 2 (No such file or directory)\n"));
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
  std::mutex failed_mutex;
  std::string failed;  // what the clients that failed printed
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([this, i, &failed_mutex, &failed] {
      std::string out;
      if (at({"now", "dec", "25", "os2", "bg", "wind", "job" + std::to_string(i)}, &out) != 0) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        failed += out;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, "");
  const std::string file = schedule();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(count(file, " job" + std::to_string(i) + " \n"), 1) << i;
  }
  EXPECT_EQ(count(file, "\n"), 22);
}

// With the daemon stopped, clients at once take turns on its schedule: one that
// finds the lock held by another client waits for it, and none is refused as if
// a daemon held the schedule.
TEST_F(OneShot, ClientsAtOnceWhileTheDaemonIsStoppedAllLandOnce) {
  start(std::string(kPeriodic) + "@\n");
  daemon_->signal(SIGTERM);
  daemon_->wait();
  std::vector<std::thread> clients;
  std::mutex failed_mutex;
  std::string failed;  // what the clients that failed printed
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([this, i, &failed_mutex, &failed] {
      // On a clock of normal speed, as people run it: the wait for the lock is
      // one of real time.
      std::string out;
      const RunOptions o{
          .dir = dir_.path(),
          .args = {"now", "dec", "25", "os2", "bg", "wind", "job" + std::to_string(i)},
          .speed = 1,
          .env = {{"TAVO2_PIPE_DIR", pipe_dir()}}};
      if (exit_code(run_to_end(kAtBinary, o, &out, 60)) != 0) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        failed += out;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, "");
  const std::string file = schedule();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(count(file, " job" + std::to_string(i) + " \n"), 1) << i;
  }
  EXPECT_EQ(count(file, "\n"), 12);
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

// A job script that appends its arguments, one line a run, to the file "ran".
std::string record_runs(const ScratchDir& dir, const std::string& name = "job.sh") {
  write_file(dir.file(name), "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/ran\"\n");
  chmod(dir.file(name).c_str(), 0755);
  return dir.file(name);
}

// The id at printed for its job ("job 123456 at ...", its last line).
std::string printed_id(const std::string& out) {
  const std::size_t at = out.rfind("\njob ");
  return at == std::string::npos ? "" : out.substr(at + 5, 6);
}

// A job stored while the daemon ran and due while it was stopped runs once when
// it starts again, with a note; a line written by hand for a minute that had
// passed is reported and does not run. The record beside the schedule is the
// daemon's alone.
TEST_F(OneShot, AJobDueWhileTheDaemonWasStoppedRunsOnceAtItsStart) {
  const std::string job = record_runs(dir_);
  const std::string by_hand = "03.13.126 10:06 os2 bg wind " + job + " by-hand ";
  start(std::string(kPeriodic) + "@\n" + by_hand + "\n");
  std::string out;
  ASSERT_EQ(at({"10:09", "os2", "bg", "wind", job, "due"}, &out), 0) << out;
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:08\r"));
  daemon_->signal(SIGTERM);
  daemon_->wait();
  EXPECT_FALSE(file_exists(dir_.file("ran")));

  launch("2026-03-13 10:12:20");
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "due\n")) << daemon_->output();
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:14\r"));
  EXPECT_EQ(read_file(dir_.file("ran")), "due\n");
  const std::string line = "03.13.126 10:09 os2 bg wind " + job + " due ";
  EXPECT_NE(
      daemon_->output().find("NOTE: AT command " + job + " (job " + id_of(line) +
                             ") was due Fri 2026-03-13 10:09 while the daemon was not running; "
                             "started 3 min late\n"),
      std::string::npos)
      << daemon_->output();
  EXPECT_NE(
      daemon_->output().find("WARNING: AT moment has passed (Fri 2026-03-13 10:06) on line 3 of "
                             "TAVO2.DAT (AT section)\n"),
      std::string::npos);
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + by_hand + "\n");
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("TAVO2.STA").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// With the daemon stopped, at works on the schedule the daemon named beside its
// channel: a job is stored, listed, shown and removed; the daemon, started after
// the job's minute, runs it once with the catch-up note, and never the removed one.
// With no daemon ever run there, the refusal names the directory tried.
TEST_F(OneShot, WhileTheDaemonIsStoppedAtWorksOnItsSchedule) {
  std::string out;
  const std::string no_schedule =
      "Failed to open named pipe \"\\pipe\\TAVO2AT\"\nNo daemon serves " + pipe_dir() +
      "/TAVO2AT (the pipe directory set by TAVO2_PIPE_DIR)\nNo daemon "
      "has named its schedule in " +
      pipe_dir() + ": start the daemon (tavo2) first\n";
  EXPECT_EQ(at({"-L"}, &out), 1);
  EXPECT_EQ(out, no_schedule);

  const std::string job = record_runs(dir_);
  start(std::string(kPeriodic) + "@\n");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:08\r"));
  // A daemon that runs but cannot be reached keeps its schedule to itself.
  ASSERT_EQ(unlink((pipe_dir() + "/TAVO2AT").c_str()), 0);
  EXPECT_EQ(at({"-l"}, &out), 1);
  EXPECT_TRUE(out.starts_with("A daemon (process id ")) << out;
  EXPECT_TRUE(out.ends_with(") serves " + dir_.file("TAVO2.DAT") +
                            " but does not answer on its channel; the schedule is left to it\n"))
      << out;
  daemon_->signal(SIGTERM);
  daemon_->wait();
  const std::string dat = dir_.file("TAVO2.DAT");
  const std::string waits = "The daemon is not running; the job waits for it in " + dat + "\n";
  const std::string due = "03.13.126 10:09 os2 bg wind " + job + " due ";
  const std::string gone = "03.13.126 10:10 os2 bg wind " + job + " gone ";
  ASSERT_EQ(at({"10:09", "os2", "bg", "wind", job, "due"}, &out, "2026-03-13 10:08:30"), 0);
  EXPECT_EQ(out, "submitting \"" + due + "\"...complete!\n" + waits +
                     job_named(due, "Fri 2026-03-13 10:09", dat));
  ASSERT_EQ(at({"10:10", "os2", "bg", "wind", job, "gone"}, &out, "2026-03-13 10:08:40"), 0);
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + due + "\n" + gone + "\n");

  const std::string reading = "The daemon is not running; reading its schedule " + dat + "\n";
  ASSERT_EQ(at({"-L"}, &out, "2026-03-13 10:08:50"), 0);
  EXPECT_TRUE(out.starts_with(reading)) << out;
  EXPECT_NE(out.find(id_of(due)), std::string::npos) << out;
  EXPECT_NE(out.find(id_of(gone)), std::string::npos) << out;
  ASSERT_EQ(at({"-c", id_of(due)}, &out, "2026-03-13 10:08:50"), 0);
  EXPECT_EQ(out, reading + due + "\n");
  ASSERT_EQ(at({"-r", id_of(gone)}, &out, "2026-03-13 10:08:50"), 0);
  EXPECT_EQ(out, "The daemon is not running; changing its schedule " + dat + "\n");
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + due + "\n");
  EXPECT_EQ(at({"-r", id_of(gone)}, &out, "2026-03-13 10:08:50"), 1);
  EXPECT_EQ(out, "The daemon is not running; changing its schedule " + dat + "\nCannot find job " +
                     id_of(gone) + "\n");
  // A schedule that cannot be read is named, with the stopped daemon.
  ASSERT_EQ(rename(dat.c_str(), dir_.file("AWAY.DAT").c_str()), 0);
  EXPECT_EQ(at({"-L"}, &out, "2026-03-13 10:08:50"), 1);
  EXPECT_EQ(out,
            "FATAL: Cannot access TAVO2.DAT file\nThe daemon is not running, and its schedule " +
                dat + " cannot be read\n");
  ASSERT_EQ(rename(dir_.file("AWAY.DAT").c_str(), dat.c_str()), 0);

  expect_caught_up("2026-03-13 10:12:20", "due\n", "Fri  3.13.2026 10:14\r",
                   "NOTE: AT command " + job + " (job " + id_of(due) +
                       ") was due Fri 2026-03-13 10:09 while the daemon was not running; "
                       "started 3 min late\n");
}

// A "now" job submitted while the daemon is stopped, in the very minute it
// stopped in and had dealt with (its record says so: it started in that minute),
// is not taken for a passed one: the daemon, back two minutes later, runs it once
// with the catch-up note.
TEST_F(OneShot, ANowJobOfTheMinuteTheDaemonStoppedInRunsOnceWhenItIsBack) {
  const std::string job = record_runs(dir_);
  write_file(dir_.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n");
  launch("2026-03-13 10:07:20", {}, 1);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.STA"), "handled 03.13.126 10:07\n"));
  daemon_->signal(SIGTERM);
  daemon_->wait();
  std::string out;
  ASSERT_EQ(at({"now", "os2", "bg", "wind", job, "now"}, &out, "2026-03-13 10:07:40"), 0) << out;
  const std::string line = "03.13.126 10:07 os2 bg wind " + job + " now ";
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + line + "\n");

  expect_caught_up("2026-03-13 10:09:20", "now\n", "Fri  3.13.2026 10:11\r",
                   "NOTE: AT command " + job + " (job " + id_of(line) +
                       ") was due Fri 2026-03-13 10:07 while the daemon was not running; "
                       "started 2 min late\n");
}

// "now" starts at once, not at the next minute, and is not late: the launch line
// comes before the next minute's clock line, and the run record says late_s 0.
TEST_F(OneShot, NowStartsAtOnceAndIsNotLate) {
  const std::string job = record_runs(dir_);
  write_file(dir_.file("TAVO2.DAT"), std::string(kPeriodic) + "@\n");
  launch("2026-03-13 10:07:58", {}, 1);
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:08\r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its matching
  std::string out;
  ASSERT_EQ(at({"now", "os2", "bg", "wind", job, "now"}, &out, "2026-03-13 10:08:00"), 0) << out;
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "now\n"));
  ASSERT_TRUE(daemon_->wait_for_output("Launching AT command " + job + " (job "));
  const std::string shown = daemon_->output();
  EXPECT_EQ(shown.find("10:09\r"), std::string::npos) << shown;
  ASSERT_TRUE(Process::wait_for_file(dir_.file("TAVO2.RUNS"), "\"late_s\":"));
  const std::string runs = read_file(dir_.file("TAVO2.RUNS"));
  const std::size_t start = runs.find("\"kind\":\"at\"");
  ASSERT_NE(start, std::string::npos) << runs;
  EXPECT_NE(runs.find("\"late_s\":0.000", start), std::string::npos) << runs;
}

// Two jobs of one minute, with the minute's pause between their starts (a
// slower clock makes it last): the test acts between them.
class TwoInOneMinute : public OneShot {
 protected:
  void SetUp() override {
    job_ = record_runs(dir_);
    first_ = "03.13.126 10:08 os2 bg wind " + job_ + " first ";
    second_ = "03.13.126 10:08 os2 bg wind " + job_ + " second ";
    write_file(dir_.file("TAVO2.DAT"),
               std::string(kPeriodic) + "@\n" + first_ + "\n" + second_ + "\n");
    launch("2026-03-13 10:07:50", env_, 10);
    ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "first\n", 60)) << daemon_->output();
  }
  std::map<std::string, std::string> env_ = {{"TAVO2_START_SPACING_MS", "60000"}};
  std::string job_, first_, second_;
};

// Killed after the first start, and started again in the same minute, the daemon
// does not start the first job again (its record says it started, so no warning
// that it may not have run), and starts the second.
TEST_F(TwoInOneMinute, AKillAfterAStartNeverStartsItTwice) {
  daemon_->signal(SIGKILL);
  daemon_->wait();
  launch("2026-03-13 10:08:40", env_, 10);
  ASSERT_TRUE(Process::wait_for_file(dir_.file("ran"), "second\n", 60)) << daemon_->output();
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r", 60));
  EXPECT_EQ(read_file(dir_.file("ran")), "first\nsecond\n");
  EXPECT_EQ(daemon_->output().find("was being started"), std::string::npos) << daemon_->output();
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
}

// A job removed in its own minute, after the minute's matching, does not start.
TEST_F(TwoInOneMinute, AJobRemovedInItsOwnMinuteDoesNotStart) {
  std::string out;
  EXPECT_EQ(at({"-r", id_of(second_)}, &out, "2026-03-13 10:08:30"), 0) << out;
  EXPECT_EQ(out, "");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:09\r", 60));
  EXPECT_EQ(read_file(dir_.file("ran")), "first\n");
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
  EXPECT_NE(log().find("Removed job " + id_of(second_) + " on AT pipe:\n"), std::string::npos);
}

// Three identical jobs have three ids; one removed, the other two run. An unknown
// id is said to be unknown, with exit status 1; -c shows a job's whole line.
TEST_F(OneShot, IdenticalJobsHaveIdsOfTheirOwn) {
  const std::string job = record_runs(dir_);
  start(std::string(kPeriodic) + "@\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_EQ(at({"10:09", "os2", "bg", "wind", job, "twin"}, &out), 0) << out;
    ids.push_back(printed_id(out));
  }
  const std::string line = "03.13.126 10:09 os2 bg wind " + job + " twin ";
  EXPECT_EQ(ids, (std::vector<std::string>{id_of(line), id_of(line + " "), id_of(line + "  ")}));
  std::string out;
  ASSERT_EQ(at({"-L"}, &out), 0);
  const std::string listed = "  Fri 2026-03-13 10:09  os2 bg wind " + job + " twin\n";
  EXPECT_EQ(out, ids[0] + listed + ids[1] + listed + ids[2] + listed);
  ASSERT_EQ(at({"-c", ids[2]}, &out), 0);
  EXPECT_EQ(out, line + "  \n");
  // "-l" is as it always was.
  ASSERT_EQ(at({"-l"}, &out), 0);
  const std::string short_line =
      ("03.13.126 10:09 OS2 BG WIND  " + job + " twin").substr(0, 80) + "\n";
  EXPECT_EQ(out, short_line + short_line + short_line);

  EXPECT_EQ(at({"-r", ids[1]}, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(at({"-d", ids[1], "999999"}, &out), 1);
  EXPECT_EQ(out, "Cannot find job " + ids[1] + "\nCannot find job 999999\n");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:10\r"));
  EXPECT_EQ(read_file(dir_.file("ran")), "twin\ntwin\n");
  ASSERT_EQ(at({"-L"}, &out), 0);
  EXPECT_EQ(out, "");
}

// Of two identical lines written by hand, -r removes the one its id names: the
// other keeps its id, is listed and shown by it, and runs once.
TEST_F(OneShot, RemovalAmongIdenticalLinesTakesTheNamedOne) {
  const std::string job = record_runs(dir_);
  const std::string line = "03.13.126 10:09 os2 bg wind " + job + " twin ";
  start(std::string(kPeriodic) + "@\n" + line + "\n" + line + "\n");
  const std::string first = id_of(line);
  const std::string second = tavo2::job_id_text(tavo2::next_job_id(tavo2::line_job_id(line)));
  const std::string listed = "  Fri 2026-03-13 10:09  os2 bg wind " + job + " twin\n";
  std::string out;
  ASSERT_EQ(at({"-L"}, &out), 0);
  ASSERT_EQ(out, first + listed + second + listed);
  EXPECT_EQ(at({"-r", second}, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(at({"-L"}, &out), 0);
  EXPECT_EQ(out, first + listed);
  ASSERT_EQ(at({"-c", first}, &out), 0);
  EXPECT_EQ(out, line + "\n");
  EXPECT_EQ(at({"-c", second}, &out), 1);
  EXPECT_EQ(out, "Cannot find job " + second + "\n");
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:10\r"));
  EXPECT_EQ(read_file(dir_.file("ran")), "twin\n");
}

// The names in the directory `dir`, but "." and "..".
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str()); d != nullptr) {
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// A job from standard input runs through /bin/sh in the directory it was submitted
// from, with the submitter's variables (less TERM), without session words; -c
// shows its script; -f FILE gives one too; a job whose directory is gone does
// not run and says why. A removed job's script goes with its line; a started
// job's stays until the job has ended (its shell may open it late).
// A one-shot line holds a local date and minute, which the daemon reads in its
// own time zone: tavo2-at reads times in that zone too (on the real clock here),
// says so when the user's TZ differs, and leaves the user's TZ to the job.
TEST_F(OneShot, TimesAreReadInTheDaemonsZone) {
  start(std::string(kPeriodic) + "@\n", "2026-03-13 10:07:20", {{"TZ", "Etc/UTC"}});
  ASSERT_TRUE(Process::wait_for_file(pipe_dir() + "/TAVO2AT.zone", "Etc/UTC\n"));
  auto run_at = [&](const std::string& tz, std::vector<std::string> args, std::string* out,
                    const std::string& input = "") {
    return exit_code(run_to_end(kAtBinary,
                                {.dir = dir_.path(),
                                 .args = std::move(args),
                                 .start = "",
                                 .env = {{"TAVO2_PIPE_DIR", pipe_dir()}, {"TZ", tz}},
                                 .input = input},
                                out, 60));
  };
  const std::string note = "Times are read in the daemon's time zone, Etc/UTC (here: Asia/Tokyo)\n";
  std::string there, here;
  // The two runs agree unless a minute turns between them: then once more.
  for (int i = 0; i < 3 && (i == 0 || there != note + here); ++i) {
    ASSERT_EQ(run_at("Asia/Tokyo", {"-v", "now", "+", "1", "hour"}, &there), 0) << there;
    ASSERT_EQ(run_at("Etc/UTC", {"-v", "now", "+", "1", "hour"}, &here), 0) << here;
  }
  EXPECT_EQ(there, note + here);
  // A job from Tokyo: its moment in the daemon's zone, its script with the user's TZ.
  std::string out;
  ASSERT_EQ(run_at("Asia/Tokyo", {"now", "+", "1", "hour"}, &out, "echo x\n"), 0) << out;
  ASSERT_EQ(at({"-c", printed_id(out)}, &out), 0) << out;
  EXPECT_NE(out.find("TZ='Asia/Tokyo'; export TZ\n"), std::string::npos) << out;
}

// -c shows a job's line and script; a script that cannot be read is a failure,
// told on standard error after the line, never a job shown in part.
TEST_F(OneShot, ShowingAJobWhoseScriptCannotBeReadFails) {
  start(std::string(kPeriodic) + "@\n");
  std::string out;
  ASSERT_EQ(exit_code(run_to_end(kAtBinary,
                                 {.dir = dir_.path(),
                                  .args = {"10:30"},
                                  .env = {{"TAVO2_PIPE_DIR", pipe_dir()}},
                                  .input = "echo x\n"},
                                 &out, 60)),
            0)
      << out;
  const std::string id = printed_id(out);
  ASSERT_EQ(at({"-c", id}, &out), 0) << out;
  const std::size_t from = out.find(" /bin/sh ");
  ASSERT_NE(from, std::string::npos) << out;
  const std::size_t name = from + 9;
  const std::string script = out.substr(name, out.find_first_of(" \n", name) - name);
  ASSERT_EQ(unlink(script.c_str()), 0) << script;
  EXPECT_EQ(at({"-c", id}, &out), 1) << out;
  EXPECT_NE(out.find("Cannot read the script of job " + id + ", " + script +
                     ": No such file or directory\n"),
            std::string::npos)
      << out;
}

TEST_F(OneShot, AJobFromStandardInputRunsWhereItWasSubmitted) {
  start(std::string(kPeriodic) + "@\n");
  // A line break in the directory's name makes no command of the rest of it.
  const std::string sub = dir_.file("sub dir\necho INJECTED-BY-NAME");
  const std::string gone = dir_.file("gone");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  write_file(dir_.file("job.txt"), "echo \"file $NCVAR\" >> \"" + dir_.file("ran") + "\"\n");
  auto submit = [&](const std::string& where, std::vector<std::string> args,
                    const std::string& input, std::string* out) {
    return exit_code(run_to_end(
        kAtBinary,
        {.dir = where,
         .args = std::move(args),
         .env = {{"TAVO2_PIPE_DIR", pipe_dir()}, {"NCVAR", "it's x"}, {"TERM", "left-out"}},
         .input = input},
        out, 60));
  };
  std::string out;
  ASSERT_EQ(
      submit(sub, {"10:09"}, "echo \"$(pwd) $NCVAR\" >> \"" + dir_.file("ran") + "\"\n", &out), 0)
      << out;
  const std::string id = printed_id(out);
  ASSERT_EQ(submit(sub, {"-f", dir_.file("job.txt"), "10:09", "os2", "fg"}, "", &out), 0) << out;
  ASSERT_EQ(submit(gone, {"10:09"}, "echo never >> \"" + dir_.file("ran") + "\"\n", &out), 0)
      << out;
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  // One removed before its minute: its script goes with its line.
  ASSERT_EQ(submit(sub, {"10:09"}, "echo removed >> \"" + dir_.file("ran") + "\"\n", &out), 0)
      << out;
  ASSERT_EQ(at({"-r", printed_id(out)}, &out), 0) << out;
  // One that runs on after its line has gone.
  const std::string go = dir_.file("go");
  ASSERT_EQ(submit(sub, {"10:09"},
                   "while [ ! -e \"" + go + "\" ]; do sleep 0.05; done\necho waited >> \"" +
                       dir_.file("waited") + "\"\n",
                   &out),
            0)
      << out;
  ASSERT_EQ(at({"-c", id}, &out), 0);
  EXPECT_NE(out.find(" os2 bg wind /bin/sh " + dir_.file("TAVO2.JOBS/")), std::string::npos) << out;
  EXPECT_NE(out.find("NCVAR='it'\"'\"'s x'; export NCVAR\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("TERM="), std::string::npos) << out;

  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:10\r"));
  EXPECT_EQ(read_file(dir_.file("ran")), sub + " it's x\nfile it's x\n");
  ASSERT_TRUE(daemon_->wait_for_output("ERROR: the directory " + gone +
                                       " in which the job was submitted is gone; the job does "
                                       "not run"));
  ASSERT_TRUE(daemon_->wait_for_output("Fri  3.13.2026 10:11\r"));
  EXPECT_EQ(daemon_->output().find("INJECTED-BY-NAME"), std::string::npos) << daemon_->output();
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n");
  struct stat st;
  ASSERT_EQ(stat(dir_.file("TAVO2.JOBS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The scripts left once the ended jobs' ends have been told (at most `n`).
  auto scripts_left = [&](std::size_t n) {
    std::set<std::string> left = names_in(dir_.file("TAVO2.JOBS"));
    for (int i = 0; i < 2000 && left.size() > n; ++i) {
      usleep(10000);
      left = names_in(dir_.file("TAVO2.JOBS"));
    }
    return left;
  };
  const std::set<std::string> waiting = scripts_left(1);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(read_file(dir_.file("TAVO2.JOBS/" + *waiting.begin())).find("while [ ! -e"),
            std::string::npos);
  write_file(go, "");
  ASSERT_TRUE(Process::wait_for_file(dir_.file("waited"), "waited\n"));
  EXPECT_EQ(scripts_left(0), std::set<std::string>{});
}

// A command of 200 characters and 15 words goes in full, is listed, and runs with
// its arguments.
TEST_F(OneShot, ALongCommandRunsWithAllItsWords) {
  const std::string deep = "d" + std::string(80, 'e') + "p";
  ASSERT_EQ(mkdir(dir_.file(deep).c_str(), 0700), 0);
  const std::string job = record_runs(dir_, deep + "/args.sh");
  std::vector<std::string> words = {"10:09", "os2", "bg", "wind", job};
  std::string args;
  for (int i = 1; i <= 14; ++i) {
    char arg[8];
    snprintf(arg, sizeof arg, "arg-%02d", i);
    words.push_back(arg);
    if (i > 1)
      args += ' ';
    args += arg;
  }
  ASSERT_GE(job.size() + 1 + args.size(), 200u);
  start(std::string(kPeriodic) + "@\n");
  std::string out;
  ASSERT_EQ(at(words, &out), 0) << out;
  const std::string line = "03.13.126 10:09 os2 bg wind " + job + " " + args + " ";
  EXPECT_EQ(out, "submitting \"" + line + "\"...complete!\n" +
                     job_named(line, "Fri 2026-03-13 10:09", dir_.file("TAVO2.DAT")));
  EXPECT_EQ(schedule(), std::string(kPeriodic) + "@\n" + line + "\n");
  ASSERT_EQ(at({"-L"}, &out), 0);
  EXPECT_EQ(out, id_of(line) + "  Fri 2026-03-13 10:09  os2 bg wind " + job + " " + args + "\n");
  ASSERT_TRUE(Process::wait_for_file(dir_.file(deep + "/ran"), "\n"));
  EXPECT_EQ(read_file(dir_.file(deep + "/ran")), args + "\n");
}

// Without TAVO2_PIPE_DIR, at finds the packaged system service's channel
// (/run/tavo2) when it is its user's; with no daemon anywhere it names every
// directory it tried. In a mount namespace of its own, with a private /run.
TEST(ChannelFoundByDefault, TheSystemServicesDirectoryForRoot) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  ScratchDir dir;
  write_file(dir.file("TAVO2.DAT"), kPeriodic);
  const std::string script =
      "mount -t tmpfs tavo2-test /run || exit 3\n"
      "unset TAVO2_PIPE_DIR\n"
      "export XDG_RUNTIME_DIR=\"$SCRATCH\"\n"
      "\"$AT\" -l; echo \"exit $?\"\n"
      "mkdir -m 0700 /run/tavo2\n"
      "(cd \"$SCRATCH\" && TAVO2_PIPE_DIR=/run/tavo2 exec \"$TAVO2\" >daemon.out 2>&1) &\n"
      "daemon=$!\n"
      "for i in $(seq 500); do [ -S /run/tavo2/TAVO2AT ] && break; sleep 0.01; done\n"
      "\"$AT\" -l; echo \"exit $?\"\n"
      "kill \"$daemon\"; wait\n";
  std::string out;
  const int status =
      run_to_end("/usr/bin/unshare",
                 {.dir = dir.path(),
                  .args = {"--mount", "--propagation", "private", "sh", "-c", script},
                  .start = "",
                  .env = {{"SCRATCH", dir.path()}, {"AT", kAtBinary}, {"TAVO2", kTavo2Binary}}},
                 &out);
  if (exit_code(status) == 3)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << out;
  EXPECT_EQ(out,
            "Failed to open named pipe \"\\pipe\\TAVO2AT\"\n"
            "No daemon serves /run/tavo2/TAVO2AT or " +
                dir.file("tavo2/TAVO2AT") + "\nNo daemon has named its schedule in /run/tavo2 or " +
                dir.file("tavo2") +
                ": start the daemon (tavo2) first\n"
                "exit 1\n"
                "No AT jobs are currently pending\n"
                "exit 0\n");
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

namespace tavo2_test {
namespace {

// The start directory on a file system that fills up, or is turned read-only,
// while one-shot jobs start (a tmpfs of 256 KiB in a mount namespace of its own):
// the record that cannot be written is kept in its spare beside the channel, the
// daemon stops cleanly, the file system comes back, and the restart starts none
// of the jobs again and says nothing false of them. A read-only remount succeeds
// while the daemon runs: it keeps no file there open for writing.
TEST(OneShotFaultsE2E, AFullOrReadOnlyStartDirectoryRunsEachJobOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  // clang-format off
  const std::string script = R"sh(
mount -t tmpfs -o size=256k,mode=0755 tavo2-test "$START" || exit 3
cp "$SCRATCH/TAVO2.DAT" "$START/TAVO2.DAT" && cd "$START" || exit 4
daemon() {
  env LD_PRELOAD="$FTLIB" FAKETIME="@$1 x20" FAKETIME_DONT_RESET=1 "$TAVO2" >"$2" 2>&1 &
  pid=$!
}
# Stops the daemon and removes its faked clock's names, which libfaketime leaves
# behind when a program does not leave through exit(); nothing uses them then.
stop() {
  kill -TERM "$pid"; wait "$pid"
  rm -f "/dev/shm/sem.faketime_sem_$pid" "/dev/shm/faketime_shm_$pid"
}
wait_for() {
  for i in $(seq 1500); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.02; done
  echo "no \"$2\" in $1"; stop; exit 5
}
daemon "2026-03-13 10:07:05" "$SCRATCH/first.out"
wait_for "$START/TAVO2.STA" "handled"
if [ "$FAULT" = full ]; then
  dd if=/dev/zero of="$START/fill" bs=4096 2>/dev/null
else
  mount -o remount,ro "$START" || { echo "remount failed"; stop; exit 6; }
fi
wait_for "$SCRATCH/first.out" "Cannot write TAVO2.STA"
for i in $(seq 500); do [ "$(wc -l <"$SCRATCH/ran")" -ge 3 ] && break; sleep 0.02; done
stop
if [ "$FAULT" = full ]; then rm "$START/fill"; else mount -o remount,rw "$START"; fi
daemon "2026-03-13 10:09:05" "$SCRATCH/second.out"
wait_for "$SCRATCH/second.out" "is read"
for i in $(seq 500); do grep -q wind "$START/TAVO2.DAT" || break; sleep 0.02; done
stop
cp "$START/TAVO2.DAT" "$SCRATCH/final.dat"
)sh";
  // clang-format on
  const struct {
    const char* fault;
    const char* error;
  } faults[] = {{"full", "No space left on device"}, {"readonly", "Read-only file system"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("start").c_str(), 0755), 0);
    write_file(dir.file("job.sh"), "#!/bin/sh\necho \"$1\" >>" + dir.file("ran") + "\n");
    ASSERT_EQ(chmod(dir.file("job.sh").c_str(), 0755), 0);
    write_file(dir.file("ran"), "");
    std::string schedule = std::string(kPeriodic) + "@\n";
    for (const char* name : {"one", "two", "three"})
      schedule += "03.13.126 10:08 os2 bg wind " + dir.file("job.sh") + " " + name + "\n";
    write_file(dir.file("TAVO2.DAT"), schedule);
    std::string out;
    const int status =
        run_to_end("/usr/bin/unshare",
                   {.dir = dir.path(),
                    .args = {"--mount", "--propagation", "private", "sh", "-c", script},
                    .start = "",
                    .env = {{"SCRATCH", dir.path()},
                            {"START", dir.file("start")},
                            {"FAULT", f.fault},
                            {"FTLIB", kFaketimeLib},
                            {"TAVO2", kTavo2Binary},
                            {"TAVO2_PIPE_DIR", dir.file("pipe")}}},
                   &out, 90);
    if (exit_code(status) == 3)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << out;
    const std::string first = read_file(dir.file("first.out"));
    const std::string second = read_file(dir.file("second.out"));
    ASSERT_EQ(exit_code(status), 0) << out << first << second;
    EXPECT_EQ(read_file(dir.file("ran")), "one\ntwo\nthree\n") << first << second;
    EXPECT_EQ(
        count(first, std::string("ERROR: Cannot write TAVO2.STA (") + f.error +
                         "); what it would say is kept in " + dir.file("pipe") + "/TAVO2.STA-"),
        1)
        << first;
    EXPECT_EQ(count(first, "WARNING: TAVO2.STA still cannot be written; the next start reads "), 1)
        << first;
    EXPECT_EQ(count(second, "NOTE: TAVO2.STA (" + dir.file("start") +
                                "/TAVO2.STA) is older than its spare"),
              1)
        << second;
    EXPECT_EQ(count(second, "NOTE: AT command"), 0) << second;
    EXPECT_EQ(count(second, "Launching AT command"), 0) << second;
    EXPECT_EQ(read_file(dir.file("final.dat")), std::string(kPeriodic) + "@\n") << second;
  }
}

}  // namespace
}  // namespace tavo2_test
