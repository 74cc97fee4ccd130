// Alert silences: which objects a silence names, the records that cannot be
// read, and what the workers do with the objects a silence holds (against a
// real redis-server on the manual clock).
#include "rule/silences.h"

#include <gtest/gtest.h>

#include "daemon/scheduler.h"
#include "daemon/self_metrics.h"
#include "support/evaluation_fixture.h"

namespace talmer {

namespace {

AlertSilence silence(const char* host, const char* object,
                     std::optional<std::string> rule = std::nullopt) {
  AlertSilence s;
  s.id = "0123456789abcdef";
  s.host = host;
  s.object = object;
  s.rule = std::move(rule);
  s.starts = 100;
  s.ends = 200;
  return s;
}

}  // namespace

// fnmatch(3) without flags: '*' and '?' match any byte, ':' and '/' too.
TEST(AlertSilence, CoversObjectsByGlob) {
  struct Case {
    const char* host;
    const char* object;
    std::optional<std::string> rule;
    const char* at_host;
    const char* at_object;
    bool covered;
  } cases[] = {
      {"web01", "*", std::nullopt, "web01", "sda", true},
      {"web01", "*", std::nullopt, "web02", "sda", false},
      {"web0?", "sd*", std::nullopt, "web07", "sdb1", true},
      {"*", "/var/*", std::nullopt, "db:1", "/var/log/x", true},
      {"*", "*:8080", std::nullopt, "lb", "https://lb:8080", true},
      {"web[0-2]1", "sda", std::nullopt, "web21", "sda", true},
      {"web[!0-2]1", "sda", std::nullopt, "web21", "sda", false},
      {"web[!0-2]1", "sda", std::nullopt, "web31", "sda", true},
      {"web01", "sd\\*", std::nullopt, "web01", "sd*", true},
      {"web01", "sd\\*", std::nullopt, "web01", "sda", false},
      {"web01", "SDA", std::nullopt, "web01", "sda", false},
      {"web01", "sda", "disk", "web01", "sda", true},
      {"web01", "sda", "metricquery:disk", "web01", "sda", true},
      {"web01", "sda", "cpu", "web01", "sda", false},
  };
  for (const auto& c : cases) {
    AlertSilence s = silence(c.host, c.object, c.rule);
    EXPECT_EQ(s.covers(c.at_host, c.at_object, "metricquery:disk"), c.covered)
        << c.host << " " << c.object << " on " << c.at_host << " " << c.at_object;
  }
  AlertSilence s = silence("*", "*");
  EXPECT_FALSE(s.holds_at(99.9));
  EXPECT_TRUE(s.holds_at(100));
  EXPECT_FALSE(s.holds_at(200));
}

TEST(AlertSilence, RecordsThatAreNoSilence) {
  const Json good = {{"host", "web01"}, {"object", "*"}, {"starts", 1}, {"ends", 2.5}};
  EXPECT_EQ(AlertSilence::from_json("x", good).ends, 2.5);
  struct Case {
    const char* change;
    const char* why;
  } cases[] = {
      {R"({"host": [1]})", "host is not a text"},
      {R"({"host": 5})", "host is not a text"},
      {R"({"object": ""})", "object is empty"},
      {R"({"object": "a\u0000b"})", "object holds a NUL byte"},
      {R"({"starts": "1"})", "starts is not a number"},
      {R"({"ends": true})", "ends is not a number"},
      {R"({"rule": 3})", "rule is not a text"},
      {R"({"comment": []})", "comment is not a text"},
  };
  for (const auto& c : cases) {
    Json record = good;
    record.merge_patch(Json::parse(c.change));
    try {
      AlertSilence::from_json("x", record);
      ADD_FAILURE() << c.change;
    } catch (const SilenceError& e) {
      EXPECT_EQ(std::string(e.what()), c.why) << c.change;
    }
  }
  Json missing = good;
  missing.erase("ends");
  EXPECT_THROW(AlertSilence::from_json("x", missing), SilenceError);
  EXPECT_THROW(AlertSilence::from_json("x", Json::array()), SilenceError);
}

namespace {

// The evaluator over real Redis with the silences listed as the scheduling
// loop lists them at the start of each cycle.
class SilencedEvaluation : public RedisEvaluation {
 protected:
  void run_cycle(const std::string& body, const Json& rule = rule_record()) {
    list_silences(*config_, *check_);
    auto item = make_work_item(
        "metricquery:disk", rule, 0,
        config_->silences && !config_->silences->empty() ? config_->silences : nullptr);
    QueryRunner runner = [&](const std::string&) { return body; };
    worker_->evaluator.process(item, runner, [] { return QueryRunner(); });
  }
  void put_silence(const std::string& id, const Json& record) {
    redis_->command({"SET", "checks:silence:" + id, record.dump()});
  }
  Json record_of(const std::string& objid) {
    return Json::parse(redis_->command({"GET", "state:" + objid}));
  }
  // "object rc" of each alert queued.
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const CheckResult& r : take_all(config_->alert_queue))
      out.push_back(r.alert_object + " " + std::to_string(r.rc));
    return out;
  }
};

}  // namespace

// A silence removed while it held an object (its key deleted, or expired a
// day after its end): the object's next evaluation is its release all the
// same, and a state that changed meanwhile is alerted.
TEST_F(SilencedEvaluation, SilenceGoneFromTheStoreStillReleases) {
  const double t0 = clock_->now();
  put_silence("00000000000000bb",
              {{"host", "web01"}, {"object", "sda"}, {"starts", t0}, {"ends", t0 + 3600}});
  run_cycle(answer({{"sda", 50}}));
  clock_->advance(60);
  run_cycle(answer({{"sda", 95}}));
  EXPECT_EQ(alerts(), std::vector<std::string>{}) << "held";
  redis_->command({"DEL", "checks:silence:00000000000000bb"});
  clock_->advance(60);
  run_cycle(answer({{"sda", 95}}));
  EXPECT_EQ(alerts(), std::vector<std::string>{"sda 2"}) << log_.text();
  EXPECT_FALSE(record_of("web01:sda").contains("sent"));
  clock_->advance(60);
  run_cycle(answer({{"sda", 95}}));
  EXPECT_EQ(alerts(), std::vector<std::string>{}) << "released once";
}

// A critical state still waiting out its alert duration when a silence takes
// it was never sent: it is alerted at the release, though the alert rule's
// window passed meanwhile.
TEST_F(SilencedEvaluation, StateNotYetAlertedWhenHeldIsAlertedAtTheRelease) {
  const double t0 = clock_->now();
  run_cycle(answer({{"sda", 50}}));
  clock_->advance(60);
  run_cycle(answer({{"sda", 95}}));  // critical; alerted only after 150 s
  EXPECT_EQ(alerts(), std::vector<std::string>{"sda 0"});
  put_silence("00000000000000cc",
              {{"host", "web01"}, {"object", "sda"}, {"starts", t0}, {"ends", t0 + 600}});
  for (int i = 0; i < 10; ++i) {
    clock_->advance(60);
    run_cycle(answer({{"sda", 95}}));
  }
  EXPECT_EQ(alerts(), std::vector<std::string>{"sda 2"}) << log_.text();
}

// A state whose alert is still due follows the silences: its late alert is
// kept quiet while one holds the object, and the state is alerted at the
// release; a state alerted at the release gets no late alert after it.
TEST_F(SilencedEvaluation, StateWhoseAlertIsDueFollowsTheSilence) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> evaluations;  ///< time, measure
    std::vector<std::string> alerts;                  ///< "time object rc"
    int silenced;                                     ///< "Silenced:" lines
    int starts = 300, ends = 600;                     ///< the silence's, from the start
  } cases[] = {
      {"window missed while held: quiet, then alerted at the release",
       {{0, 50}, {60, 95}, {420, 95}, {480, 95}, {660, 95}, {720, 95}, {1200, 95}},
       {"0 sda 0", "660 sda 2"},
       1},
      {"alerted at the release before D: not again once 2D has passed",
       {{0, 50}, {60, 95}, {180, 95}, {480, 95}},
       {"0 sda 0", "180 sda 2"},
       0,
       30,
       150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    redis_->command({"FLUSHDB"});
    log_.clear();
    const double t0 = clock_->now();
    put_silence(
        "00000000000000dd",
        {{"host", "web01"}, {"object", "sda"}, {"starts", t0 + c.starts}, {"ends", t0 + c.ends}});
    std::vector<std::string> got;
    for (const auto& [t, measure] : c.evaluations) {
      clock_->set(t0 + t);
      run_cycle(answer({{"sda", measure}}));
      for (const std::string& a : alerts()) got.push_back(std::to_string(t) + " " + a);
      take_all(config_->metric_queue);
    }
    EXPECT_EQ(got, c.alerts) << log_.text();
    EXPECT_EQ(log_.count("Silenced: web01 sda"), c.silenced) << log_.text();
    clock_->advance(3600);
  }
}

// A silence over some of a host's objects: while it holds, their results are
// written but nothing is sent ("Silenced:" instead of "Alert:"); once it has
// ended, a state that differs from the last one sent is alerted at once, one
// that does not is not, and the alert rule applies after that.
TEST_F(SilencedEvaluation, SilenceByGlobHoldsAlertsUntilItEnds) {
  config_->self_meter = std::make_shared<SelfMeter>(*config_, "mon01");
  config_->self_meter->cycle_started();
  const double t0 = clock_->now();
  using Round = std::vector<std::pair<std::string, Json>>;
  // sda turns critical and stays; sdb turns warning and back; sdc, outside
  // the glob, turns critical like sda.
  const std::vector<Round> rounds = {
      {{"sda", 50}, {"sdb", 50}, {"sdc", 50}},  // t0: first sightings, alerted
      {{"sda", 95}, {"sdb", 85}, {"sdc", 95}},  // t0+60: held from t0+30
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},  // back to normal: held
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},  // t0+240: critical 180 s > 150 s: held
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},  // t0+300
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},  // t0+360: ended at t0+330
      {{"sda", 95}, {"sdb", 50}, {"sdc", 95}},  // t0+420: the alert rule again
  };
  const std::vector<std::vector<std::string>> want = {
      {"sda 0", "sdb 0", "sdc 0"}, {}, {}, {}, {"sdc 2"}, {"sdc 2"}, {"sda 2"}, {},
  };
  put_silence("00000000000000aa", {{"host", "web0?"},
                                   {"object", "sd[ab]"},
                                   {"starts", t0 + 30},
                                   {"ends", t0 + 330},
                                   {"created_by", "ops"},
                                   {"comment", "disk swap"}});
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    run_cycle(answer(rounds[i]));
    EXPECT_EQ(alerts(), want[i]) << log_.text();
    EXPECT_EQ(take_all(config_->metric_queue).size(), 3u) << "results are written as usual";
    const bool held = i >= 1 && i <= 5;
    EXPECT_EQ(record_of("web01:sda").contains("sent"), held);
    if (held) {
      EXPECT_EQ(record_of("web01:sda")["sent"], 0);
      EXPECT_EQ(record_of("web01:sdb")["sent"], 0);
    }
    EXPECT_FALSE(record_of("web01:sdc").contains("sent"));
    clock_->advance(60);
  }
  EXPECT_EQ(tracker_->current_state("web01:sda"), "critical");
  EXPECT_EQ(log_.count("Silenced: web01 sdb sdb ok at 50.0 (silence 00000000000000aa)"), 1)
      << log_.text();
  EXPECT_EQ(log_.count("Silenced: web01 sda sda at 95.0 (critical 90.0) (silence "
                       "00000000000000aa)"),
            2);
  EXPECT_EQ(log_.count("Alert:  web01 sda"), 2);  // first sighting, and the end
  EXPECT_EQ(log_.count("Alert:  web01 sdb"), 1);
  EXPECT_EQ(log_.count("WARNING"), 0) << log_.text();
  config_->self_meter->run_ended();
  auto point = config_->self_meter->points.take(0ms);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->fields["alerts_silenced"], 3);
  EXPECT_EQ(point->fields["alerts"], 6);
}

// A silence that names another rule holds nothing here; one of this rule that
// has not begun holds nothing yet.
TEST_F(SilencedEvaluation, SilenceOfAnotherRuleOrNotBegunHoldsNothing) {
  const double t0 = clock_->now();
  put_silence(
      "1",
      {{"host", "*"}, {"object", "*"}, {"rule", "cpu"}, {"starts", t0 - 10}, {"ends", t0 + 600}});
  put_silence("2", {{"host", "*"}, {"object", "*"}, {"starts", t0 + 60}, {"ends", t0 + 600}});
  run_cycle(answer({{"sda", 95}}));
  EXPECT_EQ(alerts(), (std::vector<std::string>{"sda 2"}));
  EXPECT_FALSE(record_of("web01:sda").contains("sent"));
}

// An object held by a silence and gone silent is marked as usual, its alert
// kept quiet; its data back after the silence, its state is alerted when it
// differs from the last one sent.
TEST_F(SilencedEvaluation, NoDataAlertsAreHeldToo) {
  Json rule = rule_record("above", 90);
  rule["nodata_secs"] = 120;
  const double t0 = clock_->now();
  run_cycle(answer({{"sda", 50}, {"sdb", 50}}), rule);
  EXPECT_EQ(alerts().size(), 2u);
  put_silence("ab", {{"host", "web01"}, {"object", "sda"}, {"starts", t0}, {"ends", t0 + 400}});
  for (int i = 1; i <= 4; ++i) {
    clock_->advance(60);
    run_cycle(answer({{"sdb", 50}}), rule);
  }
  EXPECT_EQ(alerts(), std::vector<std::string>{}) << log_.text();
  EXPECT_EQ(log_.count("web01:sda sent no data for 180 s: marked critical"), 1) << log_.text();
  EXPECT_EQ(log_.count("Silenced: web01 sda"), 1) << log_.text();
  Json marked = record_of("web01:sda");
  EXPECT_EQ(marked["nodata"], true);
  EXPECT_EQ(marked["sent"], 0);
  clock_->advance(200);  // the silence has ended
  run_cycle(answer({{"sda", 95}, {"sdb", 50}}), rule);
  EXPECT_EQ(alerts(), (std::vector<std::string>{"sda 2"})) << log_.text();
}

// A silence record that cannot be read holds nothing, and is reported with
// the warning pair once an hour per key.
TEST_F(SilencedEvaluation, BrokenSilenceRecordsAreReportedHourlyAndHoldNothing) {
  const double t0 = clock_->now();
  redis_->command({"SET", "checks:silence:notjson", "{oops"});
  put_silence("wrongtypes",
              {{"host", "web01"}, {"object", "*"}, {"starts", "yesterday"}, {"ends", t0 + 600}});
  redis_->command({"HSET", "checks:silence:ahash", "host", "web01"});
  for (int i = 0; i < 3; ++i) {
    run_cycle(answer({{"sda", i == 1 ? 95.0 : 50.0}}));
    clock_->advance(1200);
  }
  EXPECT_EQ(alerts(), (std::vector<std::string>{"sda 0", "sda 0"}))
      << "the return to normal is alerted: nothing holds it";
  for (const char* key : {"notjson", "wrongtypes", "ahash"}) {
    EXPECT_EQ(log_.count(std::string("[WARNING] talmerd - An error occurred while reading "
                                     "silence silence:") +
                         key),
              1)
        << key << log_.text();
  }
  EXPECT_EQ(log_.count("The exception was related to starts is not a number"), 1);
  EXPECT_EQ(log_.count("[WARNING]"), 6) << log_.text();
  clock_->advance(3600);
  run_cycle(answer({{"sda", 50}}));
  EXPECT_EQ(log_.count("[WARNING]"), 12) << "an hour later, again";
}

}  // namespace talmer
