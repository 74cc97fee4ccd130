// What the tests of a worker's units share: a rule record, an answer in
// InfluxDB's shape, and two rigs around one worker's units (WorkerUnits), over
// in-memory stores and over real Redis, on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/run_context.h"
#include "store/store_dictionary.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"
#include "support/worker_units.h"
#include "tracker/statetracker.h"

namespace talmer {

using namespace std::chrono_literals;

inline Json rule_record(const std::string& direction = "above", double duration = 150) {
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
inline std::string answer(const std::vector<std::pair<std::string, Json>>& series) {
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
    worker = std::make_unique<WorkerUnits>(*config, check, state, *tracker);
  }
  // Evaluates `rule` once against a canned answer.
  void run(const Json& rule, const std::string& body) {
    auto item = make_work_item("metricquery:disk", rule);
    QueryRunner runner = [&](const std::string& q) {
      queries.push_back(q);
      return body;
    };
    worker->evaluator.process(item, runner, [] { return QueryRunner(); });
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
  std::unique_ptr<WorkerUnits> worker;
  std::vector<std::string> queries;
};

// The evaluator over real Redis stores, on a manual clock.
class RedisEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    config_ = std::make_unique<RunContext>(o);
    check_ = open_store({redis_->host(), redis_->port(), "checks", true});
    state_ = open_store({redis_->host(), redis_->port(), "state", false});
    tracker_ = std::make_unique<StateTracker>(StateTracker::Options{state_.get(), clock_});
    worker_ = std::make_unique<WorkerUnits>(*config_, *check_, *state_, *tracker_);
  }
  void run(const std::string& body, const Json& rule = rule_record()) {
    auto item = make_work_item("metricquery:disk", rule);
    QueryRunner runner = [&](const std::string&) { return body; };
    worker_->evaluator.process(item, runner, [] { return QueryRunner(); });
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

  RedisServer* redis_ = &clean_shared_redis();  ///< running and empty
  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config_;
  std::unique_ptr<Store> check_, state_;
  std::unique_ptr<StateTracker> tracker_;
  std::unique_ptr<WorkerUnits> worker_;
};

}  // namespace talmer
