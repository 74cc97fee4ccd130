#include "daemon/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/errors.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/http_fake.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/redis_server.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

Json rule_record(const std::string& direction = "above", double duration = 150) {
  return Json{
      {"name", "disk usage"},
      {"query", "SELECT last(value) FROM disk WHERE time > now() - {interval} GROUP BY device"},
      {"query_interval", "5m"},
      {"warning", 80},
      {"critical", "90"},
      {"alert_threshold", direction},
      {"alert_duration_secs", duration},
      {"fields", {{"hostname", "web01"}, {"objectname", "{device}"}, {"value", "last"}}},
      {"messages",
       {{"normal", "{obj} ok at {measure}"},
        {"warning", "{obj} at {measure} (warning {warning})"},
        {"critical", "{obj} at {measure} (critical {critical})"}}}};
}

// An answer in InfluxDB's shape: one result, one series per (device, value).
std::string answer(const std::vector<std::pair<std::string, Json>>& series) {
  Json s = Json::array();
  for (const auto& [device, value] : series) {
    s.push_back({{"name", "disk"},
                 {"tags", {{"device", device}}},
                 {"columns", {"time", "last"}},
                 {"values", Json::array({Json::array({"2026-01-01T00:00:00Z", 1}),
                                         Json::array({"2026-01-01T00:01:00Z", value})})}});
  }
  return Json{{"results", {{{"statement_id", 0}, {"series", s}}}}}.dump();
}

// One worker's resources over in-memory stores, on a manual clock.
struct Bench {
  explicit Bench(ScaleTuning scale = {}) {
    RunContext::Options o;
    o.logger = log.logger();
    o.clock = clock;
    o.scale = scale;
    config = std::make_unique<RunContext>(o);
    tracker = std::make_unique<StateTracker>(StateTracker::Options{&state, clock});
    evaluator = std::make_unique<RuleEvaluator>(*config, check, state, *tracker);
  }
  // Evaluates `rule` once against a canned answer.
  void run(const Json& rule, const std::string& body) {
    auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule});
    QueryRunner runner = [&](const std::string& q) {
      queries.push_back(q);
      return body;
    };
    evaluator->process(item, runner, [] { return QueryRunner(); });
  }
  std::vector<CheckResult> take_all(Queue<ResultPair>& q) {
    std::vector<CheckResult> out;
    while (auto p = q.take(0ms)) out.push_back(p->result);
    return out;
  }

  LogCapture log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config;
  DictionaryStore check{"checks"}, state{"state"};
  std::unique_ptr<StateTracker> tracker;
  std::unique_ptr<RuleEvaluator> evaluator;
  std::vector<std::string> queries;
};

}  // namespace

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
  EXPECT_EQ(direction_of("Above"), Direction::none);
  EXPECT_EQ(direction_of(nullptr), Direction::none);
}

TEST(ColumnIndex, FirstSeriesOfFirstResult) {
  Json data = Json::parse(answer({{"sda", 1}}));
  EXPECT_EQ(res_get_column_num_by_name(data, "last"), 1u);
  EXPECT_EQ(res_get_column_num_by_name(data, "time"), 0u);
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

// Thirteen evaluations 60 s apart of a rule with D = 150.
TEST(AlertRule, WorkedExample) {
  struct Row {
    double measure;
    const char* state;
    bool alert;
  } rows[] = {{50, "normal", true},    {85, "warning", false},  {86, "warning", false},
              {87, "warning", false},  {88, "warning", true},   {89, "warning", true},
              {88, "warning", false},  {95, "critical", false}, {96, "critical", false},
              {96, "critical", false}, {96, "critical", true},  {40, "normal", true},
              {40, "normal", false}};
  Bench b;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    b.run(rule_record(), answer({{"sda", rows[i].measure}}));
    auto metrics = b.take_all(b.config->metric_queue);
    auto alerts = b.take_all(b.config->alert_queue);
    ASSERT_EQ(metrics.size(), 1u) << "t=" << i * 60 << b.log.text();
    EXPECT_EQ(metrics[0].rc_text.substr(0, 3), "sda");
    EXPECT_EQ(STATE_NAMES[metrics[0].rc], std::string(rows[i].state)) << "t=" << i * 60;
    EXPECT_EQ(alerts.size(), rows[i].alert ? 1u : 0u) << "t=" << i * 60;
    b.clock->advance(60);
  }
  EXPECT_EQ(b.log.count("Tracking new resource web01:sda normal"), 1);
  EXPECT_EQ(b.log.count("[INFO] talmerd - Alert:  web01 sda "), 5);
  EXPECT_TRUE(b.log.has("Alert:  web01 sda sda at 96.0 (critical 90.0)"));
  EXPECT_EQ(b.queries[0], "SELECT last(value) FROM disk WHERE time > now() - 5m GROUP BY device");
}

TEST(AlertRule, FirstSightingCriticalAndZeroDuration) {
  Bench b;
  std::vector<int> alerted_at;
  for (int t = 0; t <= 360; t += 60) {
    b.run(rule_record(), answer({{"sda", 99}}));
    if (!b.take_all(b.config->alert_queue).empty()) alerted_at.push_back(t);
    b.clock->advance(60);
  }
  EXPECT_EQ(alerted_at, (std::vector<int>{0, 180, 240}));

  Bench zero;
  for (double m : {50.0, 99.0, 50.0}) {
    zero.run(rule_record("above", 0), answer({{"sda", m}}));
    zero.clock->advance(60);
  }
  EXPECT_TRUE(zero.take_all(zero.config->alert_queue).empty());
  EXPECT_EQ(zero.take_all(zero.config->metric_queue).size(), 3u);
  EXPECT_TRUE(zero.state.exists("web01:sda"));
}

TEST(AlertRule, NeitherAboveNorBelowIsAlwaysNormalAndIgnoresOverrides) {
  Bench b;
  b.check.set("mhst:web01:sda", Json{{"upper_warning", 1}, {"upper_critical", 2}});
  b.run(rule_record("sideways"), answer({{"sda", 1e9}}));
  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rc, 0);
  EXPECT_EQ(m[0].rc_text, "sda ok at 1000000000.0");
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 1u);  // first sighting only
}

TEST(Overrides, ReplaceThresholdsOfTheirDirectionAsStored) {
  Bench b;
  b.check.set("mhst:web01:sda", Json{{"upper_warning", 90},
                                     {"upper_critical", 95},
                                     {"lower_warning", 50},
                                     {"lower_critical", 40.5}});
  b.check.set("mhst:web01:sdb", Json::object());
  Json rule = rule_record();
  b.run(rule, answer({{"sda", 93.25}, {"sdb", 93.25}}));
  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].rc, 1);
  EXPECT_EQ(m[0].rc_text, "sda at 93.25 (warning 90)");
  EXPECT_EQ(m[1].rc, 2);
  EXPECT_EQ(m[1].rc_text, "sdb at 93.25 (critical 90.0)");  // empty override: rule thresholds
  EXPECT_EQ(b.log.count("using override"), 1);

  Bench below;
  below.check.set("mhst:web01:sda", Json{{"upper_warning", 1},
                                         {"upper_critical", 2},
                                         {"lower_warning", 50},
                                         {"lower_critical", 40.5}});
  below.run(rule_record("below"), answer({{"sda", 45}}));
  auto mb = below.take_all(below.config->metric_queue);
  ASSERT_EQ(mb.size(), 1u);
  EXPECT_EQ(mb[0].rc_text, "sda at 45.0 (warning 50)");
}

TEST(Series, TwoSeriesNamingOneObject) {
  Bench b;
  Json rule = rule_record();
  rule["fields"]["objectname"] = "disk";
  b.run(rule, answer({{"sda", 50}, {"sdb", 99}}));
  EXPECT_EQ(b.log.count("Tracking new resource web01:disk normal"), 1);
  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(b.tracker->current_state("web01:disk"), "critical");
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 1u);  // the second is a change, not new
}

TEST(Series, BadSeriesIsSkippedAndTheOthersGoOn) {
  Bench b;
  b.run(rule_record(), answer({{"sda", nullptr}, {"sdb", "not a number"}, {"sdc", "42.5"}}));
  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].alert_object, "sdc");
  EXPECT_EQ(b.log.count("An error occurred while evaluating series {\"device\":\"sda\"} of rule "
                        "metricquery:disk"),
            1);
  EXPECT_EQ(b.log.count("The exception was related to "), 2);
}

TEST(Items, SpoiledItemsAreDroppedWithTwoWarnings) {
  struct Case {
    std::function<void(Json&)> spoil;
    std::string body;
    std::string sentence;
    std::string related = "The exception was related to ";
  } cases[] = {
      {[](Json& r) { r["query"] = "SELECT {nope}"; }, answer({{"sda", 1}}),
       "An error occurred while preparing the query of rule metricquery:disk"},
      {[](Json&) {}, "<html>",
       "An error occurred while processing the answer for rule metricquery:disk"},
      {[](Json&) {}, R"({"results":[{"statement_id":0}]})",
       "An error occurred while processing the answer"},
      {[](Json& r) { r.erase("fields"); }, answer({{"sda", 1}}),
       "An error occurred while processing the answer"},
      {[](Json&) {},
       R"({"results":[{"statement_id":0,"series":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}]}",
       "An error occurred while processing the answer for rule metricquery:disk",
       "The exception was related to the answer is not JSON: [json.exception.parse_error.101] "
       "parse error at byte 101: JSON nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    Bench b;
    b.tracker->add("old:obj", "normal");
    b.clock->advance(STATE_EXPIRE_SECS + 1);
    Json rule = rule_record();
    c.spoil(rule);
    b.run(rule, c.body);
    EXPECT_EQ(b.log.count(c.sentence), 1) << b.log.text();
    EXPECT_EQ(b.log.count("The exception was related to "), 1) << b.log.text();
    EXPECT_EQ(b.log.count(c.related), 1) << b.log.text();
    EXPECT_TRUE(b.take_all(b.config->metric_queue).empty());
    EXPECT_TRUE(b.state.exists("old:obj")) << "no sweep after a dropped item";
  }
}

TEST(Sweep, ExpiresObjectsUntouchedForMoreThanAnHour) {
  Bench b;
  b.tracker->add("old:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS);
  b.tracker->add("new:obj", "normal");
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_TRUE(b.state.exists("old:obj")) << "exactly 3600 s is not expired";
  b.clock->advance(0.75);
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_FALSE(b.state.exists("old:obj"));
  EXPECT_TRUE(b.state.exists("new:obj"));
  EXPECT_TRUE(b.log.has("[INFO] talmerd - Expiring objid old:obj last_touched=3600"));
}

TEST(Sweep, WithAnIntervalOnlyTheFirstItemOfEachIntervalSweeps) {
  Bench b(ScaleTuning{60, false, 0});
  RuleEvaluator other(*b.config, b.check, b.state, *b.tracker);  // a second worker
  auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
  std::string body = answer({{"sda", 1}});
  QueryRunner runner = [&](const std::string&) { return body; };
  b.tracker->add("a:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS + 1);
  b.evaluator->process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(b.state.exists("a:obj")) << "the process's first item sweeps";
  b.tracker->add("b:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS + 1 - 60);
  b.evaluator->process(item, runner, [] { return QueryRunner(); });
  b.clock->advance(59.5);  // b:obj is due now
  other.process(item, runner, [] { return QueryRunner(); });
  EXPECT_TRUE(b.state.exists("b:obj")) << "no sweep within 60 s of the last, by any worker";
  b.clock->advance(0.5);
  other.process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(b.state.exists("b:obj"));
}

TEST(Sweep, HostileTimesExpireOrStayWithoutUndefinedBehaviour) {
  Bench b;
  auto record = [](const char* id, Json last_touched) {
    return Json{{"id", id},           {"track_start", 1.0},
                {"last_change", 1.0}, {"last_touched", std::move(last_touched)},
                {"state", "normal"},  {"data", nullptr}};
  };
  b.state.set("far:past", record("far:past", -1e300));
  b.state.set("far:future", record("far:future", 1e300));
  b.state.set("text:time", record("text:time", "yesterday"));
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_TRUE(b.log.has("Expiring objid far:past last_touched=9223372036854775807"));
  EXPECT_FALSE(b.state.exists("far:past"));
  EXPECT_TRUE(b.state.exists("far:future"));
  EXPECT_TRUE(b.state.exists("text:time"));
  EXPECT_TRUE(b.log.has("Skipping objid text:time: not a tracked-object record"));
}

// A state store that loses its connection after the first write of a batch.
class FailingWrites : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    std::vector<WriteOutcome> out = DictionaryStore::set_many({writes.begin(), writes.begin() + 1});
    out.resize(writes.size(), WriteOutcome{WriteOutcome::failed, "Connection reset", true});
    return out;
  }
};

// A state store that counts the names the sweep's batch reads ask for.
class CountingReads : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    for (const auto& n : names) ++reads[n];
    return DictionaryStore::get_many(names, decoder);
  }
  std::vector<std::string> keys(std::optional<std::string_view> name) override {
    ++listings;
    return DictionaryStore::keys(name);
  }
  std::map<std::string, int> reads;
  int listings = 0;
};

TEST(Sweep, ReadsOnlyObjectsThatMayBeDue) {
  Bench b;
  CountingReads state{"state"};
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  RuleEvaluator evaluator(*b.config, b.check, state, tracker);
  tracker.add("old:obj", "normal");
  auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
  std::string body = answer({{"sda", 50}});
  QueryRunner runner = [&](const std::string&) { return body; };
  for (int i = 0; i < 4; ++i) {
    evaluator.process(item, runner, [] { return QueryRunner(); });
    b.clock->advance(900);  // old:obj is untouched for 3600 s after the fourth
  }
  // sda's record is read once per evaluation, never by the sweep: its touch
  // time is known from the write. The sweep read old:obj once.
  EXPECT_EQ(state.reads["old:obj"], 1);
  EXPECT_EQ(state.reads["web01:sda"], 4);
  EXPECT_TRUE(state.exists("old:obj"));
  b.clock->advance(0.5);
  evaluator.process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(state.exists("old:obj")) << "the first sweep after its hour removes it";
  EXPECT_TRUE(b.log.has("Expiring objid old:obj last_touched=3600"));
}

TEST(Sweep, ListsOnlyOnceSomethingMayBeDueAndStillExpiresOnTime) {
  Bench b;
  CountingReads state{"state"};
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  StateTracker elsewhere(StateTracker::Options{&state, b.clock});  // another worker's
  RuleEvaluator evaluator(*b.config, b.check, state, tracker);
  auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
  std::string body = answer({{"sda", 50}});
  QueryRunner runner = [&](const std::string&) { return body; };
  auto process = [&] { evaluator.process(item, runner, [] { return QueryRunner(); }); };

  elsewhere.add("old:obj", "normal");
  process();
  EXPECT_EQ(state.listings, 1);
  b.clock->advance(600);
  elsewhere.add("new:obj", "normal");  // after the listing: touched after it began
  process();
  EXPECT_EQ(state.listings, 1) << "nothing can be due within the hour";
  b.clock->advance(STATE_EXPIRE_SECS - 600 + 0.5);  // old:obj is due
  process();
  EXPECT_EQ(state.listings, 2);
  EXPECT_FALSE(state.exists("old:obj"));
  EXPECT_TRUE(state.exists("new:obj"));
  process();
  EXPECT_EQ(state.listings, 2) << "new:obj is not due before its hour";
  b.clock->advance(600);  // new:obj is due
  process();
  EXPECT_EQ(state.listings, 3);
  EXPECT_FALSE(state.exists("new:obj")) << "the first sweep after its hour removes it";
  EXPECT_TRUE(state.exists("web01:sda"));
}

TEST(Batch, WritesThatFailPartWayEndTheItemAfterTheSeriesThatWereWritten) {
  Bench b;
  b.tracker->add("old:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS + 1);
  FailingWrites state{"state"};
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  state.set("old:obj", b.state.get("old:obj"));
  RuleEvaluator evaluator(*b.config, b.check, state, tracker);
  auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
  std::string body = answer({{"sda", 50}, {"sdb", "spoiled"}, {"sdc", 95}, {"sdd", 99}});
  QueryRunner runner = [&](const std::string&) { return body; };
  evaluator.process(item, runner, [] { return QueryRunner(); });

  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 1u) << b.log.text();
  EXPECT_EQ(m[0].alert_object, "sda");
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 1u);
  EXPECT_EQ(b.log.count("Tracking new resource"), 1);
  // In answer order: sda done, sdb spoiled on its own, the item ends at sdc.
  EXPECT_EQ(b.log.count("An error occurred while evaluating series {\"device\":\"sdb\"}"), 1);
  EXPECT_EQ(b.log.count("[WARNING] talmerd - An error occurred while processing the answer for "
                        "rule metricquery:disk"),
            1);
  EXPECT_TRUE(b.log.has("The exception was related to Connection reset"));
  std::string text = b.log.text();
  EXPECT_LT(text.find("Tracking new resource web01:sda"), text.find("series {\"device\":\"sdb\"}"));
  EXPECT_LT(text.find("series {\"device\":\"sdb\"}"), text.find("processing the answer"));
  EXPECT_TRUE(state.exists("old:obj")) << "no sweep after an item that ended";
}

// A state store on which one write of a batch fails and the others land, as
// when one cluster node of several goes away.
class OneWriteFails : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    std::vector<WriteOutcome> out;
    for (const auto& w : writes) {
      if (w.name == failing)
        out.push_back({WriteOutcome::failed, "Connection reset", true});
      else
        out.push_back(DictionaryStore::set_many({w})[0]);
    }
    return out;
  }
  std::string failing;
};

TEST(Batch, SeriesWrittenAfterAFailedWriteAreStillLoggedAndQueued) {
  Bench b;
  OneWriteFails state{"state"};
  state.failing = "web01:sdb";
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  RuleEvaluator evaluator(*b.config, b.check, state, tracker);
  auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
  std::string body = answer({{"sda", 50}, {"sdb", 95}, {"sdc", 99}});
  QueryRunner runner = [&](const std::string&) { return body; };
  evaluator.process(item, runner, [] { return QueryRunner(); });

  std::vector<std::string> queued;
  for (const auto& r : b.take_all(b.config->metric_queue)) queued.push_back(r.alert_object);
  EXPECT_EQ(queued, (std::vector<std::string>{"sda", "sdc"})) << b.log.text();
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 2u);
  EXPECT_TRUE(state.exists("web01:sdc"));
  EXPECT_FALSE(state.exists("web01:sdb"));
  EXPECT_EQ(b.log.count("An error occurred while processing the answer for rule"), 1);
  std::string text = b.log.text();
  EXPECT_LT(text.find("web01:sda"), text.find("processing the answer"));
  EXPECT_LT(text.find("processing the answer"), text.find("web01:sdc"));
}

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
  rule.erase("name");
  EXPECT_EQ(silent_result(rule, "metricquery:disk", nodata, "web01:a", nullptr, 1).rc_text,
            "metricquery:disk|web01|a|1");
}

// The evaluator over real Redis stores, on a manual clock.
class RedisEvaluation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() { delete redis_; }
  void SetUp() override {
    redis_->command({"FLUSHALL"});
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    config_ = std::make_unique<RunContext>(o);
    check_ = open_store({redis_->host(), redis_->port(), "checks", true});
    state_ = open_store({redis_->host(), redis_->port(), "state", false});
    tracker_ = std::make_unique<StateTracker>(StateTracker::Options{state_.get(), clock_});
    evaluator_ = std::make_unique<RuleEvaluator>(*config_, *check_, *state_, *tracker_);
  }
  void run(const std::string& body) {
    auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule_record()});
    QueryRunner runner = [&](const std::string&) { return body; };
    evaluator_->process(item, runner, [] { return QueryRunner(); });
  }
  std::vector<CheckResult> take_all(Queue<ResultPair>& q) {
    std::vector<CheckResult> out;
    while (auto p = q.take(0ms)) out.push_back(p->result);
    return out;
  }
  // A tracked object last touched `age` seconds ago, as an earlier run left
  // it; with `rule`, an object of that rule.
  void put_tracked(const std::string& objid, double age, const char* rule = nullptr) {
    double t = clock_->now() - age;
    Json record = {{"id", objid},       {"track_start", t},  {"last_change", t},
                   {"last_touched", t}, {"state", "normal"}, {"data", nullptr}};
    if (rule) {
      auto colon = objid.find(':');
      record["data"] = {{"alert_hostname", objid.substr(0, colon)},
                        {"alert_object", objid.substr(colon + 1)},
                        {"rc", 0},
                        {"rc_text", "fine"}};
      record["rule"] = rule;
    }
    redis_->command({"SET", "state:" + objid, record.dump()});
  }

  static RedisServer* redis_;
  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config_;
  std::unique_ptr<Store> check_, state_;
  std::unique_ptr<StateTracker> tracker_;
  std::unique_ptr<RuleEvaluator> evaluator_;
};
RedisServer* RedisEvaluation::redis_ = nullptr;

TEST_F(RedisEvaluation, ForeignKeysSurviveEverySweepAndAreReportedOncePerHour) {
  redis_->command({"SET", "state:foreign:text", "not json at all"});
  redis_->command({"SET", "state:foreign:json", R"({"owner":"someone else","n":[1,2]})"});
  redis_->command({"HSET", "state:foreign:hash", "f", "v"});
  redis_->command({"SET", "state:checks:metricquery:r1", R"({"name":"r1","enabled":1})"});
  put_tracked("web09:gone", 7200);
  for (int i = 0; i < 6; ++i) {
    run(answer({{"sda", 50}}));
    clock_->advance(590);
  }
  EXPECT_TRUE(log_.has("Expiring objid web09:gone last_touched=7200"));
  EXPECT_EQ(redis_->command({"EXISTS", "state:web09:gone"}), "0");
  EXPECT_EQ(redis_->command({"GET", "state:foreign:text"}), "not json at all");
  EXPECT_EQ(redis_->command({"GET", "state:foreign:json"}),
            R"({"owner":"someone else","n":[1,2]})");
  EXPECT_EQ(redis_->command({"HGET", "state:foreign:hash", "f"}), "v");
  EXPECT_EQ(redis_->command({"GET", "state:checks:metricquery:r1"}),
            R"({"name":"r1","enabled":1})");
  for (const char* key :
       {"foreign:text", "foreign:json", "foreign:hash", "checks:metricquery:r1"}) {
    EXPECT_EQ(log_.count(std::string("[WARNING] talmerd - Skipping objid ") + key +
                         ": not a tracked-object record"),
              1)
        << key;
  }
  EXPECT_EQ(log_.count("An error occurred"), 0) << log_.text();
  clock_->advance(FOREIGN_WARN_SECS);
  run(answer({{"sda", 50}}));
  EXPECT_EQ(log_.count("Skipping objid foreign:hash: not a tracked-object record"), 2);
  EXPECT_EQ(redis_->command({"HGET", "state:foreign:hash", "f"}), "v");
}

TEST_F(RedisEvaluation, OwnUnreadableRecordIsOverwrittenAsAFirstSighting) {
  const std::vector<std::vector<std::string>> spoilers = {
      {"SET", "state:web01:sda", "not json"},
      {"SET", "state:web01:sda", R"({"state":"normal"})"},
      {"SET", "state:web01:sda", ""},
      {"HSET", "state:web01:sda", "state", "normal"},
      {"SET", "state:web01:sda",
       R"({"id":"web01:sda","track_start":1,"last_change":1,"last_touched":1,"state":"normal",)"
       R"("data":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& spoil : spoilers) {
    SCOPED_TRACE(spoil[0] + " " + spoil.back().substr(0, 80));
    redis_->command({"DEL", "state:web01:sda"});
    redis_->command(spoil);
    log_.clear();
    run(answer({{"sda", 95}}));
    EXPECT_EQ(log_.count("[INFO] talmerd - Tracking new resource web01:sda critical"), 1)
        << log_.text();
    EXPECT_EQ(take_all(config_->alert_queue).size(), 1u) << "a first sighting is alerted";
    EXPECT_EQ(take_all(config_->metric_queue).size(), 1u);
    EXPECT_EQ(tracker_->current_state("web01:sda"), "critical");
    EXPECT_EQ(log_.count("WARNING"), 0) << log_.text();
  }
}

TEST_F(RedisEvaluation, WrongTypeOverrideKeySpoilsOnlyItsSeries) {
  redis_->command({"HSET", "checks:mhst:web01:sda", "upper_warning", "1"});
  put_tracked("web09:gone", 7200);
  run(answer({{"sda", 50}, {"sdb", 50}}));
  auto m = take_all(config_->metric_queue);
  ASSERT_EQ(m.size(), 1u) << log_.text();
  EXPECT_EQ(m[0].alert_object, "sdb");
  EXPECT_EQ(log_.count("[WARNING] talmerd - An error occurred while evaluating series "
                       "{\"device\":\"sda\"} of rule metricquery:disk"),
            1);
  EXPECT_EQ(log_.count("[WARNING] talmerd - The exception was related to WRONGTYPE"), 1);
  EXPECT_EQ(redis_->command({"EXISTS", "state:web09:gone"}), "0") << "the sweep still ran";
}

// Rules that watch for silence, over real Redis on a manual clock.
class Silence : public RedisEvaluation {
 protected:
  static Json watching(double nodata_secs, double duration = 150) {
    Json r = rule_record("above", duration);
    r["nodata_secs"] = nodata_secs;
    return r;
  }
  void run_rule(const std::string& name, const Json& rule, const std::string& body,
                RuleEvaluator* evaluator = nullptr) {
    auto item = std::make_shared<const WorkItem>(WorkItem{name, rule});
    QueryRunner runner = [&](const std::string&) { return body; };
    (evaluator ? evaluator : evaluator_.get())->process(item, runner, [] { return QueryRunner(); });
  }
  Json record(const std::string& objid) {
    return Json::parse(redis_->command({"GET", "state:" + objid}));
  }
  static constexpr const char* no_series = R"({"results":[{"statement_id":0}]})";
};

TEST_F(Silence, AnObjectLeftOutIsMarkedAndAlertedOnceAndItsReturnIsAlertedAtOnce) {
  const Json rule = watching(90);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}, {"sdb", 50}}));
  const double first_touch = clock_->now();
  EXPECT_EQ(record("web01:sdb")["rule"], "metricquery:disk");
  take_all(config_->alert_queue), take_all(config_->metric_queue);

  clock_->advance(60);  // absent, but not for long enough yet
  run_rule("metricquery:disk", rule, answer({{"sda", 50}}));
  EXPECT_TRUE(take_all(config_->alert_queue).empty());
  take_all(config_->metric_queue);

  clock_->advance(60);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}}));
  auto alerts = take_all(config_->alert_queue);
  ASSERT_EQ(alerts.size(), 1u) << log_.text();
  EXPECT_EQ(alerts[0], (CheckResult{"web01", "sdb", 2, "sdb sent no data for 120 s"}));
  EXPECT_EQ(log_.count("[INFO] talmerd - Alert:  web01 sdb sdb sent no data for 120 s"), 1);
  auto results = take_all(config_->metric_queue);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], alerts[0]) << "the silent object's result is forwarded";
  Json marked = record("web01:sdb");
  EXPECT_EQ(marked["state"], "critical");
  EXPECT_EQ(marked["nodata"], true);
  EXPECT_EQ(marked["last_touched"], first_touch);
  EXPECT_EQ(marked["last_change"], clock_->now());
  EXPECT_EQ(marked["data"]["rc_text"], "sdb sent no data for 120 s");

  for (int i = 0; i < 3; ++i) {  // not again, nor in an empty answer
    clock_->advance(60);
    run_rule("metricquery:disk", rule, i == 2 ? no_series : answer({{"sda", 50}}));
    EXPECT_TRUE(take_all(config_->alert_queue).empty()) << i;
  }

  clock_->advance(60);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}, {"sdb", 50}}));
  alerts = take_all(config_->alert_queue);
  ASSERT_EQ(alerts.size(), 1u) << log_.text();
  EXPECT_EQ(alerts[0], (CheckResult{"web01", "sdb", 0, "sdb ok at 50.0"}));
  Json back = record("web01:sdb");
  EXPECT_FALSE(back.contains("nodata"));
  EXPECT_EQ(back["state"], "normal");
  EXPECT_EQ(back["last_change"], clock_->now());
  EXPECT_EQ(back["last_touched"], clock_->now());
  EXPECT_EQ(log_.count("WARNING"), 0) << log_.text();
}

TEST_F(Silence, AnEmptyAnswerMarksEveryObjectOfTheRuleAndOnlyThose) {
  // Objects of this rule, of another rule on the same host, and of a rule
  // that does not watch: only the first are marked, in object id order.
  put_tracked("web01:sdz", 600, "metricquery:disk");
  put_tracked("web01:sdb", 600, "metricquery:disk");
  put_tracked("web01:sdy", 30, "metricquery:disk");  // not silent for long enough
  put_tracked("web01:sdc", 600, "metricquery:other");
  put_tracked("web01:sdd", 600);
  Json rule = watching(90);
  rule["nodata_state"] = "warning";
  rule["messages"]["nodata"] = "{name}: {host} {obj} silent {silent_secs}";
  run_rule("metricquery:disk", rule, no_series);
  auto alerts = take_all(config_->alert_queue);
  ASSERT_EQ(alerts.size(), 2u) << log_.text();
  EXPECT_EQ(alerts[0], (CheckResult{"web01", "sdb", 1, "disk usage: web01 sdb silent 600"}));
  EXPECT_EQ(alerts[1].alert_object, "sdz");
  EXPECT_EQ(record("web01:sdz")["state"], "warning");
  for (const char* untouched : {"web01:sdy", "web01:sdc", "web01:sdd"})
    EXPECT_FALSE(record(untouched).contains("nodata")) << untouched;
  EXPECT_EQ(log_.count("WARNING"), 0) << "an empty answer is an answer: " << log_.text();
  EXPECT_EQ(log_.count("sent no data for 600 s: marked warning"), 2);

  // The other rule's answer leaves its object out too, but it watches for
  // nothing: no mark, the usual warnings, and its records lose `rule`.
  log_.clear();
  run_rule("metricquery:other", rule_record(), no_series);
  EXPECT_EQ(log_.count("An error occurred while processing the answer for rule "
                       "metricquery:other"),
            1);
  run_rule("metricquery:other", rule_record(), answer({{"sdc", 50}}));
  EXPECT_FALSE(record("web01:sdc").contains("rule"));
  EXPECT_FALSE(record("web01:sdc").contains("nodata"));
}

// InfluxDB cut the answer at a limit: what it holds is evaluated, but an
// object missing from it may only have been cut off.
TEST_F(Silence, APartialAnswerMarksNothingAndIsReportedOnceAnHour) {
  Json cut = Json::parse(answer({{"sda", 50}}));
  cut["results"][0]["partial"] = true;
  for (int i = 0; i < 3; ++i) {
    put_tracked("web01:sdb", 600, "metricquery:disk");  // silent, but never old enough to expire
    run_rule("metricquery:disk", watching(90), cut.dump());
    clock_->advance(1800);
  }
  EXPECT_FALSE(record("web01:sdb").contains("nodata"));
  EXPECT_EQ(record("web01:sda")["state"], "normal") << "the series present are evaluated";
  EXPECT_EQ(log_.count("[WARNING] talmerd - The answer for rule metricquery:disk is partial: "
                       "objects missing from it are not marked silent"),
            2)
      << "at 0 s and 3600 s, not at 1800 s: " << log_.text();
  cut["results"][0].erase("partial");
  run_rule("metricquery:disk", watching(90), cut.dump());
  EXPECT_EQ(record("web01:sdb")["nodata"], true) << "a whole answer marks it";
}

TEST_F(Silence, SilentAlertsFollowTheAnswersAlertsAndObeyTheAlertDuration) {
  put_tracked("web01:b", 600, "metricquery:disk");
  put_tracked("web01:a", 600, "metricquery:disk");
  put_tracked("web01:d", 600, "metricquery:disk");
  // d's series fails, but it still shows that d sends data.
  run_rule("metricquery:disk", watching(90), answer({{"sdc", 95}, {"d", "oops"}}));
  EXPECT_FALSE(record("web01:d").contains("nodata"));
  auto alerts = take_all(config_->alert_queue);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].alert_object, "sdc");
  EXPECT_EQ(alerts[1].alert_object, "a");
  EXPECT_EQ(alerts[2].alert_object, "b");

  // With an alert duration of 0, marked and forwarded, but not alerted.
  put_tracked("web01:c", 30, "metricquery:disk");
  clock_->advance(100);
  take_all(config_->metric_queue);
  run_rule("metricquery:disk", watching(90, 0), answer({{"sdc", 95}, {"d", "oops"}}));
  EXPECT_TRUE(take_all(config_->alert_queue).empty());
  auto results = take_all(config_->metric_queue);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1], (CheckResult{"web01", "c", 2, "c sent no data for 130 s"}));
  EXPECT_EQ(record("web01:c")["nodata"], true);

  // Coming back in the state it was marked with is a change too: its alert
  // window starts afresh.
  clock_->advance(100);
  run_rule("metricquery:disk", watching(90), answer({{"sdc", 95}, {"d", "oops"}, {"a", 95}}));
  EXPECT_EQ(record("web01:a")["last_change"], clock_->now());
  alerts = take_all(config_->alert_queue);
  EXPECT_TRUE(std::none_of(alerts.begin(), alerts.end(),
                           [](const CheckResult& r) { return r.alert_object == "a"; }));
}

TEST_F(Silence, OneOfTwoWorkersMarksAndATouchInBetweenStopsTheMark) {
  auto other_state = open_store({redis_->host(), redis_->port(), "state", false});
  StateTracker second_tracker(StateTracker::Options{other_state.get(), clock_});
  RuleEvaluator second(*config_, *check_, *other_state, second_tracker);
  put_tracked("web01:sdb", 600, "metricquery:disk");
  // The second worker checks the same object while the first is between
  // its read and its write: only one of them marks and alerts.
  bool once = true;
  evaluator_->before_mark = [&](const std::string&) {
    if (std::exchange(once, false))
      run_rule("metricquery:disk", watching(90), answer({{"sda", 50}}), &second);
  };
  run_rule("metricquery:disk", watching(90), answer({{"sda", 50}}));
  auto alerts = take_all(config_->alert_queue);
  EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                          [](const CheckResult& r) { return r.alert_object == "sdb"; }),
            1)
      << log_.text();
  EXPECT_EQ(log_.count("Alert:  web01 sdb sdb sent no data"), 1);

  // An evaluation that touches the object in between: the mark fails.
  put_tracked("web01:sdc", 600, "metricquery:disk");
  clock_->advance(100);
  once = true;
  evaluator_->before_mark = [&](const std::string&) {
    if (std::exchange(once, false))
      run_rule("metricquery:disk", watching(90), answer({{"sdc", 50}}), &second);
  };
  log_.clear();
  run_rule("metricquery:disk", watching(90), answer({{"sda", 50}}));
  EXPECT_EQ(log_.count("Alert:  web01 sdc sdc sent no data"), 0) << log_.text();
  EXPECT_FALSE(record("web01:sdc").contains("nodata"));
  EXPECT_EQ(record("web01:sdc")["last_touched"], clock_->now());
}

TEST_F(Silence, BadKeysDropTheItemBeforeTheQuery) {
  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"nodata_secs", 0},  {"nodata_secs", 3600}, {"nodata_secs", "90"}, {"nodata_state", "normal"},
      {"nodata_state", 2}, {"nodata", "{bogus}"}, {"nodata", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    Json rule = watching(90);
    if (std::string(c.key) == "nodata")
      rule["messages"]["nodata"] = c.value;
    else
      rule[c.key] = c.value;
    log_.clear();
    bool queried = false;
    auto item = std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", rule});
    QueryRunner runner = [&](const std::string&) {
      queried = true;
      return answer({{"sda", 50}});
    };
    evaluator_->process(item, runner, [] { return QueryRunner(); });
    EXPECT_FALSE(queried);
    EXPECT_EQ(log_.count("[WARNING] talmerd - An error occurred while preparing the query of "
                         "rule metricquery:disk"),
              1);
    EXPECT_EQ(log_.count(std::string("The exception was related to ") +
                         (std::string(c.key) == "nodata" ? "messages.nodata" : c.key)),
              1)
        << log_.text();
  }
}

// An in-memory state store whose listing can be made to fail, as a lost
// connection would between an answer's writes and the look for silent
// objects.
class FlakyListing : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  bool fail = false;
  std::vector<std::string> keys(std::optional<std::string_view> name) override {
    if (fail) throw RedisConnectionError("connection lost");
    return DictionaryStore::keys(name);
  }
};

TEST(SilenceListing, AFailedListingIsTrustedByNoRule) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RunContext::Options o;
  o.logger = log.logger();
  o.clock = clock;
  RunContext config(o);
  DictionaryStore check{"checks"};
  FlakyListing state{"state"};
  StateTracker tracker(StateTracker::Options{&state, clock});
  RuleEvaluator evaluator(config, check, state, tracker);
  auto run = [&](const std::string& name, double nodata_secs, const std::string& body) {
    Json rule = rule_record();
    rule["nodata_secs"] = nodata_secs;
    auto item = std::make_shared<const WorkItem>(WorkItem{name, rule});
    QueryRunner runner = [&](const std::string&) { return body; };
    evaluator.process(item, runner, [] { return QueryRunner(); });
  };
  // An object of a rule that waits long, silent for almost as long, and
  // objects of a rule that waits 90 s.
  const double t = clock->now() - 3000;
  state.set("web01:sdx",
            TrackedObject{"web01:sdx", t, t, t, "normal", nullptr, "metricquery:slow"}.to_json());
  run("metricquery:slow", 3000, answer({{"sdy", 50}}));
  run("metricquery:disk", 90, answer({{"sda", 50}, {"sdb", 50}}));
  while (config.alert_queue.take(0ms)) {
  }

  clock->advance(100);
  state.fail = true;
  run("metricquery:disk", 90, answer({{"sda", 50}}));
  EXPECT_EQ(log.count("An error occurred while listing the tracked objects"), 1) << log.text();
  EXPECT_EQ(config.alert_queue.size(), 0u);

  // The slow rule's memory is younger than its 3000 s, but the failed
  // listing spoiled it: it lists again and finds its silent object.
  state.fail = false;
  run("metricquery:slow", 3000, answer({{"sdy", 50}}));
  auto alert = config.alert_queue.take(0ms);
  ASSERT_TRUE(alert) << log.text();
  EXPECT_EQ(alert->result.rc_text, "sdx sent no data for 3100 s");
}

// One worker thread over real Redis and a real InfluxDB.
class WorkerThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new RedisServer();
    influx_ = new InfluxServer();
    influx_->create_database("telegraf");
    influx_->write("telegraf",
                   "disk,device=sda used=50\n"
                   "disk,device=sdb used=85\n"
                   "disk,device=sdc used=97\n");
  }
  static void TearDownTestSuite() {
    delete influx_;
    delete redis_;
  }
  void start(const Json& influxdb_section) {
    redis_->command({"FLUSHALL"});
    RunContext::Options o;
    o.logger = log_.logger();
    o.queue_wait = 100ms;
    StoreSettings check{redis_->host(), redis_->port(), "checks", true};
    StoreSettings state{redis_->host(), redis_->port(), "state", false};
    o.check_store = check;
    o.state_store = state;
    o.daemon_config = Json{{"influxdb", influxdb_section}};
    config_ = std::make_unique<RunContext>(o);
    thread_ = std::jthread(worker_thread, std::ref(*config_));
  }
  void stop() {
    config_->request_exit();
    thread_.join();
  }
  std::vector<CheckResult> wait_results(std::size_t n) {
    std::vector<CheckResult> out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto p = config_->metric_queue.take(100ms)) out.push_back(p->result);
    }
    return out;
  }
  Json rule() {
    Json r = rule_record();
    r["query"] = "SELECT last(used) FROM disk GROUP BY device";
    return r;
  }
  void queue(const Json& r) {
    config_->work_queue.put(std::make_shared<const WorkItem>(WorkItem{"metricquery:disk", r}));
  }

  static RedisServer* redis_;
  static InfluxServer* influx_;
  LogCapture log_;
  std::unique_ptr<RunContext> config_;
  std::jthread thread_;
};
RedisServer* WorkerThread::redis_ = nullptr;
InfluxServer* WorkerThread::influx_ = nullptr;

TEST_F(WorkerThread, EvaluatesEverySeriesAndTracksObjects) {
  start(Json{{"hostname", influx_->host()}, {"port", influx_->port()}, {"dbname", "telegraf"}});
  // An object last touched two hours ago, left by an earlier run.
  double stale =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      7200;
  redis_->command({"SET", "state:web09:gone",
                   Json{{"id", "web09:gone"},
                        {"track_start", stale},
                        {"last_change", stale},
                        {"last_touched", stale},
                        {"state", "normal"},
                        {"data", nullptr}}
                       .dump()});
  queue(rule());
  auto results = wait_results(3);
  stop();
  ASSERT_EQ(results.size(), 3u) << log_.text();
  EXPECT_EQ(results[0].alert_object, "sda");
  EXPECT_EQ(results[0].rc, 0);
  EXPECT_EQ(results[1].rc, 1);
  EXPECT_EQ(results[2].rc, 2);
  EXPECT_EQ(results[2].rc_text, "sdc at 97.0 (critical 90.0)");
  EXPECT_EQ(config_->alert_queue.size(), 3u);  // all new
  EXPECT_EQ(redis_->command({"EXISTS", "state:web01:sdb"}), "1");
  EXPECT_EQ(Json::parse(redis_->command({"GET", "state:web01:sdc"}))["state"], "critical");
  EXPECT_EQ(redis_->command({"EXISTS", "state:web09:gone"}), "0");
  EXPECT_TRUE(log_.has("Expiring objid web09:gone last_touched=7200"));
  EXPECT_TRUE(log_.has("Worker thread started"));
}

TEST_F(WorkerThread, FailedQueryGivesTwoWarningsAndDropsTheItem) {
  FakeHttpServer fake;
  fake.set_response(500, "{}");
  start(Json{{"hostname", fake.host()}, {"port", fake.port()}, {"dbname", "telegraf"}});
  queue(rule());
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log_.has("The exception was related to") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop();
  EXPECT_EQ(log_.count("[WARNING] talmerd - An error occurred while executing the query"), 1);
  EXPECT_EQ(
      log_.count(
          "[WARNING] talmerd - The exception was related to Failed to query InfluxDB! rc=500"),
      1);
  EXPECT_EQ(config_->metric_queue.size(), 0u);
}

}  // namespace talmer
