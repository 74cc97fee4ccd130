// The links a configuration names, each tried once as the daemon would use
// it, for `talmer-rules ping`: the stores (connect, authenticate, select the
// db, PING), the cluster's member index, InfluxDB's query and write links and
// the alerting service's TLS handshake. A problem is told as what to fix.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace talmer {

/// What one link's check found.
struct LinkReport {
  std::string name;  ///< check_store, state_store, cluster, influxdb, metrics, alerting
  bool ok = false;
  std::chrono::milliseconds took{0};
  std::string problem;  ///< what failed and what to look at; empty when ok

  /// "NAME: ok (N ms)" or "NAME: problem: TEXT".
  std::string line() const;
};

/// How long the alerting service is given to refuse the client certificate
/// after the handshake: under TLS 1.3 a server does so only once the client
/// has finished its side.
inline constexpr std::chrono::milliseconds ALERTING_REFUSAL_WAIT{1000};

/// Checks every link of `config` (a validated configuration), in the order
/// above; the cluster only when the section is given. Sends no alert and
/// writes nothing but an empty write to the metrics link.
std::vector<LinkReport> check_links(const Json& config);

}  // namespace talmer
