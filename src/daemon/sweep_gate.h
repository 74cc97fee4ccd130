// Spaces the state sweeps of a process's workers: with an interval above 0,
// at most one sweep runs at a time and sweeps start at least that many
// seconds apart. Safe on any thread.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace talmer {

class SweepGate {
 public:
  SweepGate(std::shared_ptr<Clock> clock, double interval)
      : clock_(std::move(clock)), interval_(interval) {}

  /// Whether the calling worker sweeps now. Always true while the interval
  /// is 0; above it, true only when no sweep of the process runs and none
  /// started in the last interval, and then the caller must call end() when
  /// its sweep is done.
  bool begin() {
    if (!(interval_ > 0)) return true;
    if (running_.exchange(true)) return false;
    double now = clock_->now();
    if (now - last_start_.load() < interval_) {
      running_.store(false);
      return false;
    }
    last_start_.store(now);
    return true;
  }
  void end() { running_.store(false); }

 private:
  std::shared_ptr<Clock> clock_;
  double interval_;
  std::atomic<bool> running_{false};
  std::atomic<double> last_start_{-std::numeric_limits<double>::infinity()};
};

}  // namespace talmer
