// The run context shared by every thread of the daemon: the three queues, the
// flags word, settings fixed before the first thread starts, and the workers'
// memory of the tracked objects. Threads share nothing else; each opens its
// own connections from the settings here.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "daemon/object_memory.h"
#include "daemon/outbox.h"
#include "daemon/queue.h"
#include "daemon/result_pair.h"
#include "daemon/scale_tuning.h"
#include "daemon/sweep_gate.h"
#include "daemon/warning_gate.h"
#include "daemon/work_item.h"
#include "rule/rule.h"
#include "store/store_settings.h"

namespace spdlog {
class logger;
}

namespace talmer {

class SelfMeter;
class Membership;
class SilenceList;

/// Asks every thread to stop. Set once by the main thread, never cleared.
inline constexpr unsigned CONFIG_FLAG_EXIT = 1;

/// Set with CONFIG_FLAG_EXIT once every worker has ended: the alert sender and
/// the metrics forwarder send what is left and end.
inline constexpr unsigned CONFIG_FLAG_DRAIN = 2;

/// Seconds the alert sender and the metrics forwarder have, once every worker
/// has ended at the stop, to send and write what is left (tuning.stop_drain_secs).
inline constexpr double STOP_DRAIN_SECS_DEFAULT = 10;

/// Seconds between two warnings about a rule whose answers come cut short.
inline constexpr double PARTIAL_ANSWER_WARN_SECS = 3600;

/// Seconds between two warnings about one silence record that cannot be read.
inline constexpr double SILENCE_WARN_SECS = 3600;

/// Seconds between two warnings about one object's unreadable state record
/// replaced by a fresh one.
inline constexpr double UNREADABLE_RECORD_WARN_SECS = 3600;

/// Seconds between two warnings about alerts the full alert queue dropped.
inline constexpr double ALERT_DROP_WARN_SECS = 60;

class RunContext {
 public:
  struct Options {
    std::shared_ptr<spdlog::logger> logger;
    std::optional<int> work_threads;
    std::optional<StoreSettings> check_store;
    std::optional<StoreSettings> state_store;
    std::optional<Json> daemon_config;
    std::shared_ptr<Clock> clock;  ///< system clock when absent
    std::chrono::milliseconds queue_wait = QUEUE_WAIT_DEFAULT;
    ScaleTuning scale;
    double stop_drain_secs = STOP_DRAIN_SECS_DEFAULT;
    std::optional<OutboxSettings> outbox;  ///< absent: the outbox is off
  };

  RunContext();
  explicit RunContext(Options opts);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  Queue<std::shared_ptr<const WorkItem>> work_queue;
  Queue<ResultPair> alert_queue;
  Queue<ResultPair> metric_queue;
  std::atomic<unsigned> flags{0};
  int work_threads = 2;
  std::shared_ptr<spdlog::logger> logger;
  StoreSettings check_store;
  StoreSettings state_store;
  Json daemon_config;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds queue_wait;
  ScaleTuning scale;
  double stop_drain_secs;
  /// The durable outbox's settings; absent while it is off (alerting.outbox).
  std::optional<OutboxSettings> outbox;
  /// Counts the changes of the live cluster members the scheduling loop saw,
  /// each counted before the cycle queues its items; the alert sender looks
  /// for lapsed members' outboxes at each change.
  std::atomic<std::uint64_t> members_generation{0};
  /// Drawn at random as the process starts: tells the outbox entries of this
  /// run from those an earlier run left.
  const std::string run_id;
  /// The daemon's own figures (metrics.self); null when they are not kept.
  /// Set before the first thread starts.
  std::shared_ptr<SelfMeter> self_meter;
  /// This daemon's membership among several that share the rules (the
  /// cluster section); null when it runs alone. Set before the first thread
  /// starts.
  std::shared_ptr<Membership> membership;
  /// Rules whose partial answers were reported, shared by the workers.
  WarningGate partial_answers{PARTIAL_ANSWER_WARN_SECS};
  /// Silence records that could not be read and were reported; the
  /// scheduling loop's.
  WarningGate unreadable_silences{SILENCE_WARN_SECS};
  /// Objects whose unreadable state records were replaced and reported,
  /// shared by the workers.
  WarningGate replaced_records{UNREADABLE_RECORD_WARN_SECS};
  /// The alert silences of the scheduling loop's last listing, handed to the
  /// items of each cycle; kept when a listing fails. Main thread only.
  std::shared_ptr<const SilenceList> silences;
  /// The rules the scheduling loop made from the records it read, each made
  /// again only when its record changes. Main thread only.
  RuleCache rules;
  /// Lets one worker of the process sweep at a time, every
  /// scale.sweep_interval seconds.
  SweepGate sweep_gate;
  /// What the workers know about the tracked objects, once for the process.
  ObjectMemory objects;

  /// The most alerts the alert queue holds: outbox->max with the outbox on,
  /// else scale.alert_queue_max (0: no bound).
  std::size_t alert_queue_bound() const;
  /// Puts an alert on the alert queue, within alert_queue_bound(): the
  /// oldest alerts are dropped and counted, and the count goes out as a
  /// warning at most once every ALERT_DROP_WARN_SECS.
  void put_alert(ResultPair pair);
  /// put_alert of each of `pairs`, in order, with one wake-up of the sender.
  /// Leaves `pairs` empty.
  void put_alerts(std::vector<ResultPair>& pairs);
  /// Warns of dropped alerts not reported yet, when the last warning is old
  /// enough. The alert sender calls it as it goes.
  void report_dropped_alerts();

  bool exiting() const { return (flags.load() & CONFIG_FLAG_EXIT) != 0; }
  /// Sets the exit bit and wakes the workers waiting on the work queue: each
  /// ends after its current item. The alert sender and the metrics forwarder
  /// go on taking pairs until begin_drain(), since every alert a worker
  /// decides is already recorded in the state store.
  void request_exit() {
    flags.fetch_or(CONFIG_FLAG_EXIT);
    work_queue.wake_consumers();
  }
  /// The main thread, once every worker has ended: from now on the alert
  /// sender and the metrics forwarder send what is left on their queues, until
  /// stop_drain_secs have passed (drain_expired()), then end. Wakes both.
  void begin_drain() {
    drain_deadline_.store(clock->now() + stop_drain_secs);
    flags.fetch_or(CONFIG_FLAG_DRAIN);
    alert_queue.wake_consumers();
    metric_queue.wake_consumers();
  }
  /// Whether begin_drain() has been called: no pair will be queued any more.
  bool draining() const { return (flags.load() & CONFIG_FLAG_DRAIN) != 0; }
  /// Whether the drain's time is up.
  bool drain_expired() const { return draining() && clock->now() >= drain_deadline_.load(); }
  /// When the drain's time is up (clock seconds); meaningful once draining().
  double drain_deadline() const { return drain_deadline_.load(); }

 private:
  void count_dropped_alerts(std::size_t dropped);

  std::atomic<double> drain_deadline_{0};
  std::mutex drop_mu_;
  long long drops_unreported_ = 0;
  std::optional<double> last_drop_warning_;
};

}  // namespace talmer
