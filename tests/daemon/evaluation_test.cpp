// The pure steps of an evaluation: classification, the answer's value
// column, what counts as an override, whole seconds and the result of a
// silent object.
#include "daemon/evaluation.h"

#include <gtest/gtest.h>

#include <limits>

#include "evaluation_fixture.h"

namespace talmer {

// The bounds are strict: with direction above, warning 80 and critical 90, a measure of 90 still
// gives 1 and 90.000001 gives 2. Critical is tested before warning, which shows when the two are
// swapped: 85 is over a critical of 80 but under a warning of 90, and still gives 2.
TEST(Classify, StrictComparisonsCriticalFirst) {
  struct Case {
    Direction d;
    double measure, warning, critical;
    int rc;
  } cases[] = {
      {Direction::above, 80, 80, 90, 0},        {Direction::above, 90, 80, 90, 1},
      {Direction::above, 90.000001, 80, 90, 2}, {Direction::above, 85, 90, 80, 2},
      {Direction::below, 10, 20, 10, 1},        {Direction::below, 9.5, 20, 10, 2},
      {Direction::below, 20, 20, 10, 0},        {Direction::none, 1e9, 1, 2, 0},
      {Direction::none, -1e9, 1, 2, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify(c.d, c.measure, c.warning, c.critical), c.rc) << c.measure;
  EXPECT_EQ(direction_of("above"), Direction::above);
  // The match is case-sensitive. An unknown or null word gives none, for which classify returns 0
  // however large the measure.
  EXPECT_EQ(direction_of("Above"), Direction::none);
  EXPECT_EQ(direction_of(nullptr), Direction::none);
}

TEST(ColumnIndex, FirstSeriesOfFirstResult) {
  Json data = Json::parse(answer({{"sda", 1}}));
  EXPECT_EQ(res_get_column_num_by_name(data, "last"), 1u);
  EXPECT_EQ(res_get_column_num_by_name(data, "time"), 0u);
  // A name that is not found, a null name, a null answer and a result without series give nullopt
  // instead of an exception.
  EXPECT_EQ(res_get_column_num_by_name(data, "Last"), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(data, ""), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(data, nullptr), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(Json(), "last"), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(Json::parse(R"({"results":[{}]})"), "last"), std::nullopt);
}

TEST(Overrides, WhatCountsAsOne) {
  for (const char* none : {"null", "false", "0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(counts_as_override(Json::parse(none))) << none;
  EXPECT_TRUE(counts_as_override(Json::parse(R"({"upper_warning": 1})")));
}

// Converting a double outside the range of long long is undefined in C++, so such values must be
// caught before the conversion. 9223372036854775808.0 is 2^63, one more than max, and has to
// clamp, while -2^63 is min itself. NaN gives 0.
TEST(WholeSeconds, CutsTheFractionAndClampsToTheRange) {
  constexpr long long max = std::numeric_limits<long long>::max();
  constexpr long long min = std::numeric_limits<long long>::min();
  struct Case {
    double secs;
    long long whole;
  } cases[] = {{3600.75, 3600},
               {-0.5, 0},
               {1e300, max},
               {-1e300, min},
               {9.3e18, max},
               {-9.3e18, min},
               {9223372036854775808.0, max},
               {-9223372036854775808.0, min},
               {std::numeric_limits<double>::infinity(), max},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(whole_seconds(c.secs), c.whole) << c.secs;
}

TEST(SilentResult, NamesTheObjectFromTheRecordOrElseFromTheRule) {
  Json rule = rule_record();
  rule["nodata_secs"] = 90;
  rule["messages"]["nodata"] = "{name}|{host}|{obj}|{silent_secs}";
  const NodataRule nodata = *nodata_of(rule);
  const Json named = {{"alert_hostname", "db01"}, {"alert_object", "x:y"}, {"rc", 0}};
  // Host and object come from the record if it holds them as strings. Otherwise the rule's host is
  // cut off the front of the object id, so web01:sda gives web01 and sda, while web02:sda has
  // another prefix and stays whole as the object. The rc is 2 even though the first record says 0.
  struct Case {
    std::string objid;
    Json data;
    CheckResult want;
  } cases[] = {
      {"db01:x:y", named, {"db01", "x:y", 2, "disk usage|db01|x:y|95"}},
      {"web01:sda", nullptr, {"web01", "sda", 2, "disk usage|web01|sda|95"}},
      {"web01:sda", Json{{"alert_hostname", 1}}, {"web01", "sda", 2, "disk usage|web01|sda|95"}},
      {"web02:sda", nullptr, {"web01", "web02:sda", 2, "disk usage|web01|web02:sda|95"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(silent_result(rule, "metricquery:disk", nodata, c.objid, c.data, 95.9), c.want)
        << c.objid << " " << c.data.dump();
  }
  // Without a name in the rule, {name} is filled with the rule key.
  rule.erase("name");
  EXPECT_EQ(silent_result(rule, "metricquery:disk", nodata, "web01:a", nullptr, 1).rc_text,
            "metricquery:disk|web01|a|1");
}

}  // namespace talmer
