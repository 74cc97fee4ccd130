// What an evaluation decides for one object, as the workers hand it to the
// alert sender and the metrics forwarder and as the state store keeps it.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "daemon/work_item.h"

namespace talmer {

struct OutboxEntry;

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

/// What the workers hand to the alert sender and the metrics forwarder. The
/// work item is shared: no thread changes a record once it is queued.
struct ResultPair {
  std::shared_ptr<const WorkItem> item;
  CheckResult result;
  /// With the outbox on, the alert's entry in it: the event's bytes, made
  /// when the alert was decided. Null on the metric queue, and for an alert
  /// whose event could not be made.
  std::shared_ptr<const OutboxEntry> outbox = nullptr;
};

}  // namespace talmer
