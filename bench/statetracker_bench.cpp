// The sweep's read of one touch time from a stored record: a full decode of
// the record against the decoder that keeps only its checked members; and the
// same two over a batch of records read from a local redis-server started
// here. Also the whole record read both ways, as the batched tracking reads it.
#include <benchmark/benchmark.h>

#include "store/store_redis.h"
#include "support/redis_server.h"
#include "tracker/statetracker.h"

namespace talmer {

namespace {

// A record as the daemon writes it for an object in a warning state.
const std::string& record_text() {
  static const std::string text =
      TrackedObject{
          "web01:/var/lib/postgresql",
          1765870000.123456,
          1765875000.654321,
          1765876867.987654,
          "warning",
          Json{{"alert_hostname", "web01"},
               {"alert_object", "/var/lib/postgresql"},
               {"rc", 1},
               {"rc_text", "WARNING - disk usage 83.52% is above the limit of 80% (used)"}}}
          .to_json()
          .dump();
  return text;
}

void touch_time(benchmark::State& state, const Serializer& decoder) {
  const std::string& text = record_text();
  for (auto _ : state)
    benchmark::DoNotOptimize(TrackedObject::from_json(decoder.decode(text)).last_touched);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_TouchTimeFullDecode(benchmark::State& state) {
  touch_time(state, JsonSerializer());
}
BENCHMARK(BM_TouchTimeFullDecode);

void BM_TouchTimeHeadDecode(benchmark::State& state) {
  touch_time(state, RecordHeadDecoder());
}
BENCHMARK(BM_TouchTimeHeadDecode);

// The whole record, as the batched tracking needs it: a full decode and
// from_json, against the text decoded straight into a TrackedObject.
void BM_RecordFullDecode(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(TrackedObject::from_json(parse_json(text)));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordFullDecode);

void BM_RecordFromText(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(TrackedObject::from_text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordFromText);

void BM_RecordReader(benchmark::State& state) {
  const std::string& text = record_text();
  RecordReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordReader);

// The JSON parser alone, building nothing: the floor of any decoder on it.
void BM_RecordTextAccept(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) benchmark::DoNotOptimize(Json::accept(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordTextAccept);

constexpr int RECORDS = 1000;

// RECORDS records in a fresh store, read in one batch with `decoder` (the
// store's own when null).
void batch_of_touch_times(benchmark::State& state, const Serializer* decoder) {
  static RedisServer server(RedisServer::Options{});
  RedisStoreOptions o;
  o.host = server.host();
  o.port = server.port();
  o.prefix = "state";
  RedisStore store(o);
  std::vector<std::string> names;
  const Json record = Json::parse(record_text());
  for (int i = 0; i < RECORDS; ++i) {
    names.push_back("web" + std::to_string(i) + ":/var/lib/postgresql");
    store.set(names.back(), record);
  }
  for (auto _ : state)
    for (const auto& read : store.get_many(names, decoder))
      benchmark::DoNotOptimize(TrackedObject::from_json(read.value).last_touched);
  state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_Batch1000TouchTimesFullDecode(benchmark::State& state) {
  batch_of_touch_times(state, nullptr);
}
BENCHMARK(BM_Batch1000TouchTimesFullDecode);

void BM_Batch1000TouchTimesHeadDecode(benchmark::State& state) {
  static const RecordHeadDecoder decoder;
  batch_of_touch_times(state, &decoder);
}
BENCHMARK(BM_Batch1000TouchTimesHeadDecode);

}  // namespace

}  // namespace talmer
