// Reading a query answer for a rule: the item's series taken out of the
// answer's text in one pass (outline_answer) without building its document,
// and each series named and measured up to its override lookup. The workers
// read every answer so, and talmer-rules its dry run's and its checks'
// samples. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "influx/answer_outline.h"
#include "rule/evaluation.h"
#include "rule/rule.h"

namespace talmer {

/// Index of the first column of the first series of the first result equal to
/// `name`; nullopt when there is none, or `data` or `name` is empty or null.
std::optional<std::size_t> res_get_column_num_by_name(const Json& data, const Json& name);

/// The series of a query answer, and the index of the rule's value column
/// (nullopt when the answer has no such column: every series is then spoiled).
/// The series point into the answer's text, which the value keeps.
struct AnswerSeries {
  std::vector<SeriesText> series;
  std::optional<std::size_t> value_column;
  /// InfluxDB cut the answer at a row or series limit ("partial": true): the
  /// series present are whole, but absent objects may only have been cut off.
  bool partial = false;
  std::shared_ptr<const std::string> text;
};
/// Reads the answer `body` in one pass (outline_answer) without building its
/// document. Throws when the answer spoils the whole item: not JSON, no
/// results, an "error", no series (a query that matched nothing) unless
/// `empty_is_answer` (then it has none), or a rule without fields.
AnswerSeries answer_series(const Rule& rule, std::string body, bool empty_is_answer = false);

/// The tags of a series as a log line names them: null when it has none.
Json tags_of(const SeriesText& series);

/// The evaluation of one series up to the override lookup: object, measure,
/// the rule's thresholds and direction. Throws when the series is spoiled,
/// as every series is when the answer has no value column; the object is
/// named first, so a spoiled series still names it when it can. The series'
/// texts are read by `reader` when given (a worker's own), else by parse_json.
void prepare_series(const Rule& rule, const SeriesText& series,
                    std::optional<std::size_t> value_column, SeriesEval& s,
                    JsonReader* reader = nullptr);

}  // namespace talmer
