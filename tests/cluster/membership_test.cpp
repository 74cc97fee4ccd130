// Rule ownership among the members, membership records and the heartbeat
// against a real redis-server.
#include "cluster/membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "base/stop_signal.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

// Expected values from membership_cases.py.
TEST(RuleOwner, FixedTableEveryBuildAgreesOn) {
  struct Hash {
    std::string text;
    std::uint64_t value;
  } hashes[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
  };
  for (const auto& h : hashes) EXPECT_EQ(fnv1a64(h.text), h.value) << h.text;
  struct Mix {
    std::uint64_t in, out;
  } mixes[] = {
      {0x0000000000000001ULL, 0xb456bcfc34c2cb2cULL},
      {0xcbf29ce484222325ULL, 0xefd01f60ba992926ULL},
  };
  for (const auto& m : mixes) EXPECT_EQ(fmix64(m.in), m.out) << m.in;

  struct Score {
    std::string member, rule;
    std::uint64_t value;
  } scores[] = {
      {"alpha", "metricquery:cpu_load", 0x11dacd962ccbec6aULL},
      {"alpha", "metricquery:disk_usage", 0x9d4dc5ec530b73f0ULL},
      {"alpha", "metricquery:mem", 0xd70444f7a1be72ecULL},
      {"alpha", "metricquery:net_errors", 0x245b2b880e8873aaULL},
      {"alpha", "metricquery:r07", 0x4f218a62a04cdc8eULL},
      {"alpha", "metricquery:été", 0xc4523c8c85407574ULL},
      {"bravo", "metricquery:cpu_load", 0x880d67e3f5151fbeULL},
      {"bravo", "metricquery:disk_usage", 0xb19518084517f7a8ULL},
      {"bravo", "metricquery:mem", 0xdd05e03c570cb9d4ULL},
      {"bravo", "metricquery:net_errors", 0xeb036d6b8bf168fdULL},
      {"bravo", "metricquery:r07", 0x9de9a5792571201eULL},
      {"bravo", "metricquery:été", 0x109f1ee905708349ULL},
      {"charlie", "metricquery:cpu_load", 0x6b29e32bdfc1d268ULL},
      {"charlie", "metricquery:disk_usage", 0xb13971ddc866e138ULL},
      {"charlie", "metricquery:mem", 0x1933d80643dd3a63ULL},
      {"charlie", "metricquery:net_errors", 0xc23390675a7537d0ULL},
      {"charlie", "metricquery:r07", 0xdcddabe6b9a799afULL},
      {"charlie", "metricquery:été", 0x4dc11831c7c3b496ULL},
  };
  for (const auto& s : scores)
    EXPECT_EQ(ownership_score(s.member, s.rule), s.value) << s.member << " " << s.rule;

  struct Owner {
    std::string rule, owner;
  } owners[] = {
      {"metricquery:cpu_load", "bravo"}, {"metricquery:disk_usage", "bravo"},
      {"metricquery:mem", "bravo"},      {"metricquery:net_errors", "bravo"},
      {"metricquery:r07", "charlie"},    {"metricquery:été", "alpha"},
  };
  // The order the members are listed in does not matter.
  std::vector<std::string> members = {"alpha", "bravo", "charlie"};
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  for (const auto& o : owners) {
    EXPECT_EQ(rule_owner(members, o.rule), o.owner) << o.rule;
    EXPECT_EQ(rule_owner(reversed, o.rule), o.owner) << o.rule;
  }
}

// Realistic rule names, many differing only in their last characters, share
// out evenly: n rules over m members give each member a count within three
// standard deviations of n/m (300 over 3: 76 to 124).
TEST(RuleOwner, RealisticNamesSpreadEvenlyOverTwoToFiveMembers) {
  auto numbered = [](const std::string& head, int from, int to, int width) {
    std::vector<std::string> names;
    for (int i = from; i <= to; ++i) {
      std::string n = std::to_string(i);
      names.push_back("metricquery:" + head + std::string(std::max(0, width - int(n.size())), '0') +
                      n);
    }
    return names;
  };
  std::vector<std::string> checks;
  for (const auto* kind : {"cpu_db", "disk_web", "mem_app"})
    for (auto& n : numbered(kind, 0, 99, 3)) checks.push_back(n);
  const std::map<std::string, std::vector<std::string>> rule_sets = {
      {"<check>_<host><nnn>", checks},
      {"r0..r999", numbered("r", 0, 999, 1)},
      {"cpu_load_host001..1000", numbered("cpu_load_host", 1, 1000, 3)},
  };
  const std::vector<std::vector<std::string>> member_sets = {
      {"talmerd-a", "talmerd-b", "talmerd-c", "talmerd-d", "talmerd-e"},
      {"mon01.example.net", "mon02.example.net", "mon03.example.net", "mon04.example.net",
       "mon05.example.net"},
  };
  for (const auto& [label, rules] : rule_sets)
    for (const auto& all : member_sets)
      for (std::size_t m = 2; m <= 5; ++m) {
        const std::vector<std::string> members(all.begin(), all.begin() + m);
        std::map<std::string, int> owned;
        for (const auto& r : rules) ++owned[rule_owner(members, r)];
        const double n = double(rules.size()), share = n / double(m);
        const double spread = 3 * std::sqrt(n * (1.0 / double(m)) * (1 - 1.0 / double(m)));
        for (const auto& member : members) {
          EXPECT_GE(owned[member], share - spread) << label << ", " << member << " of " << m;
          EXPECT_LE(owned[member], share + spread) << label << ", " << member << " of " << m;
        }
      }
}

TEST(RuleOwner, AMemberThatComesOrGoesMovesOnlyItsRules) {
  std::vector<std::string> rules;
  for (int i = 0; i < 500; ++i) rules.push_back("metricquery:rule" + std::to_string(i));
  const std::vector<std::string> before = {"d1", "d2", "d3", "d4"};
  std::vector<std::string> with_d5 = before;
  with_d5.push_back("d5");
  std::vector<std::string> without_d2 = {"d1", "d3", "d4"};
  std::map<std::string, int> owned;
  int taken = 0, moved = 0;
  for (const auto& r : rules) {
    const std::string& was = rule_owner(before, r);
    ++owned[was];
    const std::string& now = rule_owner(with_d5, r);
    if (now != was) {
      EXPECT_EQ(now, "d5") << r;
      ++taken;
    }
    const std::string& after = rule_owner(without_d2, r);
    if (was == "d2") {
      EXPECT_NE(after, "d2");
      ++moved;
    } else {
      EXPECT_EQ(after, was) << r;
    }
  }
  // Every member gets a fair share of 500 rules.
  for (const auto& m : before) EXPECT_GT(owned[m], 75) << m;
  EXPECT_GT(taken, 60);
  EXPECT_EQ(moved, owned["d2"]);
}

// Membership records on a real redis-server. Redis expires keys in real
// time: the expiry here is 3 seconds and every wait is bounded.
class MembershipRedis : public SharedRedisTest<> {
 protected:
  std::unique_ptr<Membership> member(const std::string& name) {
    Membership::Options o;
    o.cluster.name = name;
    o.cluster.prefix = "members";
    o.cluster.heartbeat_secs = 1;
    o.cluster.expire_secs = 3;
    o.server.host = redis_.host();
    o.server.port = redis_.port();
    o.server.timeout = 500ms;
    o.clock = clock_;
    o.logger = log_.logger();
    o.poll = 50ms;
    return std::make_unique<Membership>(o);
  }
  Json record(const std::string& name) {
    std::string text = redis_.command({"GET", "members:" + name});
    return text.empty() ? Json() : Json::parse(text);
  }
  // Polls `done` every 20 ms for up to `limit`.
  template <class F>
  static bool within(std::chrono::milliseconds limit, F done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000.0);
  LogCapture log_;
};

TEST_F(MembershipRedis, RecordIsRefreshedByTheHeartbeatAndDeletedAtTheStop) {
  auto m = member("d1");
  m->join();
  Json r = record("d1");
  EXPECT_EQ(r["name"], "d1");
  EXPECT_EQ(r["instance"], m->instance());
  EXPECT_EQ(r["started"], 1'700'000'000.0);
  EXPECT_TRUE(r["last_cycle"].is_null());
  EXPECT_EQ(r["hash"], "fnv1a64-fmix64");
  long long ttl = std::stoll(redis_.command({"TTL", "members:d1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 3);

  std::thread heartbeat([&] { m->heartbeat_loop(); });
  m->cycle_started(1'700'000'060.5);
  EXPECT_TRUE(within(3s, [&] { return record("d1")["last_cycle"] == 1'700'000'060.5; }));
  // Refreshed past the first expiry.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(record("d1")["instance"], m->instance());

  auto asked = std::chrono::steady_clock::now();
  m->leave();
  heartbeat.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the heartbeat must not sleep";
  EXPECT_EQ(redis_.command({"EXISTS", "members:d1"}), "0");
}

TEST_F(MembershipRedis, ListsLiveMembersWithItselfAndTellsChanges) {
  auto a = member("a");
  auto b = member("b");
  EXPECT_EQ(a->live_members(), std::vector<std::string>{"a"});  // not even joined yet
  b->join();
  redis_.command({"SET", "members:x:y", "not a member"});
  redis_.command({"SET", "membersx", "not a member"});
  EXPECT_EQ(a->live_members(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(a->members_changed({"a", "b"}));
  EXPECT_FALSE(a->members_changed({"a", "b"}));
  EXPECT_TRUE(a->members_changed({"a"}));
  // The share line is logged again when rules come or go among the same members.
  EXPECT_TRUE(a->share_changed(3, 10));
  EXPECT_FALSE(a->share_changed(3, 10));
  EXPECT_TRUE(a->share_changed(3, 11));
  b->leave();
  EXPECT_EQ(a->live_members(), std::vector<std::string>{"a"});
}

// The index names the members; a record decides who is alive. The join and
// each heartbeat add the entry after the record, the leave removes both, and
// a listing prunes an entry whose record lapsed.
TEST_F(MembershipRedis, IndexEntriesFollowTheRecordsAndLapsedOnesArePruned) {
  auto a = member("a");
  auto b = member("b");
  b->join();
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "b"}), "1");
  redis_.command({"DEL", "members"});
  b->heartbeat();
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "b"}), "1");

  redis_.command({"SADD", "members", "gone"});  // its record lapsed
  EXPECT_EQ(a->live_members(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "gone"}), "0");
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "b"}), "1");

  b->leave();
  EXPECT_EQ(redis_.command({"EXISTS", "members:b"}), "0");
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "b"}), "0");
  EXPECT_EQ(a->live_members(), std::vector<std::string>{"a"});
  EXPECT_FALSE(log_.has("shares rules by another scheme")) << log_.text();

  redis_.stop();
  EXPECT_THROW(a->live_members(), StoreUnreachableError);
}

// Members of the previous version write no index entry and no "hash": the
// first listing's scan finds them, and each is warned of once per run.
TEST_F(MembershipRedis, MembersOfAnotherSchemeFoundByTheScanAreListedAndWarnedOfOnce) {
  struct Held {
    std::string name, record;
    bool indexed, warned;
  } held[] = {
      {"old", R"({"name":"old","instance":"0123456789abcdef","started":0})", false, true},
      {"other", R"({"name":"other","instance":"1","hash":"fnv1a64"})", true, true},
      {"garbled", "not JSON", false, true},
      {"current", R"({"name":"current","instance":"2","hash":"fnv1a64-fmix64"})", false, false},
  };
  for (const auto& h : held) {
    redis_.command({"SET", "members:" + h.name, h.record, "EX", "30"});
    if (h.indexed) redis_.command({"SADD", "members", h.name});
  }
  auto a = member("a");
  const std::vector<std::string> all = {"a", "current", "garbled", "old", "other"};
  EXPECT_EQ(a->live_members(), all);
  EXPECT_EQ(a->live_members(), all);
  for (const auto& h : held) {
    EXPECT_EQ(log_.count("[WARNING] talmerd - Cluster member " + h.name +
                         " shares rules by another scheme: rules may be evaluated twice or not "
                         "at all until every member runs this version"),
              h.warned ? 1 : 0)
        << h.name << "\n"
        << log_.text();
  }
}

// Records without an index entry are looked for at the first listing and
// then every LEGACY_SCAN_SECS on the daemon's clock; those found are read at
// every listing in between, so one that lapses drops out at once.
TEST_F(MembershipRedis, RecordsWithoutAnIndexEntryAreScannedForEveryTenMinutes) {
  auto a = member("a");
  const std::vector<std::string> alone = {"a"}, with_late = {"a", "late"};
  EXPECT_EQ(a->live_members(), alone);
  redis_.command({"SET", "members:late", R"({"name":"late","instance":"3"})", "EX", "30"});
  clock_->advance(Membership::LEGACY_SCAN_SECS - 1);
  EXPECT_EQ(a->live_members(), alone);
  clock_->advance(1);
  EXPECT_EQ(a->live_members(), with_late);
  clock_->advance(1);
  EXPECT_EQ(a->live_members(), with_late);
  redis_.command({"DEL", "members:late"});
  EXPECT_EQ(a->live_members(), alone);
  // A clock set back does not hold the next scan off.
  redis_.command({"SET", "members:later", R"({"name":"later","instance":"4"})", "EX", "30"});
  clock_->advance(-60);
  EXPECT_EQ(a->live_members(), (std::vector<std::string>{"a", "later"}));
}

TEST_F(MembershipRedis, NameHeldByALiveDaemonIsRefused) {
  auto live = member("same");
  live->join();
  std::thread heartbeat([&] { live->heartbeat_loop(); });
  auto second = member("same");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(second->join(), MemberNameTakenError);
  // Told by the first refresh, within a heartbeat or so; never past the expiry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(record("same")["instance"], live->instance());
  live->leave();
  heartbeat.join();
  EXPECT_TRUE(log_.has("Waiting up to 3 seconds for the record members:same"));
}

TEST_F(MembershipRedis, RestartAfterAKillWaitsForTheOldRecordToLapse) {
  auto killed = member("same");
  killed->join();
  std::thread heartbeat([&] { killed->heartbeat_loop(); });
  killed->stop_heartbeat();  // its record stays until it expires
  heartbeat.join();
  auto restarted = member("same");
  auto start = std::chrono::steady_clock::now();
  restarted->join();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GT(waited, 1s);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(record("same")["instance"], restarted->instance());
  // A stale instance's leave leaves the new holder's record alone.
  killed->leave();
  EXPECT_EQ(record("same")["instance"], restarted->instance());
}

// A daemon paused past the expiry finds its name taken by a new instance:
// its heartbeat must leave that record alone, and claim the name again only
// once the record is gone.
TEST_F(MembershipRedis, HeartbeatNeverOverwritesAnotherInstancesRecordAndClaimsTheNameWhenFree) {
  const std::string lost =
      "[ERROR] talmerd - Cluster member name same is held by another instance: this daemon "
      "evaluates no rules until it can claim it again";
  auto paused = member("same");
  paused->join();
  redis_.command({"DEL", "members:same"});  // lapsed, and nobody took the name
  paused->heartbeat();
  EXPECT_EQ(record("same")["instance"], paused->instance());
  EXPECT_TRUE(paused->holds_name());

  redis_.command({"DEL", "members:same"});
  auto taker = member("same");
  taker->join();
  const std::string taken = redis_.command({"GET", "members:same"});
  paused->heartbeat();
  paused->heartbeat();
  EXPECT_EQ(redis_.command({"GET", "members:same"}), taken);
  EXPECT_EQ(log_.count(lost), 1) << log_.text();
  EXPECT_FALSE(paused->holds_name());

  taker->leave();
  EXPECT_FALSE(paused->holds_name()) << "not before a heartbeat claims it";
  paused->heartbeat();
  EXPECT_EQ(record("same")["instance"], paused->instance());
  EXPECT_GT(std::stoll(redis_.command({"TTL", "members:same"})), 0);
  EXPECT_TRUE(paused->holds_name());
  EXPECT_TRUE(log_.has("[INFO] talmerd - Cluster member name same is claimed again"));
  EXPECT_EQ(log_.count(lost), 1);
}

// The check at a cycle's start finds a taken name before any heartbeat does.
TEST_F(MembershipRedis, CycleCheckFindsTheNameTakenAndLogsItOnce) {
  auto paused = member("same");
  paused->join();
  redis_.command({"DEL", "members:same"});
  auto taker = member("same");
  taker->join();
  EXPECT_FALSE(paused->holds_name());
  paused->heartbeat();
  EXPECT_FALSE(paused->holds_name());
  EXPECT_EQ(log_.count("Cluster member name same is held by another instance"), 1);
}

TEST_F(MembershipRedis, LeaveDeletesOnlyARecordOfItsOwnInstance) {
  auto paused = member("same");
  paused->join();
  redis_.command({"DEL", "members:same"});
  auto taker = member("same");
  taker->join();
  paused->leave();
  EXPECT_EQ(record("same")["instance"], taker->instance());
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "same"}), "1") << "the taker's entry";
  taker->leave();
  EXPECT_EQ(redis_.command({"EXISTS", "members:same"}), "0");
  EXPECT_EQ(redis_.command({"SISMEMBER", "members", "same"}), "0");
}

// An interrupt while join waits for a record to lapse ends the wait at once,
// leaving the record as it is.
TEST_F(MembershipRedis, JoinWaitEndsOnAnInterrupt) {
  class InterruptedOnSecondPause : public StopSignal {
   public:
    bool stop_requested() override { return pauses >= 2; }
    bool wait_for(double) override { return ++pauses >= 2; }
    int pauses = 0;
  } stop;
  const std::string other = R"({"name":"same","instance":"0123456789abcdef"})";
  redis_.command({"SET", "members:same", other, "EX", "3"});
  auto m = member("same");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m->join(stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(stop.pauses, 2);
  EXPECT_EQ(redis_.command({"GET", "members:same"}), other);
  EXPECT_TRUE(log_.has("Interrupted while waiting for the record members:same to lapse"));
}

TEST_F(MembershipRedis, HeartbeatRetriesWhileRedisIsAway) {
  auto m = member("d1");
  m->join();
  std::thread heartbeat([&] { m->heartbeat_loop(); });
  redis_.stop();
  EXPECT_TRUE(within(5s, [&] {
    return log_.has("An error occurred while refreshing the membership record members:d1");
  }));
  EXPECT_TRUE(log_.has("The exception was related to"));
  redis_.start();
  redis_.command({"FLUSHALL"});
  EXPECT_TRUE(within(3s, [&] { return !record("d1").is_null(); }));
  m->leave();
  heartbeat.join();
}

}  // namespace

}  // namespace talmer
