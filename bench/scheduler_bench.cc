// The scheduler's timing and the clean-up's scale, on the daemon's own objects.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO2_BENCH=ON
//   ninja -C build/bench scheduler_bench && build/bench/bench/scheduler_bench
//
// - 130 entries due every minute for 60 minutes of a fake clock on which each
//   start costs 1 ms: ticks, minutes lost, starts outside their minute.
// - The clean-up after one due job among 40,000 pending AT entries, and the
//   shutdown routine's clean-up and freeing with 250,000 pending, on the host's
//   files (fsync included).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/filesystem.h"
#include "daemon/log.h"
#include "daemon/loop.h"
#include "daemon/store.h"
#include "platform/files.h"
#include "tests/fakes.h"

namespace tavo2 {
namespace {

using tavo2_test::FakeClock;
using tavo2_test::FakeLauncher;
using tavo2_test::VirtualFileSystem;

// Console output goes to /dev/null while the benchmarks run.
FILE* quiet() {
  static FILE* f = fopen("/dev/null", "w");
  return f;
}

void BM_130EntriesEveryMinuteFor60Minutes(benchmark::State& state) {
  constexpr int kEntries = 130;
  constexpr int kMinutes = 60;
  std::string text;
  for (int i = 0; i < kEntries; ++i) text += "* * * * * OS2 BG WIND job" + std::to_string(i) + "\n";
  int64_t ticks = 0, lost = 0, outside = 0, last_offset_ms = 0;
  for (auto _ : state) {
    Log log("", quiet());
    VirtualFileSystem fs;
    fs.create("/v/TAVO2.DAT", text);
    Store store(fs, log, "/v/TAVO2.DAT", "/v/TAVO2.BAK");
    const int64_t start = 1773396440000;  // 2026-03-13 10:07:20 UTC
    FakeClock clock(start);
    FakeLauncher launcher(log, &clock, 1);
    Scheduler scheduler(store, clock, launcher, log, kDefaultStartSpacingMs, nullptr);
    if (store.read_schedule() != 0)
      abort();
    scheduler.start();
    const int64_t first = start / 60000;
    while (clock.now().utc_ms / 60000 < first + kMinutes) {
      if (scheduler.pass() != 0)
        abort();
      scheduler.sleep_to_next_minute();
    }
    // Start i belongs to minute first + i / 130.
    ticks = static_cast<int64_t>(launcher.times.size()) / kEntries;
    outside = 0;
    last_offset_ms = 0;
    for (std::size_t i = 0; i < launcher.times.size(); ++i) {
      const int64_t minute = first + static_cast<int64_t>(i) / kEntries;
      if (launcher.times[i] / 60000 != minute)
        ++outside;
      last_offset_ms = std::max(last_offset_ms, launcher.times[i] - minute * 60000);
    }
    lost = kMinutes - ticks;
  }
  state.counters["ticks"] = static_cast<double>(ticks);
  state.counters["minutes_lost"] = static_cast<double>(lost);
  state.counters["starts_outside_their_minute"] = static_cast<double>(outside);
  state.counters["latest_start_s_into_minute"] = static_cast<double>(last_offset_ms) / 1000;
}
BENCHMARK(BM_130EntriesEveryMinuteFor60Minutes)->Unit(benchmark::kMillisecond)->Iterations(1);

// A scratch directory with a schedule of `pending` AT entries (and one started
// entry when `one_started`).
class Disk {
 public:
  Disk() {
    char dir[] = "/tmp/tavo2-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
      abort();
    dir_ = dir;
  }
  ~Disk() { std::filesystem::remove_all(dir_); }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  void write(int pending, bool one_started) const {
    std::ofstream out(file("TAVO2.DAT"));
    out << "0 4 * * * OS2 BG WIND job\n@\n";
    if (one_started)
      out << "03.13.126 10:07 os2 bg wind due \n";
    for (int i = 0; i < pending; ++i)
      out << "12.24.126 18:" << (i % 50 + 10) << " os2 bg wind /bin/true pending" << i << " \n";
  }

 private:
  std::string dir_;
};

// Times clean_AT() of `store` with its first AT entry started; `refill` puts the
// schedule file back first, untimed.
template <typename Refill>
void time_cleanup(benchmark::State& state, Store& store, Refill refill) {
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    if (store.read_schedule() != 0)
      abort();
    at_entry(*store.jobs().atHead).remove = 1;
    state.ResumeTiming();
    if (store.clean_AT() != 0)
      abort();
  }
}

void BM_CleanupOneDueAmongPending(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  Disk disk;
  Log log("", quiet());
  RealFileSystem fs;
  Store store(fs, log, disk.file("TAVO2.DAT"), disk.file("TAVO2.BAK"));
  time_cleanup(state, store, [&] { disk.write(pending, true); });
}
BENCHMARK(BM_CleanupOneDueAmongPending)->Arg(40000)->Unit(benchmark::kMillisecond);

// The same on files in memory: the clean-up's own work, without the disk's.
void BM_CleanupOneDueAmongPendingInMemory(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  Disk disk;
  disk.write(pending, true);
  std::string text;
  if (platform::read_whole_file(disk.file("TAVO2.DAT").c_str(), &text) != 0)
    abort();
  Log log("", quiet());
  VirtualFileSystem fs;
  Store store(fs, log, "/v/TAVO2.DAT", "/v/TAVO2.BAK");
  time_cleanup(state, store, [&] { fs.create("/v/TAVO2.DAT", text); });
}
BENCHMARK(BM_CleanupOneDueAmongPendingInMemory)->Arg(40000)->Unit(benchmark::kMillisecond);

// What the shutdown routine does: the clean-up, then freeing the lists.
void BM_ShutdownWithPending(benchmark::State& state) {
  const int pending = static_cast<int>(state.range(0));
  Disk disk;
  Log log("", quiet());
  RealFileSystem fs;
  Store store(fs, log, disk.file("TAVO2.DAT"), disk.file("TAVO2.BAK"));
  for (auto _ : state) {
    state.PauseTiming();
    disk.write(pending, false);
    if (store.read_schedule() != 0)
      abort();
    state.ResumeTiming();
    if (store.clean_AT() != 0)
      abort();
    store.free_memory();
  }
}
BENCHMARK(BM_ShutdownWithPending)->Arg(250000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo2

BENCHMARK_MAIN();
