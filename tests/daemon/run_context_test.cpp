/*
 * Exercises the state that the daemon's threads share: the timed queue, the exit flags, the JSON
 * check records, the bounded alert queue with its drop warning, and the gate that spaces out
 * sweeps. The queue tests run on real time and real threads. The alert and sweep tests build a
 * RunContext through ScaledConfig, whose ManualClock moves when a test advances it, so a minute
 * passes without waiting.
 */
#include "daemon/run_context.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "support/log_capture.h"

#include <set>
#include <thread>
#include <vector>

namespace talmer {

TEST(Queue, TakeReturnsEmptyAfterItsWait) {
  Queue<int> q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.take(std::chrono::milliseconds(50)).has_value());
  // Only the lower bound is checked, because a loaded machine may wake the thread late but the
  // wait must not end early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(Queue, ManyProducersAndConsumersLoseNothingAndKeepProducerOrder) {
  Queue<std::pair<int, int>> q;  // (producer, sequence)
  constexpr int PRODUCERS = 4, CONSUMERS = 4, PER_PRODUCER = 5000;
  std::vector<std::vector<std::pair<int, int>>> taken(CONSUMERS);
  // Counts items not yet taken, so consumers stop after the last of the 20000 is taken, not when
  // the queue is briefly empty.
  std::atomic<int> remaining{PRODUCERS * PER_PRODUCER};
  std::vector<std::thread> threads;
  for (int c = 0; c < CONSUMERS; ++c) {
    threads.emplace_back([&, c] {
      while (remaining.load() > 0) {
        // The short timeout sends an idle consumer back to read remaining; with an endless wait it
        // would hang once another consumer took the last item.
        if (auto v = q.take(std::chrono::milliseconds(10))) {
          // Each consumer writes to its own vector, and the main thread reads them after the
          // joins, so no lock is needed.
          taken[c].push_back(*v);
          --remaining;
        }
      }
    });
  }
  for (int p = 0; p < PRODUCERS; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < PER_PRODUCER; ++i) q.put({p, i});
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::pair<int, int>> all;
  for (auto& per_consumer : taken) {
    // One consumer sees just part of a producer's sequence, so gaps are fine but steps back are
    // not: 3, 7, 8 passes and 7, 3 fails. Starting at -1 lets sequence 0 pass.
    std::vector<int> last(PRODUCERS, -1);
    for (auto [p, i] : per_consumer) {
      EXPECT_GT(i, last[p]) << "a consumer saw producer " << p << " out of order";
      last[p] = i;
      EXPECT_TRUE(all.insert({p, i}).second) << "taken twice";
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(PRODUCERS * PER_PRODUCER));
}

TEST(RunContext, DefaultsAndExitBit) {
  RunContext c;
  EXPECT_EQ(c.work_threads, 2);
  EXPECT_EQ(c.flags.load(), 0u);
  // An exit request has to keep the other bits: 4 | 1 = 5.
  c.flags.fetch_or(4);
  c.request_exit();
  EXPECT_TRUE(c.exiting());
  EXPECT_EQ(c.flags.load(), 5u);
}

TEST(Records, JsonNumbersKeepTheirKind) {
  auto rule = Json::parse(R"({"warning": 80, "critical": 80.0, "other": 1e3})");
  EXPECT_TRUE(rule["warning"].is_number_integer());
  EXPECT_TRUE(rule["critical"].is_number_float());
  EXPECT_TRUE(rule["other"].is_number_float());
}

TEST(Records, CheckResultRoundTripsThroughJson) {
  CheckResult r{"web01", "disk0", 2, "disk0 at 93.25"};
  EXPECT_EQ(CheckResult::from_json(r.to_json()), r);
}

TEST(Records, CheckResultWithHostileValuesIsRejected) {
  // A whole-valued float such as 2.0 is refused like a string, and 18446744073709551615 is an
  // integer that fits only an unsigned 64-bit type. The last two texts lack rc_text and are not an
  // object.
  for (const char* text : {R"({"alert_hostname":"h","alert_object":"o","rc":1e20,"rc_text":""})",
                           R"({"alert_hostname":"h","alert_object":"o","rc":2.0,"rc_text":""})",
                           R"({"alert_hostname":"h","alert_object":"o","rc":-1,"rc_text":""})",
                           R"({"alert_hostname":"h","alert_object":"o","rc":18446744073709551615,)"
                           R"("rc_text":""})",
                           R"({"alert_hostname":"h","alert_object":"o","rc":"2","rc_text":""})",
                           R"({"alert_hostname":1,"alert_object":"o","rc":2,"rc_text":""})",
                           R"({"alert_hostname":"h","alert_object":"o","rc":2})", R"([1])"}) {
    EXPECT_THROW(CheckResult::from_json(Json::parse(text)), RecordError) << text;
  }
}

TEST(Queue, BoundedPutDropsTheOldest) {
  Queue<int> q;
  // put returns how many items it dropped to respect the bound, so filling up to 3 gives 0 and the
  // fourth put gives 1.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.put(i, 3), 0u);
  EXPECT_EQ(q.put(4, 3), 1u);
  EXPECT_EQ(q.put(5), 0u) << "no bound: nothing dropped";
  std::vector<int> left;
  while (auto v = q.take(std::chrono::milliseconds(0))) left.push_back(*v);
  EXPECT_EQ(left, (std::vector<int>{2, 3, 4, 5}));
}

namespace {

// The log and clock are declared before config, so they exist when its options are filled in and
// are destroyed after it.
struct ScaledConfig {
  explicit ScaledConfig(ScaleTuning scale) {
    RunContext::Options o;
    o.logger = log.logger();
    o.clock = clock;
    o.scale = scale;
    config = std::make_unique<RunContext>(o);
  }
  LogCapture log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config;
};

ResultPair alert(int n) {
  return ResultPair{nullptr, CheckResult{"h", "o" + std::to_string(n), 2, "t"}};
}

}  // namespace

TEST(AlertQueueBound, DropsTheOldestAndWarnsAtMostOnceAMinute) {
  // With a bound of 2, the puts of o2, o3 and o4 push out o0, o1 and o2. The first drop is logged
  // at once; the other two are counted for later.
  ScaledConfig s(ScaleTuning{0, false, 2});
  for (int i = 0; i < 5; ++i) s.config->put_alert(alert(i));
  const char* line = "[WARNING] talmerd - {} alerts were dropped: the alert queue is full";
  EXPECT_EQ(s.log.count(fmt::format(fmt::runtime(line), 1)), 1) << s.log.text();
  EXPECT_EQ(s.log.count("alerts were dropped"), 1) << "the later drops wait for the minute";
  std::vector<std::string> left;
  while (auto p = s.config->alert_queue.take(std::chrono::milliseconds(0)))
    left.push_back(p->result.alert_object);
  EXPECT_EQ(left, (std::vector<std::string>{"o3", "o4"}));

  s.clock->advance(ALERT_DROP_WARN_SECS - 1);
  s.config->report_dropped_alerts();
  EXPECT_EQ(s.log.count("alerts were dropped"), 1);
  // This completes the period since the first warning, so the two held drops come out as one line.
  s.clock->advance(1);
  s.config->report_dropped_alerts();
  EXPECT_EQ(s.log.count(fmt::format(fmt::runtime(line), 2)), 1) << s.log.text();
  s.clock->advance(ALERT_DROP_WARN_SECS);
  s.config->report_dropped_alerts();
  EXPECT_EQ(s.log.count("alerts were dropped"), 2) << "nothing new to report";

  ScaledConfig unbounded(ScaleTuning{});
  for (int i = 0; i < 100; ++i) unbounded.config->put_alert(alert(i));
  EXPECT_EQ(unbounded.config->alert_queue.size(), 100u);
}

TEST(SweepInterval, OneSweepAtATimeAndNoneWithinTheInterval) {
  ScaledConfig every(ScaleTuning{});
  EXPECT_TRUE(every.config->sweep_gate.begin());
  EXPECT_TRUE(every.config->sweep_gate.begin()) << "interval 0: every item sweeps";

  ScaledConfig s(ScaleTuning{60, false, 0});
  RunContext& c = *s.config;
  ASSERT_TRUE(c.sweep_gate.begin()) << "the first sweep of the process";
  // 100 s is past the 60 s interval, so this refusal comes from the running sweep alone.
  s.clock->advance(100);
  EXPECT_FALSE(c.sweep_gate.begin()) << "another sweep still runs";
  c.sweep_gate.end();
  EXPECT_TRUE(c.sweep_gate.begin());
  c.sweep_gate.end();
  // The interval runs from the start of the last granted sweep: 59.5 s is refused and 60 s is
  // granted. Both steps are exact in a double, so no rounding blurs the limit.
  s.clock->advance(59.5);
  EXPECT_FALSE(c.sweep_gate.begin()) << "one started 59.5 s ago";
  s.clock->advance(0.5);
  EXPECT_TRUE(c.sweep_gate.begin());
  c.sweep_gate.end();
}

}  // namespace talmer
