// StateTracker keeps one TrackedObject per monitored object in a store: its
// state, when tracking began, when the state last changed, when the object was
// last touched, and the data that goes with the state.
//
// Every operation reads and writes the backend, so trackers over one shared
// store (one per worker thread) see the same objects. Only mark_silent and
// expire_idle act on a condition (the key still holds the bytes they read);
// elsewhere the last write wins. A tracker belongs to one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "store/store.h"

namespace talmer {

/// The record stored for one object id; keys in this order.
struct TrackedObject {
  std::string id;
  double track_start = 0;
  double last_change = 0;
  double last_touched = 0;
  std::string state;
  Json data;  ///< null, or the object's check result
  /// The rule that last wrote the record, kept only by rules that watch for
  /// silence; written after data, and only when set.
  std::optional<std::string> rule = std::nullopt;
  /// The object was marked silent: it sent no data for too long. Written
  /// after rule, and only when true.
  bool nodata = false;
  /// Kept only by rules that watch for flapping, written after nodata in
  /// this order and only when set: the object's last states, oldest first,
  /// one letter each; whether it is flapping (only when true); the rc of the
  /// last alert queued for it.
  std::optional<std::string> history = std::nullopt;
  bool flapping = false;
  std::optional<int> sent = std::nullopt;
  /// The alert of the record's warning or critical state has not been
  /// queued yet: set when such a state begins without an alert, cleared once
  /// its alert is queued or kept quiet by a silence (and while flapping
  /// decides the object's alerts by `sent`).
  /// Written after sent, and only when true; a record without it counts as
  /// alerted.
  bool pending = false;

  Json to_json() const&;
  /// The same, its texts and data moved into the value.
  Json to_json() &&;
  /// to_json().dump() written straight from the members, without the
  /// document: the same bytes, and the same exception for a text that is not
  /// UTF-8.
  std::string to_text() const;
  /// Throws RecordError for anything but a tracked-object record: the keys
  /// above with texts, numbers and booleans where they belong (sent an
  /// integer, pending a boolean; data may be anything, the keys after it may
  /// be absent, and further keys are ignored).
  static TrackedObject from_json(const Json& j);
  /// from_json(parse_json(text)) without building the document: the same
  /// record, or the same exception with the same text (Json::parse_error and
  /// Json::out_of_range for text that is not JSON, RecordError for a
  /// document that is no record).
  static TrackedObject from_text(std::string_view text);
};

/// Reads record texts as TrackedObject::from_text does (the same record, or
/// the same exception), several times faster on a well-formed record: a
/// validating parser that skips the document's own lexer reads it, and any
/// text it does not take as a whole record goes to from_text for the
/// verdict. Keeps its parser's buffers between reads; one thread at a time
/// (and, like its parser, not copied).
class RecordReader {
 public:
  TrackedObject read(std::string_view text);

 private:
  JsonReader json_;
};

/// Decodes the JSON text of a tracked-object record for a reader that needs
/// no data: keeps the top-level members from_json checks (id, track_start,
/// last_change, last_touched, state, rule, nodata, history, flapping, sent;
/// the last of a repeated one), and skips
/// every nested value unbuilt. A nested value kept as one of those members
/// stands as an empty object or array; a top-level value that is no object
/// keeps its kind (null stays null). Refuses exactly the texts a full JSON
/// decode refuses, with the same exceptions, so TrackedObject::from_json
/// passes or fails the result with the full decode's verdict. Stateless;
/// any thread may use one instance.
class RecordHeadDecoder : public Serializer {
 public:
  /// JSON text, as the default serializer writes it.
  std::string encode(const Json& value) const override;
  Json decode(std::string_view bytes) const override;
};

/// Thrown by the `mark` of StateTracker::mark_silent to leave an object
/// unmarked.
struct SkipMark : Error {
  using Error::Error;
};

class StateTracker {
 public:
  struct Options {
    /// The store to keep records in; not owned. Without one the tracker keeps
    /// them in an in-memory store of its own.
    Store* state_backend = nullptr;
    std::shared_ptr<const Clock> clock;  ///< the system clock when absent
  };

  /// Keeps the records in an in-memory store of its own. Not used by the
  /// daemon, which always names the store; kept for completeness and covered
  /// by the tests.
  StateTracker();
  explicit StateTracker(Options opts);
  ~StateTracker();

  /// The operations on one object, from exists to remove: not used by the
  /// daemon, which tracks in batches (observe_many, last_touched_durations,
  /// mark_silent, expire_idle); kept for completeness and covered by the
  /// tests. Each reads the store and writes it at most once, on no condition.

  /// True when the backend holds a value for `objid` (readable or not).
  bool exists(std::string_view objid);
  /// The following throw NotTrackedError for an untracked id, and
  /// RecordError when the id's key holds something that is not a
  /// tracked-object record (not JSON, another shape, another Redis type, an
  /// empty value); other backend errors pass through unchanged.
  std::string current_state(std::string_view objid);
  /// Seconds since the last state change (or since add).
  double current_duration(std::string_view objid);
  /// Seconds since the last add or update.
  double last_touched_duration(std::string_view objid);
  void set_data(std::string_view objid, const Json& data);
  Json get_data(std::string_view objid);
  /// Throws AlreadyTrackedError when the id's key holds anything.
  void add(std::string_view objid, const std::string& state, const Json& data = nullptr);
  /// Touches the object; on a new state also stores the state, the change
  /// time and (when given) the data. True when the state changed.
  bool update(std::string_view objid, const std::string& state,
              const std::optional<Json>& data = std::nullopt);
  void remove(std::string_view objid);

  /// last_touched_duration of many objects, read in one batch: for each id
  /// the seconds, or why there are none. Decodes each record with
  /// RecordHeadDecoder (the store must keep JSON text).
  struct Touched {
    enum Status {
      ok,
      not_tracked,  ///< nothing (or an empty value) under the id any more
      unreadable,   ///< the key holds something that is no tracked-object record
      failed,       ///< the read of this key failed; `error` says why
    };
    Status status = ok;
    double seconds = 0;
    std::string error;                ///< for unreadable and failed
    std::optional<std::string> rule;  ///< the record's rule, for ok
    bool nodata = false;              ///< the record's mark, for ok
  };
  std::vector<Touched> last_touched_durations(const std::vector<std::string>& objids);

  /// What expire_idle found.
  struct Expiry {
    bool removed = false;  ///< idle for too long, and removed
    double idle = 0;       ///< seconds since the last touch, as read
  };
  /// Reads the record of `objid` and removes it when it was untouched for
  /// more than `max_idle` seconds, only while its key still holds the bytes
  /// read: a record written meanwhile (another worker or daemon touched the
  /// object) stays, and comes back not removed although `idle` is over
  /// `max_idle`. Throws as current_state does; for the sweep.
  Expiry expire_idle(std::string_view objid, double max_idle);

  /// One evaluation of an object: its state now and the data for it.
  struct Observation {
    std::string objid;
    std::string state;
    Json data;
    std::optional<std::string> rule = std::nullopt;  ///< kept in the record; absent: none kept
    /// When set, builds the data in place of `data`, and only for a record
    /// that takes it (a new object, or a changed state): an object whose
    /// state holds keeps the data it has, so most observations of a steady
    /// fleet need none built.
    std::function<Json()> make_data = nullptr;

    /// The data the record takes.
    Json data_now() const { return make_data ? make_data() : data; }
  };
  /// What tracking one observation gave.
  struct Observed {
    enum Status {
      tracked,  ///< recorded: is_new, changed and duration hold
      expired,  ///< removed by another tracker meanwhile: nothing recorded
      failed,   ///< the store failed for it; `error` says why
    };
    Status status = failed;
    bool is_new = false;           ///< added now (also: a fresh record over an unreadable one)
    bool changed = false;          ///< the state differs from the recorded one
    bool added_elsewhere = false;  ///< found added by another tracker meanwhile
    double duration = 0;           ///< current_duration after the update
    std::string error;
    bool connection_lost = false;
    /// Why the record found was unreadable, when a fresh one replaced it (the
    /// reader's or the store's error text); nullopt otherwise.
    std::optional<std::string> replaced_unreadable = std::nullopt;
  };
  /// What one observation makes of the record read for its object: the
  /// record to write and what it means. Pure: reads and writes nothing.
  struct Decision {
    TrackedObject record;  ///< the record the observation leaves
    bool is_new = false;   ///< no readable record was there: a fresh one
    bool changed = false;  ///< the state differs from the one read
    double duration = 0;   ///< seconds in the state at `now`, after the observation
  };
  /// `read` is the object's record, or nullopt when there is none (or none
  /// that reads as a record); `now` the time of the observation. observe_many
  /// decides with it, and a dry run can too. An object marked silent comes
  /// back as a change of state, whatever its state was. The record left
  /// keeps the observation's rule, and none of the fields after it.
  static Decision decide(std::optional<TrackedObject> read, const Observation& observation,
                         double now);
  /// Decides observation `index` of a batch on the record read for it, in
  /// decide's place, for a caller whose observations depend on the record
  /// (the state it was in, fields of its own). It may be called again for
  /// the same index, on a fresher read, when the batch write found the object
  /// added meanwhile; the last call's decision is the one written. Must not
  /// throw.
  using Decider =
      std::function<Decision(std::size_t index, std::optional<TrackedObject> read, double now)>;

  /// Called once a batch's observations are decided and before any of them is
  /// written, with the indices of those about to be written and what each
  /// gives so far (is_new, changed, duration); again, for one index, before
  /// the fresh write of an object found added meanwhile. When it throws,
  /// none of them is written: each fails with the exception's text, as for a
  /// store failure.
  using BeforeWrite = std::function<void(const std::vector<std::size_t>& indices,
                                         const std::vector<Observed>& observed)>;

  /// For each observation in order, what exists, add (when not tracked),
  /// update and current_duration give one after the other, with the same
  /// races (an object added meanwhile is known; one removed meanwhile is
  /// skipped); an unreadable record is replaced by a fresh one. Reads every
  /// record in one batch and writes them in another, on conditions that catch
  /// those races. Each observation is decided by `decider`, or by decide when
  /// there is none. Never throws for a store failure: see Observed.
  std::vector<Observed> observe_many(const std::vector<Observation>& observations,
                                     const Decider& decider = nullptr,
                                     const BeforeWrite& before_write = nullptr);

  /// Whether `record` is an object of `rule` gone silent: not marked yet,
  /// and last touched more than `nodata_secs` before `now`.
  static bool is_silent(const TrackedObject& record, std::string_view rule, double nodata_secs,
                        double now);
  /// What marking one object silent gave.
  struct Silence {
    enum Status {
      marked,   ///< `record` is written: the record as marked
      skipped,  ///< not silent (by a fresh read), gone, unreadable, or changed
                ///< before the write; `record` holds the read one, if any
      failed,   ///< the store failed for it; `error` says why
    };
    Status status = failed;
    std::optional<TrackedObject> record;
    double silent_secs = 0;  ///< now minus last_touched, for marked
    std::string error;
    bool connection_lost = false;
  };
  /// Reads the records of `objids` in one batch and marks each one that
  /// is_silent finds silent for `rule`: `mark` turns the record read into the
  /// marked one (given the object id and the silent seconds), and the result is written with a
  /// conditional write that holds only while the key still holds exactly the
  /// bytes read, so one of several trackers marks an object, and a record
  /// touched meanwhile is left as it is. Never throws for a store failure.
  /// `mark` may throw SkipMark to leave one object unmarked (skipped), for a
  /// caller whose own step before the write failed; anything else it throws
  /// passes through.
  std::vector<Silence> mark_silent(
      const std::vector<std::string>& objids, std::string_view rule, double nodata_secs,
      const std::function<void(const std::string& objid, TrackedObject& record,
                               double silent_secs)>& mark);

 private:
  TrackedObject load(std::string_view objid);
  /// Tracks an observation whose batch write found the object added by
  /// another tracker since the batch read: as update would, on a fresh read.
  Observed track_added_elsewhere(const Observation& observation, std::size_t index,
                                 const Decider& decider, const BeforeWrite& before_write);

  std::unique_ptr<Store> own_backend_;
  Store* backend_;
  std::shared_ptr<const Clock> clock_;
  RecordReader reader_;  ///< of the batches' records
};

}  // namespace talmer
