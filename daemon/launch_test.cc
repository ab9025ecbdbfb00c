// The launcher's start parameters, and launch_app around a start.
#include "daemon/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/log.h"
#include "platform/files.h"
#include "tests/test_util.h"

namespace tavo2 {
namespace {

using platform::STARTDATA;
using tavo2_test::capture_stdout;
using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::wait_for_job_ends;
using tavo2_test::write_file;

PROCESS make_job(int16_t type, int16_t priority, int16_t visual, int16_t minimized, int16_t cmdfile,
                 const char* exec, const char* opts) {
  PROCESS p{};
  p.type = type;
  p.priority = priority;
  p.visual = visual;
  p.minimized = minimized;
  p.cmdfile = cmdfile;
  p.drive = -1;
  // The callers' texts outlive the record; the record's own stay, each at its
  // address, until the tests end.
  static std::deque<EntryTexts> texts;
  p.texts = &texts.emplace_back(EntryTexts{"", exec, ""});
  p.opts = opts;
  return p;
}

// Runs each test in a scratch directory that holds a few command files and a
// directory named like a command, and goes back afterwards.
class LaunchTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::current_directory();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    write_file(dir_.file("job.cmd"), "echo job\n");
    write_file(dir_.file("it's.cmd"), "echo quoted\n");
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0700), 0);
    write_file(dir_.file("sub/x.cmd"), "echo x\n");
    ASSERT_EQ(mkdir(dir_.file("echo").c_str(), 0700), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }

  ScratchDir dir_;
  std::string saved_;
};

// What build_start_data gives for one job: session type, control, foreground or
// background, program and its inputs.
struct Start {
  uint16_t session_type, control, fgbg;
  std::string program;
  std::vector<std::string> inputs;
};

void expect_start(const PROCESS& job, const char* interpreter, const Start& want) {
  SCOPED_TRACE(std::string(job.exec()) + " " + job.opts);
  platform::STARTDATA sdata;
  build_start_data(job, interpreter, &sdata);
  EXPECT_EQ(sdata.Related, platform::SSF_RELATED_INDEPENDENT);
  EXPECT_EQ(sdata.SessionType, want.session_type);
  EXPECT_EQ(sdata.PgmControl, want.control);
  EXPECT_EQ(sdata.FgBg, want.fgbg);
  EXPECT_EQ(sdata.PgmName, want.program);
  EXPECT_EQ(sdata.PgmInputs, want.inputs);
}

// The session table, one row per type and visual; minimized takes the minimize
// control and the background, whatever the priority; a type outside the table
// goes as 0, which the start refuses. Programs get their arguments split at the
// blanks.
TEST_F(LaunchTest, SessionTypeVisualAndMinimized) {
  using namespace platform;
  struct Case {
    PROCESS job;
    Start want;
  };
  const Case cases[] = {
      {make_job(0, 0, 0, 0, 0, "report.exe", "-q"),
       {SSF_TYPE_WINDOWEDVDM, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "report.exe", {"-q"}}},
      {make_job(0, 1, 1, 0, 0, "report.exe", ""),
       {SSF_TYPE_VDM, SSF_CONTROL_VISIBLE, SSF_FGBG_BACK, "report.exe", {}}},
      {make_job(1, 0, 0, 0, 0, "/usr/bin/prog", "a b  c"),
       {SSF_TYPE_WINDOWABLEVIO,
        SSF_CONTROL_VISIBLE,
        SSF_FGBG_FORE,
        "/usr/bin/prog",
        {"a", "b", "c"}}},
      {make_job(1, 1, 1, 0, 0, "bin\\prog.exe", "x"),
       {SSF_TYPE_FULLSCREEN, SSF_CONTROL_VISIBLE, SSF_FGBG_BACK, "bin\\prog.exe", {"x"}}},
      {make_job(2, 0, 0, 0, 0, "pm.exe", ""),
       {SSF_TYPE_PM, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "pm.exe", {}}},
      {make_job(2, 0, 1, 0, 0, "pm.exe", ""),
       {SSF_TYPE_PM, SSF_CONTROL_MAXIMIZE, SSF_FGBG_FORE, "pm.exe", {}}},
      {make_job(2, 0, 1, 1, 0, "pm.exe", ""),
       {SSF_TYPE_PM, SSF_CONTROL_MINIMIZE, SSF_FGBG_BACK, "pm.exe", {}}},
      {make_job(1, 0, 0, 1, 0, "vio.exe", ""),
       {SSF_TYPE_WINDOWABLEVIO, SSF_CONTROL_MINIMIZE, SSF_FGBG_BACK, "vio.exe", {}}},
      {make_job(3, 0, 0, 0, 0, "x", ""), {0, SSF_CONTROL_VISIBLE, SSF_FGBG_FORE, "x", {}}},
  };
  for (const Case& c : cases) expect_start(c.job, nullptr, c.want);
}

// A command file or a command that names no file: the interpreter (COMSPEC, or
// /bin/sh) with "-c" and one command text, the blank after the command kept; a
// command file in the current directory named so that the shell finds it, quoted
// where it must be; a directory is no command file (the shell's own echo runs).
TEST_F(LaunchTest, CommandsRunThroughTheInterpreter) {
  using namespace platform;
  struct Case {
    const char* exec;
    const char* opts;
    const char* interpreter;
    std::string program;
    std::vector<std::string> inputs;
  };
  const Case cases[] = {
      {"BACKUP.CMD", "/full", nullptr, "/bin/sh", {"-c", "BACKUP.CMD /full"}},
      {"BACKUP.CMD", "", nullptr, "/bin/sh", {"-c", "BACKUP.CMD "}},
      {"echo",
       "tick >> /tmp/ticks",
       "/usr/bin/bash",
       "/usr/bin/bash",
       {"-c", "echo tick >> /tmp/ticks"}},
      {"a", "b", "C:\\OS2\\CMD.EXE", "C:\\OS2\\CMD.EXE", {"-c", "a b"}},
      {"job.cmd", "a b", nullptr, "/bin/sh", {"-c", "./job.cmd a b"}},
      {"it's.cmd", "", nullptr, "/bin/sh", {"-c", "'./it'\\''s.cmd' "}},
      {"sub\\x.cmd", "1", nullptr, "/bin/sh", {"-c", "sub/x.cmd 1"}},
      {"echo", "hi", nullptr, "/bin/sh", {"-c", "echo hi"}},
  };
  for (const Case& c : cases) {
    expect_start(make_job(1, 1, 0, 0, 1, c.exec, c.opts), c.interpreter,
                 {SSF_TYPE_WINDOWABLEVIO, SSF_CONTROL_VISIBLE, SSF_FGBG_BACK, c.program, c.inputs});
  }
}

// A job started as the daemon's child stays related to it.
TEST_F(LaunchTest, AChildStaysRelated) {
  PROCESS child = make_job(1, 0, 0, 0, 0, "x", "");
  child.as_child = 1;
  platform::STARTDATA sdata;
  build_start_data(child, nullptr, &sdata);
  EXPECT_EQ(sdata.Related, platform::SSF_RELATED_CHILD);
}

// A start stores the identifiers and ends the line with "done!"; a failed one
// leaves them and reports the error number; the directory is the daemon's again.
TEST_F(LaunchTest, IdentifiersAndOutcome) {
  write_file(dir_.file("pid.sh"), "#!/bin/sh\necho $$ > pid.txt\n");
  ASSERT_EQ(chmod(dir_.file("pid.sh").c_str(), 0700), 0);
  std::string here = dir_.path();
  for (char& c : here)
    if (c == '/')
      c = '\\';

  Log log;
  PROCESS job = make_job(1, 1, 0, 0, 0, "pid.sh", "");
  job.drive = 2;
  const EntryTexts texts{here.c_str(), job.exec(), ""};
  job.texts = &texts;
  ASSERT_EQ(chdir("/"), 0);
  // The start completes its line; the end, reported from the job watcher, comes after.
  std::string out = capture_stdout([&] {
    {
      auto line = log.hold_line();  // as the scheduler does, for the whole launch line
      launch_app(&job, nullptr, log);
    }
    EXPECT_EQ(platform::current_directory(), "/");
    EXPECT_TRUE(wait_for_job_ends());
  });
  EXPECT_NE(job.pid, 0u);
  EXPECT_EQ(job.sid, job.pid);
  EXPECT_EQ(read_file(dir_.file("pid.txt")), std::to_string(job.pid) + "\n");
  const std::string ended = "done!\nEnded pid.sh (pid " + std::to_string(job.pid) + ")  on ";
  EXPECT_EQ(out.substr(0, ended.size()), ended) << out;
  EXPECT_NE(out.find(": exit status 0 after "), std::string::npos) << out;

  PROCESS missing = make_job(1, 1, 0, 0, 0, "no-such-program", "");
  missing.sid = 7;
  missing.pid = 8;
  EXPECT_EQ(capture_stdout([&] { launch_app(&missing, nullptr, log); }),
            "ERROR: DosStartSession failed: 2 (No such file or directory)\n");
  EXPECT_EQ(missing.sid, 7u);
  EXPECT_EQ(missing.pid, 8u);
  EXPECT_EQ(platform::current_directory(), "/");
}

// A job that writes and ends before its launch line is out is told after the
// line all the same: its output, then its end; and the watcher takes its end
// meanwhile without waiting for the line. Here another thread holds the log's
// line until the job has been reaped and its end taken.
TEST_F(LaunchTest, OutputAndEndBeforeTheLineWaitForIt) {
  write_file(dir_.file("quick.sh"), "#!/bin/sh\necho early\necho $$ > pid.txt\n");
  ASSERT_EQ(chmod(dir_.file("quick.sh").c_str(), 0700), 0);
  const std::string logname = dir_.file("TAVO2.LOG");
  Log log(logname);
  log.set_console_mode(ConsoleMode::plain);
  PROCESS job = make_job(1, 1, 0, 0, 0, "quick.sh", "");
  std::promise<void> holding;
  bool taken_meanwhile = false;
  std::thread holder([&] {
    auto line = log.hold_line();
    holding.set_value();
    auto taken = [&] {
      const std::string pid = read_file(dir_.file("pid.txt"));
      return !pid.empty() && pid.back() == '\n' &&
             !tavo2_test::file_exists("/proc/" + pid.substr(0, pid.size() - 1) + "/stat") &&
             platform::sessions_running() == 0;
    };
    for (int i = 0; i < 2000 && !taken(); ++i) usleep(10000);
    taken_meanwhile = taken();
  });
  holding.get_future().wait();
  capture_stdout([&] {
    {
      auto line = log.gather_line();  // as the scheduler does
      launch_app(&job, nullptr, log);
    }
    holder.join();
    EXPECT_TRUE(wait_for_job_ends());
  });
  EXPECT_TRUE(taken_meanwhile);
  const std::string text = read_file(logname);
  const std::size_t done = text.find("done!\n");
  const std::size_t early = text.find("early\n");
  const std::size_t ended = text.find("Ended quick.sh (pid " + std::to_string(job.pid) + ")");
  ASSERT_NE(ended, std::string::npos) << text;
  EXPECT_LT(done, early) << text;
  EXPECT_LT(early, ended) << text;
}

// A one-shot job's script in the scripts directory stays while the job runs (its
// shell may open it late) and goes at the job's end; a periodic entry that names
// the same kind of file removes nothing.
TEST_F(LaunchTest, AOneShotJobsScriptGoesAtItsEnd) {
  const std::string jobs = dir_.file("TAVO2.JOBS");
  ASSERT_EQ(mkdir(jobs.c_str(), 0700), 0);
  write_file(jobs + "/100-1", "while [ ! -e go ]; do sleep 0.01; done\necho one-shot\n");
  write_file(jobs + "/100-2", "echo periodic\n");
  const std::string one_shot_script = jobs + "/100-1";
  const std::string periodic_script = jobs + "/100-2";
  const std::string command = "03.13.126 10:07 os2 bg wind /bin/sh " + one_shot_script;
  AtPROCESS at;
  static_cast<PROCESS&>(at) = make_job(1, 1, 0, 0, 0, "/bin/sh", one_shot_script.c_str());
  at.inAT = 1;
  at.origline = command.c_str();
  const std::string periodic_line = "* * * * * os2 bg wind /bin/sh " + periodic_script;
  PROCESS periodic = make_job(1, 1, 0, 0, 0, "/bin/sh", periodic_script.c_str());
  periodic.origline = periodic_line.c_str();
  LaunchSettings settings;
  settings.jobs_dir = jobs;
  Log log;
  const std::string out = capture_stdout([&] {
    EXPECT_EQ(launch_app(&at, nullptr, log, settings), 0);
    EXPECT_EQ(launch_app(&periodic, nullptr, log, settings), 0);
    EXPECT_TRUE(tavo2_test::file_exists(jobs + "/100-1"));  // runs still
    write_file(dir_.file("go"), "");
    EXPECT_TRUE(wait_for_job_ends());
  });
  EXPECT_NE(out.find("one-shot\n"), std::string::npos) << out;
  EXPECT_NE(out.find("periodic\n"), std::string::npos) << out;
  EXPECT_FALSE(tavo2_test::file_exists(jobs + "/100-1"));
  EXPECT_TRUE(tavo2_test::file_exists(jobs + "/100-2"));
}

// How a job ended: its command, process id and comment, its status or signal
// and its run time; a failure (a status other than 0, a signal) is an ERROR, and
// a job that could not run says so.
TEST(JobEndLine, StatusSignalAndFailure) {
  platform::DATETIME now{};
  now.year = 2026;
  now.month = 3;
  now.day = 13;
  now.weekday = 5;
  now.hours = 10;
  now.minutes = 7;
  auto exited = [](int code, double seconds) {
    platform::SessionEnd e;
    e.pid = 42;
    e.code = code;
    e.seconds = seconds;
    return e;
  };
  auto killed = [](int sig, const char* name, bool core, double seconds) {
    platform::SessionEnd e;
    e.pid = 42;
    e.signaled = true;
    e.code = sig;
    e.signal_name = name;
    e.core_dumped = core;
    e.seconds = seconds;
    return e;
  };
  struct Case {
    std::string job, comment;
    platform::SessionEnd end;
    std::string line;
  } cases[] = {
      {"backup.sh --full", "", exited(0, 1.3),
       "Ended backup.sh --full (pid 42)  on Fri  3.13.2026 @ 10:07: exit status 0 after 1.3 s\n"},
      {"backup.sh", "nightly backup", exited(3, 75),
       "ERROR: Ended backup.sh (pid 42, nightly backup)  on Fri  3.13.2026 @ 10:07: exit "
       "status 3 after 1 min 15 s\n"},
      {"sleep 9999", "", killed(9, "KILL", false, 3725.4),
       "ERROR: Ended sleep 9999 (pid 42)  on Fri  3.13.2026 @ 10:07: signal 9 (SIGKILL) after 1 "
       "h 02 min 05 s\n"},
      {"crash", "", killed(11, "SEGV", true, 0.04),
       "ERROR: Ended crash (pid 42)  on Fri  3.13.2026 @ 10:07: signal 11 (SIGSEGV), core "
       "dumped, after 0.0 s\n"},
      {"/nonexistent/prog arg", "", exited(127, 0.01),
       "ERROR: Could not run /nonexistent/prog arg (pid 42)  on Fri  3.13.2026 @ 10:07: exit "
       "status 127 (command not found) after 0.0 s\n"},
      {"./plain.cmd", "", exited(126, 0.01),
       "ERROR: Could not run ./plain.cmd (pid 42)  on Fri  3.13.2026 @ 10:07: exit status 126 "
       "(command cannot execute) after 0.0 s\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_end_line(c.job, c.comment, c.end, now), c.line);
  }
  // The longest command, arguments and comment leave the status in the log's 299
  // characters.
  platform::SessionEnd worst = exited(127, 3600.0 * 9999);
  worst.pid = 4194304;
  const std::string line = job_end_line(std::string(254, 'c') + " " + std::string(99, 'a'),
                                        std::string(78, 'm'), worst, now);
  EXPECT_LE(line.size(), 299u);
  EXPECT_EQ(line.substr(0, 21 + 87 + 3), "ERROR: Could not run " + std::string(87, 'c') + "...");
  EXPECT_NE(line.find("exit status 127 (command not found) after 9999 h 00 min 00 s\n"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace tavo2
