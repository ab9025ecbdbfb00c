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
#include "platform/session.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

// Tells the termination queue of `watched` how the reaped program ended.
void report_end(pid_t pid, const Watched& watched, const siginfo_t& info) {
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
  if (watched.term_q)
    watched.term_q(end);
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
  if (rc != 0 || info.si_pid != pid) {
    // Taken by another waiter in the process: how it ended is unknown, and no
    // end is made up for it.
    r.running.fetch_sub(1);
    return;
  }
  report_end(pid, watched, info);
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
          r.running.fetch_sub(static_cast<int>(r.programs.size()));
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
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(
            &thread, &attr,
            [](void*) -> void* {
              reaper_thread();
              return nullptr;
            },
            nullptr) != 0) {
      abort();  // without the reaper every job would stay a zombie
    }
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
}

class SpawnSetup {
 public:
  SpawnSetup(bool new_session) {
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

int sessions_running() {
  return reaper().running.load();
}

std::string local_program(const char* name) {
  std::string host = host_path(name);
  if (host.empty() || plain_file(host) != 0)
    return std::string();
  return host.find('/') == std::string::npos ? "./" + host : host;
}

int start_session(const STARTDATA& sdata, uint32_t* sid, uint32_t* pid) {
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
  SpawnSetup setup(sdata.Related == SSF_RELATED_INDEPENDENT);
  start_reaper();
  Reaper& r = reaper();
  std::unique_lock<std::mutex> lock(r.mutex);
  pid_t child = -1;
  rc = posix_spawn(&child, image.c_str(), setup.actions(), setup.attr(), argv_p.data(), envp);
  if (rc != 0)
    return rc;
  r.programs.emplace(child, Watched{sdata.TermQ, std::chrono::steady_clock::now()});
  r.running.fetch_add(1);
  lock.unlock();
  r.added.notify_one();
  *pid = static_cast<uint32_t>(child);
  *sid = static_cast<uint32_t>(sdata.Related == SSF_RELATED_INDEPENDENT ? child : getsid(0));
  return 0;
}

}  // namespace platform
