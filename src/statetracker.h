// StateTracker keeps one TrackedObject per monitored object in a store: its
// state, when tracking began, when the state last changed, when the object was
// last touched, and the data that goes with the state.
//
// Every operation reads and writes the backend, so trackers over one shared
// store (one per worker thread) see the same objects. No operation is atomic
// on the backend; the last write wins. A tracker belongs to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "json.h"
#include "store.h"

/// The texts of the two errors the tracker raises.
inline constexpr const char* TRACKER_NOT_TRACKED = "That object id is not being tracked";
inline constexpr const char* TRACKER_ALREADY_TRACKED = "That object id is already being tracked";

/// The record stored for one object id; keys in this order.
struct TrackedObject {
  std::string id;
  double track_start = 0;
  double last_change = 0;
  double last_touched = 0;
  std::string state;
  Json data;  ///< null, or the object's check result

  Json to_json() const;
  static TrackedObject from_json(const Json& j);
};

class StateTracker {
 public:
  struct Options {
    /// The store to keep records in; not owned. Without one the tracker keeps
    /// them in an in-memory store of its own.
    Store* state_backend = nullptr;
    std::shared_ptr<const Clock> clock;  ///< the system clock when absent
  };

  StateTracker();
  explicit StateTracker(Options opts);
  ~StateTracker();

  /// True when the backend holds a record for `objid`.
  bool exists(std::string_view objid);
  /// The following throw TrackerError "That object id is not being tracked"
  /// for an untracked id; backend errors pass through unchanged.
  std::string current_state(std::string_view objid);
  /// Seconds since the last state change (or since add).
  double current_duration(std::string_view objid);
  /// Seconds since the last add or update.
  double last_touched_duration(std::string_view objid);
  /// last_touched_duration of many objects, read in one batch: for each id
  /// the seconds, or the error that operation would have raised (untracked
  /// ids give "That object id is not being tracked").
  struct Touched {
    double seconds = 0;
    std::optional<std::string> error;
    bool unreadable = false;  ///< a stored value that is no tracked-object record
  };
  std::vector<Touched> last_touched_durations(const std::vector<std::string>& objids);
  void set_data(std::string_view objid, const Json& data);
  Json get_data(std::string_view objid);
  /// Throws TrackerError "That object id is already being tracked".
  void add(std::string_view objid, const std::string& state, const Json& data = nullptr);
  /// Touches the object; on a new state also stores the state, the change
  /// time and (when given) the data. True when the state changed.
  bool update(std::string_view objid, const std::string& state,
              const std::optional<Json>& data = std::nullopt);
  void remove(std::string_view objid);

 private:
  TrackedObject load(std::string_view objid);

  std::unique_ptr<Store> own_backend_;
  Store* backend_;
  std::shared_ptr<const Clock> clock_;
};
