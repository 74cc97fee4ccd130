// What the scheduling loop queues for the workers: one rule to evaluate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"

namespace talmer {

class SilenceList;

/// One rule to be evaluated once: its name as the check store lists it
/// ("metricquery:<rule>") and the rule record as read.
struct WorkItem {
  std::string name;
  Json config;
  std::uint64_t cycle = 0;  ///< the scheduling cycle that queued it
  /// The alert silences the cycle listed, shared by its items (silences.h);
  /// null for none.
  std::shared_ptr<const SilenceList> silences = nullptr;
};

}  // namespace talmer
