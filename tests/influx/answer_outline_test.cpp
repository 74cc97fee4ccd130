// The outline of a query answer: the exact text of each part it points at,
// wherever blanks, escapes, numbers and nested values fall around it.
#include "influx/answer_outline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace talmer {

namespace {

// The parts of an outline as one line each, the series' parts indented.
std::string parts(std::string_view text) {
  // Every part is copied into `out`, so the returned text does not lean on `text`. A part the
  // answer does not have prints as nothing after its label.
  AnswerOutline o = outline_answer(text);
  std::string out = "answer " + std::string(o.answer) + "\nresults " + std::string(o.results) +
                    "\nfirst " + std::string(o.first_result) + "\nerror " + std::string(o.error) +
                    "\npartial " + std::string(o.partial) + "\ncolumns " +
                    std::string(o.first_columns) + "\n";
  for (const SeriesText& s : o.series_list) {
    // `rows` is a kind, not a count, which is why it is cast. In the tests below five values still
    // print 2 together with the last of them, an empty, missing or non-array "values" prints 1,
    // and a series that is no object prints 0.
    out += "  " + std::string(s.is_object ? "object" : "other") + " tags " + std::string(s.tags) +
           " rows " + std::to_string(static_cast<int>(s.rows)) + " " + std::string(s.last_row) +
           "\n";
  }
  return out;
}

}  // namespace

TEST(AnswerOutline, PointsAtTheExactTextOfEachPart) {
  // The compact case has no "error" key, so that label stands alone. The last row comes back as
  // `[3,4.5e1]`, with the number spelled as in the input and not reformatted.
  EXPECT_EQ(
      parts(
          R"({"results":[{"series":[{"tags":{"d":"a"},"columns":["t","v"],"values":[[1,2],[3,4.5e1]]}],"partial":true}]})"),
      "answer "
      R"({"results":[{"series":[{"tags":{"d":"a"},"columns":["t","v"],"values":[[1,2],[3,4.5e1]]}],"partial":true}]})"
      "\nresults "
      R"([{"series":[{"tags":{"d":"a"},"columns":["t","v"],"values":[[1,2],[3,4.5e1]]}],"partial":true}])"
      "\nfirst "
      R"({"series":[{"tags":{"d":"a"},"columns":["t","v"],"values":[[1,2],[3,4.5e1]]}],"partial":true})"
      "\nerror \npartial true\ncolumns [\"t\",\"v\"]\n"
      "  object tags {\"d\":\"a\"} rows 2 [3,4.5e1]\n");

  // Blanks everywhere, a byte order mark, strings that hold brackets,
  // quotes and escapes, numbers right before a closing bracket, and rows that
  // are no arrays.
  const std::string blank =
      "\xEF\xBB\xBF \t\r\n{ \"x\" : [ {\"results\" : 1} , \"]}\\\"\" ] , \"results\" :\n[ { "
      "\"series\" : [ { \"values\" : [ [ -1 ] , { \"a\" : [ 2 ] } , \"\\u005d\\\\\" , 7 , 1.5E+3 "
      "] , \"tags\" : \"}\" } , 5 , { \"values\" : [ ] , \"tags\" : [ ] } , { \"values\" : 0 } ] "
      ", \"error\" : null , \"partial\" : false } , { \"error\" : 1 } ] } \n";
  // The answer starts after 7 bytes, 3 of byte order mark and 4 blanks, and ends before the last
  // blank and newline, hence size minus 9. The "results" inside "x" must not be taken for the real
  // one, and the "error" of the second result must not replace the null of the first.
  EXPECT_EQ(parts(blank),
            "answer " + blank.substr(7, blank.size() - 9) +
                "\nresults [ { \"series\" : [ { \"values\" : [ [ -1 ] , { \"a\" : [ 2 ] } , "
                "\"\\u005d\\\\\" , 7 , 1.5E+3 ] , \"tags\" : \"}\" } , 5 , { \"values\" : [ ] , "
                "\"tags\" : [ ] } , { \"values\" : 0 } ] , \"error\" : null , \"partial\" : false "
                "} , { \"error\" : 1 } ]"
                "\nfirst { \"series\" : [ { \"values\" : [ [ -1 ] , { \"a\" : [ 2 ] } , "
                "\"\\u005d\\\\\" , 7 , 1.5E+3 ] , \"tags\" : \"}\" } , 5 , { \"values\" : [ ] , "
                "\"tags\" : [ ] } , { \"values\" : 0 } ] , \"error\" : null , \"partial\" : false }"
                "\nerror null\npartial false\ncolumns \n"
                "  object tags \"}\" rows 2 1.5E+3\n"
                "  other tags  rows 0 \n"
                "  object tags [ ] rows 1 \n"
                "  object tags  rows 1 \n");
}

TEST(AnswerOutline, RefusesWhatParseJsonRefusesAlike) {
  // Among these are a number too large for a double, half a surrogate pair, a byte order mark cut
  // short and a raw control character inside a string. The 65 nested arrays are balanced, so it is
  // their depth that gets them refused.
  for (const std::string& text : std::vector<std::string>{
           "", "{", "{\"results\":[1,]}", "[1] [", "{\"a\":1e400}", "\"\\ud800\"", "\xEF\xBB",
           std::string(65, '[') + std::string(65, ']'), std::string("{\"a\":\"\x01\"}", 9)}) {
    std::string want, got;
    try {
      parse_json(text);
    } catch (const Json::exception& e) {
      want = e.what();
    }
    try {
      outline_answer(text);
    } catch (const Json::exception& e) {
      got = e.what();
    }
    // Without this check an input that both parsers accept would leave two empty strings, and the
    // comparison below would pass without testing a refusal.
    EXPECT_FALSE(want.empty()) << text;
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace talmer
