// The flapping arithmetic: the history a record keeps and its weighted
// percent state change.
#include "rule/alert_rule.h"

#include <gtest/gtest.h>

namespace talmer {

// Expected values from flap_cases.py, computed there with exact fractions.
TEST(FlapDetection, WeightedPercentStateChange) {
  struct Case {
    const char* history;
    std::optional<double> percent;
  } cases[] = {
      {"nnnnnnnnnn", std::nullopt},
      {"nnnnnnnnnnn", 0.0},
      {"nwnwnwnwnwn", 100.0},
      {"wnnnnnnnnnn", 7.5},
      {"nnnnnnnnnnw", 12.5},
      {"nnnnnwnnnnn", 20.0},
      {"nwnwnwnwnwwwwwwwwwwww", 38.48684210526316},
      {"wwwwwwwwwwwnwnwnwnwnw", 56.578947368421055},
      {"ncncwcwnnwwccnnwncwnc", 79.73684210526316},
      {"nnnnnnnnnnnnnnnnnnnnc", 6.25},
  };
  for (const auto& c : cases) {
    std::optional<double> got = state_change_percent(c.history);
    ASSERT_EQ(got.has_value(), c.percent.has_value()) << c.history;
    if (got) {
      EXPECT_NEAR(*got, *c.percent, 1e-9) << c.history;
    }
  }
}

TEST(FlapDetection, HistoryKeepsTheLast21StatesOldestFirst) {
  EXPECT_EQ(next_history("", 0), "n");
  EXPECT_EQ(next_history("nw", 2), "nwc");
  std::string h;
  for (int i = 0; i < 30; ++i) h = next_history(h, i % 3);
  EXPECT_EQ(h, "nwcnwcnwcnwcnwcnwcnwc");  // states 9 to 29
  EXPECT_EQ(next_history(std::string(40, 'w'), 0), std::string(20, 'w') + "n");
}

}  // namespace talmer
