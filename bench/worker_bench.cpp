// The expiry sweep that every worker runs after every item, over N tracked
// objects in a real redis-server: the batched read the worker uses against
// one read per object.
#include <benchmark/benchmark.h>

#include <memory>

#include "daemon/state_sweep.h"
#include "store/store_redis.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "tracker/statetracker.h"

namespace talmer {

namespace {

struct Fixture {
  Fixture() : redis(RedisServer::Options{}) {
    RedisStoreOptions o;
    o.host = redis.host();
    o.port = redis.port();
    o.prefix = "state";
    state = std::make_unique<RedisStore>(o);
    RunContext::Options co;
    co.logger = log.logger();
    config = std::make_unique<RunContext>(co);
    tracker = std::make_unique<StateTracker>(StateTracker::Options{state.get(), config->clock});
    sweep = std::make_unique<StateSweep>(*config, *state, *tracker);
  }
  void fill(std::size_t n) {
    if (filled == n) return;
    redis.command({"FLUSHALL"});
    for (std::size_t i = 0; i < n; ++i)
      tracker->add("host" + std::to_string(i) + ":disk0", "normal");
    filled = n;
  }
  RedisServer redis;
  LogCapture log{false};
  std::unique_ptr<RedisStore> state;
  std::unique_ptr<RunContext> config;
  std::unique_ptr<StateTracker> tracker;
  std::unique_ptr<StateSweep> sweep;
  std::size_t filled = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SweepBatched(benchmark::State& st) {
  auto& f = fixture();
  f.fill(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) f.sweep->sweep();
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

// What the sweep costs with one existence test and one read per object.
void BM_SweepOneByOne(benchmark::State& st) {
  auto& f = fixture();
  f.fill(static_cast<std::size_t>(st.range(0)));
  for (auto _ : st) {
    for (const auto& id : f.state->keys()) {
      benchmark::DoNotOptimize(f.tracker->last_touched_duration(id) > STATE_EXPIRE_SECS);
    }
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}

BENCHMARK(BM_SweepBatched)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace talmer
