// What a worker hands to the alert sender and the metrics forwarder: the
// rule's outcome for one object (rule/check_result.h) with the work item it
// came from and, with the outbox on, the alert's entry there.
#pragma once

#include <memory>

#include "daemon/work_item.h"
#include "rule/check_result.h"

namespace talmer {

struct OutboxEntry;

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
