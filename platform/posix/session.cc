// Program starts through the C library's spawn, which returns once the program
// is loaded or with the error that kept it from loading, so that a program that
// cannot run (missing, not executable, no valid executable) comes back as an
// error number. Each started program goes to the watcher at once.
//
// One thread, the watcher, waits for everything the started programs do: their
// ends through a pidfd each, which it reaps with waitid() (so children that it
// did not start are left to their owners), and their captured output through the
// read ends of their pipes, all in one epoll set. The starting thread adds a
// program's descriptors to the set itself and never waits for a child; the
// watcher wakes only when a program writes or ends. When a program ends, what
// its pipe holds is read, the pipe is closed and only then is its end told, so
// that its output always comes before its end. The watcher starts once, at the
// first start; a start costs a pipe and a pidfd.
#include "platform/session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// The C library declares these without C linkage in some versions.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

extern char** environ;

namespace platform {
namespace {

struct Kind {
  uint16_t type;
  bool maximized;  // the kind of SSF_TYPE_PM with SSF_CONTROL_MAXIMIZE
  const char* variable;
  const char* window;  // TAVO2_WINDOW when not minimized
};

constexpr Kind kKinds[] = {
    {SSF_TYPE_WINDOWABLEVIO, false, "TAVO2_WRAP_OS2_WIND", "normal"},
    {SSF_TYPE_FULLSCREEN, false, "TAVO2_WRAP_OS2_FULL", "fullscreen"},
    {SSF_TYPE_WINDOWEDVDM, false, "TAVO2_WRAP_VDM_WIND", "normal"},
    {SSF_TYPE_VDM, false, "TAVO2_WRAP_VDM_FULL", "fullscreen"},
    {SSF_TYPE_PM, false, "TAVO2_WRAP_PM_WIND", "normal"},
    {SSF_TYPE_PM, true, "TAVO2_WRAP_PM_FULL", "maximized"},
};

const Kind* find_kind(uint16_t type, uint16_t control) {
  if (control != SSF_CONTROL_VISIBLE && control != SSF_CONTROL_MAXIMIZE &&
      control != SSF_CONTROL_MINIMIZE) {
    return nullptr;
  }
  bool maximized = type == SSF_TYPE_PM && control == SSF_CONTROL_MAXIMIZE;
  for (const Kind& k : kKinds) {
    if (k.type == type && k.maximized == maximized)
      return &k;
  }
  return nullptr;
}

// 0 when `path` is a file that is not a directory, else an error number.
int plain_file(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno;
  return S_ISDIR(st.st_mode) ? EACCES : 0;
}

// The job's program as a host name: a name with a directory as it stands, a bare
// name from the current directory or else from PATH.
int find_program(const std::string& name, std::string* found) {
  std::string host = host_path(name);
  if (host.empty())
    return ENOENT;
  if (host.find('/') != std::string::npos) {
    *found = host;
    return 0;
  }
  std::string local = "./" + host;
  if (plain_file(local) == 0) {
    *found = local;
    return 0;
  }
  return find_on_path(host, found);
}

// A wrapper's words, separated by blanks.
std::vector<std::string> words_of(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
      if (*p == '\0')
        return words;
    } else {
      word += *p;
    }
  }
}

// A started program whose end has not been told yet. Made by its start, then the
// watcher's alone, which frees it once the end is told.
struct Job {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the program has ended; -1: asked about instead
  int pipe = -1;   // read end of its output pipe, non-blocking; -1: none or closed
  bool done = false;
  Job* prev = nullptr;  // the watcher's list of running programs
  Job* next = nullptr;
  std::chrono::steady_clock::time_point start;
  std::function<void(const SessionEnd&)> term_q;
  std::function<void(uint32_t, std::string_view)> output_q;
};

// The one thread that waits for every started program, for its output (its pipe)
// and its end (its pidfd) in one epoll set. A start adds its program's
// descriptors to the set itself, which wakes nobody; the watcher wakes when a
// program writes or ends, so a quiet job costs one wake-up, at its end.
// Never destroyed: the watcher may still run while the process ends.
struct Watcher {
  int epoll_fd = -1;
  int wake_fd = -1;  // an eventfd in the set, its data 0: a program to ask about, or calls
  std::mutex mutex;
  // The running programs, under the mutex (the set's data alone does not keep
  // them). `asked` of them have no pidfd (no descriptor was left): the watcher
  // asks every second whether they have ended.
  Job* running_jobs = nullptr;
  int asked = 0;
  // The read ends open now, under the mutex: the watcher closes one only while it
  // holds the mutex, so that a hand-over never takes a number reused since.
  std::vector<int> open_fds;
  // Programs whose termination queue has not returned, and calls not yet made.
  std::atomic<int> running{0};
  // Calls to make on the watcher thread (run_on_watcher()), under the mutex.
  std::vector<std::function<void()>> calls;
  // Calls to make at a time (call_on_watcher_after()), earliest first, each with
  // its number; under the mutex.
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>>
      timed;
  uint64_t last_timed = 0;  // the number of the last one added
};

// Wakes the watcher through its eventfd.
void wake(Watcher& w) {
  const uint64_t one = 1;
  while (write(w.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Watcher& watcher() {
  static Watcher& w = *new Watcher;
  return w;
}

// The epoll data of a job's descriptor: the job's address, its lowest bit set for
// the pipe (a Job is aligned to more than one byte).
uint64_t tag(const Job* job, bool pipe) {
  return reinterpret_cast<uintptr_t>(job) | (pipe ? 1U : 0U);
}

SessionEnd end_of(const Job& job, const siginfo_t& info) {
  SessionEnd end;
  end.pid = static_cast<uint32_t>(job.pid);
  end.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  end.core_dumped = info.si_code == CLD_DUMPED;
  end.code = info.si_status;
  if (end.signaled) {
    const char* name = sigabbrev_np(info.si_status);
    end.signal_name = name != nullptr ? name : "";
  }
  end.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
  return end;
}

// Takes `fd` out of the epoll set and closes it. Out of the set first: a child
// being started at this moment holds a copy of every descriptor until its exec,
// and the set watches a descriptor for as long as any copy of it is open.
void forget(Watcher& w, int fd) {
  epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
}

// Closes `job`'s pipe; the caller holds the watcher's mutex.
void close_pipe(Watcher& w, Job& job) {
  forget(w, job.pipe);
  w.open_fds.erase(std::find(w.open_fds.begin(), w.open_fds.end(), job.pipe));
  job.pipe = -1;
}

// Reads from `job`'s pipe at most `reads` times, handing each piece on; stops
// early when the pipe is empty (EAGAIN). Sets `*got` (when given) when it read
// something.
// Returns false once the pipe has ended (every writer closed it) or failed: it is
// to be closed.
bool read_pipe(const Job& job, int reads, std::vector<char>& buf, bool* got) {
  for (int i = 0; i < reads;) {
    ssize_t n = read(job.pipe, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (got != nullptr)
      *got = true;
    if (job.output_q)
      job.output_q(static_cast<uint32_t>(job.pid),
                   std::string_view(buf.data(), static_cast<std::size_t>(n)));
    ++i;
  }
  return true;
}

// When `job`'s program has ended, reaps it and tells its end: the rest of its
// output first, then its termination queue. Returns false while it runs.
bool finish(Watcher& w, Job& job, std::vector<char>& buf) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = job.pidfd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(job.pidfd), &info, WEXITED | WNOHANG)
                        : waitid(P_PID, static_cast<id_t>(job.pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && info.si_pid != job.pid)
    return false;  // still running
  // rc != 0 (ECHILD): another waiter in the process took it; how it ended is
  // unknown, and no end is made up for it.
  const bool known = rc == 0;
  job.done = true;
  // The program has ended: what it wrote is in the pipe, at most the pipe's
  // capacity (1 MiB at the most). A process it left behind may still hold the
  // pipe open and write on; it is neither waited for nor read further.
  if (known && job.pipe >= 0)
    read_pipe(job, 16, buf, nullptr);
  {
    // Under the mutex: a start that is still adding this program's descriptors
    // to the set has finished doing so.
    std::lock_guard<std::mutex> lock(w.mutex);
    if (job.pidfd >= 0) {
      forget(w, job.pidfd);
    } else {
      --w.asked;
    }
    if (job.pipe >= 0)
      close_pipe(w, job);
    (job.prev != nullptr ? job.prev->next : w.running_jobs) = job.next;
    if (job.next != nullptr)
      job.next->prev = job.prev;
  }
  if (known && job.term_q)
    job.term_q(end_of(job, info));
  w.running.fetch_sub(1);
  return true;
}

// Ends that follow each other this closely are told in batches (see
// start_session()).
constexpr auto kEndBatch = std::chrono::milliseconds(10);

// Makes the timed calls that are due, one at a time, so that a call may take
// back another one. Returns how long until the next one is due, in
// milliseconds (rounded up), or -1 when none waits.
int make_timed_calls(Watcher& w) {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      if (w.timed.empty())
        return -1;
      const auto now = std::chrono::steady_clock::now();
      const auto first = w.timed.begin();
      if (first->first > now) {
        const auto left = first->first - now;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
      }
      call = std::move(first->second.second);
      w.timed.erase(first);
    }
    call();
  }
}

void watcher_thread() {
  Watcher& w = watcher();
  std::vector<struct epoll_event> events(256);
  std::vector<char> buf(65536);
  std::vector<Job*> asked;
  std::vector<Job*> ended;  // freed after the round, whose events may still name them
  std::vector<std::function<void()>> calls;
  auto last_end = std::chrono::steady_clock::time_point();  // when the last end was told
  for (;;) {
    int asking;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      asking = w.asked;
      calls.swap(w.calls);
    }
    for (auto& call : calls) {
      call();
      w.running.fetch_sub(1);
    }
    calls.clear();
    // Ends come before the calls timed for the same moment: a round's ends are
    // told before the next round makes its timed calls.
    const int next_timed = make_timed_calls(w);
    int timeout = asking == 0 ? -1 : 1000;
    if (next_timed >= 0 && (timeout < 0 || next_timed < timeout))
      timeout = next_timed;
    const int n = epoll_wait(w.epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    // Output first: one read from each pipe with something to read or whose
    // writers have all gone (a second read would mostly find the pipe empty).
    bool got_output = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      Job* job = reinterpret_cast<Job*>(data & ~uint64_t{1});
      if ((data & 1) == 0 || job->pipe < 0 || read_pipe(*job, 1, buf, &got_output))
        continue;
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        close_pipe(w, *job);
      }
      // A pipe mostly ends because its program does: if it has, its end is told
      // in this round rather than at a wake-up of its own.
      if (finish(w, *job, buf))
        ended.push_back(job);
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if (data == 0) {
        uint64_t count;
        while (read(w.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      Job* job = reinterpret_cast<Job*>(data);
      if ((data & 1) == 0 && !job->done && finish(w, *job, buf))
        ended.push_back(job);
    }
    if (asking != 0) {
      asked.clear();
      {
        std::lock_guard<std::mutex> lock(w.mutex);
        for (Job* job = w.running_jobs; job != nullptr; job = job->next) {
          if (job->pidfd < 0)
            asked.push_back(job);
        }
      }
      for (Job* job : asked) {
        if (finish(w, *job, buf))
          ended.push_back(job);
      }
    }
    // Jobs started together mostly end together: when this round told an end
    // soon after the last one and read no output, the ends that come meanwhile
    // wait a moment, so that the next round tells them all at one wake-up instead
    // of one each. Output never waits.
    bool batch = false;
    if (!ended.empty()) {
      const auto now = std::chrono::steady_clock::now();
      batch = !got_output && now - last_end < kEndBatch;
      last_end = now;
    }
    for (Job* job : ended) delete job;
    ended.clear();
    if (batch) {
      struct timespec pause = {0, std::chrono::nanoseconds(kEndBatch).count()};
      while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      last_end = std::chrono::steady_clock::now();
    }
  }
}

// Starts `body` on a detached thread of its own with every signal blocked, so that
// signals stay with the other threads. Returns 0 or pthread_create's error.
int start_service_thread(void (*body)()) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* fn) -> void* {
        reinterpret_cast<void (*)()>(fn)();
        return nullptr;
      },
      reinterpret_cast<void*>(body));
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

// At the first start: ended children wait to be reaped (a SIGCHLD that the
// caller's parent left ignored would let the system drop them), and the watcher
// runs. Returns 0, or the error number that keeps programs from being started
// (a later start tries again).
int start_watcher() {
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (started)
    return 0;
  Watcher& w = watcher();
  if (w.epoll_fd < 0) {
    w.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (w.epoll_fd < 0)
      return errno;
  }
  if (w.wake_fd < 0) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
      return errno;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int error = errno;
      close(fd);
      return error;
    }
    w.wake_fd = fd;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  const int rc = start_service_thread(watcher_thread);
  if (rc != 0)
    return rc;
  started = true;
  return 0;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void hand_over_output() {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.open_fds.empty())
    return;
  // Everything the copier needs is made before the fork: the child of a process
  // with several threads does nothing but system calls.
  std::vector<int> fds = w.open_fds;
  std::sort(fds.begin(), fds.end());
  std::vector<struct pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<char> buf(65536);
  if (fork() != 0)
    return;  // the parent goes on ending; a failed fork hands nothing over
  // Only the pipes (and standard input, output and error) stay open here: no lock
  // or file of the daemon's is held beyond its end.
  unsigned first = 3;
  for (int fd : fds) {
    if (static_cast<unsigned>(fd) > first)
      close_range(first, static_cast<unsigned>(fd) - 1, 0);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_range(first, ~0U, 0);
  for (std::size_t open = polls.size(); open > 0;) {
    if (poll(polls.data(), polls.size(), -1) < 0)
      continue;
    for (struct pollfd& pfd : polls) {
      if (pfd.fd < 0 || pfd.revents == 0)
        continue;
      const ssize_t n = read(pfd.fd, buf.data(), buf.size());
      if (n > 0) {
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = write(1, buf.data() + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno != EINTR)
            _exit(1);
          done += w > 0 ? w : 0;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(pfd.fd);
        pfd.fd = -1;
        --open;
      }
    }
  }
  _exit(0);
}

int run_on_watcher(std::function<void()> call) {
  const int rc = start_watcher();
  if (rc != 0)
    return rc;
  Watcher& w = watcher();
  bool first;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    first = w.calls.empty();
    w.calls.push_back(std::move(call));
    w.running.fetch_add(1);
  }
  // Calls posted while the watcher has not yet taken the first are taken with it.
  if (first)
    wake(w);
  return 0;
}

uint64_t call_on_watcher_after(uint64_t delay_ms, std::function<void()> call) {
  if (start_watcher() != 0)
    return 0;
  Watcher& w = watcher();
  const auto when =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::min<uint64_t>(delay_ms, uint64_t{1} << 40));  // 35 years
  uint64_t id;
  bool first;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    id = ++w.last_timed;
    first = w.timed.empty() || when < w.timed.begin()->first;
    w.timed.emplace(when, std::make_pair(id, std::move(call)));
  }
  // The watcher waits for the earliest call it knew of: an earlier one wakes it.
  if (first)
    wake(w);
  return id;
}

bool cancel_watcher_call(uint64_t id) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto it = w.timed.begin(); it != w.timed.end(); ++it) {
    if (it->second.first == id) {
      w.timed.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// Whether a process of the group `pgid` (or the process `pid`, when `pgid` is 0)
// has not ended: an ended one that its parent has not reaped yet (a job's
// leftover adopted by a parent that reaps late) still takes signals, and is
// no longer running.
bool any_running(pid_t pgid, pid_t pid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return true;  // cannot tell: taken as running
  bool running = false;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long n = strtol(entry->d_name, &end, 10);
    if (n <= 0 || *end != '\0' || (pgid == 0 && n != pid))
      continue;
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", n);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
      continue;
    text[got] = '\0';
    // "pid (command) state ppid pgrp ...": the command may hold blanks and ")".
    const char* close_paren = strrchr(text, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
      continue;
    if ((pgid == 0 || pgrp == pgid) && state != 'Z' && state != 'X') {
      running = true;
      break;
    }
  }
  closedir(proc);
  return running;
}

}  // namespace

int signal_session(uint32_t sid, uint32_t pid, SessionSignal what) {
  // Never 0 (the caller's own group) nor -1 (every process), whatever is passed.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX))
    return ESRCH;
  const int sig = what == SessionSignal::kAsk         ? 0
                  : what == SessionSignal::kTerminate ? SIGTERM
                                                      : SIGKILL;
  const bool group = sid == pid;
  const pid_t target = group ? -static_cast<pid_t>(pid) : static_cast<pid_t>(pid);
  if (kill(target, sig) != 0)
    return errno;
  if (what == SessionSignal::kAsk &&
      !any_running(group ? static_cast<pid_t>(pid) : 0, static_cast<pid_t>(pid)))
    return ESRCH;
  return 0;
}

int sessions_running() {
  return watcher().running.load();
}

std::string local_program(const char* name) {
  std::string host = host_path(name);
  if (host.empty() || plain_file(host) != 0)
    return std::string();
  return host.find('/') == std::string::npos ? "./" + host : host;
}

// The descriptor that becomes a program's standard output and error for `output`,
// or -1 for the caller's own. kOutputCapture: the write end of a new pipe, whose
// read end becomes `job->pipe`, in the watcher's set but watched for nothing yet.
// Falls back to the caller's own, with `*error` set, when no pipe or /dev/null
// can be had.
int output_descriptor(Watcher& w, uint16_t output, Job* job, int* error) {
  *error = 0;
  if (output == kOutputDiscard) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      *error = errno;
    return fd;
  }
  if (output != kOutputCapture)
    return -1;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  // Watched for nothing: while the caller holds the write end, the pipe cannot
  // end, so not even the hang-up that every watch reports can come.
  struct epoll_event ev = {};
  ev.data.u64 = tag(job, true);
  if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, ends[0], &ev) != 0) {
    *error = errno;
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  std::lock_guard<std::mutex> lock(w.mutex);
  w.open_fds.push_back(ends[0]);
  job->pipe = ends[0];
  return ends[1];
}

namespace {

// What a start runs: the program file, its arguments and its environment.
struct Command {
  std::string image;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // with a wrapper; empty: the caller's
  bool wrapped = false;
};

// The program of `sdata` of kind `kind`, or through the kind's wrapper when its
// variable names one. Returns 0 or the error number of a lookup.
int command_of(const STARTDATA& sdata, const Kind& kind, Command* cmd) {
  int rc = find_program(sdata.PgmName, &cmd->image);
  if (rc != 0)
    return rc;
  const std::string program = cmd->image;
  const char* wrapper = sdata.Plain ? nullptr : getenv(kind.variable);
  std::vector<std::string> wrapper_words = words_of(wrapper != nullptr ? wrapper : "");
  if (!wrapper_words.empty()) {
    const std::string& first = wrapper_words[0];
    if (first.find('/') != std::string::npos) {
      cmd->image = first;
    } else {
      rc = find_on_path(first, &cmd->image);
      if (rc != 0)
        return rc;
    }
    cmd->wrapped = true;
    cmd->argv = wrapper_words;
    cmd->argv.push_back(program);
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "TAVO2_WINDOW=", 13) != 0 && strncmp(*e, "TAVO2_FOREGROUND=", 17) != 0) {
        cmd->env.emplace_back(*e);
      }
    }
    const char* window = sdata.PgmControl == SSF_CONTROL_MINIMIZE ? "minimized" : kind.window;
    cmd->env.push_back(std::string("TAVO2_WINDOW=") + window);
    cmd->env.push_back(sdata.FgBg == SSF_FGBG_FORE ? "TAVO2_FOREGROUND=1" : "TAVO2_FOREGROUND=0");
  } else {
    cmd->argv.push_back(host_path(sdata.PgmName));
  }
  cmd->argv.insert(cmd->argv.end(), sdata.PgmInputs.begin(), sdata.PgmInputs.end());
  return 0;
}

// How the C library's spawn sets up a new process before its program: every
// signal at its default action and none blocked, a session of its own when
// asked, standard input from `input_fd` (-1: /dev/null), standard output and
// error on `output_fd` (-1: the caller's), no other descriptor, and the
// directory `dir` when it is not empty.
class SpawnSetup {
 public:
  SpawnSetup(bool new_session, int output_fd, int input_fd, const std::string& dir) {
    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session)
      flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit: sigfillset() leaves out the C library's internal signals, which
    // its spawn would then hand to the program ignored.
    memset(&all, 0xff, sizeof all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawn_file_actions_init(&actions_);
    if (!dir.empty())
      posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
    // Output first: a descriptor that is 0 itself is copied before standard
    // input takes its number.
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
      posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
    }
    // Standard input is closed before /dev/null is opened in its place, so that
    // the open needs no free descriptor: a job starts also when the daemon has
    // none left.
    if (input_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, input_fd, 0);
    } else {
      posix_spawn_file_actions_addclose(&actions_, 0);
      posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Hands the started program of `job` (its pid set) to the watcher: into its list
// and, with a pidfd, into its set, and its pipe watched from now on. The
// program's descriptors join the set under the mutex, which the watcher takes
// before it closes them: an end that comes meanwhile waits for the rest.
void watch_job(Watcher& w, std::unique_ptr<Job> job) {
  std::lock_guard<std::mutex> lock(w.mutex);
  Job* j = job.release();
  j->next = w.running_jobs;
  if (j->next != nullptr)
    j->next->prev = j;
  w.running_jobs = j;
  w.running.fetch_add(1);
  // Unreaped, the child keeps its process id, so the pidfd names this very program.
  j->pidfd = pidfd_open(j->pid, 0);
  if (j->pidfd >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(j, false);
    if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, j->pidfd, &ev) != 0) {
      close(j->pidfd);
      j->pidfd = -1;
    }
  }
  if (j->pidfd < 0) {
    // No descriptor left: the watcher asks after this program every second.
    ++w.asked;
    wake(w);
  }
  if (j->pipe >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = tag(j, true);
    epoll_ctl(w.epoll_fd, EPOLL_CTL_MOD, j->pipe, &ev);  // cannot fail: it is in the set
  }
}

// A descriptor open for reading at the start of a file that holds `text` and has
// no name, or -1 with `*error` set. The file lives in memory, so that a missing
// or full temporary directory fails no job and no mail; only where the kernel
// has no such files is it made in the temporary directory ($TMPDIR when it is an
// absolute name, else /tmp) and removed at once (mode 0600 meanwhile).
int input_descriptor(const std::string& text, int* error) {
  int fd = -1;
#ifdef MFD_CLOEXEC
  fd = memfd_create("tavo2-input", MFD_CLOEXEC);
  if (fd < 0 && errno != ENOSYS) {
    *error = errno;
    return -1;
  }
#endif
  if (fd < 0) {
    const char* tmp = getenv("TMPDIR");
    std::string name = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    name += std::string(name.back() == '/' ? "" : "/") + "tavo2-input.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    unlink(name.c_str());
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// The caller's environment with `settings` ("NAME=value") in place of the
// values of their names.
std::vector<std::string> environment_with(char** base, const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = base; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    const std::size_t len = eq != nullptr ? static_cast<std::size_t>(eq - *e) : strlen(*e);
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& s) {
      return s.size() > len && s[len] == '=' && s.compare(0, len, *e, len) == 0;
    });
    if (!replaced)
      env.emplace_back(*e);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

}  // namespace

int start_session(const STARTDATA& sdata, uint32_t* sid, uint32_t* pid, SessionStarted* started) {
  const Kind* kind = find_kind(sdata.SessionType, sdata.PgmControl);
  if (kind == nullptr)
    return EINVAL;
  Command cmd;
  int rc = command_of(sdata, *kind, &cmd);
  if (rc != 0)
    return rc;
  if (!sdata.Environment.empty()) {
    if (cmd.wrapped) {
      std::vector<char*> wrapped = pointers(cmd.env);
      cmd.env = environment_with(wrapped.data(), sdata.Environment);
    } else {
      cmd.env = environment_with(environ, sdata.Environment);
    }
  }
  const bool own_env = cmd.wrapped || !sdata.Environment.empty();
  std::vector<char*> argv = pointers(cmd.argv);
  std::vector<char*> env = pointers(cmd.env);
  // A wrapper shows the program's output its own way (a terminal window).
  const uint16_t output = cmd.wrapped ? kOutputInherit : sdata.Output;
  rc = start_watcher();
  if (rc != 0)
    return rc;
  int input_fd = -1;
  if (sdata.Input) {
    input_fd = input_descriptor(*sdata.Input, &rc);
    if (input_fd < 0)
      return rc;
  }
  Watcher& w = watcher();
  auto job = std::make_unique<Job>();
  job->term_q = sdata.TermQ;
  job->output_q = sdata.OutputQ;
  SessionStarted how;
  const int output_fd = output_descriptor(w, output, job.get(), &how.output_error);
  how.output = output_fd < 0 ? kOutputInherit : output;
  const bool independent = sdata.Related == SSF_RELATED_INDEPENDENT;
  {
    const SpawnSetup setup(independent, output_fd, input_fd, sdata.Directory);
    // Returns once the program is loaded, or with the error that kept it from
    // loading; the caller's thread alone waits meanwhile.
    rc = posix_spawn(&job->pid, cmd.image.c_str(), setup.actions(), setup.attr(), argv.data(),
                     own_env ? env.data() : environ);
  }
  if (input_fd >= 0)
    close(input_fd);
  job->start = std::chrono::steady_clock::now();
  if (rc != 0 && job->pipe >= 0) {
    std::lock_guard<std::mutex> lock(w.mutex);
    close_pipe(w, *job);
  }
  // The caller kept the write end of the program's pipe until the program was in
  // the watcher's list: until then the pipe cannot end, and its read end, in the
  // set but watched for nothing, cannot even report a hang-up.
  const pid_t child = job->pid;
  if (rc == 0)
    watch_job(w, std::move(job));
  if (output_fd >= 0)
    close(output_fd);
  if (rc != 0)
    return rc;
  if (started != nullptr)
    *started = how;
  *pid = static_cast<uint32_t>(child);
  *sid = static_cast<uint32_t>(independent ? child : getsid(0));
  return 0;
}

}  // namespace platform
