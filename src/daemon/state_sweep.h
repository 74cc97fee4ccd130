// The state sweep: after every item it finished, a worker removes from the
// state store the objects untouched for more than STATE_EXPIRE_SECS. The
// sweep remembers a lower bound of each object's touch time, from its own
// reads and from what the worker's evaluations wrote (touched()), so that it
// reads only the objects that may be due and lists the store only once one of
// them may be. A key that holds no tracked-object record is somebody else's:
// it is left alone and reported (see FOREIGN_WARN_SECS).
//
// One StateSweep belongs to one worker thread, which builds it over the
// thread's state store and tracker; what it remembers is the process's
// (ObjectMemory::sweep in the run context), shared by every worker's sweep and
// reached only through the methods below. One sweep of the process runs at a
// time: a worker that finds another's running skips its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/object_memory.h"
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
  bool sweep_page(std::vector<std::string>& objids, std::uint32_t sweep, bool& settled);
  std::vector<std::string> list_due(std::vector<std::string>& objids, std::uint32_t sweep,
                                    double now);
  bool expire_due(const std::vector<std::string>& due, std::uint32_t sweep, double now,
                  bool& settled);
  bool expire_one(const std::string& objid, double now, bool& settled);
  void skip_foreign(const std::string& objid);
  void forget_old_skips();

  RunContext& config_;
  Store& state_store_;
  StateTracker& tracker_;
  SweepMemory& memory_;
};

}  // namespace talmer
