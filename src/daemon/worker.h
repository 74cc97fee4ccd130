// The rule evaluation worker. A pool of worker threads drains the work queue:
// for one rule a worker fills the query template, runs the query against
// InfluxDB, classifies the last value of every series of the answer, tracks
// each object's state, decides on alerts, feeds the alert and metric queues,
// and after every item sweeps objects untouched for an hour out of the state
// store. Each worker owns its stores, tracker and query client.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json.h"
#include "daemon/evaluation.h"
#include "daemon/run_context.h"
#include "daemon/self_metrics.h"
#include "store/store.h"
#include "tracker/statetracker.h"

namespace talmer {

/// Seconds without a touch after which the sweep removes an object.
inline constexpr double STATE_EXPIRE_SECS = 3600;
/// The sweep reads the records of this many objects at a time.
inline constexpr std::size_t SWEEP_READ_BATCH = 1000;
/// A key under the state prefix that holds no tracked-object record is
/// reported by a worker at most once in this many seconds.
inline constexpr double FOREIGN_WARN_SECS = 3600;

/// A worker lists the state store again to find the objects of the rules
/// that watch for silence at most this often (and only once what it knows is
/// older than a rule's nodata_secs).
inline constexpr double NODATA_RELIST_SECS = 60;

/// Runs a filled query and gives the answer body; throws on failure.
using QueryRunner = std::function<std::string(const std::string& query)>;

/// The work of one worker on one item, with the worker's own resources.
class RuleEvaluator {
 public:
  RuleEvaluator(RunContext& config, Store& check_store, Store& state_store, StateTracker& tracker);

  /// Evaluates one item: query, every series, then the sweep. Failures are
  /// logged; nothing is thrown. `run_query` is null while no query client
  /// could be built, and then `make_runner` is asked for one.
  void process(const std::shared_ptr<const WorkItem>& item, QueryRunner& run_query,
               const std::function<QueryRunner()>& make_runner);

  /// Removes objects untouched for more than STATE_EXPIRE_SECS, reading only
  /// those that may be due by the touch times it read or wrote before, and
  /// listing the store only once one of them may be due. A key that holds no
  /// tracked-object record is somebody else's: it is left alone and reported
  /// (see FOREIGN_WARN_SECS).
  void sweep();

  /// For tests: called with the object id between the read of a silent
  /// object's record and the conditional write that marks it.
  std::function<void(const std::string& objid)> before_mark;

 private:
  bool evaluate_answer(const std::shared_ptr<const WorkItem>& item, const Json& all_series,
                       std::optional<std::size_t> value_column,
                       const std::optional<NodataRule>& nodata, std::vector<std::string>& present);
  void check_silence(const std::shared_ptr<const WorkItem>& item, const NodataRule& nodata,
                     const std::vector<std::string>& present);
  bool relist_watched();

  bool expire_due(const std::vector<std::string>& due, double now, bool& settled);
  void skip_foreign(const std::string& objid);
  void forget_old_skips();

  RunContext& config_;
  ItemFigures figures_;  ///< of the item being processed
  Store& check_store_;
  Store& state_store_;
  StateTracker& tracker_;
  /// Keys reported by skip_foreign, with the time of the last report.
  std::unordered_map<std::string, double> skipped_;
  /// Touch times the last sweeps read or this worker's evaluations wrote, by
  /// object id: a lower bound of each object's touch time, so objects not due
  /// yet need no read.
  struct Touch {
    double time = 0;
    std::uint64_t listed = 0;  ///< the last sweep that listed the object
  };
  std::unordered_map<std::string, Touch> touch_times_;
  std::uint64_t sweeps_ = 0;
  /// Before this time no object can be due, and a sweep need not list.
  double next_due_ = -std::numeric_limits<double>::infinity();

  /// The objects of each rule that watches for silence, by rule name and
  /// object id, as last read or written: a lower bound of each touch time,
  /// and whether the object was marked silent. Every record read at the last
  /// listing is here, and a record written since by anyone else was touched
  /// after that listing began: so while the listing is younger than a rule's
  /// nodata_secs, no object outside this map can be silent for that rule.
  struct Watched {
    double touched = 0;
    bool silent = false;
  };
  std::unordered_map<std::string, std::unordered_map<std::string, Watched>> watched_;
  double watched_listed_at_ = -std::numeric_limits<double>::infinity();
};

/// The body of one worker thread; returns when it sees CONFIG_FLAG_EXIT.
void worker_thread(RunContext& config);

}  // namespace talmer
