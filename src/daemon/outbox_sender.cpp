#include "daemon/outbox_sender.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "log/log.h"
#include "rule/evaluation.h"

namespace talmer {

namespace {

// Entries read from an outbox at a time.
constexpr std::size_t READ_PAGE = 1000;
// How often the sender looks whether written events were acknowledged, while
// it has nothing else to do.
constexpr std::chrono::milliseconds CONFIRM_POLL{5};

// Events written in one write, the connection's byte count after it, and
// when the service's TCP acknowledged that count.
struct Written {
  std::size_t events = 0;
  std::uint64_t end = 0;
  std::optional<std::chrono::steady_clock::time_point> acknowledged_at = std::nullopt;
};

// One event waiting to be sent.
struct Waiting {
  std::shared_ptr<const OutboxEntry> entry;
  std::shared_ptr<const std::string> key;  ///< the stream that holds it, shared by its events
  bool earlier = false;                    ///< left by an earlier run or a lapsed member
};

class OutboxSender {
 public:
  OutboxSender(RunContext& config,
               const std::function<std::unique_ptr<QuenvarClient>()>& make_client)
      : config_(config),
        settings_(*config.outbox),
        own_key_(std::make_shared<const std::string>(settings_.key)),
        make_client_(make_client),
        outbox_(config.state_store),
        log_(*config.logger),
        // The client's own write time limit: the same key, the same default.
        ack_limit_(tuning_time_limit(config.daemon_config, "alert_timeout",
                                     QuenvarClient::Options{}.timeout)) {}

  void run() {
    const std::size_t take_max = std::max<std::size_t>(4096, config_.scale.alert_batch);
    while (!config_.draining()) {
      auto pairs = config_.alert_queue.take_many(next_wait(), take_max);
      config_.report_dropped_alerts();
      accept(pairs);
      work();
    }
    drain();
  }

 private:
  // How long the loop may wait on the queue before it has something to do.
  std::chrono::milliseconds next_wait() const {
    // Written events are confirmed as the service acknowledges them.
    if (written_ > 0 && waiting_.size() == written_)
      return std::min(config_.queue_wait, CONFIRM_POLL);
    if (waiting_.empty() && leftovers_read_) return config_.queue_wait;
    const double secs = std::clamp(next_attempt_ - config_.clock->now(), 0.0, 3600.0);
    return std::min(config_.queue_wait,
                    std::chrono::milliseconds(static_cast<long long>(secs * 1000) + 1));
  }

  void accept(std::vector<ResultPair>& pairs) {
    for (ResultPair& pair : pairs) {
      const CheckResult& r = pair.result;
      log_.debug("Sending alert: {} rc={} ({})", pair.item->name, r.rc, r.rc_text);
      if (!pair.outbox) {
        // Its event could not be made: it cannot be sent at all.
        log_.warn("Dropped the alert of rule {} for {}:{}: its event cannot be made",
                  pair.item->name, r.alert_hostname, r.alert_object);
        lost(1);
        continue;
      }
      waiting_.push_back(Waiting{std::move(pair.outbox), own_key_, false});
    }
    pairs.clear();
  }

  // What is due: reading what was left, claiming what lapsed members left,
  // the bounds, and sending.
  void work() {
    const double now = config_.clock->now();
    if (!leftovers_read_ && now >= next_attempt_) read_leftovers();
    // At the stop, what lapsed members left is for those that stay. A change
    // of members is looked at before anything decided after it is sent.
    const std::uint64_t members = config_.members_generation.load();
    if (settings_.member && leftovers_read_ && !config_.draining() &&
        (now >= next_claim_check_ || members != members_seen_)) {
      members_seen_ = members;
      claim_lapsed(now);
    }
    keep_bounds(now);
    // Nothing of this run goes out before what was left.
    if (leftovers_read_) send_due();
    if (config_.self_meter) config_.self_meter->outbox_waiting(waiting_.size());
  }

  // Every entry this daemon's outbox (and any it claimed in an earlier run)
  // holds from earlier runs, ahead of this run's.
  void read_leftovers() {
    try {
      std::vector<std::string> keys{settings_.key};
      if (settings_.member) {
        outbox_.index_add(settings_.family, *settings_.member);
        for (const std::string& chain : outbox_.chains(settings_.family)) {
          if (chain.rfind(*settings_.member + ":", 0) == 0)
            keys.push_back(outbox_stream_key(settings_.family, chain));
        }
      }
      std::deque<Waiting> earlier;
      for (const std::string& key : keys) {
        const std::size_t before = earlier.size();
        read_stream(key, earlier, true);
        // A claimed stream emptied by a run that ended before deleting it.
        if (earlier.size() == before && key != settings_.key)
          forget_stream(key, key.substr(settings_.family.size() + 1));
      }
      leftovers_read_ = true;
      failures_ = 0;
      if (!earlier.empty()) log_.info("Sending {} alerts left in the outbox", earlier.size());
      waiting_.insert(waiting_.begin(), earlier.begin(), earlier.end());
    } catch (const std::exception& e) {
      warn_pair(log_, "An error occurred while reading the outbox", e.what());
      failed_attempt();
    }
  }

  // Appends every entry of `key` to `out`, those of this run excepted when
  // `skip_own_run` (they come through the queue).
  void read_stream(const std::string& key, std::deque<Waiting>& out, bool skip_own_run) {
    const auto stream = std::make_shared<const std::string>(key);
    std::string after = "-";
    for (;;) {
      std::vector<OutboxEntry> page = outbox_.read(key, after, READ_PAGE);
      for (OutboxEntry& e : page) {
        after = e.id;
        if (skip_own_run && e.run == config_.run_id) continue;
        out.push_back(Waiting{std::make_shared<OutboxEntry>(std::move(e)), stream, true});
      }
      if (page.size() < READ_PAGE) return;
    }
  }

  // Claims the outbox of every member whose membership record has lapsed, and
  // puts its entries first: they were decided before anything this daemon
  // decides for the objects it takes over.
  void claim_lapsed(double now) {
    next_claim_check_ = now + settings_.claim_check_secs;
    try {
      // Put back, should a claim by another member have taken it out.
      outbox_.index_add(settings_.family, *settings_.member);
      for (const std::string& chain : outbox_.chains(settings_.family)) {
        const std::string owner = chain.substr(0, chain.find(':'));
        if (owner == *settings_.member) continue;
        if (outbox_.exists(settings_.members_prefix + ":" + owner)) continue;
        const std::string from = outbox_stream_key(settings_.family, chain);
        const std::string claimed = *settings_.member + ":" + chain;
        const std::string to = outbox_stream_key(settings_.family, claimed);
        if (!outbox_.claim(from, to)) {
          if (!outbox_.exists(from)) outbox_.index_remove(settings_.family, chain);
          continue;
        }
        outbox_.index_add(settings_.family, claimed);
        outbox_.index_remove(settings_.family, chain);
        std::deque<Waiting> theirs;
        read_stream(to, theirs, false);
        if (theirs.empty()) {
          forget_stream(to, claimed);
          continue;
        }
        log_.info("Sending {} alerts left in the outbox of member {}", theirs.size(), owner);
        // After what is written already, before everything else.
        waiting_.insert(waiting_.begin() + static_cast<std::ptrdiff_t>(written_), theirs.begin(),
                        theirs.end());
      }
    } catch (const std::exception& e) {
      warn_pair(log_, "An error occurred while looking for the outboxes of lapsed members",
                e.what());
    }
  }

  // Deletes a claimed stream once it is empty, and its index entry.
  void forget_stream(const std::string& key, const std::string& chain) {
    try {
      outbox_.drop_if_empty(key);
      if (!outbox_.exists(key)) outbox_.index_remove(settings_.family, chain);
    } catch (const std::exception&) {
      // Found again by the next check, and deleted then.
    }
  }

  // Drops the entries beyond outbox_max (the oldest) and those older than
  // outbox_max_age_secs, counted as lost.
  void keep_bounds(double now) {
    std::size_t full = 0, old = 0;
    while (waiting_.size() > settings_.max) {
      drop_front();
      ++full;
    }
    // Oldest first: what was left comes before this run's entries.
    while (!waiting_.empty() && now - waiting_.front().entry->at > settings_.max_age_secs) {
      drop_front();
      ++old;
    }
    if (full + old == 0) return;
    delete_forgotten();
    lost(full + old);
    dropped_full_ += full;
    if (dropped_full_ > 0 &&
        (!last_full_warning_ || now - *last_full_warning_ >= OUTBOX_WARN_SECS)) {
      log_.warn("The outbox is full: {} oldest alerts dropped", dropped_full_);
      dropped_full_ = 0;
      last_full_warning_ = now;
    }
    if (old > 0) {
      log_.warn("{} alerts older than {} s were dropped from the outbox", old,
                whole_seconds(settings_.max_age_secs));
    }
  }

  // Sends what waits, oldest first, while the service takes it.
  void send_due() {
    confirm();
    while (waiting_.size() > written_ && config_.clock->now() >= next_attempt_ &&
           !config_.drain_expired()) {
      if (!send_some()) {
        failed_attempt();
        return;
      }
    }
  }

  // Writes up to OUTBOX_DELETE_BATCH waiting events not written yet,
  // alert_batch at a time, on the current connection. They leave the outbox
  // once the service's TCP has acknowledged them (confirm()). False when a
  // write failed: everything not acknowledged is written again on the next
  // connection.
  bool send_some() {
    if (!client_ && !build_client()) return false;
    bool up = false;
    try {
      up = client_->connect_if_needed();
    } catch (const std::exception& e) {
      warn_pair(log_, "An error occurred while connecting to the alerting service", e.what());
    }
    if (!up) {
      unconfirm();
      return false;
    }
    if (client_->connection_number() != connection_) {
      // A new connection: what the old one did not confirm goes again, first.
      unconfirm();
      connection_ = client_->connection_number();
      acknowledged_ = 0;
      acknowledged_at_ = std::chrono::steady_clock::now();
    }
    const std::size_t count = std::min(waiting_.size() - written_, OUTBOX_DELETE_BATCH);
    std::string packets;
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(count - done, config_.scale.alert_batch);
      packets.clear();
      for (std::size_t i = written_; i < written_ + n; ++i) packets += waiting_[i].entry->packet;
      if (!client_->deliver(packets)) {
        unconfirm();
        return false;
      }
      if (unconfirmed_.empty()) acknowledged_at_ = std::chrono::steady_clock::now();
      if (outage_) {
        log_.info("The alerting service is reached again: sending {} waiting alerts",
                  waiting_.size());
        outage_ = false;
        failures_ = 0;
      }
      unconfirmed_.push_back(Written{n, client_->bytes_sent()});
      written_ += n;
      done += n;
    }
    confirm();
    return true;
  }

  // The events written whose bytes the service's TCP acknowledged, and whose
  // connection the service then kept open for OUTBOX_SETTLE, leave the
  // outbox: a service that ends the connection at once may have read nothing
  // of what its kernel acknowledged, so that is written again.
  void confirm() {
    if (unconfirmed_.empty()) return;
    if (!client_ || !client_->connected() || client_->connection_number() != connection_) {
      unconfirm();
      return;
    }
    const std::uint64_t acknowledged = client_->bytes_acknowledged();
    const auto now = std::chrono::steady_clock::now();
    if (acknowledged > acknowledged_) {
      acknowledged_ = acknowledged;
      acknowledged_at_ = now;
    }
    // Only the writes acknowledged since the last look: the others before
    // them have their time already.
    for (; acknowledged_writes_ < unconfirmed_.size() &&
           unconfirmed_[acknowledged_writes_].end <= acknowledged;
         ++acknowledged_writes_) {
      unconfirmed_[acknowledged_writes_].acknowledged_at = now;
    }
    const auto settled = [&](const Written& w) {
      return w.acknowledged_at && now - *w.acknowledged_at >= OUTBOX_SETTLE;
    };
    if (settled(unconfirmed_.front()) && !client_->open()) {
      unconfirm();
      return;
    }
    std::size_t earlier = 0;
    while (!unconfirmed_.empty() && settled(unconfirmed_.front())) {
      for (std::size_t i = 0; i < unconfirmed_.front().events; ++i) {
        earlier += waiting_.front().earlier ? 1 : 0;
        forget(waiting_.front());
        waiting_.pop_front();
      }
      written_ -= unconfirmed_.front().events;
      unconfirmed_.pop_front();
      --acknowledged_writes_;
    }
    delete_forgotten();
    if (earlier > 0 && config_.self_meter) config_.self_meter->alerts_resent(earlier);
    // A service that takes nothing for a whole write time limit is not
    // reached: the connection goes, and what it did not take is written again
    // on the next one.
    if (!unconfirmed_.empty() && now - acknowledged_at_ > ack_limit_) {
      client_->close();
      unconfirm();
      failed_attempt();
    }
  }

  // Nothing written is known to have arrived: it is all written again.
  void unconfirm() {
    written_ = 0;
    unconfirmed_.clear();
    acknowledged_writes_ = 0;
  }

  // Drops the oldest waiting event, written or not.
  void drop_front() {
    forget(waiting_.front());
    waiting_.pop_front();
    if (written_ == 0) return;
    --written_;
    if (--unconfirmed_.front().events == 0) {
      unconfirmed_.pop_front();
      if (acknowledged_writes_ > 0) --acknowledged_writes_;
    }
  }

  bool build_client() {
    try {
      client_ = make_client_();
      // A send in progress when the drain's time runs out is cut there.
      if (client_) client_->set_abort_check([this] { return config_.drain_expired(); });
    } catch (const std::exception& e) {
      warn_pair(log_, "An error occurred while creating the alerting client", e.what());
    }
    return client_ != nullptr;
  }

  // The service could not be reached: the next attempt waits a pause that
  // doubles with every failure, up to OUTBOX_RETRY_MAX_SECS.
  void failed_attempt() {
    const double now = config_.clock->now();
    const double pause =
        std::min(OUTBOX_RETRY_MAX_SECS,
                 OUTBOX_RETRY_FIRST_SECS * static_cast<double>(1ULL << std::min(failures_, 10)));
    ++failures_;
    next_attempt_ = now + pause;
    if (!leftovers_read_) return;
    outage_ = true;
    if (!last_outage_warning_ || now - *last_outage_warning_ >= OUTBOX_WARN_SECS) {
      log_.warn("The alerting service cannot be reached: {} alerts wait in the outbox",
                waiting_.size());
      last_outage_warning_ = now;
    }
  }

  // The entry of an event sent or dropped, to be deleted from its stream.
  void forget(const Waiting& w) { to_delete_[*w.key].push_back(w.entry->id); }

  // Deletes the forgotten entries, a round trip per stream; what cannot be
  // deleted now is tried again with the next ones (at worst it is sent again
  // after a restart).
  void delete_forgotten() {
    for (auto it = to_delete_.begin(); it != to_delete_.end();) {
      try {
        outbox_.remove(it->first, it->second);
        if (it->first != settings_.key && !holds_entries_of(it->first)) {
          forget_stream(it->first, it->first.substr(settings_.family.size() + 1));
        }
        it = to_delete_.erase(it);
      } catch (const std::exception& e) {
        if (it->second.size() > settings_.max) it->second.clear();
        warn_pair(log_, "An error occurred while deleting sent alerts from the outbox", e.what());
        return;
      }
    }
  }

  bool holds_entries_of(const std::string& key) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Waiting& w) { return *w.key == key; });
  }

  // At the stop, once no worker is left: what waits goes out until the
  // drain's deadline; what is left of this run is counted and stays.
  void drain() {
    for (;;) {
      auto pairs = config_.alert_queue.take_many(std::chrono::milliseconds(0), 4096);
      if (pairs.empty()) break;
      accept(pairs);
    }
    while (!config_.drain_expired() && (!waiting_.empty() || !leftovers_read_)) {
      work();
      if (waiting_.empty() && leftovers_read_) break;
      // Pause until the next attempt, looking at the deadline as it goes.
      const auto step = std::chrono::milliseconds(50);
      if (written_ > 0 && waiting_.size() == written_) std::this_thread::sleep_for(CONFIRM_POLL);
      while (!config_.drain_expired() && config_.clock->now() < next_attempt_)
        std::this_thread::sleep_for(step);
    }
    config_.report_dropped_alerts();
    const auto unsent = std::count_if(waiting_.begin(), waiting_.end(),
                                      [](const Waiting& w) { return !w.earlier; });
    if (unsent > 0)
      log_.warn("{} alerts were not sent at the stop: they wait in the outbox", unsent);
    if (config_.self_meter) config_.self_meter->outbox_waiting(waiting_.size());
  }

  void lost(std::size_t count) {
    if (config_.self_meter) config_.self_meter->alerts_lost(count);
  }

  RunContext& config_;
  const OutboxSettings& settings_;
  const std::shared_ptr<const std::string>
      own_key_;  ///< settings_.key, shared by this run's events
  const std::function<std::unique_ptr<QuenvarClient>()>& make_client_;
  Outbox outbox_;
  spdlog::logger& log_;
  std::unique_ptr<QuenvarClient> client_;
  std::deque<Waiting> waiting_;
  /// The first written_ events of waiting_ are written on connection
  /// connection_, not yet acknowledged; unconfirmed_ splits them by write.
  std::size_t written_ = 0;
  std::deque<Written> unconfirmed_;
  std::size_t acknowledged_writes_ = 0;  ///< the first of unconfirmed_, acknowledged
  std::uint64_t connection_ = 0;
  std::uint64_t acknowledged_ = 0;                         ///< bytes of connection_ acknowledged
  std::chrono::steady_clock::time_point acknowledged_at_;  ///< when acknowledged_ last grew
  const std::chrono::milliseconds ack_limit_;              ///< tuning.alert_timeout
  std::uint64_t members_seen_ = 0;  ///< the members_generation claims last looked at
  std::map<std::string, std::vector<std::string>> to_delete_;  ///< stream: ids
  bool leftovers_read_ = false;
  double next_attempt_ = 0;
  double next_claim_check_ = 0;
  int failures_ = 0;
  bool outage_ = false;
  std::optional<double> last_outage_warning_;
  std::optional<double> last_full_warning_;
  std::size_t dropped_full_ = 0;
};

}  // namespace

void run_outbox_sender(RunContext& config,
                       const std::function<std::unique_ptr<QuenvarClient>()>& make_client) {
  OutboxSender(config, make_client).run();
}

}  // namespace talmer
