// What the workers' memory of the tracked objects costs: the resident bytes
// per object of a million objects with ids of about 20 bytes, as the sweep keeps
// them, and the time of its lookups.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "daemon/object_times.h"

namespace talmer {

namespace {

std::string object_id(int i) {
  return "web" + std::to_string(i % 1000) + ":/dev/sd" + std::to_string(i);
}

// The resident set, in bytes: what the memory target counts.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_SharedObjectTimesMillion(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    SharedObjectTimes times;
    for (int i = 0; i < objects; ++i) times.set_time(object_id(i), i, 1);
    const std::size_t after = resident_bytes();
    state.counters["bytes_per_object"] =
        static_cast<double>(after - before) / static_cast<double>(objects);
    benchmark::DoNotOptimize(times.find(object_id(objects / 2)));
  }
}
BENCHMARK(BM_SharedObjectTimesMillion)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SharedObjectTimesLookup(benchmark::State& state) {
  SharedObjectTimes times;
  constexpr int OBJECTS = 100'000;
  std::vector<std::string> ids;
  for (int i = 0; i < OBJECTS; ++i) ids.push_back(object_id(i));
  for (int i = 0; i < OBJECTS; ++i) times.set_time(ids[i], i, 1);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(times.find_and_mark(ids[i], 2));
    i = (i + 1) % OBJECTS;
  }
}
BENCHMARK(BM_SharedObjectTimesLookup);

}  // namespace

}  // namespace talmer
