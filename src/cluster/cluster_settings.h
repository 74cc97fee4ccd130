// The cluster section of the configuration: what a daemon needs to share the
// rules with others.
#pragma once

#include <string>

namespace talmer {

/// The cluster section: this daemon is one of several that share the rules.
struct ClusterSettings {
  std::string name;  ///< this daemon's member name: not empty, no ':'
  std::string prefix =
      "talmerd_members";    ///< of the membership records, on the state store's server
  int heartbeat_secs = 10;  ///< between two writes of this daemon's record
  int expire_secs = 30;     ///< the record's expiry; above twice heartbeat_secs
};

}  // namespace talmer
