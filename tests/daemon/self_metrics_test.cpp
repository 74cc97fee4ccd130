#include "daemon/self_metrics.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace talmer {

namespace {

struct Meter {
  explicit Meter(std::string member = "") {
    RunContext::Options o;
    o.logger = log.logger();
    o.clock = clock;
    config = std::make_unique<RunContext>(o);
    meter = std::make_unique<SelfMeter>(*config, "mon01", member);
  }
  std::optional<SelfPoint> point() { return meter->points.take(std::chrono::milliseconds(0)); }
  ItemFigures item(std::uint64_t cycle, bool done, std::uint64_t series, std::uint64_t alerts,
                   std::optional<double> query_ms) {
    ItemFigures f;
    f.cycle = cycle, f.done = done, f.series = series, f.alerts = alerts, f.query_ms = query_ms;
    return f;
  }

  LogCapture log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<RunContext> config;
  std::unique_ptr<SelfMeter> meter;
};

}  // namespace

TEST(SelfMeter, ACycleEndsWithItsLastItem) {
  Meter m;
  std::uint64_t c = m.meter->cycle_started();
  m.meter->rules_queued(3, 2, 1);
  m.clock->advance(2);
  ItemFigures flapping = m.item(c, true, 3, 1, 20.0);
  flapping.alerts_flapping = 2;
  flapping.alerts_silenced = 4;
  m.meter->item_finished(flapping);
  m.meter->alerts_lost(1);
  m.meter->metrics_dropped(7);
  EXPECT_FALSE(m.point()) << "one item still runs";
  m.clock->advance(1.5);
  m.meter->item_finished(m.item(c, false, 0, 0, 10.0));
  auto p = m.point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tags, (Json{{"host", "mon01"}}));
  EXPECT_EQ(p->time, m.clock->now());
  Json want = Json::parse(R"({"rules_listed": 3, "rules_queued": 2, "rules_skipped": 1,
      "items_done": 1, "items_failed": 1, "series": 3, "alerts": 1, "alerts_lost": 1, "alerts_flapping": 2,
      "alerts_silenced": 4, "metrics_dropped": 7, "work_queue": 0, "alert_queue": 0, "metric_queue": 0,
      "cycle_secs": 3.5, "query_ms_p50": 10.0, "query_ms_p99": 20.0, "query_ms_max": 20.0})");
  EXPECT_EQ(p->fields, want) << p->fields.dump();
  EXPECT_TRUE(p->fields["series"].is_number_integer());
  EXPECT_TRUE(m.log.has("[DEBUG] talmerd - Cycle 1 took 3.500 s: 3 rules listed, 2 queued"))
      << m.log.text();
}

TEST(SelfMeter, AnUnfinishedCycleEndsWhenTheNextStartsAndLateItemsCountThere) {
  Meter m;
  std::uint64_t first = m.meter->cycle_started();
  m.meter->rules_queued(1, 1, 0);
  m.clock->advance(60);
  std::uint64_t second = m.meter->cycle_started();
  auto p = m.point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fields["cycle_secs"], 60.0);
  EXPECT_EQ(p->fields["items_done"], 0);
  EXPECT_FALSE(p->fields.contains("query_ms_p50")) << "no query, no query times";

  m.meter->rules_queued(1, 1, 0);
  m.meter->item_finished(m.item(first, true, 5, 0, 1.0));  // late: does not end the second
  EXPECT_FALSE(m.point());
  m.clock->advance(4);
  m.meter->item_finished(m.item(second, true, 5, 0, 2.0));
  p = m.point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fields["items_done"], 2);
  EXPECT_EQ(p->fields["series"], 10);
  EXPECT_EQ(p->fields["cycle_secs"], 4.0);

  m.meter->cycle_started();
  m.meter->rules_queued(0, 0, 0);
  EXPECT_TRUE(m.point()) << "a cycle that queued nothing ends at once";
}

// The stop makes the point of a cycle it cut short, and no second point for a
// cycle that has one.
TEST(SelfMeter, TheStopMakesAPointOnlyForACycleThatHasNone) {
  Meter m;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t c = m.meter->cycle_started();
    m.meter->rules_queued(2, 1, 0);
    m.meter->item_finished(m.item(c, true, 3, 1, 5.0));
    m.clock->advance(60);
  }
  m.meter->run_ended();
  int points = 0;
  while (m.point()) ++points;
  EXPECT_EQ(points, 2) << "two cycles, two points";

  std::uint64_t c = m.meter->cycle_started();
  m.meter->rules_queued(2, 2, 0);
  m.meter->item_finished(m.item(c, true, 4, 0, 5.0));
  m.clock->advance(7);
  m.meter->run_ended();  // one item still ran
  auto p = m.point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->fields["rules_queued"], 2);
  EXPECT_EQ(p->fields["items_done"], 1);
  EXPECT_EQ(p->fields["series"], 4);
  EXPECT_EQ(p->fields["cycle_secs"], 7.0);
  EXPECT_FALSE(m.point());
}

TEST(SelfMeter, NearestRankPercentiles) {
  std::vector<double> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  EXPECT_EQ(SelfMeter::nearest_rank(hundred, 0.50), 50);
  EXPECT_EQ(SelfMeter::nearest_rank(hundred, 0.99), 99);
  EXPECT_EQ(SelfMeter::nearest_rank({7}, 0.99), 7);
  EXPECT_EQ(SelfMeter::nearest_rank({1, 2, 3}, 0.5), 2);
}

TEST(SelfMeter, OneOfSeveralDaemonsTagsItsMemberName) {
  Meter m("mon01-a");
  std::uint64_t c = m.meter->cycle_started();
  m.meter->rules_queued(1, 1, 0);
  m.meter->item_finished(m.item(c, true, 1, 0, 5.0));
  auto p = m.point();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tags, (Json{{"host", "mon01"}, {"member", "mon01-a"}}));
}

}  // namespace talmer
