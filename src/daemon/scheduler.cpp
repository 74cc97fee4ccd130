#include "daemon/scheduler.h"

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <unordered_set>

#include "base/errors.h"
#include "base/slices.h"
#include "cluster/membership.h"
#include "daemon/self_metrics.h"
#include "daemon/silence_listing.h"
#include "log/log.h"
#include "rule/check_store_keys.h"
#include "rule/silences.h"

namespace talmer {

bool rule_enabled(const Json& rule) {
  auto it = rule.find("enabled");
  if (it == rule.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  if (it->is_number_float()) return it->get<double>() == 1.0;
  return false;
}

double pause_after(double elapsed, double period) {
  double pause = period - elapsed;
  return pause < CHECK_PAUSE_MIN ? CHECK_PAUSE_MIN : pause;
}

namespace {

// Names of the rules whose items wait in the work queue now.
std::unordered_set<std::string> waiting_rules(const RunContext& config) {
  std::unordered_set<std::string> names;
  config.work_queue.for_each([&](const auto& item) { names.insert(item->name); });
  return names;
}

// The listed rules this daemon owns among the live members. While the members
// cannot be listed, those of the last listing hold. None while another
// instance holds this daemon's name: that one evaluates them as the name.
std::vector<std::string> owned_rules(RunContext& config, std::vector<std::string> names) {
  Membership& membership = *config.membership;
  if (!membership.holds_name()) return {};
  std::vector<std::string> members;
  try {
    members = membership.live_members();
  } catch (const std::exception& e) {
    warn_pair(*config.logger, "An error occurred while listing the cluster members", e.what());
    members = membership.known_members();
  }
  const std::size_t listed = names.size();
  std::erase_if(names, [&](const std::string& rule) {
    return rule_owner(members, rule) != membership.name();
  });
  // Logged as the members or the share change, so that each daemon's last
  // such line tells its share.
  const bool members_changed = membership.members_changed(members);
  // Before any item of the new share is queued: the alert sender claims what
  // a lapsed member left before it sends what this share decides.
  if (members_changed) config.members_generation.fetch_add(1);
  if (membership.share_changed(names.size(), listed) || members_changed) {
    config.logger->info("Cluster members: {}; this daemon owns {} of {} rules",
                        fmt::join(members, ", "), names.size(), listed);
  }
  return names;
}

// What a cycle did with the rules it read.
struct CycleCounts {
  std::size_t queued = 0;
  std::size_t skipped = 0;  ///< enabled, but their earlier item still waits
};

// Queues a work item for each enabled rule of one batch read (`rules`, read
// for the names in `batch`), except those whose item still waits; warns of
// each one that cannot be read as a rule.
void queue_rules(RunContext& config, std::vector<std::string>& batch, std::vector<BatchRead>& rules,
                 const std::unordered_set<std::string>& waiting, std::uint64_t cycle,
                 CycleCounts& counts) {
  // Silences cost nothing when there are none: the items get no list.
  std::shared_ptr<const SilenceList> silences =
      config.silences && !config.silences->empty() ? config.silences : nullptr;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Json& rule = rules[i].value;
    if (rules[i].error) {
      warn_pair(*config.logger, "An error occurred while reading rule " + batch[i],
                *rules[i].error);
      continue;
    }
    if (rule.is_null()) continue;  // gone since the listing
    if (!rule.is_object()) {
      warn_pair(*config.logger, "An error occurred while reading rule " + batch[i],
                "the record is not a JSON object");
      continue;
    }
    if (!rule_enabled(rule)) continue;
    std::shared_ptr<const Rule> made = config.rules.get(batch[i], rule);
    if (waiting.count(batch[i])) {
      ++counts.skipped;
      continue;
    }
    config.work_queue.put(std::make_shared<const WorkItem>(
        WorkItem{std::move(batch[i]), std::move(made), cycle, silences}));
    ++counts.queued;
  }
}

}  // namespace

void list_silences(RunContext& config, Store& check_store) {
  auto& log = *config.logger;
  try {
    config.silences =
        read_silences(check_store, [&](const std::string& name, const std::string& why) {
          if (config.unreadable_silences.due(name, config.clock->now()))
            warn_pair(log, "An error occurred while reading silence " + name, why);
        });
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while listing the silences", e.what());
  }
}

std::size_t run_cycle(RunContext& config, Store& check_store, StopSignal& stop) {
  SelfMeter* meter = config.self_meter.get();
  const std::uint64_t cycle = meter ? meter->cycle_started() : 0;
  if (config.membership) config.membership->cycle_started(config.clock->now());
  std::vector<std::string> names;
  try {
    names = check_store.keys(std::string(RULE_LISTING));
  } catch (const std::exception& e) {
    warn_pair(*config.logger, "An error occurred while listing the rules", e.what());
    if (meter) meter->rules_queued(0, 0, 0);
    return 0;
  }
  // Once the rules are listed: a store that cannot list them warns once.
  list_silences(config, check_store);
  // Rules of other members are not read.
  if (config.membership) names = owned_rules(config, std::move(names));
  std::unordered_set<std::string> waiting;
  if (config.scale.skip_waiting_rules) waiting = waiting_rules(config);
  CycleCounts counts;
  const std::size_t listed = names.size();
  const bool read_all =
      for_each_slice(names, RULE_READ_BATCH, [&](std::vector<std::string>& batch) {
        if (stop.stop_requested()) return false;
        std::vector<BatchRead> rules;
        try {
          rules = check_store.get_many(batch);
        } catch (const std::exception& e) {
          // The store is gone: the other reads would only wait out their limits.
          warn_pair(*config.logger, "An error occurred while reading rule " + batch.front(),
                    e.what());
          return false;
        }
        if (stop.stop_requested()) return false;
        queue_rules(config, batch, rules, waiting, cycle, counts);
        return true;
      });
  // Only a whole listing tells which rules are gone.
  if (read_all) config.rules.end_listing();
  if (counts.skipped > 0) {
    config.logger->warn(
        "{} rules were not queued again: their items from an earlier cycle are still waiting",
        counts.skipped);
  }
  if (meter) meter->rules_queued(listed, counts.queued, counts.skipped);
  return counts.queued;
}

void scheduling_loop(RunContext& config, Store& check_store, StopSignal& stop, double period) {
  while (!stop.stop_requested()) {
    double start = config.clock->now();
    run_cycle(config, check_store, stop);
    if (stop.stop_requested()) break;
    double elapsed = config.clock->now() - start;
    double pause = pause_after(elapsed, period);
    if (period - elapsed < CHECK_PAUSE_MIN) {
      config.logger->warn("Main loop work took {:0.3f} seconds", elapsed);
    }
    if (stop.wait_for(pause)) break;
  }
}

}  // namespace talmer
