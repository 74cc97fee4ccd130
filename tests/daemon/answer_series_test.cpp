// Reading a query answer for a rule: the value column, what spoils the whole
// item, and each series named and measured.
#include "daemon/answer_series.h"

#include <gtest/gtest.h>

#include "support/evaluation_fixture.h"

namespace talmer {

// The lookup is exact and case-sensitive. An empty or null name, a null document or a result
// without series gives no index instead of throwing.
TEST(ColumnIndex, FirstSeriesOfFirstResult) {
  // The helper's columns are time and last, in that order, hence the indexes 0 and 1 below.
  Json data = Json::parse(answer({{"sda", 1}}));
  EXPECT_EQ(res_get_column_num_by_name(data, "last"), 1u);
  EXPECT_EQ(res_get_column_num_by_name(data, "time"), 0u);
  EXPECT_EQ(res_get_column_num_by_name(data, "Last"), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(data, ""), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(data, nullptr), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(Json(), "last"), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(Json::parse(R"({"results":[{}]})"), "last"), std::nullopt);
}

namespace {

// What an evaluation makes of an answer: its error, or per series the object
// and measure (or why the series is spoiled), the value column and the mark
// of a cut answer, as one line each.
std::string walk(const std::string& body, const Json& record = rule_record(),
                 bool empty_is_answer = false) {
  // Built outside the try block, so a rule that cannot be made fails the test instead of showing
  // up as an answer's error line.
  const Rule rule = make_rule(record);
  std::string out;
  // Two levels of catching mirror the two kinds of failure: the outer one turns a spoiled item
  // into a single error line, the inner one lets the walk go on after a spoiled series.
  try {
    AnswerSeries a = answer_series(rule, body, empty_is_answer);
    out += "column " + (a.value_column ? std::to_string(*a.value_column) : "none") +
           (a.partial ? " partial" : "") + "\n";
    for (std::size_t i = 0; i < a.series.size(); ++i) {
      // Declared outside the inner try so that its object id is still readable after a throw. A
      // series spoiled after it was named prints as "spoiled web01:b", one spoiled earlier prints
      // an empty name.
      SeriesEval s;
      try {
        prepare_series(rule, a.series[i], a.value_column, s);
        // Dumping the measure as JSON shows its type: the string "90" becomes the number 90.0.
        out += s.objid + " " + Json(s.ev.measure).dump() + "\n";
      } catch (const std::exception& e) {
        out += "spoiled " + s.objid + ": " + e.what() + "\n";
      }
    }
  } catch (const std::exception& e) {
    out += std::string("error: ") + e.what() + "\n";
  }
  return out;
}

}  // namespace

// Each body must end in exactly one error line, with no column line before it. The cases run from
// unparsable text, through a wrong top level and missing results, to a first result that failed or
// has no usable series. The nested case opens 65 brackets, one more than the 64 levels allowed,
// and is refused at byte 65.
TEST(AnswerSeries, RefusesWhatSpoilsTheWholeItem) {
  struct Case {
    std::string body;
    // The full text after "error: ", compared exactly, so a change in the JSON library's wording
    // or positions shows up here too.
    std::string error;
  } cases[] = {
      {"<html>",
       "the answer is not JSON: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal; last read: '<'"},
      {R"({"results":[{"series":[]}]} x)",
       "the answer is not JSON: [json.exception.parse_error.101] parse error at line 1, column 29: "
       "syntax error while parsing value - invalid literal; last read: '\"series\":[]}]} x'; "
       "expected end of input"},
      {R"({"results":[{"series":[{"values":[[1,2],)",
       "the answer is not JSON: [json.exception.parse_error.101] parse error at line 1, column 41: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"[" + std::string(64, '[') + std::string(65, ']'),
       "the answer is not JSON: [json.exception.parse_error.101] parse error at byte 65: JSON "
       "nested deeper than 64 levels"},
      {"",
       "the answer is not JSON: [json.exception.parse_error.101] parse error at line 1, column "
       "1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {R"({"results":[{"series":[{"values":[[1e999]]}]}]})",
       "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"[]", "the answer is not a JSON object"},
      {"null", "the answer is not a JSON object"},
      {R"({"Results":[]})", "the answer has no \"results\""},
      {R"({"results":[]})", "the answer has no results"},
      {R"({"results":{"0":{}}})", "the answer has no results"},
      {R"({"results":[{"statement_id":0,"error":{"text":"bad", "at":[1,2.50]}}]})",
       "the query failed: {\"text\":\"bad\",\"at\":[1,2.5]}"},
      {R"({"results":[{"statement_id":0}]})", "the answer's first result has no series"},
      {R"({"results":[7,{"series":[]}]})", "the answer's first result has no series"},
      {R"({"results":[{"series":{"0":[]}}]})", "the answer's series is not an array"},
      {R"({"results":[{"series":null}]})", "the answer's series is not an array"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.body), "error: " + c.error + "\n") << c.body;

  // A rule without fields shows the order of the checks: a body that is not JSON is reported
  // first, and the missing fields only once the answer itself can be read.
  Json no_fields = rule_record();
  no_fields.erase("fields");
  // Thirty characters cover the prefix up to "JSON:", leaving out the parser's details already
  // checked above.
  EXPECT_EQ(walk("<html>", no_fields).substr(0, 30), "error: the answer is not JSON:");
  EXPECT_EQ(walk(answer({{"sda", 1}}), no_fields), "error: the rule has no \"fields\"\n");
  // With empty answers allowed, a first result without series is no error but an answer with no
  // column and no series.
  EXPECT_EQ(walk(R"({"results":[{}]})", rule_record(), true), "column none\n");
}

// Only the last row counts: rows with 1 and then 2 measure 2.0. If that row is unusable the series
// is spoiled, with no fallback to an earlier row, as with [[1],2]. A partial mark counts only as
// the JSON value true, not as the string "true".
TEST(AnswerSeries, KeepsTheFirstResultAndTheLastRowOfEachSeries) {
  struct Case {
    std::string body;
    // The expected lines follow the order of the series in the answer. Where the first series puts
    // the value at index 0, the second is read at 0 as well, so its row [2,3] gives 2.0 although
    // its own columns place the value at index 1.
    std::string walked;
  } cases[] = {
      {answer({{"sda", 81.5}, {"sdb", "90"}}), "column 1\nweb01:sda 81.5\nweb01:sdb 90.0\n"},
      // Later results, and members no evaluation reads, are passed over.
      {"\xEF\xBB\xBF"
       R"( {"x":[{"results":1}],"results":[{"series":[{"columns":["time","last"],
        "tags":{"device":"sda"},"values":[["t",1],["t",2]],"name":"disk"}],"partial":true,
        "statement_id":0},{"error":"later"}],"y":{}} )",
       "column 1 partial\nweb01:sda 2.0\n"},
      // The value column comes from the first series alone.
      {R"({"results":[{"series":[{"tags":{"device":"a"},"columns":["last"],"values":[[1]]},
        {"tags":{"device":"b"},"columns":["time","last"],"values":[[2,3]]}]}]})",
       "column 0\nweb01:a 1.0\nweb01:b 2.0\n"},
      {R"({"results":[{"series":[{"tags":{"device":"a"},"columns":["time"],"values":[[1]]}]}]})",
       "column none\nspoiled web01:a: the value column \"last\" is not in the answer\n"},
      {R"({"results":[{"series":[]}]})", "column none\n"},
      {R"({"results":[{"partial":"true","series":[]}]})", "column none\n"},
      // A repeated member: the last one counts, as when the whole document is built.
      {R"({"results":[{"series":[{"tags":{"device":"a"},"columns":["last"],"values":[[1]],
        "values":[[2],[3]],"tags":{"device":"b"}}]}],
        "results":[{"series":[{"tags":{"device":"c"},"columns":["last"],"values":[[4]]}],
        "series":[{"tags":{"device":"d"},"columns":["x","last"],"values":[[0,5]]}]}]})",
       "column 1\nweb01:d 5.0\n"},
      // Series spoiled one by one.
      {R"({"results":[{"series":[{"tags":{"device":"a"},"columns":["last"],"values":[[1]]},
        [],{"columns":[]},{"tags":{"device":"b"}},{"tags":{"device":"c"},"values":[]},
        {"tags":{"device":"d"},"values":{"0":[1]}},{"tags":{"device":"e"},"values":[[1],2]},
        {"tags":{"device":"f"},"values":[[1],[]]},{"tags":{"device":"g"},"values":[["x"]]},
        {"tags":{"device":"h"},"values":[[{"v":[1, 2.0]}]]},{"tags":"i","values":[[1]]}]}]})",
       "column 0\nweb01:a 1.0\n"
       "spoiled : the series is not a JSON object\n"
       "spoiled : the series has no \"tags\"\n"
       "spoiled web01:b: the series has no \"values\"\n"
       "spoiled web01:c: the series has no values\n"
       "spoiled web01:d: the series has no values\n"
       "spoiled web01:e: the last row has no value\n"
       "spoiled web01:f: the last row has no value\n"
       "spoiled web01:g: the value is not a number: \"x\"\n"
       "spoiled web01:h: the value is not a number: {\"v\":[1,2.0]}\n"
       "spoiled : Missing key 'device' for the template\n"},
  };
  // In the last case one good series stands beside ten spoiled ones, so the comparison also proves
  // that a spoiled series neither stops the walk nor changes its neighbours.
  for (const auto& c : cases) EXPECT_EQ(walk(c.body), c.walked) << c.body;
}

}  // namespace talmer
