// Rule ownership among the members, membership records and the heartbeat
// against a real redis-server.
#include "daemon/membership.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "daemon/scheduler.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

// Expected values from membership_cases.py.
TEST(RuleOwner, FixedTableEveryBuildAgreesOn) {
  // The expected values are fixed literals, not computed here, so a change to the hash fails the
  // test. Owners are worked out from names alone, and members running different hashes would
  // disagree on who evaluates a rule.
  struct Hash {
    std::string text;
    std::uint64_t value;
  } hashes[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
  };
  for (const auto& h : hashes) EXPECT_EQ(fnv1a64(h.text), h.value) << h.text;

  // The score depends on the member and the rule together, so one rule ranks the members
  // differently from the next. The accented rule name pins the hashing of bytes above 0x7f, where
  // a signed char could change the result.
  struct Score {
    std::string member, rule;
    std::uint64_t value;
  } scores[] = {
      {"alpha", "metricquery:cpu_load", 0x632a1610f1f95124ULL},
      {"alpha", "metricquery:disk_usage", 0x810cd06b288988f6ULL},
      {"alpha", "metricquery:mem", 0x077f497297c2f2d8ULL},
      {"alpha", "metricquery:net_errors", 0x9d63c1e344465dd8ULL},
      {"alpha", "metricquery:r07", 0x97097e72581ae582ULL},
      {"alpha", "metricquery:été", 0xd97b2c04238f97c1ULL},
      {"bravo", "metricquery:cpu_load", 0x8c0a64de2fed563cULL},
      {"bravo", "metricquery:disk_usage", 0x856020b82f7adf2eULL},
      {"bravo", "metricquery:mem", 0x4f1dce72aa945c70ULL},
      {"bravo", "metricquery:net_errors", 0x7f436b1ca0ed3590ULL},
      {"bravo", "metricquery:r07", 0x693f8372b96be83aULL},
      {"bravo", "metricquery:été", 0xe5f71a3382f76f19ULL},
      {"charlie", "metricquery:cpu_load", 0x32cdc35e9a6be812ULL},
      {"charlie", "metricquery:disk_usage", 0x06df19f7fc9cf07cULL},
      {"charlie", "metricquery:mem", 0xdce8a833b087fb36ULL},
      {"charlie", "metricquery:net_errors", 0x58b3a6c7c3f7e7beULL},
      {"charlie", "metricquery:r07", 0xe7e0c534474db8d0ULL},
      {"charlie", "metricquery:été", 0x4e275b06c2b60a0fULL},
  };
  for (const auto& s : scores)
    EXPECT_EQ(ownership_score(s.member, s.rule), s.value) << s.member << " " << s.rule;

  // The owner is the member with the highest score, compared as unsigned numbers. For cpu_load the
  // scores start 0x63 for alpha, 0x8c for bravo and 0x32 for charlie, so bravo wins; a signed
  // comparison would make bravo's negative and pick alpha.
  struct Owner {
    std::string rule, owner;
  } owners[] = {
      {"metricquery:cpu_load", "bravo"}, {"metricquery:disk_usage", "bravo"},
      {"metricquery:mem", "charlie"},    {"metricquery:net_errors", "alpha"},
      {"metricquery:r07", "charlie"},    {"metricquery:été", "bravo"},
  };
  // The order the members are listed in does not matter.
  std::vector<std::string> members = {"alpha", "bravo", "charlie"};
  std::vector<std::string> reversed(members.rbegin(), members.rend());
  for (const auto& o : owners) {
    EXPECT_EQ(rule_owner(members, o.rule), o.owner) << o.rule;
    EXPECT_EQ(rule_owner(reversed, o.rule), o.owner) << o.rule;
  }
}

// Because the highest score wins, a new member takes just the rules where its score beats the old
// best, and the other rules stay put. When a member goes, its rules pass to the next best score
// and no other rule has a reason to move.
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
      // A rule that changes hands after d5 joins may go to d5 but not from one old member to
      // another.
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
  // An even split over five members would give d5 100 rules; 60 leaves room for the hash's
  // unevenness, as 75 does against 125 for four members.
  EXPECT_GT(taken, 60);
  EXPECT_EQ(moved, owned["d2"]);
}

// Membership records on a real redis-server. Redis expires keys in real
// time: the expiry here is 3 seconds and every wait is bounded.
class MembershipRedis : public SharedRedisTest<> {
 protected:
  // Builds a member that has not joined yet. Calling it twice with one name gives two instances
  // competing for the same record, which is how the tests below play a restart or a takeover. The
  // heartbeat of 1 second against an expiry of 3 lets a beat come late without losing the record.
  std::unique_ptr<Membership> member(const std::string& name) {
    Membership::Options o;
    o.cluster.name = name;
    o.cluster.prefix = "members";
    o.cluster.heartbeat_secs = 1;
    o.cluster.expire_secs = 3;
    o.server.host = redis_.host();
    o.server.port = redis_.port();
    o.server.timeout = 500ms;
    // The clock is set by hand, so the time in the record can be compared exactly, while Redis
    // counts the expiry in real time.
    o.clock = clock_;
    o.logger = log_.logger();
    o.poll = 50ms;
    return std::make_unique<Membership>(o);
  }
  // Returns a null Json if the key is missing, so callers can tell a lapsed record from a live
  // one.
  Json record(const std::string& name) {
    std::string text = redis_.command({"GET", "members:" + name});
    return text.empty() ? Json() : Json::parse(text);
  }
  // Polls `done` every 20 ms for up to `limit`.
  template <class F>
  static bool within(std::chrono::milliseconds limit, F done) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the deadline is looked at, so it runs at least once even if
    // the thread was held up.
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
  // No cycle has started yet, so the field is null until cycle_started gives it a time.
  EXPECT_TRUE(r["last_cycle"].is_null());
  long long ttl = std::stoll(redis_.command({"TTL", "members:d1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 3);

  std::thread heartbeat([&] { m->heartbeat_loop(); });
  // The heartbeat runs on its own thread, so the new time is polled for, not expected at once.
  m->cycle_started(1'700'000'060.5);
  EXPECT_TRUE(within(3s, [&] { return record("d1")["last_cycle"] == 1'700'000'060.5; }));
  // Refreshed past the first expiry.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(record("d1")["instance"], m->instance());

  auto asked = std::chrono::steady_clock::now();
  // The leave must come before the thread's join: it is what ends heartbeat_loop, and joining
  // first would block forever.
  m->leave();
  heartbeat.join();
  // The heartbeat period is 1 second, so a limit of 500 ms shows that leaving wakes the loop
  // instead of waiting out its pause.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the heartbeat must not sleep";
  EXPECT_EQ(redis_.command({"EXISTS", "members:d1"}), "0");
}

TEST_F(MembershipRedis, ListsLiveMembersWithItselfAndTellsChanges) {
  auto a = member("a");
  auto b = member("b");
  EXPECT_EQ(a->live_members(), std::vector<std::string>{"a"});  // not even joined yet
  b->join();
  // Both keys resemble member records: the first has a second colon after the prefix, the second
  // lacks the colon. Neither may be listed as a member.
  redis_.command({"SET", "members:x:y", "not a member"});
  redis_.command({"SET", "membersx", "not a member"});
  EXPECT_EQ(a->live_members(), (std::vector<std::string>{"a", "b"}));
  // The comparison is with the list passed in the previous call. The first call reports a change
  // although live_members has already returned the same two names, the repeat does not, and a
  // shorter list does again.
  EXPECT_TRUE(a->members_changed({"a", "b"}));
  EXPECT_FALSE(a->members_changed({"a", "b"}));
  EXPECT_TRUE(a->members_changed({"a"}));
  b->leave();
  EXPECT_EQ(a->live_members(), std::vector<std::string>{"a"});
}

TEST_F(MembershipRedis, NameHeldByALiveDaemonIsRefused) {
  auto live = member("same");
  live->join();
  // The running heartbeat is what marks the holder as alive. Without its refreshes the record
  // would lapse after 3 seconds and the second join would get the name.
  std::thread heartbeat([&] { live->heartbeat_loop(); });
  auto second = member("same");
  auto start = std::chrono::steady_clock::now();
  // The second instance first waits, since a record alone does not tell a live holder from a
  // killed one. It gives up with this exception once it sees the record refreshed.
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
  // Ends the loop without deleting the record, as a killed process would, whereas leave would free
  // the name at once and there would be nothing to wait for.
  killed->stop_heartbeat();  // its record stays until it expires
  heartbeat.join();
  auto restarted = member("same");
  auto start = std::chrono::steady_clock::now();
  restarted->join();
  auto waited = std::chrono::steady_clock::now() - start;
  // The record had at most 3 seconds to live when the heartbeat stopped, so the wait must end
  // before 4. The lower bound shows that join really waited and did not overwrite the old record.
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
  // The heartbeat is called directly, with no thread, so each step happens at a known point. Here
  // the key is missing, and one beat writes it again.
  paused->heartbeat();
  EXPECT_EQ(record("same")["instance"], paused->instance());
  EXPECT_TRUE(paused->holds_name());

  redis_.command({"DEL", "members:same"});
  auto taker = member("same");
  taker->join();
  // The raw text is kept so that the comparison after the two beats catches any rewrite, not just
  // a changed instance.
  const std::string taken = redis_.command({"GET", "members:same"});
  paused->heartbeat();
  paused->heartbeat();
  EXPECT_EQ(redis_.command({"GET", "members:same"}), taken);
  // Two beats found the name taken, but the loss is logged once, when it is first noticed.
  EXPECT_EQ(log_.count(lost), 1) << log_.text();
  EXPECT_FALSE(paused->holds_name());

  taker->leave();
  EXPECT_FALSE(paused->holds_name()) << "not before a heartbeat claims it";
  // With the record deleted by its holder, this beat claims the name, sets an expiry again and
  // makes holds_name true.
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
  // No heartbeat has run since the takeover, so holds_name must look at the record itself. The
  // beat that follows finds the same loss and must not log it a second time.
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
  // The instance in the record is compared with the caller's own before the delete. Deleting by
  // name alone would remove the taker's record and open the name to a third instance.
  paused->leave();
  EXPECT_EQ(record("same")["instance"], taker->instance());
  taker->leave();
  EXPECT_EQ(redis_.command({"EXISTS", "members:same"}), "0");
}

// An interrupt while join waits for a record to lapse ends the wait at once,
// leaving the record as it is.
TEST_F(MembershipRedis, JoinWaitEndsOnAnInterrupt) {
  // Stands in for an interrupt during the second pause. It returns without sleeping, so the time
  // measured below is join's own, and the count shows how often join paused.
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
  // An interrupted join returns false instead of throwing, so a caller must check the result
  // before acting as a member.
  EXPECT_FALSE(m->join(stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Exactly two pauses: join goes on after the first and asks for no more once the second reports
  // the interrupt.
  EXPECT_EQ(stop.pauses, 2);
  EXPECT_EQ(redis_.command({"GET", "members:same"}), other);
  EXPECT_TRUE(log_.has("Interrupted while waiting for the record members:same to lapse"));
}

TEST_F(MembershipRedis, HeartbeatRetriesWhileRedisIsAway) {
  auto m = member("d1");
  m->join();
  std::thread heartbeat([&] { m->heartbeat_loop(); });
  // The loop has to outlive failed refreshes. If an error ended it, the record would not come back
  // once the server returns.
  redis_.stop();
  EXPECT_TRUE(within(5s, [&] {
    return log_.has("An error occurred while refreshing the membership record members:d1");
  }));
  EXPECT_TRUE(log_.has("The exception was related to"));
  redis_.start();
  // Clears whatever the restarted server may have loaded, so a record seen afterwards must have
  // been written by the heartbeat, with no new join.
  redis_.command({"FLUSHALL"});
  EXPECT_TRUE(within(3s, [&] { return !record("d1").is_null(); }));
  m->leave();
  heartbeat.join();
}

}  // namespace

}  // namespace talmer
