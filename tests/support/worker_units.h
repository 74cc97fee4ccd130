// One worker's units, built over given stores as worker_thread builds them,
// for the tests that drive a RuleEvaluator with its watch and sweep.
#pragma once

#include "daemon/nodata_watch.h"
#include "daemon/rule_evaluator.h"
#include "daemon/run_context.h"
#include "daemon/state_sweep.h"
#include "store/store.h"
#include "tracker/statetracker.h"

namespace talmer {

// One worker's units over the given stores, as worker_thread builds them.
struct WorkerUnits {
  WorkerUnits(RunContext& config, Store& check, Store& state, StateTracker& tracker,
              Outbox* outbox = nullptr)
      : watch(config, state, tracker, outbox),
        sweep(config, state, tracker),
        evaluator(config, check, tracker, watch, sweep, outbox) {}
  NodataWatch watch;
  StateSweep sweep;
  RuleEvaluator evaluator;
};

}  // namespace talmer
