// The durable outbox (alerting.outbox): every alert event a worker decides is
// appended to a Redis stream on the state store's server before the state
// record that decides it is written, and deleted once the alerting service's
// TCP has acknowledged it and the service kept the connection open a moment
// after (outbox_sender.h). Events
// that a killed process, a stop cut short or an outage of the alerting
// service left behind are sent at the next start, or by a live member once
// the member that left them has lapsed.
//
// Keys, all with the hash tag "{<state prefix>.outbox}" so that one node of a
// Redis Cluster holds them all (and a claim can rename one into another):
//   "{P.outbox}"            the stream of a daemon without a cluster section;
//   "{P.outbox}:<chain>"    a member's stream: <chain> is the member name, or
//                           "<claimer>:<chain>" for a stream a live member
//                           claimed from a lapsed one;
//   "{P.outbox}/members"    a set of the chains whose stream may exist.
// None lies under "P:", so the sweep never lists them as records.
//
// An Outbox is one thread's connection to these keys; not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/redisc.h"
#include "store/store_settings.h"

namespace talmer {

/// The alerting section's outbox keys; absent from the run context when the
/// outbox is off.
struct OutboxSettings {
  std::size_t max = 100000;     ///< alerting.outbox_max: entries kept, the oldest dropped beyond
  double max_age_secs = 86400;  ///< alerting.outbox_max_age_secs: older entries are not sent
  std::string key;              ///< this daemon's stream
  std::string family;           ///< "{P.outbox}"
  std::optional<std::string> member;  ///< the member name with a cluster section
  std::string members_prefix;         ///< of the membership records, with a member name
  double claim_check_secs = 15;       ///< between two looks for lapsed members' outboxes
};

inline constexpr std::size_t OUTBOX_MAX_LIMIT = 10'000'000;
inline constexpr double OUTBOX_MAX_AGE_MIN = 60;
inline constexpr double OUTBOX_MAX_AGE_MAX = 2'592'000;

/// "{<state prefix>.outbox}".
std::string outbox_family(std::string_view state_prefix);
/// The stream of `chain` (a member name, or a claimed chain), or the family's
/// own stream for none.
std::string outbox_stream_key(std::string_view family, const std::optional<std::string>& chain);
/// The set of chains whose stream may exist.
std::string outbox_index_key(std::string_view family);

/// The outbox settings of a configuration whose alerting.outbox is true
/// (validate_config has checked the keys); nullopt when it is off.
/// `state_prefix` is the state store's, `member` the cluster member name.
std::optional<OutboxSettings> outbox_settings(const Json& config, std::string_view state_prefix,
                                              const std::optional<std::string>& member);
/// Throws ConfigError for an alerting.outbox, outbox_max or
/// outbox_max_age_secs of the wrong kind or out of range.
void validate_outbox_keys(const Json& alerting);

/// One event in an outbox.
struct OutboxEntry {
  std::string id;      ///< the stream entry's id; empty until added
  std::string packet;  ///< the event's bytes, made when the alert was decided
  std::string run;     ///< the run of the daemon that decided it
  double at = 0;       ///< when it was decided (wall-clock seconds)
  std::string rule;    ///< the rule's name as listed
};

/// What one daemon's outbox holds, for `talmer-rules outbox`.
struct OutboxHolding {
  std::string member;  ///< "-" for a daemon without a cluster section
  std::size_t entries = 0;
  double oldest_at = 0;  ///< when the oldest entry was decided
};

class Outbox;
/// The outboxes of the family that hold entries, the one without a member
/// first, then by member name; a stream a member claimed from another counts
/// as the claimer's. Throws StoreError.
std::vector<OutboxHolding> outbox_holdings(Outbox& outbox, const std::string& family);

class Outbox {
 public:
  /// Connects lazily to the state store's server.
  explicit Outbox(const StoreSettings& server);

  /// Appends `entries` to `key` in one round trip, in order, and sets their
  /// ids. Throws StoreError (StoreUnreachableError when the server cannot be
  /// reached); the entries known to be added have their ids all the same.
  void add(const std::string& key, std::vector<OutboxEntry*>& entries);
  /// Deletes the entries `ids` of `key` in one round trip. Throws StoreError.
  void remove(const std::string& key, const std::vector<std::string>& ids);
  /// Up to `count` entries of `key` after the id `after` ("-" for the
  /// first), oldest first. Throws StoreError.
  std::vector<OutboxEntry> read(const std::string& key, const std::string& after,
                                std::size_t count);
  /// The number of entries of `key`. Throws StoreError.
  std::size_t length(const std::string& key);
  /// Deletes `key` while it holds no entry. Throws StoreError.
  void drop_if_empty(const std::string& key);

  /// The chains of the index. Throws StoreError.
  std::vector<std::string> chains(const std::string& family);
  /// Adds or removes a chain of the index. Throws StoreError.
  void index_add(const std::string& family, const std::string& chain);
  void index_remove(const std::string& family, const std::string& chain);
  /// Renames `from` to `to` when `from` exists and `to` does not, in one
  /// atomic step: true when this call did it. Throws StoreError.
  bool claim(const std::string& from, const std::string& to);
  /// Whether `key` exists (any type). Throws StoreError.
  bool exists(const std::string& key);

 private:
  RedisReply execute(const std::vector<std::string>& argv);
  RedisClusterWrapper conn_;
};

}  // namespace talmer
