// The evaluation of one work item by a worker, from the query to the queued
// results: the rule's query filled and run against InfluxDB, every series of
// the answer classified (answer_classification.h) and tracked in the state
// store in a few batches, the log lines, alerts and results of the series in
// answer order; then, for a whole answer, the no-data watch, and the state
// sweep. It tells the sweep and the watch what it wrote, so that they need
// not read it back.
//
// One RuleEvaluator belongs to one worker thread, which builds it with the
// thread's check store, tracker, no-data watch and sweep (worker_thread).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/alert_decision.h"
#include "daemon/answer_classification.h"
#include "daemon/answer_series.h"
#include "daemon/nodata_watch.h"
#include "daemon/run_context.h"
#include "daemon/self_metrics.h"
#include "daemon/state_sweep.h"
#include "rule/evaluation.h"
#include "rule/silences.h"
#include "store/store.h"
#include "tracker/statetracker.h"

namespace talmer {

/// Runs a filled query and gives the answer body; throws on failure.
using QueryRunner = std::function<std::string(const std::string& query)>;

class RuleEvaluator {
 public:
  /// `outbox` is the worker's connection to the durable outbox, null while
  /// the outbox is off.
  RuleEvaluator(RunContext& config, Store& check_store, StateTracker& tracker, NodataWatch& watch,
                StateSweep& sweep, Outbox* outbox = nullptr);

  /// Evaluates one item: query, every series, the no-data watch, then the
  /// sweep (only after an item whose answer was processed to the end).
  /// Failures are logged; nothing is thrown. `run_query` is null while no
  /// query client could be built, and then `make_runner` is asked for one.
  void process(const std::shared_ptr<const WorkItem>& item, QueryRunner& run_query,
               const std::function<QueryRunner()>& make_runner);

 private:
  /// What became of a series once tracked.
  struct Outcome {
    StateTracker::Observed observed;
    AlertVerdict verdict;
    /// With the outbox on: the alert, made and put in the outbox before the
    /// record was written.
    std::optional<CheckResult> alert;
    std::shared_ptr<const OutboxEntry> entry;
  };
  /// The alerts of a batch made before its records are written, per
  /// observation.
  struct EarlyAlerts {
    std::vector<std::optional<CheckResult>> alerts;
    std::vector<std::shared_ptr<OutboxEntry>> entries;
    std::vector<std::string> superseded;    ///< entries of a decision made again
    std::vector<const SeriesEval*> series;  ///< the series of each observation
  };
  /// Per series; nullopt for one not tracked.
  using Outcomes = std::vector<std::optional<Outcome>>;

  const Rule* prepare(const WorkItem& item);
  bool make_query_runner(QueryRunner& run_query, const std::function<QueryRunner()>& make_runner);
  std::optional<std::string> run(const QueryRunner& run_query, const std::string& query);
  bool walk_answer(const std::shared_ptr<const WorkItem>& item, std::string body,
                   std::vector<std::string>& present, bool& partial);
  bool evaluate_answer(const std::shared_ptr<const WorkItem>& item, const AnswerSeries& answer,
                       std::vector<std::string>& present);
  Outcomes track(const std::shared_ptr<const WorkItem>& item, const ClassifiedAnswer& classified,
                 bool watching);
  bool report(const std::shared_ptr<const WorkItem>& item,
              const std::vector<SeriesText>& all_series, ClassifiedAnswer& classified,
              const Outcomes& outcomes);
  void report_series(const std::shared_ptr<const WorkItem>& item, SeriesEval& s,
                     const Outcome& outcome);
  std::string flapping_text(const std::shared_ptr<const WorkItem>& item, const SeriesEval& s,
                            double percent);
  /// The result an alert of `s` carries, as `v` decided it.
  CheckResult alert_result(const std::shared_ptr<const WorkItem>& item, const SeriesEval& s,
                           const AlertVerdict& v);
  /// Makes the alerts of the observations `indices` and puts their events in
  /// the outbox, in one round trip; throws when that fails.
  void put_in_outbox(const std::shared_ptr<const WorkItem>& item,
                     const std::vector<std::size_t>& indices,
                     const std::vector<AlertVerdict>& verdicts, EarlyAlerts& early);
  /// Takes back the entries of alerts whose records were not written.
  void take_back(const std::shared_ptr<const WorkItem>& item, std::vector<std::string> ids);

  /// Queues what report_series set aside, in one put per queue.
  void queue_reported();

  RunContext& config_;
  ItemFigures figures_;  ///< of the item being processed
  /// The alerts and results of the item's series being reported, queued
  /// together once the item's series are reported, whatever ends the report.
  std::vector<ResultPair> reported_alerts_;
  std::vector<ResultPair> reported_results_;
  JsonReader reader_;  ///< of the answers' series
  const SilenceList no_silences_;
  Store& check_store_;
  StateTracker& tracker_;
  NodataWatch& watch_;
  StateSweep& sweep_;
  Outbox* outbox_;
};

}  // namespace talmer
