// RedisStore against a real redis-server: key layout, listing, values,
// errors, a restart under the store, and credentials across a redirect.
#include "store_redis.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "errors.h"
#include "support/redis_server.h"
#include "support/resp_script_server.h"

namespace {

using namespace std::chrono_literals;

// One redis-server serves the whole suite, so tests share it and depend on each other's manners: a
// test that stops it must start it again, because the next SetUp sends it a command.
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(RedisServer::Options{}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->command({"FLUSHALL"}); }

  // Only the host and port are read from the server here, so a store can also be built while that
  // server is stopped.
  static RedisStore store(std::string prefix = "store") {
    RedisStoreOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.prefix = std::move(prefix);
    o.timeout = 2000ms;
    return RedisStore(o);
  }

  static RedisServer* server_;
};
RedisServer* RedisStoreTest::server_ = nullptr;

// Redis lists keys in no fixed order, so both sides of a listing comparison go through this. It
// sorts its own copy.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct ListingCase {
  std::string prefix;
  std::vector<std::string> held;  ///< raw keys in Redis
  // Without a value the case calls keys() with no argument, which lists everything under the
  // prefix.
  std::optional<std::string> name;
  std::vector<std::string> expected;
};

// The cases fix where a key is cut. With prefix "mon:chk" both components go, so
// "mon:chk:metricquery:r1" is listed as "metricquery:r1". An empty prefix still owns its colon:
// ":metricquery:r1" is listed and "metricquery:r2" is not. A longer word that merely starts the
// same, such as "statex" or "metricqueryx", does not match.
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
    // SetUp empties the server once per test, not per case, so without this the keys of earlier
    // cases would show up in later listings.
    server_->command({"FLUSHALL"});
    for (const auto& k : c.held) server_->command({"SET", k, "{}"});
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
  // The listed names go back into get() unchanged, which works only if keys() strips exactly the
  // prefix that get() adds.
  EXPECT_EQ(s.get(names[0])["query"], "SELECT 1");
  EXPECT_EQ(s.get(names[1])["query"], "SELECT 2");
}

TEST_F(RedisStoreTest, NamesAreKeysUnderThePrefixAndBinarySafe) {
  auto s = store();
  // The last name needs its explicit length of 8: built from the literal alone it would end at the
  // NUL and be just "nul".
  for (const std::string& name : std::vector<std::string>{
           "h1:cpu", "host a:disk /var", "caf\xc3\xa9:\xe2\x9c\x93", std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(name);
    s.set(name, Json{{"n", name.size()}});
    // Asking the server directly proves the raw key is prefix, colon and name byte for byte. A
    // store that encoded names both ways would pass the other checks but not this one.
    EXPECT_EQ(server_->command({"EXISTS", "store:" + name}), "1");
    EXPECT_EQ(s.get(name), (Json{{"n", name.size()}}));
    EXPECT_TRUE(s.exists(name));
    EXPECT_EQ(s.del(name), 1);
    EXPECT_FALSE(s.exists(name));
  }
}

// get() gives null both for a key that is absent and for one holding an empty string; exists() is
// what tells the two apart.
TEST_F(RedisStoreTest, MissingAndEmptyValuesReadAsNull) {
  auto s = store();
  EXPECT_TRUE(s.get("missing").is_null());
  EXPECT_FALSE(s.exists("missing"));
  EXPECT_EQ(s.del("missing"), 0);

  server_->command({"SET", "store:empty", ""});
  EXPECT_TRUE(s.get("empty").is_null());
  EXPECT_TRUE(s.exists("empty"));
}

TEST_F(RedisStoreTest, ServerErrorsAndDecodeErrorsReachTheCaller) {
  auto s = store();
  // A hash under the key makes the store's read fail on the server, and the server's text must
  // arrive unaltered in the exception.
  server_->command({"HSET", "store:hash", "f", "v"});
  try {
    s.get("hash");
    FAIL() << "no error";
  } catch (const RedisReplyError& e) {
    EXPECT_STREQ(e.what(), "WRONGTYPE Operation against a key holding the wrong kind of value");
  }
  // Here the server's reply is fine and the decoding fails, so the JSON library's own exception is
  // expected instead of a null.
  server_->command({"SET", "store:garbage", "{not json"});
  EXPECT_THROW(s.get("garbage"), Json::parse_error);
}

TEST_F(RedisStoreTest, DefaultSerializerReadsBackATrackedRecordExactly) {
  // The numbers are picked to expose lossy writing: 0.30000000000000004 needs all 17 digits, and
  // one printed shorter would read back as 0.3.
  const Json record = Json::parse(R"({"id": "h1:cpu", "track_start": 1700000000.123456,
    "last_change": 1700000001.1, "last_touched": 0.30000000000000004, "state": "warning",
    "data": {"value": 80, "threshold": 80.0, "tiny": 1e-300, "text": "caf\u00e9", "none": null,
             "nested": {"list": [1, 2.5, "x"]}}})");
  auto s = store("state");
  s.set("h1:cpu", record);
  Json back = s.get("h1:cpu");
  EXPECT_EQ(back, record);
  EXPECT_EQ(back.dump(), record.dump());  // same key order
  // JSON equality compares numbers by value, so 80 and 80.0 count as equal; the types need checks
  // of their own.
  EXPECT_TRUE(back["data"]["value"].is_number_integer());
  EXPECT_TRUE(back["data"]["threshold"].is_number_float());
  // Readable with a plain GET.
  EXPECT_EQ(Json::parse(server_->command({"GET", "state:h1:cpu"})), record);
}

TEST_F(RedisStoreTest, StoreBuiltWhileRedisIsDownWorksOnceItIsUp) {
  server_->stop();
  // Building the store must not throw although nothing is listening; the first command is what
  // reports the failure. The same object is then used through both restarts, so it has to
  // reconnect by itself.
  auto s = store();
  EXPECT_THROW(s.set("a", 1), RedisConnectionError);
  server_->start();
  s.set("a", 1);
  EXPECT_EQ(s.get("a"), 1);
  server_->stop();
  EXPECT_THROW(s.get("a"), RedisConnectionError);
  // The server comes back empty, so the null below shows a fresh read and not a remembered value.
  // This start also leaves the server running for the tests that follow.
  server_->start();
  EXPECT_TRUE(s.get("a").is_null());
}

TEST(RedisStoreCredentials, AuthenticatesAndDropsCredentialsOnARedirect) {
  RedisServer::Options o;
  o.extra_args = {"--requirepass", "secret"};
  RedisServer locked(o);

  RedisStoreOptions direct;
  direct.host = locked.host();
  direct.port = locked.port();
  // The password set by requirepass belongs to Redis's built-in user "default", so naming that
  // user is the same login.
  direct.username = "default";
  direct.password = "secret";
  RedisStore authed(direct);
  authed.set("a", 1);
  EXPECT_EQ(authed.get("a"), 1);

  // A first node that redirects to the locked one: the repeated command goes
  // there without credentials and fails with the node's error.
  const std::string moved = "MOVED 1 " + locked.host() + ":" + std::to_string(locked.port());
  // AUTH succeeds here and whatever else arrives is redirected, so the store gets past its login
  // before it meets the MOVED reply.
  RespScriptServer first(
      [&](const auto& argv) { return argv[0] == "AUTH" ? resp_status("OK") : resp_error(moved); });
  // The copy keeps the username and password; only the address differs from the store that worked
  // above.
  RedisStoreOptions via = direct;
  via.host = first.host();
  via.port = first.port();
  RedisStore s(via);
  try {
    s.get("a");
    FAIL() << "no error";
  } catch (const RedisReplyError& e) {
    // Only the error code at the start of the text is compared, so the server's wording after it
    // may vary.
    EXPECT_EQ(std::string(e.what()).rfind("NOAUTH", 0), 0u) << e.what();
  }
  EXPECT_EQ(s.connection().port(), locked.port());
  // The first node did receive the login, so the NOAUTH above comes from the redirect and not from
  // credentials that were never used.
  EXPECT_EQ(first.received().front(), (std::vector<std::string>{"AUTH", "default", "secret"}));
}

TEST(RedisStoreOptionsTest, EmptyCredentialsAreNotSent) {
  // The peer gives the same reply to any command, so a stray AUTH would not fail by itself; it
  // would show as an extra entry in the received list.
  RespScriptServer peer([](const auto&) { return resp_bulk("1"); });
  RedisStoreOptions o;
  o.host = peer.host();
  o.port = peer.port();
  o.username = "";
  o.password = "";
  RedisStore s(o);
  EXPECT_EQ(s.get("a"), 1);
  EXPECT_EQ(peer.received(), (std::vector<std::vector<std::string>>{{"GET", "store:a"}}));
}

}  // namespace

// Names 0 to 4 each stand for one outcome, and a bad entry must be reported in its own slot
// instead of throwing as get() does, leaving its neighbours intact.
TEST_F(RedisStoreTest, BatchReadGivesEachEntryItsOwnOutcome) {
  server_->command({"SET", "store:good", "{\"a\":1.5}"});
  server_->command({"SET", "store:empty", ""});
  server_->command({"SET", "store:corrupt", "{not json"});
  server_->command({"HSET", "store:hash", "f", "v"});
  std::vector<std::string> names = {"good", "missing", "empty", "corrupt", "hash"};
  for (int i = 0; i < 1200; ++i) names.push_back("n" + std::to_string(i));  // several batches
  // This is the last of 1205 names, so finding 7 at the back shows that results keep the order of
  // the names across batches.
  server_->command({"SET", "store:n1199", "7"});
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
  // Index 1000 is "n995", after the five special names, and was never set.
  EXPECT_TRUE(reads[1000].value.is_null());
}
