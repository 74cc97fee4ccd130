// float_repr against python3's repr(), from the rows that
// tests/rule/template_cases.py writes; double_text's other codes are
// tested through the template's format_value.
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>

#include "base/json.h"

namespace talmer {

namespace {

struct ReprCase {
  const char* value;
  const char* expected;
};

// FORMAT_CASE and TEMPLATE_CASE expand to nothing, so only the REPR_CASE rows of the included
// table become array elements, each bringing its own comma.
#define FORMAT_CASE(value, format_str, expected, error)
#define REPR_CASE(value, expected) {value, expected},
#define TEMPLATE_CASE(tmpl, values, expected, error)
const ReprCase REPR_CASES[] = {
#include "../rule/template_cases.inc"
};
#undef FORMAT_CASE
#undef REPR_CASE
#undef TEMPLATE_CASE

TEST(FloatRepr, MatchesPythonRepr) {
  ASSERT_GT(std::size(REPR_CASES), 0u);
  for (const auto& c : REPR_CASES) {
    const Json value = Json::parse(c.value);
    // get<double>() would also convert an integer, so a row has to be written as a float, such as
    // 1.0 and not 1.
    ASSERT_TRUE(value.is_number_float()) << c.value;
    EXPECT_EQ(float_repr(value.get<double>()), c.expected) << c.value;
  }
}

TEST(FloatRepr, SpecialValuesAndExponentBoundaries) {
  EXPECT_EQ(float_repr(-0.0), "-0.0");
  EXPECT_EQ(float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
  // The sign of a NaN is dropped, while zero and infinity keep theirs.
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(float_repr(0.0001), "0.0001");
  // Exponent form starts below 0.0001 and at 1e16, with at least two exponent digits.
  EXPECT_EQ(float_repr(0.00001), "1e-05");
  EXPECT_EQ(float_repr(1e15), "1000000000000000.0");
  EXPECT_EQ(float_repr(1e16), "1e+16");
  EXPECT_EQ(float_repr(1e100), "1e+100");
}

}  // namespace

}  // namespace talmer
