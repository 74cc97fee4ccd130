/*
 * Moves check results and the daemon's own measurements from their queues into an InfluxDB client,
 * on one thread. metrics_thread() builds the client, and run_metrics_forwarder() repeats step()
 * until it returns false. A submission or idle flush that throws goes to back_off(), which stops
 * automatic flushes for METRICS_BACKOFF_SECS. Lines meanwhile gather in the client's bounded
 * buffer, and report_dropped() tells of those it lost.
 */
#include "talmerd/metrics_forwarder.h"

#include <spdlog/spdlog.h>
#include <cmath>

#include "talmerd/self_metrics.h"
#include "talmerd/thread_id.h"

namespace {

// What one pair becomes: the object's state at the time the forwarder takes it.
void submit_pair(InfluxdbClient& client, const ResultPair& pair, double now) {
  std::string rule = pair.item->name;
  constexpr std::string_view kListing = "metricquery:";
  // "metricquery:cpu_load" is tagged as "cpu_load"; a name without the prefix stays whole.
  if (rule.rfind(kListing, 0) == 0) rule.erase(0, kListing.size());
  Json tags = Json::object();
  tags["rule"] = rule;
  tags["host"] = pair.result.alert_hostname;
  tags["object"] = pair.result.alert_object;
  Json fields = Json::object();
  fields["rc"] = pair.result.rc;
  fields["message"] = pair.result.rc_text;
  // The timestamp is whole microseconds: 1.5 seconds becomes 1500000.
  client.submit_measurement("talmerd_check", fields, tags,
                            static_cast<std::int64_t>(std::floor(now * 1e6)));
}

}  // namespace

// at() throws when a setting is absent; metrics_thread() calls this inside its try, so that ends
// up as a failure to create the client.
Json metrics_client_options(const Json& daemon_config) {
  const Json& metrics = daemon_config.at("metrics");
  Json o = Json::object();
  o["hostname"] = metrics.at("host");
  o["port"] = metrics.at("port");
  o["dbname"] = metrics.at("dbname");
  o["uri"] = metrics.at("write_uri");
  return o;
}

MetricsForwarder::MetricsForwarder(Config& config, InfluxdbClient& client)
    : config_(config), client_(client) {}

// One pass takes the waiting self points, then at most one pair. When no pair comes within
// queue_wait the pass is idle, and a partly filled buffer is flushed then.
bool MetricsForwarder::step() {
  auto& log = *config_.logger;
  submit_self_points();
  auto pair = config_.metric_queue.take(config_.queue_wait);
  if (pair) {
    if (config_.exiting()) return false;
    consume(*pair);
    return true;
  }
  if (metrics_enabled_) {
    log.debug("Flushing Metrics");
    try {
      client_.flush_measurements();
    } catch (const std::exception& e) {
      back_off(e);
    }
    report_dropped(true);
  } else if (config_.clock->now() > metrics_retry_) {
    // This only ends the back-off; what was buffered goes out at the next idle pass or when the
    // buffer sets off a flush.
    enable(true);
  }
  if (config_.exiting()) {
    if (metrics_enabled_) last_flush();
    return false;
  }
  return true;
}

// Only the client's automatic flush is restored here: metrics_enabled_ stays false until an idle
// pass, and a flush that fails again starts a new back-off.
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
  report_dropped(false);
}

void MetricsForwarder::submit_self_points() {
  SelfMeter* meter = config_.self_meter.get();
  if (!meter) return;
  // A zero wait takes only what is already queued, so self points do not hold up the pairs.
  while (auto point = meter->points.take(std::chrono::milliseconds(0))) {
    if (!metrics_enabled_ && config_.clock->now() > metrics_retry_) client_.set_auto_flush(true);
    try {
      client_.submit_measurement("talmerd_self", point->fields, point->tags,
                                 static_cast<std::int64_t>(std::floor(point->time * 1e6)),
                                 IntegerFields::typed);
    } catch (const std::exception& e) {
      back_off(e);
    }
  }
}

void MetricsForwarder::back_off(const std::exception& e) {
  auto& log = *config_.logger;
  log.error("{}", e.what());
  enable(false);
  // Each failure counts the back-off anew from its own time.
  metrics_retry_ = config_.clock->now() + METRICS_BACKOFF_SECS;
  log.error("Metrics submission has been disabled for {} seconds",
            static_cast<int>(METRICS_BACKOFF_SECS));
}

void MetricsForwarder::enable(bool on) {
  metrics_enabled_ = on;
  // While backing off, submissions only fill the bounded buffer.
  client_.set_auto_flush(on);
}

// The client's count is a running total, so the meter and the log each keep a mark of what they
// were last told. The meter gets the difference at every call, the log less often: after a warning
// at second 100 with 50 dropped, a total of 80 at second 130 is held back while pairs stream, and
// a call at second 160 reports 30.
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

void MetricsForwarder::last_flush() {
  // Counted before the flush, so the message gives what was at stake whatever the flush does to
  // the buffer.
  std::size_t waiting = client_.buffered_lines();
  try {
    client_.flush_measurements();
  } catch (const std::exception& e) {
    config_.logger->error("The last flush of metrics failed, {} measurements lost: {}", waiting,
                          e.what());
  }
}

void run_metrics_forwarder(Config& config, InfluxdbClient& client) {
  MetricsForwarder forwarder(config, client);
  while (forwarder.step()) {
  }
}

void metrics_thread(Config& config) {
  config.logger->info("[tid={}] Metrics thread started", current_thread_id());
  std::unique_ptr<InfluxdbClient> client;
  try {
    client = std::make_unique<InfluxdbClient>(metrics_client_options(config.daemon_config));
  } catch (const std::exception& e) {
    config.logger->error("An error occurred while creating the metrics client");
    config.logger->error("The exception was related to {}", e.what());
    // Keep the queue drained so it cannot grow without bound.
    while (!config.exiting()) config.metric_queue.take(config.queue_wait);
    return;
  }
  run_metrics_forwarder(config, *client);
}
