// Properties of the state-record reader. A record's text decoded straight
// into a TrackedObject (from_text, and RecordReader as the batched tracking
// reads records) gives the record or the exception that a full decode and
// from_json give.
// The sweep's batched read of touch times, which decodes only a record's checked members, gives for
// any bytes the verdict (status, seconds, error text, the record's rule and silent mark) that a
// full decode and from_json give. Marking silent raises nothing and marks exactly a readable record
// of the rule that is silent, leaving any other bytes as they were. Any bytes, decoded by the
// default serializer, give either the serializer's JSON error (a parse error, or out_of_range for a
// number beyond the range of a double, which the tracker reports as a
// RecordError), or a record, or an Error of the daemon (never another
// exception). Bytes nested deeper than the daemon reads JSON are always that
// parse error, naming the nesting, and never a record. A record written again
// reads back equal. Whatever the bytes hold (numbers far out of range, texts
// where numbers belong), the tracker's reads and the worker's sweep over it
// raise no other exception and do nothing undefined; the sweep removes a record
// untouched for more than an hour and leaves anything else alone.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "daemon/run_context.h"
#include "daemon/state_sweep.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "tracker/statetracker.h"
#include "worker_check.h"

namespace talmer::fuzzcheck {

inline bool same_number(double a, double b) {
  return (a == b && std::signbit(a) == std::signbit(b)) || (std::isnan(a) && std::isnan(b));
}

inline bool same_record(const TrackedObject& a, const TrackedObject& b) {
  return a.id == b.id && same_number(a.track_start, b.track_start) &&
         same_number(a.last_change, b.last_change) && same_number(a.last_touched, b.last_touched) &&
         a.state == b.state && a.data == b.data && a.rule == b.rule && a.nodata == b.nodata &&
         a.history == b.history && a.flapping == b.flapping && a.sent == b.sent &&
         a.pending == b.pending;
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

/// Raw bytes under names, read back as RedisStore reads them: an empty value
/// is none, and bytes the decoder refuses make that value unreadable.
class RawBytesStore : public Store {
 public:
  std::map<std::string, std::string, std::less<>> bytes;

  void set(std::string_view name, const Json& value) override {
    bytes[std::string(name)] = value.dump();
  }
  Json get(std::string_view name) override {
    auto it = bytes.find(name);
    if (it == bytes.end() || it->second.empty()) return Json();
    return JsonSerializer().decode(it->second);
  }
  bool exists(std::string_view name) override { return bytes.count(name) != 0; }
  long long del(std::string_view name) override {
    return static_cast<long long>(bytes.erase(std::string(name)));
  }
  std::vector<std::string> keys(std::optional<std::string_view>) override {
    std::vector<std::string> names;
    for (const auto& [name, value] : bytes) names.push_back(name);
    return names;
  }
  /// Compares the bytes as they are, as the server does.
  WriteOutcome set_if_holds(std::string_view name, std::string_view expected,
                            const Json& value) override {
    auto it = bytes.find(name);
    if (it == bytes.end() || it->second != expected) return {WriteOutcome::not_written, "", false};
    it->second = value.dump();
    return {WriteOutcome::written, "", false};
  }
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    JsonSerializer json;
    const Serializer& decode = decoder ? *decoder : json;
    std::vector<BatchRead> out(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = bytes.find(names[i]);
      if (it == bytes.end() || it->second.empty()) continue;
      try {
        out[i].value = decode.decode(it->second);
      } catch (const std::exception& e) {
        out[i].error = e.what();
        out[i].unreadable = true;
      }
    }
    return out;
  }
};

/// The touch-time verdict of a full decode: the store's own decoder, then
/// from_json.
inline StateTracker::Touched full_decode_touched(Store& store, const std::string& name,
                                                 double now) {
  using Touched = StateTracker::Touched;
  BatchRead read = store.get_many({name})[0];
  Touched t;
  if (read.error) {
    t.status = read.unreadable ? Touched::unreadable : Touched::failed;
    t.error = *read.error;
  } else if (read.value.is_null()) {
    t.status = Touched::not_tracked;
  } else {
    try {
      TrackedObject record = TrackedObject::from_json(read.value);
      t.seconds = now - record.last_touched;
      t.rule = std::move(record.rule);
      t.nodata = record.nodata;
    } catch (const RecordError& e) {
      t.status = Touched::unreadable;
      t.error = e.what();
    }
  }
  return t;
}

inline std::string check_touch_read(std::string_view input) {
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  RawBytesStore store;
  store.bytes["h:o"] = std::string(input);
  StateTracker tracker(StateTracker::Options{&store, clock});
  StateTracker::Touched full = full_decode_touched(store, "h:o", clock->now());
  StateTracker::Touched light;
  try {
    light = tracker.last_touched_durations({"h:o"})[0];
  } catch (const std::exception& e) {
    return std::string("the batched touch-time read threw: ") + e.what();
  }
  auto verdict = [](const StateTracker::Touched& t) {
    return "status " + std::to_string(t.status) + " " + std::to_string(t.seconds) + " \"" +
           t.error + "\" rule " + (t.rule ? "\"" + *t.rule + "\"" : "none") + " nodata " +
           (t.nodata ? "true" : "false");
  };
  if (light.status != full.status || !same_number(light.seconds, full.seconds) ||
      light.error != full.error || light.rule != full.rule || light.nodata != full.nodata) {
    return "the batched touch-time read gives " + verdict(light) + ", a full decode " +
           verdict(full);
  }
  return {};
}

inline std::string check_mark_silent(std::string_view input) {
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  const std::string rule = "metricquery:disk";
  const double nodata_secs = 120;
  RawBytesStore store;
  store.bytes["h:o"] = std::string(input);
  StateTracker tracker(StateTracker::Options{&store, clock});
  std::optional<TrackedObject> read;
  try {
    if (!input.empty()) read = TrackedObject::from_json(parse_json(input));
  } catch (const std::exception&) {
  }
  const bool silent = read && StateTracker::is_silent(*read, rule, nodata_secs, clock->now());
  auto mark = [](const std::string&, TrackedObject& r, double) {
    r.state = "critical";
    r.nodata = true;
  };
  StateTracker::Silence got;
  try {
    got = tracker.mark_silent({"h:o"}, rule, nodata_secs, mark).at(0);
  } catch (const std::exception& e) {
    return std::string("mark_silent threw: ") + e.what();
  }
  if (got.status == StateTracker::Silence::failed) return "mark_silent failed: " + got.error;
  if ((got.status == StateTracker::Silence::marked) != silent) {
    return silent ? "mark_silent left a silent record unmarked"
                  : "mark_silent marked what is no silent record of the rule";
  }
  if (!silent) {
    if (store.bytes["h:o"] != input) return "mark_silent changed bytes it did not mark";
    return {};
  }
  TrackedObject want = *read;
  mark("h:o", want, 0);
  if (!got.record || !same_record(*got.record, want) ||
      store.bytes["h:o"] != want.to_json().dump()) {
    return "a marked record is not the record read as the hook left it: " + store.bytes["h:o"];
  }
  if (!same_number(got.silent_secs, clock->now() - read->last_touched))
    return "mark_silent gives silent seconds " + std::to_string(got.silent_secs);
  return {};
}

/// from_text and RecordReader against the full decode and from_json.
inline std::string check_record_text(std::string_view input) {
  auto outcome = [](auto decode) -> std::string {
    try {
      TrackedObject t = decode();
      return "record " + t.to_json().dump(-1, ' ', false, Json::error_handler_t::replace) +
             (t.rule ? " rule" : "") + (t.nodata ? " silent" : "");
    } catch (const RecordError& e) {
      return std::string("RecordError ") + e.what();
    } catch (const Json::exception& e) {
      return std::string("Json::exception ") + e.what();
    } catch (const std::exception& e) {
      return std::string("another exception ") + e.what();
    }
  };
  std::string light = outcome([&] { return TrackedObject::from_text(input); });
  std::string full = outcome([&] { return TrackedObject::from_json(parse_json(input)); });
  if (light != full) return "from_text gives " + light + ", a full decode " + full;
  RecordReader reader;
  std::string fast = outcome([&] { return reader.read(input); });
  if (fast != full) return "RecordReader gives " + fast + ", a full decode " + full;
  return {};
}

inline std::string check_state_record(std::string_view input) {
  if (auto v = check_record_text(input); !v.empty()) return v;
  if (auto v = check_touch_read(input); !v.empty()) return v;
  if (auto v = check_mark_silent(input); !v.empty()) return v;
  std::shared_ptr<const Serializer> serializer = default_serializer();
  const std::optional<std::size_t> depth = json_text_depth(input);
  const bool too_deep = depth && *depth > JSON_MAX_DEPTH;
  Json decoded;
  try {
    decoded = serializer->decode(input);
  } catch (const Json::parse_error& e) {
    if (too_deep && std::string_view(e.what()).find("JSON nested deeper than") == std::string::npos)
      return std::string("a record nested too deep is refused for another reason: ") + e.what();
    return {};  // not JSON
  } catch (const Json::out_of_range&) {
    return {};  // a number no double holds
  } catch (const Error&) {
    return {};
  } catch (const std::exception& e) {
    return std::string("decode threw: ") + e.what();
  }
  if (too_deep) return "a record nested " + std::to_string(*depth) + " levels deep was decoded";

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
  auto& sweep = rig.sweep;
  const double now = clock->now();
  const std::string objid = "web01:sda";
  state.set(objid, decoded);
  try {
    sweep.sweep();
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

}  // namespace talmer::fuzzcheck
