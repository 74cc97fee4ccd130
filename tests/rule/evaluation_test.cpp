// The pure steps of an evaluation: classification, what counts as an
// override, whole seconds, the result of a silent object and the values of a
// message.
#include "rule/evaluation.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/errors.h"
#include "rule/template.h"

#include "support/evaluation_document.h"
#include "support/evaluation_fixture.h"

namespace talmer {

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
  // The match is exact in case, and a null pointer is accepted as no direction.
  EXPECT_EQ(direction_of("above"), Direction::above);
  EXPECT_EQ(direction_of("Above"), Direction::none);
  EXPECT_EQ(direction_of(nullptr), Direction::none);
}

// Critical holds while the measure crosses critical_clear, warning or
// critical holds at least warning while it crosses warning_clear.
TEST(Classify, ClearThresholdsHoldTheStateTheObjectWasIn) {
  constexpr auto none = std::nullopt;
  struct Case {
    Direction d;
    double measure;
    std::optional<double> warning_clear, critical_clear;
    // The expected result for the same measure when the object was last at 0, 1 or 2.
    int from_normal, from_warning, from_critical;
  } cases[] = {
      // "above", warning 80, critical 90
      {Direction::above, 78, 75, 85, 0, 1, 1},
      {Direction::above, 75, 75, 85, 0, 0, 0},
      {Direction::above, 88, 75, 85, 1, 1, 2},
      {Direction::above, 85, 75, 85, 1, 1, 1},
      {Direction::above, 95, 75, 85, 2, 2, 2},
      {Direction::above, 88, none, 85, 1, 1, 2},
      {Direction::above, 78, none, 85, 0, 0, 0},
      {Direction::above, 78, 75, none, 0, 1, 1},
      {Direction::above, 88, 75, none, 1, 1, 1},
      // "below" mirrors it: warning 20, critical 10
      {Direction::below, 22, 25, 15, 0, 1, 1},
      {Direction::below, 25, 25, 15, 0, 0, 0},
      {Direction::below, 12, 25, 15, 1, 1, 2},
      {Direction::below, 5, 25, 15, 2, 2, 2},
      // Another direction crosses nothing.
      {Direction::none, 88, 75, 85, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The rows give just the clear thresholds; the plain ones follow from the direction, and
    // Direction::none borrows the "above" pair.
    double warning = c.d == Direction::below ? 20 : 80;
    double critical = c.d == Direction::below ? 10 : 90;
    int got[3];
    // Each row runs from every earlier state. With "above", 88 and critical_clear 85, an object at
    // 2 stays there because 88 is over 85, while one at 0 or 1 gets 1 because 88 is not over 90.
    for (int previous = 0; previous < 3; ++previous)
      got[previous] = classify_held(c.d, c.measure, warning, critical, c.warning_clear,
                                    c.critical_clear, previous);
    EXPECT_EQ(got[0], c.from_normal) << c.measure;
    EXPECT_EQ(got[1], c.from_warning) << c.measure;
    EXPECT_EQ(got[2], c.from_critical) << c.measure;
  }
}

TEST(Overrides, WhatCountsAsOne) {
  // These are JSON texts, so the fourth is an empty JSON string and not empty input to the parser.
  for (const char* none : {"null", "false", "0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(counts_as_override(Json::parse(none))) << none;
  EXPECT_TRUE(counts_as_override(Json::parse(R"({"upper_warning": 1})")));
}

// Converting NaN or a double outside the range of long long is undefined in C++, so both must be
// dealt with before the cast. The edge is 9223372036854775808.0, which is 2^63: one more than max,
// and also what max becomes as a double, so a plain "greater than max" test would let it through.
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

// Texts in the record win. Otherwise the object id is split after the rule's host: "web01:sda"
// gives "sda", but "web02:sda" does not start with web01 and stays whole as the object name. A
// hostname that is not a text, such as 1, counts as absent.
TEST(SilentResult, NamesTheObjectFromTheRecordOrElseFromTheRule) {
  Json rule = rule_record();
  rule["nodata_secs"] = 90;
  rule["messages"]["nodata"] = "{name}|{host}|{obj}|{silent_secs}";
  const Rule made = make_rule(rule);
  const NodataRule nodata = *made.nodata.get();
  const Json named = {{"alert_hostname", "db01"}, {"alert_object", "x:y"}, {"rc", 0}};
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
    // The silence of 95.9 seconds shows as 95, cut and not rounded.
    EXPECT_EQ(silent_result(made, "metricquery:disk", nodata, c.objid, c.data, 95.9), c.want)
        << c.objid << " " << c.data.dump();
  }
  // With no name in the rule, the key passed as second argument stands in for it. One second is
  // far below the 90 of nodata_secs and still gives a result: silent_result does not compare the
  // two.
  rule.erase("name");
  EXPECT_EQ(
      silent_result(make_rule(rule), "metricquery:disk", nodata, "web01:a", nullptr, 1).rc_text,
      "metricquery:disk|web01|a|1");
}

namespace {

// Turns a fill into one text, error or not, so a single EXPECT_EQ also checks that two sources of
// values fail with the same message.
template <typename Values>
std::string filled(std::string_view tmpl, const Values& values) {
  try {
    return fill_template(tmpl, values);
  } catch (const TemplateError& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

// Each number keeps its kind (an override's integer thresholds, a measure
// that is always floating-point), and a clear threshold not in force is no
// field at all.
TEST(EvaluationValues, FillMessagesAsTheEvaluationsDocument) {
  // The threshold after the measure is critical and the next one warning: here critical is 90.0
  // and warning 80.
  Evaluation rule_thresholds{"disk usage", "web01", "/var/lib/dätä", 93.2512, 90.0, 80, {}, {}};
  Evaluation override_clears{"disk", "db02.example.net", "sda", 80.0, 95, 85.5, 70, 90.25};
  // A critical_clear of 0.0 is in force and must show, unlike the empty warning_clear beside it.
  // The critical threshold is beyond the signed 64-bit range.
  Evaluation extremes{"", "h", "o", 1e21, 18446744073709551615ull, -5, {}, 0.0};
  const char* templates[] = {
      "{name}: {obj} on {host} at {measure} (warning {warning}, critical {critical})",
      "{{{obj}}} {measure:.1f}% {measure:e} {measure:%} [{measure:>10.3g}]",
      "[{obj:>12.3}] [{host:^11}] [{name:*<14}] [{obj:s}] [{name:.0}]",
      "{critical:+08.2f} {warning:,} {critical:_}",
      "{critical:d} {warning:x}",
      "{warning_clear} {critical_clear:.1f}",
      "{critical_clear}",
      "{percent}",
      "{obj:d}",
      "{measure:s}",
      "{name:=5}",
  };
  // Agreement is all this loop checks, failing templates included, such as {percent}, which an
  // evaluation alone does not have. The exact texts are pinned below.
  for (const Evaluation* ev : {&rule_thresholds, &override_clears, &extremes}) {
    for (const char* tmpl : templates) {
      EXPECT_EQ(filled(tmpl, EvaluationValues(*ev)), filled(tmpl, evaluation_document(*ev)))
          << tmpl << " from " << evaluation_document(*ev).dump();
    }
  }
  EXPECT_EQ(filled("{measure} {warning} {critical_clear}", EvaluationValues(override_clears)),
            "80.0 85.5 90.25");
  EXPECT_EQ(filled("{warning_clear}", EvaluationValues(rule_thresholds)),
            "error: Missing key 'warning_clear' for the template");
  // A flapping object's message adds its percent state change, an integer.
  const FlapLimits flapping{10, 50, Template("{obj} {percent} {percent:.1f} {measure}")};
  EXPECT_EQ(flapping_message(flapping, override_clears, 50), "sda 50 50.0 80.0");
}

}  // namespace talmer
