#include "tests/e2e_util.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

}  // namespace

Process::Process(const std::string& binary, const RunOptions& options) {
  static int counter = 0;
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
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(in_path.c_str(), O_RDONLY);
    if (fd < 0 || in < 0 || unlink(in_path.c_str()) != 0 || chdir(options.dir.c_str()) != 0)
      _exit(127);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    setpgid(0, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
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
  if (reaped_)
    return -1;
  double end = now_seconds() + seconds;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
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
