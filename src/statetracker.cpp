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

namespace {

const Json& field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) throw RecordError(std::string("not a tracked-object record: no ") + key);
  return *it;
}

std::string text_field(const Json& j, const char* key) {
  const Json& v = field(j, key);
  if (!v.is_string())
    throw RecordError(std::string("not a tracked-object record: ") + key + " is not a text");
  return v.get<std::string>();
}

double seconds_field(const Json& j, const char* key) {
  const Json& v = field(j, key);
  if (!v.is_number())
    throw RecordError(std::string("not a tracked-object record: ") + key + " is not a number");
  return v.get<double>();  // exact for floats, nearest for huge integers
}

}  // namespace

TrackedObject TrackedObject::from_json(const Json& j) {
  if (!j.is_object()) throw RecordError("not a tracked-object record: not a JSON object");
  TrackedObject t;
  t.id = text_field(j, "id");
  t.track_start = seconds_field(j, "track_start");
  t.last_change = seconds_field(j, "last_change");
  t.last_touched = seconds_field(j, "last_touched");
  t.state = text_field(j, "state");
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
  if (!backend_->exists(objid)) throw NotTrackedError();
  Json record;
  try {
    record = backend_->get(objid);
  } catch (const RedisWrongTypeError& e) {
    throw RecordError(std::string("not a tracked-object record: ") + e.what());
  } catch (const Json::exception& e) {
    throw RecordError(std::string("not a tracked-object record: ") + e.what());
  }
  if (record.is_null()) {
    // Removed by another tracker between the test and the read, unless the
    // key is still there and holds an empty value.
    if (backend_->exists(objid)) throw RecordError("not a tracked-object record: empty value");
    throw NotTrackedError();
  }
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
    Touched& t = out[i];
    if (reads[i].error) {
      t.status = reads[i].unreadable ? Touched::unreadable : Touched::failed;
      t.error = *reads[i].error;
    } else if (reads[i].value.is_null()) {
      t.status = Touched::not_tracked;
    } else {
      try {
        t.seconds = now - TrackedObject::from_json(reads[i].value).last_touched;
      } catch (const RecordError& e) {
        t.status = Touched::unreadable;
        t.error = e.what();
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
  if (backend_->exists(objid)) throw AlreadyTrackedError();
  track_afresh(objid, state, data);
}

void StateTracker::track_afresh(std::string_view objid, const std::string& state,
                                const Json& data) {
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
  if (!backend_->exists(objid)) throw NotTrackedError();
  backend_->del(objid);
}
