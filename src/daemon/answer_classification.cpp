/*
 * Works in two passes around one batch read: the first measures each series and collects override
 * names, the second classifies with the overrides found. A failure of one series becomes that
 * series' error text, and the loop goes on.
 */
#include "daemon/answer_classification.h"

namespace talmer {

ClassifiedAnswer classify_answer(const Rule& rule, const AnswerSeries& answer, Store& check_store,
                                 JsonReader* reader) {
  ClassifiedAnswer out;
  std::vector<SeriesEval>& evals = out.evals;
  evals.resize(answer.series.size());
  std::vector<std::string> override_names;
  std::vector<std::size_t> override_of;  // series index of each override name
  for (std::size_t i = 0; i < evals.size(); ++i) {
    try {
      prepare_series(rule, answer.series[i], answer.value_column, evals[i], reader);
      override_names.push_back(override_name(evals[i].ev));
      // Reached only when nothing above threw, so both lists stay parallel: if series 1 of 0 to 2
      // is spoiled, override_of is {0, 2} and overrides[1] belongs to series 2.
      override_of.push_back(i);
    } catch (const std::exception& e) {
      evals[i].error = e.what();
    }
  }

  out.end = evals.size();
  std::vector<BatchRead> overrides = check_store.get_many(override_names);
  for (std::size_t k = 0; k < override_of.size(); ++k) {
    SeriesEval& s = evals[override_of[k]];
    if (overrides[k].error) {
      // override_of ascends, so once `end` is lowered no later failure passes this test.
      if (!overrides[k].unreadable && override_of[k] < out.end) {
        out.end = override_of[k];
        out.end_error = *overrides[k].error;
      }
      // Not classified without its override, which would pass for having none.
      s.error = *overrides[k].error;
      continue;
    }
    try {
      std::optional<Override> read = make_override(overrides[k].value, s.direction);
      classify_series(rule, read ? &*read : nullptr, s);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  }
  return out;
}

std::vector<std::string> objects_named(const std::vector<SeriesEval>& evals) {
  std::vector<std::string> out;
  for (const SeriesEval& s : evals) {
    if (!s.objid.empty()) out.push_back(s.objid);
  }
  return out;
}

}  // namespace talmer
