/*
 * Runs the scheduler's single cycle and its endless loop against Redis, an unreachable store and a
 * dictionary store, checking which rules reach the work queue, what is logged and how long the
 * loop pauses. ScriptedStop replaces real pauses and ends the loop, while HookedStore lets a test
 * change the data, the clock or the stop flag in the middle of a cycle. The Redis tests write
 * records as raw text, run one or more cycles and then take the items off the queue. Items stay
 * there between cycles until a test takes them, so their counts add up.
 */
#include "daemon/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cluster/membership.h"
#include "rule/check_store_keys.h"
#include "rule/silences.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

// Pauses cost nothing: each is recorded, and the loop stops after a few.
class ScriptedStop : public StopSignal {
 public:
  // The count includes the pause that ends the loop: with 3, the third wait_for returns true, so
  // the loop gets three cycles.
  explicit ScriptedStop(int pauses_before_stop) : left_(pauses_before_stop) {}
  bool stop_requested() override { return stop_now; }
  bool wait_for(double seconds) override {
    pauses.push_back(seconds);
    // The hook runs before the result is worked out, so a stop_now set inside it ends the loop at
    // this same pause.
    if (on_pause) on_pause();
    return --left_ <= 0 || stop_now;
  }
  std::vector<double> pauses;
  std::function<void()> on_pause;
  bool stop_now = false;

 private:
  int left_;
};

// A store that runs a hook around the calls the loop makes.
class HookedStore : public Store {
 public:
  // Keeps a reference only, so the inner store must outlive this one.
  explicit HookedStore(Store& inner) : inner_(inner) {}
  void set(std::string_view n, const Json& v) override { inner_.set(n, v); }
  Json get(std::string_view n) override {
    if (before_get) before_get(std::string(n));
    return inner_.get(n);
  }
  bool exists(std::string_view n) override { return inner_.exists(n); }
  long long del(std::string_view n) override { return inner_.del(n); }
  std::vector<std::string> keys(std::optional<std::string_view> n) override {
    auto k = inner_.keys(n);
    // The names are already copied into k here, so a key the hook deletes is still listed and its
    // later read finds nothing.
    if (after_keys && n == RULE_LISTING) after_keys();
    return k;
  }
  std::function<void(const std::string&)> before_get;
  std::function<void()> after_keys;  ///< after the listing of the rules

 private:
  Store& inner_;
};

// Empties the queue without waiting. The names are sorted because Redis lists keys in no fixed
// order.
std::vector<std::string> drain_names(RunContext& c) {
  std::vector<std::string> names;
  while (auto item = c.work_queue.take(std::chrono::milliseconds(0)))
    names.push_back((*item)->name);
  std::sort(names.begin(), names.end());
  return names;
}

class SchedulerRedis : public SharedRedisTest<> {
 protected:
  void SetUp() override {
    RedisStoreOptions o;
    o.host = redis_.host();
    o.port = redis_.port();
    o.prefix = "checks";
    o.serializer = json_serializer();
    store_ = std::make_unique<RedisStore>(o);
    RunContext::Options co;
    co.logger = log_.logger();
    config_ = std::make_unique<RunContext>(co);
  }
  // Writes past the store and its serializer, so a test can plant text that is not JSON and keep
  // the exact spelling of a number such as 80.0. The key needs the "checks:" prefix that the store
  // otherwise adds itself.
  void put_raw(const std::string& name, const std::string& text) {
    redis_.command({"SET", "checks:metricquery:" + name, text});
  }

  LogCapture log_;
  std::unique_ptr<RedisStore> store_;
  std::unique_ptr<RunContext> config_;
};

}  // namespace

TEST(RuleEnabled, OnlyAbsentOneAndTrue) {
  for (const char* on :
       {R"({})", R"({"enabled": 1})", R"({"enabled": 1.0})", R"({"enabled": true})"})
    EXPECT_TRUE(rule_enabled(Json::parse(on))) << on;
  // An explicit null counts as off although a missing field counts as on, and numbers are compared
  // with 1 exactly, so 2 and 1.5 are off too.
  for (const char* off : {R"({"enabled": 0})", R"({"enabled": false})", R"({"enabled": null})",
                          R"({"enabled": 2})", R"({"enabled": "1"})", R"({"enabled": "true"})",
                          R"({"enabled": 1.5})", R"({"enabled": [1]})"})
    EXPECT_FALSE(rule_enabled(Json::parse(off))) << off;
}

TEST_F(SchedulerRedis, QueuesEnabledRulesAsListed) {
  put_raw("absent", R"({"name": "a"})");
  put_raw("one", R"({"enabled": 1})");
  put_raw("onef", R"({"enabled": 1.0})");
  put_raw("true", R"({"enabled": true})");
  put_raw("zero", R"({"enabled": 0})");
  put_raw("false", R"({"enabled": false})");
  put_raw("null", R"({"enabled": null})");
  put_raw("two", R"({"enabled": 2})");
  put_raw("text", R"({"enabled": "1"})");
  // This record has no "enabled" field and would count as on, so the result of 4 shows that keys
  // outside metricquery are not taken for rules.
  redis_.command({"SET", "checks:mhst:h:o", R"({"upper_warning": 1})"});
  ScriptedStop stop(1);
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 4u);
  std::vector<std::string> want = {"metricquery:absent", "metricquery:one", "metricquery:onef",
                                   "metricquery:true"};
  EXPECT_EQ(drain_names(*config_), want);
  EXPECT_EQ(log_.text(), "");  // skipped rules leave no log line
}

// The silences are listed once a cycle, and every item of the cycle shares
// that one list; without silences the items carry none.
TEST_F(SchedulerRedis, ItemsOfACycleShareOneListOfSilences) {
  put_raw("cpu", R"({"name": "cpu"})");
  put_raw("disk", R"({"name": "disk"})");
  ScriptedStop stop(3);
  run_cycle(*config_, *store_, stop);
  for (int i = 0; i < 2; ++i) EXPECT_EQ((*config_->work_queue.take(0ms))->silences, nullptr);
  redis_.command(
      {"SET", "checks:silence:a1", R"({"host": "web01", "object": "*", "starts": 0, "ends": 1})"});
  run_cycle(*config_, *store_, stop);
  auto first = *config_->work_queue.take(0ms), second = *config_->work_queue.take(0ms);
  ASSERT_NE(first->silences, nullptr);
  // Compares the pointers, not the contents: both items must hold the very same list.
  EXPECT_EQ(first->silences, second->silences);
  EXPECT_EQ(first->silences->all().at(0).id, "a1");
  // With the silence gone, the next cycle must hand out a null pointer again and not the list of
  // the cycle before.
  redis_.command({"DEL", "checks:silence:a1"});
  run_cycle(*config_, *store_, stop);
  EXPECT_EQ((*config_->work_queue.take(0ms))->silences, nullptr);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(SchedulerRedis, ItemCarriesTheRuleAsRead) {
  // The query prints both numbers, so reading them all as doubles would show up as two equal
  // texts.
  put_raw("cpu", R"({"name": "cpu", "query": "{warning} {critical}", "warning": 80,
                     "critical": 80.0})");
  ScriptedStop stop(1);
  run_cycle(*config_, *store_, stop);
  auto item = config_->work_queue.take(std::chrono::milliseconds(0));
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->name, "metricquery:cpu");
  // The number kinds of the record survive into the rule.
  EXPECT_EQ((*item)->rule->query.get(), "80 80.0");
}

// A rule is made once per change of its record, and forgotten once the
// check store no longer lists it.
TEST_F(SchedulerRedis, RuleIsMadeAgainOnlyWhenItsRecordChanges) {
  put_raw("cpu", R"({"name": "cpu", "query": "q {warning}", "warning": 80})");
  put_raw("disk", R"({"name": "disk", "query": "d"})");
  // Runs one cycle and returns its rules by name. The returned maps keep the rules alive, so a new
  // Rule can't land at the address of an old one and the pointer comparisons below are reliable.
  auto cycle = [&] {
    ScriptedStop stop(1);
    run_cycle(*config_, *store_, stop);
    std::map<std::string, std::shared_ptr<const Rule>> out;
    while (auto item = config_->work_queue.take(0ms)) out[(*item)->name] = (*item)->rule;
    return out;
  };
  auto first = cycle();
  auto second = cycle();
  EXPECT_EQ(first["metricquery:cpu"], second["metricquery:cpu"]);
  // 80 and 80.0 are equal as numbers, yet the query text differs, so the change must be noticed by
  // more than numeric value.
  put_raw("cpu", R"({"name": "cpu", "query": "q {warning}", "warning": 80.0})");
  auto third = cycle();
  EXPECT_NE(third["metricquery:cpu"], second["metricquery:cpu"]);
  EXPECT_EQ(third["metricquery:cpu"]->query.get(), "q 80.0");
  // A change to one record leaves the cached rules of the others in place.
  EXPECT_EQ(third["metricquery:disk"], first["metricquery:disk"]);
  EXPECT_EQ(config_->rules.size(), 2u);
  redis_.command({"DEL", "checks:metricquery:disk"});
  cycle();
  EXPECT_EQ(config_->rules.size(), 1u);
}

TEST_F(SchedulerRedis, BadRecordIsSkippedWithWarningsAndGoneKeySilently) {
  put_raw("good", R"({"name": "g"})");
  put_raw("broken", "not json {");
  // Valid JSON, but a rule record must be an object, so it is reported like the broken text.
  put_raw("array", "[1, 2]");
  put_raw("gone", R"({"name": "x"})");
  HookedStore hooked(*store_);
  // Deletes the key between the listing and the read, as when a rule is removed while a cycle
  // runs. That is normal and must leave no log line.
  hooked.after_keys = [&] { redis_.command({"DEL", "checks:metricquery:gone"}); };
  ScriptedStop stop(1);
  EXPECT_EQ(run_cycle(*config_, hooked, stop), 1u);
  EXPECT_EQ(drain_names(*config_), std::vector<std::string>{"metricquery:good"});
  EXPECT_EQ(
      log_.count("[WARNING] talmerd - An error occurred while reading rule metricquery:broken"), 1);
  EXPECT_EQ(log_.count("An error occurred while reading rule metricquery:array"), 1);
  EXPECT_EQ(log_.count("The exception was related to "), 2);
  EXPECT_FALSE(log_.has("gone"));
}

TEST_F(SchedulerRedis, EveryCycleReadsAfresh) {
  put_raw("first", R"({})");
  ScriptedStop stop(3);
  int cycle = 0;
  // The hook runs between two cycles, so each write is first seen by the cycle that follows. The
  // queue is not drained in between, which gives 1 + 2 + 1 names at the end.
  stop.on_pause = [&] {
    if (++cycle == 1) put_raw("second", R"({})");
    if (cycle == 2) put_raw("first", R"({"enabled": 0})");
  };
  scheduling_loop(*config_, *store_, stop);
  // cycle 1: first; cycle 2: first, second; cycle 3: second
  std::vector<std::string> want = {"metricquery:first", "metricquery:first", "metricquery:second",
                                   "metricquery:second"};
  EXPECT_EQ(drain_names(*config_), want);
}

TEST_F(SchedulerRedis, InterruptStopsACycleInProgress) {
  // More than two batches, so that a third one is left that must not be started.
  const std::size_t rules = 2 * RULE_READ_BATCH + 10;
  std::vector<BatchWrite> writes;
  for (std::size_t i = 0; i < rules; ++i)
    writes.push_back({"metricquery:r" + std::to_string(i), Json::object()});
  store_->set_many(writes);
  HookedStore hooked(*store_);
  ScriptedStop stop(10);
  std::size_t reads = 0;
  // Raises the stop at the second read of the second batch. If a batch were 100 rules, the stop
  // would come at read 102, the batch would still be read to 200, and just the first 100 would be
  // queued.
  hooked.before_get = [&](const std::string&) {
    if (++reads == RULE_READ_BATCH + 2) stop.stop_now = true;
  };
  scheduling_loop(*config_, hooked, stop);
  EXPECT_EQ(config_->work_queue.size(), RULE_READ_BATCH) << "the batch being read is not queued";
  EXPECT_EQ(reads, 2 * RULE_READ_BATCH) << "no batch is read after the interrupt";
  // An interrupted cycle ends the loop directly, without a last pause.
  EXPECT_TRUE(stop.pauses.empty());
}

TEST_F(SchedulerRedis, RulesStillWaitingAreNotQueuedAgainWhenAskedTo) {
  for (const char* name : {"a", "b", "c"}) put_raw(name, "{}");
  put_raw("off", R"({"enabled": 0})");
  ScriptedStop stop(1);
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 3u);
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 3u) << "by default they are queued again";
  EXPECT_FALSE(log_.has("not queued again"));
  drain_names(*config_);

  // A second context has its own empty queue, so the items queued above don't count as waiting
  // here.
  RunContext::Options o;
  o.logger = log_.logger();
  o.scale.skip_waiting_rules = true;
  RunContext config(o);
  EXPECT_EQ(run_cycle(config, *store_, stop), 3u);
  ASSERT_TRUE(config.work_queue.take(std::chrono::milliseconds(0)));  // a worker took "a"
  // The rule that was taken is no longer waiting and is queued again, while the other two are held
  // back and counted in one warning. Each name is therefore on the queue once at the end.
  EXPECT_EQ(run_cycle(config, *store_, stop), 1u);
  EXPECT_EQ(log_.count("[WARNING] talmerd - 2 rules were not queued again: their items from an "
                       "earlier cycle are still waiting"),
            1);
  EXPECT_EQ(drain_names(config),
            (std::vector<std::string>{"metricquery:a", "metricquery:b", "metricquery:c"}));
}

// A daemon whose member name another instance took meanwhile (it was paused
// past the expiry) queues nothing until its heartbeat claims the name again.
TEST_F(SchedulerRedis, NoRuleIsQueuedWhileAnotherInstanceHoldsTheMemberName) {
  for (const char* name : {"a", "b"}) put_raw(name, "{}");
  // Each call builds a separate instance with the same settings, so both compete for the member
  // name d.
  auto member = [&] {
    Membership::Options o;
    o.cluster = ClusterSettings{"d", "members", 1, 3};
    o.server = StoreSettings{redis_.host(), redis_.port(), "state", false,
                             std::chrono::milliseconds(2000)};
    o.logger = log_.logger();
    return std::make_shared<Membership>(o);
  };
  auto paused = member();
  paused->join();
  config_->membership = paused;
  ScriptedStop stop(1);
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 2u);
  drain_names(*config_);

  // Deleting the key stands in for its expiry, so the test needn't wait for it.
  redis_.command({"DEL", "members:d"});
  auto taker = member();
  taker->join();
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 0u);
  // The heartbeat finds the name taken and must not seize it, so the next cycle still queues
  // nothing.
  paused->heartbeat();
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 0u);
  EXPECT_EQ(config_->work_queue.size(), 0u);
  EXPECT_EQ(log_.count("[ERROR] talmerd - Cluster member name d is held by another instance"), 1);

  // Leaving frees the name, but a cycle does not claim it; that takes the heartbeat of the paused
  // instance.
  taker->leave();
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 0u) << "until the name is claimed";
  paused->heartbeat();
  EXPECT_EQ(run_cycle(*config_, *store_, stop), 2u);
}

TEST(SchedulerFailures, UnreachableStoreWarnsAndTheLoopGoesOn) {
  LogCapture log;
  RunContext::Options co;
  co.logger = log.logger();
  RunContext config(co);
  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens there
  o.serializer = json_serializer();
  RedisStore store(o);
  ScriptedStop stop(2);
  // Each of the two cycles fails at the listing and must still reach its pause, without an
  // exception leaving the loop.
  scheduling_loop(config, store, stop);
  EXPECT_EQ(log.count("[WARNING] talmerd - An error occurred while listing the rules"), 2);
  EXPECT_EQ(log.count("[WARNING] talmerd - The exception was related to "), 2);
  EXPECT_EQ(stop.pauses.size(), 2u);
}

TEST(SchedulerTiming, PauseIsThePeriodLessTheCycleAtLeastOneSecond) {
  // The pause is 60 minus the cycle, raised to 1 when less is left: 60 - 0.2 = 59.8, while 59.5
  // leaves 0.5 and 75 leaves -15, so both pause for 1. The warning starts where the minimum takes
  // effect, so 59.0, which leaves exactly 1, stays silent.
  struct Case {
    double cycle, pause;
    bool warns;
  } cases[] = {{0.2, 59.8, false}, {59.0, 1.0, false}, {59.5, 1.0, true}, {75.0, 1.0, true}};
  for (const auto& c : cases) {
    LogCapture log;
    auto clock = std::make_shared<ManualClock>();
    RunContext::Options co;
    co.logger = log.logger();
    co.clock = clock;
    RunContext config(co);
    DictionaryStore dict;
    HookedStore store(dict);
    // Moving the clock inside the listing makes the cycle appear to last that long, with no real
    // waiting.
    store.after_keys = [&] { clock->advance(c.cycle); };
    ScriptedStop stop(1);
    scheduling_loop(config, store, stop);
    ASSERT_EQ(stop.pauses.size(), 1u);
    // The clock works in doubles, so the difference is compared with a small tolerance.
    EXPECT_NEAR(stop.pauses[0], c.pause, 1e-6) << c.cycle;
    EXPECT_EQ(log.has("Main loop work took"), c.warns) << c.cycle;
    if (c.cycle == 59.5) {
      EXPECT_TRUE(log.has("[WARNING] talmerd - Main loop work took 59.500 seconds"));
    }
  }
}

}  // namespace talmer
