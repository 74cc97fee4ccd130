// Several daemons share the rules of one check store. Each keeps a membership
// record "<prefix>:<name>" on the state store's server, written with an expiry
// and refreshed by a heartbeat thread of its own; the live members are the
// records that have not lapsed. Every rule has one owner among the live
// members, chosen by rendezvous hashing, so a member that comes or goes moves
// only the rules it takes or owned. Redis is the only coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "errors.h"
#include "json.h"
#include "redisc.h"
#include "talmerd/config.h"

/// FNV-1a, 64 bits, of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

/// How much `member` wants `rule` (the rule's name as listed,
/// "metricquery:cpu_load"): FNV-1a 64 of the member name, one 0x00 byte and
/// the rule name.
std::uint64_t ownership_score(std::string_view member, std::string_view rule);

/// The member that owns `rule`: the highest score, on a tie the smaller name.
/// `members` must not be empty.
const std::string& rule_owner(const std::vector<std::string>& members, std::string_view rule);

/// The member name is held by another live daemon.
struct MemberNameTakenError : Error {
  using Error::Error;
};

/// The membership record, kept as JSON under "<prefix>:<name>".
struct MemberRecord {
  std::string name;
  std::string instance;  ///< drawn at random at start, to tell two holders of one name apart
  double started = 0;    ///< wall-clock seconds
  std::optional<double>
      last_cycle;  ///< the start of the last scheduling cycle; null before the first

  Json to_json() const;
};

/// This daemon's membership. The main thread joins, lists the members at each
/// cycle and leaves; a heartbeat thread of its own runs heartbeat_loop(). Each
/// of the two has its own Redis connection; what they share is locked here.
class Membership {
 public:
  struct Options {
    ClusterSettings cluster;
    StoreSettings server;          ///< host, port and time limit of the state store's server
    std::shared_ptr<Clock> clock;  ///< the system clock when absent
    std::shared_ptr<spdlog::logger> logger;
    /// How often join() looks at a record of another instance of the name.
    std::chrono::milliseconds poll{200};
  };

  explicit Membership(Options opts);
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  const std::string& name() const { return opts_.cluster.name; }
  const std::string& instance() const { return instance_; }
  /// The key of this daemon's record.
  std::string key() const;

  /// Main thread, at start-up: writes this daemon's record (SET NX with the
  /// expiry). A record of this name from another instance is waited on for up
  /// to expire_secs to lapse; throws MemberNameTakenError when it is refreshed
  /// meanwhile or never lapses. Redis failures pass through.
  void join();

  /// The heartbeat thread's body: rewrites the record with its expiry every
  /// heartbeat_secs until stop_heartbeat() or leave(); a failed write is
  /// logged and tried again at the next heartbeat. Blocks SIGINT in its thread.
  void heartbeat_loop();
  /// Ends heartbeat_loop() at once, leaving the record to lapse (any thread).
  void stop_heartbeat();
  /// Main thread, at an orderly stop: ends the heartbeat, then deletes the
  /// record when it is still this instance's. Logs a failure, never throws.
  void leave();

  /// Main thread: the scheduler, as a cycle starts at `now`.
  void cycle_started(double now);
  /// Main thread: the names of the live members, sorted, this daemon always
  /// among them. Throws on Redis failures.
  std::vector<std::string> live_members();
  /// Main thread: whether `members` differ from those of the last call (true
  /// on the first).
  bool members_changed(const std::vector<std::string>& members);
  /// Main thread: the members of the last members_changed() call, or this
  /// daemon alone before the first.
  std::vector<std::string> known_members() const;

 private:
  std::string record_text();
  RedisOptions redis_options() const;

  Options opts_;
  std::string instance_;
  double started_ = 0;
  RedisClusterWrapper main_conn_;                         ///< the main thread's
  std::optional<std::vector<std::string>> last_members_;  ///< main thread's

  std::mutex state_mu_;  ///< guards last_cycle_ and the heartbeat's wait
  std::condition_variable wake_;
  std::optional<double> last_cycle_;
  std::atomic<bool> stopped_{false};
  /// Held by each write of the record and by its deletion, so that no
  /// heartbeat writes it again once it is deleted.
  std::mutex write_mu_;
};
