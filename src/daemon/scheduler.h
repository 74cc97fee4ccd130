// The scheduling loop of the main thread: every 60 seconds it lists the rules
// in the check store and queues every enabled one for the workers. It never
// evaluates a rule itself and never waits for the workers.
#pragma once

#include <cstddef>

#include "base/json.h"
#include "base/stop_signal.h"
#include "daemon/run_context.h"
#include "store/store.h"

namespace talmer {

/// Seconds from the start of one cycle to the start of the next.
inline constexpr double CHECK_INTERVAL_DEFAULT = 60;
/// The shortest pause between two cycles, in seconds.
inline constexpr double CHECK_PAUSE_MIN = 1;

/// Rules are read from the check store this many at a time.
inline constexpr std::size_t RULE_READ_BATCH = 500;

/// A rule is queued when `enabled` is absent, true, or the number 1 (1 or 1.0).
bool rule_enabled(const Json& rule);

/// The pause after a cycle that took `elapsed` seconds.
double pause_after(double elapsed, double period = CHECK_INTERVAL_DEFAULT);

/// Lists the alert silences of the check store into config.silences (the
/// last list stays when the listing fails, after the warning pair); a
/// silence record that cannot be read gives the warning pair at most once
/// every SILENCE_WARN_SECS, and holds nothing.
void list_silences(RunContext& config, Store& check_store);

/// One cycle: lists the rules, then the silences (with a membership, keeps those this daemon
/// owns among the live members, and logs the members when they changed), reads them RULE_READ_BATCH
/// at a time and queues the enabled ones (with scale.skip_waiting_rules, only those whose earlier
/// item no longer waits). Logs failures as warnings and never throws. Stops early on an interrupt,
/// between batches. Returns the number of work items queued.
std::size_t run_cycle(RunContext& config, Store& check_store, StopSignal& stop);

/// Runs cycles until an interrupt; the first cycle starts at once.
void scheduling_loop(RunContext& config, Store& check_store, StopSignal& stop,
                     double period = CHECK_INTERVAL_DEFAULT);

}  // namespace talmer
