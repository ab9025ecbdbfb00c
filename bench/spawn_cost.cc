// What starting a program costs the starting thread, two ways, side by side:
//   spawn  posix_spawn, the C library's spawn, as the daemon starts its jobs: the
//          process is created sharing the caller's memory (CLONE_VM |
//          CLONE_VFORK), and the starting thread sleeps until each program is
//          loaded;
//   fork   fork and exec, the starts of one minute back to back, and only then a
//          read of each child's exec-status pipe: the starting thread rarely
//          sleeps, but the fork copies the page tables of all the memory the
//          process holds, and each page it writes afterwards faults once.
// For each, the CPU time (from /proc/thread-self/schedstat) and the context
// switches of the starting thread per start, with the process holding a small
// and a large amount of memory (a daemon with a few and with a million entries).
//
//   build/bench/bench/spawn_cost [STARTS [ROUNDS]]      (defaults 130 and 5)
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Usage {
  double cpu_us = 0;
  long switches = 0;
};

Usage now() {
  Usage u;
  unsigned long long ns = 0;
  if (FILE* f = fopen("/proc/thread-self/schedstat", "r")) {
    if (fscanf(f, "%llu", &ns) != 1)
      ns = 0;
    fclose(f);
  }
  u.cpu_us = static_cast<double>(ns) / 1000;
  if (FILE* f = fopen("/proc/thread-self/status", "r")) {
    char line[256];
    long n;
    while (fgets(line, sizeof line, f) != nullptr) {
      if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
          sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) {
        u.switches += n;
      }
    }
    fclose(f);
  }
  return u;
}

char* const kArgs[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                       const_cast<char*>(":"), nullptr};

// The daemon writes a little of its memory between two starts (its lists, the log
// line, the record): a few pages.
void touch(std::vector<char>& memory, int start) {
  for (int k = 0; k < 16; ++k)
    memory[(static_cast<std::size_t>(start) * 16 + k) * 4096 % memory.size()]++;
}

Usage spawn_round(int starts, std::vector<char>& memory) {
  const Usage before = now();
  for (int i = 0; i < starts; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, kArgs[0], nullptr, nullptr, kArgs, environ) != 0)
      exit(1);
    touch(memory, i);
  }
  const Usage after = now();
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return {after.cpu_us - before.cpu_us, after.switches - before.switches};
}

Usage fork_round(int starts, std::vector<char>& memory) {
  const Usage before = now();
  std::vector<int> status_pipes;
  for (int i = 0; i < starts; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
      exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
      execve(kArgs[0], kArgs, environ);
      const int err = errno;
      ssize_t ignored = write(ends[1], &err, sizeof err);
      (void)ignored;
      _exit(127);
    }
    close(ends[1]);
    status_pipes.push_back(ends[0]);
    touch(memory, i);
  }
  for (int fd : status_pipes) {
    int err;
    ssize_t ignored = read(fd, &err, sizeof err);  // 0 bytes: the program is loaded
    (void)ignored;
    close(fd);
  }
  const Usage after = now();
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return {after.cpu_us - before.cpu_us, after.switches - before.switches};
}

void report(const char* what, std::vector<double> cpu, std::vector<double> sw) {
  std::sort(cpu.begin(), cpu.end());
  std::sort(sw.begin(), sw.end());
  printf("   %-6s %7.1f / %7.1f / %7.1f us CPU, %5.2f / %5.2f / %5.2f switches per start\n", what,
         cpu.front(), cpu[cpu.size() / 2], cpu.back(), sw.front(), sw[sw.size() / 2], sw.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? atoi(argv[1]) : 130;
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (starts <= 0 || rounds <= 0) {
    fprintf(stderr, "usage: spawn_cost [STARTS [ROUNDS]]\n");
    return 2;
  }
  for (std::size_t mb : {8, 200}) {
    std::vector<char> memory(mb << 20, 1);  // written: resident
    printf(
        "== %d starts back to back, %zu MB resident; %d rounds, alternated; min / median / max\n",
        starts, mb, rounds);
    std::vector<double> spawn_cpu, spawn_sw, fork_cpu, fork_sw;
    for (int r = 0; r < rounds; ++r) {
      const Usage s = spawn_round(starts, memory);
      spawn_cpu.push_back(s.cpu_us / starts);
      spawn_sw.push_back(static_cast<double>(s.switches) / starts);
      const Usage f = fork_round(starts, memory);
      fork_cpu.push_back(f.cpu_us / starts);
      fork_sw.push_back(static_cast<double>(f.switches) / starts);
    }
    report("spawn", spawn_cpu, spawn_sw);
    report("fork", fork_cpu, fork_sw);
  }
  return 0;
}
