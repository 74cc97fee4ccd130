// Cost of filling a result message, which every evaluated series pays, and of
// the shortest round-trip float text behind it. Each fill_template benchmark
// has a Compiled twin that compiles its Template once and only fills it in the
// loop; fill_template compiles on every call.
#include <benchmark/benchmark.h>

#include "base/number_text.h"
#include "rule/evaluation.h"
#include "rule/template.h"
#include "support/evaluation_document.h"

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

void BM_FillMessageTemplateCompiled(benchmark::State& state) {
  const Json values = {{"name", "disk usage"}, {"host", "web01"},  {"obj", "disk0"},
                       {"measure", 93.2512},   {"critical", 90.0}, {"warning", 80}};
  const Template compiled("{obj} at {measure:.2f} (critical {critical})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(compiled.fill(values));
  }
}
BENCHMARK(BM_FillMessageTemplateCompiled);

// A series' message as the workers fill it: from its evaluation, with a
// rule's clear thresholds in force.
Evaluation sample_evaluation() {
  Evaluation ev;
  ev.name = "disk usage";
  ev.host = "web01.example.net";
  ev.obj = "/var/lib/postgresql";
  ev.measure = 93.2512;
  ev.critical = 90.0;
  ev.warning = 80.0;
  ev.critical_clear = 85.0;
  return ev;
}
constexpr const char* MESSAGE =
    "{obj} on {host} is {measure:.1f}% full (critical above {critical})";

void BM_FillMessageFromEvaluation(benchmark::State& state) {
  const Evaluation ev = sample_evaluation();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill_template(MESSAGE, EvaluationValues(ev)));
  }
}
BENCHMARK(BM_FillMessageFromEvaluation);

void BM_FillMessageFromEvaluationCompiled(benchmark::State& state) {
  const Evaluation ev = sample_evaluation();
  const Template compiled(MESSAGE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(compiled.fill(EvaluationValues(ev)));
  }
}
BENCHMARK(BM_FillMessageFromEvaluationCompiled);

// The same message from a document of the evaluation's fields built for
// each series, as the workers once filled it.
void BM_FillMessageFromDocument(benchmark::State& state) {
  const Evaluation ev = sample_evaluation();
  for (auto _ : state) {
    const Json values = evaluation_document(ev);
    benchmark::DoNotOptimize(fill_template(MESSAGE, values));
  }
}
BENCHMARK(BM_FillMessageFromDocument);

void BM_FillMessageFromDocumentCompiled(benchmark::State& state) {
  const Evaluation ev = sample_evaluation();
  const Template compiled(MESSAGE);
  for (auto _ : state) {
    const Json values = evaluation_document(ev);
    benchmark::DoNotOptimize(compiled.fill(values));
  }
}
BENCHMARK(BM_FillMessageFromDocumentCompiled);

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
