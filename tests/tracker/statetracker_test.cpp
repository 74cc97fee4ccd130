/*
 * Puts StateTracker and its record type TrackedObject through tracking, batched calls, silent
 * marks and expiry, many of the tests twice: over an in-memory store and over a real Redis.
 * Records enter through the tracker, through the store or as raw Redis text, and the single and
 * batched calls must agree on them. Time comes from a manual clock that moves only when a test
 * moves it, so durations are exact numbers. Races are staged without threads: a hook plays another
 * tracker's move between a read and the write or delete that follows it.
 */
#include "tracker/statetracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "base/errors.h"
#include "fuzz/state_record_check.h"
#include "store/store_dictionary.h"
#include "store/store_redis.h"
#include "support/shared_redis.h"
#include "support/track_afresh.h"

namespace talmer {

namespace {

// The message error_of() returns for each operation on an id that has no record.
const char* NOT_TRACKED = "That object id is not being tracked";

// The same operations over the in-memory store and over a real Redis.
class Tracker : public SharedRedisTest<::testing::TestWithParam<bool>> {
 protected:
  // The test parameter picks the store: true for Redis, false for memory. Both use the prefix
  // "state", so the raw commands in Redis-only tests address the record of h:o as state:h:o.
  void SetUp() override {
    if (GetParam()) {
      RedisStoreOptions o;
      o.host = redis_.host();
      o.port = redis_.port();
      o.prefix = "state";
      store_ = std::make_unique<RedisStore>(o);
    } else {
      store_ = std::make_unique<DictionaryStore>("state");
    }
    // The tracker gets a plain pointer to the store and shares the clock, so a test moves the
    // tracker's time through clock_.
    tracker_ = std::make_unique<StateTracker>(StateTracker::Options{store_.get(), clock_});
  }
  // Another tracker's store over the same records: its own connection to the
  // same Redis, or the same in-memory store.
  Store& same_records() {
    // The in-memory store holds its records itself, so a second one would be empty; the same
    // object is handed out instead. The second Redis connection is opened at the first call and
    // then reused.
    if (!GetParam()) return *store_;
    if (!other_store_) {
      RedisStoreOptions o;
      o.host = redis_.host();
      o.port = redis_.port();
      o.prefix = "state";
      other_store_ = std::make_unique<RedisStore>(o);
    }
    return *other_store_;
  }
  // Returns the message of a TrackerError, or an empty text when nothing was thrown. Exceptions of
  // other types pass through and fail the test.
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const TrackerError& e) {
      return e.what();
    }
    return "";
  }

  // Starts at 1000.5, a number binary floating point holds exactly, as it does the fractions .25
  // and .5 used in most steps.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1000.5);
  // Declared before tracker_, so destroyed after it: the tracker holds only a pointer to its
  // store.
  std::unique_ptr<Store> store_, other_store_;
  std::unique_ptr<StateTracker> tracker_;
};

}  // namespace

TEST_P(Tracker, AddThenUpdateWithTheSameState) {
  Json data{{"rc", 0}};
  tracker_->add("web01:disk0", "normal", data);
  clock_->advance(60.25);
  // An update with the same state returns false. It moves last_touched to 1060.75 but leaves
  // last_change at 1000.5, so one duration is 0 and the other 60.25.
  EXPECT_FALSE(tracker_->update("web01:disk0", "normal", Json{{"rc", 9}}));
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
  // The change to warning was made at 1010.5 and the clock now stands at 1015.5, hence 5.
  EXPECT_DOUBLE_EQ(tracker_->current_duration("h:o"), 5);
  EXPECT_TRUE(tracker_->update("h:o", "Warning"));  // case matters; no data keeps the old
  EXPECT_EQ(tracker_->get_data("h:o"), (Json{{"rc", 1}}));
  tracker_->set_data("h:o", "replaced");
  EXPECT_EQ(tracker_->get_data("h:o"), "replaced");
  EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("h:o"), 0);
  clock_->set(900);  // the clock set back: durations go negative
  EXPECT_LT(tracker_->current_duration("h:o"), 0);
}

TEST_P(Tracker, RecordReadsBackExactly) {
  // More digits than a double can hold; near this size neighbouring doubles lie about 0.0000002
  // apart. What counts is that the nearest double is written with enough digits to be read back as
  // the same one.
  clock_->set(1765876867.123456789);
  tracker_->add("h:o", "critical", Json{{"alert_hostname", "h"}, {"rc", 2}, {"x", nullptr}});
  Json stored = store_->get("h:o");
  // Comparing the dumps checks the order of the members as well as their values.
  EXPECT_EQ(stored.dump(), Json({{"id", "h:o"},
                                 {"track_start", 1765876867.123456789},
                                 {"last_change", 1765876867.123456789},
                                 {"last_touched", 1765876867.123456789},
                                 {"state", "critical"},
                                 {"data", {{"alert_hostname", "h"}, {"rc", 2}, {"x", nullptr}}}})
                               .dump());
  EXPECT_EQ(TrackedObject::from_json(stored).last_change, 1765876867.123456789);
}

// The rule and silent-mark keys: optional, typed, and written back after data
// in a fixed order whatever order they were read in (rule only when set,
// nodata only when true).
TEST(TrackedObjectRecord, RuleAndSilentMarkReadAndWriteBackInOrder) {
  // An absent key and a JSON null are different inputs here: std::nullopt leaves the key out,
  // while nullptr stores a null, which is an error for both keys.
  struct Case {
    const char* what;
    std::optional<Json> rule, nodata;  ///< absent when nullopt
    const char* error;                 ///< nullptr: readable
    std::optional<std::string> want_rule = std::nullopt;
    bool want_nodata = false;
    const char* written_after_data = "";
  };
  const char* not_text = "not a tracked-object record: rule is not a text";
  const char* not_bool = "not a tracked-object record: nodata is not true or false";
  // The absent rule and the empty rule are kept apart: "" is read as a rule and written back. A
  // mark of false reads the same as no mark and is not written.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, nullptr},
      {"rule", "metricquery:disk", std::nullopt, nullptr, "metricquery:disk", false,
       R"(,"rule":"metricquery:disk")"},
      {"empty rule is a rule", "", std::nullopt, nullptr, "", false, R"(,"rule":"")"},
      {"rule and mark", "metricquery:disk", true, nullptr, "metricquery:disk", true,
       R"(,"rule":"metricquery:disk","nodata":true)"},
      {"mark without rule", std::nullopt, true, nullptr, std::nullopt, true, R"(,"nodata":true)"},
      {"mark false is not written", "metricquery:disk", false, nullptr, "metricquery:disk", false,
       R"(,"rule":"metricquery:disk")"},
      {"rule a number", 7, std::nullopt, not_text},
      {"rule null", nullptr, std::nullopt, not_text},
      {"rule an object", Json{{"rule", "metricquery:disk"}}, std::nullopt, not_text},
      {"rule an array", Json::array({"metricquery:disk"}), true, not_text},
      {"mark a text", "metricquery:disk", "true", not_bool},
      {"mark a number", std::nullopt, 1, not_bool},
      {"mark null", "metricquery:disk", nullptr, not_bool},
  };
  // Left without its closing brace, so that the expected rule and mark can be appended before it.
  const std::string head =
      R"({"id":"h:o","track_start":1.5,"last_change":2.5,"last_touched":3.5,"state":"warning",)"
      R"("data":{"rc":1})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The new keys first, the others after them in another order.
    Json j = Json::object();
    // The object keeps the order of insertion, so this puts the optional keys first and the others
    // in reverse. A to_json that merely echoed what it had read would fail the comparison with
    // `head`.
    if (c.nodata) j["nodata"] = *c.nodata;
    if (c.rule) j["rule"] = *c.rule;
    for (const char* key : {"data", "state", "last_touched", "last_change", "track_start", "id"})
      j[key] = Json::parse(head + "}")[key];
    if (c.error) {
      try {
        TrackedObject::from_json(j);
        // Reached only if the broken record was read without an exception.
        ADD_FAILURE() << "read " << j.dump();
      } catch (const RecordError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      continue;
    }
    TrackedObject t = TrackedObject::from_json(j);
    EXPECT_EQ(t.rule, c.want_rule);
    EXPECT_EQ(t.nodata, c.want_nodata);
    EXPECT_EQ(t.to_json().dump(), head + c.written_after_data + "}");
    // Writing and reading again must lose nothing, the difference between no rule and an empty one
    // included.
    EXPECT_TRUE(fuzzcheck::same_record(TrackedObject::from_json(t.to_json()), t));
  }
}

// A record's text decoded straight into a TrackedObject gives what the full
// decode and from_json give: the same record, or the same exception.
TEST(TrackedObjectRecord, FromTextReadsAsAFullDecode) {
  // Turns a decode into one text: the record written back plus its flags, or the kind and message
  // of the exception. Two decoders can then be compared by one string, error texts included.
  auto outcome = [](auto decode) -> std::string {
    try {
      TrackedObject t = decode();
      return t.to_json().dump() + (t.rule ? " rule" : "") + (t.nodata ? " silent" : "");
    } catch (const RecordError& e) {
      return std::string("RecordError ") + e.what();
    } catch (const Json::exception& e) {
      return std::string("Json::exception ") + e.what();
    }
  };
  // Holds no braces, so each text below can put its own around it or leave them out.
  const std::string head = R"("id":"h:o","track_start":1,"last_change":2.5,"last_touched":-3e2,)";
  // Each text is judged only against the full decode, so no expected value is written down. The
  // two bracket texts sit on either side of the depth limit of 64: the record is one level itself,
  // so 63 arrays inside it make 64 and 64 make 65.
  const std::vector<std::string> texts = {
      "{" + head + R"("state":"warning","data":{"rc":1,"rc_text":"a \"b\"","x":[1,{"y":null}]}})",
      "{" + head + R"("state":"ok","data":7,"rule":"r","nodata":true,"more":{"id":5}})",
      "{" + head + R"("state":"ok","rule":"r","nodata":false})",
      // Repeated members: the last counts, in the place of the first.
      "{" + head +
          R"("state":1,"data":{"a":1,"b":2,"a":[3]},"state":"ok","data":{"b":{"c":1},"b":2,"a":0},"nodata":true,"nodata":false})",
      "{" + head + R"("state":"ok","id":7})",
      "{" + head + R"("state":"ok","rule":["r"]})",
      "{" + head + R"("state":"ok","nodata":"true"})",
      // The flapping fields: typed, sent an integer from 0 to 2.
      "{" + head + R"("state":"ok","sent":1,"flapping":true,"history":"nwnw","rule":"r"})",
      "{" + head + R"("state":"ok","history":"","flapping":false,"sent":0})",
      "{" + head + R"("state":"ok","history":5})",
      "{" + head + R"("state":"ok","flapping":1})",
      "{" + head + R"("state":"ok","sent":1.0})",
      "{" + head + R"("state":"ok","sent":3})",
      "{" + head + R"("state":"ok","sent":-1})",
      "{" + head + R"("state":"ok","sent":18446744073709551615})",
      "{" + head + R"("state":"ok","sent":"1"})",
      // The mark of an alert still due: a boolean, written only when true.
      "{" + head + R"("state":"warning","pending":true,"sent":1})",
      "{" + head + R"("state":"warning","pending":false})",
      "{" + head + R"("state":"warning","pending":1})",
      "{" + head + R"("state":"warning","pending":"true"})",
      "{" + head + R"("state":"warning","pending":null})",
      "{" + head + R"("state":{"s":"ok"}})",
      R"({"id":"h:o","track_start":"1","last_change":2,"last_touched":3,"state":"ok"})",
      R"({"track_start":1,"last_change":2,"last_touched":3,"state":"ok"})",
      R"({"id":"h:o","track_start":1,"last_change":2,"state":"ok","data":{"last_touched":3}})",
      R"({"id":"h:o","track_start":18446744073709551615,"last_change":-9223372036854775808,)"
      R"("last_touched":123456789012345678901234,"state":"ok","data":null})",
      "[" + head.substr(0, head.size() - 1) + "]",
      "\"text\"",
      "null",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF {" + head + R"( "state" : "ok" } )",
      "{" + head + R"("state":"ok"} {})",
      "{" + head + R"("state":"ok","data":1e999})",
      "{" + head + R"("state":"ok","data":)" + std::string(64, '[') + std::string(64, ']') + "}",
      "{" + head + R"("state":"ok","data":)" + std::string(63, '[') + std::string(63, ']') + "}",
      // Numbers and texts where parsers are known to differ.
      "{" + head + R"("state":"ok","data":[-0,-0.0,0,1e2,1E-400,18446744073709551615]})",
      "{" + head + R"("state":"ok","data":[18446744073709551616,-9223372036854775809]})",
      R"({"id":"h:o","track_start":-0,"last_change":2,"last_touched":3,"state":"ok"})",
      "{" + head + R"("state":"\u00e9\ud83d\ude00 \u0000","data":"\ud800"})",
      "{" + head + R"("state":"ok","data":"\udc00"})",
      "{" + head + R"("state":"ok","data":"bad \xc3("})",
      "{" + head + R"("state":"ok","data":"tab\there"})",
      "{" + head + R"("state":"ok","data":{"rc":1},"sent":2,"sent":1})",
  };
  // One reader serves all the texts, so a rule or mark left over from an earlier record would show
  // up as a difference in a later one.
  RecordReader reader;
  for (const std::string& text : texts) {
    const std::string full = outcome([&] { return TrackedObject::from_json(parse_json(text)); });
    EXPECT_EQ(outcome([&] { return TrackedObject::from_text(text); }), full) << text;
    EXPECT_EQ(outcome([&] { return reader.read(text); }), full) << text;
  }
}

// A record written straight as text is byte for byte the document's dump,
// and a text that is not UTF-8 fails the same way.
TEST(TrackedObjectRecord, ToTextWritesWhatDumpWrites) {
  // Gives the text written or the exception's message, so a failure to write is compared like a
  // result.
  auto written = [](auto write) -> std::string {
    try {
      return write();
    } catch (const Json::exception& e) {
      return std::string("Json::exception ") + e.what();
    }
  };
  TrackedObject base;
  base.id = "web01:sda";
  base.track_start = 1734480000.123456;
  base.last_change = 0.1;
  base.last_touched = 1e21;
  base.state = "warning";
  // Eight copies of one record. The first stays as it is, and each of the others varies one group
  // of fields.
  std::vector<TrackedObject> records(8, base);
  // Numbers that are easy to write differently: the sign of minus zero, a whole number that must
  // stay a floating-point one, and the largest double.
  records[1].track_start = -0.0;
  records[1].last_change = 5.0;
  records[1].last_touched = 1.7976931348623157e308;
  // A quote, a backslash and control characters, which JSON must escape, next to characters
  // outside ASCII. The state is empty, which is still written.
  records[2].id = "q\"uo\\te\n\t\x01\x1f \u00e9\u2603";
  records[2].state = "";
  records[3].data =
      Json::parse(R"({"alert_hostname":"h","rc":2,"x":[1.5,null,true,{"y":"\u00e9"}]})");
  records[4].rule = "metricquery:disk";
  records[4].nodata = true;
  // Sets the optional flapping fields and the pending mark together, so their order in the text is
  // compared as well.
  records[5].history = "nwcnw";
  records[5].flapping = true;
  records[5].sent = 2;
  records[5].pending = true;
  // The byte 0xFF occurs in no UTF-8 text, and the 0xC3 in the next record starts a sequence that
  // never ends. dump() throws on both, and to_text must throw with the same message, whether the
  // bytes stand in the id or deep in the data.
  records[6].id = "bad \xff utf-8";
  records[7].data = Json("bad \xc3");
  for (const TrackedObject& t : records) {
    EXPECT_EQ(written([&] { return t.to_text(); }), written([&] { return t.to_json().dump(); }));
  }
}

TEST_P(Tracker, ErrorsOnWrongTrackingState) {
  tracker_->add("h:o", "normal");
  // Tracked without data, the object holds a JSON null; asking for it is no error.
  EXPECT_EQ(tracker_->get_data("h:o"), Json());
  EXPECT_THROW(tracker_->add("h:o", "warning"), AlreadyTrackedError);
  EXPECT_EQ(error_of([&] { tracker_->add("h:o", "warning"); }),
            "That object id is already being tracked");
  // The refused add changed nothing: the state is still the one from the first add.
  EXPECT_EQ(tracker_->current_state("h:o"), "normal");
  tracker_->remove("h:o");
  EXPECT_FALSE(tracker_->exists("h:o"));
  EXPECT_THROW(tracker_->remove("h:o"), NotTrackedError);
  // Removing twice is an error, not a silent success, and the other operations answer a missing
  // object with the same message.
  EXPECT_EQ(error_of([&] { tracker_->remove("h:o"); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->update("h:o", "normal"); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->current_state("h:o"); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->current_duration("h:o"); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->last_touched_duration("h:o"); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->set_data("h:o", 1); }), NOT_TRACKED);
  EXPECT_EQ(error_of([&] { tracker_->get_data("h:o"); }), NOT_TRACKED);
  tracker_->add("h:o", "warning");  // tracked again with fresh times
  EXPECT_EQ(tracker_->current_state("h:o"), "warning");
}

// Runs each Tracker test for both parameters and puts Memory or Redis in the test's name instead
// of the bare parameter.
INSTANTIATE_TEST_SUITE_P(Stores, Tracker, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

// A tracker built without options makes a store of its own, so an object added to one is unknown
// to the other.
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
  // Stored past the tracker: valid JSON, but without the members a record needs.
  store_->set("c:3", Json{{"not", "a record"}});
  auto t = tracker_->last_touched_durations({"a:1", "b:2", "gone:0", "c:3"});
  ASSERT_EQ(t.size(), 4u);
  // The answers come in the order of the ids asked for. a:1 was touched at 1000.5 and the clock
  // stands at 1121, which makes 120.5; b:2 was touched 100 s later, which leaves 20.5.
  EXPECT_DOUBLE_EQ(t[0].seconds, tracker_->last_touched_duration("a:1"));
  EXPECT_DOUBLE_EQ(t[1].seconds, 20.5);
  // In a batch, a missing or unreadable object is a status in its own place, so it does not spoil
  // the answers for the others as an exception would.
  EXPECT_EQ(t[2].status, StateTracker::Touched::not_tracked);
  EXPECT_EQ(t[3].status, StateTracker::Touched::unreadable);
}

// Values somebody else may have left in a record. Each either reads as a
// number without undefined behaviour, or makes that record alone unreadable,
// the same way for the single and the batched read; an unreadable record is
// replaced by a fresh one.
TEST_P(Tracker, HostileStoredValues) {
  // `idle` decides which half of the loop runs: a number means the record must be read, nullopt
  // that it must be refused.
  struct Case {
    const char* what;
    Json record;
    std::optional<double> idle;  ///< last_touched_duration, or none: unreadable
  };
  const double now = 1000.5;
  // Starts from a valid record and replaces a single member, so the outcome can only come from
  // that value.
  auto with = [](const char* key, Json value) {
    Json r = {{"id", "h:o"},         {"track_start", 1.0}, {"last_change", 1.0},
              {"last_touched", 1.0}, {"state", "normal"},  {"data", nullptr}};
    r[key] = std::move(value);
    return r;
  };
  // Extreme numbers are still times: -1e300 gives an idle time of 1000.5 + 1e300, and
  // 18446744073709551615, beyond a signed 64-bit integer, is taken as a double. The rc of 1e20
  // sits in the data, which has no bearing on the touch time.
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
    auto batch = tracker_->last_touched_durations({"h:o"});
    if (c.idle) {
      EXPECT_DOUBLE_EQ(tracker_->last_touched_duration("h:o"), *c.idle);
      EXPECT_EQ(batch[0].status, StateTracker::Touched::ok);
      EXPECT_DOUBLE_EQ(batch[0].seconds, *c.idle);
    } else {
      EXPECT_THROW(tracker_->last_touched_duration("h:o"), RecordError);
      EXPECT_THROW(tracker_->update("h:o", "warning"), RecordError);
      // An unreadable record still counts as present, so add refuses to overwrite it. That is why
      // it takes track_afresh to replace one.
      EXPECT_THROW(tracker_->add("h:o", "warning"), AlreadyTrackedError);
      EXPECT_EQ(batch[0].status, StateTracker::Touched::unreadable);
      track_afresh(*tracker_, "h:o", "warning");
      EXPECT_EQ(tracker_->current_state("h:o"), "warning");
      // The replacement starts now; nothing of the old record's times is carried over.
      EXPECT_DOUBLE_EQ(tracker_->current_duration("h:o"), 0);
    }
  }
}

// What only Redis can hold: bytes that are not JSON, an empty value, a key of
// another type. All are unreadable, and a fresh record replaces each.
TEST_P(Tracker, ForeignRedisValuesAreUnreadable) {
  if (!GetParam()) GTEST_SKIP() << "only Redis holds these";
  // Written as raw commands under the full key, prefix included. The last two make a hash and a
  // list, which Redis refuses to return as a string.
  const std::vector<std::vector<std::string>> writes = {
      {"SET", "state:h:o", "{not json"},
      {"SET", "state:h:o", ""},
      {"HSET", "state:h:o", "f", "v"},
      {"RPUSH", "state:h:o", "x"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w[0] + " " + w[2]);
    // Clears the key of the round before: RPUSH on a key that still holds a hash would be refused.
    redis_.command({"DEL", "state:h:o"});
    redis_.command(w);
    EXPECT_TRUE(tracker_->exists("h:o"));
    EXPECT_THROW(tracker_->last_touched_duration("h:o"), RecordError);
    EXPECT_THROW(tracker_->update("h:o", "normal"), RecordError);
    auto batch = tracker_->last_touched_durations({"h:o"});
    // The third word is empty only for the SET of an empty value. A single read throws for that
    // one, while the batch reports it as not tracked.
    if (w[2].empty()) {
      EXPECT_EQ(batch[0].status, StateTracker::Touched::not_tracked);  // like a key just removed
    } else {
      EXPECT_EQ(batch[0].status, StateTracker::Touched::unreadable);
    }
    // The batched tracking replaces it, and says why it could not read it.
    auto replaced = tracker_->observe_many({{"h:o", "normal", nullptr}});
    EXPECT_EQ(replaced[0].status, StateTracker::Observed::tracked);
    EXPECT_TRUE(replaced[0].is_new);
    // The reason must be there and must say something: value_or("") makes a missing text fail like
    // an empty one.
    EXPECT_NE(replaced[0].replaced_unreadable.value_or(""), "");
    // The second observation finds the fresh record of the first and so has nothing to report as
    // replaced.
    EXPECT_EQ(tracker_->observe_many({{"h:o", "normal", nullptr}})[0].replaced_unreadable,
              std::nullopt);
    track_afresh(*tracker_, "h:o", "normal");
    EXPECT_EQ(tracker_->current_state("h:o"), "normal");
  }
}

// A record nested too deep to copy or write out safely is unreadable, as text
// that is not JSON is: the tracker says why, the sweep's reads and the look for
// silent objects pass it over, and a fresh record replaces it.
TEST_P(Tracker, RecordNestedTooDeepIsUnreadable) {
  if (!GetParam()) GTEST_SKIP() << "raw stored texts need Redis";
  // 100,000 arrays inside each other, far past the limit. A routine that called itself once per
  // level could run out of stack on it.
  const std::string deep = R"({"id":"h:o","track_start":1,"last_change":1,"last_touched":1,)"
                           R"("state":"normal","rule":"r","data":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  redis_.command({"SET", "state:h:o", deep});

  auto record_error = [](auto read) -> std::string {
    try {
      read();
    } catch (const RecordError& e) {
      return e.what();
    }
    return "no RecordError";
  };
  // The byte follows from the text: 96 bytes come before the first bracket, and the record itself
  // is level 1, so the 64th bracket opens level 65 at byte 96 + 64 = 160.
  const std::string why =
      "not a tracked-object record: [json.exception.parse_error.101] parse error at byte 160: "
      "JSON nested deeper than 64 levels";
  EXPECT_EQ(record_error([&] { tracker_->current_state("h:o"); }), why);
  EXPECT_EQ(record_error([&] { tracker_->update("h:o", "warning"); }), why);
  auto touched = tracker_->last_touched_durations({"h:o"});
  EXPECT_EQ(touched[0].status, StateTracker::Touched::unreadable);
  EXPECT_NE(touched[0].error.find("JSON nested deeper than 64 levels"), std::string::npos);
  // The hook does nothing, because a record that cannot be read is skipped before there is
  // anything to mark.
  auto silence = tracker_->mark_silent({"h:o"}, "r", 1, [](auto&, auto&, double) {});
  EXPECT_EQ(silence[0].status, StateTracker::Silence::skipped);
  // Compared inside EXPECT_TRUE so that a failure does not print both texts of over 200,000
  // characters.
  EXPECT_TRUE(redis_.command({"GET", "state:h:o"}) == deep) << "left as it was";

  track_afresh(*tracker_, "h:o", "warning");
  EXPECT_EQ(tracker_->current_state("h:o"), "warning");
}

namespace {

const std::string RULE = "metricquery:disk";

// A record of `rule` (none: no rule) last touched at `touched`.
TrackedObject record_of(const std::string& objid, double touched,
                        std::optional<std::string> rule = RULE, bool nodata = false) {
  // Filled by position: track_start is 1 and last_change 2 in each of these records, so a test
  // that finds another last_change knows it was rewritten.
  return TrackedObject{objid,           1.0,   2.0, touched, "normal", Json{{"rc", 0}},
                       std::move(rule), nodata};
}

// What a worker does to a record it marks silent.
void mark_critical(TrackedObject& r, double now) {
  // Leaves last_touched alone: a mark is no evaluation, and the object's silence still counts from
  // its last real one.
  r.state = "critical";
  r.last_change = now;
  r.data = Json{{"rc", 2}};
  r.nodata = true;
}

}  // namespace

// A silent object's next evaluation is a change whatever the state, and its
// mark goes; the rule kept is the observation's, none dropping it.
TEST(TrackerDecide, SilentObjectComesBackAsAChangeAndTheRuleFollowsTheObservation) {
  // By position: tracked since 100, changed at 500, touched at 400, critical, with a rule and the
  // silent mark set. decide works on values only, so no store is needed.
  TrackedObject silent{"h:o", 100, 500, 400, "critical", Json{{"rc", 2}}, RULE, true};
  // Old and new state are both critical, yet it counts as a change because of the mark. So
  // last_change becomes 1000 and the duration 0, while track_start stays at 100.
  auto d = StateTracker::decide(silent, {"h:o", "critical", Json{{"rc", 2}, {"v", 1}}, RULE}, 1000);
  EXPECT_TRUE(d.changed);
  EXPECT_FALSE(d.is_new);
  EXPECT_FALSE(d.record.nodata);
  EXPECT_EQ(d.record.rule, RULE);
  EXPECT_EQ(d.record.last_change, 1000);
  EXPECT_EQ(d.record.last_touched, 1000);
  EXPECT_EQ(d.record.track_start, 100);
  EXPECT_EQ(d.record.data, (Json{{"rc", 2}, {"v", 1}}));
  EXPECT_EQ(d.duration, 0);

  // The counterpart without a mark: the same state is no change, so last_change stays at 500 and
  // the duration is 1000 - 500 = 500. The observation names no rule, so the stored one goes.
  TrackedObject of_rule{"h:o", 100, 500, 900, "normal", Json{{"rc", 0}}, RULE, false};
  d = StateTracker::decide(of_rule, {"h:o", "normal", Json{{"rc", 0}}}, 1000);
  EXPECT_FALSE(d.changed);
  EXPECT_EQ(d.record.rule, std::nullopt);
  EXPECT_EQ(d.record.last_change, 500);
  EXPECT_EQ(d.duration, 500);

  // Passing no earlier record stands for an object seen for the first time.
  d = StateTracker::decide(std::nullopt, {"h:o", "warning", Json{{"rc", 1}}, RULE}, 1000);
  EXPECT_TRUE(d.is_new);
  EXPECT_EQ(d.record.rule, RULE);
  EXPECT_FALSE(d.record.nodata);
}

TEST_P(Tracker, ObservingASilentObjectRecordsAChangeWithoutTheMark) {
  const double now = clock_->now();
  // Last touched 300 s ago and marked silent 10 s ago, the state in which mark_silent would have
  // left it.
  TrackedObject silent = record_of("h:o", now - 300);
  mark_critical(silent, now - 10);
  store_->set("h:o", silent.to_json());
  auto got = tracker_->observe_many({{"h:o", "critical", Json{{"rc", 2}}, RULE}});
  ASSERT_EQ(got[0].status, StateTracker::Observed::tracked) << got[0].error;
  EXPECT_TRUE(got[0].changed);
  EXPECT_FALSE(got[0].is_new);
  EXPECT_EQ(got[0].duration, 0);
  Json held = store_->get("h:o");
  // The key is gone altogether and not set to false, as only a true mark is written.
  EXPECT_FALSE(held.contains("nodata")) << held.dump();
  EXPECT_EQ(held["rule"], RULE);
  EXPECT_EQ(held["last_change"], now);
  EXPECT_EQ(held["last_touched"], now);

  clock_->advance(60);
  // With the mark cleared, the same state is no change any more, and the duration runs from the
  // return 60 s earlier. This observation names no rule, so the key disappears.
  got = tracker_->observe_many({{"h:o", "critical", Json{{"rc", 2}}}});
  EXPECT_FALSE(got[0].changed);
  EXPECT_EQ(got[0].duration, 60);
  EXPECT_FALSE(store_->get("h:o").contains("rule")) << store_->get("h:o").dump();
}

// Only h:silent meets every condition. Each of the others misses one: not idle long enough,
// already marked, another rule, no rule, not a record, absent, or a key of another type.
TEST_P(Tracker, MarkSilentMarksOnlyUnmarkedRecordsOfTheRuleUntouchedForLongerThanAllowed) {
  const double now = clock_->now();
  TrackedObject marked_before = record_of("h:marked", now - 200);
  mark_critical(marked_before, now - 60);
  store_->set("h:silent", record_of("h:silent", now - 200).to_json());
  // Idle for exactly the 120 s allowed. The limit must be exceeded, so this record stays unmarked.
  store_->set("h:at-limit", record_of("h:at-limit", now - 120).to_json());
  store_->set("h:marked", marked_before.to_json());
  store_->set("h:other-rule", record_of("h:other-rule", now - 200, "metricquery:cpu").to_json());
  store_->set("h:no-rule", record_of("h:no-rule", now - 200, std::nullopt).to_json());
  store_->set("h:junk", Json{{"rule", RULE}, {"last_touched", 1}});
  std::vector<std::string> objids = {"h:silent",     "h:at-limit", "h:marked",
                                     "h:other-rule", "h:no-rule",  "h:junk"};
  std::map<std::string, Json> before;
  // Copies of the stored records, against which the loop below checks that skipped ones were not
  // rewritten.
  for (const auto& id : objids) before[id] = store_->get(id);
  // Added after the copies were taken. It has no entry in `before`, so the loop does not try to
  // read it back.
  objids.push_back("h:gone");
  if (GetParam()) {
    // A hash with a field named rule: the name fits, but the key is no stored record and must be
    // left as it is.
    redis_.command({"HSET", "state:h:hash", "rule", RULE});
    objids.push_back("h:hash");
  }

  std::vector<std::string> hooked;
  // The hook gets the record as read and the seconds of silence, here 200, and whatever it makes
  // of the record is what gets stored. It must not run for an object that is skipped.
  auto got = tracker_->mark_silent(objids, RULE, 120,
                                   [&](const std::string& objid, TrackedObject& r, double secs) {
                                     hooked.push_back(objid);
                                     EXPECT_EQ(secs, 200);
                                     mark_critical(r, clock_->now());
                                   });
  EXPECT_EQ(hooked, std::vector<std::string>{"h:silent"});
  ASSERT_EQ(got.size(), objids.size());
  TrackedObject want = record_of("h:silent", now - 200);
  mark_critical(want, now);
  EXPECT_EQ(got[0].status, StateTracker::Silence::marked);
  EXPECT_EQ(got[0].silent_secs, 200);
  ASSERT_TRUE(got[0].record);
  // The record handed back is the one written, so a caller need not read it again.
  EXPECT_TRUE(fuzzcheck::same_record(*got[0].record, want)) << got[0].record->to_json().dump();
  EXPECT_EQ(store_->get("h:silent").dump(), want.to_json().dump());
  for (std::size_t i = 1; i < objids.size(); ++i) {
    SCOPED_TRACE(objids[i]);
    EXPECT_EQ(got[i].status, StateTracker::Silence::skipped) << got[i].error;
    // Positions 1 to 4 were readable records that failed a condition, and they come back with the
    // result. Positions 5 and up are junk, absent or a hash, so there is no record to give.
    EXPECT_EQ(got[i].record.has_value(), i <= 4);  // not for junk, gone, hash
    if (before.count(objids[i])) {
      EXPECT_EQ(store_->get(objids[i]), before[objids[i]]);
    }
  }
  // Looking at an absent object must not create it.
  EXPECT_FALSE(tracker_->exists("h:gone"));
  if (GetParam()) {
    EXPECT_EQ(redis_.command({"HGET", "state:h:hash", "rule"}), RULE);
  }

  // Marked once: a second pass finds nothing to mark.
  hooked.clear();
  // Still untouched for 200 s, but the mark from the first pass now rules it out, so no second
  // alert can come from the hook.
  got = tracker_->mark_silent(
      {"h:silent"}, RULE, 120,
      [&](const std::string& objid, TrackedObject&, double) { hooked.push_back(objid); });
  EXPECT_EQ(got[0].status, StateTracker::Silence::skipped);
  EXPECT_TRUE(hooked.empty());
}

// Two trackers mark the same object at the worst moment: the second one runs
// whole between the first one's read and its write. Exactly one marks it.
// Marking a record silent keeps the fields a rule that watches for flapping
// put there; a plain observation drops them.
TEST_P(Tracker, FlappingFieldsSurviveTheMarkAndGoWithAPlainObservation) {
  const double now = clock_->now();
  TrackedObject r = record_of("h:o", now - 300);
  r.history = "nwnwn";
  r.flapping = true;
  r.sent = 1;
  store_->set("h:o", r.to_json());
  // The hook sets state, time, data and mark but none of the flapping fields, so what is found
  // afterwards was carried over from the record read.
  auto got = tracker_->mark_silent(
      {"h:o"}, RULE, 120,
      [&](const std::string&, TrackedObject& m, double) { mark_critical(m, now); });
  ASSERT_EQ(got[0].status, StateTracker::Silence::marked) << got[0].error;
  Json held = store_->get("h:o");
  EXPECT_EQ(held["history"], "nwnwn");
  EXPECT_EQ(held["flapping"], true);
  EXPECT_EQ(held["sent"], 1);
  // The batched read accepts a record that holds the extra fields and the mark together.
  EXPECT_EQ(tracker_->last_touched_durations({"h:o"})[0].status, StateTracker::Touched::ok);

  // A plain observation knows nothing of flapping, so the record it writes is built without these
  // three keys.
  tracker_->observe_many({{"h:o", "normal", Json{{"rc", 0}}, RULE}});
  held = store_->get("h:o");
  EXPECT_FALSE(held.contains("history") || held.contains("flapping") || held.contains("sent"))
      << held.dump();
}

// The second tracker runs inside the first one's hook, after the first has read the record and
// before it writes. The first must notice that the record is no longer the one it read, and give
// up its own write.
TEST_P(Tracker, MarkSilentMarksAnObjectOnceWhenTwoTrackersRace) {
  const double now = clock_->now();
  store_->set("h:o", record_of("h:o", now - 300).to_json());
  // Over Redis this tracker has its own connection, as another process would; in memory both use
  // the one store.
  StateTracker second(StateTracker::Options{&same_records(), clock_});
  std::vector<StateTracker::Silence> inner;
  auto got =
      tracker_->mark_silent({"h:o"}, RULE, 120, [&](const std::string&, TrackedObject& r, double) {
        mark_critical(r, now);
        r.data = "first";
        inner = second.mark_silent({"h:o"}, RULE, 120,
                                   [&](const std::string&, TrackedObject& r2, double) {
                                     mark_critical(r2, now);
                                     r2.data = "second";
                                   });
      });
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].status, StateTracker::Silence::marked) << inner[0].error;
  // The first tracker reports skipped and not failed: losing the race is a normal end. The data
  // "second" below shows whose write stayed.
  EXPECT_EQ(got[0].status, StateTracker::Silence::skipped) << got[0].error;
  Json held = store_->get("h:o");
  EXPECT_EQ(held["data"], "second");
  EXPECT_EQ(held["nodata"], true);
}

// An object evaluated between the read and the write is not silent: the mark
// is not written over the fresh record.
TEST_P(Tracker, MarkSilentLeavesARecordTouchedMeanwhile) {
  const double now = clock_->now();
  store_->set("h:o", record_of("h:o", now - 300).to_json());
  StateTracker second(StateTracker::Options{&same_records(), clock_});
  auto got =
      tracker_->mark_silent({"h:o"}, RULE, 120, [&](const std::string&, TrackedObject& r, double) {
        mark_critical(r, now);
        // The evaluation lands in the same gap, between the read and the write of the mark. It
        // sets last_touched to now, so the object is silent no longer.
        auto o = second.observe_many({{"h:o", "warning", Json{{"rc", 1}}, RULE}});
        EXPECT_EQ(o[0].status, StateTracker::Observed::tracked);
      });
  EXPECT_EQ(got[0].status, StateTracker::Silence::skipped) << got[0].error;
  TrackedObject held = TrackedObject::from_json(store_->get("h:o"));
  // The record is wholly the observation's: its state, its data, its time, and no mark mixed in
  // from the hook.
  EXPECT_FALSE(held.nodata);
  EXPECT_EQ(held.state, "warning");
  EXPECT_EQ(held.last_touched, now);
  EXPECT_EQ(held.data, (Json{{"rc", 1}}));
}

namespace {

using Touched = StateTracker::Touched;

// A record as the daemon writes it, with its members in any order; `data` and
// `last_touched` (default 1000) as given.
std::string record_text(const std::string& data, const std::string& last_touched = "1000") {
  // Both arguments go into the text as they are, so they can carry more members along. Data of
  // null,"rule":7 yields a null data followed by a rule of 7, and a touch time can be followed by
  // a second one in the same way.
  return R"({"id":"web01:sda","track_start":900,"last_change":950,"last_touched":)" + last_touched +
         R"(,"state":"warning","data":)" + data + "}";
}

}  // namespace

// Stored texts that a light read of the touch time could get wrong: the
// batched read decodes only a record's checked members, and must give the
// verdict the full decode gives, errors included.
TEST_P(Tracker, TouchTimeReadsAsAFullDecodeWould) {
  if (!GetParam()) GTEST_SKIP() << "raw stored texts need Redis";
  // `seconds`, `rule` and `nodata` count only for records that can be read. Elsewhere the status
  // is checked, and the error text against that of the full decode.
  struct Case {
    std::string what;
    std::string text;
    Touched::Status status;
    double seconds = 0;                              ///< for ok
    std::optional<std::string> rule = std::nullopt;  ///< for ok
    bool nodata = false;                             ///< for ok
  };
  const std::string result =
      R"({"alert_hostname":"web01","alert_object":"sda","rc":1,"rc_text":"disk usage 83.5% is above the warning level of 80%"})";
  // In a record, data nested n deep is nested n + 1 deep.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The clock stands at 1000.5, so the default time of 1000 gives 0.5 and a time of -7 gives
  // 1007.5. Where a member is repeated the last one counts, for good or ill. Members inside data
  // never count as the record's own.
  const std::vector<Case> cases = {
      {"a daemon's record", record_text(result), Touched::ok, 0.5},
      {"integer and negative times", record_text("null", "-7"), Touched::ok, 1007.5},
      {"float time", record_text("null", "999.25e0"), Touched::ok, 1.25},
      {"minus zero", record_text("null", "-0.0"), Touched::ok, 1000.5},
      {"beyond uint64, still a double", record_text("null", "123456789012345678901234"),
       Touched::ok, 1000.5 - 123456789012345678901234.0},
      {"tricky data",
       record_text(R"({"a":"}{\"last_touched\":1,","b":[{"c":"]"},[[],{}],"\\\"}"],)"
                   R"("last_touched":"x","id":{"state":5}})"),
       Touched::ok, 0.5},
      {"data as deep as can be read", record_text(nested(63)), Touched::ok, 0.5},
      {"data one level too deep", record_text(nested(64)), Touched::unreadable},
      {"data 100,000 deep", record_text(nested(100000)), Touched::unreadable},
      {"members in another order, whitespace around",
       " \n{ \"data\" : [ ] , \"state\" : \"ok\" , \"last_touched\" : 10 , \"last_change\" : 1 ,"
       " \"track_start\" : 1 , \"id\" : \"h:o\" , \"other\" : { \"x\" : 1 } }\t ",
       Touched::ok, 990.5},
      {"byte order mark", "\xEF\xBB\xBF" + record_text("null"), Touched::ok, 0.5},
      {"time only inside data",
       R"({"id":"h:o","track_start":1,"last_change":1,"state":"ok",)"
       R"("data":{"last_touched":5}})",
       Touched::unreadable},
      {"no state", R"({"id":"h:o","track_start":1,"last_change":1,"last_touched":5})",
       Touched::unreadable},
      {"empty object", "{}", Touched::unreadable},
      {"time as text", record_text("null", R"("1000")"), Touched::unreadable},
      {"time as true", record_text("null", "true"), Touched::unreadable},
      {"time as null", record_text("null", "null"), Touched::unreadable},
      {"time as object", record_text("null", R"({"t":1000})"), Touched::unreadable},
      {"time as array", record_text("null", "[1000]"), Touched::unreadable},
      {"id as number", R"({"id":7,"track_start":1,"last_change":1,"last_touched":5,"state":"ok"})",
       Touched::unreadable},
      {"state as array",
       R"({"id":"h","track_start":1,"last_change":1,"last_touched":5,"state":[]})",
       Touched::unreadable},
      {"track_start as object",
       R"({"id":"h","track_start":{},"last_change":1,"last_touched":5,"state":"ok"})",
       Touched::unreadable},
      {"time repeated, last a text", record_text("null", R"(1000,"last_touched":"x")"),
       Touched::unreadable},
      {"time repeated, last a number", record_text("null", R"("x","last_touched":990)"),
       Touched::ok, 10.5},
      {"id repeated, last an object", record_text(R"(null,"id":{})"), Touched::unreadable},
      {"null", "null", Touched::not_tracked},  // read as a key just removed
      {"number", "42", Touched::unreadable},
      {"text", R"("a text")", Touched::unreadable},
      {"array of a record", "[" + record_text("null") + "]", Touched::unreadable},
      {"trailing garbage", record_text("null") + "x", Touched::unreadable},
      {"two records", record_text("null") + record_text("null"), Touched::unreadable},
      {"cut short", record_text(result).substr(0, 60), Touched::unreadable},
      {"comment", "/* c */" + record_text("null"), Touched::unreadable},
      {"huge time", record_text("null", "1e400"), Touched::unreadable},
      {"huge negative time", record_text("null", "-1e400"), Touched::unreadable},
      {"huge number in data", record_text(R"({"rc":1e999})"), Touched::unreadable},
      {"empty text", "", Touched::not_tracked},
      {"white space", " \n", Touched::unreadable},
      {"invalid UTF-8 in data", record_text("\"\xFF\xFE\""), Touched::unreadable},
      {"invalid UTF-8 in a skipped key",
       R"({"d)"
       "\xC3\x28"
       R"(":1})",
       Touched::unreadable},
      {"lone surrogate in data", record_text(R"("\ud800")"), Touched::unreadable},
      // The rule and the silent mark: kept at the top level only, checked
      // like the rest.
      {"rule", record_text(R"(null,"rule":"metricquery:disk")"), Touched::ok, 0.5,
       "metricquery:disk"},
      {"rule and mark", record_text(R"(null,"rule":"metricquery:disk","nodata":true)"), Touched::ok,
       0.5, "metricquery:disk", true},
      {"mark false", record_text(R"(null,"nodata":false)"), Touched::ok, 0.5},
      {"mark before id",
       R"({"nodata":true,"rule":"r","id":"h","track_start":1,)"
       R"("last_change":1,"last_touched":1000,"state":"ok"})",
       Touched::ok, 0.5, "r", true},
      {"rule and mark only inside data",
       record_text(R"({"rule":"metricquery:disk","nodata":true,"x":{"rule":7}})"), Touched::ok,
       0.5},
      {"rule repeated, last a text", record_text(R"(null,"rule":7,"rule":"b")"), Touched::ok, 0.5,
       "b"},
      {"mark repeated, last false", record_text(R"(null,"nodata":true,"nodata":false)"),
       Touched::ok, 0.5},
      {"rule repeated, last a number", record_text(R"(null,"rule":"a","rule":7)"),
       Touched::unreadable},
      {"rule a number", record_text(R"(null,"rule":7)"), Touched::unreadable},
      {"rule null", record_text(R"(null,"rule":null)"), Touched::unreadable},
      {"rule an object holding texts",
       record_text(R"(null,"rule":{"rule":"metricquery:disk","nodata":true})"),
       Touched::unreadable},
      {"rule an array of texts", record_text(R"(null,"rule":["metricquery:disk"])"),
       Touched::unreadable},
      {"mark a text", record_text(R"(null,"nodata":"true")"), Touched::unreadable},
      {"mark a number", record_text(R"(null,"nodata":1)"), Touched::unreadable},
      {"mark an object", record_text(R"(null,"nodata":{"nodata":true})"), Touched::unreadable},
      {"rule fine, mark not", record_text(R"(null,"rule":"r","nodata":[true])"),
       Touched::unreadable},
      {"alert pending", record_text(R"(null,"pending":true)"), Touched::ok, 0.5},
      {"pending a number", record_text(R"(null,"pending":1)"), Touched::unreadable},
      {"pending an object", record_text(R"(null,"pending":{"pending":true})"), Touched::unreadable},
  };
  const double now = clock_->now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored raw, since a write through the store could carry only what Json can represent, and
    // not cut, repeated or invalid text.
    redis_.command({"SET", "state:h:o", c.text});
    Touched light = tracker_->last_touched_durations({"h:o"})[0];
    // The full decode serves as the yardstick. It is itself held to the expected status first, so
    // that both readers being wrong in the same way is noticed.
    Touched full = fuzzcheck::full_decode_touched(*store_, "h:o", now);
    EXPECT_EQ(full.status, c.status) << full.error;
    EXPECT_EQ(light.status, full.status) << light.error;
    // The messages must match as well, so an operator sees the same reason whichever way the
    // record was read.
    EXPECT_EQ(light.error, full.error);
    EXPECT_EQ(light.rule, full.rule);
    EXPECT_EQ(light.nodata, full.nodata);
    if (c.status == Touched::ok) {
      EXPECT_DOUBLE_EQ(full.seconds, c.seconds);
      // Exact equality between the two readers, because both must arrive at the same double; only
      // the hand-written number above gets the usual tolerance.
      EXPECT_EQ(light.seconds, full.seconds);
      EXPECT_EQ(full.rule, c.rule);
      EXPECT_EQ(full.nodata, c.nodata);
    }
  }
}

namespace {

// A store that runs a hook between a batch read and what follows it, to play
// another tracker's move at the worst moment.
class HookedStore : public Store {
 public:
  // Keeps a reference, so the wrapped store must outlive this one. All calls go straight through,
  // and only get_many does something more.
  explicit HookedStore(Store& inner) : inner_(inner) {}
  void set(std::string_view n, const Json& v) override { inner_.set(n, v); }
  Json get(std::string_view n) override { return inner_.get(n); }
  bool exists(std::string_view n) override { return inner_.exists(n); }
  long long del(std::string_view n) override { return inner_.del(n); }
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder) override {
    // The records are taken before the hook runs, so the caller goes on with what has become an
    // old view of the store.
    auto reads = inner_.get_many(names, decoder);
    // The hook is taken out before it is called, so it runs once: a batch read made by the hook
    // itself, or by a later call, does not set it off again.
    if (after_read) std::exchange(after_read, nullptr)();
    return reads;
  }
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override {
    return inner_.set_many(writes);
  }
  bool delete_if_holds(std::string_view n, std::string_view expected) override {
    return inner_.delete_if_holds(n, expected);
  }
  std::vector<std::string> keys(std::optional<std::string_view> name) override {
    return inner_.keys(name);
  }
  std::function<void()> after_read;

 private:
  Store& inner_;
};

}  // namespace

TEST_P(Tracker, ExpiryRemovesOnlyRecordsIdleForLongerThanAllowed) {
  const double now = clock_->now();
  // One second over the limit of 3600 and, in the next record, exactly on it. Only the first may
  // go.
  store_->set("h:old", record_of("h:old", now - 3601).to_json());
  store_->set("h:edge", record_of("h:edge", now - 3600).to_json());
  store_->set("h:foreign", Json::array({1, 2}));
  StateTracker::Expiry e = tracker_->expire_idle("h:old", 3600);
  EXPECT_TRUE(e.removed);
  EXPECT_EQ(e.idle, 3601);
  EXPECT_FALSE(store_->exists("h:old"));
  e = tracker_->expire_idle("h:edge", 3600);
  EXPECT_FALSE(e.removed);
  EXPECT_EQ(e.idle, 3600);
  EXPECT_TRUE(store_->exists("h:edge"));
  // The record went with the first call, so the id is now unknown and that is reported as an
  // error, not as nothing removed.
  EXPECT_THROW(tracker_->expire_idle("h:old", 3600), NotTrackedError);
  // Even with a limit of 0 an unreadable record is not deleted, since its age cannot be known.
  EXPECT_THROW(tracker_->expire_idle("h:foreign", 0), RecordError);
  EXPECT_EQ(store_->get("h:foreign"), Json::array({1, 2}));
}

// Another worker touches the object between the sweep's read of its record
// and the delete: the fresh record stays, and it is not counted as expired.
TEST_P(Tracker, ExpiryLeavesARecordTouchedBetweenItsReadAndItsDelete) {
  const double now = clock_->now();
  store_->set("h:o", record_of("h:o", now - 7200).to_json());
  // Only the sweeper reads through the hook. The evaluator writes to the records directly, as
  // another worker would.
  HookedStore hooked(*store_);
  StateTracker sweeper(StateTracker::Options{&hooked, clock_});
  StateTracker evaluator(StateTracker::Options{&same_records(), clock_});
  // Runs after the sweeper has read an idle time of 7200 s and before it deletes. The delete must
  // depend on the record still being the one read.
  hooked.after_read = [&] { evaluator.update("h:o", "normal"); };
  StateTracker::Expiry e = sweeper.expire_idle("h:o", 3600);
  EXPECT_FALSE(e.removed);
  EXPECT_EQ(e.idle, 7200) << "as read";
  ASSERT_TRUE(store_->exists("h:o"));
  EXPECT_EQ(TrackedObject::from_json(store_->get("h:o")).last_touched, now);
  // The evaluator's touch is now 3601 s old, and the hook is used up, so this time the delete goes
  // through. The refusal before was no lasting state.
  clock_->advance(3601);
  EXPECT_TRUE(sweeper.expire_idle("h:o", 3600).removed) << "untouched since";
}

namespace {

// What exists, add, update and current_duration give one after the other,
// as a worker used them for each series.
StateTracker::Observed one_by_one(StateTracker& t, const StateTracker::Observation& o) {
  // The yardstick for observe_many: each result is put together from single calls. An object that
  // was just added goes through update as well, with the same state, so is_new comes with changed
  // false.
  StateTracker::Observed r;
  if (!t.exists(o.objid)) {
    try {
      t.add(o.objid, o.state, o.data);
      r.is_new = true;
    } catch (const AlreadyTrackedError&) {
      // Somebody else added the object between exists and add. The update below then works on that
      // record.
      r.added_elsewhere = true;
    }
  }
  try {
    r.changed = t.update(o.objid, o.state, o.data);
    r.duration = t.current_duration(o.objid);
  } catch (const NotTrackedError&) {
    // The record went away between the steps. It is reported as expired and not created again.
    r.status = StateTracker::Observed::expired;
    return r;
  } catch (const RecordError&) {
    // An unreadable record is replaced and then counts as new, with no change and a duration of 0,
    // as after a first add.
    track_afresh(t, o.objid, o.state, o.data);
    r.is_new = true;
    r.changed = false;
    r.duration = 0;
  }
  r.status = StateTracker::Observed::tracked;
  return r;
}

// The batched tracking against one by one, over two prefixes of one real
// Redis seeded alike, on one manual clock.
class BatchedTracking : public SharedRedisTest<> {
 protected:
  // stores_[0] serves the single calls under "one" and stores_[1] the batch under "batch". Only
  // the batch goes through the hook, so a race can be played on it alone.
  void SetUp() override {
    for (const char* prefix : {"one", "batch"}) {
      RedisStoreOptions o;
      o.host = redis_.host();
      o.port = redis_.port();
      o.prefix = prefix;
      stores_.push_back(std::make_unique<RedisStore>(o));
    }
    hooked_ = std::make_unique<HookedStore>(*stores_[1]);
    single_ = std::make_unique<StateTracker>(StateTracker::Options{stores_[0].get(), clock_});
    batched_ = std::make_unique<StateTracker>(StateTracker::Options{hooked_.get(), clock_});
  }
  // The same raw write under both prefixes.
  void put_raw(std::vector<std::string> argv) {
    // The second word of a command such as SET or HSET is the key. It is saved first, because each
    // round overwrites it with a prefixed form.
    std::string name = argv[1];
    for (const char* prefix : {"one:", "batch:"}) {
      argv[1] = prefix + name;
      redis_.command(argv);
    }
  }
  void expect_same(const std::vector<StateTracker::Observation>& obs) {
    // The single calls run first and in the order of the batch, on a clock that does not move in
    // between, so both sides see equal times.
    std::vector<StateTracker::Observed> want;
    for (const auto& o : obs) want.push_back(one_by_one(*single_, o));
    auto got = batched_->observe_many(obs);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < obs.size(); ++i) {
      SCOPED_TRACE(obs[i].objid + " " + obs[i].state + " #" + std::to_string(i));
      EXPECT_EQ(got[i].status, want[i].status);
      EXPECT_EQ(got[i].is_new, want[i].is_new);
      EXPECT_EQ(got[i].changed, want[i].changed);
      EXPECT_EQ(got[i].added_elsewhere, want[i].added_elsewhere);
      EXPECT_DOUBLE_EQ(got[i].duration, want[i].duration);
      // Compares the stored texts as Redis holds them, so a difference in the order of members or
      // in how a number is written counts too.
      EXPECT_EQ(redis_.command({"GET", "batch:" + obs[i].objid}),
                redis_.command({"GET", "one:" + obs[i].objid}));
    }
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(5000.25);
  // Declared in the order of use, stores, wrapper, trackers, so they are destroyed the other way
  // round and no tracker outlives its store.
  std::vector<std::unique_ptr<Store>> stores_;
  std::unique_ptr<HookedStore> hooked_;
  std::unique_ptr<StateTracker> single_, batched_;
};

// Result data for a state: data(1) is {"rc": 1, "rc_text": "rc 1"}.
Json data(int rc) {
  return Json{{"rc", rc}, {"rc_text", "rc " + std::to_string(rc)}};
}

}  // namespace

TEST_F(BatchedTracking, DecidesAsOneByOneOverTheLifeOfObjects) {
  // Three unreadable starts: text that is no JSON, a key of another type, and JSON that lacks a
  // record's members. The first round must replace each of them the way the single calls do.
  put_raw({"SET", "h:text", "not json"});
  put_raw({"HSET", "h:hash", "f", "v"});
  put_raw({"SET", "h:shape", R"({"state":"normal"})"});
  // One batch per evaluation round, each round 60 s after the last; the
  // same object twice in one batch sees its own first write.
  const std::vector<std::vector<StateTracker::Observation>> rounds = {
      {{"h:a", "normal", data(0)},
       {"h:b", "critical", data(2)},
       {"h:text", "warning", data(1)},
       {"h:hash", "normal", data(0)},
       {"h:shape", "normal", data(0)}},
      {{"h:a", "normal", data(0)}, {"h:b", "warning", data(1)}, {"h:text", "warning", data(1)}},
      {{"h:a", "warning", data(1)}, {"h:b", "warning", data(1)}, {"h:a", "critical", data(2)}},
      {{"h:a", "critical", data(2)},
       {"h:b", "normal", data(0)},
       {"h:c", "normal", data(0)},
       {"h:c", "warning", data(1)}},
      {{"h:a", "normal", data(0)}, {"h:b", "normal", data(0)}, {"h:c", "warning", data(1)}},
  };
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // A copy, as the rounds are const and each observation gets a number of its own in its data.
    auto round = rounds[r];
    for (auto& o : round) o.data["round"] = r;  // new data every time, same state or not
    // In the third round h:a goes to warning and then to critical within one batch, and in the
    // fourth h:c is added and changed, so the second entry must build on the first one's write.
    expect_same(round);
    clock_->advance(60);
  }
}

TEST_F(BatchedTracking, ObjectAddedMeanwhileIsKnown) {
  clock_->advance(1);
  // Writes to the batch's store directly and not through the hooked wrapper, as another process
  // would.
  StateTracker other(StateTracker::Options{stores_[1].get(), clock_});
  // The batch has already read h:o as absent when this adds it, so its own attempt to create the
  // record finds one there.
  hooked_->after_read = [&] { other.add("h:o", "critical", data(2)); };
  clock_->advance(30);
  auto got = batched_->observe_many({{"h:o", "critical", data(2)}, {"h:n", "normal", data(0)}});
  EXPECT_EQ(got[0].status, StateTracker::Observed::tracked);
  EXPECT_TRUE(got[0].added_elsewhere);
  EXPECT_FALSE(got[0].is_new);
  // The observation is then applied to the record the other tracker wrote. The state is critical
  // in both, so nothing changed.
  EXPECT_FALSE(got[0].changed);
  EXPECT_DOUBLE_EQ(got[0].duration, 0);  // the other's add and this update share the clock
  EXPECT_TRUE(got[1].is_new);
  EXPECT_EQ(batched_->get_data("h:o"), data(2));
}

TEST_F(BatchedTracking, ObjectExpiredMeanwhileIsSkipped) {
  batched_->add("h:o", "normal", data(0));
  clock_->advance(60);
  // The batch still holds the record it read while the stored one is gone.
  hooked_->after_read = [&] { redis_.command({"DEL", "batch:h:o"}); };
  auto got = batched_->observe_many({{"h:o", "warning", data(1)}, {"h:p", "normal", data(0)}});
  // An update must not bring back a record that a sweep has removed. The other object of the batch
  // is tracked as usual.
  EXPECT_EQ(got[0].status, StateTracker::Observed::expired);
  EXPECT_EQ(redis_.command({"EXISTS", "batch:h:o"}), "0") << "not written back";
  EXPECT_EQ(got[1].status, StateTracker::Observed::tracked);
}

TEST_F(BatchedTracking, ConnectionLossFailsWhatWasNotConfirmed) {
  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens there
  // Building the store must not fail although no server answers; the loss shows only in the
  // operations below.
  RedisStore gone(o);
  StateTracker t(StateTracker::Options{&gone, clock_});
  auto got = t.observe_many({{"h:o", "normal", data(0)}});
  // Reported as a status with the error text and not thrown, and connection_lost tells it apart
  // from a fault of the single record.
  EXPECT_EQ(got[0].status, StateTracker::Observed::failed);
  EXPECT_TRUE(got[0].connection_lost);
  EXPECT_FALSE(got[0].error.empty());

  // The read already fails, so the hook must not be called: a worker would otherwise raise an
  // alert for an object it knows nothing about.
  auto marks = t.mark_silent(
      {"h:o", "h:p"}, "metricquery:disk", 120,
      [](const std::string&, TrackedObject&, double) { ADD_FAILURE() << "nothing was read"; });
  // Each id asked for gets its own failed entry, though one lost connection is behind them all.
  for (const auto& m : marks) {
    EXPECT_EQ(m.status, StateTracker::Silence::failed);
    EXPECT_TRUE(m.connection_lost);
    EXPECT_FALSE(m.error.empty());
  }
}

}  // namespace talmer
