// What the workers of a process know about the tracked objects, kept once in
// the run context and shared: the touch times of the state sweep and the
// watched objects of no-data detection. Each worker's StateSweep and
// NodataWatch work on it; the rules of who holds which lock, and when, are
// theirs (state_sweep.h, nodata_watch.h). No lock here is held across a
// round trip to a store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/object_times.h"

namespace talmer {

/// The state sweep's memory.
struct SweepMemory {
  /// A lower bound of each object's touch time, from the sweeps' reads and
  /// from what the workers wrote; the mark is the last sweep that listed it.
  SharedObjectTimes touches;
  /// The number of the last sweep begun.
  std::atomic<std::uint32_t> sweeps{0};
  /// Held by the one sweep that runs; a worker that finds it held skips its
  /// sweep, which would do the same work again.
  std::mutex running;
  // What follows is used only under `running`.
  /// Keys reported as not tracked-object records, with the time of the last
  /// report.
  std::unordered_map<std::string, double> skipped;
  /// Before this time no object can be due, and a sweep need not list.
  double next_due = -std::numeric_limits<double>::infinity();
};

/// The no-data watch's memory, all of it under `mu`.
struct WatchMemory {
  /// The mark of an object marked silent.
  static constexpr std::uint32_t SILENT = 1;

  std::mutex mu;
  /// Signalled when a listing ends.
  std::condition_variable listed;
  /// The objects of each rule that watches for silence, by rule name: a
  /// lower bound of each touch time, and the mark SILENT for an object marked
  /// silent.
  std::unordered_map<std::string, ObjectTimes> by_rule;
  /// Whether by_rule holds every record that named a rule at a complete
  /// listing of the store, and every one since read or written by a worker:
  /// from then on a listing needs to read only the records the process does
  /// not know (SweepMemory::touches).
  bool complete = false;
  /// When the last listing that completed began.
  double listed_at = -std::numeric_limits<double>::infinity();
  /// A worker is listing the store; the others wait for it.
  bool listing = false;
  /// Listings ended so far, and whether the last one was complete.
  std::uint64_t listings = 0;
  bool last_listing_ok = false;

  /// A record of `rule` some worker read: kept while the memory is complete
  /// or being completed (a listing may have passed the record by), dropped
  /// before, when the next listing reads every record anyway.
  void learn(const std::string& rule, std::string_view objid, double time, bool silent) {
    std::lock_guard lock(mu);
    if (complete || listing) by_rule[rule].set(objid, {time, silent ? SILENT : 0});
  }
};

struct ObjectMemory {
  SweepMemory sweep;
  WatchMemory watch;
};

}  // namespace talmer
