// What an evaluation decides for one object, as the workers hand it to the
// alert sender and the metrics forwarder and as the state store keeps it.
#pragma once

#include <string>

#include "base/json.h"

namespace talmer {

/// The states and their result codes.
inline constexpr const char* STATE_NAMES[] = {"normal", "warning", "critical"};

/// The outcome for one object in one evaluation.
struct CheckResult {
  std::string alert_hostname;
  std::string alert_object;
  int rc = 0;  ///< 0 normal, 1 warning, 2 critical
  std::string rc_text;

  Json to_json() const;
  /// Throws RecordError unless the texts are texts and rc is 0, 1 or 2.
  static CheckResult from_json(const Json& j);
  bool operator==(const CheckResult&) const = default;
};

}  // namespace talmer
