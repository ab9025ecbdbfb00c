// A year's preview of a 1,000-entry schedule, every start written out as the
// program prints it, beside a plain line-reading loop over the same file (the
// floor of any program that reads it) and a scan of every minute of the same
// year with the daemon's own matching.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO2_BENCH=ON
//   ninja -C build/bench check_bench && build/bench/bench/check_bench
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "check/preview.h"
#include "check/schedule.h"
#include "daemon/match.h"
#include "daemon/nextmatch.h"

namespace tavo2::check {
namespace {

constexpr int kEntries = 1000;

// A mix of the entries people write: daily, on weekdays in office hours, hourly,
// monthly, weekly and every quarter of an hour; a few AT entries.
std::string make_schedule(const std::string& dir) {
  std::string path = dir + "/TAVO2.DAT";
  std::ofstream out(path);
  std::mt19937 rng(2026);
  auto r = [&](int n) { return static_cast<int>(rng() % n); };
  for (int i = 0; i < kEntries - 20; ++i) {
    const int kind = r(20);
    if (kind < 8) {
      out << r(60) << " " << r(24) << " * * *";
    } else if (kind < 12) {
      out << r(60) << " 8-18 * * 1-5";
    } else if (kind < 15) {
      out << r(60) << " * * * *";
    } else if (kind < 17) {
      out << r(60) << " " << r(24) << " " << 1 + r(28) << " * *";
    } else if (kind < 19) {
      out << r(60) << " " << r(24) << " * * " << r(7);
    } else {
      out << "0,15,30,45 * * * *";
    }
    out << " OS2 BG WIND /bin/true job" << i << "\n";
  }
  out << "@\n";
  for (int i = 0; i < 20; ++i) {
    out << "0" << 1 + r(9) << "." << 10 + r(18) << ".127 1" << r(10) << ":3" << r(10)
        << " os2 bg wind /bin/true at" << i << "\n";
  }
  return path;
}

class Fixture {
 public:
  Fixture() {
    char dir[] = "/tmp/tavo2-check-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
      abort();
    dir_ = dir;
    path_ = make_schedule(dir_);
    read(&schedule_);
  }
  ~Fixture() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  void read(Schedule* schedule) const {
    std::string error;
    if (!read_schedule_file(path_, schedule, &error))
      abort();
  }
  const Schedule& schedule() const { return schedule_; }

 private:
  std::string dir_, path_;
  Schedule schedule_;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

int32_t utc(int64_t) {
  return 0;
}

const int64_t kFrom = minute_number({2027, 1, 1, 0, 0}) * 60;
const int64_t kUntil = minute_number({2027, 12, 31, 23, 59}) * 60;

// The floor: the file's lines read one by one, and nothing done with them.
void BM_LineLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(fixture().path());
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
}

// Reading the file as tavo2-check does, before any preview.
void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state) {
    Schedule schedule;
    fixture().read(&schedule);
    benchmark::DoNotOptimize(schedule.entries.data());
  }
}

// Counts the starts of the year's preview in the zone that `offset` gives.
void preview_year(benchmark::State& state, const Zone::OffsetFn& offset) {
  std::size_t starts = 0;
  for (auto _ : state) {
    Zone zone(offset);
    PreviewRequest request;
    request.from = kFrom;
    request.until = kUntil;
    starts = 0;
    preview_each(fixture().schedule(), zone, request, [&](const Start& s) {
      benchmark::DoNotOptimize(s.instant);
      ++starts;
      return true;
    });
  }
  state.counters["starts"] = static_cast<double>(starts);
}

void BM_PreviewYear(benchmark::State& state) {
  preview_year(state, utc);
}
// The same, with every start written out as the program prints it.
void BM_PreviewYearPrinted(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Zone zone(utc);
    PreviewRequest request;
    request.from = kFrom;
    request.until = kUntil;
    std::string block;
    bytes = 0;
    preview_each(fixture().schedule(), zone, request, [&](const Start& s) {
      append_start(zone, s, &block);
      block.push_back('\n');
      if (block.size() >= 65536) {
        bytes += block.size();
        block.clear();
      }
      return true;
    });
    bytes += block.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same year in Europe/Berlin, two changes of the clock included.
void BM_PreviewYearBerlin(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  preview_year(state, platform::utc_offset);
  unsetenv("TZ");
}

// Every minute of the year against every periodic entry with is_due(): what a
// preview without the time lists' shortcuts costs, before any ordering.
void BM_ScanEveryMinuteYear(benchmark::State& state) {
  std::size_t due = 0;
  for (auto _ : state) {
    due = 0;
    for (int64_t k = kFrom / 60; k <= kUntil / 60; ++k) {
      const CivilMinute m = minute_at(k);
      const platform::DATETIME now = date_time_of(m);
      for (const Entry& e : fixture().schedule().entries) {
        if (!e.at && is_due(*e.proc, now))
          ++due;
      }
    }
    benchmark::DoNotOptimize(due);
  }
  state.counters["starts"] = static_cast<double>(due);
}

BENCHMARK(BM_LineLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewYearPrinted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewYearBerlin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanEveryMinuteYear)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tavo2::check

BENCHMARK_MAIN();
