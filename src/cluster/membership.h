// Several daemons share the rules of one check store. Each keeps a membership
// record "<prefix>:<name>" on the state store's server, written with an expiry
// and refreshed by a heartbeat thread of its own, and its name in the member
// index, a set under "<prefix>" itself; the live members are the records that
// have not lapsed. Every rule has one owner among the live members, chosen by
// rendezvous hashing, so a member that comes or goes moves only the rules it
// takes or owned. Redis is the only coordinator.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "cluster/cluster_settings.h"
#include "store/redisc.h"
#include "store/store_settings.h"

namespace spdlog {
class logger;
}

namespace talmer {

/// FNV-1a, 64 bits, of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

/// murmur3's 64-bit finaliser: every bit of `h` moves every bit of the result.
std::uint64_t fmix64(std::uint64_t h);

/// The name of the ownership scheme below, carried by each membership record
/// as "hash": members that name another one (or none) may disagree on owners.
inline constexpr const char* OWNERSHIP_HASH = "fnv1a64-fmix64";

/// How much `member` wants `rule` (the rule's name as listed,
/// "metricquery:cpu_load"): fmix64 of the FNV-1a 64 of the member name, one
/// 0x00 byte and the rule name. FNV-1a alone leaves names that differ only in
/// their last bytes with nearly the same score for every member.
std::uint64_t ownership_score(std::string_view member, std::string_view rule);

/// The member that owns `rule`: the highest score, on a tie the smaller name.
/// `members` must not be empty.
const std::string& rule_owner(const std::vector<std::string>& members, std::string_view rule);

/// The member name is held by another live daemon.
struct MemberNameTakenError : Error {
  using Error::Error;
};

/// The membership record, kept as JSON under "<prefix>:<name>", with "hash":
/// OWNERSHIP_HASH.
struct MemberRecord {
  std::string name;
  std::string instance;  ///< drawn at random at start, to tell two holders of one name apart
  double started = 0;    ///< wall-clock seconds
  std::optional<double>
      last_cycle;  ///< the start of the last scheduling cycle; null before the first

  Json to_json() const;
};

class StopSignal;

/// This daemon's membership. The main thread joins, lists the members at each
/// cycle and leaves; a heartbeat thread of its own runs heartbeat_loop(). Each
/// of the two has its own Redis connection; what they share is locked here.
///
/// The member index (a set under the prefix itself) names the members, so a
/// listing costs a read per member however many keys the server holds. An
/// entry only points at a record: a name whose record is absent is no member
/// and is pruned. Daemons of the previous version write records but no
/// entries; a scan of "<prefix>:*" at the first listing and every
/// LEGACY_SCAN_SECS finds them.
///
/// Every write and deletion of the record holds only while the record names
/// this instance (or is absent, for a claim): a daemon that was paused past
/// the expiry never overwrites the record of the instance that took its name
/// meanwhile. While its name is held by another instance it evaluates no
/// rules, and each heartbeat tries to claim the name again.
class Membership {
 public:
  struct Options {
    ClusterSettings cluster;
    StoreSettings server;          ///< the state store's server: address, credentials, time limit
    std::shared_ptr<Clock> clock;  ///< the system clock when absent
    std::shared_ptr<spdlog::logger> logger;
    /// How often join() looks at a record of another instance of the name.
    std::chrono::milliseconds poll{200};
  };

  /// Seconds between two scans of "<prefix>:*" for members that write no
  /// index entry (the previous version).
  static constexpr double LEGACY_SCAN_SECS = 600;

  explicit Membership(Options opts);
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  const std::string& name() const { return opts_.cluster.name; }
  const std::string& instance() const { return instance_; }
  /// The key of this daemon's record.
  std::string key() const;
  /// The key of the member index: the prefix itself.
  const std::string& index_key() const { return opts_.cluster.prefix; }

  /// Main thread, at start-up: writes this daemon's record (SET NX with the
  /// expiry), then its index entry. A record of this name from another
  /// instance is waited on for up to expire_secs to lapse; throws
  /// MemberNameTakenError when it is refreshed meanwhile or never lapses. The wait pauses on
  /// `stop`: false when an interrupt ended it before the name was claimed, true once joined. Redis
  /// failures pass through.
  bool join(StopSignal& stop);
  /// join() for a caller that takes no interrupt: waits it out.
  void join();

  /// The heartbeat thread's body: heartbeat() every heartbeat_secs until
  /// stop_heartbeat() or leave(). Blocks SIGINT in its thread.
  void heartbeat_loop();
  /// One heartbeat, in one step on the server: rewrites the record with its
  /// expiry while it names this instance, claims it (SET NX with the expiry)
  /// while it is absent, and leaves a record of another instance as it is,
  /// logging an error as that state begins. Once the record is this
  /// instance's, adds the index entry. A failed write is logged and tried
  /// again at the next heartbeat. Nothing once the heartbeat stopped.
  /// Called by heartbeat_loop() only, or by a test instead of it.
  void heartbeat();
  /// Ends heartbeat_loop() at once, leaving the record to lapse (any thread).
  void stop_heartbeat();
  /// Main thread, at an orderly stop: ends the heartbeat, then deletes the
  /// record while it is still this instance's (one step on the server), then
  /// the index entry unless another instance holds the name. Logs a failure,
  /// never throws.
  void leave();

  /// Main thread, as a cycle starts: whether this daemon may evaluate rules
  /// under its name. False from the moment a heartbeat or this check finds
  /// the record held by another instance until a heartbeat claims it again.
  /// Reads the record; when it cannot, the last finding holds.
  bool holds_name();

  /// Main thread: the scheduler, as a cycle starts at `now`.
  void cycle_started(double now);
  /// Main thread: the names of the live members, sorted, this daemon always
  /// among them: those of the index and of the last scan whose record
  /// exists. Prunes index entries whose record is absent; warns once per
  /// member and run of one whose record names another ownership scheme or
  /// none. Throws on Redis failures.
  std::vector<std::string> live_members();
  /// Main thread: whether `members` differ from those of the last call (true
  /// on the first).
  bool members_changed(const std::vector<std::string>& members);
  /// Main thread: whether this daemon's share, `owned` of `listed` rules,
  /// differs from that of the last call (true on the first).
  bool share_changed(std::size_t owned, std::size_t listed);
  /// Main thread: the members of the last members_changed() call, or this
  /// daemon alone before the first.
  std::vector<std::string> known_members() const;

 private:
  std::string record_text();
  RedisOptions redis_options() const;
  /// Logs the start and the end of a spell with the name held by another.
  void note_name_lost(bool lost);
  /// Once the last scan is LEGACY_SCAN_SECS old (or none was made), sets
  /// legacy_ to the names of "<prefix>:*" records missing from `indexed`.
  void scan_legacy_members(const std::vector<std::string>& indexed);
  /// Removes `member`'s index entry, and adds it back when its record exists
  /// by then (a heartbeat wrote both meanwhile): whether it does.
  bool drop_index_entry(RedisClusterWrapper& conn, const std::string& member);
  /// Warns, once per member and run, of a record of another scheme.
  void check_scheme(const std::string& member, const RedisReply& record);

  Options opts_;
  std::string instance_;
  double started_ = 0;
  RedisClusterWrapper main_conn_;                                  ///< the main thread's
  RedisClusterWrapper heartbeat_conn_;                             ///< heartbeat()'s
  std::optional<std::vector<std::string>> last_members_;           ///< main thread's
  std::optional<std::pair<std::size_t, std::size_t>> last_share_;  ///< main thread's
  std::optional<double> last_scan_;      ///< main thread's: when the legacy scan ran
  std::vector<std::string> legacy_;      ///< main thread's: members found by it only
  std::set<std::string> scheme_warned_;  ///< main thread's

  std::mutex state_mu_;  ///< guards last_cycle_, name_lost_ and the heartbeat's wait
  std::condition_variable wake_;
  std::optional<double> last_cycle_;
  bool name_lost_ = false;  ///< the record was last found held by another instance
  std::atomic<bool> stopped_{false};
  /// Held by each write of the record and by its deletion, so that no
  /// heartbeat writes it again once it is deleted.
  std::mutex write_mu_;
};

}  // namespace talmer
