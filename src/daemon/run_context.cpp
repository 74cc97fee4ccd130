/*
 * Builds the context from its options, with defaults for what is absent, and accounts for alerts a
 * full queue pushes out. Both put methods hand the queue's drop count to one helper, which tells
 * the self meter and adds it to a tally under a lock. A rate-limited warning empties that tally.
 */
#include "daemon/run_context.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <random>

#include "daemon/self_metrics.h"

namespace talmer {

namespace {

std::string new_run_id() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

RunContext::RunContext() : RunContext(Options{}) {}

// Members are initialised in declared order, whatever this list says: clock and scale must stay
// declared above sweep_gate, which uses both.
RunContext::RunContext(Options opts)
    : work_threads(opts.work_threads.value_or(2)),
      logger(opts.logger ? opts.logger : spdlog::default_logger()),
      check_store(opts.check_store.value_or(StoreSettings{})),
      state_store(opts.state_store.value_or(StoreSettings{})),
      daemon_config(opts.daemon_config.value_or(Json())),
      clock(opts.clock ? opts.clock : std::make_shared<SystemClock>()),
      queue_wait(opts.queue_wait),
      scale(opts.scale),
      stop_drain_secs(opts.stop_drain_secs),
      outbox(std::move(opts.outbox)),
      run_id(new_run_id()),
      sweep_gate(clock, scale.sweep_interval) {}

// With the outbox on, what waits is bounded by its own bound: the sender takes
// every alert off the queue as it comes, even while the service is away.
std::size_t RunContext::alert_queue_bound() const {
  return outbox ? outbox->max : scale.alert_queue_max;
}

void RunContext::put_alert(ResultPair pair) {
  count_dropped_alerts(alert_queue.put(std::move(pair), alert_queue_bound()));
}

void RunContext::put_alerts(std::vector<ResultPair>& pairs) {
  count_dropped_alerts(alert_queue.put_many(pairs, alert_queue_bound()));
}

void RunContext::count_dropped_alerts(std::size_t dropped) {
  if (dropped == 0) return;
  if (self_meter) self_meter->alerts_lost(dropped);
  {
    // Released before report_dropped_alerts(), which takes the same non-recursive mutex.
    std::lock_guard lock(drop_mu_);
    drops_unreported_ += static_cast<long long>(dropped);
  }
  report_dropped_alerts();
}

void RunContext::report_dropped_alerts() {
  long long count = 0;
  {
    std::lock_guard lock(drop_mu_);
    if (drops_unreported_ == 0) return;
    double now = clock->now();
    // Too early: the tally waits for a later call. Five drops at second 0 are warned of at once;
    // three at second 10 wait until second 60.
    if (last_drop_warning_ && now - *last_drop_warning_ < ALERT_DROP_WARN_SECS) return;
    last_drop_warning_ = now;
    // Taken and zeroed under the lock, so two threads cannot report the same drops.
    count = std::exchange(drops_unreported_, 0);
  }
  logger->warn("{} alerts were dropped: the alert queue is full", count);
}

}  // namespace talmer
