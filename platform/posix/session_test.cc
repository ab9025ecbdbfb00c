// Program starts on the host: what a job inherits, the lookup of its program, the
// error numbers, the wrappers of the session kinds and the reaping of ended jobs.
#include "platform/session.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/test_util.h"

namespace platform {
namespace {

using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

// Waits until `path` holds a complete line and returns its content.
// The file's text once it ends a line and holds `part` (a job may write in
// several pieces).
std::string wait_for_line(const std::string& path, const std::string& part = "") {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n' && text.find(part) != std::string::npos)
      return text;
    usleep(10000);
  }
  return read_file(path);
}

void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(path.c_str(), 0700), 0);
}

STARTDATA start_of(const std::string& program, std::vector<std::string> inputs = {}) {
  STARTDATA s;
  s.PgmName = program;
  s.PgmInputs = std::move(inputs);
  return s;
}

// Each test runs in a scratch directory and restores the directory, PATH and the
// wrapper variables it changes.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = current_directory();
    const char* path = getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    for (const char* v : {"TAVO2_WRAP_OS2_WIND", "TAVO2_WRAP_OS2_FULL", "TAVO2_WRAP_VDM_WIND",
                          "TAVO2_WRAP_VDM_FULL", "TAVO2_WRAP_PM_WIND", "TAVO2_WRAP_PM_FULL"}) {
      unsetenv(v);
    }
    ASSERT_EQ(chdir(saved_dir_.c_str()), 0);
  }

  ScratchDir dir_;
  std::string saved_dir_;
  std::string saved_path_;
};

// Starts `start` with standard output into `path`, so that a program that
// reports on itself (cat, ls) can be examined unchanged, with no shell between.
int start_into(const STARTDATA& start, const std::string& path, uint32_t* sid, uint32_t* pid,
               SessionStarted* started = nullptr) {
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(fd, 1);
  close(fd);
  int rc = start_session(start, sid, pid, started);
  dup2(saved, 1);
  close(saved);
  return rc;
}

// What a job inherits, each probed through a real start by a program that reports
// on itself (cat, ls, a script) with its standard output in a file. The caller
// blocks, ignores and catches signals, holds an inheritable descriptor and reads
// standard input from a file: none of that reaches the job. "{pid}" and "{ppid}"
// in a text stand for the job's and the caller's process ids.
TEST_F(SessionTest, WhatAJobInherits) {
  int leaked = dup2(0, 100);  // no close-on-exec; also keeps standard input
  ASSERT_EQ(leaked, 100);
  write_file(dir_.file("input"), "");
  int input = open(dir_.file("input").c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  dup2(input, 0);  // not /dev/null, so that the job's /dev/null shows
  close(input);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore = {}, catcher = {}, old_usr1, old_usr2;
  ignore.sa_handler = SIG_IGN;
  catcher.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &catcher, &old_usr2), 0);
  setenv("TAVO2_SESSION_TEST", "inherited", 1);
  write_script(dir_.file("probe"), "echo \"$(pwd) $TAVO2_SESSION_TEST [$*]\"\n");
  write_script(
      dir_.file("probe-input"),
      "cat; echo \"$TAVO2_SESSION_TEST $TAVO2_SESSION_EXTRA\"; readlink /proc/self/fd/0\n");
  STARTDATA with_input = start_of("probe-input");
  with_input.Input = "line one\nline two\n";
  with_input.Environment = {"TAVO2_SESSION_TEST=replaced", "TAVO2_SESSION_EXTRA=added"};
  ASSERT_EQ(mkdir(dir_.file("elsewhere").c_str(), 0700), 0);
  STARTDATA in_directory = start_of(dir_.file("probe"), {"x"});
  in_directory.Directory = dir_.file("elsewhere");

  struct Case {
    const char* what;
    STARTDATA start;
    std::vector<std::string> present, absent;
  };
  const Case cases[] = {
      {"descriptors: only standard input (from /dev/null), output and error",
       start_of("/bin/ls", {"-l", "/proc/self/fd/"}),
       {" 0 -> /dev/null\n", " 1 -> " + dir_.file("0.out") + "\n", " 2 -> "},
       {" 100 -> ", " 4 -> ", " 5 -> "}},
      {"signals: none blocked, every one at its default, the C library's own (32, 33) too",
       start_of("/bin/cat", {"/proc/self/status"}),
       {"SigBlk:\t0000000000000000\n", "SigIgn:\t0000000000000000\n",
        "SigCgt:\t0000000000000000\n"},
       {}},
      {"session and process group: its own, led by the job",
       start_of("/bin/cat", {"/proc/self/stat"}),
       {"{pid} (cat) R {ppid} {pid} {pid} "},
       {}},
      {"directory, environment and arguments: the caller's, the arguments as given",
       start_of("probe", {"a b", "c"}),
       {dir_.path() + " inherited [a b c]\n"},
       {}},
      {"a directory when given", in_directory, {dir_.file("elsewhere") + " inherited [x]\n"}, {}},
      {"standard input and environment when given: a file without a name, in memory (the "
       "temporary directory is gone), settings in place",
       with_input,
       {"line one\nline two\nreplaced added\n", "/memfd:tavo2-input (deleted)\n"},
       {"inherited"}},
  };
  struct Started {
    int rc;
    uint32_t sid, pid;
  };
  std::vector<Started> started;
  // A temporary directory that is missing (or full) fails no start.
  const char* tmpdir = getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", dir_.file("no-such-directory").c_str(), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Started st{};
    st.rc = start_into(cases[i].start, dir_.file(std::to_string(i) + ".out"), &st.sid, &st.pid);
    started.push_back(st);
  }

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  dup2(leaked, 0);
  close(leaked);
  unsetenv("TAVO2_SESSION_TEST");
  if (tmpdir != nullptr)
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(started[i].rc, 0);
    EXPECT_EQ(started[i].sid, started[i].pid);
    auto fill = [&](std::string text) {
      for (const auto& [name, value] :
           {std::pair<std::string, uint32_t>{"{pid}", started[i].pid},
            std::pair<std::string, uint32_t>{"{ppid}", static_cast<uint32_t>(getpid())}}) {
        for (std::size_t at; (at = text.find(name)) != std::string::npos;)
          text.replace(at, name.size(), std::to_string(value));
      }
      return text;
    };
    const std::string out = wait_for_line(dir_.file(std::to_string(i) + ".out"));
    for (const std::string& text : c.present)
      EXPECT_NE(out.find(fill(text)), std::string::npos) << fill(text) << " in\n" << out;
    for (const std::string& text : c.absent)
      EXPECT_EQ(out.find(fill(text)), std::string::npos) << fill(text) << " in\n" << out;
  }
}

// A directory that cannot be entered fails the start with its error, and nothing
// runs.
TEST_F(SessionTest, ADirectoryThatCannotBeEnteredFailsTheStart) {
  write_script(dir_.file("probe"), "echo ran > \"$0.out\"\n");
  STARTDATA start = start_of(dir_.file("probe"));
  start.Directory = dir_.file("gone");
  uint32_t sid = 0, pid = 0;
  EXPECT_EQ(start_session(start, &sid, &pid), ENOENT);
  EXPECT_EQ(pid, 0u);
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  EXPECT_FALSE(tavo2_test::file_exists(dir_.file("probe.out")));
}

// A bare name is looked up in the current directory first, then on PATH; a name
// with a directory is used as it stands, an OS/2 relative name with backslashes too.
TEST_F(SessionTest, ProgramLookup) {
  ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
  write_script(dir_.file("bin/tool"), "echo path > out.txt\n");
  write_script(dir_.file("bin/other"), "echo sub > out.txt\n");
  setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  uint32_t sid, pid;

  ASSERT_EQ(start_session(start_of("tool"), &sid, &pid), 0);
  EXPECT_EQ(wait_for_line(dir_.file("out.txt")), "path\n");

  write_script(dir_.file("tool"), "echo here > out.txt\n");
  unlink(dir_.file("out.txt").c_str());
  ASSERT_EQ(start_session(start_of("tool"), &sid, &pid), 0);
  EXPECT_EQ(wait_for_line(dir_.file("out.txt")), "here\n");

  unlink(dir_.file("out.txt").c_str());
  ASSERT_EQ(start_session(start_of("bin\\other"), &sid, &pid), 0);
  EXPECT_EQ(wait_for_line(dir_.file("out.txt")), "sub\n");
}

TEST_F(SessionTest, ErrorNumbers) {
  write_file(dir_.file("plain"), "#!/bin/sh\necho not executable\n");
  write_file(dir_.file("garbage"),
             "\x7f"
             "ELF but not really");
  ASSERT_EQ(chmod(dir_.file("garbage").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.file("dir").c_str(), 0700), 0);
  struct Case {
    STARTDATA start;
    int rc;
  };
  STARTDATA bad_type = start_of("/bin/true");
  bad_type.SessionType = 5;
  STARTDATA bad_control = start_of("/bin/true");
  bad_control.PgmControl = 3;
  const Case cases[] = {
      {start_of("missing"), ENOENT},
      {start_of(dir_.file("missing")), ENOENT},
      {start_of("plain"), EACCES},
      {start_of("garbage"), ENOEXEC},
      {start_of("./dir"), EACCES},
      {start_of("plain/x"), ENOTDIR},
      {start_of("Z:\\x.exe"), ENOENT},  // a drive that is not mapped
      {bad_type, EINVAL},
      {bad_control, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.PgmName);
    uint32_t sid = 11, pid = 12;
    EXPECT_EQ(start_session(c.start, &sid, &pid), c.rc);
    EXPECT_EQ(sid, 11u);
    EXPECT_EQ(pid, 12u);
  }
}

// Each kind goes through its wrapper, which learns the window state and the
// foreground flag; without wrappers every kind starts the program itself.
TEST_F(SessionTest, SessionKindWrappers) {
  write_script(dir_.file("wrap"),
               "echo \"$TAVO2_WINDOW $TAVO2_FOREGROUND $1 $*\" > wrap.out\nshift\nexec \"$@\"\n");
  write_script(dir_.file("job"), "echo \"$$ ${TAVO2_WINDOW-none} $*\" > job.out\n");
  struct Case {
    uint16_t type, control, fgbg;
    const char* variable;
    const char* window;
  };
  const Case cases[] = {
      {SSF_TYPE_WINDOWABLEVIO, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "TAVO2_WRAP_OS2_WIND",
       "normal 1"},
      {SSF_TYPE_FULLSCREEN, SSF_CONTROL_VISIBLE, SSF_FGBG_BACK, "TAVO2_WRAP_OS2_FULL",
       "fullscreen 0"},
      {SSF_TYPE_WINDOWEDVDM, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "TAVO2_WRAP_VDM_WIND", "normal 1"},
      {SSF_TYPE_VDM, SSF_CONTROL_VISIBLE, SSF_FGBG_BACK, "TAVO2_WRAP_VDM_FULL", "fullscreen 0"},
      {SSF_TYPE_PM, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "TAVO2_WRAP_PM_WIND", "normal 1"},
      {SSF_TYPE_PM, SSF_CONTROL_MAXIMIZE, SSF_FGBG_FORE, "TAVO2_WRAP_PM_FULL", "maximized 1"},
      {SSF_TYPE_PM, SSF_CONTROL_MINIMIZE, SSF_FGBG_BACK, "TAVO2_WRAP_PM_WIND", "minimized 0"},
      {SSF_TYPE_FULLSCREEN, SSF_CONTROL_MINIMIZE, SSF_FGBG_BACK, "TAVO2_WRAP_OS2_FULL",
       "minimized 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    STARTDATA start = start_of("job", {"x", "y"});
    start.SessionType = c.type;
    start.PgmControl = c.control;
    start.FgBg = c.fgbg;
    uint32_t sid, pid;

    unlink(dir_.file("job.out").c_str());
    ASSERT_EQ(start_session(start, &sid, &pid), 0);
    EXPECT_EQ(wait_for_line(dir_.file("job.out")), std::to_string(pid) + " none x y\n");

    setenv(c.variable, (dir_.file("wrap") + " --kind").c_str(), 1);
    unlink(dir_.file("job.out").c_str());
    ASSERT_EQ(start_session(start, &sid, &pid), 0);
    EXPECT_EQ(wait_for_line(dir_.file("wrap.out")),
              std::string(c.window) + " --kind --kind ./job x y\n");
    EXPECT_EQ(wait_for_line(dir_.file("job.out")),
              std::to_string(pid) + " " +
                  std::string(c.window).substr(0, std::string(c.window).find(' ')) + " x y\n");
    unlink(dir_.file("wrap.out").c_str());

    setenv(c.variable, "no-such-wrapper -e", 1);
    EXPECT_EQ(start_session(start, &sid, &pid), ENOENT);
    setenv(c.variable, "", 1);  // empty: no wrapper
    unlink(dir_.file("job.out").c_str());
    ASSERT_EQ(start_session(start, &sid, &pid), 0);
    EXPECT_EQ(wait_for_line(dir_.file("job.out")), std::to_string(pid) + " none x y\n");
    unsetenv(c.variable);
  }
}

// A related job stays in the caller's session.
TEST_F(SessionTest, ChildSessionStaysInCallersSession) {
  write_script(dir_.file("sid"), "cut -d' ' -f6 /proc/$$/stat > sid.out\n");
  STARTDATA start = start_of("sid");
  start.Related = SSF_RELATED_CHILD;
  uint32_t sid = 0, pid = 0;
  ASSERT_EQ(start_session(start, &sid, &pid), 0);
  EXPECT_EQ(sid, static_cast<uint32_t>(getsid(0)));
  EXPECT_EQ(wait_for_line(dir_.file("sid.out")), std::to_string(getsid(0)) + "\n");
}

// Ended jobs vanish without a wait: no zombie stays behind.
TEST_F(SessionTest, EndedJobsLeaveNoZombie) {
  std::vector<uint32_t> pids;
  for (int i = 0; i < 20; ++i) {
    uint32_t sid, pid;
    ASSERT_EQ(start_session(start_of("/bin/true"), &sid, &pid), 0);
    pids.push_back(pid);
  }
  int waits = 0;
  for (uint32_t pid : pids) {
    std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    while (waits < 300 && tavo2_test::file_exists(stat)) {
      usleep(10000);
      ++waits;
    }
    EXPECT_FALSE(tavo2_test::file_exists(stat)) << read_file(stat);
  }
}

// Every end reaches the job's termination queue with its status or signal; a
// child that the process started in another way is left to its owner, also when
// it ends first.
TEST_F(SessionTest, EveryEndIsToldAndOtherChildrenAreLeftAlone) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0)
    _exit(7);
  struct Case {
    const char* command;
    bool signaled;
    int code;
    const char* signal_name;
  } cases[] = {
      {"sleep 0.2; exit 3", false, 3, ""},
      {"sleep 0.2; kill -KILL $$", true, 9, "KILL"},
      {"sleep 0.2", false, 0, ""},
      {"sleep 0.2; /nonexistent/program", false, 127, ""},
  };
  std::mutex mutex;
  std::map<uint32_t, SessionEnd> ends;
  std::map<uint32_t, const Case*> started;
  for (const Case& c : cases) {
    STARTDATA s = start_of("/bin/sh", {"-c", c.command});
    s.TermQ = [&](const SessionEnd& end) {
      std::lock_guard<std::mutex> lock(mutex);
      ends[end.pid] = end;
    };
    uint32_t sid, pid;
    ASSERT_EQ(start_session(s, &sid, &pid), 0) << c.command;
    started[pid] = &c;
  }
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(ends.size(), started.size());
  for (const auto& [pid, c] : started) {
    const SessionEnd& end = ends[pid];
    EXPECT_EQ(end.pid, pid);
    EXPECT_EQ(end.signaled, c->signaled) << c->command;
    EXPECT_EQ(end.code, c->code) << c->command;
    EXPECT_EQ(end.signal_name, c->signal_name) << c->command;
    EXPECT_GE(end.seconds, 0.15) << c->command;
    EXPECT_LT(end.seconds, 20) << c->command;
    EXPECT_FALSE(tavo2_test::file_exists("/proc/" + std::to_string(pid) + "/stat"));
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// Calls timed on the watcher are made on its thread, in the order of their times,
// each once; one taken back is never made, also when a call made before it takes
// it back.
TEST_F(SessionTest, TimedCallsOnTheWatcher) {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> made;
  std::thread::id watcher_thread;
  ASSERT_EQ(run_on_watcher([&] {
              std::lock_guard<std::mutex> lock(mutex);
              watcher_thread = std::this_thread::get_id();
            }),
            0);
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(std::this_thread::get_id(), watcher_thread) << n;
      made.push_back(n);
      done.notify_all();
    };
  };
  const uint64_t last = call_on_watcher_after(400, note(400));
  const uint64_t taken_back = call_on_watcher_after(250, note(250));
  uint64_t taken_by_call = 0;
  ASSERT_NE(call_on_watcher_after(100, note(100)), 0u);
  ASSERT_NE(call_on_watcher_after(150,
                                  [&] {
                                    EXPECT_TRUE(cancel_watcher_call(taken_by_call));
                                    note(150)();
                                  }),
            0u);
  taken_by_call = call_on_watcher_after(300, note(300));
  ASSERT_NE(call_on_watcher_after(0, note(0)), 0u);
  ASSERT_NE(last, 0u);
  EXPECT_TRUE(cancel_watcher_call(taken_back));
  EXPECT_FALSE(cancel_watcher_call(taken_back));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return made.size() == 4; }));
  EXPECT_EQ(made, (std::vector<int>{0, 100, 150, 400}));
  lock.unlock();
  EXPECT_FALSE(cancel_watcher_call(last));  // made already
}

// Whether anything of a process group still exists: its processes gone or ended
// (zombies of this process, which adopts orphans in some test programs).
bool runs(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A signal to an independent job reaches its whole process group: what it
// started in the background goes too, also after the job itself has ended; one
// that ignores SIGTERM goes with SIGKILL. A child job alone gets it, never the
// caller's group.
TEST_F(SessionTest, SignalsReachTheJobsProcessGroup) {
  struct Case {
    const char* script;
    SessionSignal signal;
  } cases[] = {
      {"sleep 100 & echo $! > bg; wait", SessionSignal::kTerminate},
      {"trap '' TERM; sleep 100 & echo $! > bg; wait", SessionSignal::kKill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    unlink(dir_.file("bg").c_str());
    std::atomic<bool> ended{false};
    STARTDATA s = start_of("/bin/sh", {"-c", c.script});
    s.TermQ = [&](const SessionEnd&) { ended = true; };
    uint32_t sid = 0, pid = 0;
    ASSERT_EQ(start_session(s, &sid, &pid), 0);
    const pid_t bg = std::stoi(wait_for_line(dir_.file("bg")));
    EXPECT_EQ(signal_session(sid, pid, SessionSignal::kAsk), 0);
    if (c.signal == SessionSignal::kKill) {
      // SIGTERM is ignored: the group stays.
      ASSERT_EQ(signal_session(sid, pid, SessionSignal::kTerminate), 0);
      usleep(100000);
      EXPECT_TRUE(runs(bg));
      EXPECT_FALSE(ended);
    }
    ASSERT_EQ(signal_session(sid, pid, c.signal), 0);
    ASSERT_TRUE(tavo2_test::wait_for_job_ends());
    EXPECT_TRUE(ended);
    for (int i = 0; i < 500 && runs(bg); ++i) usleep(10000);
    EXPECT_FALSE(runs(bg));
    // Nothing of the group runs; an ended process not yet reaped by whoever
    // adopted it is not counted.
    EXPECT_EQ(signal_session(sid, pid, SessionSignal::kAsk), ESRCH);
  }

  // A group kept by a background process after its leader's end still gets it.
  STARTDATA s = start_of("/bin/sh", {"-c", "sleep 100 & echo $! > bg"});
  unlink(dir_.file("bg").c_str());
  uint32_t sid = 0, pid = 0;
  ASSERT_EQ(start_session(s, &sid, &pid), 0);
  const pid_t bg = std::stoi(wait_for_line(dir_.file("bg")));
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  EXPECT_EQ(signal_session(sid, pid, SessionSignal::kAsk), 0);
  EXPECT_EQ(signal_session(sid, pid, SessionSignal::kTerminate), 0);
  for (int i = 0; i < 500 && runs(bg); ++i) usleep(10000);
  EXPECT_FALSE(runs(bg));

  // Never the caller's group or every process.
  EXPECT_EQ(signal_session(0, 0, SessionSignal::kAsk), ESRCH);
  EXPECT_EQ(signal_session(1, 1, SessionSignal::kAsk), ESRCH);
  // A child job is in the caller's group: it alone gets the signal.
  STARTDATA child = start_of("/bin/sleep", {"100"});
  child.Related = SSF_RELATED_CHILD;
  ASSERT_EQ(start_session(child, &sid, &pid), 0);
  EXPECT_EQ(signal_session(sid, pid, SessionSignal::kTerminate), 0);
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
}

// Jobs started together end together, and their ends are told in batches: each
// still once, after all of its output.
TEST_F(SessionTest, JobsThatEndTogetherAreEachToldOnceAfterTheirOutput) {
  std::mutex mutex;
  std::map<uint32_t, std::string> output;
  std::map<uint32_t, std::vector<std::string>> told;  // the output as each end found it
  std::map<uint32_t, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string word = i % 2 == 0 ? "job" + std::to_string(i) + "\n" : "";
    STARTDATA s =
        start_of("/bin/sh", {"-c", word.empty() ? "true" : "echo job" + std::to_string(i)});
    s.Output = kOutputCapture;
    s.OutputQ = [&](uint32_t pid, std::string_view piece) {
      std::lock_guard<std::mutex> lock(mutex);
      output[pid] += piece;
    };
    s.TermQ = [&](const SessionEnd& end) {
      std::lock_guard<std::mutex> lock(mutex);
      told[end.pid].push_back(output[end.pid]);
    };
    uint32_t sid, pid;
    ASSERT_EQ(start_session(s, &sid, &pid), 0);
    expected[pid] = word;
  }
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), expected.size());
  for (const auto& [pid, word] : expected) {
    EXPECT_EQ(told[pid], std::vector<std::string>{word}) << pid;
  }
}

// Starts back to back each learn their own outcome: a program that cannot load
// among them fails alone and is never told as a job; the others run with their
// own output.
TEST_F(SessionTest, StartsBackToBackEachLearnTheirOwnOutcome) {
  write_file(dir_.file("garbage"),
             "\x7f"
             "ELF but not really");
  ASSERT_EQ(chmod(dir_.file("garbage").c_str(), 0700), 0);
  std::mutex mutex;
  std::map<uint32_t, std::string> output;
  std::map<uint32_t, int> told;
  std::map<uint32_t, std::string> expected;
  for (int i = 0; i < 135; ++i) {
    STARTDATA s = i % 10 == 5 ? start_of("garbage")
                              : start_of("/bin/sh", {"-c", "echo " + std::to_string(i)});
    s.Output = kOutputCapture;
    s.OutputQ = [&](uint32_t pid, std::string_view piece) {
      std::lock_guard<std::mutex> lock(mutex);
      output[pid] += piece;
    };
    s.TermQ = [&](const SessionEnd& end) {
      std::lock_guard<std::mutex> lock(mutex);
      ++told[end.pid];
    };
    uint32_t sid = 0, pid = 0;
    const int rc = start_session(s, &sid, &pid);
    if (i % 10 == 5) {
      EXPECT_EQ(rc, ENOEXEC) << i;
    } else {
      ASSERT_EQ(rc, 0) << i;
      expected[pid] = std::to_string(i) + "\n";
    }
  }
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(told.size(), expected.size());
  for (const auto& [pid, text] : expected) {
    EXPECT_EQ(output[pid], text) << pid;
    EXPECT_EQ(told[pid], 1) << pid;
  }
  // Every process is reaped, the failed ones included.
  siginfo_t info;
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A start that hangs before its program is loaded holds up no other job: an
// earlier job's output and end are told meanwhile, and a later start from
// another thread runs and is told. The start hangs opening standard input: for
// its thread alone (a mount namespace of its own) /dev/null is a FIFO that
// nobody writes to until the end. Root only.
TEST_F(SessionTest, AStartThatHangsHoldsUpNoOtherJob) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a mount namespace of a thread's own needs root";
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::mutex mutex;
  std::vector<std::string> events;
  auto job = [&](const std::string& name, const std::string& command) {
    STARTDATA s = start_of("/bin/sh", {"-c", command});
    s.Output = kOutputCapture;
    s.OutputQ = [&, name](uint32_t, std::string_view piece) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(name + " wrote " + std::string(piece));
    };
    s.TermQ = [&, name](const SessionEnd&) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(name + " ended");
    };
    return s;
  };
  uint32_t sid, pid;
  ASSERT_EQ(start_session(job("earlier", "sleep 0.5; echo 1"), &sid, &pid), 0);
  std::promise<int> set_up;
  std::atomic<bool> returned{false};
  int hung_rc = -1;
  std::thread hanging([&] {
    int error = 0;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(fifo.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
      error = errno;
    }
    set_up.set_value(error);
    if (error != 0)
      return;
    uint32_t hung_sid, hung_pid;
    hung_rc = start_session(job("hung", "echo 3"), &hung_sid, &hung_pid);
    returned = true;
  });
  const int error = set_up.get_future().get();
  if (error != 0) {
    hanging.join();
    GTEST_SKIP() << "no mount namespace for a thread: " << strerror(error);
  }
  ASSERT_EQ(start_session(job("later", "echo 2"), &sid, &pid), 0);
  auto told = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(events.begin(), events.end(), "earlier ended") +
               std::count(events.begin(), events.end(), "later ended") ==
           2;
  };
  for (int i = 0; i < 2000 && !told(); ++i) usleep(10000);
  EXPECT_TRUE(told());
  EXPECT_FALSE(returned);  // the hung start is still hanging
  // A writer lets the hung start's standard input open; it then reads its end.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  close(writer);
  hanging.join();
  EXPECT_EQ(hung_rc, 0);
  ASSERT_TRUE(tavo2_test::wait_for_job_ends());
  std::lock_guard<std::mutex> lock(mutex);
  for (const std::string name : {"earlier 1", "later 2", "hung 3"}) {
    const std::string job = name.substr(0, name.find(' '));
    std::vector<std::string> own;
    for (const std::string& event : events) {
      if (event.compare(0, job.size() + 1, job + " ") == 0)
        own.push_back(event);
    }
    EXPECT_EQ(own, (std::vector<std::string>{job + " wrote " + name.substr(job.size() + 1) + "\n",
                                             job + " ended"}));
  }
}

// The pipe under descriptor `fd` of process `pid` ("pipe:[N]"), or "".
std::string pipe_of(pid_t pid, int fd) {
  char target[64] = "";
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Captured output, standard output and error together, reaches OutputQ in full
// and before the end; a process that the job left behind holding the pipe delays
// neither the end nor the closing of the caller's end. Discarded output goes
// nowhere, and a wrapped program keeps the caller's output.
TEST_F(SessionTest, OutputCapturedDiscardedOrTheWrappers) {
  std::mutex mutex;
  std::string got;
  std::vector<std::string> events;
  STARTDATA s = start_of("/bin/sh", {"-c", "echo out; echo err >&2; sleep 60 & echo $!"});
  s.Output = kOutputCapture;
  s.OutputQ = [&](uint32_t pid, std::string_view piece) {
    std::lock_guard<std::mutex> lock(mutex);
    got.append(piece);
    events.push_back("output of " + std::to_string(pid));
  };
  s.TermQ = [&](const SessionEnd& end) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("end of " + std::to_string(end.pid));
  };
  uint32_t sid, pid;
  SessionStarted started;
  ASSERT_EQ(start_session(s, &sid, &pid, &started), 0);
  EXPECT_EQ(started.output, kOutputCapture);
  EXPECT_EQ(started.output_error, 0);
  ASSERT_TRUE(tavo2_test::wait_for_job_ends(10));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(got.substr(0, 8), "out\nerr\n");
  const pid_t sleeper = atoi(got.c_str() + 8);
  ASSERT_GT(sleeper, 0) << got;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "end of " + std::to_string(pid));
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i], "output of " + std::to_string(pid));
  // The sleeper still holds the pipe; this process no longer does.
  const std::string pipe = pipe_of(sleeper, 1);
  EXPECT_EQ(pipe.substr(0, 5), "pipe:");
  for (int fd = 0; fd < 1024; ++fd) EXPECT_NE(pipe_of(getpid(), fd), pipe) << fd;
  kill(sleeper, SIGKILL);

  write_script(dir_.file("hello"), "echo hello\n");
  STARTDATA discarded = start_of("./hello");
  discarded.Output = kOutputDiscard;
  STARTDATA wrapped = start_of("./hello");
  wrapped.Output = kOutputCapture;
  wrapped.OutputQ = [&](uint32_t, std::string_view) { ADD_FAILURE() << "wrapped output read"; };
  ASSERT_EQ(start_into(discarded, dir_.file("discarded.out"), &sid, &pid), 0);
  setenv("TAVO2_WRAP_OS2_WIND", "env", 1);
  ASSERT_EQ(start_into(wrapped, dir_.file("wrapped.out"), &sid, &pid, &started), 0);
  EXPECT_EQ(started.output, kOutputInherit);
  ASSERT_TRUE(tavo2_test::wait_for_job_ends(10));
  EXPECT_EQ(read_file(dir_.file("discarded.out")), "");
  EXPECT_EQ(read_file(dir_.file("wrapped.out")), "hello\n");
}

}  // namespace
}  // namespace platform
