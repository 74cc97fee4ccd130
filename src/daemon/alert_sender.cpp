#include "daemon/alert_sender.h"

#include <spdlog/spdlog.h>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/outbox_sender.h"
#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "log/log.h"
#include "log/thread_id.h"

namespace talmer {

QuenvarEvent make_alert_event(const CheckResult& result) {
  QuenvarEvent::Options o;
  o.flags = 1;
  o.rc = result.rc;
  o.hostname = result.alert_hostname;
  o.object = result.alert_object;
  o.data = result.rc_text;
  return QuenvarEvent(o);
}

std::shared_ptr<OutboxEntry> make_outbox_entry(const RunContext& config, const WorkItem& item,
                                               const CheckResult& result) {
  auto e = std::make_shared<OutboxEntry>();
  try {
    const auto packet = make_alert_event(result).serialize();
    e->packet.assign(reinterpret_cast<const char*>(packet.data()), packet.size());
  } catch (const std::exception&) {
    return nullptr;
  }
  e->run = config.run_id;
  e->at = config.clock->now();
  e->rule = item.name;
  return e;
}

void take_back_alerts(RunContext& config, Outbox& outbox, const std::string& rule,
                      const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  try {
    outbox.remove(config.outbox->key, ids);
  } catch (const std::exception& e) {
    warn_pair(
        *config.logger,
        fmt::format("An error occurred while taking {} alerts of rule {} back from the outbox",
                    ids.size(), rule),
        e.what());
  }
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

  // Pairs as the alert rule decided them, oldest first: sent in as few
  // writes as their order allows, or counted as lost (or, when the drain's
  // deadline cut them, as not sent at the stop).
  void send(const std::vector<ResultPair>& pairs) {
    auto& log = *config_.logger;
    // Building connects at once, which the drain's deadline could not cut.
    if (!client_ && !config_.draining() &&
        (!attempted_ || config_.clock->now() - last_attempt_ >= ALERT_CLIENT_RETRY_SECS)) {
      try_build();
    }
    std::size_t first = 0;  // of the pairs whose packets wait in packets_
    packets_.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const ResultPair& pair = pairs[i];
      const CheckResult& r = pair.result;
      log.debug("Sending alert: {} rc={} ({})", pair.item->name, r.rc, r.rc_text);
      if (!client_) {
        log.warn("Dropped the alert of rule {} for {}:{}: no alerting client", pair.item->name,
                 r.alert_hostname, r.alert_object);
        lost(1);
        continue;
      }
      const QuenvarEvent event = make_alert_event(pair);
      try {
        const auto packet = event.serialize();
        if (packets_.empty()) first = i;
        packets_.append(reinterpret_cast<const char*>(packet.data()), packet.size());
      } catch (const std::exception&) {
        // An event that cannot be encoded takes the client's own path for
        // it, after the events before it.
        write(pairs, first, i);
        write_one(pair, event);
      }
    }
    write(pairs, first, pairs.size());
  }

  // At the stop, once no worker is left: every pair still queued goes out
  // until the drain deadline; what the deadline cuts is counted.
  void drain() {
    std::size_t never_tried = 0;
    for (;;) {
      auto pairs =
          config_.alert_queue.take_many(std::chrono::milliseconds(0), config_.scale.alert_batch);
      if (pairs.empty()) break;
      if (config_.drain_expired()) {
        never_tried += pairs.size();
      } else {
        send(pairs);  // a send the deadline cuts counts itself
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
  // Writes the packets waiting in packets_, those of the pairs first..end
  // that were built.
  void write(const std::vector<ResultPair>& pairs, std::size_t first, std::size_t end) {
    if (packets_.empty()) return;
    const std::size_t events = packets_.size() / QUENVAR_EVENT_PACKET_SIZE;
    bool sent = false;
    try {
      sent = client_->send_packets(packets_);
    } catch (const std::exception& e) {
      for (std::size_t i = first; i < end; ++i) warn_send_error(pairs[i], e);
    }
    packets_.clear();
    if (!sent) not_sent(events);
  }

  void write_one(const ResultPair& pair, const QuenvarEvent& event) {
    bool sent = false;
    try {
      sent = client_->send_event(event);
    } catch (const std::exception& e) {
      warn_send_error(pair, e);
    }
    if (!sent) not_sent(1);
  }

  void warn_send_error(const ResultPair& pair, const std::exception& e) {
    warn_pair(*config_.logger,
              fmt::format("An error occurred while sending the alert of rule {} for {}:{}",
                          pair.item->name, pair.result.alert_hostname, pair.result.alert_object),
              e.what());
  }

  void not_sent(std::size_t events) {
    if (config_.drain_expired()) {
      cut_ += events;
    } else {
      lost(events);
    }
  }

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
  std::string packets_;  ///< the packets of one write
};

}  // namespace

void run_alert_sender(RunContext& config,
                      const std::function<std::unique_ptr<QuenvarClient>()>& make_client) {
  if (config.outbox) {
    run_outbox_sender(config, make_client);
    return;
  }
  AlertSender sender(config, make_client);
  // The exit bit alone does not end the sender: the workers still running
  // have recorded the alerts they are about to queue.
  while (!config.draining()) {
    auto pairs = config.alert_queue.take_many(config.queue_wait, config.scale.alert_batch);
    config.report_dropped_alerts();
    if (!pairs.empty()) sender.send(pairs);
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
