// The state sweep a worker runs after its items: expiry after an hour, the
// sweep gate, hostile touch times, reads and listings only when something
// may be due, and keys that hold no record.
#include "daemon/state_sweep.h"

#include <gtest/gtest.h>

#include <map>

#include "store/store_dictionary.h"
#include "support/evaluation_fixture.h"

namespace talmer {

namespace {

// A state store that counts the names the sweep's batch reads ask for.
class CountingReads : public DictionaryStore {
 public:
  using DictionaryStore::DictionaryStore;
  // Counts every name asked for, found or not, before the base class does the real read. The
  // evaluator's own batch reads pass through here as well as the sweep's, so the tests below have
  // to allow for one read of web01:sda per evaluation.
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    for (const auto& n : names) ++reads[n];
    return DictionaryStore::get_many(names, decoder);
  }
  // Counts each listing whatever filter it carries, which lets a test tell a sweep that searched
  // the store from one that relied on what it remembered.
  std::vector<std::string> keys(std::optional<std::string_view> name) override {
    ++listings;
    return DictionaryStore::keys(name);
  }
  std::map<std::string, int> reads;
  int listings = 0;
};

}  // namespace

// The limit is exclusive. At the first run old:obj is exactly 3600 s old and stays; 0.75 s later
// it is over the limit and goes, while new:obj, added at 3600 s, is only 0.75 s old.
TEST(Sweep, ExpiresObjectsUntouchedForMoreThanAnHour) {
  Bench b;
  b.tracker->add("old:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS);
  b.tracker->add("new:obj", "normal");
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_TRUE(b.state.exists("old:obj")) << "exactly 3600 s is not expired";
  b.clock->advance(0.75);
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_FALSE(b.state.exists("old:obj"));
  EXPECT_TRUE(b.state.exists("new:obj"));
  // The number logged as last_touched is the age in whole seconds, cut down and not rounded:
  // 3600.75 s gives 3600.
  EXPECT_TRUE(b.log.has("[INFO] talmerd - Expiring objid old:obj last_touched=3600"));
}

// Two evaluators over one store take turns, which shows that the 60 s gate is common to them and
// not kept by each worker for itself.
TEST(Sweep, WithAnIntervalOnlyTheFirstItemOfEachIntervalSweeps) {
  Bench b(ScaleTuning{60, false, 0});
  WorkerUnits other(*b.config, b.check, b.state, *b.tracker);  // a second worker
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 1}});
  QueryRunner runner = [&](const std::string&) { return body; };
  b.tracker->add("a:obj", "normal");
  b.clock->advance(STATE_EXPIRE_SECS + 1);
  b.worker->evaluator.process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(b.state.exists("a:obj")) << "the process's first item sweeps";
  b.tracker->add("b:obj", "normal");
  // b:obj was added at 3601 s, so it is now 3541 s old. This item sweeps, because the last sweep
  // is more than 60 s back, but finds nothing due; it restarts the interval that the next two
  // items are measured against.
  b.clock->advance(STATE_EXPIRE_SECS + 1 - 60);
  b.worker->evaluator.process(item, runner, [] { return QueryRunner(); });
  b.clock->advance(59.5);  // b:obj is due now
  other.evaluator.process(item, runner, [] { return QueryRunner(); });
  EXPECT_TRUE(b.state.exists("b:obj")) << "no sweep within 60 s of the last, by any worker";
  // Exactly 60 s after the last sweep the gate opens again, and b:obj, now 3601 s old, is removed
  // by the other worker.
  b.clock->advance(0.5);
  other.evaluator.process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(b.state.exists("b:obj"));
}

// Touch times come from the store and may hold any JSON value, so the age has to be worked out
// without an overflowing conversion from double to integer.
TEST(Sweep, HostileTimesExpireOrStayWithoutUndefinedBehaviour) {
  Bench b;
  auto record = [](const char* id, Json last_touched) {
    // A complete record apart from the touch time under test, so that the outcome depends on that
    // one field.
    return Json{{"id", id},           {"track_start", 1.0},
                {"last_change", 1.0}, {"last_touched", std::move(last_touched)},
                {"state", "normal"},  {"data", nullptr}};
  };
  // The age comes to about 1e300 s, far beyond a 64-bit integer. The object is expired, and the
  // age is logged as the largest value, 9223372036854775807.
  b.state.set("far:past", record("far:past", -1e300));
  // A touch time in the future gives a negative age, which is never more than an hour, so the
  // record stays.
  b.state.set("far:future", record("far:future", 1e300));
  // A time that is no number makes the record a foreign one: it is reported and left in place, not
  // expired.
  b.state.set("text:time", record("text:time", "yesterday"));
  b.run(rule_record(), answer({{"sda", 1}}));
  EXPECT_TRUE(b.log.has("Expiring objid far:past last_touched=9223372036854775807"));
  EXPECT_FALSE(b.state.exists("far:past"));
  EXPECT_TRUE(b.state.exists("far:future"));
  EXPECT_TRUE(b.state.exists("text:time"));
  EXPECT_TRUE(b.log.has("Skipping objid text:time: not a tracked-object record"));
}

// Evaluations run at 0, 900, 1800 and 2700 s, and the clock then stands at 3600 s. Throughout that
// hour the first read of old:obj is enough, since its touch time is remembered.
TEST(Sweep, ReadsOnlyObjectsThatMayBeDue) {
  Bench b;
  CountingReads state{"state"};
  // The tracker writes to the counting store and not to the Bench's own, so the evaluator, the
  // sweep and the tracker all see the same records.
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  WorkerUnits worker(*b.config, b.check, state, tracker);
  tracker.add("old:obj", "normal");
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 50}});
  QueryRunner runner = [&](const std::string&) { return body; };
  for (int i = 0; i < 4; ++i) {
    worker.evaluator.process(item, runner, [] { return QueryRunner(); });
    b.clock->advance(900);  // old:obj is untouched for 3600 s after the fourth
  }
  // sda's record is read once per evaluation, never by the sweep: its touch
  // time is known from the write. The sweep read old:obj once.
  EXPECT_EQ(state.reads["old:obj"], 1);
  EXPECT_EQ(state.reads["web01:sda"], 4);
  EXPECT_TRUE(state.exists("old:obj"));
  // old:obj is now 3600.5 s old and past the limit, so the next sweep must act on the time it
  // remembered.
  b.clock->advance(0.5);
  worker.evaluator.process(item, runner, [] { return QueryRunner(); });
  EXPECT_FALSE(state.exists("old:obj")) << "the first sweep after its hour removes it";
  EXPECT_TRUE(b.log.has("Expiring objid old:obj last_touched=3600"));
}

TEST(Sweep, ListsOnlyOnceSomethingMayBeDueAndStillExpiresOnTime) {
  Bench b;
  CountingReads state{"state"};
  StateTracker tracker(StateTracker::Options{&state, b.clock});
  StateTracker elsewhere(StateTracker::Options{&state, b.clock});  // another worker's
  WorkerUnits worker(*b.config, b.check, state, tracker);
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 50}});
  QueryRunner runner = [&](const std::string&) { return body; };
  auto process = [&] { worker.evaluator.process(item, runner, [] { return QueryRunner(); }); };

  // Added through a tracker that is not the worker's, so the worker can learn of the object only
  // by listing the store.
  elsewhere.add("old:obj", "normal");
  process();
  EXPECT_EQ(state.listings, 1);
  b.clock->advance(600);
  // The worker does not know of this key, but need not: a key absent from the listing at 0 s was
  // touched later than that, so it cannot be due before 3600 s.
  elsewhere.add("new:obj", "normal");  // after the listing: touched after it began
  process();
  EXPECT_EQ(state.listings, 1) << "nothing can be due within the hour";
  // The clock stands at 3600.5 s. old:obj is over its hour, while new:obj, added at 600 s, is
  // 3000.5 s old and is merely found by this second listing.
  b.clock->advance(STATE_EXPIRE_SECS - 600 + 0.5);  // old:obj is due
  process();
  EXPECT_EQ(state.listings, 2);
  EXPECT_FALSE(state.exists("old:obj"));
  EXPECT_TRUE(state.exists("new:obj"));
  process();
  EXPECT_EQ(state.listings, 2) << "new:obj is not due before its hour";
  // At 4200.5 s new:obj is 3600.5 s old. web01:sda is just as old a key, but each evaluation
  // touched it again, so it survives.
  b.clock->advance(600);  // new:obj is due
  process();
  EXPECT_EQ(state.listings, 3);
  EXPECT_FALSE(state.exists("new:obj")) << "the first sweep after its hour removes it";
  EXPECT_TRUE(state.exists("web01:sda"));
}

// The workers of a process share one memory: what one wrote, another's sweep
// need not list or read, and an object one sweep removed is forgotten by all.
TEST(Sweep, TheWorkersOfAProcessShareOneMemory) {
  Bench b;
  CountingReads state{"state"};
  StateTracker first_tracker(StateTracker::Options{&state, b.clock});
  StateTracker second_tracker(StateTracker::Options{&state, b.clock});
  WorkerUnits first(*b.config, b.check, state, first_tracker);
  WorkerUnits second(*b.config, b.check, state, second_tracker);
  auto item = make_work_item("metricquery:disk", rule_record());
  std::string body = answer({{"sda", 50}, {"sdb", 50}});
  QueryRunner runner = [&](const std::string&) { return body; };
  auto process = [&](WorkerUnits& w) {
    w.evaluator.process(item, runner, [] { return QueryRunner(); });
  };
  // The second worker has its own tracker and never sees this write directly; what it knows of
  // old:obj comes from the first worker's sweep.
  first_tracker.add("old:obj", "normal");
  process(first);
  process(second);
  EXPECT_EQ(state.listings, 1) << "the second worker's sweep knows what the first listed";
  EXPECT_EQ(state.reads["old:obj"], 1);
  EXPECT_EQ(state.reads["web01:sda"], 2) << "read by each evaluation, never by a sweep";
  b.clock->advance(STATE_EXPIRE_SECS + 0.5);
  process(second);
  EXPECT_FALSE(state.exists("old:obj"));
  EXPECT_EQ(state.listings, 2);
  // Half an hour after the second worker's sweep, every remaining object was touched at most 1800
  // s ago, so the first worker has nothing to look for, although it did not run that sweep itself.
  b.clock->advance(STATE_EXPIRE_SECS / 2);
  const auto reads = state.reads;
  process(first);
  EXPECT_EQ(state.listings, 2) << "nothing is due for the first worker either";
  // Taking off the one read of each object made by the evaluation leaves the sweep's reads, so
  // equal maps mean that it made none. Both names are already in the map, so the subscript adds no
  // entry that would spoil the comparison.
  state.reads["web01:sda"] -= 1;  // the evaluation's own
  state.reads["web01:sdb"] -= 1;
  EXPECT_EQ(state.reads, reads) << "and its sweep reads nothing";
}

// The prefix may be shared with keys of other origin. The sweep must neither delete nor rewrite
// them, and their presence must not keep a real expired object, web09:gone, from being removed.
TEST_F(RedisEvaluation, ForeignKeysSurviveEverySweepAndAreReportedOncePerHour) {
  redis_->command({"SET", "state:foreign:text", "not json at all"});
  redis_->command({"SET", "state:foreign:json", R"({"owner":"someone else","n":[1,2]})"});
  // A hash cannot be read with GET: Redis answers with a type error. It must count as a foreign
  // key and not as a failed read, hence the check further down that no "An error occurred" line
  // was logged.
  redis_->command({"HSET", "state:foreign:hash", "f", "v"});
  redis_->command({"SET", "state:checks:metricquery:r1", R"({"name":"r1","enabled":1})"});
  put_tracked("web09:gone", 7200);
  // Six runs at 0, 590, up to 2950 s all fall within one hour, so each foreign key is reported
  // once and not six times.
  for (int i = 0; i < 6; ++i) {
    run(answer({{"sda", 50}}));
    clock_->advance(590);
  }
  EXPECT_TRUE(log_.has("Expiring objid web09:gone last_touched=7200"));
  EXPECT_EQ(redis_->command({"EXISTS", "state:web09:gone"}), "0");
  EXPECT_EQ(redis_->command({"GET", "state:foreign:text"}), "not json at all");
  EXPECT_EQ(redis_->command({"GET", "state:foreign:json"}),
            R"({"owner":"someone else","n":[1,2]})");
  EXPECT_EQ(redis_->command({"HGET", "state:foreign:hash", "f"}), "v");
  EXPECT_EQ(redis_->command({"GET", "state:checks:metricquery:r1"}),
            R"({"name":"r1","enabled":1})");
  for (const char* key :
       {"foreign:text", "foreign:json", "foreign:hash", "checks:metricquery:r1"}) {
    EXPECT_EQ(log_.count(std::string("[WARNING] talmerd - Skipping objid ") + key +
                         ": not a tracked-object record"),
              1)
        << key;
  }
  EXPECT_EQ(log_.count("An error occurred"), 0) << log_.text();
  clock_->advance(FOREIGN_WARN_SECS);
  run(answer({{"sda", 50}}));
  EXPECT_EQ(log_.count("Skipping objid foreign:hash: not a tracked-object record"), 2);
  EXPECT_EQ(redis_->command({"HGET", "state:foreign:hash", "f"}), "v");
}

}  // namespace talmer
