// The tuning section's switches for large fleets.
#pragma once

#include <cstddef>

namespace talmer {

/// Opt-in behaviours for large fleets, from the tuning section. The defaults
/// keep the daemon's behaviour as it is without them.
struct ScaleTuning {
  /// Above 0: a worker sweeps after an item only when no sweep of the process
  /// has started in this many seconds, one sweep at a time. 0: after every item.
  double sweep_interval = 0;
  /// A rule whose item from an earlier cycle still waits is not queued again.
  bool skip_waiting_rules = false;
  /// Above 0: the most alerts the alert queue holds; the oldest are dropped.
  std::size_t alert_queue_max = 0;
  /// The most waiting alert events the sender writes at once, 1 to
  /// QUENVAR_WRITE_BATCH: 1, each event in a write of its own.
  std::size_t alert_batch = 1;
};

}  // namespace talmer
