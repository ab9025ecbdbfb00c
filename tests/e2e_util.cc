#include "tests/e2e_util.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_util.h"

extern char** environ;

namespace tavo2_test {

const char* const kTavo2Binary = TAVO2_BINARY;
const char* const kAtBinary = AT_BINARY;
const char* const kFaketimeLib = TAVO2_FAKETIME_LIB;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> build_env(const RunOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::size_t eq = kv.find('=');
    if (eq != std::string::npos)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TZ"] = "UTC";
  env["LC_ALL"] = "C.UTF-8";
  // The tests read the console as a terminal shows it (clock line and all), though
  // it goes to a file; a test of the plain form sets TAVO2_CONSOLE itself.
  env["TAVO2_CONSOLE"] = "terminal";
  // Tests run by a service manager do not speak to it: a test that wants a
  // notification socket sets its own.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) env.erase(name);
  // The sanitizers' runtime wants to come first; libfaketime is preloaded before it.
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  if (!o.start.empty()) {
    env["LD_PRELOAD"] = kFaketimeLib;
    env["FAKETIME"] = "@" + o.start + " x" + std::to_string(o.speed);
    env["FAKETIME_DONT_RESET"] = "1";
  }
  for (const auto& [k, v] : o.env) env[k] = v;
  for (const auto& k : o.unset_env) env.erase(k);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// libfaketime, preloaded into a program that finds no FAKETIME_SHARED in its
// environment, creates a semaphore and a shared memory object named after its
// pid and exports their names to its children, which share its clock through
// them. It removes them in its destructor at a normal exit only: a program killed
// by a signal, or one that replaced itself through exec or left through _exit,
// leaves them behind. And a child that starts after they went cannot find them,
// so it creates names of its own, which it may leave behind as well.
//
// So the names of a program the test started stay while anything the test
// started may still use them, and go at the end of the test, when every program
// it started and every program those left behind have been ended: the test
// program adopts the orphans among its descendants (it is their subreaper),
// kills what still runs and removes the names of each program before it reaps
// it, while the pid is still that program's own.
void remove_clock_names(pid_t pid) {
  const std::string suffix = std::to_string(pid);
  sem_unlink(("/faketime_sem_" + suffix).c_str());
  shm_unlink(("/faketime_shm_" + suffix).c_str());
}

// In a child between fork and exec (so only calls that are safe there): removes
// the names of this pid that another program left in /dev/shm, killed before its
// libfaketime could remove them. Found there, they would keep this program from
// making its own, and its children from sharing its clock.
void remove_stale_clock_names() {
  char reversed[24];
  std::size_t digits = 0;
  for (unsigned long pid = static_cast<unsigned long>(getpid()); digits == 0 || pid != 0; pid /= 10)
    reversed[digits++] = static_cast<char>('0' + pid % 10);
  for (const char* prefix : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
    char path[64];
    std::size_t len = strlen(prefix);  // shorter than the path less the digits
    memcpy(path, prefix, len);
    for (std::size_t i = digits; i > 0; --i) path[len++] = reversed[i - 1];
    path[len] = '\0';
    unlink(path);
  }
}

// The pids of the children of this process, ended ones included.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// The wait status of the ended child that `info` describes.
int wait_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED)
    return (info.si_status & 0xff) << 8;
  return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// Ends the leftovers at the end of every test.
class EndOfTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override { end_all_programs(); }
};

[[maybe_unused]] const bool kAdopting = [] {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::UnitTest::GetInstance()->listeners().Append(new EndOfTest);
  return true;
}();

}  // namespace

Process::Process(const std::string& binary, const RunOptions& options) {
  static std::atomic<int> counter{0};
  out_path_ =
      options.dir + "/.output." + std::to_string(getpid()) + "." + std::to_string(++counter);
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string in_path = out_path_ + ".input";
  write_file(in_path, options.input);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The program ends with the test program, even when a crash or a time-out
    // ends that without its destructors.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(in_path.c_str(), O_RDONLY);
    if (fd < 0 || in < 0 || unlink(in_path.c_str()) != 0 || chdir(options.dir.c_str()) != 0)
      _exit(127);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    setpgid(0, 0);
    if (!options.start.empty())
      remove_stale_clock_names();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    siginfo_t info{};
    waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
  }
  unlink(out_path_.c_str());
}

void end_all_programs() {
  for (;;) {
    for (pid_t pid : children()) kill(pid, SIGKILL);
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0)
      return;  // no child left
    remove_clock_names(info.si_pid);
    waitpid(info.si_pid, nullptr, 0);
  }
}

std::string Process::output() const {
  return read_file(out_path_);
}

bool Process::wait_for_output(const std::string& text, double seconds) const {
  return wait_for_file(out_path_, text, seconds);
}

bool Process::wait_for_file(const std::string& path, const std::string& text, double seconds) {
  double end = now_seconds() + seconds;
  for (;;) {
    if (read_file(path).find(text) != std::string::npos)
      return true;
    if (now_seconds() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::signal(int sig) const {
  kill(pid_, sig);
}

int Process::wait(double seconds) {
  if (ended_)
    return -1;
  double end = now_seconds() + seconds;
  for (;;) {
    // Seen ended and left unreaped, for end_all_programs().
    siginfo_t info{};
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      ended_ = true;
      return wait_status(info);
    }
    if (now_seconds() > end)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_to_end(const std::string& binary, const RunOptions& options, std::string* output,
               double seconds) {
  Process p(binary, options);
  int status = p.wait(seconds);
  *output = p.output();
  return status;
}

}  // namespace tavo2_test
