/*
 * Converts tracked-object records to and from JSON and keeps them current in a store. The single
 * operations go through load, which sorts absent, unreadable and readable keys into exceptions or
 * a record. The batch path reads the distinct ids once, decides the observations in order in
 * memory, then sends conditional writes and settles each outcome, falling back to a fresh single
 * read for an object that appeared in between. Marking and expiry instead hold on to the raw bytes
 * they read and name them in the write or delete. All of them share the tracker's store pointer
 * and clock.
 */
#include "tracker/statetracker.h"

#include <unordered_map>

#include "base/errors.h"
#include "store/store_dictionary.h"

namespace talmer {

// The copy is a temporary, so this call picks the && overload below rather than recursing, and the
// key order is defined in one place.
Json TrackedObject::to_json() const& {
  return TrackedObject(*this).to_json();
}

Json TrackedObject::to_json() && {
  Json j = Json::object();
  // Twelve is the full set of members: six fixed ones and six optional ones. Without a history
  // nine are reserved, the fixed six and room for three more. It is only a capacity, so a wrong
  // guess costs a reallocation and not a member.
  j.get_ref<Json::object_t&>().reserve(history ? 12 : 9);
  j["id"] = std::move(id);
  j["track_start"] = track_start;
  j["last_change"] = last_change;
  j["last_touched"] = last_touched;
  j["state"] = std::move(state);
  j["data"] = std::move(data);
  // From here on a key is written only when its member is set or true. from_json reads a missing
  // key back as the default, so unset members survive a round trip without taking space.
  if (rule) j["rule"] = std::move(*rule);
  if (nodata) j["nodata"] = true;
  if (history) j["history"] = std::move(*history);
  if (flapping) j["flapping"] = true;
  if (sent) j["sent"] = *sent;
  if (pending) j["pending"] = true;
  return j;
}

namespace {

const Json& field(const Json& j, const char* key) {
  // Returns a reference into `j`, so the result must not outlive the document passed in.
  auto it = j.find(key);
  if (it == j.end()) throw RecordError(std::string("not a tracked-object record: no ") + key);
  return *it;
}

std::string text_field(const Json& j, const char* key) {
  const Json& v = field(j, key);
  // Tested before get, which would otherwise throw the JSON library's type error instead of the
  // RecordError that callers catch.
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
  // A missing data key becomes null and is no error. Records decoded by RecordHeadDecoder depend
  // on this, since that decoder drops data.
  t.data = j.value("data", Json());
  // Presence is what counts: a rule key holding JSON null goes to text_field and is refused, not
  // taken as unset.
  if (auto it = j.find("rule"); it != j.end()) t.rule = text_field(j, "rule");
  if (auto it = j.find("nodata"); it != j.end()) {
    if (!it->is_boolean())
      throw RecordError("not a tracked-object record: nodata is not true or false");
    t.nodata = it->get<bool>();
  }
  if (auto it = j.find("history"); it != j.end()) t.history = text_field(j, "history");
  if (auto it = j.find("flapping"); it != j.end()) {
    if (!it->is_boolean())
      throw RecordError("not a tracked-object record: flapping is not true or false");
    t.flapping = it->get<bool>();
  }
  if (auto it = j.find("sent"); it != j.end()) {
    // is_number_integer also accepts unsigned values, and those too large for int64 come out
    // negative: 18446744073709551615 reads as -1 and is refused. A float such as 1.0 is refused
    // too. The range test comes before the narrowing to int below.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 2)
      throw RecordError("not a tracked-object record: sent is not 0, 1 or 2");
    t.sent = it->get<int>();
  }
  if (auto it = j.find("pending"); it != j.end()) {
    if (!it->is_boolean())
      throw RecordError("not a tracked-object record: pending is not true or false");
    t.pending = it->get<bool>();
  }
  return t;
}

namespace {

// SAX events of a record's text down to the members from_json checks. Every
// event returns true: the parser reads on to the end, so it refuses what a
// full decode refuses, trailing text included.
class RecordHeadHandler {
 public:
  explicit RecordHeadHandler(Json& out) : out_(out) {}

  bool null() {
    return keep([] { return Json(); });
  }
  bool boolean(bool v) {
    return keep([v] { return Json(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return keep([v] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return keep([v] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return keep([v] { return Json(v); });
  }
  bool string(Json::string_t& v) {
    return keep([&v] { return Json(v); });
  }
  bool binary(Json::binary_t&) { return true; }  // not in JSON text

  bool start_object(std::size_t) {
    // keep must run before the depth goes up, because it judges a value by the level on which it
    // starts. The contents then arrive one level deeper, where keep ignores them, so a nested
    // value under a kept member stays an empty object.
    keep([] { return Json::object(); });
    if (depth_ == 0) out_.get_ref<Json::object_t&>().reserve(7);
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    // For a top-level array such as [{"id":"a"}] the result is just []: the inner object starts at
    // depth 1 with no member pending, and its keys come at depth 2. from_json then refuses it as
    // no object.
    keep([] { return Json::array(); });
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }

  bool key(Json::string_t& k) {
    // Without this test a nested key could pass for a record member. In
    // {"id":"a","data":{"id":"b"}} the second id comes at depth 2 and is ignored, so the result
    // holds id "a" alone.
    if (depth_ != 1) return true;  // only the top-level object has keys at depth 1
    for (const char* name : {"id", "track_start", "last_change", "last_touched", "state", "rule",
                             "nodata", "history", "flapping", "sent", "pending"}) {
      if (k == name) {
        // Points at the string literal, which lives as long as the program, and not at the
        // parser's key `k`. For a name not in the list it stays null, so keep drops the value that
        // follows.
        member_ = name;
        break;
      }
    }
    return true;
  }

  // Rethrows the parser's own exception, of its own type, as a full decode
  // would.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // Stores a value that starts at the top or as a kept member; anything
  // deeper, or under another member, is passed over.
  template <class Make>
  bool keep(Make make) {
    // `make` is called only for a value that is stored, so a skipped text is never copied. At
    // depth 0 the value is the whole document, or the start of it.
    if (depth_ == 0) {
      out_ = make();
    } else if (depth_ == 1 && member_ != nullptr) {
      out_[member_] = make();  // a repeated member: the last one counts
      member_ = nullptr;
    }
    return true;
  }

  Json& out_;
  std::size_t depth_ = 0;
  const char* member_ = nullptr;  ///< the kept member whose value comes next
};

}  // namespace

std::string RecordHeadDecoder::encode(const Json& value) const {
  return value.dump();
}

Json RecordHeadDecoder::decode(std::string_view bytes) const {
  Json out;
  RecordHeadHandler handler(out);
  check_json_depth(bytes);  // refused as a full decode refuses it
  // The returned flag carries no news: no event stops the parse, and a syntax error leaves through
  // the exception thrown in parse_error.
  Json::sax_parse(bytes, &handler);
  return out;
}

StateTracker::StateTracker() : StateTracker(Options{}) {}

StateTracker::StateTracker(Options opts)
    : backend_(opts.state_backend),
      clock_(opts.clock ? opts.clock : std::make_shared<SystemClock>()) {
  // The rest of the class uses backend_ alone, whichever store it points to. own_backend_ stays
  // empty when the caller named a store, and otherwise keeps the in-memory one alive as long as
  // the tracker.
  if (backend_ == nullptr) {
    own_backend_ = std::make_unique<DictionaryStore>();
    backend_ = own_backend_.get();
  }
}

StateTracker::~StateTracker() = default;

TrackedObject StateTracker::load(std::string_view objid) {
  // Asking first lets a missing key be reported as not tracked, and lets a null from the read
  // below be looked into as a special case.
  if (!backend_->exists(objid)) throw NotTrackedError();
  Json record;
  // Both ways a key can hold something foreign, a value of the wrong kind and text that is not
  // JSON, become RecordError here. Other store errors are not caught and reach the caller as they
  // are.
  try {
    record = backend_->get(objid);
  } catch (const StoreWrongKindError& e) {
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
  // Compares this tracker's clock with a time stored by whichever tracker wrote the record, so the
  // result can be negative when the writer's clock runs ahead. The same holds for
  // last_touched_duration.
  return clock_->now() - load(objid).last_change;
}

double StateTracker::last_touched_duration(std::string_view objid) {
  return clock_->now() - load(objid).last_touched;
}

std::vector<StateTracker::Touched> StateTracker::last_touched_durations(
    const std::vector<std::string>& objids) {
  static const RecordHeadDecoder head_decoder;
  std::vector<BatchRead> reads = backend_->get_many(objids, &head_decoder);
  // One time for the whole batch, taken after the read, so the ages in one result can be compared
  // with each other.
  double now = clock_->now();
  std::vector<Touched> out(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    Touched& t = out[i];
    // The error is looked at before the value, and null before decoding: from_json would call a
    // null unreadable, while here it means not tracked. Status needs no assignment on success,
    // because it starts as ok.
    if (reads[i].error) {
      t.status = reads[i].unreadable ? Touched::unreadable : Touched::failed;
      t.error = *reads[i].error;
    } else if (reads[i].value.is_null()) {
      t.status = Touched::not_tracked;
    } else {
      // One bad record spoils its own entry only, and the loop goes on to the others.
      try {
        TrackedObject head = TrackedObject::from_json(reads[i].value);
        t.seconds = now - head.last_touched;
        t.rule = std::move(head.rule);
        t.nodata = head.nodata;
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
  // The three times are left alone, so storing data counts neither as a touch nor as a change.
  t.data = data;
  backend_->set(objid, t.to_json());
}

Json StateTracker::get_data(std::string_view objid) {
  return load(objid).data;
}

void StateTracker::add(std::string_view objid, const std::string& state, const Json& data) {
  if (backend_->exists(objid)) throw AlreadyTrackedError();
  double now = clock_->now();
  // The three times start equal, so both durations count from zero at this moment. The values
  // follow the declaration order of TrackedObject, which must be kept in step with this list.
  TrackedObject t{std::string(objid), now, now, now, state, data};
  backend_->set(objid, t.to_json());
}

bool StateTracker::update(std::string_view objid, const std::string& state,
                          const std::optional<Json>& data) {
  TrackedObject t = load(objid);
  double now = clock_->now();
  t.last_touched = now;
  // Compared before the state is overwritten. With "ok" recorded at 100, an "ok" at 160 moves
  // last_touched to 160, keeps last_change at 100 and returns false; a "critical" at 220 sets both
  // to 220 and returns true.
  bool changed = state != t.state;
  if (changed) {
    t.last_change = now;
    t.state = state;
    // Data passed along with an unchanged state is dropped, and a new state without data keeps the
    // old data.
    if (data) t.data = *data;
  }
  backend_->set(objid, t.to_json());
  return changed;
}

void StateTracker::remove(std::string_view objid) {
  // Tests for the key alone and decodes nothing, so a key with an unreadable record can be removed
  // as well.
  if (!backend_->exists(objid)) throw NotTrackedError();
  backend_->del(objid);
}

namespace {

// Hands over a record's bytes as they are: for a conditional write that names
// them, and for TrackedObject::from_text.
class StoredBytes : public Serializer {
 public:
  std::string encode(const Json& value) const override { return value.dump(); }
  // Wraps the bytes unparsed in a string value, which is why the readers below fetch them with
  // get_ref<const std::string&>. Malformed JSON passes through here and comes to light only when
  // the text is read as a record.
  Json decode(std::string_view bytes) const override { return Json(std::string(bytes)); }
};

// What the batch read of one object id found.
struct Found {
  /// planned: an earlier observation of the batch planned the write `write`.
  enum Kind { absent, record, planned, unreadable, failed } kind = absent;
  // Holds a record only while kind is `record`; deciding an observation moves it out.
  TrackedObject object;
  std::string error;
  // Index into PlannedWrites::writes, meaningful only while kind is `planned`.
  std::size_t write = 0;
};

using FoundById = std::unordered_map<std::string, Found>;

// Every object id of the observations once, in first-seen order; each gets an
// entry in `found`.
std::vector<std::string> distinct_ids(const std::vector<StateTracker::Observation>& observations,
                                      FoundById& found) {
  std::vector<std::string> ids;
  for (const auto& o : observations)
    if (found.try_emplace(o.objid).second) ids.push_back(o.objid);
  return ids;
}

// Files what the batch read gave for each of `ids` (in that order).
void file_reads(const std::vector<std::string>& ids, const std::vector<BatchRead>& reads,
                FoundById& found, RecordReader& reader) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Relies on the reads being in the order of the ids. A null value without an error matches
    // neither branch and leaves the entry `absent`.
    Found& f = found[ids[i]];
    if (reads[i].error) {
      f.kind = reads[i].unreadable ? Found::unreadable : Found::failed;
      f.error = *reads[i].error;
    } else if (!reads[i].value.is_null()) {
      try {
        // The get_ref needs a string value, so the batch must have been read with StoredBytes.
        f.object = reader.read(reads[i].value.get_ref<const std::string&>());
        f.kind = Found::record;
      } catch (const std::exception& e) {
        f.kind = Found::unreadable;  // not JSON, or no record
        f.error = e.what();
      }
    }
  }
}

// The write_of of an observation whose read failed: it writes nothing.
constexpr std::size_t NO_WRITE = SIZE_MAX;

// The batch write that records the observations, and which of its writes
// belongs to each observation.
struct PlannedWrites {
  std::vector<BatchWrite> writes;
  // One entry for each observation, while `writes` has none for a failed read. If observation 0 of
  // two failed, this holds NO_WRITE, 0.
  std::vector<std::size_t> write_of;
};

// Decides each observation in order, as the single operations would, on the
// records as the earlier observations of this batch leave them; fills in
// what each decision says, and plans each write on the condition that the
// key still holds what the read found (a record, nothing, or anything).
PlannedWrites decide_in_order(const std::vector<StateTracker::Observation>& observations,
                              const StateTracker::Decider& decider, FoundById& found, double now,
                              std::vector<StateTracker::Observed>& out) {
  PlannedWrites plan;
  plan.write_of.assign(observations.size(), NO_WRITE);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const StateTracker::Observation& o = observations[i];
    Found& f = found[o.objid];
    StateTracker::Observed& r = out[i];
    BatchWrite::When when = BatchWrite::When::present;
    // Status already starts as failed, so the error text is enough. The entry stays `failed`, so
    // later observations of the same object fail alike.
    if (f.kind == Found::failed) {
      r.error = f.error;
      continue;
    }
    if (f.kind == Found::planned) {
      // The object came up earlier in this batch, so its record is rebuilt from the text already
      // planned. For a new object seen as "ok" and then "critical", write 0 asks for an absent key
      // and write 1, decided on the result of write 0, for a present one.
      f.object = TrackedObject::from_text(*plan.writes[f.write].text);
      f.kind = Found::record;
    }
    if (f.kind == Found::absent) when = BatchWrite::When::absent;
    if (f.kind == Found::unreadable) {
      // Nothing readable is there to protect, so the write carries no condition. `read` stays
      // empty below, and the decision starts a fresh record.
      when = BatchWrite::When::always;
      r.replaced_unreadable = f.error;
    }
    std::optional<TrackedObject> read;
    if (f.kind == Found::record) read = std::move(f.object);
    StateTracker::Decision d =
        decider ? decider(i, std::move(read), now) : StateTracker::decide(std::move(read), o, now);
    r.is_new = d.is_new;
    r.changed = d.changed;
    r.duration = d.duration;
    f.kind = Found::planned;
    // Must come before the push_back: the size at this point is the index the new write will get.
    f.write = plan.write_of[i] = plan.writes.size();
    // The record travels as finished text and the Json value stays null. A later observation of
    // the same object parses that text again.
    plan.writes.push_back({o.objid, Json(), when, d.record.to_text()});
  }
  return plan;
}

// Applies the outcome of an observation's write to what it gave. False when
// the write found the object added by another tracker since the read.
bool settle(const WriteOutcome& w, StateTracker::Observed& r) {
  if (w.status == WriteOutcome::written) {
    r.status = StateTracker::Observed::tracked;
  } else if (w.status == WriteOutcome::failed) {
    r.error = w.error;
    r.connection_lost = w.connection_lost;
  } else if (!r.is_new) {
    r.status = StateTracker::Observed::expired;
  } else {
    return false;
  }
  return true;
}

}  // namespace

StateTracker::Decision StateTracker::decide(std::optional<TrackedObject> read, const Observation& o,
                                            double now) {
  Decision d;
  if (!read) {
    // A new object has is_new set and changed not set, and its duration comes out as 0.
    d.record = TrackedObject{o.objid, now, now, now, o.state, o.data_now()};
    d.is_new = true;
  } else {
    d.record = std::move(*read);
    d.record.last_touched = now;
    // A record marked silent takes this branch even when the state is the same. Both tests need
    // the old values, so they come before the state is replaced here and the mark is cleared
    // below. data_now is called only here and for a new object, so data is not built for a steady
    // one.
    if (o.state != d.record.state || d.record.nodata) {
      d.changed = true;
      d.record.last_change = now;
      d.record.state = o.state;
      d.record.data = o.data_now();
    }
  }
  // Runs for new and old records alike. A decider that wants to keep a history or a pending alert
  // has to put it into the record itself.
  d.record.rule = o.rule;
  d.record.nodata = false;
  d.record.history.reset();
  d.record.flapping = false;
  d.record.sent.reset();
  d.record.pending = false;
  // Taken last, after last_change is settled: a state held since 100 gives 60 at 160, and one that
  // changed at 160 gives 0.
  d.duration = now - d.record.last_change;
  return d;
}

std::vector<StateTracker::Observed> StateTracker::observe_many(
    const std::vector<Observation>& observations, const Decider& decider,
    const BeforeWrite& before_write) {
  // Each result starts as failed, so the early returns below need to fill in only the error and
  // the connection flag.
  std::vector<Observed> out(observations.size());
  FoundById found;
  std::vector<std::string> ids = distinct_ids(observations, found);
  static const StoredBytes stored_bytes;
  std::vector<BatchRead> reads;
  try {
    reads = backend_->get_many(ids, &stored_bytes);
  } catch (const std::exception& e) {
    bool lost = store_unreachable(e);
    for (auto& o : out) o.error = e.what(), o.connection_lost = lost;
    return out;
  }
  file_reads(ids, reads, found, reader_);

  PlannedWrites plan = decide_in_order(observations, decider, found, clock_->now(), out);
  if (before_write) {
    std::vector<std::size_t> indices;
    // Observations whose read failed are left out, so they keep their own error if before_write
    // throws.
    for (std::size_t i = 0; i < observations.size(); ++i)
      if (plan.write_of[i] != NO_WRITE) indices.push_back(i);
    // This has to finish before set_many: on an exception the method returns with none of the
    // planned writes sent.
    try {
      if (!indices.empty()) before_write(indices, out);
    } catch (const std::exception& e) {
      const bool lost = store_unreachable(e);
      for (std::size_t i : indices) out[i].error = e.what(), out[i].connection_lost = lost;
      return out;
    }
  }
  std::vector<WriteOutcome> written = backend_->set_many(plan.writes);
  for (std::size_t i = 0; i < observations.size(); ++i) {
    if (plan.write_of[i] == NO_WRITE) continue;
    // The outcome is looked up through write_of, since writes and observations do not line up
    // after a failed read. When settle returns false, the retry's result replaces the whole entry,
    // including what the first decision said.
    if (!settle(written[plan.write_of[i]], out[i]))
      out[i] = track_added_elsewhere(observations[i], i, decider, before_write);
  }
  return out;
}

StateTracker::Observed StateTracker::track_added_elsewhere(const Observation& o, std::size_t index,
                                                           const Decider& decider,
                                                           const BeforeWrite& before_write) {
  // Takes the time anew, because this decision rests on a later read than the batch did. The
  // original index is passed on so that the decider finds the right observation.
  auto decide_on = [&](std::optional<TrackedObject> read) {
    return decider ? decider(index, std::move(read), clock_->now())
                   : decide(std::move(read), o, clock_->now());
  };
  Observed r;
  r.added_elsewhere = true;
  // Tells before_write of the one write about to be made.
  auto announce = [&] {
    if (!before_write) return;
    // before_write looks results up by observation index, so the vector is made just long enough:
    // for index 3 it has four entries, and only the last is filled in.
    std::vector<Observed> observed(index + 1);
    observed[index] = r;
    before_write({index}, observed);
  };
  try {
    std::optional<Decision> d;
    // The inner try handles only an unreadable record, which is replaced. An object that is gone
    // again, or a store failure, goes on to the outer handlers.
    try {
      d = decide_on(load(o.objid));
      r.changed = d->changed;
      r.duration = d->duration;
    } catch (const RecordError& e) {
      r.replaced_unreadable = e.what();
      d = decide_on(std::nullopt);
      r.is_new = true;
      r.changed = false;
      r.duration = 0;
    }
    // Comes before the set, so that an exception from before_write ends in the handler below and
    // leaves the stored record as it is.
    announce();
    backend_->set(o.objid, d->record.to_json());
    r.status = Observed::tracked;
  } catch (const NotTrackedError&) {
    r.status = Observed::expired;
  } catch (const std::exception& e) {
    r.error = e.what();
    r.connection_lost = store_unreachable(e);
  }
  return r;
}

bool StateTracker::is_silent(const TrackedObject& record, std::string_view rule, double nodata_secs,
                             double now) {
  // The comparison is strict: with a limit of 300 and a last touch at 1000, the object is not yet
  // silent at 1300 but is at 1301. A record that names no rule is never silent.
  return record.rule && *record.rule == rule && !record.nodata &&
         now - record.last_touched > nodata_secs;
}

std::vector<StateTracker::Silence> StateTracker::mark_silent(
    const std::vector<std::string>& objids, std::string_view rule, double nodata_secs,
    const std::function<void(const std::string& objid, TrackedObject& record, double silent_secs)>&
        mark) {
  static const StoredBytes stored_bytes;
  std::vector<Silence> out(objids.size());
  std::vector<BatchRead> reads;
  try {
    reads = backend_->get_many(objids, &stored_bytes);
  } catch (const std::exception& e) {
    bool lost = store_unreachable(e);
    for (auto& s : out) s.error = e.what(), s.connection_lost = lost;
    return out;
  }
  for (std::size_t i = 0; i < objids.size(); ++i) {
    Silence& s = out[i];
    // Only a failed read counts as a failure. An unreadable record carries an error too, but falls
    // through to be skipped.
    if (reads[i].error && !reads[i].unreadable) {
      s.error = *reads[i].error;
      continue;
    }
    // Set early so that each later `continue` leaves the right status; only the outcome of the
    // write changes it.
    s.status = Silence::skipped;
    if (reads[i].error || reads[i].value.is_null()) continue;
    // Refers into `reads`, which outlives the loop. The write below compares against these exact
    // bytes, so they must not be replaced by a re-encoded record, which could differ in its text.
    const std::string& bytes = reads[i].value.get_ref<const std::string&>();
    try {
      s.record = TrackedObject::from_text(bytes);
    } catch (const std::exception&) {
      continue;  // not ours to mark
    }
    const double now = clock_->now();
    if (!is_silent(*s.record, rule, nodata_secs, now)) continue;
    // `mark` works on a copy, so s.record still shows the record as read when the mark is refused
    // or the write does not go through.
    TrackedObject marked = *s.record;
    s.silent_secs = now - marked.last_touched;
    try {
      // Setting nodata is left to `mark`: a marked record without it would be found silent again
      // on the next call. `mark` has already run by the time the conditional write turns out not
      // to hold.
      mark(objids[i], marked, s.silent_secs);
    } catch (const SkipMark&) {
      continue;
    }
    WriteOutcome w = backend_->set_if_holds(objids[i], bytes, marked.to_json());
    // When the key no longer holds the bytes, neither branch applies and the object stays skipped.
    if (w.status == WriteOutcome::written) {
      s.status = Silence::marked;
      s.record = std::move(marked);
    } else if (w.status == WriteOutcome::failed) {
      s.status = Silence::failed;
      s.error = w.error;
      s.connection_lost = w.connection_lost;
    }
  }
  return out;
}

StateTracker::Expiry StateTracker::expire_idle(std::string_view objid, double max_idle) {
  static const StoredBytes stored_bytes;
  static const RecordHeadDecoder head_decoder;
  // A batch of one, used because it can return the raw bytes. The result is moved out, since the
  // returned vector is gone at the end of the statement.
  BatchRead read = std::move(backend_->get_many({std::string(objid)}, &stored_bytes).front());
  if (read.error && read.unreadable)
    throw RecordError("not a tracked-object record: " + *read.error);
  if (read.error) throw Error(*read.error);
  if (read.value.is_null()) throw NotTrackedError();
  const std::string& bytes = read.value.get_ref<const std::string&>();
  TrackedObject head;
  try {
    // Only the head is decoded, as the age needs no data. A RecordError from from_json passes
    // through as it is, and a JSON error is turned into one.
    head = TrackedObject::from_json(head_decoder.decode(bytes));
  } catch (const Json::exception& e) {
    throw RecordError(std::string("not a tracked-object record: ") + e.what());
  }
  Expiry e;
  e.idle = clock_->now() - head.last_touched;
  // Strictly more than the limit: with max_idle 3600 an idle time of exactly 3600 stays. The
  // delete names the bytes the age was taken from, so a touch in between cannot be lost.
  if (e.idle > max_idle) e.removed = backend_->delete_if_holds(objid, bytes);
  return e;
}

}  // namespace talmer
