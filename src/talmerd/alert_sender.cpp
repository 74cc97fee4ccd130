/*
 * Takes result pairs from the alert queue, turns each into an event and sends it through one
 * client. The client is built before the loop starts. If that fails, the loop keeps running
 * without one, dropping and counting alerts, and tries again when an alert arrives after the retry
 * interval.
 */
#include "talmerd/alert_sender.h"

#include <spdlog/spdlog.h>

#include "talmerd/self_metrics.h"
#include "talmerd/settings.h"
#include "talmerd/thread_id.h"

QuenvarEvent make_alert_event(const ResultPair& pair) {
  QuenvarEvent::Options o;
  o.flags = 1;
  o.rc = pair.result.rc;
  o.hostname = pair.result.alert_hostname;
  o.object = pair.result.alert_object;
  o.data = pair.result.rc_text;
  return QuenvarEvent(o);
}

// A missing or wrongly typed alerting key throws. In alert_thread this runs inside make_client, so
// try_build logs it and the thread lives on.
QuenvarClient::Options alert_client_options(const Json& daemon_config) {
  const Json& alerting = daemon_config.at("alerting");
  QuenvarClient::Options o;
  o.host = alerting.at("host").get<std::string>();
  o.port = ALERTING_PORT;
  o.cert = alerting.at("ssl_cert").get<std::string>();
  o.key = alerting.at("ssl_key").get<std::string>();
  o.timeout = tuning_time_limit(daemon_config, "alert_timeout", o.timeout);
  return o;
}

void run_alert_sender(Config& config,
                      const std::function<std::unique_ptr<QuenvarClient>()>& make_client) {
  auto& log = *config.logger;
  std::unique_ptr<QuenvarClient> client;
  double last_attempt = 0;
  bool attempted = false;
  auto try_build = [&] {
    // The time is noted before the build, so a failed attempt also starts the retry interval.
    attempted = true;
    last_attempt = config.clock->now();
    try {
      client = make_client();
    } catch (const std::exception& e) {
      log.warn("An error occurred while creating the alerting client");
      log.warn("The exception was related to {}", e.what());
    }
  };
  try_build();

  for (;;) {
    auto pair = config.alert_queue.take(config.queue_wait);
    if (config.exiting()) return;
    // Called on empty turns too, so a drop count held back by the warning interval still goes out
    // when no further alert comes.
    config.report_dropped_alerts();
    if (!pair) continue;
    const std::string& name = pair->item->name;
    const CheckResult& r = pair->result;
    log.debug("Sending alert: {} rc={} ({})", name, r.rc, r.rc_text);
    if (!client && (!attempted || config.clock->now() - last_attempt >= ALERT_CLIENT_RETRY_SECS)) {
      try_build();
    }
    if (!client) {
      log.warn("Dropped the alert of rule {} for {}:{}: no alerting client", name, r.alert_hostname,
               r.alert_object);
      if (config.self_meter) config.self_meter->alerts_lost(1);
      continue;
    }
    // Stays false both when send_event returns false and when it throws, so either way the alert
    // is counted as lost once. It is not queued again, and the client is kept.
    bool sent = false;
    try {
      sent = client->send_event(make_alert_event(*pair));
    } catch (const std::exception& e) {
      log.warn("An error occurred while sending the alert of rule {} for {}:{}", name,
               r.alert_hostname, r.alert_object);
      log.warn("The exception was related to {}", e.what());
    }
    if (!sent && config.self_meter) config.self_meter->alerts_lost(1);
  }
}

void alert_thread(Config& config) {
  config.logger->info("[tid={}] Alert thread started", current_thread_id());
  run_alert_sender(config, [&config] {
    return std::make_unique<QuenvarClient>(alert_client_options(config.daemon_config));
  });
}
