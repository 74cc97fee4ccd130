/*
 * Turns an answer's text into series, and a series into a measured value. answer_series makes the
 * checks that concern the whole answer and finds the value column; prepare_series then takes one
 * series with that index and fills its SeriesEval, throwing for that series alone. Only small
 * pieces are parsed here: the error, the columns, the tags and the last row.
 */
#include "daemon/answer_series.h"

#include "base/errors.h"

namespace talmer {

namespace {

// A failure that spoils the whole item.
struct ItemError : Error {
  using Error::Error;
};

// Index of the first of `columns` equal to `name`; nullopt when there is
// none, `columns` is no array, or `name` is null or empty text.
std::optional<std::size_t> column_index(const Json& columns, const Json& name) {
  if (name.is_null() || (name.is_string() && name.empty()) || !columns.is_array())
    return std::nullopt;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> res_get_column_num_by_name(const Json& data, const Json& name) {
  if (data.is_null() || data.empty()) return std::nullopt;
  const Json* columns = nullptr;
  try {
    // at() throws on a missing key, an index out of range or a value of the wrong type, so an
    // answer of another shape ends as nullopt.
    columns = &data.at("results").at(0).at("series").at(0).at("columns");
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return column_index(*columns, name);
}

AnswerSeries answer_series(const Rule& rule, std::string body, bool empty_is_answer) {
  AnswerSeries out;
  // On the heap before it is outlined, because the series point into this very string: moving
  // `out` then moves only the pointer, while a short string held by value would take its
  // characters along and leave them dangling.
  out.text = std::make_shared<const std::string>(std::move(body));
  AnswerOutline answer;
  try {
    answer = outline_answer(*out.text);
  } catch (const Json::parse_error& e) {
    throw ItemError(std::string("the answer is not JSON: ") + e.what());
  }
  // The first check that fails gives the message: a rule's fault shows only after the text could
  // be outlined, a query error only when there is a first result.
  if (rule.fields_fault) throw ItemError(*rule.fields_fault);
  if (!answer.answer.starts_with('{')) throw ItemError("the answer is not a JSON object");
  if (answer.results.empty()) throw ItemError("the answer has no \"results\"");
  if (answer.first_result.empty()) throw ItemError("the answer has no results");
  if (!answer.error.empty())
    throw ItemError("the query failed: " + parse_json(answer.error).dump());
  out.partial = answer.partial == "true";
  if (answer.series.empty()) {
    // A query that matched nothing: no series, nothing to evaluate.
    if (!empty_is_answer) throw ItemError("the answer's first result has no series");
    return out;
  }
  if (!answer.series.starts_with('[')) throw ItemError("the answer's series is not an array");
  const Json& value = rule.value_column.get();
  // Only the first series' columns are searched; the index found serves every series.
  if (!answer.first_columns.empty())
    out.value_column = column_index(parse_json(answer.first_columns), value);
  out.series = std::move(answer.series_list);
  return out;
}

Json tags_of(const SeriesText& series) {
  return series.is_object && !series.tags.empty() ? parse_json(series.tags) : Json();
}

// The evaluation of one series up to the override lookup: nothing here
// touches a store.
void prepare_series(const Rule& rule, const SeriesText& series,
                    std::optional<std::size_t> value_column, SeriesEval& s, JsonReader* reader) {
  auto read = [reader](std::string_view text) {
    return reader ? reader->read(text) : parse_json(text);
  };
  auto no_value_column = [&] {
    return Error("the value column " + rule.value_column.get().dump() + " is not in the answer");
  };
  Evaluation& ev = s.ev;
  // Name and host are set before the series is looked at, so a series spoiled by its tags still
  // carries them; its objid stays empty.
  try {
    ev.name = rule.name.get();
    ev.host = rule.host.get();
    if (!series.is_object) throw ItemError("the series is not a JSON object");
    if (series.tags.empty()) throw ItemError("the series has no \"tags\"");
    const Json tags = read(series.tags);
    ev.obj = rule.objectname.get()->fill(tags);
  } catch (const std::exception&) {
    if (!value_column) throw no_value_column();  // the error this series has always given
    throw;
  }
  s.objid = ev.host + ":" + ev.obj;
  if (!value_column) throw no_value_column();
  if (series.rows == SeriesText::Rows::absent) throw ItemError("the series has no \"values\"");
  if (series.rows == SeriesText::Rows::none) throw Error("the series has no values");
  const Json last = read(series.last_row);
  // The index comes from the first series' columns, so this row may be too short: index 2 needs
  // three cells, and operator[] on a const array checks no bounds.
  if (!last.is_array() || *value_column >= last.size()) throw Error("the last row has no value");
  ev.measure = read_number(last[*value_column], "the value");
  ev.critical = rule.critical.get();
  ev.warning = rule.warning.get();
  // classify_answer hands this to make_override, which it calls only for series that got this far.
  s.direction = rule.direction.get();
}

}  // namespace talmer
