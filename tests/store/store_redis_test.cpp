// RedisStore against a real redis-server: key layout, listing, values,
// errors, a restart under the store, and credentials across a redirect.
#include "store/store_redis.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.h"
#include "support/redis_server.h"
#include "support/resp_script_server.h"
#include "support/shared_redis.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;

// Tests that write raw keys through redis_ spell out the "store:" prefix themselves, while names
// passed to a store leave it off; the two views of one key are what most checks compare.
class RedisStoreTest : public SharedRedisTest<> {
 protected:
  RedisStore store(std::string prefix = "store") {
    RedisStoreOptions o;
    o.host = redis_.host();
    o.port = redis_.port();
    o.prefix = std::move(prefix);
    o.timeout = 2000ms;
    return RedisStore(o);
  }
};

// The order of listed keys is not part of what is tested, so both sides of a comparison go through
// this first. It takes a copy and leaves the caller's vector as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// `held` has the full keys, prefix included, and `expected` the names with the prefix cut off.
// Without a `name` the case lists everything under the prefix.
struct ListingCase {
  std::string prefix;
  std::vector<std::string> held;  ///< raw keys in Redis
  std::optional<std::string> name;
  std::vector<std::string> expected;
};

// The cut follows the number of components in the prefix: "mon:chk" has two, so
// "mon:chk:metricquery:r1" lists as "metricquery:r1". An empty prefix still puts a ':' in front,
// which is why ":metricquery:r1" is listed and "metricquery:r2" is not.
TEST_F(RedisStoreTest, KeysListsNamesUnderThePrefixCutByItsComponents) {
  const std::vector<ListingCase> cases = {
      {"store",
       {"store:metricquery:r1", "store:metricquery:r2", "store:mhst:h1:o1"},
       "metricquery",
       {"metricquery:r1", "metricquery:r2"}},
      {"mon:chk",
       {"mon:chk:metricquery:r1", "store:metricquery:r9"},
       "metricquery",
       {"metricquery:r1"}},
      {"", {":metricquery:r1", "metricquery:r2"}, "metricquery", {"metricquery:r1"}},
      {"store", {"store:metricquery:", "store:metricqueryx:a"}, "metricquery", {"metricquery:"}},
      {"store", {"store:metricquery:r1"}, "metric", {}},
      {"state",
       {"state:h1:cpu", "state:h2:disk", "store:h3:mem", "statex:h4:io"},
       std::nullopt,
       {"h1:cpu", "h2:disk"}},
      // Pattern characters are not escaped.
      {"store",
       {"store:metricquery:r1", "store:mhst:h1:o1"},
       "m*",
       {"metricquery:r1", "mhst:h1:o1"}},
      {"store",
       {"store:host a:disk /var", "store:h\xc3\xa9:x"},
       std::nullopt,
       {"h\xc3\xa9:x", "host a:disk /var"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "' name '" + c.name.value_or("(none)") + "'");
    // The cases share one server, so keys left by the case before would turn up in the listing of
    // this one.
    redis_.command({"FLUSHALL"});
    for (const auto& k : c.held) redis_.command({"SET", k, "{}"});
    auto s = store(c.prefix);
    EXPECT_EQ(sorted(c.name ? s.keys(*c.name) : s.keys()), sorted(c.expected));
  }
}

TEST_F(RedisStoreTest, ListedNamesReadBackTheirValues) {
  auto s = store();
  s.set("metricquery:r1", Json{{"query", "SELECT 1"}});
  s.set("metricquery:r2", Json{{"query", "SELECT 2"}});
  s.set("mhst:h1:o1", Json{{"warning", 1}});
  auto names = sorted(s.keys("metricquery"));
  ASSERT_EQ(names, (std::vector<std::string>{"metricquery:r1", "metricquery:r2"}));
  EXPECT_EQ(s.get(names[0])["query"], "SELECT 1");
  EXPECT_EQ(s.get(names[1])["query"], "SELECT 2");
}

TEST_F(RedisStoreTest, NamesAreKeysUnderThePrefixAndBinarySafe) {
  auto s = store();
  // The length 8 is needed for the last name: built from the literal alone, the string would end
  // at the NUL and test only "nul".
  for (const std::string& name : std::vector<std::string>{
           "h1:cpu", "host a:disk /var", "caf\xc3\xa9:\xe2\x9c\x93", std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(name);
    s.set(name, Json{{"n", name.size()}});
    // Asking the server directly proves the key is the prefix, a ':' and the unchanged bytes of
    // the name. A store that altered names the same way on write and read would pass the other
    // checks.
    EXPECT_EQ(redis_.command({"EXISTS", "store:" + name}), "1");
    EXPECT_EQ(s.get(name), (Json{{"n", name.size()}}));
    EXPECT_TRUE(s.exists(name));
    EXPECT_EQ(s.del(name), 1);
    EXPECT_FALSE(s.exists(name));
  }
}

// Here a missing key is no error: get gives null and del gives 0. An empty string also reads as
// null, so only exists() tells the two apart.
TEST_F(RedisStoreTest, MissingAndEmptyValuesReadAsNull) {
  auto s = store();
  EXPECT_TRUE(s.get("missing").is_null());
  EXPECT_FALSE(s.exists("missing"));
  EXPECT_EQ(s.del("missing"), 0);

  redis_.command({"SET", "store:empty", ""});
  EXPECT_TRUE(s.get("empty").is_null());
  EXPECT_TRUE(s.exists("empty"));
}

TEST_F(RedisStoreTest, ServerErrorsAndDecodeErrorsReachTheCaller) {
  auto s = store();
  // A hash under the key makes the server itself refuse the GET, while the garbage further down is
  // fetched without trouble and fails only in the decoder. The two reach the caller as different
  // exception types.
  redis_.command({"HSET", "store:hash", "f", "v"});
  try {
    s.get("hash");
    FAIL() << "no error";
  } catch (const StoreWrongKindError& e) {
    EXPECT_STREQ(e.what(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  }
  redis_.command({"SET", "store:garbage", "{not json"});
  EXPECT_THROW(s.get("garbage"), Json::parse_error);
}

TEST_F(RedisStoreTest, DefaultSerializerReadsBackATrackedRecordExactly) {
  const Json record = Json::parse(R"({"id": "h1:cpu", "track_start": 1700000000.123456,
    "last_change": 1700000001.1, "last_touched": 0.30000000000000004, "state": "warning",
    "data": {"value": 80, "threshold": 80.0, "tiny": 1e-300, "text": "caf\u00e9", "none": null,
             "nested": {"list": [1, 2.5, "x"]}}})");
  auto s = store("state");
  s.set("h1:cpu", record);
  Json back = s.get("h1:cpu");
  EXPECT_EQ(back, record);
  // Comparing values alone would not be enough, because 80 and 80.0 are equal as JSON numbers. The
  // dumped text and the two type checks below show that an integer stays an integer and a float a
  // float, and that 0.30000000000000004 loses no digit.
  EXPECT_EQ(back.dump(), record.dump());  // same key order
  EXPECT_TRUE(back["data"]["value"].is_number_integer());
  EXPECT_TRUE(back["data"]["threshold"].is_number_float());
  // Readable with a plain GET.
  EXPECT_EQ(Json::parse(redis_.command({"GET", "state:h1:cpu"})), record);
}

// Building the store needs no server: the first failure comes from set. The same store object is
// used throughout, so each success after a start() shows that it connects again by itself after a
// lost connection.
TEST_F(RedisStoreTest, StoreBuiltWhileRedisIsDownWorksOnceItIsUp) {
  redis_.stop();
  auto s = store();
  EXPECT_THROW(s.set("a", 1), RedisConnectionError);
  redis_.start();
  s.set("a", 1);
  EXPECT_EQ(s.get("a"), 1);
  redis_.stop();
  EXPECT_THROW(s.get("a"), RedisConnectionError);
  redis_.start();
  // The restarted server no longer has the value set before the stop, so null shows that this
  // answer comes from the new process.
  EXPECT_TRUE(s.get("a").is_null());
}

TEST(RedisStoreCredentials, AuthenticatesOnTheNodeARedirectLeadsTo) {
  RedisServer::Options o;
  // A server password set this way belongs to the user "default", hence the username used below.
  o.extra_args = {"--requirepass", "secret"};
  RedisServer locked(o);

  RedisStoreOptions direct;
  direct.host = locked.host();
  direct.port = locked.port();
  direct.username = "default";
  direct.password = "secret";
  RedisStore authed(direct);
  authed.set("a", 1);
  EXPECT_EQ(authed.get("a"), 1);

  // A first node that redirects to the locked one: the repeated command goes
  // there with the same credentials.
  const std::string moved = "MOVED 1 " + locked.host() + ":" + std::to_string(locked.port());
  // The handler holds `moved` by reference, so that string has to be declared before this server
  // and outlive it. AUTH is answered with OK because otherwise the login would be redirected too,
  // and the GET would never be reached.
  RespScriptServer first(
      [&](const auto& argv) { return argv[0] == "AUTH" ? resp_status("OK") : resp_error(moved); });
  RedisStoreOptions via = direct;
  via.host = first.host();
  via.port = first.port();
  RedisStore s(via);
  EXPECT_EQ(s.get("a"), 1);
  // After the redirect the store's connection is the one to the locked node. That GET could
  // succeed only if the credentials were sent there as well, since the node requires a password.
  EXPECT_EQ(s.connection().port(), locked.port());
  EXPECT_EQ(first.received().front(), (std::vector<std::string>{"AUTH", "default", "secret"}));
}

TEST(RedisStoreOptionsTest, EmptyCredentialsAreNotSent) {
  RespScriptServer peer([](const auto&) { return resp_bulk("1"); });
  RedisStoreOptions o;
  o.host = peer.host();
  o.port = peer.port();
  o.username = "";
  o.password = "";
  RedisStore s(o);
  EXPECT_EQ(s.get("a"), 1);
  // The whole list of commands is compared, so an AUTH with empty arguments ahead of the GET would
  // fail the test.
  EXPECT_EQ(peer.received(), (std::vector<std::vector<std::string>>{{"GET", "store:a"}}));
}

}  // namespace

// One bad entry must not throw or disturb its neighbours. Missing and empty keys give null without
// an error, whereas text that does not parse and a key of another type set both `error` and
// `unreadable`.
TEST_F(RedisStoreTest, BatchReadGivesEachEntryItsOwnOutcome) {
  redis_.command({"SET", "store:good", "{\"a\":1.5}"});
  redis_.command({"SET", "store:empty", ""});
  redis_.command({"SET", "store:corrupt", "{not json"});
  redis_.command({"HSET", "store:hash", "f", "v"});
  std::vector<std::string> names = {"good", "missing", "empty", "corrupt", "hash"};
  for (int i = 0; i < 1200; ++i) names.push_back("n" + std::to_string(i));  // several batches
  // The last name asked for holds a value, so an entry lost or shifted between batches would show
  // up at reads.back().
  redis_.command({"SET", "store:n1199", "7"});
  auto s = store();
  auto reads = s.get_many(names);
  ASSERT_EQ(reads.size(), names.size());
  EXPECT_EQ(reads[0].value, Json::parse("{\"a\":1.5}"));
  EXPECT_TRUE(reads[1].value.is_null() && !reads[1].error);
  EXPECT_TRUE(reads[2].value.is_null() && !reads[2].error);
  EXPECT_TRUE(reads[3].error.has_value());
  EXPECT_TRUE(reads[3].unreadable);
  EXPECT_EQ(reads[4].error, "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_TRUE(reads[4].unreadable);  // another Redis type
  EXPECT_EQ(reads.back().value, 7);
  // Five named entries come first, so index 1000 is "n995", a key that was never set.
  EXPECT_TRUE(reads[1000].value.is_null());
}

// A rule record nested too deep reads as text that is not JSON does, alone or
// in a batch, and spoils no other record.
TEST_F(RedisStoreTest, RecordNestedTooDeepIsADecodeError) {
  // The text is well-formed JSON, 100000 arrays inside one object, so it is the limit of 64 levels
  // that rejects it and not a syntax error.
  const std::string deep =
      R"({"name":"disk","fields":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  redis_.command({"SET", "store:metricquery:deep", deep});
  redis_.command({"SET", "store:metricquery:fine", R"({"name":"fine"})"});
  auto s = store();
  try {
    s.get("metricquery:deep");
    ADD_FAILURE() << "read";
  } catch (const Json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("JSON nested deeper than 64 levels"), std::string::npos);
  }
  auto reads = s.get_many({"metricquery:deep", "metricquery:fine"});
  EXPECT_TRUE(reads[0].unreadable);
  EXPECT_NE(reads[0].error.value_or("").find("JSON nested deeper than 64 levels"),
            std::string::npos);
  EXPECT_EQ(reads[1].value, Json({{"name", "fine"}}));
}

// The compare-and-set compares bytes, never creates a key, and fails (without
// throwing) on a key of another type or a store that went away.
TEST_F(RedisStoreTest, SetIfHoldsWritesOnlyOverTheExactBytesHeld) {
  const std::string held = R"({"a":1,"b":[1.5]})";
  const Json value = {{"a", 2}};
  struct Case {
    const char* what;
    std::vector<std::string> put;  ///< the command that leaves the key as it is
    std::string expected;
    WriteOutcome::Status status;
  };
  const std::vector<Case> cases = {
      {"the bytes read", {"SET", "store:k", held}, held, WriteOutcome::written},
      {"the same JSON in other bytes",
       {"SET", "store:k", held},
       R"({"a":1, "b":[1.5]})",
       WriteOutcome::not_written},
      {"changed since",
       {"SET", "store:k", R"({"a":1,"b":[2.5]})"},
       held,
       WriteOutcome::not_written},
      {"gone since", {"DEL", "store:k"}, held, WriteOutcome::not_written},
      {"a hash", {"HSET", "store:k", "a", "1"}, held, WriteOutcome::failed},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the key: HSET on a string left by an earlier case would be refused,
    // and the key would not have the type the case is about.
    redis_.command({"DEL", "store:k"});
    redis_.command(c.put);
    // The type is read first because GET on a hash is an error. For the deleted key it is "none",
    // and finding "none" again after the call is what proves that no key was created.
    const std::string type = redis_.command({"TYPE", "store:k"});
    const std::string before = type == "string" ? redis_.command({"GET", "store:k"}) : "";
    WriteOutcome w = s.set_if_holds("k", c.expected, value);
    EXPECT_EQ(w.status, c.status) << w.error;
    EXPECT_FALSE(w.connection_lost);
    // The error text is filled for a failed write only; not_written is an ordinary outcome and
    // leaves it empty.
    EXPECT_EQ(w.error.empty(), c.status != WriteOutcome::failed) << w.error;
    EXPECT_EQ(redis_.command({"TYPE", "store:k"}), type);
    if (type == "string") {
      EXPECT_EQ(redis_.command({"GET", "store:k"}),
                c.status == WriteOutcome::written ? value.dump() : before);
    }
  }

  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens there
  RedisStore gone(o);
  WriteOutcome w = gone.set_if_holds("k", held, value);
  EXPECT_EQ(w.status, WriteOutcome::failed);
  EXPECT_TRUE(w.connection_lost);
  EXPECT_NE(w.error, "");
}

// The compare-and-delete: the bytes read are removed, anything written since
// stays; a key of another type or a store that went away throws.
TEST_F(RedisStoreTest, DeleteIfHoldsRemovesOnlyTheExactBytesHeld) {
  const std::string held = R"({"a":1,"b":[1.5]})";
  struct Case {
    const char* what;
    std::vector<std::string> put;  ///< what another client leaves after the read
    std::string expected;
    bool removed;
  };
  // The second case holds the same JSON as the first and differs from it by one space after a
  // comma, which is enough to keep the key.
  const std::vector<Case> cases = {
      {"the bytes read", {"SET", "store:k", held}, held, true},
      {"the same JSON in other bytes", {"SET", "store:k", held}, R"({"a":1, "b":[1.5]})", false},
      {"written since", {"SET", "store:k", R"({"a":1,"b":[2.5]})"}, held, false},
      {"gone since", {"DEL", "store:k"}, held, false},
  };
  auto s = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    redis_.command({"DEL", "store:k"});
    redis_.command(c.put);
    const std::string before = redis_.command({"GET", "store:k"});
    EXPECT_EQ(s.delete_if_holds("k", c.expected), c.removed);
    // The helper gives "" for a key that does not exist, so in the "gone since" case both `before`
    // and this reply are empty.
    EXPECT_EQ(redis_.command({"GET", "store:k"}), c.removed ? "" : before);
  }

  redis_.command({"HSET", "store:k", "a", "1"});
  // The outcome is a plain bool, with no room for a failure as in set_if_holds, so a wrong type
  // and a lost connection have to come as exceptions.
  EXPECT_THROW(s.delete_if_holds("k", held), StoreError);
  EXPECT_EQ(redis_.command({"TYPE", "store:k"}), "hash");

  RedisStoreOptions o;
  o.host = "127.0.0.1";
  o.port = 1;  // nothing listens there
  RedisStore gone(o);
  EXPECT_THROW(gone.delete_if_holds("k", held), RedisConnectionError);
}

namespace {

// The number after `field` in an INFO text; 0 when the field is absent.
long long info_number(const std::string& info, const std::string& field) {
  std::size_t at = info.find(field);
  // `field` must include everything up to the first digit, '=' or ':' too, because stoll starts
  // right behind it and stops at the first character that is no digit. With field
  // "cmdstat_get:calls=", the text "cmdstat_get:calls=12,usec=90" gives 12.
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()));
}

long long moved_replies(RedisServer* node) {
  // The server lists an error kind only once it has occurred, so after a reset an absent line
  // means 0 redirects.
  return info_number(node->command({"INFO", "errorstats"}), "errorstat_MOVED:count=");
}

long long calls(RedisServer* node, const std::string& command) {
  // `command` has to be in lower case, as INFO writes it; "GET" would find nothing and count as 0.
  return info_number(node->command({"INFO", "commandstats"}), "cmdstat_" + command + ":calls=");
}

// Asking costs a connection of its own, and the number returned already includes it. Between two
// calls the difference is therefore at least 1, even when nobody else connected.
long long connections_received(RedisServer* node) {
  return info_number(node->command({"INFO", "stats"}), "total_connections_received:");
}

}  // namespace

TEST_F(RedisStoreTest, BatchesOnAStandaloneServerSendOnlyTheirCommandsOverOneConnection) {
  auto s = store();
  std::vector<BatchWrite> writes;
  std::vector<std::string> names;
  for (int i = 0; i < 1200; ++i) {
    names.push_back("n" + std::to_string(i));
    writes.push_back({names.back(), i, BatchWrite::When::always});
  }
  // Clears what the fixture and earlier tests left in the counters, so that the exact counts below
  // belong to the two batches alone.
  redis_.command({"CONFIG", "RESETSTAT"});
  long long connections = connections_received(&redis_);
  auto outcomes = s.set_many(writes);
  auto reads = s.get_many(names);
  EXPECT_EQ(connections_received(&redis_) - connections, 2);  // the store's and this INFO's
  std::string stats = redis_.command({"INFO", "commandstats"});
  // On a standalone server the store must not probe for a cluster: even one CLUSTER command would
  // leave a line in these statistics.
  EXPECT_EQ(stats.find("cmdstat_cluster"), std::string::npos) << stats;
  // Exactly one command for each of the 1200 keys: nothing is sent twice where one batch ends and
  // the next begins.
  EXPECT_EQ(calls(&redis_, "set"), 1200);
  EXPECT_EQ(calls(&redis_, "get"), 1200);
  for (int i = 0; i < 1200; ++i) {
    EXPECT_EQ(outcomes[i].status, WriteOutcome::written);
    EXPECT_EQ(reads[i].value, i);
  }
}

// The stores on a three-master cluster: the batches send each key to the
// master of its slot.
class RedisStoreOnClusterTest : public ::testing::Test {
 protected:
  // One cluster serves the whole suite, and SetUp only empties it. A test that changes the slot
  // layout or stops a master has to put that right before it ends, or the tests after it run on a
  // different cluster.
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->flushall(); }

  static RedisStore store(const std::string& prefix, RedisServer* node = nullptr) {
    // Without a node the store starts at the first master, so keys of the other two are reached
    // through redirects until it has learned the slots.
    node = node ? node : cluster_->nodes()[0];
    RedisStoreOptions o;
    o.host = node->host();
    o.port = node->port();
    o.prefix = prefix;
    o.timeout = 2000ms;
    return RedisStore(o);
  }
  static void reset_stats() {
    for (auto* n : cluster_->nodes()) n->command({"CONFIG", "RESETSTAT"});
  }
  /// For the conditional writes: a key on the second master that no longer
  /// holds `held`, and one on the third that does, both under "state:".
  struct HeldKeys {
    std::string changed, same;
  };
  static HeldKeys keys_elsewhere(const std::string& held) {
    auto nodes = cluster_->nodes();
    HeldKeys k{cluster_->key_on(nodes[1], "state:h:"), cluster_->key_on(nodes[2], "state:h:")};
    nodes[1]->command({"SET", k.changed, R"({"n":0})"});
    nodes[2]->command({"SET", k.same, held});
    // The SETs above go into the servers' statistics too; clearing them here lets the caller count
    // redirects from zero.
    reset_stats();
    return k;
  }
  static long long moved_replies() {
    long long sum = 0;
    // The namespace has to be spelt out: inside the class the plain name means this member, which
    // takes no argument.
    for (auto* n : cluster_->nodes()) sum += talmer::moved_replies(n);
    return sum;
  }

  static RedisCluster* cluster_;
};
RedisCluster* RedisStoreOnClusterTest::cluster_ = nullptr;

namespace {

// Reads field "i" of a record only; refuses a record without it.
class FieldDecoder : public Serializer {
 public:
  std::string encode(const Json& value) const override { return value.dump(); }
  // at() throws a Json::exception when "i" is absent, and a batched read has to report that on the
  // entry like any other decode error.
  Json decode(std::string_view bytes) const override { return Json::parse(bytes).at("i"); }
};

// What a single GET of `name` gives, as an entry of a batched read.
BatchRead read_one(RedisStore& s, const std::string& name, const Serializer& decoder) {
  // Goes straight to the connection and repeats the decoding rules here, so that the batched read
  // is checked against a separate path. Only a wrong type and JSON errors become part of the
  // entry; a lost connection still throws and ends the test.
  BatchRead read;
  try {
    RedisReply reply = s.connection().get(s.layout().key(name));
    if (!reply.is_nil() && !reply.str.empty()) read.value = decoder.decode(reply.str);
  } catch (const RedisWrongTypeError& e) {
    read.error = e.what();
    read.unreadable = true;
  } catch (const Json::exception& e) {
    read.error = e.what();
    read.unreadable = true;
  }
  return read;
}

void expect_reads_as_one_by_one(const std::vector<BatchRead>& reads, RedisStore& s,
                                const std::vector<std::string>& names, const Serializer& decoder) {
  // A failed ASSERT leaves only this helper, not the test that called it; here it keeps the loop
  // from reading past the end of `reads`.
  ASSERT_EQ(reads.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    BatchRead one = read_one(s, names[i], decoder);
    EXPECT_EQ(reads[i].value, one.value);
    EXPECT_EQ(reads[i].error, one.error);
    EXPECT_EQ(reads[i].unreadable, one.unreadable);
  }
}

// Under the store's prefix: even n<i> hold {"i": i}, and a few values that are
// not plain records.
void fill(RedisStore& s, const std::vector<std::string>& numbered) {
  // Odd names stay absent. Together with the write condition, which changes with i % 3, six names
  // in a row cover each condition on a present and on an absent key.
  for (std::size_t i = 0; i < numbered.size(); i += 2) s.set(numbered[i], Json{{"i", i}});
  s.set("no-i", Json{{"x", 1}});
  // Written through the connection because set() would encode the value: the text would be stored
  // as a quoted JSON string and parse without error.
  s.connection().set(s.layout().key("corrupt"), "{not json");
  s.connection().set(s.layout().key("empty"), "");
  s.connection().hset(s.layout().key("hash"), "f", "v");
}

}  // namespace

TEST_F(RedisStoreOnClusterTest, BatchesSendEachKeyToItsMasterAndMatchOneByOneOperations) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i));
  std::vector<BatchWrite> writes;
  // The cast relies on the order of the enum: 0 is always, 1 is absent and 2 is present, as the NX
  // and XX cases at the end confirm.
  for (int i = 0; i < 300; ++i)
    writes.push_back({names[i], Json{{"i", i}, {"w", 1}}, static_cast<BatchWrite::When>(i % 3)});
  writes.push_back({"hash", Json{{"i", -1}}, BatchWrite::When::absent});
  writes.push_back({"missing", Json{{"i", -2}}, BatchWrite::When::present});
  // Two prefixes get the same contents. "one" is then changed by single commands and "many" by
  // batches, and the results are compared at the end.
  auto filler_one = store("one"), filler_many = store("many");
  fill(filler_one, names);
  fill(filler_many, names);
  // Added only now, since fill() and the loop over `writes` count on numbered names alone. The
  // five land at indices 300 to 304, which the last checks use.
  names.insert(names.end(), {"no-i", "corrupt", "empty", "hash", "missing"});
  JsonSerializer json;
  FieldDecoder field;

  // A fresh store on one node: its first batch meets redirects and learns the
  // cluster from them.
  auto one = store("one"), many = store("many");
  expect_reads_as_one_by_one(many.get_many(names), one, names, json);

  std::vector<WriteOutcome::Status> expected;
  for (const auto& w : writes) {
    std::vector<std::string> argv = {"SET", one.layout().key(w.name), w.value.dump()};
    if (w.when != BatchWrite::When::always)
      argv.emplace_back(w.when == BatchWrite::When::absent ? "NX" : "XX");
    // A SET with NX or XX answers nil when its condition does not hold, so these single commands
    // supply the expected outcome for each batched write.
    expected.push_back(one.connection().execute(argv).is_nil() ? WriteOutcome::not_written
                                                               : WriteOutcome::written);
  }

  // The redirects met by the first batch and by the single commands are wiped here; from now on
  // the store is expected to know the slots.
  reset_stats();
  std::vector<long long> connections;
  for (auto* n : cluster_->nodes()) connections.push_back(connections_received(n));
  auto outcomes = many.set_many(writes);
  auto reads = many.get_many(names);
  auto fields = many.get_many(names, &field);

  for (std::size_t k = 0; k < 3; ++k) {
    // The store kept its connections to the masters from the first batch:
    // only this INFO connected.
    RedisServer* n = cluster_->nodes()[k];
    EXPECT_EQ(connections_received(n) - connections[k], 1) << n->port();
  }
  // Not one redirect across two reads and a write: every key went to its master at the first try.
  EXPECT_EQ(moved_replies(), 0);
  for (auto* n : cluster_->nodes()) {
    // About a third of the keys belongs to each master, so 50 is a loose lower bound that still
    // fails if one master gets next to nothing.
    EXPECT_GT(calls(n, "get"), 50) << n->port();
    EXPECT_GT(calls(n, "set"), 50) << n->port();
  }
  ASSERT_EQ(outcomes.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].name);
    EXPECT_EQ(outcomes[i].status, expected[i]);
    EXPECT_FALSE(outcomes[i].connection_lost);
  }
  expect_reads_as_one_by_one(reads, one, names, json);
  expect_reads_as_one_by_one(fields, one, names, field);
  // The cases the table is for, spelt out.
  EXPECT_EQ(outcomes[1].status, WriteOutcome::written);      // n1: NX on an absent key
  EXPECT_EQ(outcomes[4].status, WriteOutcome::not_written);  // n4: NX on a present key
  EXPECT_EQ(outcomes[5].status, WriteOutcome::not_written);  // n5: XX on an absent key
  EXPECT_EQ(reads[300].value, (Json{{"x", 1}}));
  EXPECT_TRUE(fields[300].error && fields[300].unreadable);  // refused by the decoder
  EXPECT_TRUE(reads[301].error && reads[301].unreadable);
  EXPECT_TRUE(reads[302].value.is_null() && !reads[302].error);
  EXPECT_EQ(reads[303].error, "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_TRUE(reads[304].value.is_null() && !reads[304].error);
}

namespace {

// One hash slot, moved with its keys from master to master the way a
// resharding does; moved back to where it was at the end.
class SlotMove {
 public:
  SlotMove(int slot, RedisServer* owner, std::vector<RedisServer*> nodes)
      : slot_(std::to_string(slot)), home_(owner), owner_(owner), nodes_(std::move(nodes)) {}
  // The cluster is shared by the suite, so the slot goes home even when an ASSERT leaves the test
  // early.
  ~SlotMove() {
    if (owner_ != home_) to(home_);
  }

  void to(RedisServer* next) {
    const std::string from_id = owner_->command({"CLUSTER", "MYID"});
    const std::string to_id = next->command({"CLUSTER", "MYID"});
    // The receiving node is told first. Once the owner is migrating, it sends clients asking for a
    // key it lacks to the other node, which accepts them only while it is importing.
    next->command({"CLUSTER", "SETSLOT", slot_, "IMPORTING", from_id});
    owner_->command({"CLUSTER", "SETSLOT", slot_, "MIGRATING", to_id});
    // The reply arrives as one string with a key on each line. At most 1000 keys are asked for, so
    // the slot must not hold more than that.
    std::string keys = owner_->command({"CLUSTER", "GETKEYSINSLOT", slot_, "1000"});
    // MIGRATE needs at least one key, so an empty slot skips straight to the change of owner.
    if (!keys.empty()) {
      std::vector<std::string> argv = {
          "MIGRATE", next->host(), std::to_string(next->port()), "", "0", "5000", "KEYS"};
      // Splits at newlines: for "a\nbc" the first pass takes 0 to 1, the second starts at 2, finds
      // no newline and takes up to the size 4, and the next start, 5, ends the loop.
      for (std::size_t start = 0, end; start <= keys.size(); start = end + 1) {
        end = std::min(keys.find('\n', start), keys.size());
        argv.push_back(keys.substr(start, end - start));
      }
      EXPECT_EQ(owner_->command(argv), "OK");
    }
    // The new owner learns of it before the others, so no node sends clients to one that does not
    // yet claim the slot. The loop after it covers the old owner too.
    next->command({"CLUSTER", "SETSLOT", slot_, "NODE", to_id});
    for (auto* n : nodes_)
      if (n != next) n->command({"CLUSTER", "SETSLOT", slot_, "NODE", to_id});
    owner_ = next;
  }

 private:
  std::string slot_;
  RedisServer *home_, *owner_;
  std::vector<RedisServer*> nodes_;
};

std::vector<BatchWrite> numbered_writes(const std::vector<std::string>& names, int base) {
  std::vector<BatchWrite> writes;
  for (std::size_t i = 0; i < names.size(); ++i)
    writes.push_back({names[i], base + static_cast<int>(i), BatchWrite::When::always});
  return writes;
}

}  // namespace

TEST_F(RedisStoreOnClusterTest, AMovedSlotIsFollowedAndTheSlotMapReadAgainForTheNextBatch) {
  std::vector<std::string> names;  // more than one pipeline's worth for each master
  for (int i = 0; i < 1800; ++i) names.push_back("k" + std::to_string(i));
  auto s = store("st");
  for (const auto& outcome : s.set_many(numbered_writes(names, 0)))
    ASSERT_EQ(outcome.status, WriteOutcome::written);  // the store knows the slot map now

  // Index 7 makes the expected values easy to follow: base 100 stores "107" under this key and
  // base 200 stores "207".
  const std::string key = s.layout().key(names[7]);
  auto nodes = cluster_->nodes();
  RedisServer* home = cluster_->owner_of(key);
  RedisServer* other = home == nodes[0] ? nodes[1] : nodes[0];
  SlotMove move(redis_key_slot(key), home, nodes);

  // Written where the slot went, then read with a map read again.
  move.to(other);
  reset_stats();
  auto outcomes = s.set_many(numbered_writes(names, 100));
  // One redirect for the whole batch, from the old owner: the writes to the other slots still went
  // to the right master. The total checked next shows that no other node redirected anything.
  EXPECT_EQ(talmer::moved_replies(home), 1);
  EXPECT_EQ(moved_replies(), 1);
  EXPECT_EQ(other->command({"GET", key}), "107");
  reset_stats();
  auto reads = s.get_many(names);
  // The redirect made the store read the map again before this batch, otherwise the same key would
  // be redirected a second time.
  EXPECT_EQ(moved_replies(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, WriteOutcome::written) << names[i];
    EXPECT_EQ(reads[i].value, 100 + static_cast<int>(i)) << names[i];
  }

  // Read where the slot went back to, then written with a map read again.
  move.to(home);
  reset_stats();
  reads = s.get_many(names);
  // The roles are swapped now: the store still believes in `other`, and this time a read has to
  // follow the redirect and refresh the map.
  EXPECT_EQ(talmer::moved_replies(other), 1);
  EXPECT_EQ(moved_replies(), 1);
  reset_stats();
  outcomes = s.set_many(numbered_writes(names, 200));
  EXPECT_EQ(moved_replies(), 0);
  EXPECT_EQ(home->command({"GET", key}), "207");
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The values are still those from base 100, because `reads` was filled before the writes with
    // base 200.
    EXPECT_EQ(reads[i].value, 100 + static_cast<int>(i)) << names[i];
    EXPECT_EQ(outcomes[i].status, WriteOutcome::written) << names[i];
  }
}

// A compare-and-set of a key another master serves follows the redirect there,
// whether it writes or not.
TEST_F(RedisStoreOnClusterTest, SetIfHoldsFollowsARedirectToTheMasterOfTheKey) {
  auto nodes = cluster_->nodes();
  auto s = store("state", nodes[0]);
  const std::string held = R"({"n":1})";
  const auto [changed_key, same_key] = keys_elsewhere(held);

  // The store adds its prefix itself, so the six characters of "state:" are cut from the full key.
  WriteOutcome w = s.set_if_holds(changed_key.substr(6), held, Json{{"n", 2}});
  EXPECT_EQ(w.status, WriteOutcome::not_written) << w.error;
  EXPECT_EQ(nodes[1]->command({"GET", changed_key}), R"({"n":0})");
  w = s.set_if_holds(same_key.substr(6), held, Json{{"n", 2}});
  EXPECT_EQ(w.status, WriteOutcome::written) << w.error;
  EXPECT_EQ(nodes[2]->command({"GET", same_key}), R"({"n":2})");
  // The connection stays where a redirect led it. The first call goes from node 0 to node 1 and
  // the second from node 1 to node 2; had the store gone back to node 0 in between, that node
  // would have answered MOVED twice.
  EXPECT_EQ(talmer::moved_replies(nodes[0]), 1);
  EXPECT_EQ(talmer::moved_replies(nodes[1]), 1);
  EXPECT_EQ(moved_replies(), 2);
}

// So does a compare-and-delete.
TEST_F(RedisStoreOnClusterTest, DeleteIfHoldsFollowsARedirectToTheMasterOfTheKey) {
  auto nodes = cluster_->nodes();
  auto s = store("state", nodes[0]);
  const std::string held = R"({"n":1})";
  const auto [changed_key, same_key] = keys_elsewhere(held);

  // The redirect is followed before the comparison matters: false here means that the right master
  // found other bytes, as its unchanged value shows.
  EXPECT_FALSE(s.delete_if_holds(changed_key.substr(6), held));
  EXPECT_EQ(nodes[1]->command({"GET", changed_key}), R"({"n":0})");
  EXPECT_TRUE(s.delete_if_holds(same_key.substr(6), held));
  EXPECT_EQ(nodes[2]->command({"EXISTS", same_key}), "0");
  EXPECT_EQ(moved_replies(), 2);
}

TEST_F(RedisStoreOnClusterTest, AMasterThatGoesAwayLosesOnlyItsOwnWritesAndIsReconnectedLater) {
  std::vector<std::string> names;
  for (int i = 0; i < 90; ++i) names.push_back("k" + std::to_string(i));
  auto nodes = cluster_->nodes();
  auto s = store("st", nodes[0]);
  for (const auto& outcome : s.set_many(numbered_writes(names, 0)))
    ASSERT_EQ(outcome.status, WriteOutcome::written);
  std::vector<RedisServer*> owners;
  // Noted while all three masters are up, since the loop further down needs to know which keys
  // belonged to the stopped one.
  for (const auto& name : names) owners.push_back(cluster_->owner_of(s.layout().key(name)));

  RedisServer* gone = nodes[2];
  gone->stop();
  auto outcomes = s.set_many(numbered_writes(names, 100));
  // A batched write reports a lost master entry by entry, but a batched read throws as a whole.
  EXPECT_THROW(s.get_many(names), RedisConnectionError);
  gone->start();
  cluster_->wait_until_ok();

  std::size_t written = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Keys of the stopped master must have failed. A key of another master may fail as well, but
    // then it has to say that the connection was lost; not_written would be wrong for an
    // unconditional write.
    if (owners[i] == gone || outcomes[i].status != WriteOutcome::written) {
      EXPECT_EQ(outcomes[i].status, WriteOutcome::failed);
      EXPECT_TRUE(outcomes[i].connection_lost);
      EXPECT_NE(outcomes[i].error, "");
    } else {
      ++written;
      // An outcome of written is a promise, so the value is looked up on the owner itself, without
      // going through the store.
      EXPECT_EQ(owners[i]->command({"GET", s.layout().key(names[i])}), std::to_string(100 + i));
    }
  }
  EXPECT_GT(written, 0u);  // the masters still up kept what they confirmed

  // The next batch reconnects to the restarted master.
  outcomes = s.set_many(numbered_writes(names, 200));
  // Reading all names back through the same store also shows that the failed batch left no stale
  // reply behind to be taken for an answer to a later command.
  auto reads = s.get_many(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, WriteOutcome::written) << names[i];
    EXPECT_EQ(reads[i].value, 200 + static_cast<int>(i)) << names[i];
  }
}

}  // namespace talmer
