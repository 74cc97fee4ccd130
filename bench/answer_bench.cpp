// Reading a large query answer: building its whole document (parse_json, as
// answers were read before) against outlining it (answer_series), for two
// answers of about 27 MB: one series of 900,000 rows, and 100,000 series of
// three rows each. Besides the time, each benchmark reports the heap the
// reading holds at its peak beyond the text itself, per byte of text
// ("peak_per_text_byte"): every allocation of this program is counted.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json.h"
#include "daemon/answer_series.h"
#include "rule/evaluation.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t now = live_bytes += malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return counted(std::malloc(n ? n : 1));
}
void* operator new[](std::size_t n) {
  return counted(std::malloc(n ? n : 1));
}
// The replaced operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p) live_bytes -= malloc_usable_size(p);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace talmer {

namespace {

// One series of `rows` rows as InfluxDB writes it, numbered `n`.
void append_series(std::string& out, std::size_t n, std::size_t rows) {
  out += R"({"name":"disk_used_percent","tags":{"host":"web)" + std::to_string(n % 100) +
         R"(.example.com","device":"/srv/volumes/data-)" + std::to_string(n) +
         R"(","region":"eu-west-1"},"columns":["time","last"],"values":[)";
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) out += ',';
    out += R"(["2026-01-01T00:)" + std::to_string(10 + r % 50) + ":00Z\"," +
           std::to_string(50 + (n + r) % 50) + "." + std::to_string(r % 10) + "]";
  }
  out += "]}";
}

std::string answer_text(std::size_t series, std::size_t rows) {
  std::string out = R"({"results":[{"statement_id":0,"series":[)";
  for (std::size_t n = 0; n < series; ++n) {
    if (n) out += ',';
    append_series(out, n, rows);
  }
  return out + "]}]}";
}

const std::string& answer_of(benchmark::State& state) {
  static const std::string many_rows = answer_text(1, 900'000);
  static const std::string many_series = answer_text(100'000, 3);
  return state.range(0) == 0 ? many_rows : many_series;
}

// Runs `read` on a copy of the answer each iteration; the copy is made before
// the peak is taken.
template <class Read>
void read_answer(benchmark::State& state, Read read) {
  const std::string& text = answer_of(state);
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = text;
    const std::size_t before = live_bytes.load();
    peak_bytes = before;
    state.ResumeTiming();
    read(std::move(body));
    peak = std::max(peak, peak_bytes.load() - before);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_per_text_byte"] =
      static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_AnswerDocument(benchmark::State& state) {
  read_answer(state, [](std::string body) {
    Json answer = parse_json(body);
    benchmark::DoNotOptimize(answer["results"][0]["series"].size());
  });
}
BENCHMARK(BM_AnswerDocument)->Arg(0)->Arg(1)->ArgName("many_series")->Unit(benchmark::kMillisecond);

void BM_AnswerOutline(benchmark::State& state) {
  read_answer(state, [](std::string body) {
    static const Rule rule = make_rule(Json{{"fields", {{"value", "last"}}}});
    AnswerSeries a = answer_series(rule, std::move(body));
    benchmark::DoNotOptimize(a.series.size());
  });
}
BENCHMARK(BM_AnswerOutline)->Arg(0)->Arg(1)->ArgName("many_series")->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace talmer
