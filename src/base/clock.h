// The wall clock, behind a seam so that trackers, workers and the metrics
// forwarder can run in tests on a clock that only moves when told to.
#pragma once

#include <atomic>
#include <chrono>

namespace talmer {

/// Wall-clock seconds since the Unix epoch, with a fraction. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

/// A clock for tests: stands still until set or advanced.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double secs) { now_.store(now_.load() + secs); }

 private:
  std::atomic<double> now_;
};

}  // namespace talmer
