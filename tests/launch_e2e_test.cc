// Real jobs started by the real daemon: where they run, what they get, how a
// failed start reads, and what stays behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_util.h"
#include "tests/test_util.h"

namespace tavo2_test {
namespace {

constexpr char kStamp[] = "on Fri  3.13.2026 @ ";

// A scratch directory named the way the host reports directories (symbolic
// links resolved), with helpers for job scripts and OS/2 names.
class LaunchE2E : public testing::Test {
 protected:
  LaunchE2E() {
    char* real = realpath(scratch_.path().c_str(), nullptr);
    dir_ = real;
    free(real);
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  void make_dir(const std::string& name) const {
    ASSERT_EQ(mkdir(file(name).c_str(), 0700), 0) << name;
  }

  // An executable shell script.
  void script(const std::string& name, const std::string& body) const {
    write_file(file(name), "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(file(name).c_str(), 0700), 0) << name;
  }

  // The OS/2 name of a host file on drive C:, whose root is "/" (of the scratch
  // directory itself for an empty name).
  std::string on_c(const std::string& name) const {
    std::string s = "C:" + (name.empty() ? dir_ : file(name));
    for (char& c : s)
      if (c == '/')
        c = '\\';
    return s;
  }

  // `text` with every "{dir}" replaced by the scratch directory and every "{C:dir}"
  // by its OS/2 name.
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> tokens[] = {{"{dir}", dir_}, {"{C:dir}", on_c("")}};
    for (const auto& [token, value] : tokens) {
      for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  }

  RunOptions options(int speed = 60) const { return {.dir = dir_, .speed = speed}; }

  ScratchDir scratch_;
  std::string dir_;
};

// What descriptor `fd` of process `pid` refers to ("pipe:[N]", a path), or "".
std::string descriptor_target(pid_t pid, int fd) {
  char target[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Periodic entries start in their minute, in file order, then the AT entries of
// that minute; each start returns at once (the first job still sleeps when the
// next one starts). The order is read from the daemon's own launch lines: the
// jobs are detached, so the order in which they write is the host's, and their
// clocks under faketime are their own. (The pause between starts is tested on
// the scheduler's fake clock.)
TEST_F(LaunchE2E, DueEntriesStartAtTheirMinuteInFileOrder) {
  const char* tags[] = {"p1", "early", "late", "p2", "at1", "at0"};
  for (const char* tag : tags)
    script(std::string(tag) + ".sh", std::string("echo ") + tag +
                                         " >> starts.txt\n"
                                         "[ -z \"$1\" ] || sleep \"$1\"\n");
  write_file(file("TAVO2.DAT"), expand("8 10 * * * OS2 BG WIND {dir}/p1.sh 30\n"
                                       "7 10 * * * OS2 BG WIND {dir}/early.sh\n"
                                       "9 10 * * * OS2 BG WIND {dir}/late.sh\n"
                                       "8 10 * * * OS2 BG WIND {dir}/p2.sh\n"
                                       "@\n"
                                       "03.13.126 10:08 OS2 BG WIND {dir}/at1.sh\n"
                                       "03.13.126 10:07 OS2 BG WIND {dir}/at0.sh\n"));
  // Ten times faster, from 10:07:50: the 10:07 tick comes at once, the 10:08 tick
  // a second later.
  RunOptions o = options(10);
  o.start = "2026-03-13 10:07:50";
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(Process::wait_for_file(file("starts.txt"), "at1\n"));
  daemon.signal(SIGTERM);
  daemon.wait();

  // Every due job ran once; late.sh's minute never came.
  std::vector<std::string> ran = lines_of(read_file(file("starts.txt")));
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"at0", "at1", "early", "p1", "p2"}));

  const std::string out = daemon.output();
  const std::string launches[] = {
      "Launching " + file("early.sh") + "  " + kStamp + "10:07...done!\n",
      "Launching AT command " + file("at0.sh") + " (job ",
      "Launching " + file("p1.sh") + "  " + kStamp + "10:08...done!\n",
      "Launching " + file("p2.sh") + "  " + kStamp + "10:08...done!\n",
      "Launching AT command " + file("at1.sh") + " (job ",
  };
  std::size_t last = 0;
  for (const std::string& launch : launches) {
    std::size_t at = out.find(launch, last);
    ASSERT_NE(at, std::string::npos) << launch << "\nafter offset " << last << " of:\n" << out;
    last = at + launch.size();
  }
  EXPECT_EQ(out.find("late.sh"), std::string::npos);
}

// Each job runs in its own drive and directory, with its arguments and the
// daemon's environment; the daemon's own directory is unchanged afterwards.
TEST_F(LaunchE2E, JobsRunInTheirDirectories) {
  make_dir("c");
  make_dir("d");
  make_dir("d/bin");
  make_dir("d/scripts");
  script("c/where.sh", "echo \"$1 $(pwd) [$*] $TAVO2_E2E\" >> " + file("where.txt") + "\n");
  script("d/bin/where.sh", "echo \"$1 $(pwd) [$*] $TAVO2_E2E\" >> " + file("where.txt") + "\n");
  // A command file as a plain list of commands: the interpreter runs it.
  write_file(file("d/scripts/REPORT.CMD"),
             "echo \"cmd $(pwd) [$*]\" >> " + file("where.txt") + "\n");
  ASSERT_EQ(chmod(file("d/scripts/REPORT.CMD").c_str(), 0700), 0);
  write_file(file("TAVO2.DAT"), expand("7 10 * * * OS2 BG WIND {C:dir}\\c\\where.sh viaC\n"
                                       "7 10 * * * PM FG FULL D:\\bin\\where.sh viaD one two\n"
                                       "7 10 * * * OS2 BG WIND {dir}/c/where.sh posix\n"
                                       "7 10 * * * PM FG FULL D:\\scripts\\REPORT.CMD daily\n"
                                       "7 10 * * * OS2 BG WIND echo tick >> ticks.txt\n"
                                       "7 10 * * * VDM BG FULL- pwd > daemon-dir.txt\n"));
  RunOptions o = options();
  o.env = {{"TAVO2_DRIVES", "D=" + file("d")}, {"TAVO2_E2E", "from-daemon"}};
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(Process::wait_for_file(file("daemon-dir.txt"), "\n")) << daemon.output();
  ASSERT_TRUE(daemon.wait_for_output("10:07\r", 5));

  // Detached jobs append in the order the host happens to run them, and a busy
  // host may finish the last one first.
  for (const char* who : {"viaC ", "viaD ", "posix ", "cmd "}) {
    EXPECT_TRUE(Process::wait_for_file(file("where.txt"), who)) << who;
  }
  std::vector<std::string> where = lines_of(read_file(file("where.txt")));
  std::vector<std::string> expected = {
      "viaC " + file("c") + " [viaC] from-daemon",
      "viaD " + file("d/bin") + " [viaD one two] from-daemon",
      "posix " + dir_ + " [posix] from-daemon",
      "cmd " + file("d/scripts") + " [daily]",
  };
  std::sort(where.begin(), where.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(where, expected);
  EXPECT_EQ(read_file(file("ticks.txt")), "tick\n");
  EXPECT_EQ(read_file(file("daemon-dir.txt")), dir_ + "\n");
  char cwd[4096];
  ssize_t n =
      readlink(("/proc/" + std::to_string(daemon.pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(cwd, static_cast<std::size_t>(n)), dir_);
  EXPECT_EQ(daemon.output().find("ERROR"), std::string::npos) << daemon.output();
}

// Programs that were there when the file was read but cannot start, a drive and
// a directory that went away: each start reports its error, the next one runs.
TEST_F(LaunchE2E, FailedStartsReportTheirErrorAndTheDaemonGoesOn) {
  make_dir("d");
  make_dir("sub");
  script("gone.sh", "exit 0\n");
  write_file(file("plain.sh"), "#!/bin/sh\n");  // not executable
  write_file(file("garbage.bin"), "no executable format\n");
  ASSERT_EQ(chmod(file("garbage.bin").c_str(), 0700), 0);
  script("d/job.sh", "exit 0\n");
  script("sub/job.sh", "exit 0\n");
  script("ok.sh", "echo ran > ok.txt\n");
  std::string schedule;
  for (const std::string& command :
       {file("gone.sh"), file("plain.sh"), file("garbage.bin"), std::string("D:\\job.sh"),
        on_c("sub/job.sh"), file("ok.sh")}) {
    schedule += "8 10 * * * OS2 BG WIND " + command + "\n";
  }
  write_file(file("TAVO2.DAT"), schedule);
  RunOptions o = options(30);
  o.args = {"-l"};
  o.env = {{"TAVO2_DRIVES", "D=" + file("d")}};
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  // The schedule file stays as it is, so the records keep what the reader found.
  ASSERT_EQ(unlink(file("gone.sh").c_str()), 0);
  ASSERT_EQ(unlink(file("d/job.sh").c_str()), 0);
  ASSERT_EQ(rmdir(file("d").c_str()), 0);
  ASSERT_EQ(unlink(file("sub/job.sh").c_str()), 0);
  ASSERT_EQ(rmdir(file("sub").c_str()), 0);
  std::string sub = on_c("sub").substr(2);
  auto line = [](const std::string& exec, const std::string& outcome) {
    return "Launching " + exec + "  " + kStamp + "10:08..." + outcome;
  };
  const std::string expected =
      line(file("gone.sh"), "ERROR: DosStartSession failed: 2 (No such file or directory)\n") +
      line(file("plain.sh"), "ERROR: DosStartSession failed: 13 (Permission denied)\n") +
      line(file("garbage.bin"), "ERROR: DosStartSession failed: 8 (Exec format error)\n") +
      line("job.sh", "ERROR: DosSelectDisk failed: 2 (disk: D)\n") +
      line("job.sh", "ERROR: DosChdir failed: 2 (path: " + on_c("sub").substr(2) + ")\n") +
      line(file("ok.sh"), "done!\n");
  ASSERT_TRUE(daemon.wait_for_output(expected)) << daemon.output();
  EXPECT_TRUE(Process::wait_for_file(file("ok.txt"), "ran\n"));
  EXPECT_EQ(daemon.wait(0.2), -1);  // still running
  EXPECT_NE(read_file(file("TAVO2.LOG")).find(expected), std::string::npos)
      << read_file(file("TAVO2.LOG"));
}

// Under a low descriptor limit the daemon says at its start that it may not serve
// its files and jobs; when no descriptor is left for a job's pipe the job still
// starts, on the daemon's own output, with a warning: twenty jobs due at once
// under a limit of 16 all run.
TEST_F(LaunchE2E, ALowDescriptorLimitIsSaidAndJobsStillStart) {
  script("job.sh", "echo ran > \"$1.ran\"\nsleep 3\n");
  std::string schedule;
  for (int i = 0; i < 20; ++i)
    schedule += "8 10 * * * OS2 BG WIND " + file("job.sh") + " " + std::to_string(i) + "\n";
  write_file(file("TAVO2.DAT"), schedule);
  // The daemon gets standard input, output and error alone, whatever the test's
  // runner left open here: the descriptors free under the limit are then the
  // same on every machine.
  for (int fd = 3; fd < 4096; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
      fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  RunOptions o = options(10);
  o.args = {"-c", "ulimit -n 16 && exec \"$0\" -l", kTavo2Binary};
  Process daemon("/bin/sh", o);
  ASSERT_TRUE(daemon.wait_for_output("WARNING: The descriptor limit leaves ")) << daemon.output();
  ASSERT_TRUE(daemon.wait_for_output("goes to the daemon's own output", 60)) << daemon.output();
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Process::wait_for_file(file(std::to_string(i) + ".ran"), "ran", 30))
        << i << "\n"
        << daemon.output();
  }
  EXPECT_EQ(daemon.output().find("DosStartSession failed"), std::string::npos) << daemon.output();
}

// Without COMSPEC the command interpreter is /bin/sh; with it, the named program,
// called with -c and one command text.
TEST_F(LaunchE2E, CommandInterpreter) {
  script("myshell", "printf '%s|' \"$@\" > comspec.txt\nexec /bin/sh \"$@\"\n");
  write_file(file("TAVO2.DAT"), "7 10 * * * OS2 BG WIND echo $0 > shell.txt\n");

  RunOptions unset = options();
  unset.unset_env = {"COMSPEC"};
  {
    Process daemon(kTavo2Binary, unset);
    EXPECT_TRUE(Process::wait_for_file(file("shell.txt"), "\n")) << daemon.output();
  }
  EXPECT_EQ(read_file(file("shell.txt")), "/bin/sh\n");
  EXPECT_FALSE(file_exists(file("comspec.txt")));

  // The second daemon starts in the same minute as the first; without the first
  // one's record it makes that minute's start again.
  std::remove(file("TAVO2.STA").c_str());
  RunOptions set = options();
  set.env = {{"COMSPEC", file("myshell")}};
  {
    Process daemon(kTavo2Binary, set);
    EXPECT_TRUE(Process::wait_for_file(file("comspec.txt"), "|")) << daemon.output();
  }
  EXPECT_EQ(read_file(file("comspec.txt")), "-c|echo $0 > shell.txt|");
}

// A job keeps running when the daemon's process group gets a Ctrl-C and the
// daemon ends on SIGTERM.
TEST_F(LaunchE2E, JobOutlivesTheDaemon) {
  script("long.sh", "echo $$ > pid.txt\nsleep 60\necho survived > survived.txt\n");
  write_file(file("TAVO2.DAT"), "7 10 * * * OS2 BG WIND " + file("long.sh") + "\n");
  Process daemon(kTavo2Binary, options());
  ASSERT_TRUE(Process::wait_for_file(file("pid.txt"), "\n"));
  pid_t job = std::stoi(read_file(file("pid.txt")));
  kill(-daemon.pid(), SIGINT);  // what a Ctrl-C at the daemon's terminal sends
  daemon.signal(SIGTERM);
  int status = daemon.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(kill(job, 0), 0);
  EXPECT_TRUE(Process::wait_for_file(file("survived.txt"), "survived\n", 10));
}

// A job still writing when the daemon stops writes on: its output, what its pipe
// held and what comes later, goes to the daemon's output as it is, through a
// process that holds nothing else of the daemon's (a new daemon starts at once).
TEST_F(LaunchE2E, OutputOfAJobThatOutlivesTheDaemonGoesOn) {
  script("talk.sh",
         "echo before\n"
         "while [ ! -e go ]; do sleep 0.05; done\n"
         "echo after the daemon\n"
         "echo $? > status.txt\n");
  write_file(file("TAVO2.DAT"), "7 10 * * * OS2 BG WIND " + file("talk.sh") + "\n");
  RunOptions o = options();
  o.env["TAVO2_CONSOLE"] = "plain";
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(daemon.wait_for_output("]: before\n"));
  daemon.signal(SIGTERM);
  ASSERT_NE(daemon.wait(), -1);
  Process next(kTavo2Binary, o);
  EXPECT_TRUE(next.wait_for_output("QUEUE")) << next.output();
  write_file(file("go"), "");
  EXPECT_TRUE(Process::wait_for_file(file("status.txt"), "0\n", 10));
  EXPECT_TRUE(daemon.wait_for_output("\nafter the daemon\n", 10)) << daemon.output();
  EXPECT_EQ(next.output().find("served by another"), std::string::npos) << next.output();
}

// `text` without the lines that tell a job's end. On the console such a line may
// follow the clock line, which ends in a carriage return.
std::string without_end_lines(const std::string& text) {
  std::string rest;
  for (const std::string& line : lines_of(text)) {
    std::size_t cr = line.rfind('\r');
    std::size_t start = cr == std::string::npos ? 0 : cr + 1;
    if (line.compare(start, 6, "Ended ") == 0 ||
        line.compare(start, 21, "ERROR: Could not run ") == 0) {
      rest += line.substr(0, start);
    } else {
      rest += line + "\n";
    }
  }
  return rest;
}

// The daemon's children that are zombies, found through /proc.
int zombies_of(pid_t parent) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return -1;
  while (dirent* e = readdir(proc)) {
    std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z') {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

// Every job's end is told on the console and in the log: its status, the signal
// that ended it, or, for a program that could not run, an ERROR. The start's own
// line still says "done!": the start did happen.
TEST_F(LaunchE2E, EveryJobsEndIsTold) {
  script("slow.sh", "sleep 1\n");
  write_file(file("TAVO2.DAT"),
             "7 10 * * * OS2 BG WIND exit 3\n"
             "7 10 * * * OS2 BG WIND kill -KILL $$\n"
             "7 10 * * * OS2 BG WIND /nonexistent/prog arg\n"
             "#$ slow one\n"
             "7 10 * * * OS2 BG WIND " +
                 file("slow.sh") + " x\n");
  RunOptions o = options();
  o.args = {"-l"};
  Process daemon(kTavo2Binary, o);
  const std::string on = std::string("  ") + kStamp + "10:07: ";
  const std::string ends[] = {
      "ERROR: Ended exit 3 (pid ",
      on + "exit status 3 after ",
      "ERROR: Ended kill -KILL $$ (pid ",
      on + "signal 9 (SIGKILL) after ",
      "ERROR: Could not run /nonexistent/prog arg (pid ",
      on + "exit status 127 (command not found) after ",
      "Ended " + file("slow.sh") + " x (pid ",
      ", slow one)  " + std::string(kStamp) + "10:07: exit status 0 after ",
  };
  for (const std::string& part : ends) {
    EXPECT_TRUE(daemon.wait_for_output(part)) << part << "\n" << daemon.output();
    EXPECT_TRUE(Process::wait_for_file(file("TAVO2.LOG"), part)) << part;
  }
  // The shell's complaint is the job's output: attributed to it, never inside the
  // launch line, and before its end.
  const std::string out = daemon.output();
  std::size_t launch = out.find("Launching /nonexistent/prog  " + std::string(kStamp) + "10:07...");
  ASSERT_NE(launch, std::string::npos) << out;
  const std::size_t complaint = out.find("prog[", launch);
  ASSERT_NE(complaint, std::string::npos) << out;
  EXPECT_NE(out.find("/nonexistent/prog: not found\n", complaint), std::string::npos) << out;
  EXPECT_LT(out.find("done!\n", launch), complaint) << out;
  EXPECT_LT(complaint, out.find("ERROR: Could not run", launch)) << out;
  // A zero status stays a plain line.
  EXPECT_EQ(count(out, "ERROR: Ended " + file("slow.sh")), 0) << out;
}

// Each job's output, standard output and error, comes on the console and in the
// log as whole lines named by the job's program and process id: never inside a
// line of the daemon's, at most 64 KiB of it per run with the rest counted, binary
// bytes shown safe. A job whose background process keeps the output open ends
// all the same, and no job leaves a descriptor in the daemon.
TEST_F(LaunchE2E, OutputIsAttributedBoundedAndSafe) {
  script("talk.sh", "echo to stdout\necho to stderr >&2\n");
  script("big.sh", "yes 0123456789 | head -c 10000000\n");
  script("binary.sh", "printf 'a\\001b\\377c\\033[2J'\n");
  script("grand.sh", "sleep 30 &\necho $! > grand.pid\necho left a sleeper\n");
  std::string schedule;
  for (const char* job : {"talk.sh", "big.sh", "binary.sh", "grand.sh"})
    schedule += "8 10 * * * OS2 BG WIND " + file(job) + "\n";
  write_file(file("TAVO2.DAT"), schedule);
  RunOptions o = options();
  o.args = {"-l"};
  o.env["TAVO2_CONSOLE"] = "plain";
  o.env["TAVO2_START_SPACING_MS"] = "0";
  o.start = "2026-03-13 10:07:05";
  Process daemon(kTavo2Binary, o);
  // The pipes the daemon has before its first start (inherited from whoever ran
  // the test): the starts come almost a second later.
  ASSERT_TRUE(daemon.wait_for_output("QUEUE"));
  std::set<std::string> inherited;
  for (int fd = 0; fd < 256; ++fd) inherited.insert(descriptor_target(daemon.pid(), fd));
  for (const char* job : {"talk.sh", "big.sh", "binary.sh", "grand.sh"}) {
    ASSERT_TRUE(daemon.wait_for_output("Ended " + file(job))) << job << daemon.output();
  }
  // The sleeper still runs and holds its pipe; the daemon holds no pipe at all:
  // each job's was closed before its end was told.
  const std::string sleeper = read_file(file("grand.pid"));
  ASSERT_FALSE(sleeper.empty());
  EXPECT_EQ(descriptor_target(atoi(sleeper.c_str()), 1).substr(0, 5), "pipe:");
  for (int fd = 0; fd < 256; ++fd) {
    const std::string target = descriptor_target(daemon.pid(), fd);
    if (inherited.count(target) == 0) {
      EXPECT_NE(target.substr(0, 5), "pipe:") << fd;
    }
  }
  kill(atoi(sleeper.c_str()), SIGKILL);
  daemon.signal(SIGTERM);
  daemon.wait();

  const std::string out = daemon.output();
  const std::string log = read_file(file("TAVO2.LOG"));
  auto pid_of = [&](const char* job) {
    const std::string ended = "Ended " + file(job) + " (pid ";
    const std::size_t at = out.find(ended);
    return at == std::string::npos
               ? std::string("?")
               : out.substr(at + ended.size(), out.find(')', at) - at - ended.size());
  };
  const std::string expected[] = {
      "talk.sh[" + pid_of("talk.sh") + "]: to stdout\n",
      "talk.sh[" + pid_of("talk.sh") + "]: to stderr\n",
      "binary.sh[" + pid_of("binary.sh") + "]: a\\x01b\\xffc\\x1b[2J\n",
      "grand.sh[" + pid_of("grand.sh") + "]: left a sleeper\n",
      "big.sh[" + pid_of("big.sh") + "]: 0123456789\n",
      // 5957 lines of 11 bytes are shown: 65527 of 10,000,000 bytes.
      "big.sh[" + pid_of("big.sh") + "]: ... 9.9 MB more output not kept\n",
  };
  for (const std::string& line : expected) {
    const int times = line.find(": 0123456789") != std::string::npos ? 5957 : 1;
    EXPECT_EQ(count(out, "\n" + line), times) << line;
    EXPECT_EQ(count(log, "\n" + line), times) << line;
  }
  // Every line is a job's or one of the daemon's whole lines.
  for (const std::string& line : lines_of(out)) {
    if (line.find("Launching") != std::string::npos) {
      EXPECT_EQ(line.substr(0, 10), "Launching ") << line;
      EXPECT_EQ(line.substr(line.size() - 8), "...done!") << line;
    }
  }
  for (const std::string& line : lines_of(log)) {
    if (line.find("Launching") != std::string::npos) {
      EXPECT_EQ(line.substr(line.size() - 8), "...done!") << line;
    }
  }
}

// A thousand short jobs: each end is told, no zombie stays, and the daemon holds
// no more descriptors than before.
TEST_F(LaunchE2E, AThousandShortJobsLeaveNothingBehind) {
  std::string schedule = "0 4 * * * OS2 BG WIND job\n@\n";
  for (int i = 0; i < 1000; ++i) schedule += "03.13.126 10:08 os2 bg wind /bin/true\n";
  write_file(file("TAVO2.DAT"), schedule);
  RunOptions o = options();
  o.env = {{"TAVO2_PIPE_DIR", file("pipe")}};
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(daemon.wait_for_output("10:07\r"));
  // The pipe thread has opened its channel (a lock and a socket, bound to its
  // name) before the count.
  for (int i = 0; i < 500 && !file_exists(file("pipe/TAVO2AT")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(file_exists(file("pipe/TAVO2AT"))) << daemon.output();
  const std::string fd_dir = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  auto descriptors = [&] {
    int n = 0;
    if (DIR* d = opendir(fd_dir.c_str())) {
      while (readdir(d) != nullptr) ++n;
      closedir(d);
    }
    return n;
  };
  // Its first tick writes the one-shot record (a descriptor for a moment): count
  // once that is done, when two looks agree.
  for (int i = 0; i < 500 && !file_exists(file("TAVO2.STA")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int before = descriptors();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int again = descriptors();
    if (again == before)
      break;
    before = again;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  while (count(daemon.output(), "Ended /bin/true (pid ") < 1000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(count(daemon.output(), "Ended /bin/true (pid "), 1000);
  EXPECT_EQ(count(daemon.output(), ": exit status 0 after "), 1000);
  EXPECT_EQ(zombies_of(daemon.pid()), 0);
  // The clean-up after the starts may still hold the schedule and its backup open
  // for a moment; a leaked descriptor stays. Two are new for good, made at the
  // first start: the job watcher's epoll set and its wake-up descriptor.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (descriptors() != before + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(descriptors(), before + 2);
  EXPECT_EQ(daemon.output().find("ERROR"), std::string::npos);
}

// A captured comment: an empty line and the comment before the launch line, an
// empty line after it; only in the log.
TEST_F(LaunchE2E, CommentLinesAroundAStart) {
  write_file(file("TAVO2.DAT"),
             "#$ nightly report\n"
             "7 10 * * * OS2 BG WIND /bin/true\n"
             "7 10 * * * OS2 BG WIND /bin/echo\n");
  RunOptions o = options();
  o.args = {"-l"};
  Process daemon(kTavo2Binary, o);
  ASSERT_TRUE(Process::wait_for_file(file("TAVO2.LOG"), "/bin/echo  "));
  ASSERT_TRUE(Process::wait_for_file(file("TAVO2.LOG"), "10:07...done!\n"));
  ASSERT_TRUE(daemon.wait_for_output("Launching /bin/echo"));
  // Both jobs' ends are told, the first one's with its comment, wherever they fall.
  ASSERT_TRUE(daemon.wait_for_output("Ended /bin/echo (pid "));
  ASSERT_TRUE(daemon.wait_for_output(", nightly report)  " + std::string(kStamp) + "10:07"));
  std::string launch = std::string("Launching /bin/true  ") + kStamp + "10:07...done!\n";
  const std::string log = without_end_lines(read_file(file("TAVO2.LOG")));
  const std::string out = without_end_lines(daemon.output());
  EXPECT_NE(log.find("\n\n# nightly report\n" + launch + "\nLaunching /bin/echo  "),
            std::string::npos)
      << log;
  EXPECT_NE(out.find(launch + "Launching /bin/echo"), std::string::npos) << out;
  EXPECT_EQ(out.find("nightly"), std::string::npos);
}

}  // namespace
}  // namespace tavo2_test
