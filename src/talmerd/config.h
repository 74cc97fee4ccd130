// The run context shared by every thread of the daemon: the three queues, the
// flags word, and settings fixed before the first thread starts. Threads share
// nothing else; each opens its own connections from the settings here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "clock.h"
#include "json.h"
#include "talmerd/warning_gate.h"

namespace spdlog {
class logger;
}

/// Asks every thread to stop. Set once by the main thread, never cleared.
inline constexpr unsigned CONFIG_FLAG_EXIT = 1;

/// Set with CONFIG_FLAG_EXIT once every worker has ended: the alert sender and
/// the metrics forwarder send what is left and end.
inline constexpr unsigned CONFIG_FLAG_DRAIN = 2;

/// How long a consumer waits on its queue before it looks at the flags word.
inline constexpr std::chrono::milliseconds QUEUE_WAIT_DEFAULT{5000};

/// First-in first-out queue, unbounded unless a put says otherwise. put never
/// waits; take waits up to a given time. Safe for any number of producers and
/// consumers; every element is taken by exactly one consumer.
template <class T>
class Queue {
 public:
  /// Appends `item`. With `max` above 0, first drops the oldest elements
  /// until fewer than `max` are left, and returns how many it dropped.
  std::size_t put(T item, std::size_t max = 0) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (; max > 0 && items_.size() >= max; ++dropped) items_.pop_front();
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return dropped;
  }

  /// The oldest element, or nullopt when `wait` ran out with the queue empty
  /// (at once, once the queue is woken for the stop).
  std::optional<T> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || woken_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Ends every wait on the empty queue now and from now on, so that
  /// consumers look at the flags word without waiting out their time.
  void wake_consumers() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  /// Calls `visit` on every waiting element, oldest first, under the queue's
  /// lock: `visit` must be quick and must not touch the queue.
  template <class F>
  void for_each(F visit) const {
    std::lock_guard lock(mu_);
    for (const T& item : items_) visit(item);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool woken_ = false;
};

/// One rule to be evaluated once: its name as the check store lists it
/// ("metricquery:<rule>") and the rule record as read.
struct WorkItem {
  std::string name;
  Json config;
  std::uint64_t cycle = 0;  ///< the scheduling cycle that queued it
};

/// The outcome for one object in one evaluation.
struct CheckResult {
  std::string alert_hostname;
  std::string alert_object;
  int rc = 0;  ///< 0 normal, 1 warning, 2 critical
  std::string rc_text;

  Json to_json() const;
  /// Throws RecordError unless the texts are texts and rc is 0, 1 or 2.
  static CheckResult from_json(const Json& j);
  bool operator==(const CheckResult&) const = default;
};

/// What the workers hand to the alert sender and the metrics forwarder. The
/// work item is shared: no thread changes a record once it is queued.
struct ResultPair {
  std::shared_ptr<const WorkItem> item;
  CheckResult result;
};

/// The worker's record for one answer series; its keys are the fields a
/// message template may name. `critical` and `warning` keep the number kind
/// they came with (the rule's are floating-point, an override's as stored).
struct Evaluation {
  std::string name;
  std::string host;
  std::string obj;
  double measure = 0;
  Json critical;
  Json warning;

  Json to_json() const;
};

/// Options from which a thread opens its own RedisStore.
struct StoreSettings {
  std::string host = "localhost";
  int port = 6379;
  std::string prefix = "store";
  bool json_serializer = false;             ///< check store: JSON records; else the default
  std::chrono::milliseconds timeout{5000};  ///< connect and command time limit
};

/// The cluster section: this daemon is one of several that share the rules.
struct ClusterSettings {
  std::string name;  ///< this daemon's member name: not empty, no ':'
  std::string prefix =
      "talmerd_members";    ///< of the membership records, on the state store's server
  int heartbeat_secs = 10;  ///< between two writes of this daemon's record
  int expire_secs = 30;     ///< the record's expiry; above twice heartbeat_secs
};

class Store;
class SelfMeter;
class Membership;
/// Opens a thread's own RedisStore from its settings. Sends nothing yet.
std::unique_ptr<Store> open_store(const StoreSettings& settings);

/// Opt-in behaviours for large fleets, from the tuning section. The defaults
/// keep the daemon's behaviour as it is without them.
struct ScaleTuning {
  /// Above 0: a worker sweeps after an item only when no sweep of the process
  /// has started in this many seconds, one sweep at a time. 0: after every item.
  double sweep_interval = 0;
  /// A rule whose item from an earlier cycle still waits is not queued again.
  bool skip_waiting_rules = false;
  /// Above 0: the most alerts the alert queue holds; the oldest are dropped.
  std::size_t alert_queue_max = 0;
};

/// Seconds the alert sender and the metrics forwarder have, once every worker
/// has ended at the stop, to send and write what is left (tuning.stop_drain_secs).
inline constexpr double STOP_DRAIN_SECS_DEFAULT = 10;

/// Seconds between two warnings about a rule whose answers come cut short.
inline constexpr double PARTIAL_ANSWER_WARN_SECS = 3600;

/// Seconds between two warnings about alerts the full alert queue dropped.
inline constexpr double ALERT_DROP_WARN_SECS = 60;

/// The states and their result codes.
inline constexpr const char* STATE_NAMES[] = {"normal", "warning", "critical"};

class Config {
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
  };

  Config();
  explicit Config(Options opts);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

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
  /// The daemon's own figures (metrics.self); null when they are not kept.
  /// Set before the first thread starts.
  std::shared_ptr<SelfMeter> self_meter;
  /// This daemon's membership among several that share the rules (the
  /// cluster section); null when it runs alone. Set before the first thread
  /// starts.
  std::shared_ptr<Membership> membership;
  /// Rules whose partial answers were reported, shared by the workers.
  WarningGate partial_answers{PARTIAL_ANSWER_WARN_SECS};

  /// Whether the calling worker sweeps now. Always true while
  /// scale.sweep_interval is 0; above it, true only when no sweep of the
  /// process runs and none started in the last sweep_interval seconds, and
  /// then the caller must call end_sweep() when its sweep is done.
  bool begin_sweep();
  void end_sweep();

  /// Puts an alert on the alert queue, within scale.alert_queue_max: the
  /// oldest alerts are dropped and counted, and the count goes out as a
  /// warning at most once every ALERT_DROP_WARN_SECS.
  void put_alert(ResultPair pair);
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

 private:
  std::atomic<double> drain_deadline_{0};
  std::atomic<bool> sweep_running_{false};
  std::atomic<double> last_sweep_start_;
  std::mutex drop_mu_;
  long long drops_unreported_ = 0;
  std::optional<double> last_drop_warning_;
};
