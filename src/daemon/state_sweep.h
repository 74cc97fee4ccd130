// The state sweep: after every item it finished, a worker removes from the
// state store the objects untouched for more than STATE_EXPIRE_SECS. The
// sweep remembers a lower bound of each object's touch time, from its own
// reads and from what the worker's evaluations wrote (touched()), so that it
// reads only the objects that may be due and lists the store only once one of
// them may be. A key that holds no tracked-object record is somebody else's:
// it is left alone and reported (see FOREIGN_WARN_SECS).
//
// One StateSweep belongs to one worker thread, which builds it over the
// thread's state store and tracker; what it remembers is reached only through
// the methods below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/run_context.h"
#include "store/store.h"
#include "tracker/statetracker.h"

namespace talmer {

/// Seconds without a touch after which the sweep removes an object.
inline constexpr double STATE_EXPIRE_SECS = 3600;
/// The sweep reads the records of this many objects at a time.
inline constexpr std::size_t SWEEP_READ_BATCH = 1000;
/// A key under the state prefix that holds no tracked-object record is
/// reported by a worker at most once in this many seconds.
inline constexpr double FOREIGN_WARN_SECS = 3600;

class StateSweep {
 public:
  StateSweep(RunContext& config, Store& state_store, StateTracker& tracker);

  /// The worker wrote the record of `objid`, touched no earlier than `time`:
  /// the sweep need not read it before that time is STATE_EXPIRE_SECS old.
  void touched(const std::string& objid, double time);

  /// The sweep after an item: sweep(), when the process's sweep gate lets
  /// this worker sweep now (see SweepGate).
  void sweep_when_let();

  /// Removes objects untouched for more than STATE_EXPIRE_SECS, reading only
  /// those that may be due by the touch times it read or was told before,
  /// and listing the store only once one of them may be due. Failures are
  /// logged; nothing is thrown for a store that fails.
  void sweep();

 private:
  std::vector<std::string> list_due(std::vector<std::string>& objids, double now);
  bool expire_due(const std::vector<std::string>& due, double now, bool& settled);
  bool expire_one(const std::string& objid, double now, bool& settled);
  void skip_foreign(const std::string& objid);
  void forget_old_skips();

  RunContext& config_;
  Store& state_store_;
  StateTracker& tracker_;
  /// Keys reported by skip_foreign, with the time of the last report.
  std::unordered_map<std::string, double> skipped_;
  /// Touch times the last sweeps read or this worker's evaluations wrote, by
  /// object id: a lower bound of each object's touch time, so objects not due
  /// yet need no read.
  struct Touch {
    double time = 0;
    std::uint64_t listed = 0;  ///< the last sweep that listed the object
  };
  std::unordered_map<std::string, Touch> touch_times_;
  std::uint64_t sweeps_ = 0;
  /// Before this time no object can be due, and a sweep need not list.
  double next_due_ = -std::numeric_limits<double>::infinity();
};

}  // namespace talmer
