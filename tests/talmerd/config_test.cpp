/*
 * Checks the queue between threads, the flag word of the configuration, and how JSON becomes
 * records. The queue is tried empty and then with several producers and consumers, whose takings
 * are compared only after all threads have joined. The record tests pin that number kinds survive
 * parsing and that malformed check results are refused with RecordError.
 */
#include "talmerd/config.h"

#include <gtest/gtest.h>

#include "errors.h"

#include <set>
#include <thread>
#include <vector>

TEST(Queue, TakeReturnsEmptyAfterItsWait) {
  Queue<int> q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.take(std::chrono::milliseconds(50)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(Queue, ManyProducersAndConsumersLoseNothingAndKeepProducerOrder) {
  Queue<std::pair<int, int>> q;  // (producer, sequence)
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  std::vector<std::vector<std::pair<int, int>>> taken(kConsumers);
  std::atomic<int> remaining{kProducers * kPerProducer};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      // A consumer may wait for an item that another has just taken; the 10 ms limit lets it look
      // at the count again and leave once it is 0.
      while (remaining.load() > 0) {
        if (auto v = q.take(std::chrono::milliseconds(10))) {
          taken[c].push_back(*v);
          --remaining;
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.put({p, i});
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::pair<int, int>> all;
  for (auto& per_consumer : taken) {
    // Starts at -1 so that sequence 0 passes. Numbers must rise but may skip, since other
    // consumers take the ones between.
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : per_consumer) {
      EXPECT_GT(i, last[p]) << "a consumer saw producer " << p << " out of order";
      last[p] = i;
      EXPECT_TRUE(all.insert({p, i}).second) << "taken twice";
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
}

TEST(Config, DefaultsAndExitBit) {
  Config c;
  EXPECT_EQ(c.work_threads, 2);
  EXPECT_EQ(c.flags.load(), 0u);
  // Setting 4 first shows that request_exit keeps the other bits: 4 | 1 = 5.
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
  // Each text has one defect: an rc that is too big, a float though whole, negative, the largest
  // unsigned 64-bit value or a string; a numeric host; no rc_text; or no object at all.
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
