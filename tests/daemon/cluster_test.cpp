// Several daemons in one process share the rules of one check store through
// a real redis-server: each has its own run context, workers, membership
// with its heartbeat, and scheduling loop, and its own fake InfluxDB that
// counts the queries per rule. The loops pause on a gate the test opens, one
// cycle at a time; Redis expires the records of killed members in real time.
// And a membership record on a Redis Cluster outlives a failover of its master.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "cluster/membership.h"
#include "daemon/scheduler.h"
#include "daemon/worker.h"
#include "store/store_redis.h"
#include "support/http_fake.h"
#include "support/log_capture.h"
#include "support/numbered_rules.h"
#include "support/redis_server.h"
#include "support/shared_redis.h"
#include "tracker/statetracker.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

constexpr int RULES = 30;
constexpr int EXPIRE_SECS = 3;
constexpr auto PERIOD = 500ms;  // the pace of cycles while waiting on an expiry

// A scheduling loop's pause that lasts until the test lets the next cycle
// start, or stops the loop.
class CycleGate : public StopSignal {
 public:
  bool stop_requested() override {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  bool wait_for(double) override {
    std::unique_lock lock(mu_);
    ++cycles_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || stopped_; });
    if (stopped_) return true;
    --permits_;
    return false;
  }
  void next() {
    std::lock_guard lock(mu_);
    ++permits_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  /// Waits until `n` cycles have ended; false after a bound.
  bool wait_cycles(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return cycles_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int permits_ = 0;
  int cycles_ = 0;
  bool stopped_ = false;
};

class InProcessDaemon {
 public:
  InProcessDaemon(const RedisServer& redis, const std::string& name) : name_(name) {
    influx_.set_response(200, R"({"results":[{"statement_id":0}]})");
    RunContext::Options o;
    o.logger = log_.logger();
    o.queue_wait = 100ms;
    o.check_store = StoreSettings{redis.host(), redis.port(), "checks", true, 2000ms};
    o.state_store = StoreSettings{redis.host(), redis.port(), "state", false, 2000ms};
    o.daemon_config = Json{
        {"influxdb", {{"hostname", influx_.host()}, {"port", influx_.port()}, {"dbname", "db"}}}};
    config_ = std::make_unique<RunContext>(o);
    Membership::Options mo;
    mo.cluster = ClusterSettings{name, "members", 1, EXPIRE_SECS};
    mo.server = config_->state_store;
    mo.logger = log_.logger();
    config_->membership = std::make_shared<Membership>(mo);
    check_store_ = open_store(config_->check_store);
  }
  ~InProcessDaemon() { kill(); }

  void join() { config_->membership->join(); }
  void start() {
    auto m = config_->membership;
    threads_.emplace_back([m] { m->heartbeat_loop(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back(worker_thread, std::ref(*config_));
    threads_.emplace_back([this] {
      scheduling_loop(*config_, *check_store_, gate_);
      if (orderly_) config_->membership->leave();
    });
  }
  /// The orderly stop, as the daemon's main thread does it.
  void stop() {
    orderly_ = true;
    end();
  }
  /// As a SIGKILL looks to the others: nothing more is written or deleted.
  void kill() {
    config_->membership->stop_heartbeat();
    end();
  }

  CycleGate& gate() { return gate_; }
  FakeHttpServer& influx() { return influx_; }
  LogCapture& log() { return log_; }
  RunContext& config() { return *config_; }
  const std::string& name() const { return name_; }

  /// The rules queried so far, with how often.
  std::map<std::string, int> queried() const {
    static const std::regex rule("r(\\d\\d)_m");
    std::map<std::string, int> counts;
    for (const auto& r : influx_.requests()) {
      std::smatch m;
      if (std::regex_search(r.target, m, rule)) ++counts[numbered_rule_name(std::stoi(m[1].str()))];
    }
    return counts;
  }

 private:
  void end() {
    gate_.stop();
    // The loop first: it deletes the record, on an orderly stop, before the
    // other threads are told to end.
    if (!threads_.empty()) threads_.back().join();
    config_->request_exit();
    config_->begin_drain();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::string name_;
  LogCapture log_;
  FakeHttpServer influx_;
  std::unique_ptr<RunContext> config_;
  std::unique_ptr<Store> check_store_;
  CycleGate gate_;
  std::vector<std::thread> threads_;
  bool orderly_ = false;
};

class SharedRules : public SharedRedisTest<> {
 protected:
  void SetUp() override {
    for (int i = 0; i < RULES; ++i) {
      redis_.command({"SET", "checks:" + numbered_rule_name(i), numbered_rule(i).dump()});
    }
  }

  // Lets every daemon of `group` run one more cycle, and waits until each
  // has queued it and the queries of `expected` rules arrived.
  void cycle(const std::vector<InProcessDaemon*>& group, std::size_t expected) {
    std::size_t before = 0;
    for (auto* d : group) before += d->influx().request_count();
    for (auto* d : group) d->gate().next();
    settle(group, before + expected);
  }
  // Waits until the cycles that ran have queued and queried `total` rules in all.
  void settle(const std::vector<InProcessDaemon*>& group, std::size_t total) {
    auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::size_t n = 0, answered = 0;
      bool idle = true;
      for (auto* d : group) {
        n += d->influx().request_count();
        idle = idle && d->config().work_queue.size() == 0;
      }
      for (auto* d : group)
        answered += d->influx().wait_for_answers(d->influx().request_count(), 0ms);
      if ((n >= total && idle && answered == group.size()) ||
          std::chrono::steady_clock::now() > end)
        return;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Per rule, which daemon queried it and how often, over every daemon.
  static std::map<std::string, std::pair<std::string, int>> who_queried(
      const std::vector<InProcessDaemon*>& group) {
    std::map<std::string, std::pair<std::string, int>> out;
    for (auto* d : group)
      for (const auto& [rule, n] : d->queried()) {
        EXPECT_EQ(out.count(rule), 0u)
            << rule << " was queried by " << out[rule].first << " and " << d->name();
        out[rule] = {d->name(), n};
      }
    return out;
  }
};

TEST_F(SharedRules, EachRuleOnceByItsOwnerAndHandedOverOnStopAndKill) {
  InProcessDaemon a(redis_, "a"), b(redis_, "b"), c(redis_, "c");
  std::vector<InProcessDaemon*> all = {&a, &b, &c};
  for (auto* d : all) d->join();  // every record is there before any cycle
  for (auto* d : all) d->start();
  settle(all, RULES);  // the first cycles start at once
  for (int round = 2; round <= 3; ++round) cycle(all, RULES);

  const std::vector<std::string> abc = {"a", "b", "c"};
  auto seen = who_queried(all);
  ASSERT_EQ(seen.size(), std::size_t(RULES));
  std::map<std::string, int> owned;
  for (const auto& [rule, by] : seen) {
    EXPECT_EQ(by.first, rule_owner(abc, rule)) << rule;
    EXPECT_EQ(by.second, 3) << rule << " is queried once per cycle";
    ++owned[by.first];
  }
  for (auto* d : all) {
    EXPECT_GT(owned[d->name()], 0) << d->name();
    EXPECT_EQ(d->log().count("Cluster members: a, b, c; this daemon owns " +
                             std::to_string(owned[d->name()]) + " of 30 rules"),
              1)
        << d->log().text();
  }

  // An orderly stop: the others take c's rules at their next cycle.
  c.stop();
  EXPECT_EQ(redis_.command({"EXISTS", "members:c"}), "0");
  for (auto* d : all) d->influx().clear_requests();
  std::vector<InProcessDaemon*> ab = {&a, &b};
  cycle(ab, RULES);
  seen = who_queried(ab);
  ASSERT_EQ(seen.size(), std::size_t(RULES));
  for (const auto& [rule, by] : seen) {
    EXPECT_EQ(by.first, rule_owner({"a", "b"}, rule)) << rule;
    EXPECT_EQ(by.second, 1) << rule;
  }
  EXPECT_TRUE(a.log().has("Cluster members: a, b; this daemon owns"));
  EXPECT_EQ(c.influx().request_count(), 0u);

  // A kill: b's record stays until it expires, so a skips b's rules until
  // then, and owns them all within the expiry and one period.
  b.kill();
  const auto killed = std::chrono::steady_clock::now();
  std::vector<InProcessDaemon*> only_a = {&a};
  int b_rules = static_cast<int>(seen.size()) - static_cast<int>(a.queried().size());
  ASSERT_GT(b_rules, 0);
  a.influx().clear_requests();
  cycle(only_a, RULES - b_rules);
  EXPECT_EQ(a.queried().size(), std::size_t(RULES - b_rules)) << "b's record has not lapsed yet";
  std::chrono::steady_clock::duration took{};
  for (;;) {
    std::this_thread::sleep_for(PERIOD);
    a.influx().clear_requests();
    cycle(only_a, RULES - b_rules);
    if (a.queried().size() == std::size_t(RULES)) {
      took = std::chrono::steady_clock::now() - killed;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - killed, 10s) << a.log().text();
  }
  // Generous for a busy machine, yet well short of what a missed expiry costs.
  EXPECT_LT(took, std::chrono::seconds(EXPIRE_SECS) + PERIOD + 1500ms);
  EXPECT_GE(took, std::chrono::seconds(EXPIRE_SECS) - 1s);
  EXPECT_TRUE(a.log().has("Cluster members: a; this daemon owns 30 of 30 rules"));
  a.stop();
}

// Two daemons that meet a new object at the same moment: both read it as
// absent, and the first write wins (SET NX); the other counts it as known,
// so the first sighting is recorded, and alerted, once.
class ReadThenHook : public RedisStore {
 public:
  using RedisStore::RedisStore;
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    auto reads = RedisStore::get_many(names, decoder);
    if (after_read) std::exchange(after_read, nullptr)();
    return reads;
  }
  std::function<void()> after_read;
};

TEST_F(SharedRules, FirstSightingByTwoDaemonsAtOnceIsNewForOne) {
  RedisStoreOptions o;
  o.host = redis_.host();
  o.port = redis_.port();
  o.prefix = "state";
  ReadThenHook first_store(o);
  RedisStore second_store(o);
  auto clock = std::make_shared<ManualClock>();
  StateTracker first(StateTracker::Options{&first_store, clock});
  StateTracker second(StateTracker::Options{&second_store, clock});
  const std::vector<StateTracker::Observation> seen = {{"web01:sda", "critical", Json{{"rc", 2}}}};
  std::vector<StateTracker::Observed> by_second;
  first_store.after_read = [&] { by_second = second.observe_many(seen); };
  auto by_first = first.observe_many(seen);
  ASSERT_EQ(by_second.size(), 1u);
  EXPECT_TRUE(by_second[0].is_new);
  EXPECT_EQ(by_first[0].status, StateTracker::Observed::tracked);
  EXPECT_FALSE(by_first[0].is_new);
  EXPECT_TRUE(by_first[0].added_elsewhere);
  EXPECT_FALSE(by_first[0].changed);
}

// A daemon configured on one master of a Redis Cluster whose membership record
// lives on another: that master dies and its replica takes over. The
// heartbeat, which had followed the redirect to the dead master, finds the
// new one, and the record never lapses.
TEST(MembershipOnACluster, TheRecordOutlivesAFailoverOfItsMaster) {
  RedisCluster cluster(RedisCluster::Options{1});
  auto masters = cluster.masters();
  ASSERT_EQ(masters.size(), 3u);
  RedisServer *victim = masters[0], *configured = masters[1];
  RedisServer* heir = cluster.replica_of(victim);
  ASSERT_NE(heir, nullptr);
  const std::string key = cluster.key_on(victim, "members:d");

  LogCapture log;
  Membership::Options mo;
  mo.cluster =
      ClusterSettings{key.substr(std::string("members:").size()), "members", 1, EXPIRE_SECS};
  mo.server = StoreSettings{configured->host(), configured->port(), "state", false, 2000ms};
  mo.logger = log.logger();
  auto membership = std::make_shared<Membership>(mo);
  membership->join();
  std::thread heartbeat([membership] { membership->heartbeat_loop(); });
  std::this_thread::sleep_for(1500ms);  // a heartbeat went to the victim
  ASSERT_NO_THROW(cluster.wait_until_replicated(victim));

  victim->kill();
  cluster.take_over(heir);
  // Past the record's expiry, it is there all along.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(EXPIRE_SECS + 1);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(heir->command({"EXISTS", key}), "1") << log.text();
    std::this_thread::sleep_for(200ms);
  }
  membership->stop_heartbeat();
  heartbeat.join();
  // At most the heartbeat in flight while the replica was taking over.
  EXPECT_LE(log.count("An error occurred while refreshing the membership record"), 1) << log.text();
}

}  // namespace

}  // namespace talmer
