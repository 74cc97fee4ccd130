// What one evaluation of a series makes of its object's state record when
// the rule's decision depends on that record: with clear thresholds in force,
// the state depends on the one the object was in. The workers decide so
// inside the state tracker's batch (a StateTracker::Decider), on the record
// the batch read; the dry run decides alike on the record it read. Pure
// functions, safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/evaluation.h"
#include "tracker/statetracker.h"

namespace talmer {

/// What an evaluation decided for its object beyond the tracker's decision.
struct AlertVerdict {
  int rc = 0;  ///< the state recorded
};

/// The rc of a state name (0 normal, 1 warning, 2 critical); nullopt for any
/// other text.
std::optional<int> rc_of_state(std::string_view state);

/// Decides the observation `o` of the prepared series `s` on the record
/// `read`, as StateTracker::decide does, with the state the series gives for
/// the one the record holds (SeriesEval::held). A new object, and one marked
/// silent, hold no state: they get the series' own. Sets `verdict`.
StateTracker::Decision decide_series(const SeriesEval& s, std::optional<TrackedObject> read,
                                     const StateTracker::Observation& o, double now,
                                     AlertVerdict& verdict);

}  // namespace talmer
