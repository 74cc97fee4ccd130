// Property of the reading of a query answer: answer_series, which outlines the
// text in one pass (outline_answer), gives for any bytes what building the
// whole document gives: the same error text, or the same value column, mark
// of a cut answer and series, each with the same kind, tags and last row.
//
// Input: the answer body, then optionally a NUL byte and the JSON of the
// rule's value column name ("last" when absent or not JSON).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "daemon/answer_series.h"
#include "fuzz_input.h"
#include "rule/evaluation.h"

namespace talmer::fuzzcheck {

/// One series as a line: its kind, its tags and its last row.
inline std::string series_line(bool is_object, const Json* tags, const char* rows,
                               const Json* last_row) {
  if (!is_object) return "not an object\n";
  return "tags " + (tags ? tags->dump() : std::string("none")) + " rows " + rows +
         (last_row ? " " + last_row->dump() : std::string()) + "\n";
}

/// What the whole document gives, in answer_series's words: the full parse
/// and the checks the daemon made on it before answers were outlined.
inline std::string document_reading(const std::string& body, const Json& value_name) {
  Json answer;
  try {
    answer = parse_json(body);
  } catch (const Json::parse_error& e) {
    return std::string("error: the answer is not JSON: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  if (!answer.is_object()) return "error: the answer is not a JSON object";
  if (!answer.contains("results")) return "error: the answer has no \"results\"";
  const Json& results = answer["results"];
  if (!results.is_array() || results.empty()) return "error: the answer has no results";
  const Json& first = results[0];
  if (first.is_object() && first.contains("error"))
    return "error: the query failed: " + first["error"].dump();
  std::string out = first.is_object() && first.value("partial", Json()) == true ? "partial" : "";
  if (!first.is_object() || !first.contains("series")) return out + " no series";
  const Json& series = first["series"];
  if (!series.is_array()) return "error: the answer's series is not an array";
  std::optional<std::size_t> column = res_get_column_num_by_name(answer, value_name);
  out += " column " + (column ? std::to_string(*column) : "none") + "\n";
  for (const Json& s : series) {
    const Json* tags = s.is_object() && s.contains("tags") ? &s["tags"] : nullptr;
    const Json* rows = s.is_object() && s.contains("values") ? &s["values"] : nullptr;
    const bool some = rows && rows->is_array() && !rows->empty();
    out += series_line(s.is_object(), tags,
                       !rows  ? "absent"
                       : some ? "some"
                              : "none",
                       some ? &rows->back() : nullptr);
  }
  return out;
}

/// The same from answer_series.
inline std::string outline_reading(const std::string& body, const Json& value_name) {
  const Rule rule = make_rule(Json{{"fields", {{"value", value_name}}}});
  AnswerSeries a;
  try {
    a = answer_series(rule, body);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()) != "the answer's first result has no series")
      return std::string("error: ") + e.what();
    // A query that matched nothing: an answer to a rule that watches for silence.
    a = answer_series(rule, body, true);
    if (!a.series.empty() || a.value_column) return "series in an answer without series";
    return std::string(a.partial ? "partial" : "") + " no series";
  }
  std::string out = a.partial ? "partial" : "";
  out += " column " + (a.value_column ? std::to_string(*a.value_column) : "none") + "\n";
  for (const SeriesText& s : a.series) {
    const std::string_view text = *a.text;
    for (std::string_view part : {s.tags, s.last_row}) {
      if (!part.empty() && (part.data() < text.data() || part.end() > text.end()))
        return "a series part lies outside the answer's text";
    }
    Json tags = s.tags.empty() ? Json() : parse_json(s.tags);
    Json last_row = s.rows == SeriesText::Rows::some ? parse_json(s.last_row) : Json();
    const char* rows = s.rows == SeriesText::Rows::absent ? "absent"
                       : s.rows == SeriesText::Rows::none ? "none"
                                                          : "some";
    out += series_line(s.is_object, s.tags.empty() ? nullptr : &tags, rows,
                       s.rows == SeriesText::Rows::some ? &last_row : nullptr);
  }
  return out;
}

inline std::string check_answer(std::string_view input) {
  std::vector<std::string_view> parts = split_at_nul(input);
  const std::string body(parts[0]);
  Json value_name = "last";
  if (parts.size() > 1) {
    try {
      value_name = parse_json(parts[1]);
    } catch (const std::exception&) {
    }
  }
  std::string want = document_reading(body, value_name);
  std::string got;
  try {
    got = outline_reading(body, value_name);
  } catch (const std::exception& e) {
    return std::string("reading the outline threw: ") + e.what();
  }
  if (got != want) return "the outline reads\n" + got + "\nthe whole document\n" + want;
  return {};
}

}  // namespace talmer::fuzzcheck
