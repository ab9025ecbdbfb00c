// Time from the call that starts a job to the job's first reading of the clock:
// launch_app (drive and directory steps, start parameters, session start and
// restore) against a bare posix_spawn of the same program.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/launch.h"
#include "daemon/log.h"

extern char** environ;

namespace {

const char* const kJob = TAVO2_BENCH_JOB;

double seconds(const struct timespec& ts) {
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return seconds(ts);
}

// The named pipe that each job writes its first clock reading into.
class Fifo {
 public:
  Fifo() : path_("/tmp/tavo2-bench." + std::to_string(getpid())) {
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0)
      abort();
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, never sees EOF
    if (fd_ < 0)
      abort();
  }
  ~Fifo() {
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  double read_stamp() const {
    struct timespec ts;
    if (read(fd_, &ts, sizeof ts) != static_cast<ssize_t>(sizeof ts))
      abort();
    return seconds(ts);
  }

 private:
  std::string path_;
  int fd_;
};

// Standard output goes to /dev/null while a benchmark runs: the launcher ends
// every start with "done!", and the jobs inherit it.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_BarePosixSpawn(benchmark::State& state) {
  Fifo fifo;
  QuietStdout quiet;
  std::string job = kJob, arg = fifo.path();
  char* argv[] = {job.data(), arg.data(), nullptr};
  for (auto _ : state) {
    double start = now();
    pid_t pid;
    if (posix_spawn(&pid, kJob, nullptr, nullptr, argv, environ) != 0)
      abort();
    state.SetIterationTime(fifo.read_stamp() - start);
    waitpid(pid, nullptr, 0);  // fails at once when children are reaped automatically
  }
}

// The bare start plus the job's own session alone: under load the scheduler
// treats a new session as a group of its own, which shows here.
void BM_PosixSpawnNewSession(benchmark::State& state) {
  Fifo fifo;
  QuietStdout quiet;
  std::string job = kJob, arg = fifo.path();
  char* argv[] = {job.data(), arg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  for (auto _ : state) {
    double start = now();
    pid_t pid;
    if (posix_spawn(&pid, kJob, nullptr, &attr, argv, environ) != 0)
      abort();
    state.SetIterationTime(fifo.read_stamp() - start);
    waitpid(pid, nullptr, 0);
  }
  posix_spawnattr_destroy(&attr);
}

void BM_LaunchApp(benchmark::State& state) {
  Fifo fifo;
  QuietStdout quiet;
  tavo2::PROCESS proc{};
  proc.type = tavo2::kTypeOS2;
  proc.priority = 1;
  proc.drive = -1;
  const tavo2::EntryTexts texts{"", kJob, ""};
  proc.texts = &texts;
  proc.opts = fifo.path().c_str();
  tavo2::Log log;
  for (auto _ : state) {
    double start = now();
    tavo2::launch_app(&proc, nullptr, log);
    state.SetIterationTime(fifo.read_stamp() - start);
  }
}

BENCHMARK(BM_BarePosixSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PosixSpawnNewSession)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LaunchApp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
