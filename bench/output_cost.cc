// What a job's output costs the daemon, side by side with what the same bytes
// cost cat moving them through a pipe.
//
//   output_cost TAVO2 [MEGABYTES] [ROUNDS]      (default 100 MB, 5 rounds)
//
// Each round, in turn:
//   cat     the job's command writes into a pipe that cat reads and copies to
//           /dev/null; cat's CPU time (user + system) from wait4.
//   tavo2   the real daemon, started in a scratch directory with one entry whose
//           job is that command; its CPU time (all its threads, from
//           /proc/PID/task/*/schedstat) from its start until the job's end line,
//           less the same for a job that writes nothing (start-up, one tick and
//           one start), also run each round. Each thread's share is shown (main,
//           pipe thread, output pump, reaper).
// The job's own CPU is in neither figure. Prints each round and the min, median
// and max of both and of their ratio.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string job_command(long bytes) {
  // 40-byte lines, as a chatty job prints them.
  return "yes 'a line of output, as a job prints it' | head -c " + std::to_string(bytes);
}

// CPU seconds of all threads of `pid` so far; each thread's (in the order of
// their ids, so as they started: main, pipe thread, output pump, reaper) in
// `*each`.
double thread_cpu(pid_t pid, std::string* each) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::pair<long, double>> threads;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double ns = 0;
      in >> ns;
      threads.emplace_back(atol(e->d_name), ns / 1e9);
    }
    closedir(d);
  }
  std::sort(threads.begin(), threads.end());
  double total = 0;
  each->clear();
  for (const auto& [id, cpu] : threads) {
    total += cpu;
    char text[32];
    snprintf(text, sizeof text, "%s%.2f", each->empty() ? "" : "/", cpu * 1e3);
    *each += text;
  }
  return total;
}

double cat_cpu(long bytes) {
  int ends[2];
  if (pipe(ends) != 0)
    abort();
  pid_t gen = fork();
  if (gen == 0) {
    dup2(ends[1], 1);
    close(ends[0]);
    close(ends[1]);
    execl("/bin/sh", "sh", "-c", job_command(bytes).c_str(), (char*)nullptr);
    _exit(127);
  }
  pid_t cat = fork();
  if (cat == 0) {
    dup2(ends[0], 0);
    close(ends[0]);
    close(ends[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/bin/cat", "cat", (char*)nullptr);
    _exit(127);
  }
  close(ends[0]);
  close(ends[1]);
  int status;
  struct rusage ru;
  if (wait4(cat, &status, 0, &ru) != cat)
    abort();
  waitpid(gen, &status, 0);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daemon's CPU from its start until the end line of its one job `command`.
double daemon_cpu(const std::string& tavo2, const std::string& command, std::string* each) {
  char dir_template[] = "/tmp/tavo2-output-cost.XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  {
    std::ofstream dat(dir + "/TAVO2.DAT");
    dat << "* * * * * OS2 BG WIND " << command << "\n";
  }
  const std::string out = dir + "/out";
  pid_t daemon = fork();
  if (daemon == 0) {
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("TAVO2_PIPE_DIR", dir.c_str(), 1);
    setenv("TAVO2_CONSOLE", "plain", 1);
    // A fixed time in the middle of an hour: the first tick comes at once.
    setenv("FAKETIME", "@2026-03-13 10:07:20", 1);
    setenv("FAKETIME_DONT_RESET", "1", 1);
    execl(tavo2.c_str(), "tavo2", (char*)nullptr);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  double cpu = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_all(out).find("Ended ") != std::string::npos) {
      cpu = thread_cpu(daemon, each);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(daemon, SIGTERM);
  int status;
  waitpid(daemon, &status, 0);
  if (cpu < 0) {
    fprintf(stderr, "no end line from the daemon:\n%s\n", read_all(out).c_str());
    exit(1);
  }
  const std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", dir.c_str());
  return cpu;
}

void summary(const char* what, std::vector<double> v, const char* unit, double scale) {
  std::sort(v.begin(), v.end());
  printf("%-34s min %8.2f  median %8.2f  max %8.2f %s\n", what, v.front() * scale,
         v[v.size() / 2] * scale, v.back() * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: output_cost TAVO2 [MEGABYTES] [ROUNDS]\n");
    return 2;
  }
  char* real = realpath(argv[1], nullptr);
  if (real == nullptr) {
    perror(argv[1]);
    return 2;
  }
  const std::string tavo2 = real;
  free(real);
  const long bytes = (argc > 2 ? atol(argv[2]) : 100) * 1000000L;
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  // libfaketime, for the daemon's fixed start time.
  const char* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (access(faketime, R_OK) == 0)
    setenv("LD_PRELOAD", faketime, 1);
  std::vector<double> cats, daemons, ratios;
  printf("%ld bytes, %d rounds\n", bytes, rounds);
  for (int r = 0; r < rounds; ++r) {
    const double c = cat_cpu(bytes);
    std::string each_full, each_idle;
    const double full = daemon_cpu(tavo2, job_command(bytes), &each_full);
    const double idle = daemon_cpu(tavo2, "true", &each_idle);
    const double d = std::max(0.0, full - idle);
    printf("round %d: cat %.2f ms, tavo2 %.2f ms (%.2f with the job [%s], %.2f without [%s]), "
           "ratio %.2f\n",
           r + 1, c * 1e3, d * 1e3, full * 1e3, each_full.c_str(), idle * 1e3, each_idle.c_str(),
           d / c);
    cats.push_back(c);
    daemons.push_back(d);
    ratios.push_back(d / c);
  }
  summary("cat, CPU", cats, "ms", 1e3);
  summary("tavo2 for the job's output, CPU", daemons, "ms", 1e3);
  summary("ratio tavo2 / cat", ratios, "", 1);
  return 0;
}
