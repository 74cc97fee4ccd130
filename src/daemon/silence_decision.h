// What the alert silences make of one evaluation's alert: while a silence
// holds the object, the alert decided is kept quiet and the record keeps the
// last state sent (`sent`); at the first evaluation after every silence that
// held it has ended, the object's state is alerted at once if it differs from
// that one, and the alert rule applies again after that. The workers decide
// so inside the state tracker's batch, on the record it read; the dry run
// decides alike. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/alert_decision.h"
#include "rule/evaluation.h"
#include "rule/silences.h"
#include "tracker/statetracker.h"

namespace talmer {

/// decide_series, then the silences of `silences` for the object of `s`
/// evaluated for the rule listed as `rule` at `now`. An object was held at its
/// last evaluation when a silence of the list held it at the record's
/// last_touched, or, for a rule that does not watch for flapping (whose
/// records keep `sent` only while silenced), when the record keeps `sent`.
/// A new object held by a silence counts its first state as sent; a state
/// whose alert is still `pending` when a silence takes it counts as not sent.
/// A state alerted at the release is no longer pending.
StateTracker::Decision decide_with_silences(const SilenceList& silences, std::string_view rule,
                                            const SeriesEval& s, const RuleQuiet& quiet,
                                            std::optional<TrackedObject> read,
                                            const StateTracker::Observation& o, double now,
                                            AlertVerdict& verdict);

}  // namespace talmer
