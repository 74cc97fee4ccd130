// One work item through a worker's RuleEvaluator: the alert rule, overrides,
// series, spoiled items and the batches that fail part-way, over in-memory
// stores and over real Redis.
#include "daemon/rule_evaluator.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "daemon/self_metrics.h"
#include "store/store_dictionary.h"
#include "support/evaluation_fixture.h"

namespace talmer {

namespace {

// A state store that loses its connection after the first write of a batch.
class FailingWrites : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  // Only the first write reaches the base class. The others are answered as failed without being
  // tried, so their records are absent from the store, just as the worker is told.
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    // The batch must hold at least one write, since begin() + 1 is formed without a check.
    std::vector<WriteOutcome> out = DictionaryStore::set_many({writes.begin(), writes.begin() + 1});
    // resize keeps the real outcome at index 0 and pads behind it, so there is one outcome per
    // write in the order of the batch. A batch of three gives the first write's own outcome and
    // two failures.
    out.resize(writes.size(), WriteOutcome{WriteOutcome::failed, "Connection reset", true});
    return out;
  }
};

// A state store on which one write of a batch fails and the others land, as
// when one cluster node of several goes away.
class OneWriteFails : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  // Each write goes to the base class as a batch of its own, so one refusal cannot stop the rest.
  // Outcomes are pushed in the order of the writes, which keeps outcome i belonging to write i.
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    std::vector<WriteOutcome> out;
    for (const auto& w : writes) {
      // The chosen write is not passed on at all: its object must stay out of the store, and the
      // batch test checks that with exists().
      if (w.name == failing)
        out.push_back({WriteOutcome::failed, "Connection reset", true});
      else
        out.push_back(DictionaryStore::set_many({w})[0]);
    }
    return out;
  }
  // Full name of the object whose write fails, host and object together as in "web01:sdb". Set it
  // before the worker runs.
  std::string failing;
};

}  // namespace

// Thirteen evaluations 60 s apart of a rule with D = 150.
TEST(AlertRule, WorkedExample) {
  // One evaluation per row, row i at t = i * 60. An alert needs more than 150 s and less than 300
  // s since the change. The warning starts at t=60, so 240 (180 s) and 300 (240 s) alert and 360
  // (exactly 300 s) does not. The critical starts at 420 and alerts at 600. The first sighting and
  // the return to normal at 660 alert at once.
  struct Row {
    double measure;
    const char* state;
    bool alert;
  } rows[] = {{50, "normal", true},    {85, "warning", false},  {86, "warning", false},
              {87, "warning", false},  {88, "warning", true},   {89, "warning", true},
              {88, "warning", false},  {95, "critical", false}, {96, "critical", false},
              {96, "critical", false}, {96, "critical", true},  {40, "normal", true},
              {40, "normal", false}};
  // One bench for all rows: each evaluation depends on the state and the change time that the
  // earlier ones left in its store.
  Bench b;
  Json data;  // the record keeps the result of the last change
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    b.run(rule_record(), answer({{"sda", rows[i].measure}}));
    auto metrics = b.take_all(b.config->metric_queue);
    auto alerts = b.take_all(b.config->alert_queue);
    // Fatal, unlike the checks below, because metrics[0] is read next.
    ASSERT_EQ(metrics.size(), 1u) << "t=" << i * 60 << b.log.text();
    EXPECT_EQ(metrics[0].rc_text.substr(0, 3), "sda");
    EXPECT_EQ(STATE_NAMES[metrics[0].rc], std::string(rows[i].state)) << "t=" << i * 60;
    EXPECT_EQ(alerts.size(), rows[i].alert ? 1u : 0u) << "t=" << i * 60;
    // The expected data moves only with the state. At t=240 the metric reports 88, yet the record
    // must still hold the result for 85 from t=60. Testing i == 0 first keeps rows[i - 1] within
    // the array.
    if (i == 0 || std::string(rows[i].state) != rows[i - 1].state) data = metrics[0].to_json();
    EXPECT_EQ(b.tracker->get_data("web01:sda"), data) << "t=" << i * 60;
    b.clock->advance(60);
  }
  EXPECT_EQ(b.log.count("Tracking new resource web01:sda normal"), 1);
  // Five is the number of rows marked true: t = 0, 240, 300, 600 and 660.
  EXPECT_EQ(b.log.count("[INFO] talmerd - Alert:  web01 sda "), 5);
  // The alert carries the measure of the evaluation that sent it, 96 at t=600, not the 95 that
  // started the critical state and is kept in the record.
  EXPECT_TRUE(b.log.has("Alert:  web01 sda sda at 96.0 (critical 90.0)"));
  EXPECT_EQ(b.queries[0], "SELECT last(value) FROM disk WHERE time > now() - 5m GROUP BY device");
}

// A critical first sighting is alerted at once and also starts the wait. With D = 150 the
// evaluations at 180 and 240 fall between 150 and 300 and alert again; 60 and 120 are too early,
// and 300 is exactly 2D, which is already outside.
TEST(AlertRule, FirstSightingCriticalAndZeroDuration) {
  Bench b;
  std::vector<int> alerted_at;
  for (int t = 0; t <= 360; t += 60) {
    b.run(rule_record(), answer({{"sda", 99}}));
    if (!b.take_all(b.config->alert_queue).empty()) alerted_at.push_back(t);
    b.clock->advance(60);
  }
  EXPECT_EQ(alerted_at, (std::vector<int>{0, 180, 240}));

  // With D = 0 even the first sighting and the return to normal stay quiet, while metrics and the
  // state record are produced as usual. The queues are drained once at the end, so the three
  // metrics are those of all three runs.
  Bench zero;
  for (double m : {50.0, 99.0, 50.0}) {
    zero.run(rule_record("above", 0), answer({{"sda", m}}));
    zero.clock->advance(60);
  }
  EXPECT_TRUE(zero.take_all(zero.config->alert_queue).empty());
  EXPECT_EQ(zero.take_all(zero.config->metric_queue).size(), 3u);
  EXPECT_TRUE(zero.state.exists("web01:sda"));
}

// A warning or critical state is alerted between D and 2D; when no
// evaluation falls in that window (its queries failed, or the daemon was
// stopped), it is alerted once at its first evaluation after it, and a state
// alerted in its window is not alerted again. D = 150, times in seconds.
TEST(AlertRule, StateWhoseWindowWasMissedIsAlertedOnceLate) {
  // Both ends of the window are exclusive. With the change at 60, an evaluation at 210 is exactly
  // D later and does not alert, and one at 360 is exactly 2D later and counts as late. A late
  // alert is sent only if the state was not alerted before: the case alerted at 240 stays quiet at
  // 420.
  struct Case {
    const char* what;
    std::vector<std::pair<int, double>> evaluations;  ///< time, measure
    std::vector<std::string> alerts;                  ///< "time rc"
    // D of the rule. Only the last case sets it, to 0.
    double duration = 150;
  } cases[] = {
      {"no evaluation inside the window",
       {{0, 50}, {60, 95}, {120, 95}, {420, 95}, {480, 95}, {900, 95}},
       {"0 0", "420 2"}},
      {"next evaluation at exactly 2D",
       {{0, 50}, {60, 95}, {360, 95}, {420, 95}},
       {"0 0", "360 2"}},
      {"one evaluation at exactly D, none inside",
       {{0, 50}, {60, 95}, {210, 95}, {360, 95}, {420, 95}},
       {"0 0", "360 2"}},
      {"alerted inside its window",
       {{0, 50}, {60, 95}, {240, 95}, {420, 95}, {480, 95}},
       {"0 0", "240 2"}},
      {"back to normal before it was alerted",
       {{0, 50}, {60, 95}, {420, 50}, {480, 50}},
       {"0 0", "420 0"}},
      {"a change of state starts the wait again",
       {{0, 50}, {60, 85}, {120, 95}, {480, 95}, {540, 95}},
       {"0 0", "480 2"}},
      {"first sighting critical", {{0, 95}, {600, 95}}, {"0 2"}},
      {"D = 0 never alerts", {{0, 50}, {60, 95}, {600, 95}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bench per case, so that the evaluation at time 0 is a first sighting, alerted
    // whatever its state unless D is 0.
    Bench b;
    const double t0 = b.clock->now();
    std::vector<std::string> alerts;
    for (const auto& [t, measure] : c.evaluations) {
      // Set from t0 rather than advanced, since the gaps between evaluations differ and the case
      // times count from the start. In the first case the change at 60 is next seen at 120, too
      // early, then at 420, which is 360 s after it and past 2D = 300, hence "420 2".
      b.clock->set(t0 + t);
      b.run(rule_record("above", c.duration), answer({{"sda", measure}}));
      for (const CheckResult& r : b.take_all(b.config->alert_queue))
        alerts.push_back(std::to_string(t) + " " + std::to_string(r.rc));
      // The metric does not depend on the alert decision, and draining the queue here keeps the
      // count per evaluation.
      EXPECT_EQ(b.take_all(b.config->metric_queue).size(), 1u);
    }
    EXPECT_EQ(alerts, c.alerts) << b.log.text();
    // Every queued alert has its log line, late ones included, and no line is logged for an alert
    // that was withheld.
    EXPECT_EQ(b.log.count("Alert:  web01 sda "), static_cast<int>(c.alerts.size()));
  }
}

// A direction that is neither "above" nor "below" has no thresholds to compare with, so the result
// is rc 0 for any measure. The override of 1 and 2 would make 1e9 critical if it were applied.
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

// An override is chosen by host and object and replaces the rule's warning and critical for the
// rule's direction. Its numbers appear in the message as they were stored: "warning 90" from the
// override, "critical 90.0" from the rule.
TEST(Overrides, ReplaceThresholdsOfTheirDirectionAsStored) {
  Bench b;
  // 93.25 lies between the override's 90 and 95 and gives a warning, while the rule's own critical
  // threshold of 90 would make it critical, as sdb shows. The lower pair is there to prove that an
  // "above" rule leaves it alone.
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
  // Only sda is logged as overridden; the empty object stored for sdb does not count as an
  // override.
  EXPECT_EQ(b.log.count("using override"), 1);

  // The same kind of record read by a "below" rule: 45 is under lower_warning 50 but not under
  // lower_critical 40.5, so it is a warning. The upper values of 1 and 2 play no part.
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

// With a fixed object name both series map to web01:disk. They are evaluated in answer order and
// the second must see the state the first one set: 50 makes the object known as normal, then 99 is
// a change to critical that has to wait for D. Were the second judged against the store as it was
// before the item, it would be a first sighting too and alert.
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

// A null and a text that is no number each spoil their own series and log their own reason, hence
// two reasons. The string "42.5" is accepted as a number, so sdc goes on to be evaluated.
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
  // spoil edits a fresh copy of the rule and body is the answer to its query. sentence is the
  // first warning and related the start of the second, whose default accepts any reason. In the
  // last case the answer is already three levels deep when its brackets start at byte 40, so the
  // 62nd bracket, at byte 101, is level 65 and over the limit of 64.
  struct Case {
    std::function<void(Json&)> spoil;
    std::string body;
    std::string sentence;
    std::string related = "The exception was related to ";
  } cases[] = {
      {[](Json& r) { r["query"] = "SELECT {nope}"; }, answer({{"sda", 1}}),
       "An error occurred while preparing the query of rule metricquery:disk"},
      {[](Json& r) { r["alert_new_normal"] = 0; }, answer({{"sda", 1}}),
       "An error occurred while preparing the query of rule metricquery:disk",
       "The exception was related to alert_new_normal is not true or false: 0"},
      {[](Json& r) { r["warning_clear"] = 85; }, answer({{"sda", 1}}),
       "An error occurred while preparing the query of rule metricquery:disk",
       "The exception was related to warning_clear 85 is above the warning threshold 80.0"},
      {[](Json& r) { r["alert_threshold"] = "below", r["critical_clear"] = 89.5; },
       answer({{"sda", 1}}), "An error occurred while preparing the query of rule metricquery:disk",
       "The exception was related to critical_clear 89.5 is below the critical threshold 90.0"},
      {[](Json& r) { r["critical_clear"] = "85"; }, answer({{"sda", 1}}),
       "An error occurred while preparing the query of rule metricquery:disk",
       "The exception was related to critical_clear is not a number: \"85\""},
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
    // An object that is overdue for expiry once the clock has moved. If the sweep ran after the
    // spoiled item it would be removed, so its presence at the end shows that the sweep was
    // skipped.
    b.tracker->add("old:obj", "normal");
    b.clock->advance(STATE_EXPIRE_SECS + 1);
    Json rule = rule_record();
    c.spoil(rule);
    b.run(rule, c.body);
    EXPECT_EQ(b.log.count(c.sentence), 1) << b.log.text();
    // Counting the bare prefix as well as the case's own text proves that there is exactly one
    // reason in the log and that it is the expected one.
    EXPECT_EQ(b.log.count("The exception was related to "), 1) << b.log.text();
    EXPECT_EQ(b.log.count(c.related), 1) << b.log.text();
    EXPECT_TRUE(b.take_all(b.config->metric_queue).empty());
    EXPECT_TRUE(b.state.exists("old:obj")) << "no sweep after a dropped item";
  }
}

// The batch holds sda, sdc and sdd, because sdb has no usable value. Only the first write lands,
// so sda alone gets its log line, metric and alert. The item then ends at sdc with one warning,
// although the write of sdd failed as well.
TEST(Batch, WritesThatFailPartWayEndTheItemAfterTheSeriesThatWereWritten) {
  Bench b;
  b.tracker->add("old:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS + 1);
  // The worker needs its store and tracker to match, so both are built here in place of the
  // bench's own. They share the bench's clock, config and log.
  FailingWrites state{"state"};
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  // Copied from the bench's store rather than added anew: the record was made before the clock
  // moved on, so it arrives already expired and a sweep of this store would remove it.
  state.set("old:obj", b.state.get("old:obj"));
  WorkerUnits worker(*b.config, b.check, state, tracker);
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 50}, {"sdb", "spoiled"}, {"sdc", 95}, {"sdd", 99}});
  QueryRunner runner = [&](const std::string&) { return body; };
  worker.evaluator.process(item, runner, [] { return QueryRunner(); });

  auto m = b.take_all(b.config->metric_queue);
  ASSERT_EQ(m.size(), 1u) << b.log.text();
  EXPECT_EQ(m[0].alert_object, "sda");
  // The alert of sda's first sighting. The critical values of sdc and sdd were decided too, but an
  // alert goes out only for a record that was written.
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 1u);
  EXPECT_EQ(b.log.count("Tracking new resource"), 1);
  // In answer order: sda done, sdb spoiled on its own, the item ends at sdc.
  EXPECT_EQ(b.log.count("An error occurred while evaluating series {\"device\":\"sdb\"}"), 1);
  EXPECT_EQ(b.log.count("[WARNING] talmerd - An error occurred while processing the answer for "
                        "rule metricquery:disk"),
            1);
  EXPECT_TRUE(b.log.has("The exception was related to Connection reset"));
  std::string text = b.log.text();
  // The log must follow the order of the answer, not the order in which things were found out: sdb
  // is spoiled before any write, yet its warning comes after the line for sda. A text missing on
  // the left would give npos, the largest position, and fail the comparison; the counts above
  // vouch for those on the right.
  EXPECT_LT(text.find("Tracking new resource web01:sda"), text.find("series {\"device\":\"sdb\"}"));
  EXPECT_LT(text.find("series {\"device\":\"sdb\"}"), text.find("processing the answer"));
  EXPECT_TRUE(state.exists("old:obj")) << "no sweep after an item that ended";
}

// A failed write ends the item only for what was not written. The record of sdc is in the store,
// and if its alert were dropped here, the next cycle would find the object known and not send it
// as a first sighting.
TEST(Batch, SeriesWrittenAfterAFailedWriteAreStillLoggedAndQueued) {
  Bench b;
  OneWriteFails state{"state"};
  state.failing = "web01:sdb";
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  WorkerUnits worker(*b.config, b.check, state, tracker);
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 50}, {"sdb", 95}, {"sdc", 99}});
  QueryRunner runner = [&](const std::string&) { return body; };
  worker.evaluator.process(item, runner, [] { return QueryRunner(); });

  std::vector<std::string> queued;
  for (const auto& r : b.take_all(b.config->metric_queue)) queued.push_back(r.alert_object);
  EXPECT_EQ(queued, (std::vector<std::string>{"sda", "sdc"})) << b.log.text();
  // First sightings of sda and sdc. The alert for sdb is withheld with its record, so the object
  // is still new to the next evaluation.
  EXPECT_EQ(b.take_all(b.config->alert_queue).size(), 2u);
  EXPECT_TRUE(state.exists("web01:sdc"));
  EXPECT_FALSE(state.exists("web01:sdb"));
  EXPECT_EQ(b.log.count("An error occurred while processing the answer for rule"), 1);
  std::string text = b.log.text();
  // find gives the first occurrence, so the second comparison also says that nothing about sdc was
  // logged ahead of the warning for sdb.
  EXPECT_LT(text.find("web01:sda"), text.find("processing the answer"));
  EXPECT_LT(text.find("processing the answer"), text.find("web01:sdc"));
}

// An object's key that holds no readable record is written over as a first
// sighting, with a warning that names the object and why (the error cut at
// 200 bytes), at most once an hour per object.
TEST_F(RedisEvaluation, UnreadableRecordIsReplacedAsAFirstSightingWithAWarning) {
  // Puts one unreadable value under the object's key, evaluates 95 and expects a plain critical
  // first sighting. The key is deleted first because HSET on a key that holds a string would be
  // refused. Both queues are drained and the log cleared, so each call is judged alone.
  auto spoil_and_run = [&](const std::vector<std::string>& spoil) {
    redis_->command({"DEL", "state:web01:sda"});
    redis_->command(spoil);
    log_.clear();
    run(answer({{"sda", 95}}));
    EXPECT_EQ(log_.count("[INFO] talmerd - Tracking new resource web01:sda critical"), 1)
        << log_.text();
    EXPECT_EQ(take_all(config_->alert_queue).size(), 1u) << "a first sighting is alerted";
    EXPECT_EQ(take_all(config_->metric_queue).size(), 1u);
    // Reading the state back shows that the bad value was really replaced, also where the key held
    // a hash.
    EXPECT_EQ(tracker_->current_state("web01:sda"), "critical");
  };
  // The warning lines, from the level on.
  auto warnings = [&] {
    // Each line is cut at its level, which drops whatever stands before it and lets the result be
    // compared as whole strings.
    std::vector<std::string> out;
    std::istringstream in(log_.text());
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find("[WARNING] "); at != std::string::npos)
        out.push_back(line.substr(at));
    }
    return out;
  };
  const std::string warning =
      "[WARNING] talmerd - Replacing the unreadable state record of web01:sda: ";
  // An opening quote and 300 letters make 301 bytes, so the parser meets the end of input at
  // column 302. The error repeats what was read and would run well past 200 bytes, so the expected
  // text is its fixed beginning filled up with x to exactly 200.
  const std::string unclosed = "\"" + std::string(300, 'x');
  const std::string unclosed_why =
      "[json.exception.parse_error.101] parse error at line 1, column 302: syntax error while "
      "parsing value - invalid string: missing closing quote; last read: '\"";
  // spoil is the Redis command that plants the value and why the reason expected after the
  // object's name. In the nested record the value of "data" starts at byte 92 inside one object,
  // so the 64th bracket, at byte 155, is level 65 and is refused.
  struct Case {
    std::vector<std::string> spoil;
    std::string why;
  } cases[] = {
      {{"SET", "state:web01:sda", "not json"},
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing value - invalid literal; last read: 'no'"},
      {{"SET", "state:web01:sda", R"({"state":"normal"})"}, "not a tracked-object record: no id"},
      {{"SET", "state:web01:sda", ""}, "not a tracked-object record: empty value"},
      {{"HSET", "state:web01:sda", "state", "normal"},
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"SET", "state:web01:sda",
        R"({"id":"web01:sda","track_start":1,"last_change":1,"last_touched":1,"state":"normal",)"
        R"("data":)" +
            std::string(100000, '[') + std::string(100000, ']') + "}"},
       "[json.exception.parse_error.101] parse error at byte 155: JSON nested deeper than 64 "
       "levels"},
      {{"SET", "state:web01:sda", unclosed},
       unclosed_why + std::string(200 - unclosed_why.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spoil[0] + " " + c.spoil.back().substr(0, 80));
    spoil_and_run(c.spoil);
    EXPECT_EQ(warnings(), std::vector<std::string>{warning + c.why});
    // A full hour, so that the warning of the next case is not held back by this one.
    clock_->advance(3600);
  }
  // Once an hour per object: the record is replaced all the same.
  spoil_and_run({"SET", "state:web01:sda", "not json"});
  EXPECT_EQ(warnings().size(), 1u);
  // One second short of the hour: no warning, but the helper still requires the replacement, the
  // alert and the metric.
  clock_->advance(3599);
  spoil_and_run({"SET", "state:web01:sda", "not json"});
  EXPECT_EQ(warnings().size(), 0u);
  // Now 3600 s after the last warning that was logged. The one held back a second ago did not
  // start the hour again.
  clock_->advance(1);
  spoil_and_run({"SET", "state:web01:sda", "not json"});
  EXPECT_EQ(warnings().size(), 1u);
}

// A hash where a string is expected makes the read of sda's override fail. That is a fault of one
// series, not of the item, so sdb is evaluated and the item ends normally.
TEST_F(RedisEvaluation, WrongTypeOverrideKeySpoilsOnlyItsSeries) {
  redis_->command({"HSET", "checks:mhst:web01:sda", "upper_warning", "1"});
  // Old enough for the sweep to remove it, so its absence at the end shows that the sweep ran.
  // Items that are dropped, and items that end on a failed write, skip the sweep.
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

// After the state store was lost every object is a first sighting again: with
// alert_new_normal false only those found warning or critical are alerted.
TEST_F(RedisEvaluation, QuietFirstSightingsAfterTheStateStoreWasEmptied) {
  const std::string body = answer({{"sda", 50}, {"sdb", 85}, {"sdc", 95}});
  run(body);
  EXPECT_EQ(take_all(config_->alert_queue).size(), 3u) << "by default every first sighting";
  // Emptied so that the count of three further down is that of the second run alone.
  take_all(config_->metric_queue);
  // Drops the tracked objects between two runs of the same answer, so whatever differs in the
  // second run comes from alert_new_normal.
  redis_->command({"FLUSHDB"});
  clock_->advance(60);
  log_.clear();
  Json rule = rule_record();
  rule["alert_new_normal"] = false;
  run(body, rule);
  std::vector<std::string> alerted;
  for (const CheckResult& r : take_all(config_->alert_queue)) alerted.push_back(r.alert_object);
  EXPECT_EQ(alerted, (std::vector<std::string>{"sdb", "sdc"}));
  // Only the alert is suppressed. The object is still logged as new, recorded as normal and
  // measured, which is what makes it known to the next evaluation.
  EXPECT_EQ(log_.count("Alert:  web01 sda"), 0);
  EXPECT_EQ(log_.count("Tracking new resource web01:sda normal"), 1) << log_.text();
  EXPECT_EQ(take_all(config_->metric_queue).size(), 3u);
  EXPECT_EQ(tracker_->current_state("web01:sda"), "normal");
  // A later return to normal is alerted as ever.
  clock_->advance(60);
  // sdb goes from warning to normal and is alerted, because the setting concerns first sightings
  // only. sda has not changed, and sdc has been critical for just 60 s, short of D.
  run(answer({{"sda", 50}, {"sdb", 50}, {"sdc", 95}}), rule);
  alerted.clear();
  for (const CheckResult& r : take_all(config_->alert_queue)) alerted.push_back(r.alert_object);
  EXPECT_EQ(alerted, (std::vector<std::string>{"sdb"}));
}

namespace {

// The states, alerts and messages of one object over evaluations 60 s apart.
struct Step {
  double measure;
  const char* state;
  // False by default, so the tables below spell out only the steps that alert.
  bool alert = false;
};

}  // namespace

// Clear thresholds hold a state until the value has gone back past them, in
// both directions; the messages name them; a rule without them is unchanged.
TEST_F(RedisEvaluation, ClearThresholdsHoldTheStateInBothDirections) {
  // Thresholds 80 and 90, clearing at 75 and 85.5. 78 is under 80 but stays a warning until 74; 88
  // is under 90 but stays critical until 84, which then counts as a warning. With D = 90 and steps
  // of 60 s, no warning or critical state lasts long enough to be alerted, so only the first
  // sighting and the returns to normal are.
  Json above = rule_record("above", 90);
  above["warning_clear"] = 75;
  above["critical_clear"] = 85.5;
  above["messages"]["warning"] = "{obj} at {measure} (clears below {warning_clear})";
  // The mirror image: thresholds 20 and 10, clearing at 25 and 15. 22 is held as a warning and 26
  // ends it; 12 is held as critical and 17 falls back to a warning.
  Json below = rule_record("below", 90);
  below["warning"] = 20;
  below["critical"] = 10;
  below["warning_clear"] = 25;
  below["critical_clear"] = 15;
  struct Case {
    Json rule;
    std::vector<Step> steps;
  } cases[] = {
      {above,
       {{50, "normal", true},
        {82, "warning"},
        {78, "warning"},
        {74, "normal", true},
        {95, "critical"},
        {88, "critical"},
        {84, "warning"},
        {80, "warning"},
        {70, "normal", true}}},
      {below,
       {{50, "normal", true},
        {18, "warning"},
        {22, "warning"},
        {26, "normal", true},
        {5, "critical"},
        {12, "critical"},
        {17, "warning"},
        {30, "normal", true}}},
      {rule_record("above", 90), {{50, "normal", true}, {82, "warning"}, {78, "normal", true}}},
  };
  for (const auto& c : cases) {
    // Each case starts without a record, or its first value would be judged against the last state
    // of the case before.
    redis_->command({"FLUSHDB"});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(c.rule["alert_threshold"].dump() + " step " + std::to_string(i));
      run(answer({{"sda", c.steps[i].measure}}), c.rule);
      auto metrics = take_all(config_->metric_queue);
      ASSERT_EQ(metrics.size(), 1u) << log_.text();
      EXPECT_EQ(STATE_NAMES[metrics[0].rc], std::string(c.steps[i].state));
      EXPECT_EQ(take_all(config_->alert_queue).size(), c.steps[i].alert ? 1u : 0u);
      EXPECT_EQ(tracker_->current_state("web01:sda"), c.steps[i].state);
      // Both "above" rules reach 78, but only the one with a clear threshold holds the warning
      // there and has the custom message. This checks that the message names the threshold in
      // force.
      if (c.steps[i].measure == 78 && c.rule.contains("warning_clear")) {
        EXPECT_EQ(metrics[0].rc_text, "sda at 78.0 (clears below 75.0)");
      }
      clock_->advance(60);
    }
  }
  EXPECT_EQ(log_.count("WARNING"), 0) << log_.text();
}

// An override brings its own clear thresholds for its direction (none when it
// has none); one on the wrong side spoils only its series.
TEST_F(RedisEvaluation, ClearThresholdsFromOverrides) {
  // The rule warns at 80 and clears at 70. The override of sdb brings 60 and 55, so 57 is held and
  // 54 is normal. The override of sdc has no clear threshold and does not inherit the rule's 70,
  // so 75 is normal at once. The lower_warning_clear of 99 belongs to the other direction and is
  // ignored.
  Json rule = rule_record("above", 90);
  rule["warning_clear"] = 70;
  redis_->command({"SET", "checks:mhst:web01:sdb",
                   R"({"upper_warning": 60, "upper_critical": 70, "upper_warning_clear": 55,
                       "lower_warning_clear": 99})"});
  redis_->command(
      {"SET", "checks:mhst:web01:sdc", R"({"upper_warning": 80, "upper_critical": 90})"});
  redis_->command({"SET", "checks:mhst:web01:sdd",
                   R"({"upper_warning": 60, "upper_critical": 70, "upper_critical_clear": 71})"});
  const std::vector<std::vector<std::pair<std::string, Json>>> rounds = {
      {{"sda", 85}, {"sdb", 65}, {"sdc", 85}, {"sdd", 65}},
      {{"sda", 75}, {"sdb", 57}, {"sdc", 75}, {"sdd", 65}},
      {{"sda", 69}, {"sdb", 54}, {"sdc", 69}, {"sdd", 65}},
  };
  // Three columns for four series: sdd is spoiled in every round, since its critical clear of 71
  // is above its critical of 70, and so yields no metric.
  const std::vector<std::vector<std::string>> states = {
      {"warning", "warning", "warning"},  // sda (rule's clear 70), sdb (override's 55), sdc (none)
      {"warning", "warning", "normal"},
      {"normal", "normal", "normal"},
  };
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Cleared per round, because the spoiled series is expected to log its warnings again each
    // time.
    log_.clear();
    run(answer(rounds[i]), rule);
    auto metrics = take_all(config_->metric_queue);
    ASSERT_EQ(metrics.size(), 3u) << log_.text();
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(STATE_NAMES[metrics[k].rc], states[i][k]) << metrics[k].alert_object;
    EXPECT_EQ(log_.count("An error occurred while evaluating series {\"device\":\"sdd\"} of rule "
                         "metricquery:disk"),
              1);
    EXPECT_EQ(log_.count("The exception was related to upper_critical_clear 71 is above "
                         "upper_critical 70"),
              1)
        << log_.text();
    take_all(config_->alert_queue);
    clock_->advance(60);
  }
}

// A no-data mark has no value to hold: the object's next value is
// classified afresh.
TEST_F(RedisEvaluation, ClearThresholdsDoNotHoldAStateMarkedForNoData) {
  // 88 lies between the clear threshold 85 and the critical 90, so the result depends on the
  // previous state alone: held it is critical, judged afresh it is a warning.
  Json rule = rule_record("above", 90);
  rule["critical_clear"] = 85;
  Json record = {{"id", "web01:sda"},
                 {"track_start", clock_->now() - 600},
                 {"last_change", clock_->now() - 60},
                 {"last_touched", clock_->now() - 400},
                 {"state", "critical"},
                 {"data", {{"rc", 2}}},
                 {"nodata", true}};
  redis_->command({"SET", "state:web01:sda", record.dump()});
  run(answer({{"sda", 88}}), rule);
  EXPECT_EQ(tracker_->current_state("web01:sda"), "warning");
  // The same record without the mark, written over what the first run left, so the mark is the
  // only difference between the two runs.
  record.erase("nodata");
  redis_->command({"SET", "state:web01:sda", record.dump()});
  run(answer({{"sda", 88}}), rule);
  EXPECT_EQ(tracker_->current_state("web01:sda"), "critical") << "held without the mark";
}

// A value hovering at the warning threshold: alerted as usual until the
// object is found flapping, then one alert saying so and none while it
// lasts; once it stops, the state it settled in is alerted if it differs from
// the last one sent.
TEST_F(RedisEvaluation, FlappingObjectIsAlertedOnceAtTheStartAndAtTheEndIfItChanged) {
  // The share of changes is taken over at most 21 states, which is 20 possible changes. Flapping
  // is found at index 10, after 10 changes in 11 states. It ends once the share is down to 20
  // percent: settling as a warning, states 13 to 33 hold 4 changes out of 20, so index 33 is the
  // first evaluation that is free of it.
  Json rule = rule_record("above", 150);
  rule["flapping"] = {{"low", 20}, {"high", 40}};
  for (const char* settled : {"warning", "normal"}) {
    SCOPED_TRACE(settled);
    redis_->command({"FLUSHDB"});
    log_.clear();
    // A new meter for each pass, so that the counts checked at the end do not include the previous
    // one.
    config_->self_meter = std::make_shared<SelfMeter>(*config_, "mon01");
    config_->self_meter->cycle_started();
    std::vector<double> measures;
    for (int i = 0; i < 17; ++i) measures.push_back(i % 2 ? 85 : 50);  // n w n w ... n
    for (int i = 0; i < 20; ++i) measures.push_back(settled == std::string("warning") ? 85 : 50);
    std::vector<std::string> alerts;  // "index rc text"
    std::size_t flapping_records = 0;
    for (std::size_t i = 0; i < measures.size(); ++i) {
      run(answer({{"sda", measures[i]}}), rule);
      for (const CheckResult& r : take_all(config_->alert_queue))
        alerts.push_back(std::to_string(i) + " " + std::to_string(r.rc) + " " + r.rc_text);
      ASSERT_EQ(take_all(config_->metric_queue).size(), 1u) << log_.text();
      Json record = Json::parse(redis_->command({"GET", "state:web01:sda"}));
      // One character per state kept, so the history in the record cannot grow without limit.
      EXPECT_LE(record["history"].get<std::string>().size(), 21u);
      if (record.value("flapping", false)) ++flapping_records;
      clock_->advance(60);
    }
    // The flapping alert at 10 went out with rc 0. An object that settles as a warning therefore
    // differs from the last alert sent and is alerted at 33, while one that settles as normal
    // agrees with it and stays quiet.
    std::vector<std::string> want = {
        "0 0 sda ok at 50.0", "2 0 sda ok at 50.0", "4 0 sda ok at 50.0",
        "6 0 sda ok at 50.0", "8 0 sda ok at 50.0", "10 0 sda is flapping: 100% state change"};
    if (settled == std::string("warning")) want.push_back("33 1 sda at 85.0 (warning 80.0)");
    EXPECT_EQ(alerts, want) << log_.text();
    EXPECT_EQ(log_.count("[INFO] talmerd - web01:sda is flapping: 100% state change"), 1);
    EXPECT_EQ(log_.count("[INFO] talmerd - web01:sda stopped flapping"), 1) << log_.text();
    EXPECT_EQ(log_.count("Alert:  web01 sda sda is flapping: 100% state change"), 1);
    // Records 10 to 32 make 23. Settling as normal adds no change at index 17, so the share
    // reaches 20 percent one evaluation earlier and records 10 to 31 make 22.
    EXPECT_EQ(flapping_records, settled == std::string("warning") ? 23u : 22u);
    Json last = Json::parse(redis_->command({"GET", "state:web01:sda"}));
    // The rc of the last alert sent stays in the record after flapping has ended, whereas the
    // flapping key itself is gone.
    EXPECT_EQ(last["sent"], settled == std::string("warning") ? 1 : 0);
    EXPECT_FALSE(last.contains("flapping"));
    // The returns to normal at 12, 14 and 16 were kept quiet, and the
    // settled warning's alerts at 180 s and 240 s (20, 21).
    config_->self_meter->run_ended();
    auto point = config_->self_meter->points.take(0ms);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->fields["alerts_flapping"], settled == std::string("warning") ? 5 : 3);
    EXPECT_EQ(point->fields["alerts"], alerts.size());
  }
}

// Only a state waiting for its first alert carries the mark that its alert
// is due: normal objects, states already alerted and the records of an
// earlier build keep their bytes, and a record without the mark counts as
// alerted.
TEST_F(RedisEvaluation, RecordsThatNeedNothingNewKeepTheirBytes) {
  const double t0 = clock_->now();
  // Builds the exact bytes expected in Redis, key order included. Times go through Json so that
  // they are printed as numbers in a record are, the state follows from the rc in the data, and
  // tail takes any key that comes after "data".
  auto record = [](double start, double change, double touched, const std::string& data,
                   const char* tail = "") {
    auto time = [](double t) { return Json(t).dump(); };
    const char* state = data.find("\"rc\":2") != std::string::npos ? "critical" : "normal";
    return R"({"id":"web01:sda","track_start":)" + time(start) + R"(,"last_change":)" +
           time(change) + R"(,"last_touched":)" + time(touched) + R"(,"state":")" + state +
           R"(","data":)" + data + tail + "}";
  };
  const std::string normal =
      R"({"alert_hostname":"web01","alert_object":"sda","rc":0,"rc_text":"sda ok at 50.0"})";
  // The raw string needs a delimiter of its own, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  const std::string critical =
      R"x({"alert_hostname":"web01","alert_object":"sda","rc":2,"rc_text":"sda at 95.0 (critical 90.0)"})x";
  auto stored = [&] { return redis_->command({"GET", "state:web01:sda"}); };

  // An earlier build's critical state, past 2D and never alerted as far as
  // this build can tell: counted as alerted.
  redis_->command({"SET", "state:web01:sda", record(t0 - 900, t0 - 400, t0 - 60, critical)});
  run(answer({{"sda", 95}}));
  EXPECT_TRUE(take_all(config_->alert_queue).empty());
  // Only last_touched has moved. The change is 400 s old, past 2D = 300, and would be due a late
  // alert if a missing mark were read as not yet alerted.
  EXPECT_EQ(stored(), record(t0 - 900, t0 - 400, t0, critical));

  redis_->command({"FLUSHDB"});
  run(answer({{"sda", 50}}));
  EXPECT_EQ(stored(), record(t0, t0, t0, normal));
  clock_->advance(60);
  run(answer({{"sda", 95}}));
  // A change to critical waits for its first alert, so the mark is added; last_change moves to t0
  // + 60 while track_start stays.
  EXPECT_EQ(stored(), record(t0, t0 + 60, t0 + 60, critical, R"(,"pending":true)"));
  clock_->advance(180);
  run(answer({{"sda", 95}}));  // alerted inside its window
  // 180 s after the change lies between 150 and 300: the alert is sent and the mark goes with it,
  // leaving the plain record.
  EXPECT_EQ(stored(), record(t0, t0 + 60, t0 + 240, critical));
  clock_->advance(300);
  run(answer({{"sda", 95}}));
  // 480 s after the change, past 2D. Without the mark the state counts as alerted, so there is no
  // late alert and no key is added.
  EXPECT_EQ(stored(), record(t0, t0 + 60, t0 + 540, critical));
  EXPECT_EQ(take_all(config_->alert_queue).size(), 2u) << "the first sighting, then once critical";
}

// A rule without the new keys writes the records it always wrote.
TEST_F(RedisEvaluation, RuleWithoutTheNewKeysWritesPlainRecords) {
  // The first run uses a rule with flapping and the second the plain rule on the same object, so
  // keys of the first could survive if the old record were carried over whole.
  Json flapping = rule_record();
  flapping["flapping"] = {{"low", 20}, {"high", 40}};
  run(answer({{"sda", 85}}), flapping);
  clock_->advance(60);
  run(answer({{"sda", 50}}));  // the rule drops the key: so does the record
  Json record = Json::parse(redis_->command({"GET", "state:web01:sda"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The comparison covers the order of the keys as well as their names, so an added, missing or
  // moved key fails it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "track_start", "last_change", "last_touched",
                                            "state", "data"}));
}

}  // namespace talmer
