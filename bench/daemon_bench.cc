// Reading a large schedule and one tick's matching over it.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO2_BENCH=ON
//   ninja -C build/bench daemon_bench && build/bench/bench/daemon_bench
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/jobs.h"
#include "daemon/log.h"
#include "daemon/match.h"
#include "daemon/reader.h"
#include "platform/files.h"

namespace tavo2 {
namespace {

constexpr int kLines = 100000;

// A schedule of `lines` entries: three periodic lines in four, with every kind of
// time field, commands that exist and commands that do not; the rest AT lines.
std::string make_schedule(const std::string& dir, int lines) {
  std::string path = dir + "/TAVO2.DAT";
  std::ofstream out(path);
  const char* periodic[] = {
      "0,15,30,45 * * * * OS2 BG WIND /bin/sh -c true",
      "* 2-4 1-31 * 1-5 PM FG FULL C:\\usr\\bin\\env report",
      "30 6 * * 1-5 VDM BG WIND- nosuchcommand --quiet",
      "7 10 13 3 5 OS2 FG WIND C:\\GONE\\X.CMD a b c",
  };
  std::string at;
  for (int i = 0; i < lines * 3 / 4; ++i) out << periodic[i % 4] << '\n';
  out << "@\n";
  for (int i = lines * 3 / 4; i < lines; ++i) {
    out << "03.13.126 10:" << (i % 50 + 10) << " os2 bg wind /bin/true arg" << i << " \n";
  }
  return path;
}

class Schedule {
 public:
  Schedule() {
    char dir[] = "/tmp/tavo2-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
      abort();
    dir_ = dir;
    path_ = make_schedule(dir_, kLines);
  }
  ~Schedule() { std::filesystem::remove_all(dir_); }
  // Reads the file as the daemon does: its text, then the lists.
  JobLists read() const {
    std::string text;
    if (platform::read_whole_file(path_.c_str(), &text) != 0)
      abort();
    return process_file(text, nullptr).lists;
  }

 private:
  std::string dir_;
  std::string path_;
};

void BM_ReadSchedule(benchmark::State& state) {
  Schedule schedule;
  for (auto _ : state) benchmark::DoNotOptimize(schedule.read());
  state.SetItemsProcessed(state.iterations() * kLines);

  // Memory held per entry, measured on a fresh reading.
  malloc_trim(0);
  std::size_t before = mallinfo2().uordblks;
  JobLists kept = schedule.read();
  std::size_t after = mallinfo2().uordblks;
  state.counters["bytes_per_entry"] = static_cast<double>(after - before) / kLines;
}
BENCHMARK(BM_ReadSchedule)->Unit(benchmark::kMillisecond);

void BM_MatchTick(benchmark::State& state) {
  Schedule schedule;
  JobLists jobs = schedule.read();
  PROCESS* procHead = jobs.procHead;
  platform::DATETIME now{};
  now.year = 2026;
  now.month = 3;
  now.day = 13;
  now.weekday = 5;
  now.hours = 10;
  now.minutes = 7;
  int entries = 0;
  for (PROCESS* p = procHead; p != nullptr; p = p->next) ++entries;
  for (auto _ : state) {
    int due = 0;
    for (PROCESS* p = procHead; p != nullptr; p = p->next) due += is_due(*p, now);
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_MatchTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo2

BENCHMARK_MAIN();
