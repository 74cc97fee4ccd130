// Property of the worker's walk of a query answer: RuleEvaluator::process over
// in-memory stores on a manual clock, with the answer body (and optionally the
// rule record) taken from the input.
//
// Input: the answer body, then optionally a NUL byte and a JSON rule record.
// A record that is a JSON object is laid over the fixed rule key by key; any
// other JSON value replaces it; text that is not JSON leaves the fixed rule.
//
// Property: process never throws; every WARNING line is one of the item's or
// a series' error lines, the replacement of an answer's object's unreadable
// record or a line of the sweep (or, for a rule from the input, of the look
// for silent objects); every pair on the queues
// belongs to the item and has a result code 0..2, and no alert goes without its
// metric; when the answer was walked without an item error, the sweep ran: the
// object idle for two hours is gone, while a key that holds no record stays.
// An answer nested deeper than the daemon reads JSON fails as one that is not
// JSON, with the nesting named in the exception line.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "daemon/nodata_watch.h"
#include "daemon/rule_evaluator.h"
#include "daemon/run_context.h"
#include "daemon/state_sweep.h"
#include "fuzz_input.h"
#include "store/store_dictionary.h"
#include "tracker/statetracker.h"

namespace talmer::fuzzcheck {

/// Keeps every message with its level, unformatted.
class MessageSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Message {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Message> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    messages.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

/// One worker's evaluator, no-data watch and sweep over in-memory stores, on
/// a manual clock, with a logger that keeps every message.
struct EvaluatorRig {
  std::shared_ptr<MessageSink> sink = std::make_shared<MessageSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config = make_config(sink, clock);
  DictionaryStore check{"checks"}, state{"state"};
  StateTracker tracker{StateTracker::Options{&state, clock}};
  NodataWatch watch{*config, state, tracker};
  StateSweep sweep{*config, state, tracker};
  RuleEvaluator evaluator{*config, check, tracker, watch, sweep};

 private:
  static std::unique_ptr<RunContext> make_config(const std::shared_ptr<MessageSink>& sink,
                                                 const std::shared_ptr<ManualClock>& clock) {
    auto logger = std::make_shared<spdlog::logger>("fuzz", sink);
    logger->set_level(spdlog::level::debug);
    RunContext::Options opts;
    opts.logger = logger;
    opts.clock = clock;
    return std::make_unique<RunContext>(opts);
  }
};

inline Json worker_fixed_rule() {
  return Json{
      {"name", "disk usage"},
      {"query", "SELECT last(value) FROM disk WHERE time > now() - {interval} GROUP BY device"},
      {"query_interval", "5m"},
      {"warning", 80},
      {"critical", "90"},
      {"alert_threshold", "above"},
      {"alert_duration_secs", 150},
      {"fields", {{"hostname", "web01"}, {"objectname", "{device}"}, {"value", "last"}}},
      {"messages",
       {{"normal", "{obj} ok at {measure}"},
        {"warning", "{obj} at {measure} (warning {warning})"},
        {"critical", "{obj} at {measure} (critical {critical:.1f})"}}}};
}

/// How deep arrays and objects nest in `text` when it is JSON, measured on the
/// parser's events (no value is built, nothing recurses); nullopt otherwise.
inline std::optional<std::size_t> json_text_depth(std::string_view text) {
  struct Depth : nlohmann::json_sax<Json> {
    std::size_t depth = 0, deepest = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
    bool open() {
      deepest = std::max(deepest, ++depth);
      return true;
    }
  } sax;
  try {
    if (!Json::sax_parse(text, &sax)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return sax.deepest;
}

inline bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
inline bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

/// True for the WARNING lines an item may log while its answer is walked.
inline bool allowed_worker_warning(std::string_view line, const std::string& item_name,
                                   bool rule_fuzzed) {
  const std::string of_rule = " of rule " + item_name;
  if (line == "An error occurred while processing the answer for rule " + item_name) return true;
  if (starts_with(line, "An error occurred while evaluating series ") && ends_with(line, of_rule))
    return true;
  if (starts_with(line, "The exception was related to ")) return true;
  // An object of the answer whose own key holds no record.
  if (starts_with(line, "Replacing the unreadable state record of ")) return true;
  // The sweep's lines.
  if (line == "An error occurred while listing the tracked objects") return true;
  if (line == "An error occurred while expiring objects") return true;
  if (starts_with(line, "An error occurred while expiring object ")) return true;
  if (starts_with(line, "Skipping objid ") && ends_with(line, ": not a tracked-object record"))
    return true;
  // Only a rule from the input can spoil the query text, or the look for
  // silent objects (an alert_duration_secs that is no number).
  if (!rule_fuzzed) return false;
  return line == "An error occurred while preparing the query of rule " + item_name ||
         line == "An error occurred while looking for silent objects of rule " + item_name;
}

inline std::string check_worker_answer(std::string_view input) {
  auto cut = input.find('\0');
  std::string body(input.substr(0, cut));
  Json rule = worker_fixed_rule();
  bool rule_fuzzed = false;
  if (cut != std::string_view::npos) {
    // Read as the check store reads a rule record.
    try {
      Json given = parse_json(input.substr(cut + 1));
      rule_fuzzed = true;
      if (given.is_object()) {
        for (auto& [key, value] : given.items()) rule[key] = value;
      } else {
        rule = given;
      }
    } catch (const Json::exception&) {
    }
  }

  EvaluatorRig rig;
  auto& sink = rig.sink;
  auto& clock = rig.clock;
  RunContext& config = *rig.config;
  auto& check = rig.check;
  auto& state = rig.state;
  auto& evaluator = rig.evaluator;

  // An override for one device, an override record that is no record, an
  // object idle for two hours, an object of the rule that has sent nothing
  // for 1000 s (silent, for a rule from the input that watches for silence),
  // a key that holds no record and a device whose own key holds no record.
  check.set("mhst:web01:sda", Json{{"upper_warning", 10}, {"upper_critical", 20.5}});
  check.set("mhst:web01:sdb", "not a record");
  TrackedObject old{"web01:old",     1'799'990'000.0, 1'799'990'000.0,
                    1'799'992'800.0, "warning",       nullptr};
  state.set("web01:old", old.to_json());
  TrackedObject quiet{"web01:quiet", 1'799'998'000.0, 1'799'998'000.0,   1'799'999'000.0,
                      "normal",      nullptr,         "metricquery:disk"};
  state.set("web01:quiet", quiet.to_json());
  state.set("web01:junk", "not a record");
  state.set("web01:sdc", Json::array({1, 2}));

  auto item = make_work_item("metricquery:disk", rule);
  QueryRunner runner = [&body](const std::string&) { return body; };
  auto no_runner = []() -> QueryRunner { throw Error("no second query client"); };
  for (int round = 0; round < 2; ++round) {
    try {
      evaluator.process(item, runner, no_runner);
    } catch (const std::exception& e) {
      return std::string("process threw: ") + e.what();
    } catch (...) {
      return "process threw something that is no exception";
    }
    clock->advance(120);
  }

  bool answer_failed = false, depth_named = false;
  for (const auto& m : sink->messages) {
    if (m.text.find("JSON nested deeper than") != std::string::npos) depth_named = true;
    if (m.level >= spdlog::level::warn &&
        !allowed_worker_warning(m.text, item->name, rule_fuzzed)) {
      return "unexpected log line: " + m.text;
    }
    if (m.level >= spdlog::level::warn &&
        (starts_with(m.text, "An error occurred while processing the answer") ||
         starts_with(m.text, "An error occurred while preparing the query"))) {
      answer_failed = true;
    }
  }
  if (auto depth = json_text_depth(body); depth && *depth > JSON_MAX_DEPTH) {
    if (!answer_failed || !depth_named) {
      return "an answer nested " + std::to_string(*depth) +
             " levels deep did not fail as too deep to read";
    }
  }
  if (!answer_failed && state.exists("web01:old")) {
    return "the answer was walked without an item error, but the sweep left an expired record";
  }
  if (!state.exists("web01:junk")) return "a key that holds no record was removed";

  std::size_t metrics = 0, alerts = 0;
  for (auto* queue : {&config.metric_queue, &config.alert_queue}) {
    while (auto pair = queue->take(std::chrono::milliseconds(0))) {
      (queue == &config.metric_queue ? metrics : alerts)++;
      if (pair->item != item) return "a pair on a queue belongs to another item";
      if (pair->result.rc < 0 || pair->result.rc > 2) {
        return "a pair with result code " + std::to_string(pair->result.rc);
      }
    }
  }
  if (alerts > metrics) return "more alerts than metrics";
  return {};
}

}  // namespace talmer::fuzzcheck
