// Cost of filling a result message, which every evaluated series pays, and of
// the shortest round-trip float text behind it.
#include <benchmark/benchmark.h>

#include "base/number_text.h"
#include "daemon/template.h"

namespace talmer {

namespace {

void BM_FillMessageTemplate(benchmark::State& state) {
  const Json values = {{"name", "disk usage"}, {"host", "web01"},  {"obj", "disk0"},
                       {"measure", 93.2512},   {"critical", 90.0}, {"warning", 80}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill_template("{obj} at {measure:.2f} (critical {critical})", values));
  }
}
BENCHMARK(BM_FillMessageTemplate);

void BM_FloatRepr(benchmark::State& state) {
  const double values[] = {93.25, 0.1 + 0.2, 1e-7, 123456.789012, 1e300};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(float_repr(values[i++ % std::size(values)]));
  }
}
BENCHMARK(BM_FloatRepr);

}  // namespace

}  // namespace talmer
