// The alert sender: the one consumer of the alert queue. It turns every
// (work item, result) pair into a 408-byte event and sends it through the
// daemon's one event client to port 5011 of the alerting host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/run_context.h"
#include "event/quenvar.h"

namespace talmer {

/// The alerting service's port; the configuration cannot change it.
inline constexpr int ALERTING_PORT = 5011;
/// Shortest time between two attempts to build a client that failed to build.
inline constexpr double ALERT_CLIENT_RETRY_SECS = 30;

/// The event for one result: flags 1, the result's rc, host, object and text.
QuenvarEvent make_alert_event(const CheckResult& result);
inline QuenvarEvent make_alert_event(const ResultPair& pair) {
  return make_alert_event(pair.result);
}

/// The outbox entry of an alert decided now: its event's bytes, this run's
/// id and the time. Null for an event that cannot be made (a text that is
/// not UTF-8): the sender then treats the alert as without the outbox.
std::shared_ptr<OutboxEntry> make_outbox_entry(const RunContext& config, const WorkItem& item,
                                               const CheckResult& result);

/// Removes the outbox entries `ids` of alerts of rule `rule` whose records
/// were not written; a failure is logged (the warning pair), not thrown.
void take_back_alerts(RunContext& config, Outbox& outbox, const std::string& rule,
                      const std::vector<std::string>& ids);

/// The client options from the alerting section (port always 5011).
QuenvarClient::Options alert_client_options(const Json& daemon_config);

/// Sends every pair of the alert queue, in order, each event in a write of
/// its own or, with scale.alert_batch above 1, up to that many waiting events
/// in one write, until the drain of the stop
/// (RunContext::begin_drain), then what is left until the drain deadline; the
/// pairs that deadline cuts are counted in one warning. `make_client` builds
/// the event client; while it fails, pairs are dropped with a warning and the
/// build is tried again at most every 30 seconds.
void run_alert_sender(RunContext& config,
                      const std::function<std::unique_ptr<QuenvarClient>()>& make_client);

/// The body of the alert sender thread, in a process that ignores SIGPIPE.
void alert_thread(RunContext& config);

}  // namespace talmer
