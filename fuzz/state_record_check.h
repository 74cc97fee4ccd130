// Property of the state-record reader: any bytes, decoded by the default
// serializer, give either the serializer's JSON error (a parse error, or
// out_of_range for a number beyond the range of a double, which the tracker
// reports as a RecordError), or a record, or an Error of the daemon (never
// another exception). A record written again
// reads back equal. Whatever the bytes hold (numbers far out of range, texts
// where numbers belong), the tracker's reads and the worker's sweep over it
// raise no other exception and do nothing undefined; the sweep removes a
// record untouched for more than an hour and leaves anything else alone.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "errors.h"
#include "json.h"
#include "statetracker.h"
#include "store_dictionary.h"
#include "store_redis.h"
#include "talmerd/config.h"
#include "talmerd/worker.h"
#include "worker_check.h"

namespace fuzzcheck {

inline bool same_number(double a, double b) {
  return (a == b && std::signbit(a) == std::signbit(b)) || (std::isnan(a) && std::isnan(b));
}

inline bool same_record(const TrackedObject& a, const TrackedObject& b) {
  return a.id == b.id && same_number(a.track_start, b.track_start) &&
         same_number(a.last_change, b.last_change) && same_number(a.last_touched, b.last_touched) &&
         a.state == b.state && a.data == b.data;
}

/// Runs `step`; an Error of the daemon counts as a clear refusal.
template <class F>
std::string only_errors(const char* what, F&& step) {
  try {
    step();
  } catch (const Error&) {
  } catch (const std::exception& e) {
    return std::string(what) + " threw something other than Error: " + e.what();
  } catch (...) {
    return std::string(what) + " threw something that is no exception";
  }
  return {};
}

inline std::string check_state_record(std::string_view input) {
  std::shared_ptr<const Serializer> serializer = default_serializer();
  Json decoded;
  try {
    decoded = serializer->decode(input);
  } catch (const Json::parse_error&) {
    return {};  // not JSON
  } catch (const Json::out_of_range&) {
    return {};  // a number no double holds
  } catch (const Error&) {
    return {};
  } catch (const std::exception& e) {
    return std::string("decode threw: ") + e.what();
  }

  std::optional<TrackedObject> record;
  if (auto v = only_errors("from_json", [&] { record = TrackedObject::from_json(decoded); });
      !v.empty()) {
    return v;
  }
  if (record) {
    std::optional<TrackedObject> again;
    try {
      again = TrackedObject::from_json(serializer->decode(serializer->encode(record->to_json())));
    } catch (const std::exception& e) {
      return std::string("a record written again does not read back: ") + e.what();
    }
    if (!same_record(*record, *again)) {
      return "a record written again reads back different: " + record->to_json().dump() +
             " became " + again->to_json().dump();
    }
  }

  // The worker's sweep over a state store that holds the record.
  EvaluatorRig rig;
  auto& sink = rig.sink;
  auto& clock = rig.clock;
  auto& state = rig.state;
  auto& tracker = rig.tracker;
  auto& evaluator = rig.evaluator;
  const double now = clock->now();
  const std::string objid = "web01:sda";
  state.set(objid, decoded);
  try {
    evaluator.sweep();
  } catch (const std::exception& e) {
    return std::string("the sweep threw: ") + e.what();
  }
  for (const auto& m : sink->messages) {
    if (m.level >= spdlog::level::warn && !allowed_worker_warning(m.text, "", false)) {
      return "unexpected log line of the sweep: " + m.text;
    }
  }
  bool expired = record && now - record->last_touched > STATE_EXPIRE_SECS;
  if (state.exists(objid) == expired) {
    return expired ? "the sweep kept a record untouched for more than an hour"
                   : "the sweep removed a key that holds no expired record";
  }

  // The tracker's reads and an update of the same record.
  state.set(objid, decoded);
  return only_errors("the tracker", [&] {
    tracker.current_duration(objid);
    tracker.last_touched_duration(objid);
    tracker.current_state(objid);
    tracker.update(objid, "warning", Json{{"rc", 1}});
    tracker.get_data(objid);
  });
}

}  // namespace fuzzcheck
