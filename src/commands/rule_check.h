// The rule checks of talmer-rules (its `check` and `list` commands): the rule
// and override records of a check store judged as the workers will use them.
// The dry run of a rule is in dry_run.h, the command line in
// tools/talmer_rules.cpp.
//
// The checks run the evaluation's own steps and readers (rule/evaluation.h)
// on each record with sample values, so that they judge a record as a worker
// will. Everything runs on the calling thread; nothing here logs. A store
// that fails throws StoreUnusable (store_unusable.h).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/store.h"

namespace talmer {

/// One line of a check: a problem makes the worker fail on the record; a
/// note is valid but likely a mistake.
struct Finding {
  enum Kind { problem, note };
  Kind kind = problem;
  std::string text;
};

/// The findings for one rule record, problems first in the order the keys
/// are described, then the notes. Empty for a good rule.
std::vector<Finding> check_rule(const Json& rule);

/// A rule record with its name.
struct NamedRule {
  std::string name;
  Json rule;
};

/// The findings for one override record, given the rules that name its host
/// (none: it gets a note): it must hold the threshold pair of each of their
/// directions, and their messages must take its values. A record that does
/// not count as an override has no problem.
std::vector<Finding> check_override(const Json& record, const std::vector<NamedRule>& rules);

/// The rule name the check store lists ("cpu_load" for
/// "metricquery:cpu_load"), and back.
std::string rule_display_name(const std::string& store_name);
std::string rule_store_name(const std::string& display_name);

/// `check` of the program: the named rules (every rule, and every override,
/// when `names` is empty), one line per finding, rules in name order.
/// Returns 0 without a problem, 1 with one. Throws for a store that fails.
int check_command(Store& check_store, const std::vector<std::string>& names, std::ostream& out);

/// `list` of the program: "NAME enabled|disabled ok|PROBLEM" per rule.
/// Returns 0. Throws for a store that fails.
int list_command(Store& check_store, std::ostream& out);

}  // namespace talmer
