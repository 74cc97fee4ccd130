// The metrics forwarder: the one consumer of the metric queue. Every pair
// becomes one `talmerd_check` measurement (and every point of the self meter
// one `talmerd_self` measurement) in its InfluxDB write client, whose
// buffer it flushes whenever the queue stays empty for a whole wait. After a
// failed flush it backs off for five minutes; a batch InfluxDB refuses as
// written (400) is reported and dropped, with no back-off. At the stop, once
// every worker has ended, it writes what is left until the drain deadline: a
// write that fails is tried again after growing pauses, and each distinct
// failure is logged once.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "daemon/run_context.h"
#include "influx/influxclient.h"

namespace talmer {

/// Seconds for which flushing stays off after a failed flush.
inline constexpr double METRICS_BACKOFF_SECS = 300;
/// Seconds between the first two failed flushes while the stop drains the
/// results; each later pause is twice the one before, for as long as the
/// next try still falls before the drain deadline.
inline constexpr double DRAIN_RETRY_PAUSE_SECS = 0.5;

/// The forwarder's state over its own write client. One thread only.
class MetricsForwarder {
 public:
  MetricsForwarder(RunContext& config, InfluxdbClient& client);
  /// One pass: one wait on the metric queue and what follows it. False once
  /// the stop's drain (RunContext::begin_drain) has been done.
  bool step();
  bool metrics_enabled() const { return metrics_enabled_; }

  /// Waits `seconds` between two failed flushes of the drain: a sleep by
  /// default. Tests move their clock instead.
  std::function<void(double seconds)> drain_pause;

 private:
  /// How the drain tries a failing write again.
  struct DrainRetry {
    double pause = DRAIN_RETRY_PAUSE_SECS;  ///< before the next try
    std::set<std::string> logged;           ///< the failures said so far
  };

  void consume(const ResultPair& pair);
  void submit_self_points(Placement placement);
  void back_off(const std::exception& e);
  void enable(bool on);
  void report_refusals();
  void report_dropped(bool idle);
  /// Flushes until the buffer is empty, or until the next try after a
  /// failure would fall past the drain deadline.
  bool flush_in_drain(DrainRetry& retry);
  void drain();

  RunContext& config_;
  InfluxdbClient& client_;
  bool metrics_enabled_ = true;
  double metrics_retry_ = 0;
  std::uint64_t reported_dropped_ = 0;
  std::uint64_t metered_dropped_ = 0;  ///< dropped lines told to the self meter
  double last_drop_report_ = 0;
};

/// The forwarder's loop over its own write client; returns after the drain.
void run_metrics_forwarder(RunContext& config, InfluxdbClient& client);

/// The body of the metrics forwarder thread.
void metrics_thread(RunContext& config);

}  // namespace talmer
