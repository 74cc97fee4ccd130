// A rule record read once: each part is its value or the fault that reading
// it met, with the text a worker gives where it reads that part; an override
// read once for the rule's direction.
#include "rule/rule.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/evaluation_fixture.h"

namespace talmer {

namespace {

// The fault of `part`, or "ok".
template <class T>
std::string fault_of(const Checked<T>& part) {
  return part.fault() ? *part.fault() : "ok";
}

}  // namespace

TEST(Rule, ReadsEveryPartOnceKeepingTheNumberKinds) {
  Json record = rule_record();
  record["query"] = "SELECT {warning} {critical} {interval}";
  record["nodata_secs"] = 120;
  record["warning_clear"] = 75;
  const Rule rule = make_rule(record);
  EXPECT_EQ(rule.prepare_fault(), nullptr);
  // The query shows the thresholds as the record holds them.
  EXPECT_EQ(rule.query.get(), "SELECT 80 90 5m");
  EXPECT_EQ(rule.nodata.get()->secs, 120);
  EXPECT_EQ(rule.quiet.get().warning_clear, 75);
  EXPECT_EQ(rule.name.get(), "disk usage");
  EXPECT_EQ(rule.host.get(), "web01");
  EXPECT_EQ(rule.objectname.get()->text(), "{device}");
  EXPECT_EQ(rule.value_column.get(), "last");
  EXPECT_EQ(rule.warning.get(), 80);
  EXPECT_EQ(rule.critical.get(), 90);
  EXPECT_EQ(rule.direction.get(), Direction::above);
  EXPECT_EQ(rule.messages[2].get()->text(), "{obj} at {measure} (critical {critical})");
  EXPECT_EQ(rule.alert_duration.get(), 150);
  EXPECT_EQ(rule.watch_alert_duration.get(), 150);
}

// A wrong key spoils its own part alone, with the text the step that reads
// it has always given.
TEST(Rule, AWrongKeyFaultsItsPartAlone) {
  using Change = std::function<void(Json&)>;
  struct Case {
    const char* name;
    Change change;
    std::function<std::string(const Rule&)> part;
    std::string fault;
  } cases[] = {
      {"no name", [](Json& r) { r.erase("name"); }, [](auto& r) { return fault_of(r.name); },
       "the rule has no \"name\""},
      {"name no text", [](Json& r) { r["name"] = 1; }, [](auto& r) { return fault_of(r.name); },
       "the rule's name is not a text"},
      {"no fields", [](Json& r) { r.erase("fields"); },
       [](auto& r) { return r.fields_fault.value_or("ok"); }, "the rule has no \"fields\""},
      {"fields no object", [](Json& r) { r["fields"] = 1; },
       [](auto& r) { return fault_of(r.value_column); }, "fields is not a JSON object"},
      {"objectname no text", [](Json& r) { r["fields"]["objectname"] = 1; },
       [](auto& r) { return fault_of(r.objectname); }, "fields.objectname is not a text"},
      {"hostname missing", [](Json& r) { r["fields"].erase("hostname"); },
       [](auto& r) { return fault_of(r.host); }, "fields has no \"hostname\""},
      {"critical no number", [](Json& r) { r["critical"] = "x"; },
       [](auto& r) { return fault_of(r.critical); },
       "the critical threshold is not a number: \"x\""},
      {"no direction", [](Json& r) { r.erase("alert_threshold"); },
       [](auto& r) { return fault_of(r.direction); }, "the rule has no \"alert_threshold\""},
      {"warning message no text", [](Json& r) { r["messages"]["warning"] = 1; },
       [](auto& r) { return fault_of(r.messages[1]) + " / " + fault_of(r.messages[0]); },
       "the message is not a text / ok"},
      {"messages no object", [](Json& r) { r["messages"] = 1; },
       [](auto& r) { return fault_of(r.messages[0]); }, "messages is not a JSON object"},
      {"no duration", [](Json& r) { r.erase("alert_duration_secs"); },
       [](auto& r) {
         return fault_of(r.alert_duration) + " / " + fault_of(r.watch_alert_duration);
       },
       "the rule has no \"alert_duration_secs\" / alert_duration_secs is not a number: null"},
      // Before the query: the first fault of query, no-data keys and
      // quieting keys, in that order.
      {"query and nodata", [](Json& r) { r.erase("query"), r["nodata_secs"] = 0; },
       [](auto& r) { return *r.prepare_fault() + " / " + fault_of(r.nodata); },
       "the rule has no \"query\" / nodata_secs is not a number from 1 to 3599: 0"},
      {"query unfilled", [](Json& r) { r["query"] = "{nope}"; },
       [](auto& r) { return *r.prepare_fault(); }, "Missing key 'nope' for the template"},
      {"flapping",
       [](Json& r) {
         r["flapping"] = {{"low", 50}, {"high", 10}};
       },
       [](auto& r) { return *r.prepare_fault(); },
       "flapping is not {\"low\": L, \"high\": H} with numbers 0 <= L < H <= 100: "
       "{\"low\":50,\"high\":10}"},
  };
  for (const Case& c : cases) {
    Json record = rule_record();
    c.change(record);
    const Rule rule = make_rule(record);
    EXPECT_EQ(c.part(rule), c.fault) << c.name;
    // A part the change does not touch still reads.
    if (std::string(c.name) != "critical no number") {
      EXPECT_TRUE(rule.critical.ok()) << c.name;
    }
  }
  EXPECT_EQ(*make_rule(Json::array()).prepare_fault(), "the rule is not a JSON object");
}

// Rules with the same message texts share one compiled template; the cache
// forgets rules no longer listed and the templates no rule holds.
TEST(RuleCache, SharesTemplatesAndForgetsWhatIsNoLongerListed) {
  RuleCache cache;
  Json other = rule_record();
  other["name"] = "other";
  auto disk = cache.get("metricquery:disk", rule_record());
  auto second = cache.get("metricquery:other", other);
  EXPECT_EQ(disk->messages[2].get(), second->messages[2].get());
  EXPECT_EQ(cache.get("metricquery:disk", rule_record()), disk) << "unchanged: made once";
  cache.end_listing();
  const std::size_t templates = cache.templates();  // {device} and three messages
  EXPECT_EQ(templates, 4u);
  disk.reset(), second.reset();
  cache.get("metricquery:disk", rule_record());
  cache.end_listing();  // "other" is gone; its templates are still disk's
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.templates(), templates);
  cache.end_listing();  // nothing listed at all
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.templates(), 0u);
}

TEST(Override, ReadOnceForTheRulesDirection) {
  EXPECT_FALSE(make_override(nullptr, Direction::above));
  EXPECT_FALSE(make_override(Json::object(), Direction::above));
  const Json record = {
      {"upper_warning", 85}, {"upper_critical", 95.0}, {"upper_warning_clear", 80}};
  // A rule that crosses nothing reads no thresholds, but the override is used.
  std::optional<Override> none = make_override(record, Direction::none);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->pair);
  EXPECT_EQ(none->text, record.dump());
  std::optional<Override> above = make_override(record, Direction::above);
  ASSERT_TRUE(above && above->pair);
  const OverridePair& pair = above->pair->get();
  // The kinds stay as stored: a message shows 85 and 95.0.
  EXPECT_EQ(pair.warning.dump() + " " + pair.critical.dump() + " " + pair.warning_clear.dump() +
                " " + pair.critical_clear.dump(),
            "85 95.0 80 null");
  std::optional<Override> below = make_override(record, Direction::below);
  EXPECT_EQ(fault_of(*below->pair), "the override has no \"lower_warning\"");
  EXPECT_EQ(fault_of(*make_override(5, Direction::above)->pair),
            "the override is not a JSON object");
  const Json beyond = {{"upper_warning", 85}, {"upper_critical", 95}, {"upper_critical_clear", 99}};
  EXPECT_EQ(fault_of(*make_override(beyond, Direction::above)->pair),
            "upper_critical_clear 99 is above upper_critical 95");
}

}  // namespace talmer
