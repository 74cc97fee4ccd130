#include "statetracker.h"

#include "errors.h"
#include "store_dictionary.h"

Json TrackedObject::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["track_start"] = track_start;
  j["last_change"] = last_change;
  j["last_touched"] = last_touched;
  j["state"] = state;
  j["data"] = data;
  return j;
}

TrackedObject TrackedObject::from_json(const Json& j) {
  TrackedObject t;
  t.id = j.at("id").get<std::string>();
  t.track_start = j.at("track_start").get<double>();
  t.last_change = j.at("last_change").get<double>();
  t.last_touched = j.at("last_touched").get<double>();
  t.state = j.at("state").get<std::string>();
  t.data = j.value("data", Json());
  return t;
}

StateTracker::StateTracker() : StateTracker(Options{}) {}

StateTracker::StateTracker(Options opts)
    : backend_(opts.state_backend),
      clock_(opts.clock ? opts.clock : std::make_shared<SystemClock>()) {
  if (backend_ == nullptr) {
    own_backend_ = std::make_unique<DictionaryStore>();
    backend_ = own_backend_.get();
  }
}

StateTracker::~StateTracker() = default;

TrackedObject StateTracker::load(std::string_view objid) {
  if (!backend_->exists(objid)) throw TrackerError(TRACKER_NOT_TRACKED);
  Json record = backend_->get(objid);
  // Removed by another tracker between the test and the read.
  if (record.is_null()) throw TrackerError(TRACKER_NOT_TRACKED);
  return TrackedObject::from_json(record);
}

bool StateTracker::exists(std::string_view objid) {
  return backend_->exists(objid);
}

std::string StateTracker::current_state(std::string_view objid) {
  return load(objid).state;
}

double StateTracker::current_duration(std::string_view objid) {
  return clock_->now() - load(objid).last_change;
}

double StateTracker::last_touched_duration(std::string_view objid) {
  return clock_->now() - load(objid).last_touched;
}

std::vector<StateTracker::Touched> StateTracker::last_touched_durations(
    const std::vector<std::string>& objids) {
  std::vector<BatchRead> reads = backend_->get_many(objids);
  double now = clock_->now();
  std::vector<Touched> out(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (reads[i].error) {
      out[i].error = reads[i].error;
      out[i].unreadable = reads[i].undecodable;
    } else if (reads[i].value.is_null()) {
      out[i].error = TRACKER_NOT_TRACKED;
    } else {
      try {
        out[i].seconds = now - TrackedObject::from_json(reads[i].value).last_touched;
      } catch (const std::exception& e) {
        out[i].error = e.what();
        out[i].unreadable = true;
      }
    }
  }
  return out;
}

void StateTracker::set_data(std::string_view objid, const Json& data) {
  TrackedObject t = load(objid);
  t.data = data;
  backend_->set(objid, t.to_json());
}

Json StateTracker::get_data(std::string_view objid) {
  return load(objid).data;
}

void StateTracker::add(std::string_view objid, const std::string& state, const Json& data) {
  if (backend_->exists(objid)) throw TrackerError(TRACKER_ALREADY_TRACKED);
  double now = clock_->now();
  TrackedObject t{std::string(objid), now, now, now, state, data};
  backend_->set(objid, t.to_json());
}

bool StateTracker::update(std::string_view objid, const std::string& state,
                          const std::optional<Json>& data) {
  TrackedObject t = load(objid);
  double now = clock_->now();
  t.last_touched = now;
  bool changed = state != t.state;
  if (changed) {
    t.last_change = now;
    t.state = state;
    if (data) t.data = *data;
  }
  backend_->set(objid, t.to_json());
  return changed;
}

void StateTracker::remove(std::string_view objid) {
  if (!backend_->exists(objid)) throw TrackerError(TRACKER_NOT_TRACKED);
  backend_->del(objid);
}
