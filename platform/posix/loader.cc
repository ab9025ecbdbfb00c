// Between its creation and its program a new process shares the caller's memory,
// so it does nothing but system calls, made directly (the C library's wrappers
// would write the caller's errno, and a sanitizer's interceptors its state), on
// its own stack, with nothing of its code instrumented. It reads its plan and
// writes to the caller only through the status pipe.
#include "platform/posix/loader.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

// The C library's clone() under its own name. A thread checker intercepts clone()
// and takes every clone for a fork, resetting its own state in the new process;
// a process that shares the caller's memory would reset the caller's.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace platform {
namespace {

// The stack of a new process until its program is loaded: the C library's entry
// and one frame of a few dozen bytes. Mapped without reserve, so it costs the
// pages touched: one each, at most kWave of them.
constexpr std::size_t kStack = 16 * 1024;

#define TAVO2_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

// A system call without the C library: returns the result, or -errno.
TAVO2_UNINSTRUMENTED __attribute__((always_inline)) inline long raw_call(long n, long a = 0,
                                                                         long b = 0, long c = 0,
                                                                         long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#elif defined(__riscv) && __riscv_xlen == 64
  register long a7 __asm__("a7") = n;
  register long a0 __asm__("a0") = a;
  register long a1 __asm__("a1") = b;
  register long a2 __asm__("a2") = c;
  register long a3 __asm__("a3") = d;
  __asm__ volatile("ecall" : "+r"(a0) : "r"(a7), "r"(a1), "r"(a2), "r"(a3) : "memory");
  return a0;
#else
#error "no direct system call for this processor: add one to raw_call()"
#endif
}

// The new process: signals, session, descriptors, then the program. Returns only
// to report a failure on the status pipe, then exits.
TAVO2_UNINSTRUMENTED int load_program(void* arg) {
  const ProgramLoader::Child& child = *static_cast<const ProgramLoader::Child*>(arg);
  const LoadPlan& plan = *child.plan;
  const long kSigsetBytes = 8;  // the kernel's signal set: 64 signals
  long rc = 0;
  do {
    // Every handler of the caller's is the caller's code: none may run here.
    // An all-zero action is SIG_DFL (SIGKILL and SIGSTOP refuse it, as they may).
    const unsigned long default_action[4] = {0, 0, 0, 0};
    for (long sig = 1; sig <= 64; ++sig)
      raw_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(default_action), 0, kSigsetBytes);
    if (plan.new_session && (rc = raw_call(SYS_setsid)) < 0)
      break;
    if (plan.output_fd >= 0) {
      for (long to = 1; to <= 2 && rc >= 0; ++to) {
        rc = plan.output_fd == to ? raw_call(SYS_fcntl, to, F_SETFD, 0)
                                  : raw_call(SYS_dup3, plan.output_fd, to, 0);
      }
      if (rc < 0)
        break;
    }
    const long in = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    if ((rc = in) < 0)
      break;
    if (in != 0) {
      rc = raw_call(SYS_dup3, in, 0, 0);
      raw_call(SYS_close, in);
      if (rc < 0)
        break;
    }
    // The status pipe stays open (it is closed as the program loads): the caller
    // made it 3 or higher.
    if (child.status_fd > 3)
      raw_call(SYS_close_range, 3, child.status_fd - 1, 0);
    raw_call(SYS_close_range, child.status_fd + 1, ~0U, 0);
    const unsigned long none = 0;
    raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kSigsetBytes);
    rc = raw_call(SYS_execve, reinterpret_cast<long>(plan.image), reinterpret_cast<long>(plan.argv),
                  reinterpret_cast<long>(plan.envp));
  } while (false);
  const int record[2] = {child.index, static_cast<int>(-rc)};
  raw_call(SYS_write, child.status_fd, reinterpret_cast<long>(record), sizeof record);
  raw_call(SYS_exit_group, 127);
  return 127;
}

}  // namespace

int ProgramLoader::begin(const LoadPlan& plan, int* failure, pid_t* pid, int* pidfd,
                         uint64_t* wave) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stacks_ == nullptr) {
    void* m = mmap(nullptr, kWave * kStack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED)
      return errno;
    stacks_ = static_cast<char*>(m);
  }
  if (in_wave_ == kWave)
    close_wave();
  if (in_wave_ == 0) {
    const int error = open_wave();
    if (error != 0)
      return error;
  }
  Child& child = children_[static_cast<std::size_t>(in_wave_)];
  child = {&plan, status_write_, in_wave_};
  *failure = 0;
  failures_[static_cast<std::size_t>(in_wave_)] = failure;
  char* stack_top = stacks_ + static_cast<std::size_t>(in_wave_ + 1) * kStack;
  // Blocked until the new process has set every handler to its default, so that
  // none of the caller's runs on its stack.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int fd = -1;
  pid_t created = -1;
  if (pidfds_) {
    created = __clone(load_program, stack_top, CLONE_VM | CLONE_PIDFD | SIGCHLD, &child, &fd);
    if (created < 0 && errno == EINVAL)
      pidfds_ = false;  // a host before pidfds
  }
  if (!pidfds_)
    created = __clone(load_program, stack_top, CLONE_VM | SIGCHLD, &child);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (created < 0) {
    if (in_wave_ == 0) {  // the wave that was to be opened is not
      close(status_read_);
      close(status_write_);
      status_read_ = status_write_ = -1;
    }
    return error;
  }
  ++in_wave_;
  *pid = created;
  *pidfd = pidfds_ ? fd : -1;
  *wave = wave_;
  return 0;
}

int ProgramLoader::open_wave() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return errno;
  // Above standard input, output and error, which a new process sets up itself.
  for (int& end : ends) {
    if (end < 3) {
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
      close(end);
      end = moved;
    }
  }
  if (ends[0] < 0 || ends[1] < 0) {
    const int error = errno;
    for (int end : ends) {
      if (end >= 0)
        close(end);
    }
    return error;
  }
  status_read_ = ends[0];
  status_write_ = ends[1];
  return 0;
}

void ProgramLoader::wait(uint64_t wave) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (wave == wave_ && in_wave_ > 0)
    close_wave();
}

void ProgramLoader::close_wave() {
  close(status_write_);
  // Each process holds the write end until its program is loaded or it has
  // reported why not: the end of the pipe is the end of the wave.
  int record[2];
  for (;;) {
    const ssize_t n = read(status_read_, record, sizeof record);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (n == sizeof record && record[0] >= 0 && record[0] < in_wave_)
      *failures_[static_cast<std::size_t>(record[0])] = record[1] != 0 ? record[1] : EIO;
  }
  close(status_read_);
  status_read_ = status_write_ = -1;
  in_wave_ = 0;
  ++wave_;
}

ProgramLoader& program_loader() {
  static ProgramLoader& loader = *new ProgramLoader;
  return loader;
}

}  // namespace platform
