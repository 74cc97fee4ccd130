// The read-only steps of evaluating a query answer, shared by the workers
// (RuleEvaluator) and the dry run (talmer-rules test), so that both judge a
// series alike: every series prepared, the overrides of all of them read
// from the check store in one batch, and each series classified. Nothing is
// written and nothing logged. Any thread, with a check store of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/answer_series.h"
#include "rule/evaluation.h"
#include "store/store.h"

namespace talmer {

/// The series of one answer, classified.
struct ClassifiedAnswer {
  /// One per series, in answer order; a spoiled one says why in `error`.
  std::vector<SeriesEval> evals;
  /// The first series whose override read failed for another reason than
  /// the key itself (an override key of another type, or one that is not
  /// JSON, spoils its series alone): a worker's item ends there. The size of
  /// `evals` when there is none.
  std::size_t end = 0;
  std::string end_error;  ///< why the item ends at `end`
};

/// Prepares every series of `answer` for `rule`, reads the overrides of
/// those prepared in one batch from `check_store`, and classifies them.
/// Throws what the check store's batch read throws. `reader`: as for
/// prepare_series.
ClassifiedAnswer classify_answer(const Rule& rule, const AnswerSeries& answer, Store& check_store,
                                 JsonReader* reader = nullptr);

/// The objects the series name, in answer order: a spoiled series still
/// shows that its object sends data, when it names one.
std::vector<std::string> objects_named(const std::vector<SeriesEval>& evals);

}  // namespace talmer
