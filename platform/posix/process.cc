// End of the process. Termination signals are never handled inside a signal
// handler: once the first exit routine is registered they are blocked in every
// thread and read from a signalfd by the registering thread, in sleep_ms(), where
// it holds no lock and is between two steps of its work.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kMaxRoutines = 8;
constexpr std::size_t kMinThreadStack = 256 * 1024;

std::mutex g_table_mutex;  // guards the routine table and the first registration
struct Routine {
  ExitRoutine plain;
  ExitRoutineWithArg with_arg;
  void* arg;
};
Routine g_routines[kMaxRoutines];
std::atomic<int> g_routine_count{0};
std::atomic<int> g_next_routine{0};  // index of the next routine to start

std::mutex g_exit_mutex;  // held for good by the thread that ends the process
thread_local bool t_ending = false;
std::atomic<int> g_end_signal{0};  // the signal that ends the process, or 0

std::atomic<int> g_signal_fd{-1};
pthread_t g_serving_thread;
std::atomic<int> g_thread_count{0};

void run_remaining_routines() {
  for (;;) {
    int i = g_next_routine.fetch_add(1);
    if (i >= g_routine_count.load())
      return;
    const Routine& r = g_routines[i];
    if (r.plain != nullptr) {
      r.plain();
    } else {
      r.with_arg(r.arg);
    }
  }
}

[[noreturn]] void finish(int code) {
  fflush(stdout);
  fflush(stderr);
  int sig = g_end_signal.load();
  if (sig != 0) {
    // Die of the signal itself, so that the parent sees the conventional status.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  _exit(code);
}

void at_normal_exit() {
  // A return from main() or a call of exit(): run what has not run yet.
  if (t_ending)
    return;
  if (!g_exit_mutex.try_lock())
    return;
  t_ending = true;
  run_remaining_routines();
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Serves a pending termination signal now, if one is pending and this thread serves
// them: runs the exit routines and ends the process. Otherwise returns at once.
void serve_termination_request() {
  int fd = g_signal_fd.load();
  if (fd < 0 || t_ending || !pthread_equal(pthread_self(), g_serving_thread))
    return;
  struct signalfd_siginfo info;
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
    return;
  g_end_signal.store(static_cast<int>(info.ssi_signo));
  exit_process(128 + static_cast<int>(info.ssi_signo));
}

void add_routine(const Routine& routine) {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  int n = g_routine_count.load();
  if (n == 0) {
    sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_serving_thread = pthread_self();
    g_signal_fd.store(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    atexit(at_normal_exit);
  }
  if (n == kMaxRoutines)
    abort();  // a fixed, small set of routines is registered
  g_routines[n] = routine;
  g_routine_count.store(n + 1);
}

}  // namespace

void add_exit_routine(ExitRoutine routine) {
  add_routine({routine, nullptr, nullptr});
}

void add_exit_routine(ExitRoutineWithArg routine, void* arg) {
  add_routine({nullptr, routine, arg});
}

void exit_process(int code) {
  if (!t_ending) {
    // Only one thread ends the process; any other that asks waits for that end.
    g_exit_mutex.lock();
    t_ending = true;
  } else {
    // Asked again from a routine: that code wins over a signal's status.
    g_end_signal.store(0);
  }
  fflush(stdout);
  run_remaining_routines();
  finish(code);
}

void sleep_ms(unsigned ms) {
  int fd = g_signal_fd.load();
  if (fd >= 0 && !t_ending && pthread_equal(pthread_self(), g_serving_thread)) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, static_cast<int>(ms));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0)
      serve_termination_request();
    return;
  }
  struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

WakeEvent::WakeEvent() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
    fds_[0] = fds_[1] = -1;  // never raised: a pause lasts its time
}

WakeEvent::~WakeEvent() {
  for (int fd : fds_) {
    if (fd >= 0)
      close(fd);
  }
}

void WakeEvent::raise() {
  if (fds_[1] < 0)
    return;
  const char one = 1;
  ssize_t rc;
  do {
    rc = write(fds_[1], &one, 1);  // a full pipe is raised already
  } while (rc < 0 && errno == EINTR);
}

bool sleep_ms(unsigned ms, WakeEvent& event) {
  const int wake = event.fds_[0];
  if (wake < 0) {
    sleep_ms(ms);
    return false;
  }
  int fd = g_signal_fd.load();
  const bool serving = fd >= 0 && !t_ending && pthread_equal(pthread_self(), g_serving_thread);
  struct pollfd pfd[2] = {{wake, POLLIN, 0}, {serving ? fd : -1, POLLIN, 0}};
  const int64_t end = monotonic_ms() + ms;
  for (;;) {
    const int64_t left = end - monotonic_ms();
    const int rc = poll(pfd, 2, static_cast<int>(std::max<int64_t>(left, 0)));
    if (rc < 0 && errno == EINTR)
      continue;
    if (rc > 0 && (pfd[1].revents & POLLIN) != 0)
      serve_termination_request();
    if (rc > 0 && (pfd[0].revents & POLLIN) != 0) {
      char buf[64];
      while (read(wake, buf, sizeof buf) > 0) {
      }
      return true;
    }
    if (rc <= 0 || left <= 0)
      return false;
  }
}

unsigned user_id() {
  return getuid();
}

int free_descriptors(int enough) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return enough;
  const rlim_t cur = limit.rlim_cur;
  // The numbers below the limit that name no open descriptor, until enough are
  // found: the walk ends after the open ones and `enough` more.
  int free = 0;
  for (rlim_t fd = 0; fd < cur && free < enough; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF)
      ++free;
  }
  return free;
}

std::string user_name() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return std::to_string(getuid());
}

bool user_exists(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

std::string boot_id() {
  // Read with the plain C library: the file belongs to the kernel, not to any
  // user of the schedule, and holds one line.
  FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f == nullptr)
    return {};
  char id[64] = {};
  const bool read = fgets(id, sizeof id, f) != nullptr;
  fclose(f);
  if (!read)
    return {};
  std::string text(id);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

unsigned process_id() {
  return static_cast<unsigned>(getpid());
}

int start_thread(void (*proc)(void*), void* arg, std::size_t stack_size) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max(stack_size, kMinThreadStack));
  struct Start {
    void (*proc)(void*);
    void* arg;
  };
  auto* start = new Start{proc, arg};
  // A SIGCHLD that the kernel cannot drop (it comes while the starting thread has
  // every signal blocked, inside a start) would otherwise go to this thread and
  // wake it for nothing.
  sigset_t with_child, old;
  pthread_sigmask(SIG_SETMASK, nullptr, &with_child);
  sigaddset(&with_child, SIGCHLD);
  pthread_sigmask(SIG_SETMASK, &with_child, &old);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        s.proc(s.arg);
        return nullptr;
      },
      start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return -1;
  }
  return g_thread_count.fetch_add(1) + 1;
}

int run_and_wait(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty())
    return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Ignored before the start, so that no key the user presses in between ends this
  // process; the program itself starts with the default actions.
  struct sigaction ignore, old_int, old_quit;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  int status = -1;
  if (rc == 0) {
    int ws;
    pid_t w;
    do {
      w = waitpid(pid, &ws, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid)
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
  } else {
    fprintf(stderr, "%s: %s\n", args[0], strerror(rc));
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

namespace {

std::atomic<int> g_held_signal{0};  // the signal a TerminationHold noted last
struct sigaction g_held_actions[3];
constexpr int kHeldSignals[3] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_termination(int sig) {
  g_held_signal.store(sig);
}

}  // namespace

TerminationHold::TerminationHold() {
  g_held_signal.store(0);
  struct sigaction note;
  memset(&note, 0, sizeof note);
  note.sa_handler = note_termination;
  sigemptyset(&note.sa_mask);
  note.sa_flags = 0;  // no SA_RESTART: a read waiting for input ends with EINTR
  for (int i = 0; i < 3; ++i) sigaction(kHeldSignals[i], &note, &g_held_actions[i]);
}

TerminationHold::~TerminationHold() {
  for (int i = 0; i < 3; ++i) sigaction(kHeldSignals[i], &g_held_actions[i], nullptr);
}

int TerminationHold::noted() const {
  return g_held_signal.load();
}

}  // namespace platform
