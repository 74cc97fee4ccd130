// The dry run of talmer-rules (its `test` command): one evaluation of one
// rule as a worker runs it, writing nothing anywhere. The series are prepared
// and classified by the worker's own steps (answer_classification.h), the
// objects' records are read from the state store without a write, and the
// silent objects are found by reading the records' heads as the no-data
// watch does (NodataWatch::read_heads).
//
// Runs on the calling thread; nothing here logs: the findings are printed.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "store/store.h"

namespace talmer {

/// One evaluation of one rule as a worker runs it, writing nothing: the
/// query through `run_query`, each series classified (overrides from the
/// check store), the tracked state read from the state store and the alert
/// decided at `now`. One line per series; for a rule with nodata_secs (an
/// empty answer is then an answer), one more per object the worker would
/// mark silent, found by listing the state store. Returns 0 when the query
/// ran, 1 when the rule or the query failed (the daemon's own text for it).
/// Throws StoreUnusable (store_unusable.h) for a store that fails.
int test_command(Store& check_store, Store& state_store, const std::string& name,
                 const std::function<std::string(const std::string&)>& run_query, double now,
                 std::ostream& out);

}  // namespace talmer
