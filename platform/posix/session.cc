// Program start with posix_spawn: one process creation per start, and the call
// returns only after the new image is loaded, so that a program that cannot run
// (missing, not executable, no valid executable) comes back as an error number.
// The child's set-up (new session, signals, standard input, descriptors) is done
// by the spawn attributes and file actions, between the creation and the exec.
//
// Ends are collected by a reaper thread that blocks in waitid() until a child has
// ended, leaves children that it did not start to their owners, reaps its own and
// tells each program's termination queue how it ended. The starting thread never
// waits for a child.
//
// Captured output goes through a second thread, the pump, that polls the read
// ends of all running programs' pipes (and an eventfd that wakes it for a new
// pipe or an ended program). The reaper hands the end of a program with a pipe to
// the pump, which reads what is left, closes the pipe and then tells the end, so
// that a program's output always comes before its end. Both threads start once,
// at the first start; a start costs one pipe and one write to the eventfd.
#include "platform/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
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

// A started program that has not been reaped yet.
struct Watched {
  std::function<void(const SessionEnd&)> term_q;
  std::chrono::steady_clock::time_point start;
  bool captured = false;  // its output goes through a pipe that the pump reads
};

// The programs started here and not yet reaped. A start adds its program while it
// holds the lock from before the spawn until the program is recorded, so the
// reaper never finds an ended child of ours that it does not know. Never
// destroyed: the reaper may still run while the process ends.
struct Reaper {
  std::mutex mutex;
  std::condition_variable added;
  std::unordered_map<pid_t, Watched> programs;
  std::atomic<int> running{0};  // programs whose termination queue has not returned
};

Reaper& reaper() {
  static Reaper& r = *new Reaper;
  return r;
}

// A program's pipe, read by the pump.
struct Capture {
  pid_t pid;
  int fd;  // read end, non-blocking
  std::function<void(uint32_t, std::string_view)> output_q;
};

// An ended program with a pipe, handed from the reaper to the pump. `known` is
// false when another waiter took it: the pipe is closed, nothing is told.
struct Ended {
  pid_t pid;
  bool known;
  SessionEnd end;
  std::function<void(const SessionEnd&)> term_q;
};

// What the starting thread and the reaper hand to the pump. Never destroyed.
struct Pump {
  std::mutex mutex;
  int wake_fd = -1;  // eventfd; -1 when the pump could not start
  int start_error = 0;
  std::vector<Capture> added;  // under the mutex
  std::vector<Ended> ended;    // under the mutex
  // The read ends open now, under the mutex: the pump closes one only while it
  // holds the mutex, so that a hand-over never takes a number reused since.
  std::vector<int> open_fds;
};

// Closes the pipe `fd`, which the pump read.
void close_pipe(Pump& p, int fd) {
  std::lock_guard<std::mutex> lock(p.mutex);
  close(fd);
  p.open_fds.erase(std::find(p.open_fds.begin(), p.open_fds.end(), fd));
}

Pump& pump() {
  static Pump& p = *new Pump;
  return p;
}

void wake_pump(Pump& p) {
  const uint64_t one = 1;
  while (write(p.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

SessionEnd end_of(pid_t pid, const Watched& watched, const siginfo_t& info) {
  SessionEnd end;
  end.pid = static_cast<uint32_t>(pid);
  end.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  end.core_dumped = info.si_code == CLD_DUMPED;
  end.code = info.si_status;
  if (end.signaled) {
    const char* name = sigabbrev_np(info.si_status);
    end.signal_name = name != nullptr ? name : "";
  }
  end.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - watched.start).count();
  return end;
}

// Tells the termination queue of the reaped program `pid` how it ended (`info`,
// or unknown when null): at once, or through the pump when its pipe is still to
// be read.
void report_end(pid_t pid, Watched& watched, const siginfo_t* info) {
  if (watched.captured) {
    Pump& p = pump();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.ended.push_back({pid, info != nullptr,
                         info != nullptr ? end_of(pid, watched, *info) : SessionEnd{},
                         std::move(watched.term_q)});
    }
    wake_pump(p);
    return;
  }
  if (info != nullptr && watched.term_q)
    watched.term_q(end_of(pid, watched, *info));
  reaper().running.fetch_sub(1);
}

// Reaps and reports our program `pid`, which has ended and waits to be reaped. Its
// record leaves the table first, while its process id cannot be given to a new
// program yet.
void reap_ended(pid_t pid) {
  Reaper& r = reaper();
  Watched watched;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.programs.find(pid);
    if (it == r.programs.end())
      return;
    watched = std::move(it->second);
    r.programs.erase(it);
  }
  siginfo_t info;
  memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  // Taken by another waiter in the process: how it ended is unknown, and no end
  // is made up for it.
  report_end(pid, watched, rc == 0 && info.si_pid == pid ? &info : nullptr);
}

// True when the child `pid` has ended; it is not reaped.
bool has_ended(pid_t pid) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

void reaper_thread() {
  Reaper& r = reaper();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.added.wait(lock, [&] { return !r.programs.empty(); });
    }
    // Which child has ended, without reaping it: it may not be ours.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == ECHILD) {
        // No child at all: someone else has reaped ours. Asked again under the
        // lock, which no start holds then, the answer is final.
        std::lock_guard<std::mutex> lock(r.mutex);
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
          for (auto& [pid, watched] : r.programs) report_end(pid, watched, nullptr);
          r.programs.clear();
        }
      }
      continue;
    }
    pid_t pid = info.si_pid;
    bool ours;
    std::vector<pid_t> all_ours;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      ours = r.programs.count(pid) != 0;
      if (!ours) {
        for (const auto& entry : r.programs) all_ours.push_back(entry.first);
      }
    }
    if (ours) {
      reap_ended(pid);
      continue;
    }
    // Another child of the process, which its owner reaps: meanwhile ours are
    // looked at one by one.
    for (pid_t p : all_ours) {
      if (has_ended(p))
        reap_ended(p);
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Reads from `c`'s pipe at most `reads` times, handing each piece on; stops early
// when the pipe is empty (EAGAIN). Returns false once the pipe has ended (every
// writer closed it) or failed: it is to be closed.
bool read_pipe(const Capture& c, int reads, std::vector<char>& buf) {
  for (int i = 0; i < reads;) {
    ssize_t n = read(c.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (c.output_q)
      c.output_q(static_cast<uint32_t>(c.pid),
                 std::string_view(buf.data(), static_cast<std::size_t>(n)));
    ++i;
  }
  return true;
}

void pump_thread() {
  Pump& p = pump();
  std::vector<Capture> live;
  std::vector<struct pollfd> fds;
  std::vector<Capture> added;
  std::vector<Ended> ended;
  std::vector<char> buf(65536);
  for (;;) {
    fds.assign(1, {p.wake_fd, POLLIN, 0});
    for (const Capture& c : live) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0)
      continue;  // EINTR; nothing else can fail here
    if (fds[0].revents != 0) {
      uint64_t count;
      while (read(p.wake_fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> lock(p.mutex);
      added.swap(p.added);
      ended.swap(p.ended);
    }
    // Pipes with something to read, or whose writers have all gone: one read
    // each, then back to poll (a second read would mostly find the pipe empty).
    std::vector<bool> closed(live.size(), false);
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (fds[i + 1].revents != 0 && !read_pipe(live[i], 1, buf)) {
        close_pipe(p, live[i].fd);
        closed[i] = true;
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (!closed[i])
        live[kept++] = std::move(live[i]);
    }
    live.resize(kept);
    // A program's pipe is known here before its end can be: the start hands it
    // over before the reaper can reap the program.
    for (Capture& c : added) live.push_back(std::move(c));
    added.clear();
    for (Ended& e : ended) {
      for (std::size_t i = 0; i < live.size(); ++i) {
        if (live[i].pid != e.pid)
          continue;
        // The program has ended: what it wrote is in the pipe, at most the pipe's
        // capacity (1 MiB at the most). A process it left behind may still hold
        // the pipe open and write on; it is neither waited for nor read further.
        if (e.known)
          read_pipe(live[i], 16, buf);
        close_pipe(p, live[i].fd);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      if (e.known && e.term_q)
        e.term_q(e.end);
      reaper().running.fetch_sub(1);
    }
    ended.clear();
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

// At the first capture: the pump's eventfd and thread. Returns 0, or the error
// number that keeps output from being captured.
int start_pump() {
  static std::once_flag once;
  std::call_once(once, [] {
    Pump& p = pump();
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      p.start_error = errno;
      return;
    }
    p.wake_fd = fd;  // before the thread, which polls it from its first step
    const int rc = start_service_thread(pump_thread);
    if (rc != 0) {
      close(fd);
      p.wake_fd = -1;
      p.start_error = rc;
    }
  });
  return pump().wake_fd >= 0 ? 0 : pump().start_error;
}

// At the first start: ended children wait to be reaped (a SIGCHLD that the
// caller's parent left ignored would let the system drop them), and the reaper
// runs, with every signal blocked, so that signals stay with the other threads.
void start_reaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    if (start_service_thread(reaper_thread) != 0)
      abort();  // without the reaper every job would stay a zombie
  });
}

class SpawnSetup {
 public:
  /// `output_fd`: the descriptor that becomes the program's standard output and
  /// error, or -1 to leave them as the caller's.
  SpawnSetup(bool new_session, int output_fd) {
    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session)
      flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, output_fd, 1);
      posix_spawn_file_actions_adddup2(&actions_, output_fd, 2);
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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void hand_over_output() {
  Pump& p = pump();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.open_fds.empty())
    return;
  // Everything the copier needs is made before the fork: the child of a process
  // with several threads does nothing but system calls.
  std::vector<int> fds = p.open_fds;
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

int sessions_running() {
  return reaper().running.load();
}

std::string local_program(const char* name) {
  std::string host = host_path(name);
  if (host.empty() || plain_file(host) != 0)
    return std::string();
  return host.find('/') == std::string::npos ? "./" + host : host;
}

// The descriptor that becomes a program's standard output and error for `output`
// (kOutputCapture: the write end of a new pipe, whose read end goes to
// `*read_end`), or -1 for the caller's own. Falls back to the caller's own, with
// `*error` set, when no pipe or /dev/null can be had.
int output_descriptor(uint16_t output, int* read_end, int* error) {
  *read_end = -1;
  *error = 0;
  if (output == kOutputDiscard) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      *error = errno;
    return fd;
  }
  if (output != kOutputCapture)
    return -1;
  *error = start_pump();
  if (*error != 0)
    return -1;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  *read_end = ends[0];
  return ends[1];
}

int start_session(const STARTDATA& sdata, uint32_t* sid, uint32_t* pid, SessionStarted* started) {
  const Kind* kind = find_kind(sdata.SessionType, sdata.PgmControl);
  if (kind == nullptr)
    return EINVAL;
  std::string program;
  int rc = find_program(sdata.PgmName, &program);
  if (rc != 0)
    return rc;

  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string image = program;
  const char* wrapper = getenv(kind->variable);
  std::vector<std::string> wrapper_words = words_of(wrapper != nullptr ? wrapper : "");
  if (!wrapper_words.empty()) {
    const std::string& first = wrapper_words[0];
    if (first.find('/') != std::string::npos) {
      image = first;
    } else {
      rc = find_on_path(first, &image);
      if (rc != 0)
        return rc;
    }
    argv = wrapper_words;
    argv.push_back(program);
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "TAVO2_WINDOW=", 13) != 0 && strncmp(*e, "TAVO2_FOREGROUND=", 17) != 0) {
        env.emplace_back(*e);
      }
    }
    const char* window = sdata.PgmControl == SSF_CONTROL_MINIMIZE ? "minimized" : kind->window;
    env.push_back(std::string("TAVO2_WINDOW=") + window);
    env.push_back(sdata.FgBg == SSF_FGBG_FORE ? "TAVO2_FOREGROUND=1" : "TAVO2_FOREGROUND=0");
  } else {
    argv.push_back(host_path(sdata.PgmName));
  }
  argv.insert(argv.end(), sdata.PgmInputs.begin(), sdata.PgmInputs.end());

  std::vector<char*> argv_p = pointers(argv);
  std::vector<char*> env_p = pointers(env);
  char** envp = wrapper_words.empty() ? environ : env_p.data();
  // A wrapper shows the program's output its own way (a terminal window).
  const uint16_t output = wrapper_words.empty() ? sdata.Output : kOutputInherit;
  int read_end = -1, output_error = 0;
  const int output_fd = output_descriptor(output, &read_end, &output_error);
  SpawnSetup setup(sdata.Related == SSF_RELATED_INDEPENDENT, output_fd);
  start_reaper();
  Reaper& r = reaper();
  std::unique_lock<std::mutex> lock(r.mutex);
  pid_t child = -1;
  rc = posix_spawn(&child, image.c_str(), setup.actions(), setup.attr(), argv_p.data(), envp);
  if (output_fd >= 0)
    close(output_fd);  // the program holds the write end now
  if (rc != 0) {
    if (read_end >= 0)
      close(read_end);
    return rc;
  }
  r.programs.emplace(child, Watched{sdata.TermQ, std::chrono::steady_clock::now(), read_end >= 0});
  r.running.fetch_add(1);
  if (read_end >= 0) {
    // Handed to the pump before the reaper can find the program ended.
    Pump& p = pump();
    {
      std::lock_guard<std::mutex> pump_lock(p.mutex);
      p.added.push_back({child, read_end, sdata.OutputQ});
      p.open_fds.push_back(read_end);
    }
    wake_pump(p);
  }
  lock.unlock();
  r.added.notify_one();
  if (started != nullptr) {
    started->output = output_fd < 0 ? kOutputInherit : output;
    started->output_error = output_error;
  }
  *pid = static_cast<uint32_t>(child);
  *sid = static_cast<uint32_t>(sdata.Related == SSF_RELATED_INDEPENDENT ? child : getsid(0));
  return 0;
}

}  // namespace platform
