// RedisClusterWrapper against a real cluster of three masters with a replica
// each: a master killed and its replica promoted, and a slot half-way
// through a migration. One cluster for the file; each test leaves it with
// every node up and every slot stable.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/errors.h"
#include "store/redisc.h"
#include "support/redis_server.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Commands = std::vector<std::vector<std::string>>;
using Replies = std::vector<std::optional<RedisReply>>;

RedisOptions options_for(const RedisServer& s) {
  RedisOptions o;
  o.host = s.host();
  o.port = s.port();
  o.timeout = 2000ms;
  return o;
}

class ClusterWithReplicas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new RedisCluster(RedisCluster::Options{1}); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->flushall(); }

  static RedisCluster* cluster_;
};
RedisCluster* ClusterWithReplicas::cluster_ = nullptr;

// Keys "<stem><i>" for i < n, with some on every master.
std::vector<std::string> keys_on_every_master(RedisCluster& cluster, const std::string& stem,
                                              int n) {
  std::vector<std::string> keys;
  std::map<RedisServer*, int> per_master;
  for (int i = 0; i < n; ++i) {
    keys.push_back(stem + std::to_string(i));
    ++per_master[cluster.owner_of(keys.back())];
  }
  EXPECT_EQ(per_master.size(), 3u);
  return keys;
}

// Through `w`, one by one and in batches: each key read (it holds `held`,
// or nothing when `held` is empty), then written `value`, and read back.
// Every step answers, and answers right.
void serves_every_key(RedisClusterWrapper& w, const std::vector<std::string>& keys,
                      const std::string& held, const std::string& value) {
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    RedisReply got = w.get(key);
    if (held.empty())
      EXPECT_TRUE(got.is_nil()) << got.str;
    else
      EXPECT_EQ(got.str, held);
    EXPECT_EQ(w.set(key, value + "/1").str, "OK");
    EXPECT_EQ(w.exists(key).integer, 1);
  }
  Commands sets, gets;
  for (const auto& key : keys) {
    sets.push_back({"SET", key, value});
    gets.push_back({"GET", key});
  }
  Replies replies;
  w.pipeline_by_key(gets, replies);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(replies[i]) << keys[i];
    EXPECT_EQ(replies[i]->str, value + "/1") << keys[i];
  }
  w.pipeline_by_key(sets, replies);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(replies[i]->str, "OK") << keys[i];
  w.pipeline_by_key(gets, replies);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(replies[i]->str, value) << keys[i];
}

TEST_F(ClusterWithReplicas, EveryMasterHasAReplica) {
  auto masters = cluster_->masters();
  ASSERT_EQ(masters.size(), 3u);
  for (auto* m : masters) EXPECT_NE(cluster_->replica_of(m), nullptr) << m->port();
  EXPECT_EQ(cluster_->nodes().size(), 6u);
}

TEST_F(ClusterWithReplicas, AfterAMasterDiesAndItsReplicaTakesOverEverySlotIsServedAgain) {
  auto masters = cluster_->masters();
  ASSERT_EQ(masters.size(), 3u);
  RedisServer *victim = masters[0], *survivor = masters[1];
  RedisServer* heir = cluster_->replica_of(victim);
  ASSERT_NE(heir, nullptr);
  const auto keys = keys_on_every_master(*cluster_, "fo:", 40);
  const std::string victim_key = cluster_->key_on(victim, "member:");
  const std::string survivor_key = cluster_->key_on(survivor, "member:");

  // Configured on the master that dies, on one that stays, and one on a
  // master that stays but whose only key lives on the one that dies: it
  // follows the redirect there (as the membership heartbeat does).
  RedisClusterWrapper on_victim(options_for(*victim)), on_survivor(options_for(*survivor));
  RedisClusterWrapper redirected(options_for(*survivor));
  serves_every_key(on_victim, keys, "", "a");
  serves_every_key(on_survivor, keys, "a", "b");
  EXPECT_EQ(redirected.set(victim_key, "1").str, "OK");
  EXPECT_EQ(redirected.port(), victim->port());
  ASSERT_NO_THROW(cluster_->wait_until_replicated(victim));  // the replica has every write

  victim->kill();

  // Until the replica takes over: the dead master's keys fail, soon; the
  // others' are served.
  auto start = Clock::now();
  EXPECT_THROW(on_survivor.get(victim_key), RedisConnectionError);
  EXPECT_THROW(redirected.set(victim_key, "2"), RedisConnectionError);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(on_survivor.set(survivor_key, "x").str, "OK");

  cluster_->take_over(heir);

  // Once it has: every key, one by one and in batches, with no error at all.
  EXPECT_NO_THROW(serves_every_key(on_victim, keys, "b", "c"));
  EXPECT_NO_THROW(serves_every_key(on_survivor, keys, "c", "d"));
  EXPECT_EQ(redirected.set(victim_key, "3").str, "OK");
  EXPECT_EQ(redirected.port(), heir->port());
  EXPECT_EQ(heir->command({"GET", victim_key}), "3");
  EXPECT_EQ(on_victim.keys("fo:*").elements.size(), keys.size());

  // The old master comes back as a replica of its heir.
  victim->start();
  cluster_->wait_until_ok();
  auto deadline = Clock::now() + 20s;
  while (cluster_->replica_of(heir) != victim && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cluster_->replica_of(heir), victim);
  EXPECT_NO_THROW(serves_every_key(on_victim, keys, "d", "e"));
}

// One hash slot between two masters, part of its keys migrated already.
class HalfMigratedSlot {
 public:
  HalfMigratedSlot(RedisCluster& cluster, RedisServer* from, RedisServer* to, int slot)
      : cluster_(cluster), from_(from), to_(to), slot_(std::to_string(slot)) {
    from_id_ = from_->command({"CLUSTER", "MYID"});
    to_id_ = to_->command({"CLUSTER", "MYID"});
    EXPECT_EQ(to_->command({"CLUSTER", "SETSLOT", slot_, "IMPORTING", from_id_}), "OK");
    EXPECT_EQ(from_->command({"CLUSTER", "SETSLOT", slot_, "MIGRATING", to_id_}), "OK");
  }
  /// Completes the migration: every key and the slot to the destination.
  ~HalfMigratedSlot() {
    std::vector<std::string> rest;
    std::string listed = from_->command({"CLUSTER", "GETKEYSINSLOT", slot_, "1000"});
    for (std::size_t start = 0, end; start < listed.size(); start = end + 1) {
      end = std::min(listed.find('\n', start), listed.size());
      rest.push_back(listed.substr(start, end - start));
    }
    migrate(rest);
    for (auto* n : cluster_.masters()) n->command({"CLUSTER", "SETSLOT", slot_, "NODE", to_id_});
    cluster_.wait_until_ok();
  }

  void migrate(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::vector<std::string> argv = {"MIGRATE", to_->host(), std::to_string(to_->port()), "", "0",
                                     "5000",    "KEYS"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    EXPECT_EQ(from_->command(argv), "OK");
  }

 private:
  RedisCluster& cluster_;
  RedisServer *from_, *to_;
  std::string slot_, from_id_, to_id_;
};

TEST_F(ClusterWithReplicas, EveryKeyOfAHalfMigratedSlotIsServed) {
  auto masters = cluster_->masters();
  ASSERT_EQ(masters.size(), 3u);
  // 40 keys of one slot: 15 moved to the destination, 15 still at the source,
  // 10 nowhere yet.
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("{mig}:" + std::to_string(i));
  RedisServer* from = cluster_->owner_of(keys[0]);
  RedisServer* to = from == masters[0] ? masters[1] : masters[0];
  for (int i = 0; i < 30; ++i) from->command({"SET", keys[i], "v" + std::to_string(i)});

  // A wrapper that learnt the slot map before, and fresh ones on the source
  // (only ASK to follow) and on the destination (MOVED, then ASK).
  RedisClusterWrapper knowing(options_for(*masters[2]));
  Replies replies;
  knowing.pipeline_by_key({{"GET", keys[0]}, {"GET", cluster_->key_on(masters[2], "x")}}, replies);
  RedisClusterWrapper on_source(options_for(*from)), on_destination(options_for(*to));

  HalfMigratedSlot slot(*cluster_, from, to, redis_key_slot(keys[0]));
  slot.migrate(std::vector<std::string>(keys.begin(), keys.begin() + 15));
  // Not without ASKING: the destination sends everybody else to the source.
  ASSERT_EQ(to->command({"GET", keys[0]}).rfind("MOVED ", 0), 0u);

  int round = 0;
  for (RedisClusterWrapper* w : {&knowing, &on_source, &on_destination}) {
    SCOPED_TRACE(round);
    const std::string tag = "r" + std::to_string(round++);
    for (int i = 0; i < 40; ++i) {
      RedisReply got = w->get(keys[i]);
      EXPECT_EQ(got.str, i < 30 ? "v" + std::to_string(i) : "") << keys[i];
      EXPECT_EQ(w->exists(keys[i]).integer, i < 30 ? 1 : 0) << keys[i];
    }
    const int configured = w->port();
    // New objects, first sightings written only when absent, as the state
    // records are: every one of them is recorded.
    Commands sightings, reads;
    for (int i = 0; i < 40; ++i) {
      sightings.push_back({"SET", "{mig}:" + tag + ":" + std::to_string(i), "new", "NX"});
      reads.push_back({"GET", sightings.back()[1]});
    }
    w->pipeline_by_key(sightings, replies);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i]->str, "OK") << sightings[i][1];
    w->pipeline_by_key(sightings, replies);  // known now: not written again
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(replies[i]->is_nil()) << sightings[i][1];
    w->pipeline_by_key(reads, replies);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i]->str, "new") << reads[i][1];
    // Single writes of a key absent at the source land at the destination.
    EXPECT_EQ(w->set("{mig}:" + tag + ":single", "s").str, "OK");
    EXPECT_EQ(w->get("{mig}:" + tag + ":single").str, "s");
    // ASK moves neither the wrapper nor its slot map.
    if (w != &on_destination) {
      EXPECT_EQ(w->port(), configured);
    }

    // The 40 old keys, read and written in batches.
    Commands gets, sets;
    for (int i = 0; i < 40; ++i) {
      gets.push_back({"GET", keys[i]});
      sets.push_back({"SET", keys[i], tag + std::to_string(i)});
    }
    w->pipeline_by_key(gets, replies);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(replies[i]) << keys[i];
      EXPECT_FALSE(replies[i]->is_error()) << replies[i]->str;
    }
    w->pipeline_by_key(sets, replies);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i]->str, "OK") << keys[i];
    w->pipeline_by_key(gets, replies);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i]->str, tag + std::to_string(i)) << keys[i];
    // Put back as they were for the next wrapper: the first 30 held, 10 absent.
    for (int i = 0; i < 40; ++i) {
      if (i < 30)
        w->set(keys[i], "v" + std::to_string(i));
      else
        w->del(keys[i]);
    }
  }
}

}  // namespace

}  // namespace talmer
