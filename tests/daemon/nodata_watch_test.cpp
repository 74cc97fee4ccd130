// The no-data watch: objects of a rule left out of its answers are marked
// silent and alerted once, over real Redis on a manual clock.
#include "daemon/nodata_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/evaluation_fixture.h"

namespace talmer {

namespace {

// An in-memory state store that counts its listings, and whose listing can
// be made to fail, as a lost connection would between an answer's writes and
// the look for silent objects.
class FlakyListing : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  bool fail = false;
  int listings = 0;
  std::map<std::string, int> reads;
  std::vector<std::string> keys(std::optional<std::string_view> name) override {
    ++listings;
    if (fail) throw RedisConnectionError("connection lost");
    return DictionaryStore::keys(name);
  }
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    for (const auto& n : names) ++reads[n];
    return DictionaryStore::get_many(names, decoder);
  }
};

}  // namespace

// Rules that watch for silence, over real Redis on a manual clock.
class Silence : public RedisEvaluation {
 protected:
  static Json watching(double nodata_secs, double duration = 150) {
    Json r = rule_record("above", duration);
    r["nodata_secs"] = nodata_secs;
    return r;
  }
  void run_rule(const std::string& name, const Json& rule, const std::string& body,
                WorkerUnits* worker = nullptr) {
    auto item = make_work_item(name, rule);
    QueryRunner runner = [&](const std::string&) { return body; };
    (worker ? worker : worker_.get())->evaluator.process(item, runner, [] {
      return QueryRunner();
    });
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

// With the outbox on, a silent object's alert is in the outbox before its
// mark is written; while the outbox cannot be written the object is left
// unmarked, nothing is queued, and the next look marks it.
TEST_F(Silence, AMarkWaitsForItsAlertToEnterTheOutbox) {
  config_->outbox = outbox_settings(Json{{"alerting", {{"outbox", true}}}}, "state", std::nullopt);
  StoreSettings nowhere{redis_->host(), 1, "state"};
  nowhere.timeout = std::chrono::milliseconds(300);
  Outbox broken(nowhere);
  StoreSettings server{redis_->host(), redis_->port(), "state"};
  Outbox working(server);
  const Json rule = watching(90);
  WorkerUnits fine(*config_, *check_, *state_, *tracker_, &working);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}, {"sdb", 50}}), &fine);
  take_all(config_->alert_queue), take_all(config_->metric_queue);

  clock_->advance(120);
  WorkerUnits failing(*config_, *check_, *state_, *tracker_, &broken);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}}), &failing);
  EXPECT_TRUE(take_all(config_->alert_queue).empty());
  EXPECT_FALSE(record("web01:sdb").contains("nodata"));
  EXPECT_TRUE(log_.has("An error occurred while marking object web01:sdb silent")) << log_.text();

  clock_->advance(60);
  run_rule("metricquery:disk", rule, answer({{"sda", 50}}), &fine);
  std::vector<ResultPair> alerts;
  while (auto p = config_->alert_queue.take(0ms)) alerts.push_back(std::move(*p));
  ASSERT_EQ(alerts.size(), 1u) << log_.text();
  EXPECT_EQ(alerts[0].result.alert_object, "sdb");
  ASSERT_TRUE(alerts[0].outbox);
  EXPECT_EQ(record("web01:sdb")["nodata"], true);
  const auto stored = working.read("{state.outbox}", "-", 10);
  EXPECT_EQ(stored.back().packet, alerts[0].outbox->packet);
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
  WorkerUnits second(*config_, *check_, *other_state, second_tracker);
  put_tracked("web01:sdb", 600, "metricquery:disk");
  // The second worker checks the same object while the first is between
  // its read and its write: only one of them marks and alerts.
  bool once = true;
  worker_->watch.before_mark = [&](const std::string&) {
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
  worker_->watch.before_mark = [&](const std::string&) {
    if (std::exchange(once, false))
      run_rule("metricquery:disk", watching(90), answer({{"sdc", 50}}), &second);
  };
  log_.clear();
  run_rule("metricquery:disk", watching(90), answer({{"sda", 50}}));
  EXPECT_EQ(log_.count("Alert:  web01 sdc sdc sent no data"), 0) << log_.text();
  EXPECT_FALSE(record("web01:sdc").contains("nodata"));
  EXPECT_EQ(record("web01:sdc")["last_touched"], clock_->now());
}

// Workers evaluating watching rules at once: each silent object is marked and
// alerted exactly once, and the store is listed for the process, not for
// every worker (a thread sanitizer run checks the shared memory).
TEST_F(Silence, WorkersAtOnceMarkEachSilentObjectOnceFromOneListing) {
  constexpr int WORKERS = 4, RULES = 4, OBJECTS = 50;
  for (int r = 0; r < RULES; ++r) {
    const std::string rule = "metricquery:r" + std::to_string(r);
    for (int i = 0; i < OBJECTS; ++i)
      put_tracked("host" + std::to_string(r) + ":o" + std::to_string(i), 600, rule.c_str());
  }
  redis_->command({"CONFIG", "RESETSTAT"});
  // Each worker with connections of its own, as worker_thread opens them.
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<std::unique_ptr<StateTracker>> trackers;
  std::vector<std::unique_ptr<WorkerUnits>> units;
  for (int w = 0; w < WORKERS; ++w) {
    stores.push_back(open_store({redis_->host(), redis_->port(), "checks", true}));
    Store& check = *stores.back();
    stores.push_back(open_store({redis_->host(), redis_->port(), "state", false}));
    Store& state = *stores.back();
    trackers.push_back(std::make_unique<StateTracker>(StateTracker::Options{&state, clock_}));
    units.push_back(std::make_unique<WorkerUnits>(*config_, check, state, *trackers.back()));
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < RULES; ++r) {
        const int rule = (r + w) % RULES;
        Json watching_rule = watching(90);
        watching_rule["fields"]["hostname"] = "host" + std::to_string(rule);
        run_rule("metricquery:r" + std::to_string(rule), watching_rule, answer({{"sda", 50}}),
                 units[w].get());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto alerts = take_all(config_->alert_queue);
  std::map<std::string, int> alerted;
  for (const auto& a : alerts) ++alerted[a.alert_hostname + ":" + a.alert_object];
  for (int r = 0; r < RULES; ++r) {
    for (int i = 0; i < OBJECTS; ++i) {
      const std::string objid = "host" + std::to_string(r) + ":o" + std::to_string(i);
      EXPECT_EQ(alerted[objid], 1) << objid;
      EXPECT_EQ(log_.count(objid + " sent no data for 600 s"), 1) << objid;
    }
  }
  // One listing for the watch and one for the sweep, each a SCAN of one page.
  auto stats = redis_->command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_scan:calls=2,"), std::string::npos) << stats;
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
    auto item = make_work_item("metricquery:disk", rule);
    QueryRunner runner = [&](const std::string&) {
      queried = true;
      return answer({{"sda", 50}});
    };
    worker_->evaluator.process(item, runner, [] { return QueryRunner(); });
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

// Listings of an in-memory state store, on a manual clock.
class SilenceListing : public ::testing::Test {
 protected:
  SilenceListing() : config(options()), tracker(StateTracker::Options{&state, clock}) {}
  RunContext::Options options() {
    RunContext::Options o;
    o.logger = log.logger();
    o.clock = clock;
    return o;
  }
  void run(const std::string& name, double nodata_secs, const std::string& body) {
    Json rule = rule_record();
    rule["nodata_secs"] = nodata_secs;
    auto item = make_work_item(name, rule);
    QueryRunner runner = [&](const std::string&) { return body; };
    worker.evaluator.process(item, runner, [] { return QueryRunner(); });
  }
  // A record of `rule` some other writer left, last touched `age` seconds ago.
  void put_tracked(const std::string& objid, double age, const std::string& rule) {
    const double t = clock->now() - age;
    state.set(objid, TrackedObject{objid, t, t, t, "normal", nullptr, rule}.to_json());
  }

  LogCapture log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RunContext config;
  DictionaryStore check{"checks"};
  FlakyListing state{"state"};
  StateTracker tracker;
  WorkerUnits worker{config, check, state, tracker};
};

TEST_F(SilenceListing, AFailedListingIsTrustedByNoRule) {
  // An object of a rule that waits long, silent for almost as long, and
  // objects of a rule that waits 90 s.
  put_tracked("web01:sdx", 3000, "metricquery:slow");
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

// Once the watch knows every record, a listing reads only the records the
// process neither wrote nor read: those somebody else wrote since.
TEST_F(SilenceListing, ALaterListingReadsOnlyRecordsTheProcessDoesNotKnow) {
  put_tracked("web01:old", 30, "metricquery:disk");
  run("metricquery:disk", 90, answer({{"sda", 50}, {"sdb", 50}}));
  EXPECT_EQ(state.listings, 2) << "the watch's first listing, and the sweep's";
  EXPECT_EQ(state.reads["web01:old"], 1) << "read by the watch's first listing only";

  clock->advance(100);
  put_tracked("web01:new", 95, "metricquery:disk");  // written by somebody else
  run("metricquery:disk", 90, answer({{"sda", 50}}));
  EXPECT_EQ(state.listings, 3);
  EXPECT_EQ(state.reads["web01:sda"], 3) << "read by its two evaluations and the first listing";
  EXPECT_EQ(state.reads["web01:new"], 2) << "read by the listing, then by its mark";
  EXPECT_EQ(state.reads["web01:sdb"], 3) << "read by its evaluation, the first listing, its mark";
  for (const char* silent : {"web01:old", "web01:new", "web01:sdb"})
    EXPECT_EQ(log.count(std::string(silent) + " sent no data for"), 1) << silent << log.text();
}

// A record the sweep read is one the process knows: the watch learns it from
// the sweep, since its own next listing passes it by.
TEST_F(SilenceListing, ARecordTheSweepReadIsWatchedWithoutAListingRead) {
  put_tracked("web01:old", 30, "metricquery:disk");
  run("metricquery:disk", 90, answer({{"sda", 50}}));
  clock->advance(STATE_EXPIRE_SECS);                  // the sweep lists again: web01:old is due
  put_tracked("web01:new", 100, "metricquery:disk");  // written by somebody else
  Json cut = Json::parse(answer({{"sda", 50}}));
  cut["results"][0]["partial"] = true;  // no look for silent objects, only the sweep
  run("metricquery:disk", 90, cut.dump());
  EXPECT_EQ(state.reads["web01:new"], 1) << "read by the sweep";
  EXPECT_FALSE(state.exists("web01:old"));

  clock->advance(10);
  run("metricquery:disk", 90, answer({{"sda", 50}}));
  EXPECT_EQ(state.reads["web01:new"], 2) << "not by the listing, but by its mark";
  EXPECT_EQ(log.count("web01:new sent no data for 110 s"), 1) << log.text();
}

}  // namespace talmer
