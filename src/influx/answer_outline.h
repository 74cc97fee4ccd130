// An InfluxDB query answer read in one pass without building its document:
// where the parts that an evaluation reads stand in the text. Those are the
// first result's "error", "partial" and "series"; of each series its "tags"
// and the last row of its "values"; and the "columns" of the first series.
// Everything else (other results, earlier rows, names) is checked as JSON and
// passed over, so an answer of a million rows or series costs a few words per
// series beside its text instead of a document ten times its size.
//
// The daemon's answer_series reads every answer with it, on the worker
// threads and in the dry run. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace talmer {

/// One element of the first result's "series". Its views point into the
/// answer's text; an empty view is a member that is not there.
struct SeriesText {
  enum class Rows : std::uint8_t {
    absent,  ///< no "values"
    none,    ///< "values" is no array, or an empty one
    some,    ///< `last_row` is the text of the last element of "values"
  };
  bool is_object = false;  ///< only an object has members
  Rows rows = Rows::absent;
  std::string_view tags;      ///< the text of the "tags" value
  std::string_view last_row;  ///< for Rows::some
};

/// Where the parts of an answer stand in its text; an empty view is a part
/// that is not there. Of a repeated member the last one counts, as when the
/// whole document is built.
struct AnswerOutline {
  std::string_view answer;        ///< the whole value; its first character tells its kind
  std::string_view results;       ///< "results", when the answer is an object
  std::string_view first_result;  ///< the first element of "results", when that is an array
  /// Members of the first result, when that is an object.
  std::string_view error;
  std::string_view partial;
  std::string_view series;
  /// The elements of "series", when that is an array.
  std::vector<SeriesText> series_list;
  /// "columns" of the first element of "series", when that is an object.
  std::string_view first_columns;
};

/// Reads `text` as parse_json would, and throws what parse_json throws for
/// it (Json::parse_error for text that is not JSON or is nested deeper than
/// JSON_MAX_DEPTH levels, Json::out_of_range for a number beyond a double's
/// range). The views point into `text`, which must outlive them.
AnswerOutline outline_answer(std::string_view text);

}  // namespace talmer
