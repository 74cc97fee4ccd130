// What one evaluation of a series makes of its object's state record: the
// record says whether the alert of a warning or critical state is still due
// (`pending`), so that a state whose alert window passed without an
// evaluation is alerted late rather than never; with clear thresholds in
// force the state depends on the one the object was in, and a rule that
// watches for flapping keeps the object's recent states, whether it flaps
// and the last state sent in the record, and decides its alert by them. The workers
// decide so inside the state tracker's batch (a StateTracker::Decider), on
// the record the batch read; the dry run decides alike on the record it read.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rule/alert_rule.h"
#include "rule/evaluation.h"
#include "tracker/statetracker.h"

namespace talmer {

/// What an evaluation decided for its object beyond the tracker's decision.
struct AlertVerdict {
  int rc = 0;          ///< the state recorded
  bool alert = false;  ///< an alert is queued
  enum class Flap { steady, started, stopped };
  Flap flap = Flap::steady;  ///< the object started or stopped flapping now
  /// The percent state change after this evaluation, for a rule that
  /// watches for flapping once the history is long enough.
  std::optional<double> percent;
  bool flapping = false;   ///< the object flaps after this evaluation
  bool held_back = false;  ///< the alert rule would have alerted; flapping kept it quiet
  /// The id of the alert silence that holds the object now (silences.h).
  std::optional<std::string> silenced_by;
  bool silenced = false;  ///< an alert was decided; the silence kept it quiet
};

/// The rc of the last alert sent for the object of `record`: its `sent`, else
/// its data's rc; nullopt without either.
std::optional<int> last_sent_rc(const TrackedObject& record);

/// Decides the observation `o` of the prepared series `s` on the record
/// `read`, as StateTracker::decide does, with the state the series gives for
/// the one the record holds (SeriesEval::held; a new object, and one marked
/// silent, hold none), and, for a rule that watches for flapping, the
/// record's history, flapping mark and last state sent, and the alert they
/// decide. The alert rule is should_alert's, and alert_overdue's for a
/// record whose state is still `pending`; the record left is pending while a
/// warning or critical state waits for its first alert. Sets `verdict`.
StateTracker::Decision decide_series(const SeriesEval& s, const RuleQuiet& quiet,
                                     std::optional<TrackedObject> read,
                                     const StateTracker::Observation& o, double now,
                                     AlertVerdict& verdict);

}  // namespace talmer
