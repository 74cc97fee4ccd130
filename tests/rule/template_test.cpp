#include "rule/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace talmer {

namespace {

// The table in template_cases.inc is written by template_cases.py from
// python3's own format(), repr() and str.format_map().
struct FormatCase {
  const char* value;
  const char* format_str;
  const char* expected;
  bool error;
};
struct ReprCase {
  const char* value;
  const char* expected;
};
struct TemplateCase {
  const char* tmpl;
  const char* values;
  const char* expected;
  bool error;
};

#define FORMAT_CASE(value, format_str, expected, error) {value, format_str, expected, error},
#define REPR_CASE(value, expected)
#define TEMPLATE_CASE(tmpl, values, expected, error)
const FormatCase FORMAT_CASES[] = {
#include "template_cases.inc"
};
#undef FORMAT_CASE
#undef REPR_CASE
#define FORMAT_CASE(value, format_str, expected, error)
#define REPR_CASE(value, expected) {value, expected},
const ReprCase REPR_CASES[] = {
#include "template_cases.inc"
};
#undef REPR_CASE
#undef TEMPLATE_CASE
#define REPR_CASE(value, expected)
#define TEMPLATE_CASE(tmpl, values, expected, error) {tmpl, values, expected, error},
const TemplateCase TEMPLATE_CASES[] = {
#include "template_cases.inc"
};
#undef FORMAT_CASE
#undef REPR_CASE
#undef TEMPLATE_CASE

// JSON text keeps the number kind (90 against 90.0); the doubles JSON cannot
// write come as inf, -inf, nan and -nan.
Json value_of(const std::string& text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return inf;
  if (text == "-inf") return -inf;
  if (text == "nan") return nan;
  if (text == "-nan") return -nan;
  return Json::parse(text);
}

TEST(FormatValue, MatchesPythonFormat) {
  ASSERT_GT(std::size(FORMAT_CASES), 0u);
  for (const auto& c : FORMAT_CASES) {
    Json value = value_of(c.value);
    if (c.error) {
      EXPECT_THROW(format_value(value, c.format_str), TemplateError)
          << "format(" << c.value << ", '" << c.format_str << "')";
      continue;
    }
    try {
      EXPECT_EQ(format_value(value, c.format_str), c.expected)
          << "format(" << c.value << ", '" << c.format_str << "')";
    } catch (const TemplateError& e) {
      ADD_FAILURE() << "format(" << c.value << ", '" << c.format_str << "') threw: " << e.what();
    }
  }
}

// float_repr itself is tested in tests/number_text_test.cpp against the same rows.
TEST(ValueText, FloatsMatchPythonRepr) {
  ASSERT_GT(std::size(REPR_CASES), 0u);
  for (const auto& c : REPR_CASES) {
    Json value = value_of(c.value);
    ASSERT_TRUE(value.is_number_float()) << c.value;
    EXPECT_EQ(value_text(value), c.expected) << c.value;
  }
}

TEST(FillTemplate, MatchesPythonFormatMap) {
  ASSERT_GT(std::size(TEMPLATE_CASES), 0u);
  for (const auto& c : TEMPLATE_CASES) {
    Json values = Json::parse(c.values);
    if (c.error) {
      EXPECT_THROW(fill_template(c.tmpl, values), TemplateError) << c.tmpl;
      continue;
    }
    try {
      EXPECT_EQ(fill_template(c.tmpl, values), c.expected) << c.tmpl;
    } catch (const TemplateError& e) {
      ADD_FAILURE() << c.tmpl << " threw: " << e.what();
    }
  }
}

TEST(FillTemplate, NumberKindShowsInText) {
  // Values as read from JSON records: 80 stays an integer, 80.0 and 1e3 are
  // floating-point.
  Json values = Json::parse(R"({"i": 80, "f": 80.0, "e": 1e3, "u": 18446744073709551615})");
  EXPECT_EQ(fill_template("{i} {f} {e} {u}", values), "80 80.0 1000.0 18446744073709551615");
}

std::string error_of(std::string_view tmpl, const Json& values) {
  try {
    fill_template(tmpl, values);
  } catch (const TemplateError& e) {
    return e.what();
  }
  return "no error";
}

TEST(FillTemplate, ErrorsSayWhatIsWrong) {
  Json values = Json::parse(R"({"obj": "disk0", "measure": 93.25, "n": 5})");
  using testing::AllOf;
  using testing::HasSubstr;
  EXPECT_THAT(error_of("{obj} at {measur}", values), HasSubstr("Missing key 'measur'"));
  EXPECT_THAT(error_of("a {} b", values), HasSubstr("Empty field name"));
  EXPECT_THAT(error_of("{0}", values), HasSubstr("Numeric field name '0'"));
  EXPECT_THAT(error_of("x } y", values), HasSubstr("Single '}' at offset 2"));
  EXPECT_THAT(error_of("x {obj", values), HasSubstr("Unpaired '{' at offset 2"));
  EXPECT_THAT(
      error_of("{measure:d}", values),
      AllOf(HasSubstr("'measure'"), HasSubstr("Unknown format code 'd' for a float value")));
  EXPECT_THAT(error_of("{obj:+}", values),
              HasSubstr("Sign not allowed in string format specifier"));
  EXPECT_THAT(error_of("{n:.2}", values),
              HasSubstr("Precision not allowed in integer format specifier"));
  EXPECT_THAT(error_of("{measure:.2fx}", values), HasSubstr("Invalid format specifier '.2fx'"));
  EXPECT_THAT(error_of("{measure:.f}", values), HasSubstr("missing precision"));
  EXPECT_THAT(error_of("{n:,_}", values), HasSubstr("Cannot specify both ',' and '_'"));
  EXPECT_THAT(error_of("{obj:,}", values), HasSubstr("Cannot specify ',' with 's'"));
  EXPECT_THAT(error_of("{n:1000000}", values), HasSubstr("width exceeds the limit"));
  // A failing field leaves no partial text behind: the caller gets no result.
  EXPECT_THAT(error_of("{obj} {measure:c}", values), HasSubstr("'measure'"));
}

TEST(FillTemplate, RejectsFieldFeaturesBeyondKeyAndSpec) {
  Json values = Json::parse(R"({"a": "text", "w": 5, "b": {"c": 1}})");
  for (const char* tmpl : {"{a!r}", "{a!s:>5}", "{b.c}", "{a[0]}", "{a:>{w}}", "{a{b}}"}) {
    EXPECT_THROW(fill_template(tmpl, values), TemplateError) << tmpl;
  }
  EXPECT_THROW(fill_template("{a}", Json::array({"x"})), TemplateError);
}

TEST(FillTemplate, OtherJsonValuesShowAsCompactJson) {
  Json values =
      Json::parse(R"({"t": true, "f": false, "z": null, "l": [1, 2.5, "x"], "o": {"k": 1}})");
  EXPECT_EQ(fill_template("{t} {f} {z} {l} {o}", values), R"(true false null [1,2.5,"x"] {"k":1})");
  EXPECT_EQ(fill_template("[{t:>6}] [{z:^8.2}]", values), "[  true] [   nu   ]");
  EXPECT_THROW(fill_template("{t:d}", values), TemplateError);
}

}  // namespace

}  // namespace talmer
