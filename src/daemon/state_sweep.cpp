#include "daemon/state_sweep.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <limits>
#include <mutex>

#include "base/errors.h"
#include "base/slices.h"
#include "log/log.h"
#include "rule/evaluation.h"

namespace talmer {

StateSweep::StateSweep(RunContext& config, Store& state_store, StateTracker& tracker)
    : config_(config),
      state_store_(state_store),
      tracker_(tracker),
      memory_(config.objects.sweep) {}

void StateSweep::touched(const std::string& objid, double time) {
  // An object new to the memory counts as listed by the sweep under way, if
  // one is: it was touched after that listing began, so it cannot be due
  // before the listing's own objects.
  memory_.touches.set_time(objid, time, memory_.sweeps.load());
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
  std::unique_lock running(memory_.running, std::try_to_lock);
  if (!running.owns_lock()) return;  // another worker's sweep does this work
  // Every object the last listing named has its touch time remembered, and
  // one added since was touched after that listing began: until one of these
  // times is an hour old, nothing can be due and there is nothing to list.
  const double listed_at = config_.clock->now();
  if (listed_at <= memory_.next_due) return;
  const std::uint32_t sweep = memory_.sweeps.fetch_add(1) + 1;
  bool settled = true;  // every due object was removed or found not due
  bool listed = false;
  try {
    // Page by page, so that memory does not grow with the store.
    listed = state_store_.for_each_key_page(
        [&](std::vector<std::string>& page) { return sweep_page(page, sweep, settled); });
  } catch (const std::exception& e) {
    warn_pair(*config_.logger, "An error occurred while listing the tracked objects", e.what());
    return;
  }
  if (!listed) return;  // the store failed: the next sweep lists again
  // The objects no longer listed are forgotten; the others bound the next
  // time anything can be due.
  double earliest = listed_at;
  memory_.touches.erase_if([&](std::string_view, const SharedObjectTimes::Entry& e) {
    if (e.mark != sweep) return true;
    earliest = std::min(earliest, e.time);
    return false;
  });
  forget_old_skips();
  memory_.next_due =
      settled ? earliest + STATE_EXPIRE_SECS : -std::numeric_limits<double>::infinity();
}

// One page of the listing: its objects that may be due are read and those
// untouched for too long removed. False when the store failed.
bool StateSweep::sweep_page(std::vector<std::string>& objids, std::uint32_t sweep, bool& settled) {
  const double now = config_.clock->now();
  std::vector<std::string> due = list_due(objids, sweep, now);
  return for_each_slice(due, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
    return expire_due(slice, sweep, now, settled);
  });
}

// Marks the listed `objids` as listed by this sweep and returns those that
// may be due. An object last seen touched at t cannot be due before t + 3600 s
// (touch times only grow), so only the others are read again.
std::vector<std::string> StateSweep::list_due(std::vector<std::string>& objids, std::uint32_t sweep,
                                              double now) {
  std::vector<std::string> due;
  for (auto& objid : objids) {
    auto known = memory_.touches.find_and_mark(objid, sweep);
    if (known && now - known->time <= STATE_EXPIRE_SECS) continue;
    due.push_back(std::move(objid));
  }
  return due;
}

// Reads the touch times of `due` in one batch and removes those untouched
// for too long. False when the store failed and the sweep should end;
// `settled` turns false when an object could not be judged.
bool StateSweep::expire_due(const std::vector<std::string>& due, std::uint32_t sweep, double now,
                            bool& settled) {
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
        memory_.touches.set(objid, {now - touched[i].seconds, sweep});
        // What the no-data watch would read at its next listing, had the
        // sweep not read it first.
        if (touched[i].rule)
          config_.objects.watch.learn(*touched[i].rule, objid, now - touched[i].seconds,
                                      touched[i].nodata);
        break;
      case StateTracker::Touched::not_tracked:
        log.debug("{} was removed by another worker during the sweep", objid);
        memory_.touches.erase(objid);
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
      memory_.touches.set_time(objid, now - expiry.idle, memory_.sweeps.load());
      return true;
    }
    log.info("Expiring objid {} last_touched={}", objid, whole_seconds(expiry.idle));
    memory_.touches.erase(objid);
  } catch (const NotTrackedError&) {
    log.debug("{} was removed by another worker during the sweep", objid);
    memory_.touches.erase(objid);
  } catch (const RecordError&) {
    skip_foreign(objid);
  } catch (const std::exception& e) {
    warn_pair(log, fmt::format("An error occurred while expiring object {}", objid), e.what());
    settled = false;
    if (store_unreachable(e)) return false;
  }
  return true;
}

// Called only by the running sweep, whose number memory_.sweeps holds.
void StateSweep::skip_foreign(const std::string& objid) {
  double now = config_.clock->now();
  auto [it, fresh] = memory_.skipped.try_emplace(objid, now);
  bool warn = fresh || now - it->second >= FOREIGN_WARN_SECS;
  if (warn) it->second = now;
  // Looked at again once the next warning is due.
  memory_.touches.set(objid,
                      {it->second + FOREIGN_WARN_SECS - STATE_EXPIRE_SECS, memory_.sweeps.load()});
  if (warn) config_.logger->warn("Skipping objid {}: not a tracked-object record", objid);
}

void StateSweep::forget_old_skips() {
  double now = config_.clock->now();
  std::erase_if(memory_.skipped,
                [now](const auto& entry) { return now - entry.second >= FOREIGN_WARN_SECS; });
}

}  // namespace talmer
