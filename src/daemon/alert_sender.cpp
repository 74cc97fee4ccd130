#include "daemon/alert_sender.h"

#include <spdlog/spdlog.h>
#include <chrono>

#include "daemon/log.h"
#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "daemon/thread_id.h"

namespace talmer {

QuenvarEvent make_alert_event(const ResultPair& pair) {
  QuenvarEvent::Options o;
  o.flags = 1;
  o.rc = pair.result.rc;
  o.hostname = pair.result.alert_hostname;
  o.object = pair.result.alert_object;
  o.data = pair.result.rc_text;
  return QuenvarEvent(o);
}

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

namespace {

// The sender's state over its event client. One thread only.
class AlertSender {
 public:
  AlertSender(RunContext& config,
              const std::function<std::unique_ptr<QuenvarClient>()>& make_client)
      : config_(config), make_client_(make_client) {
    try_build();
  }

  // One pair, as the alert rule decided it: sent, or counted as lost (or, when
  // the drain's deadline cut it, as not sent at the stop).
  void send(const ResultPair& pair) {
    auto& log = *config_.logger;
    const std::string& name = pair.item->name;
    const CheckResult& r = pair.result;
    log.debug("Sending alert: {} rc={} ({})", name, r.rc, r.rc_text);
    // Building connects at once, which the drain's deadline could not cut.
    if (!client_ && !config_.draining() &&
        (!attempted_ || config_.clock->now() - last_attempt_ >= ALERT_CLIENT_RETRY_SECS)) {
      try_build();
    }
    if (!client_) {
      log.warn("Dropped the alert of rule {} for {}:{}: no alerting client", name, r.alert_hostname,
               r.alert_object);
      lost(1);
      return;
    }
    bool sent = false;
    try {
      sent = client_->send_event(make_alert_event(pair));
    } catch (const std::exception& e) {
      warn_pair(log,
                fmt::format("An error occurred while sending the alert of rule {} for {}:{}", name,
                            r.alert_hostname, r.alert_object),
                e.what());
    }
    if (sent) return;
    if (config_.drain_expired()) {
      ++cut_;
    } else {
      lost(1);
    }
  }

  // At the stop, once no worker is left: every pair still queued goes out
  // until the drain deadline; what the deadline cuts is counted.
  void drain() {
    std::size_t never_tried = 0;
    while (auto pair = config_.alert_queue.take(std::chrono::milliseconds(0))) {
      if (config_.drain_expired()) {
        ++never_tried;
      } else {
        send(*pair);  // a send the deadline cuts counts itself
      }
    }
    const std::size_t unsent = cut_ + never_tried;
    config_.report_dropped_alerts();
    if (unsent > 0) {
      lost(unsent);
      config_.logger->warn("{} alerts were not sent at the stop", unsent);
    }
  }

 private:
  void try_build() {
    attempted_ = true;
    last_attempt_ = config_.clock->now();
    try {
      client_ = make_client_();
      // A send in progress when the drain's time runs out is cut there.
      if (client_) client_->set_abort_check([this] { return config_.drain_expired(); });
    } catch (const std::exception& e) {
      warn_pair(*config_.logger, "An error occurred while creating the alerting client", e.what());
    }
  }

  void lost(std::size_t count) {
    if (config_.self_meter) config_.self_meter->alerts_lost(count);
  }

  RunContext& config_;
  const std::function<std::unique_ptr<QuenvarClient>()>& make_client_;
  std::unique_ptr<QuenvarClient> client_;
  double last_attempt_ = 0;
  bool attempted_ = false;
  std::size_t cut_ = 0;  ///< sends the drain's deadline cut
};

}  // namespace

void run_alert_sender(RunContext& config,
                      const std::function<std::unique_ptr<QuenvarClient>()>& make_client) {
  AlertSender sender(config, make_client);
  // The exit bit alone does not end the sender: the workers still running
  // have recorded the alerts they are about to queue.
  while (!config.draining()) {
    auto pair = config.alert_queue.take(config.queue_wait);
    config.report_dropped_alerts();
    if (pair) sender.send(*pair);
  }
  sender.drain();
}

void alert_thread(RunContext& config) {
  config.logger->info("[tid={}] Alert thread started", current_thread_id());
  run_alert_sender(config, [&config] {
    QuenvarClient::Options o = alert_client_options(config.daemon_config);
    return std::make_unique<QuenvarClient>(o);
  });
}

}  // namespace talmer
