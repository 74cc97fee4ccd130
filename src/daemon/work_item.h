// What the scheduling loop queues for the workers: one rule to evaluate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json.h"
#include "rule/rule.h"

namespace talmer {

class SilenceList;

/// One rule to be evaluated once: its name as the check store lists it
/// ("metricquery:<rule>") and the rule its record makes.
struct WorkItem {
  std::string name;
  std::shared_ptr<const Rule> rule;
  std::uint64_t cycle = 0;  ///< the scheduling cycle that queued it
  /// The alert silences the cycle listed, shared by its items (silences.h);
  /// null for none.
  std::shared_ptr<const SilenceList> silences = nullptr;
};

/// A work item for the rule record `record` listed as `name`, its rule made
/// here (the scheduling loop takes its rules from a RuleCache instead).
inline std::shared_ptr<const WorkItem> make_work_item(
    std::string name, const Json& record, std::uint64_t cycle = 0,
    std::shared_ptr<const SilenceList> silences = nullptr) {
  return std::make_shared<const WorkItem>(WorkItem{std::move(name),
                                                   std::make_shared<const Rule>(make_rule(record)),
                                                   cycle, std::move(silences)});
}

}  // namespace talmer
