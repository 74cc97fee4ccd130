#include "daemon/nodata_watch.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <unordered_set>

#include "base/errors.h"
#include "base/slices.h"
#include "daemon/log.h"
#include "daemon/state_sweep.h"

namespace talmer {

NodataWatch::NodataWatch(RunContext& config, Store& state_store, StateTracker& tracker)
    : config_(config), state_store_(state_store), tracker_(tracker) {}

void NodataWatch::touched(const std::string& rule, const std::string& objid, double time) {
  watched_[rule][objid] = {time, false};
}

bool NodataWatch::read_heads(StateTracker& tracker, std::vector<std::string>& objids,
                             const HeadVisit& visit) {
  return for_each_slice(objids, SWEEP_READ_BATCH, [&](std::vector<std::string>& slice) {
    std::vector<StateTracker::Touched> heads = tracker.last_touched_durations(slice);
    return visit(slice, heads);
  });
}

std::size_t NodataWatch::check(const std::shared_ptr<const WorkItem>& item,
                               const NodataRule& nodata, const std::vector<std::string>& present) {
  double alert_duration = 0;
  try {
    const Json& rule = item->config;
    alert_duration = read_number(rule.value("alert_duration_secs", Json()), "alert_duration_secs");
  } catch (const std::exception& e) {
    warn_pair(
        *config_.logger,
        fmt::format("An error occurred while looking for silent objects of rule {}", item->name),
        e.what());
    return 0;
  }
  const double now = config_.clock->now();
  const double known_for = now - watched_listed_at_;
  if (known_for > nodata.secs && known_for >= NODATA_RELIST_SECS && !relist()) return 0;

  WatchedObjects& objects = watched_[item->name];
  std::vector<std::string> silent = due(objects, nodata, present, now);
  std::size_t alerts = 0;
  for_each_slice(silent, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
    return mark_slice(item, nodata, alert_duration, slice, objects, alerts);
  });
  return alerts;
}

// The objects of the rule the watch knows, not marked, silent for longer than
// the rule allows and not named by the answer, in object id order.
std::vector<std::string> NodataWatch::due(const WatchedObjects& objects, const NodataRule& nodata,
                                          const std::vector<std::string>& present,
                                          double now) const {
  std::unordered_set<std::string_view> named(present.begin(), present.end());
  std::vector<std::string> out;
  for (const auto& [objid, w] : objects) {
    if (!w.silent && now - w.touched > nodata.secs && !named.count(objid)) out.push_back(objid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Marks the silent objects of one slice with one batch read, logs and queues
// each one marked, and counts its alert in `alerts`. False, after the
// warning pair, when the look should end: the message could not be filled,
// or the connection was lost.
bool NodataWatch::mark_slice(const std::shared_ptr<const WorkItem>& item, const NodataRule& nodata,
                             double alert_duration, const std::vector<std::string>& slice,
                             WatchedObjects& objects, std::size_t& alerts) {
  auto& log = *config_.logger;
  std::unordered_map<std::string, CheckResult> results;
  auto mark = [&](const std::string& objid, TrackedObject& record, double silent_secs) {
    CheckResult r =
        silent_result(item->config, item->name, nodata, objid, record.data, silent_secs);
    record.state = STATE_NAMES[r.rc];
    record.last_change = config_.clock->now();
    record.data = r.to_json();
    record.nodata = true;
    results[objid] = std::move(r);
    if (before_mark) before_mark(objid);
  };
  std::vector<StateTracker::Silence> marks;
  try {
    marks = tracker_.mark_silent(slice, item->name, nodata.secs, mark);
  } catch (const std::exception& e) {  // the message could not be filled after all
    warn_pair(
        log,
        fmt::format("An error occurred while looking for silent objects of rule {}", item->name),
        e.what());
    return false;
  }
  for (std::size_t i = 0; i < slice.size(); ++i) {
    const std::string& objid = slice[i];
    const StateTracker::Silence& m = marks[i];
    if (m.status == StateTracker::Silence::failed) {
      warn_pair(log, fmt::format("An error occurred while marking object {} silent", objid),
                m.error);
      if (m.connection_lost) return false;
      continue;
    }
    if (!m.record || m.record->rule != item->name) {
      objects.erase(objid);  // gone, or no longer this rule's
      continue;
    }
    objects[objid] = {m.record->last_touched, m.record->nodata};
    if (m.status != StateTracker::Silence::marked) continue;
    CheckResult& r = results[objid];
    log.info("{} sent no data for {} s: marked {}", objid, whole_seconds(m.silent_secs),
             STATE_NAMES[r.rc]);
    // Alerted like a first sighting.
    if (should_alert(0, alert_duration, r.rc, true, true)) {
      log.info("{} {} {} {}", "Alert: ", r.alert_hostname, r.alert_object, r.rc_text);
      config_.put_alert(ResultPair{item, r});
      ++alerts;
    }
    config_.metric_queue.put(ResultPair{item, std::move(r)});
  }
  return true;
}

// Reads the head of every tracked object's record, to learn the objects of
// each rule that watches for silence. False, after the warning pair, when the
// store failed.
bool NodataWatch::relist() {
  const double listed_at = config_.clock->now();
  // Rebuilt in place, so that two copies never take memory at once; until it
  // is complete, no rule may rely on it.
  watched_.clear();
  watched_listed_at_ = -std::numeric_limits<double>::infinity();
  try {
    std::vector<std::string> objids = state_store_.keys();
    read_heads(tracker_, objids,
               [&](std::vector<std::string>& slice, std::vector<StateTracker::Touched>& heads) {
                 const double now = config_.clock->now();
                 for (std::size_t i = 0; i < slice.size(); ++i) {
                   StateTracker::Touched& t = heads[i];
                   if (t.status == StateTracker::Touched::failed) throw Error(t.error);
                   if (t.status != StateTracker::Touched::ok || !t.rule) continue;
                   watched_[*t.rule][std::move(slice[i])] = {now - t.seconds, t.nodata};
                 }
                 return true;
               });
  } catch (const std::exception& e) {
    warn_pair(*config_.logger, "An error occurred while listing the tracked objects", e.what());
    return false;
  }
  watched_listed_at_ = listed_at;
  return true;
}

}  // namespace talmer
