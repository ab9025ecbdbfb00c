// Cost of one at run, process start to exit, against a server that answers at
// once, compared with the floor of starting any program (/bin/true) in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

extern char** environ;

namespace {

// Runs `argv` with its output thrown away and waits for its end.
void run(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) ==
      0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// A server that takes each client at once: a submission is read and answered as
// stored, a listing request answered with "none".
class QuickServer {
 public:
  QuickServer() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavo2-bench.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
      abort();
    dir_ = templ;
    setenv("TAVO2_PIPE_DIR", dir_.c_str(), 1);
    if (server_.create() != 0)
      abort();
    thread_ = std::thread([this] { serve(); });
  }
  ~QuickServer() {
    stop_ = true;
    // The server may wait in connect(): one more client ends it. If it has ended
    // already, closing the channel turns that client away.
    std::thread waker([] {
      platform::PipeClient wake;
      wake.open();
    });
    thread_.join();
    server_.close();
    waker.join();
    std::filesystem::remove_all(dir_);
  }

 private:
  void serve() {
    while (!stop_) {
      if (server_.connect(&conn_) != 0 || conn_.admit() != 0)
        continue;
      char data[81] = {};
      std::size_t count = 0;
      if (conn_.read(data, sizeof data, &count) == 0) {
        char reply[81] = "stored";
        if (std::string(data) == "-l")
          strcpy(reply, "none");
        conn_.write(reply, sizeof reply);
        conn_.end_replies();
        conn_.wait_for_close(5000);
      }
      conn_.disconnect();
    }
  }

  std::string dir_;
  platform::PipeServer server_;
  platform::PipeConnection conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) run({"/bin/true"});
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond);

void BM_AtSubmission(benchmark::State& state) {
  QuickServer server;
  for (auto _ : state) run({AT_BINARY, "10pm", "tomorrow", "os2", "bg", "wind", "night.sh"});
}
BENCHMARK(BM_AtSubmission)->Unit(benchmark::kMicrosecond);

void BM_AtListing(benchmark::State& state) {
  QuickServer server;
  for (auto _ : state) run({AT_BINARY, "-l"});
}
BENCHMARK(BM_AtListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
