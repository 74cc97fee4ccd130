// A worker thread: the daemon starts a pool of them to drain the work queue.
// Each opens and owns its check store, state store, tracker and query client,
// and keeps its own no-data watch and state sweep; every item goes through
// its RuleEvaluator (rule_evaluator.h).
#pragma once

#include "daemon/run_context.h"

namespace talmer {

/// The body of one worker thread; returns when it sees CONFIG_FLAG_EXIT.
void worker_thread(RunContext& config);

}  // namespace talmer
