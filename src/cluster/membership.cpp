/*
 * Claims a named record with an expiry in Redis, keeps it refreshed, and picks one owner per rule
 * by scoring the live members against it. join() comes first; then the heartbeat thread rewrites
 * the record while the main thread calls cycle_started(), holds_name() and live_members(), whose
 * list is what rule_owner() chooses from. state_mu_ covers the state both threads touch, and
 * write_mu_ orders a heartbeat against the deletion in leave(). The record is written before its
 * index entry, because a listing prunes entries that have no record.
 */
#include "cluster/membership.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "base/stop_signal.h"
#include "log/log.h"

namespace talmer {

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned char: where char is signed, a byte above 0x7f would otherwise be
  // sign-extended and change the upper bits of the hash.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Each step, an xor with a shifted copy or a product with an odd constant, can be undone modulo
// 2^64, so two different inputs never give the same result.
std::uint64_t fmix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Daemons compute this separately and must agree on it. A change to the bytes or the mixing needs
// a new OWNERSHIP_HASH, so that check_scheme() can warn of members still using the old one.
std::uint64_t ownership_score(std::string_view member, std::string_view rule) {
  std::string bytes;
  bytes.reserve(member.size() + 1 + rule.size());
  // The zero byte keeps the border between the names in the hash: "ab" with "c" and "a" with "bc"
  // would otherwise be the same bytes.
  bytes.append(member).push_back('\0');
  bytes.append(rule);
  return fmix64(fnv1a64(bytes));
}

// The result refers to an element of `members`, so the vector must outlive it and stay unchanged
// while it is used.
const std::string& rule_owner(const std::vector<std::string>& members, std::string_view rule) {
  const std::string* best = &members.front();
  std::uint64_t best_score = ownership_score(*best, rule);
  for (std::size_t i = 1; i < members.size(); ++i) {
    std::uint64_t s = ownership_score(members[i], rule);
    // The tie rule makes the choice independent of the order of the list.
    if (s > best_score || (s == best_score && members[i] < *best)) {
      best = &members[i];
      best_score = s;
    }
  }
  return *best;
}

Json MemberRecord::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["instance"] = instance;
  j["started"] = started;
  j["last_cycle"] = last_cycle ? Json(*last_cycle) : Json();
  j["hash"] = OWNERSHIP_HASH;
  return j;
}

namespace {

std::string random_instance_id() {
  std::random_device rd;
  // Two 32-bit draws fill the 64 bits, printed as exactly 16 hex digits; the buffer's 17th byte
  // holds the terminator.
  std::uint64_t id = (std::uint64_t{rd()} << 32) ^ rd();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

// A SCAN pattern that matches `text` literally.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The text member `field` of a record's text; "" when it holds none.
std::string record_field(const std::string& text, const char* field) {
  // Text that does not parse yields "", which never equals a 16-digit instance id, so a damaged
  // record counts as held by another instance.
  try {
    Json j = parse_json(text);
    if (j.is_object())
      if (auto it = j.find(field); it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const Json::exception&) {
  }
  return "";
}

std::string instance_of(const std::string& text) {
  return record_field(text, "instance");
}

// A name never holds ':': an index entry or a key with one names no member.
bool is_member_name(std::string_view name) {
  return !name.empty() && name.find(':') == std::string_view::npos;
}

// A record is this instance's while the JSON it holds names our instance id
// (ARGV[1]). Its bytes would not do: every heartbeat writes other ones, and a
// write whose reply was lost leaves us unsure which ones are held.
constexpr const char* OURS_LUA =
    "local function ours(held) "
    "local ok, r = pcall(cjson.decode, held) "
    "return ok and type(r) == 'table' and r.instance == ARGV[1] end ";

// ARGV[2] the record, ARGV[3] its expiry. 1: refreshed, 2: claimed (it was
// absent), 0: another instance's, left as it is.
const std::string REFRESH_SCRIPT =
    std::string(OURS_LUA) +
    "local held = redis.call('GET', KEYS[1]) "
    "if not held then "
    "if redis.call('SET', KEYS[1], ARGV[2], 'NX', 'EX', ARGV[3]) "
    "then return 2 end return 0 end "
    "if ours(held) then "
    "redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1 end "
    "return 0";
// These mirror the numbers returned inside REFRESH_SCRIPT; change both together.
constexpr long long REFRESHED = 1, CLAIMED = 2;

// 1: deleted, 0: absent, -1: another instance's, left as it is.
const std::string LEAVE_SCRIPT = std::string(OURS_LUA) +
                                 "local held = redis.call('GET', KEYS[1]) "
                                 "if not held then return 0 end "
                                 "if ours(held) then return redis.call('DEL', KEYS[1]) end "
                                 "return -1";
constexpr long long HELD_BY_ANOTHER = -1;

}  // namespace

// The connections are built from redis_options(), which reads opts_, so opts_ must stay declared
// before them in the class.
Membership::Membership(Options opts)
    : opts_(std::move(opts)),
      instance_(random_instance_id()),
      main_conn_(redis_options()),
      heartbeat_conn_(redis_options()) {
  if (!opts_.clock) opts_.clock = std::make_shared<SystemClock>();
  if (!opts_.logger) opts_.logger = spdlog::default_logger();
  started_ = opts_.clock->now();
}

RedisOptions Membership::redis_options() const {
  return talmer::redis_options(opts_.server);
}

std::string Membership::key() const {
  return opts_.cluster.prefix + ":" + opts_.cluster.name;
}

std::string Membership::record_text() {
  MemberRecord r{name(), instance_, started_, std::nullopt};
  {
    // The heartbeat thread builds this text while the main thread may be in cycle_started().
    // Callers must not hold state_mu_ already, as the mutex is not recursive.
    std::lock_guard lock(state_mu_);
    r.last_cycle = last_cycle_;
  }
  return r.to_json().dump();
}

// The signal passed on never reports an interrupt, so the wait ends only with the name claimed or
// an exception.
void Membership::join() {
  class Uninterrupted final : public StopSignal {
   public:
    bool stop_requested() override { return false; }
    bool wait_for(double seconds) override {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      return false;
    }
  } uninterrupted;
  join(uninterrupted);
}

bool Membership::join(StopSignal& stop) {
  using namespace std::chrono;
  const std::string expire = std::to_string(opts_.cluster.expire_secs);
  // One poll is added to the expiry, so a record written just before this daemon started has time
  // to lapse: 30.2 seconds with the defaults.
  const auto deadline = steady_clock::now() + seconds(opts_.cluster.expire_secs) + opts_.poll;
  std::optional<std::string> seen_text;
  long long seen_ttl = 0;
  for (;;) {
    // NX makes the claim atomic: of several daemons starting under one name, one gets the record
    // and the others a nil reply.
    RedisReply set = main_conn_.execute({"SET", key(), record_text(), "NX", "EX", expire});
    if (!set.is_nil()) {
      main_conn_.execute({"SADD", index_key(), name()});
      return true;
    }
    RedisReply held = main_conn_.execute({"GET", key()});
    if (held.is_nil()) continue;  // lapsed just now
    long long ttl = main_conn_.execute({"PTTL", key()}).integer;
    std::string other = instance_of(held.str);
    // An abandoned record keeps its text while its time to live only falls, say from 12000 to
    // 11800 ms. Changed text, or a rise from 12000 to 29900, shows that a live holder wrote it
    // since the last look.
    if (seen_text && (held.str != *seen_text || ttl > seen_ttl)) {
      throw MemberNameTakenError("the member name " + name() +
                                 " is held by a live daemon (instance " + other +
                                 "): its record under " + key() + " was refreshed");
    }
    if (steady_clock::now() >= deadline) {
      throw MemberNameTakenError("the member name " + name() + " is held by instance " + other +
                                 ": its record under " + key() + " did not lapse within " + expire +
                                 " seconds");
    }
    if (!seen_text) {
      opts_.logger->info("Waiting up to {} seconds for the record {} of instance {} to lapse",
                         expire, key(), other);
    }
    seen_text = held.str;
    seen_ttl = ttl;
    if (stop.wait_for(duration<double>(opts_.poll).count())) {
      opts_.logger->info("Interrupted while waiting for the record {} to lapse", key());
      return false;
    }
  }
}

void Membership::heartbeat_loop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // SigintStop takes the signal on the main thread, which works only while no thread leaves it
  // unblocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const auto period = std::chrono::seconds(opts_.cluster.heartbeat_secs);
  auto due = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lock(state_mu_);
      // The predicate also guards against spurious wake-ups. The lock ends with this block because
      // heartbeat() takes state_mu_ itself.
      if (wake_.wait_until(lock, due, [&] { return stopped_.load(); })) return;
    }
    // Counted from the previous due time and not from now, so a slow heartbeat does not shift the
    // later ones: with a period of 10 seconds they stay due at 10, 20 and 30.
    due += period;
    heartbeat();
  }
}

void Membership::heartbeat() {
  std::string text = record_text();
  std::lock_guard write(write_mu_);
  // Checked under write_mu_: leave() sets the flag before it takes that lock, so a heartbeat
  // either finishes before the deletion or stops here.
  if (stopped_) return;
  long long outcome = 0;
  try {
    outcome = heartbeat_conn_
                  .execute({"EVAL", REFRESH_SCRIPT, "1", key(), instance_, text,
                            std::to_string(opts_.cluster.expire_secs)})
                  .integer;
  } catch (const std::exception& e) {
    warn_pair(*opts_.logger, "An error occurred while refreshing the membership record " + key(),
              e.what());
    // A failed call tells nothing about who holds the name, so name_lost_ keeps its last value.
    return;
  }
  const bool ours = outcome == REFRESHED || outcome == CLAIMED;
  note_name_lost(!ours);
  if (!ours) return;
  try {
    // Repeated at each successful heartbeat, which restores an entry that was pruned or whose
    // earlier write failed.
    heartbeat_conn_.execute({"SADD", index_key(), name()});
  } catch (const std::exception& e) {
    warn_pair(*opts_.logger, "An error occurred while refreshing the membership record " + key(),
              e.what());
  }
}

void Membership::note_name_lost(bool lost) {
  std::lock_guard lock(state_mu_);
  // Only a change is logged, so a name lost over many heartbeats gives one error and not one per
  // period.
  if (lost == name_lost_) return;
  name_lost_ = lost;
  if (lost) {
    opts_.logger->error(
        "Cluster member name {} is held by another instance: this daemon evaluates no rules "
        "until it can claim it again",
        name());
  } else {
    opts_.logger->info("Cluster member name {} is claimed again: this daemon evaluates rules again",
                       name());
  }
}

bool Membership::holds_name() {
  try {
    RedisReply held = main_conn_.execute({"GET", key()});
    // An absent record is not a loss, since the next heartbeat may claim it. Finding our own
    // record does not clear the flag either; that is left to heartbeat().
    if (!held.is_nil() && instance_of(held.str) != instance_) note_name_lost(true);
  } catch (const std::exception& e) {
    warn_pair(*opts_.logger, "An error occurred while reading the membership record " + key(),
              e.what());
  }
  std::lock_guard lock(state_mu_);
  return !name_lost_;
}

void Membership::stop_heartbeat() {
  {
    // Although stopped_ is atomic, it is set under the lock: otherwise the loop could test it,
    // miss the notification and sleep until the next heartbeat is due.
    std::lock_guard lock(state_mu_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void Membership::leave() {
  stop_heartbeat();
  std::lock_guard write(write_mu_);
  try {
    long long left = main_conn_.execute({"EVAL", LEAVE_SCRIPT, "1", key(), instance_}).integer;
    // When another instance holds the name, the index entry now stands for that instance and must
    // stay.
    if (left != HELD_BY_ANOTHER) drop_index_entry(main_conn_, name());
  } catch (const std::exception& e) {
    warn_pair(*opts_.logger, "An error occurred while deleting the membership record " + key(),
              e.what());
  }
}

void Membership::cycle_started(double now) {
  std::lock_guard lock(state_mu_);
  last_cycle_ = now;
}

std::vector<std::string> Membership::live_members() {
  std::vector<std::string> candidates;
  for (const auto& entry : main_conn_.execute({"SMEMBERS", index_key()}).elements)
    if (is_member_name(entry.str) && entry.str != name()) candidates.push_back(entry.str);
  // Candidates before this position came from the index, those after it from the legacy scan; only
  // the former have an entry to prune.
  const std::size_t indexed = candidates.size();
  scan_legacy_members(candidates);
  // The stored scan can be older than the index, so a member that has gained an entry since then
  // is skipped here.
  for (const auto& m : legacy_)
    if (std::find(candidates.begin(), candidates.begin() + indexed, m) ==
        candidates.begin() + indexed)
      candidates.push_back(m);

  std::vector<std::vector<std::string>> reads;
  for (const auto& m : candidates) reads.push_back({"GET", opts_.cluster.prefix + ":" + m});
  std::vector<std::optional<RedisReply>> records;
  main_conn_.pipeline_by_key(reads, records);

  // This daemon is listed without a look at its record, so the list is never empty, as
  // rule_owner() requires.
  std::vector<std::string> members{name()};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const RedisReply& record = *records[i];
    if (!record.is_nil()) {
      check_scheme(candidates[i], record);
      members.push_back(candidates[i]);
    } else if (i < indexed && drop_index_entry(main_conn_, candidates[i])) {
      // The record came back between the read and the pruning, so the member counts as live after
      // all.
      members.push_back(candidates[i]);
    }
  }
  // Sorted so that a different reply order from the set does not look like a change to
  // members_changed().
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

void Membership::scan_legacy_members(const std::vector<std::string>& indexed) {
  const double now = opts_.clock->now();
  // A clock set back does not postpone the scan.
  if (last_scan_ && now >= *last_scan_ && now - *last_scan_ < LEGACY_SCAN_SECS) return;
  const std::string head = opts_.cluster.prefix + ":";
  RedisReply keys = main_conn_.keys(glob_escaped(head) + "*");
  // Cleared only once the keys have arrived: a scan that throws keeps the earlier names and leaves
  // last_scan_ alone, so the next listing tries again.
  legacy_.clear();
  for (const auto& k : keys.elements) {
    std::string member = k.str.substr(head.size());
    if (is_member_name(member) && member != name() &&
        std::find(indexed.begin(), indexed.end(), member) == indexed.end())
      legacy_.push_back(std::move(member));
  }
  last_scan_ = now;
}

bool Membership::drop_index_entry(RedisClusterWrapper& conn, const std::string& member) {
  conn.execute({"SREM", index_key(), member});
  // A heartbeat writes the record before the entry: a record written since
  // the caller found it absent may have had its entry removed just now.
  if (conn.exists(opts_.cluster.prefix + ":" + member).integer == 0) return false;
  conn.execute({"SADD", index_key(), member});
  return true;
}

void Membership::check_scheme(const std::string& member, const RedisReply& record) {
  if (scheme_warned_.count(member)) return;
  // A record that is not a string, does not parse or lacks the field is treated like one that
  // names another scheme.
  if (record.type == RedisReply::Type::string && record_field(record.str, "hash") == OWNERSHIP_HASH)
    return;
  scheme_warned_.insert(member);
  opts_.logger->warn(
      "Cluster member {} shares rules by another scheme: rules may be evaluated twice or not at "
      "all until every member runs this version",
      member);
}

bool Membership::members_changed(const std::vector<std::string>& members) {
  // An empty optional equals no vector, which makes the first call report a change.
  if (last_members_ == members) return false;
  last_members_ = members;
  return true;
}

bool Membership::share_changed(std::size_t owned, std::size_t listed) {
  const std::pair share{owned, listed};
  if (last_share_ == share) return false;
  last_share_ = share;
  return true;
}

std::vector<std::string> Membership::known_members() const {
  return last_members_ ? *last_members_ : std::vector<std::string>{name()};
}

}  // namespace talmer
