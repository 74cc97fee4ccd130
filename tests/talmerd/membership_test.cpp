// Rule ownership among the members, membership records and the heartbeat
// against a real redis-server.
#include "talmerd/membership.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

// Expected values from membership_cases.py.
TEST(RuleOwner, FixedTableEveryBuildAgreesOn) {
  // FNV-1a of the empty text is its start value; one byte then means an xor with that byte and one
  // multiplication by the FNV prime.
  struct Hash {
    std::string text;
    std::uint64_t value;
  } hashes[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
  };
  for (const auto& h : hashes) EXPECT_EQ(fnv1a64(h.text), h.value) << h.text;

  // The scores are pinned bit for bit, because members that computed different ones could disagree
  // on who owns a rule. The rows with accented letters cover bytes above 0x7F.
  struct Score {
    std::string member, rule;
    std::uint64_t value;
  } scores[] = {
      {"alpha", "metricquery:cpu_load", 0x632a1610f1f95124ULL},
      {"alpha", "metricquery:disk_usage", 0x810cd06b288988f6ULL},
      {"alpha", "metricquery:mem", 0x077f497297c2f2d8ULL},
      {"alpha", "metricquery:net_errors", 0x9d63c1e344465dd8ULL},
      {"alpha", "metricquery:r07", 0x97097e72581ae582ULL},
      {"alpha", "metricquery:été", 0xd97b2c04238f97c1ULL},
      {"bravo", "metricquery:cpu_load", 0x8c0a64de2fed563cULL},
      {"bravo", "metricquery:disk_usage", 0x856020b82f7adf2eULL},
      {"bravo", "metricquery:mem", 0x4f1dce72aa945c70ULL},
      {"bravo", "metricquery:net_errors", 0x7f436b1ca0ed3590ULL},
      {"bravo", "metricquery:r07", 0x693f8372b96be83aULL},
      {"bravo", "metricquery:été", 0xe5f71a3382f76f19ULL},
      {"charlie", "metricquery:cpu_load", 0x32cdc35e9a6be812ULL},
      {"charlie", "metricquery:disk_usage", 0x06df19f7fc9cf07cULL},
      {"charlie", "metricquery:mem", 0xdce8a833b087fb36ULL},
      {"charlie", "metricquery:net_errors", 0x58b3a6c7c3f7e7beULL},
      {"charlie", "metricquery:r07", 0xe7e0c534474db8d0ULL},
      {"charlie", "metricquery:été", 0x4e275b06c2b60a0fULL},
  };
  for (const auto& s : scores)
    EXPECT_EQ(ownership_score(s.member, s.rule), s.value) << s.member << " " << s.rule;

  // In each row the owner is the member with the highest score above: for cpu_load the scores
  // begin 0x63 (alpha), 0x8c (bravo) and 0x32 (charlie), so bravo owns it.
  struct Owner {
    std::string rule, owner;
  } owners[] = {
      {"metricquery:cpu_load", "bravo"}, {"metricquery:disk_usage", "bravo"},
      {"metricquery:mem", "charlie"},    {"metricquery:net_errors", "alpha"},
      {"metricquery:r07", "charlie"},    {"metricquery:été", "bravo"},
  };
  // The order the members are listed in does not matter.
  std::vector<std::string> members = {"alpha", "bravo", "charlie"};
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  for (const auto& o : owners) {
    EXPECT_EQ(rule_owner(members, o.rule), o.owner) << o.rule;
    EXPECT_EQ(rule_owner(reversed, o.rule), o.owner) << o.rule;
  }
}

TEST(RuleOwner, AMemberThatComesOrGoesMovesOnlyItsRules) {
  std::vector<std::string> rules;
  // Fixed names and a fixed hash give the same shares on every run, so the bounds below can't fail
  // by chance.
  for (int i = 0; i < 500; ++i) rules.push_back("metricquery:rule" + std::to_string(i));
  const std::vector<std::string> before = {"d1", "d2", "d3", "d4"};
  std::vector<std::string> with_d5 = before;
  with_d5.push_back("d5");
  std::vector<std::string> without_d2 = {"d1", "d3", "d4"};
  std::map<std::string, int> owned;
  int taken = 0, moved = 0;
  for (const auto& r : rules) {
    const std::string& was = rule_owner(before, r);
    ++owned[was];
    const std::string& now = rule_owner(with_d5, r);
    // The scores of d1 to d4 don't depend on d5, so a rule either stays where it was or goes to
    // d5.
    if (now != was) {
      EXPECT_EQ(now, "d5") << r;
      ++taken;
    }
    const std::string& after = rule_owner(without_d2, r);
    // Only the rules of d2 need a new owner; for the others the member with the highest score is
    // still there.
    if (was == "d2") {
      EXPECT_NE(after, "d2");
      ++moved;
    } else {
      EXPECT_EQ(after, was) << r;
    }
  }
  // Every member gets a fair share of 500 rules.
  for (const auto& m : before) EXPECT_GT(owned[m], 75) << m;
  // An even split over five members would give d5 100 of the 500 rules; 60 leaves room for uneven
  // hashing.
  EXPECT_GT(taken, 60);
  EXPECT_EQ(moved, owned["d2"]);
}

}  // namespace
