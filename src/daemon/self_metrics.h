// The daemon's own figures, one point per scheduling cycle (metrics.self):
// what the cycle listed, queued and finished, how long it took and how long
// its queries took, and the queue depths. The scheduler, the workers, the
// alert sender and the metrics forwarder report to one SelfMeter in the run
// context; every method is safe from any thread. A point is made when the
// cycle's last item finishes, or for a cycle that did not finish, when the
// next cycle starts or the daemon stops; the metrics forwarder writes it as
// `talmerd_self`.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/run_context.h"

namespace talmer {

/// The most points kept waiting for the metrics forwarder; older ones are dropped.
inline constexpr std::size_t SELF_POINTS_MAX = 60;

/// One point of the measurement talmerd_self.
struct SelfPoint {
  Json tags;    ///< host, and member when the daemon is one of several
  Json fields;  ///< counters as integers, times as floats
  double time = 0;
};

/// What a worker did with one item.
struct ItemFigures {
  std::uint64_t cycle = 0;            ///< the cycle that queued the item
  bool done = false;                  ///< its answer was processed; else it was dropped
  std::uint64_t series = 0;           ///< series evaluated
  std::uint64_t alerts = 0;           ///< alerts decided
  std::uint64_t alerts_flapping = 0;  ///< alerts not sent because the object flaps
  std::uint64_t alerts_silenced = 0;  ///< alerts not sent because a silence holds the object
  std::optional<double> query_ms;     ///< the query's time, when it ran
};

class SelfMeter {
 public:
  /// `host` is the machine's host name, the point's tag; a non-empty
  /// `member` (the daemon's member name among several) is tagged too.
  SelfMeter(RunContext& config, std::string host, std::string member = "");

  /// The scheduler, as a cycle starts: makes the point of an unfinished
  /// previous cycle. Returns the new cycle's number, for its items.
  std::uint64_t cycle_started();
  /// The scheduler, once the cycle has queued what it will.
  void rules_queued(std::uint64_t listed, std::uint64_t queued, std::uint64_t skipped);
  /// A worker, once an item is finished, however it ended.
  void item_finished(const ItemFigures& item);
  /// The main thread at the stop, once every worker has ended: makes the
  /// point of the current cycle if it has none yet (the stop came in its
  /// middle), so that it is written in the stop's drain. A cycle whose point
  /// was made gets no second one.
  void run_ended();
  /// The alert sender gave up on events (or the full queue dropped them).
  void alerts_lost(std::uint64_t count);
  /// With the outbox on, the alert sender: it sent events that an earlier
  /// run or a lapsed member left in an outbox.
  void alerts_resent(std::uint64_t count);
  /// With the outbox on, the alert sender: the entries waiting now.
  void outbox_waiting(std::uint64_t entries);
  /// The metrics forwarder's buffer dropped lines.
  void metrics_dropped(std::uint64_t count);

  /// The points made, for the metrics forwarder.
  Queue<SelfPoint> points;

  /// The value at quantile q (0..1] of sorted values, by nearest rank.
  static double nearest_rank(const std::vector<double>& sorted, double q);

 private:
  void close_cycle();  // with mu_ held

  RunContext& config_;
  const std::string host_;
  const std::string member_;
  std::mutex mu_;
  std::uint64_t cycle_ = 0;
  double cycle_start_ = 0;
  bool open_ = false;  ///< the current cycle has no point yet
  bool queuing_done_ = false;
  std::uint64_t listed_ = 0, queued_ = 0, skipped_ = 0;
  std::uint64_t finished_of_cycle_ = 0;  ///< items of the current cycle finished
  std::uint64_t items_done_ = 0, items_failed_ = 0, series_ = 0, alerts_ = 0;
  std::uint64_t alerts_flapping_ = 0;
  std::uint64_t alerts_silenced_ = 0;
  std::uint64_t alerts_lost_ = 0, metrics_dropped_ = 0;
  std::uint64_t alerts_resent_ = 0;
  std::atomic<std::uint64_t> outbox_waiting_{0};
  std::vector<double> query_ms_;
};

}  // namespace talmer
