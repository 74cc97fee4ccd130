// The no-data watch: after a whole answer of a rule with nodata_secs, the
// objects of the rule that the answer left out and that have sent no data for
// longer than the rule allows are marked silent in the state store, each
// once, and their results (and alerts) queued after the answer's own.
//
// The watch remembers the objects of every watching rule with a lower bound
// of each touch time, from its listings of the state store, from what the
// workers' evaluations wrote (touched()) and from what the sweep read, so that
// it lists the store at most every NODATA_RELIST_SECS and only once what it
// knows is older than a rule's nodata_secs. Its first listing reads every
// record; a later one reads only the records the process does not know,
// written by somebody else.
//
// One NodataWatch belongs to one worker thread, which builds it over the
// thread's state store and tracker; what it remembers is the process's
// (ObjectMemory::watch in the run context), shared by every worker's watch
// and reached only through the methods below. One worker lists the store for
// the process; the others wait for its listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/object_memory.h"
#include "daemon/run_context.h"
#include "rule/evaluation.h"
#include "store/store.h"
#include "tracker/statetracker.h"

namespace talmer {

/// A worker lists the state store again to find the objects of the rules
/// that watch for silence at most this often (and only once what it knows is
/// older than a rule's nodata_secs).
inline constexpr double NODATA_RELIST_SECS = 60;

class NodataWatch {
 public:
  /// `outbox` is the worker's connection to the durable outbox, null while
  /// the outbox is off: each silent object's alert goes into it before the
  /// record that marks it is written.
  NodataWatch(RunContext& config, Store& state_store, StateTracker& tracker,
              Outbox* outbox = nullptr);

  /// The worker wrote the record of `objid` for the watching rule `rule`,
  /// not marked silent, touched no earlier than `time`.
  void touched(const std::string& rule, const std::string& objid, double time);

  /// After a whole answer of `item`, a rule that watches as `nodata` says,
  /// that named the objects `present` (a spoiled series included): marks the
  /// rule's other objects silent for longer than nodata.secs and queues
  /// their results, and alerts, in object id order. An object an alert
  /// silence of the item holds is marked, but its alert is counted in
  /// `silenced` instead of queued. Failures are logged; nothing is thrown
  /// for a store that fails. Returns the alerts queued.
  std::size_t check(const std::shared_ptr<const WorkItem>& item, const NodataRule& nodata,
                    const std::vector<std::string>& present, std::uint64_t& silenced);

  /// The heads of the records of `objids` as the watch reads them when it
  /// lists the store: through `tracker`, SWEEP_READ_BATCH at a time, in the
  /// order given; `visit` gets each slice with its heads (failed reads
  /// included) and returns false to stop. False when `visit` stopped. Throws
  /// what the store's batch read throws. The dry run reads them so too.
  using HeadVisit = std::function<bool(std::vector<std::string>& slice,
                                       std::vector<StateTracker::Touched>& heads)>;
  static bool read_heads(StateTracker& tracker, std::vector<std::string>& objids,
                         const HeadVisit& visit);

  /// For tests: called with the object id between the read of a silent
  /// object's record and the conditional write that marks it.
  std::function<void(const std::string& objid)> before_mark;

 private:
  bool listing_fresh_for(const NodataRule& nodata);
  void take_back_unmarked(
      const std::string& rule, const std::vector<std::string>& slice,
      const std::vector<StateTracker::Silence>& marks,
      const std::unordered_map<std::string, std::shared_ptr<OutboxEntry>>& entries);
  bool relist(bool every_record);
  std::vector<std::string> due(const ObjectTimes& objects, const NodataRule& nodata,
                               const std::vector<std::string>& present, double now) const;
  void remember(const std::string& rule, const std::vector<std::string>& slice,
                const std::vector<StateTracker::Silence>& marks);
  bool mark_slice(const std::shared_ptr<const WorkItem>& item, const NodataRule& nodata,
                  double alert_duration, const std::vector<std::string>& slice, std::size_t& alerts,
                  std::uint64_t& silenced);

  RunContext& config_;
  Store& state_store_;
  StateTracker& tracker_;
  Outbox* outbox_;
  /// Every record read at the last listing is there, and a record written
  /// since by anyone else was touched after that listing began: so while the
  /// listing is younger than a rule's nodata_secs, no object outside it can
  /// be silent for that rule.
  WatchMemory& memory_;
};

}  // namespace talmer
