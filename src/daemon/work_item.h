// What the scheduling loop queues for the workers: one rule to evaluate.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace talmer {

/// One rule to be evaluated once: its name as the check store lists it
/// ("metricquery:<rule>") and the rule record as read.
struct WorkItem {
  std::string name;
  Json config;
  std::uint64_t cycle = 0;  ///< the scheduling cycle that queued it
};

}  // namespace talmer
