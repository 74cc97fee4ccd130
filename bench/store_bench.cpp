// Round trips of RedisStore against a local redis-server started here, and a
// batch of 100 GETs sent one by one against the same batch pipelined.
#include <benchmark/benchmark.h>

#include "base/errors.h"
#include "store/store_redis.h"
#include "support/redis_server.h"

namespace talmer {

namespace {

// The static server starts on the first call and serves every later one, so keys written by one
// benchmark are still there for the next; each call opens its own store on it.
RedisStore make_store() {
  static RedisServer server(RedisServer::Options{});
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  o.prefix = "state";
  return RedisStore(o);
}

const Json& record() {
  // Parsed once, so the timed loops don't pay for reading this text.
  static const Json r = Json::parse(R"({"id": "h1:cpu", "track_start": 1700000000.123456,
    "last_change": 1700000001.5, "last_touched": 1700000002.25, "state": "warning",
    "data": {"value": 83.5, "warning": 80, "critical": 90, "host": "h1", "object": "cpu"}})");
  return r;
}

void BM_StoreSet(benchmark::State& state) {
  auto store = make_store();
  for (auto _ : state) store.set("h1:cpu", record());
}
BENCHMARK(BM_StoreSet);

void BM_StoreGet(benchmark::State& state) {
  auto store = make_store();
  // Written before the loop so that each timed read finds a record.
  store.set("h1:cpu", record());
  for (auto _ : state) benchmark::DoNotOptimize(store.get("h1:cpu"));
}
BENCHMARK(BM_StoreGet);

constexpr int BATCH = 100;

// Writes h0:cpu to h99:cpu; both batch benchmarks must build these same names to find the records.
void fill(RedisStore& store) {
  for (int i = 0; i < BATCH; ++i) store.set("h" + std::to_string(i) + ":cpu", record());
}

void BM_Get100OneByOne(benchmark::State& state) {
  auto store = make_store();
  fill(store);
  for (auto _ : state)
    for (int i = 0; i < BATCH; ++i)
      benchmark::DoNotOptimize(store.get("h" + std::to_string(i) + ":cpu"));
  // Counts single GETs, so 10 iterations report 1000 items, on the same scale as the pipelined
  // run.
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_Get100OneByOne);

void BM_Get100Pipelined(benchmark::State& state) {
  auto store = make_store();
  fill(store);
  auto serializer = default_serializer();
  std::vector<std::vector<std::string>> batch;
  // These raw commands bypass the store's own get, so the key comes from its layout and each reply
  // is decoded by hand below. They are built once, outside the timing, whereas the one-by-one loop
  // builds its names as it runs.
  for (int i = 0; i < BATCH; ++i)
    batch.push_back({"GET", store.layout().key("h" + std::to_string(i) + ":cpu")});
  for (auto _ : state)
    for (const auto& reply : store.connection().pipeline(batch))
      benchmark::DoNotOptimize(serializer->decode(reply.str));
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_Get100Pipelined);

}  // namespace

}  // namespace talmer
