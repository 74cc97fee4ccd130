// A worker with the durable outbox on: every alert it decides is in the
// outbox (a real redis-server) before the record that decides it is written,
// and an alert whose record was not written is taken back out.
#include "daemon/outbox.h"

#include <gtest/gtest.h>

#include "store/store_dictionary.h"
#include "support/evaluation_fixture.h"
#include "support/shared_redis.h"

namespace talmer {

namespace {

// A state store in memory whose batch writes can fail or find their
// condition gone for chosen objects, and which notes how many entries the
// outbox held when each batch was written.
class WatchedState : public DictionaryStore {
 public:
  explicit WatchedState(RedisServer& redis) : DictionaryStore("state"), redis_(&redis) {}

  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    outbox_at_write.push_back(std::stoul(redis_->command({"XLEN", "{state.outbox}"})));
    std::vector<WriteOutcome> out;
    for (const auto& w : writes) {
      if (w.name == failing) {
        out.push_back({WriteOutcome::failed, "Connection reset", true});
      } else if (w.name == gone) {
        out.push_back({WriteOutcome::not_written, "", false});
      } else {
        out.push_back(DictionaryStore::set_many({w})[0]);
      }
    }
    return out;
  }

  std::string failing, gone;
  std::vector<std::size_t> outbox_at_write;

 private:
  RedisServer* redis_;
};

class WorkerOutbox : public SharedRedisTest<> {
 protected:
  WorkerOutbox() : state_(redis_) {
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    server_.host = redis_.host();
    server_.port = redis_.port();
    server_.prefix = "state";
    o.state_store = server_;
    o.outbox = outbox_settings(Json{{"alerting", {{"outbox", true}}}}, "state", std::nullopt);
    config_ = std::make_unique<RunContext>(o);
    tracker_ = std::make_unique<StateTracker>(StateTracker::Options{&state_, clock_});
  }

  void run(const std::string& body, Outbox& outbox) {
    WorkerUnits worker(*config_, check_, state_, *tracker_, &outbox);
    auto item = make_work_item("metricquery:disk", rule_record());
    QueryRunner runner = [&](const std::string&) { return body; };
    worker.evaluator.process(item, runner, [] { return QueryRunner(); });
  }

  std::vector<ResultPair> alerts() {
    std::vector<ResultPair> out;
    while (auto p = config_->alert_queue.take(std::chrono::milliseconds(0)))
      out.push_back(std::move(*p));
    return out;
  }

  // The objects of the outbox's entries, oldest first.
  std::vector<std::string> outbox_objects() {
    std::vector<std::string> out;
    for (const OutboxEntry& e : Outbox(server_).read("{state.outbox}", "-", 100))
      out.push_back(e.packet.substr(84, e.packet.find('\0', 84) - 84));
    return out;
  }

  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000.0);
  StoreSettings server_;
  std::unique_ptr<RunContext> config_;
  DictionaryStore check_{"checks"};
  WatchedState state_;
  std::unique_ptr<StateTracker> tracker_;
};

}  // namespace

TEST_F(WorkerOutbox, AlertsAreInTheOutboxBeforeTheirRecords) {
  Outbox outbox(server_);
  run(answer({{"sda", 50}, {"sdb", 95}}), outbox);
  EXPECT_EQ(state_.outbox_at_write, (std::vector<std::size_t>{2}));
  auto queued = alerts();
  ASSERT_EQ(queued.size(), 2u) << log_.text();
  const auto stored = Outbox(server_).read("{state.outbox}", "-", 10);
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(queued[i].outbox);
    EXPECT_EQ(queued[i].outbox->id, stored[i].id);
    EXPECT_EQ(queued[i].outbox->packet, stored[i].packet) << "the bytes decided are the bytes kept";
    EXPECT_EQ(stored[i].run, config_->run_id);
    EXPECT_EQ(stored[i].rule, "metricquery:disk");
  }
  EXPECT_EQ(stored[1].packet[7], 2) << "rc";
}

// A record that was not written, because its write failed or its object
// was removed meanwhile, leaves no alert behind.
TEST_F(WorkerOutbox, AnAlertWhoseRecordWasNotWrittenIsTakenBack) {
  struct Case {
    const char* failing;
    const char* gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"web01:sdb", "", {"sda", "sdc"}},
      {"", "web01:sdb", {"sda", "sdc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + c.gone);
    redis_.command({"FLUSHALL"});
    state_ = WatchedState(redis_);
    state_.failing = c.failing;
    state_.gone = c.gone;
    if (*c.gone) {  // known, then removed by another worker before the write
      state_.set("web01:sdb", Json{{"id", "web01:sdb"},
                                   {"track_start", 1},
                                   {"last_change", 1},
                                   {"last_touched", 1},
                                   {"state", "normal"},
                                   {"data", nullptr}});
    }
    Outbox outbox(server_);
    run(answer({{"sda", 50}, {"sdb", 20}, {"sdc", 99}}), outbox);
    EXPECT_EQ(outbox_objects(), c.kept);
    std::vector<std::string> queued;
    for (const auto& p : alerts()) queued.push_back(p.result.alert_object);
    EXPECT_EQ(queued, c.kept);
  }
}

// With the outbox off, a worker writes nothing beside its records and its
// alerts carry no event made in advance: the sender makes them as it sends.
TEST_F(WorkerOutbox, OffItLeavesNoTrace) {
  config_->outbox.reset();
  WorkerUnits worker(*config_, check_, state_, *tracker_);
  auto item = make_work_item("metricquery:disk", rule_record());
  QueryRunner runner = [&](const std::string&) { return answer({{"sda", 95}}); };
  worker.evaluator.process(item, runner, [] { return QueryRunner(); });
  auto queued = alerts();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(queued[0].outbox);
  EXPECT_TRUE(state_.exists("web01:sda"));
  EXPECT_EQ(redis_.command({"DBSIZE"}), "0");
}

// The outbox cannot be written: the item fails as for a store failure, and
// nothing is recorded, so the next cycle decides again.
TEST_F(WorkerOutbox, AnOutboxThatCannotBeWrittenFailsTheItem) {
  StoreSettings nowhere = server_;
  nowhere.port = 1;  // nobody listens
  nowhere.timeout = std::chrono::milliseconds(500);
  Outbox outbox(nowhere);
  run(answer({{"sda", 95}}), outbox);
  EXPECT_TRUE(
      log_.has("[WARNING] talmerd - An error occurred while processing the answer for rule "
               "metricquery:disk"))
      << log_.text();
  EXPECT_FALSE(state_.exists("web01:sda"));
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(state_.outbox_at_write.empty()) << "no record write at all";

  Outbox working(server_);
  run(answer({{"sda", 95}}), working);
  EXPECT_EQ(alerts().size(), 1u) << "decided again: a first sighting";
  EXPECT_EQ(outbox_objects(), (std::vector<std::string>{"sda"}));
}

}  // namespace talmer

namespace talmer {

// The outbox's keys share one slot of a Redis Cluster, reached through a
// node that does not serve it: every step, the claim's rename included.
TEST(OutboxOnACluster, EveryStepWorksThroughRedirects) {
  RedisCluster cluster;
  const std::string family = outbox_family("state");
  RedisServer* owner = cluster.owner_of(family);
  RedisServer* other = nullptr;
  for (RedisServer* m : cluster.masters())
    if (m != owner) other = m;
  ASSERT_NE(other, nullptr);
  StoreSettings server;
  server.host = other->host();
  server.port = other->port();
  Outbox outbox(server);

  const std::string mine = outbox_stream_key(family, std::string("mon-a"));
  std::vector<OutboxEntry> entries(3);
  std::vector<OutboxEntry*> added;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].packet = std::string(408, char('a' + i));
    entries[i].run = "r1";
    entries[i].at = 1'800'000'000.5;
    entries[i].rule = "metricquery:disk";
    added.push_back(&entries[i]);
  }
  outbox.add(mine, added);
  outbox.index_add(family, "mon-a");
  EXPECT_EQ(outbox.length(mine), 3u);
  auto read = outbox.read(mine, entries[0].id, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].packet, entries[1].packet);
  EXPECT_EQ(read[0].at, 1'800'000'000.5);
  EXPECT_EQ(read[0].run, "r1");

  const auto holding = outbox_holdings(outbox, family);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0].member, "mon-a");
  EXPECT_EQ(holding[0].entries, 3u);

  const std::string claimed = outbox_stream_key(family, std::string("mon-b:mon-a"));
  EXPECT_TRUE(outbox.claim(mine, claimed));
  EXPECT_FALSE(outbox.claim(mine, claimed)) << "claimed once";
  outbox.remove(claimed, {entries[0].id, entries[1].id, entries[2].id});
  outbox.drop_if_empty(claimed);
  EXPECT_FALSE(outbox.exists(claimed));
  EXPECT_EQ(outbox.chains(family), (std::vector<std::string>{"mon-a"}));
}

}  // namespace talmer
