#include "daemon/metrics_forwarder.h"

#include <spdlog/spdlog.h>
#include <cmath>
#include <thread>

#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "log/log.h"
#include "log/thread_id.h"
#include "rule/check_store_keys.h"

namespace talmer {

namespace {

// Pairs one step takes from the queue at most.
constexpr std::size_t TAKE_MAX = 500;

// What one pair becomes: the object's state at the time the forwarder takes it.
void submit_pair(InfluxdbClient& client, const ResultPair& pair, double now) {
  const LineTag tags[] = {
      {"rule", rule_short_name(pair.item->name)},
      {"host", pair.result.alert_hostname},
      {"object", pair.result.alert_object},
  };
  const LineField fields[] = {
      {"rc", std::int64_t{pair.result.rc}},
      {"message", pair.result.rc_text},
  };
  client.submit_point("talmerd_check", tags, fields,
                      static_cast<std::int64_t>(std::floor(now * 1e6)));
}

}  // namespace

MetricsForwarder::MetricsForwarder(RunContext& config, InfluxdbClient& client)
    : drain_pause([](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      }),
      config_(config),
      client_(client) {}

bool MetricsForwarder::step() {
  auto& log = *config_.logger;
  // The exit bit alone does not end the forwarder: the workers still running
  // queue the results of what they have recorded.
  if (config_.draining()) {
    drain();
    return false;
  }
  submit_self_points(Placement::back);
  // Taken in a batch, so that a busy queue costs one lock per batch, not per
  // pair. consume() keeps a failed submission to itself, so every pair taken
  // is buffered (a stop that begins meanwhile drains them with the rest).
  std::vector<ResultPair> pairs = config_.metric_queue.take_many(config_.queue_wait, TAKE_MAX);
  if (!pairs.empty()) {
    for (const ResultPair& pair : pairs) consume(pair);
    return true;
  }
  if (metrics_enabled_) {
    log.debug("Flushing Metrics");
    try {
      client_.flush_measurements();
    } catch (const std::exception& e) {
      back_off(e);
    }
    report_refusals();
    report_dropped(true);
  } else if (config_.clock->now() > metrics_retry_) {
    enable(true);
  }
  return true;
}

void MetricsForwarder::consume(const ResultPair& pair) {
  // Under a steady stream of pairs no idle pass comes to end the back-off:
  // once it has run out, a full buffer may set off its flush again.
  if (!metrics_enabled_ && config_.clock->now() > metrics_retry_) client_.set_auto_flush(true);
  try {
    submit_pair(client_, pair, config_.clock->now());
  } catch (const std::exception& e) {
    // The flush that INFLUXDBCLIENT_FLUSH_LEN waiting lines set off failed.
    back_off(e);
  }
  report_refusals();
  report_dropped(false);
}

void MetricsForwarder::submit_self_points(Placement placement) {
  SelfMeter* meter = config_.self_meter.get();
  if (!meter) return;
  while (auto point = meter->points.take(std::chrono::milliseconds(0))) {
    if (!metrics_enabled_ && config_.clock->now() > metrics_retry_) client_.set_auto_flush(true);
    try {
      client_.submit_measurement("talmerd_self", point->fields, point->tags,
                                 static_cast<std::int64_t>(std::floor(point->time * 1e6)),
                                 IntegerFields::typed, placement);
    } catch (const std::exception& e) {
      back_off(e);
    }
  }
}

void MetricsForwarder::back_off(const std::exception& e) {
  // Broken off by the drain deadline: the stop counts what is left.
  if (dynamic_cast<const InfluxAbortedError*>(&e)) return;
  auto& log = *config_.logger;
  log.error("{}", e.what());
  enable(false);
  metrics_retry_ = config_.clock->now() + METRICS_BACKOFF_SECS;
  log.error("Metrics submission has been disabled for {} seconds",
            static_cast<int>(METRICS_BACKOFF_SECS));
}

void MetricsForwarder::enable(bool on) {
  metrics_enabled_ = on;
  // While backing off, submissions only fill the bounded buffer.
  client_.set_auto_flush(on);
}

void MetricsForwarder::report_refusals() {
  for (const WriteRefusal& r : client_.take_refusals()) {
    config_.logger->warn("InfluxDB refused {} result lines: {}", r.lines, r.reason);
    if (config_.self_meter) config_.self_meter->metrics_dropped(r.lines);
  }
}

void MetricsForwarder::report_dropped(bool idle) {
  std::uint64_t dropped = client_.dropped_lines();
  if (config_.self_meter && dropped > metered_dropped_) {
    config_.self_meter->metrics_dropped(dropped - metered_dropped_);
    metered_dropped_ = dropped;
  }
  double now = config_.clock->now();
  // While pairs stream in, say it at most once a minute.
  if (dropped != reported_dropped_ && (idle || now - last_drop_report_ >= 60)) {
    last_drop_report_ = now;
    config_.logger->warn("{} measurements were dropped from the metrics buffer",
                         dropped - reported_dropped_);
    reported_dropped_ = dropped;
  }
}

bool MetricsForwarder::flush_in_drain(DrainRetry& retry) {
  while (client_.buffered_lines() > 0 && !config_.drain_expired()) {
    try {
      client_.flush_measurements();
    } catch (const InfluxAbortedError&) {
      break;
    } catch (const std::exception& e) {
      // The write endpoint may be restarting: try again, less and less often,
      // while the deadline allows, without repeating what the log says.
      if (retry.logged.insert(e.what()).second) config_.logger->error("{}", e.what());
      if (config_.clock->now() + retry.pause >= config_.drain_deadline()) break;
      drain_pause(retry.pause);
      retry.pause *= 2;
    }
    report_refusals();
  }
  return client_.buffered_lines() == 0;
}

void MetricsForwarder::drain() {
  // The back-off does not hold at the stop: this is the last chance.
  client_.set_auto_flush(false);
  // The run's last point of the daemon's own figures goes out first.
  submit_self_points(Placement::front);
  DrainRetry retry;
  for (;;) {
    while (client_.buffered_lines() < INFLUXDBCLIENT_REQUEST_LINES_MAX) {
      auto pair = config_.metric_queue.take(std::chrono::milliseconds(0));
      if (!pair) break;
      submit_pair(client_, *pair, config_.clock->now());
    }
    if (client_.buffered_lines() == 0 || !flush_in_drain(retry)) break;
  }
  std::size_t unwritten = client_.buffered_lines();
  while (config_.metric_queue.take(std::chrono::milliseconds(0))) ++unwritten;
  report_refusals();
  report_dropped(true);
  if (unwritten > 0) {
    if (config_.self_meter) config_.self_meter->metrics_dropped(unwritten);
    config_.logger->warn("{} results were not written at the stop", unwritten);
  }
}

void run_metrics_forwarder(RunContext& config, InfluxdbClient& client) {
  MetricsForwarder forwarder(config, client);
  while (forwarder.step()) {
  }
}

void metrics_thread(RunContext& config) {
  config.logger->info("[tid={}] Metrics thread started", current_thread_id());
  std::unique_ptr<InfluxdbClient> client;
  try {
    client = std::make_unique<InfluxdbClient>(metrics_client_options(config.daemon_config));
  } catch (const std::exception& e) {
    report_pair(*config.logger, spdlog::level::err,
                "An error occurred while creating the metrics client", e.what());
    // Keep the queue drained so it cannot grow without bound.
    while (!config.draining()) config.metric_queue.take(config.queue_wait);
    std::size_t unwritten = 0;
    while (config.metric_queue.take(std::chrono::milliseconds(0))) ++unwritten;
    if (unwritten > 0) config.logger->warn("{} results were not written at the stop", unwritten);
    return;
  }
  client->set_abort_check([&config] { return config.drain_expired(); });
  run_metrics_forwarder(config, *client);
}

}  // namespace talmer
