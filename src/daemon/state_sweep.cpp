#include "daemon/state_sweep.h"

#include <spdlog/spdlog.h>
#include <algorithm>

#include "base/errors.h"
#include "base/slices.h"
#include "daemon/evaluation.h"
#include "daemon/log.h"

namespace talmer {

StateSweep::StateSweep(RunContext& config, Store& state_store, StateTracker& tracker)
    : config_(config), state_store_(state_store), tracker_(tracker) {}

void StateSweep::touched(const std::string& objid, double time) {
  touch_times_[objid].time = time;
}

void StateSweep::sweep_when_let() {
  if (!config_.sweep_gate.begin()) return;
  struct EndSweep {
    SweepGate& gate;
    ~EndSweep() { gate.end(); }
  } end_sweep{config_.sweep_gate};
  sweep();
}

void StateSweep::sweep() {
  auto& log = *config_.logger;
  // Every object the last listing named has its touch time remembered, and
  // one added since was touched after that listing began: until one of these
  // times is an hour old, nothing can be due and there is nothing to list.
  const double listed_at = config_.clock->now();
  if (listed_at <= next_due_) return;
  std::vector<std::string> objids;
  try {
    objids = state_store_.keys();
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while listing the tracked objects", e.what());
    return;
  }
  const double now = config_.clock->now();
  std::vector<std::string> due = list_due(objids, now);
  // Read in slices, so that memory does not grow with the store.
  bool settled = true;  // every due object was removed or found not due
  if (!for_each_slice(due, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
        return expire_due(slice, now, settled);
      })) {
    return;  // the next sweep lists again
  }
  forget_old_skips();
  double earliest = listed_at;
  for (const auto& entry : touch_times_) earliest = std::min(earliest, entry.second.time);
  next_due_ = settled ? earliest + STATE_EXPIRE_SECS : -std::numeric_limits<double>::infinity();
}

// Starts a new sweep over the listed `objids`: the objects that may be due,
// and the remembered ones no longer listed forgotten. An object last seen
// touched at t cannot be due before t + 3600 s (touch times only grow), so
// only the others are read again.
std::vector<std::string> StateSweep::list_due(std::vector<std::string>& objids, double now) {
  const std::uint64_t sweep = ++sweeps_;
  std::size_t known_listed = 0;
  std::vector<std::string> due;
  for (auto& objid : objids) {
    auto known = touch_times_.find(objid);
    if (known != touch_times_.end()) {
      known->second.listed = sweep;
      ++known_listed;
      if (now - known->second.time <= STATE_EXPIRE_SECS) continue;
    }
    due.push_back(std::move(objid));
  }
  if (known_listed < touch_times_.size()) {
    std::erase_if(touch_times_,
                  [sweep](const auto& entry) { return entry.second.listed != sweep; });
  }
  return due;
}

// Reads the touch times of `due` in one batch and removes those untouched
// for too long. False when the store failed and the sweep should end;
// `settled` turns false when an object could not be judged.
bool StateSweep::expire_due(const std::vector<std::string>& due, double now, bool& settled) {
  auto& log = *config_.logger;
  std::vector<StateTracker::Touched> touched;
  try {
    touched = tracker_.last_touched_durations(due);
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while expiring objects", e.what());
    return false;
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    const std::string& objid = due[i];
    switch (touched[i].status) {
      case StateTracker::Touched::ok:
        touch_times_[objid] = {now - touched[i].seconds, sweeps_};
        break;
      case StateTracker::Touched::not_tracked:
        log.debug("{} was removed by another worker during the sweep", objid);
        touch_times_.erase(objid);
        continue;
      case StateTracker::Touched::unreadable:
        skip_foreign(objid);
        continue;
      case StateTracker::Touched::failed:
        warn_pair(log, fmt::format("An error occurred while expiring object {}", objid),
                  touched[i].error);
        settled = false;
        continue;
    }
    if (touched[i].seconds <= STATE_EXPIRE_SECS) continue;
    if (!expire_one(objid, now, settled)) return false;
  }
  return true;
}

// Removes one object its batch read found due. False when the store became
// unreachable and the sweep should end.
bool StateSweep::expire_one(const std::string& objid, double now, bool& settled) {
  auto& log = *config_.logger;
  try {
    // The batch may be stale by now: another worker may just have touched
    // it, or may touch it before the delete, which then keeps it.
    StateTracker::Expiry expiry = tracker_.expire_idle(objid, STATE_EXPIRE_SECS);
    if (!expiry.removed) {
      touch_times_[objid].time = now - expiry.idle;
      return true;
    }
    log.info("Expiring objid {} last_touched={}", objid, whole_seconds(expiry.idle));
    touch_times_.erase(objid);
  } catch (const NotTrackedError&) {
    log.debug("{} was removed by another worker during the sweep", objid);
    touch_times_.erase(objid);
  } catch (const RecordError&) {
    skip_foreign(objid);
  } catch (const std::exception& e) {
    warn_pair(log, fmt::format("An error occurred while expiring object {}", objid), e.what());
    settled = false;
    if (store_unreachable(e)) return false;
  }
  return true;
}

void StateSweep::skip_foreign(const std::string& objid) {
  double now = config_.clock->now();
  auto [it, fresh] = skipped_.try_emplace(objid, now);
  bool warn = fresh || now - it->second >= FOREIGN_WARN_SECS;
  if (warn) it->second = now;
  // Looked at again once the next warning is due.
  touch_times_[objid] = {it->second + FOREIGN_WARN_SECS - STATE_EXPIRE_SECS, sweeps_};
  if (warn) config_.logger->warn("Skipping objid {}: not a tracked-object record", objid);
}

void StateSweep::forget_old_skips() {
  double now = config_.clock->now();
  std::erase_if(skipped_,
                [now](const auto& entry) { return now - entry.second >= FOREIGN_WARN_SECS; });
}

}  // namespace talmer
