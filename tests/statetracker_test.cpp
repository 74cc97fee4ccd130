/*
 * Checks a state tracker that keeps one record per object id (state, data and three times) through
 * the same calls over an in-memory store and a Redis server. The bool test parameter picks the
 * store, and SetUp builds a new store and tracker for the chosen one. Time comes from a manual
 * clock shared with the tracker, so durations are exact numbers rather than sleeps. Most checks go
 * through the tracker, but some tests write to the store or to Redis behind its back, to see how
 * damaged records read and how they are replaced.
 */
#include "statetracker.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "store_dictionary.h"
#include "store_redis.h"
#include "support/redis_server.h"

namespace {

const char* kNotTracked = "That object id is not being tracked";

// The same operations over the in-memory store and over a real Redis.
class Tracker : public ::testing::TestWithParam<bool> {
 protected:
  // One server process serves the whole suite, so what a test writes to Redis outlives that test.
  static void SetUpTestSuite() { redis_ = new RedisServer(); }
  static void TearDownTestSuite() { delete redis_; }
  void SetUp() override {
    if (GetParam()) {
      // Needed because the server is shared and the tests reuse ids such as "h:o": a record left
      // by an earlier test would make add() throw AlreadyTrackedError.
      redis_->command({"FLUSHALL"});
      RedisStoreOptions o;
      o.host = redis_->host();
      o.port = redis_->port();
      // With this prefix the id "h:o" lives under the Redis key "state:h:o", which
      // ForeignRedisValuesAreUnreadable writes directly. Change both together.
      o.prefix = "state";
      store_ = std::make_unique<RedisStore>(o);
    } else {
      store_ = std::make_unique<DictionaryStore>("state");
    }
    // The tracker gets a raw pointer, and the fixture stays the owner of the store. Since tracker_
    // is declared after store_, it is destroyed first and never outlives what it points to.
    tracker_ = std::make_unique<StateTracker>(StateTracker::Options{store_.get(), clock_});
  }
  // Runs f and hands back the message of the TrackerError it throws. Other exception types pass
  // through and fail the test.
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const TrackerError& e) {
      return e.what();
    }
    return "";
  }

  static RedisServer* redis_;
  // HostileStoredValues repeats this start time as its `now`, so the two must stay equal.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.5);
  std::unique_ptr<Store> store_;
  std::unique_ptr<StateTracker> tracker_;
};
RedisServer* Tracker::redis_ = nullptr;

}  // namespace

TEST_P(Tracker, AddThenUpdateWithTheSameState) {
  Json data{{"rc", 0}};
  tracker_->add("web01:disk0", "normal", data);
  clock_->advance(60.25);
  EXPECT_FALSE(tracker_->update("web01:disk0", "normal", Json{{"rc", 9}}));
  // Added at 1000.5 and updated at 1060.75: the duration still counts from the add, while the
  // update moved the last touch, even though it returned false.
  EXPECT_DOUBLE_EQ(tracker_->current_duration("web01:disk0"), 60.25);
  EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("web01:disk0"), 0.0);
  EXPECT_EQ(tracker_->get_data("web01:disk0"), data);  // unchanged state keeps the data
  EXPECT_EQ(tracker_->current_state("web01:disk0"), "normal");
}

TEST_P(Tracker, StateChangesStoreStateDataAndTime) {
  tracker_->add("h:o", "normal", Json{{"rc", 0}});
  clock_->advance(10);
  EXPECT_TRUE(tracker_->update("h:o", "warning", Json{{"rc", 1}}));
  EXPECT_EQ(tracker_->get_data("h:o"), (Json{{"rc", 1}}));
  clock_->advance(5);
  // The state changed at 1010.5 and the clock reads 1015.5, so this is 5 and not the 15 since the
  // add.
  EXPECT_DOUBLE_EQ(tracker_->current_duration("h:o"), 5);
  EXPECT_TRUE(tracker_->update("h:o", "Warning"));  // case matters; no data keeps the old
  EXPECT_EQ(tracker_->get_data("h:o"), (Json{{"rc", 1}}));
  tracker_->set_data("h:o", "replaced");
  EXPECT_EQ(tracker_->get_data("h:o"), "replaced");
  EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("h:o"), 0);
  // The last change was at 1015.5, so the duration is 900 - 1015.5 = -115.5, not clamped to zero.
  clock_->set(900);  // the clock set back: durations go negative
  EXPECT_LT(tracker_->current_duration("h:o"), 0);
}

TEST_P(Tracker, RecordReadsBackExactly) {
  // More digits than a double holds: near this value neighbouring doubles lie about 2.4e-7 apart.
  // The literal is rounded the same way wherever it appears, so the expected values below can be
  // exact.
  clock_->set(1765876867.123456789);
  tracker_->add("h:o", "critical", Json{{"alert_hostname", "h"}, {"rc", 2}, {"x", nullptr}});
  Json stored = store_->get("h:o");
  EXPECT_EQ(stored.dump(), Json({{"id", "h:o"},
                                 {"track_start", 1765876867.123456789},
                                 {"last_change", 1765876867.123456789},
                                 {"last_touched", 1765876867.123456789},
                                 {"state", "critical"},
                                 {"data", {{"alert_hostname", "h"}, {"rc", 2}, {"x", nullptr}}}})
                               .dump());
  // EXPECT_EQ and not EXPECT_DOUBLE_EQ, which would let a few units in the last place slip
  // through.
  EXPECT_EQ(TrackedObject::from_json(stored).last_change, 1765876867.123456789);
}

TEST_P(Tracker, ErrorsOnWrongTrackingState) {
  tracker_->add("h:o", "normal");
  EXPECT_EQ(tracker_->get_data("h:o"), Json());
  EXPECT_THROW(tracker_->add("h:o", "warning"), AlreadyTrackedError);
  EXPECT_EQ(error_of([&] { tracker_->add("h:o", "warning"); }),
            "That object id is already being tracked");
  // Both refused adds asked for "warning", so this shows that a refused add leaves the record
  // alone.
  EXPECT_EQ(tracker_->current_state("h:o"), "normal");
  tracker_->remove("h:o");
  EXPECT_FALSE(tracker_->exists("h:o"));
  EXPECT_THROW(tracker_->remove("h:o"), NotTrackedError);
  EXPECT_EQ(error_of([&] { tracker_->remove("h:o"); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->update("h:o", "normal"); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->current_state("h:o"); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->current_duration("h:o"); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->last_touched_duration("h:o"); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->set_data("h:o", 1); }), kNotTracked);
  EXPECT_EQ(error_of([&] { tracker_->get_data("h:o"); }), kNotTracked);
  tracker_->add("h:o", "warning");  // tracked again with fresh times
  EXPECT_EQ(tracker_->current_state("h:o"), "warning");
}

// GoogleTest expands the parameters when the tests are registered at run time, so the TEST_P cases
// further down also run for both stores.
INSTANTIATE_TEST_SUITE_P(Stores, Tracker, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST(TrackerOwnStore, TwoTrackersWithoutBackendShareNothing) {
  StateTracker a, b;
  a.add("h:o", "normal");
  EXPECT_TRUE(a.exists("h:o"));
  EXPECT_FALSE(b.exists("h:o"));
}

TEST_P(Tracker, BatchedTouchDurationsMatchTheSingleOperation) {
  tracker_->add("a:1", "normal");
  clock_->advance(100);
  tracker_->add("b:2", "normal");
  clock_->advance(20.5);
  // Written past the tracker: the id exists, but its value is no tracker record.
  store_->set("c:3", Json{{"not", "a record"}});
  // Results come back in the order of the ids, and a bad id is reported in its own status instead
  // of failing the batch. At 1121.0, "a:1" has been idle for 120.5 seconds and "b:2" for 20.5.
  auto t = tracker_->last_touched_durations({"a:1", "b:2", "gone:0", "c:3"});
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0].seconds, tracker_->last_touched_duration("a:1"));
  EXPECT_DOUBLE_EQ(t[1].seconds, 20.5);
  EXPECT_EQ(t[2].status, StateTracker::Touched::not_tracked);
  EXPECT_EQ(t[3].status, StateTracker::Touched::unreadable);
}

// Values somebody else may have left in a record. Each either reads as a
// number without undefined behaviour, or makes that record alone unreadable,
// the same way for the single and the batched read; an unreadable record is
// replaced by a fresh one.
TEST_P(Tracker, HostileStoredValues) {
  struct Case {
    const char* what;
    Json record;
    std::optional<double> idle;  ///< last_touched_duration, or none: unreadable
  };
  const double now = 1000.5;
  // Builds a valid record with a single field replaced, so that field alone decides the outcome.
  // Left untouched, last_touched is 1.0, which gives an idle time of 999.5.
  auto with = [](const char* key, Json value) {
    Json r = {{"id", "h:o"},         {"track_start", 1.0}, {"last_change", 1.0},
              {"last_touched", 1.0}, {"state", "normal"},  {"data", nullptr}};
    r[key] = std::move(value);
    return r;
  };
  // Beside 1e300 the 1000.5 is lost in rounding, so the far past expects 1e300 itself. The huge
  // integer does not fit a double exactly and rounds up to 2^64, in the expected value too.
  const std::vector<Case> cases = {
      {"far past", with("last_touched", -1e300), now + 1e300},
      {"far future", with("last_touched", 1e300), now - 1e300},
      {"huge integer", with("last_touched", 18446744073709551615ull), now - 18446744073709551615.0},
      {"text time", with("last_touched", "yesterday"), std::nullopt},
      {"null time", with("last_touched", nullptr), std::nullopt},
      {"number state", with("state", 2), std::nullopt},
      {"object id", with("id", Json::object()), std::nullopt},
      {"huge rc in data", with("data", Json{{"rc", 1e20}}), now - 1.0},
      {"no id", Json{{"last_touched", 1.0}}, std::nullopt},
      {"array", Json::array({1, 2}), std::nullopt},
      {"text", "a text", std::nullopt},
      {"number", 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_->set("h:o", c.record);
    // Read before track_afresh() below replaces the record, so the batch result still describes
    // the damaged one.
    auto batch = tracker_->last_touched_durations({"h:o"});
    if (c.idle) {
      EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("h:o"), *c.idle);
      EXPECT_EQ(batch[0].status, StateTracker::Touched::ok);
      EXPECT_DOUBLE_EQ(batch[0].seconds, *c.idle);
    } else {
      EXPECT_THROW(tracker_->last_touched_duration("h:o"), RecordError);
      EXPECT_THROW(tracker_->update("h:o", "warning"), RecordError);
      // An unreadable record still occupies its id, so add() refuses it; track_afresh() is the
      // call that overwrites.
      EXPECT_THROW(tracker_->add("h:o", "warning"), AlreadyTrackedError);
      EXPECT_EQ(batch[0].status, StateTracker::Touched::unreadable);
      tracker_->track_afresh("h:o", "warning");
      EXPECT_EQ(tracker_->current_state("h:o"), "warning");
      EXPECT_DOUBLE_EQ(tracker_->current_duration("h:o"), 0);
    }
  }
}

// What only Redis can hold: bytes that are not JSON, an empty value, a key of
// another type. All are unreadable, and a fresh record replaces each.
TEST_P(Tracker, ForeignRedisValuesAreUnreadable) {
  if (!GetParam()) GTEST_SKIP() << "only Redis holds these";
  const std::vector<std::vector<std::string>> writes = {
      {"SET", "state:h:o", "{not json"},
      {"SET", "state:h:o", ""},
      {"HSET", "state:h:o", "f", "v"},
      {"RPUSH", "state:h:o", "x"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w[0] + " " + w[2]);
    // Redis refuses HSET on a key holding a string and RPUSH on one holding a hash, so the
    // previous round's value has to go first.
    redis_->command({"DEL", "state:h:o"});
    redis_->command(w);
    EXPECT_TRUE(tracker_->exists("h:o"));
    EXPECT_THROW(tracker_->last_touched_duration("h:o"), RecordError);
    EXPECT_THROW(tracker_->update("h:o", "normal"), RecordError);
    auto batch = tracker_->last_touched_durations({"h:o"});
    // w[2] is the value of a SET, the field of the HSET or the element of the RPUSH. When it is
    // empty the batch and the single read differ: the batch says not_tracked, although exists() is
    // true and the single read throws.
    if (w[2].empty()) {
      EXPECT_EQ(batch[0].status, StateTracker::Touched::not_tracked);  // like a key just removed
    } else {
      EXPECT_EQ(batch[0].status, StateTracker::Touched::unreadable);
    }
    tracker_->track_afresh("h:o", "normal");
    EXPECT_EQ(tracker_->current_state("h:o"), "normal");
  }
}
