// RedisClusterWrapper against a real three-node cluster and a real standalone
// server, and against a scripted peer for the replies a real node won't give.
#include "redisc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "errors.h"
#include "support/redis_server.h"
#include "support/resp_script_server.h"

namespace {

using namespace std::chrono_literals;

RedisOptions options_for(const std::string& host, int port) {
  RedisOptions o;
  o.host = host;
  o.port = port;
  o.timeout = 2000ms;
  return o;
}

RedisOptions options_for(const RedisServer& s) {
  return options_for(s.host(), s.port());
}

// Runs the operation and gives back the text of its error reply, or a fixed phrase when there was
// none. Other exceptions, such as a lost connection, are not caught here and fail the test.
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const RedisReplyError& e) {
    return e.what();
  }
  return "(no error reply)";
}

// One cluster serves the whole suite because starting three nodes is slow; flushing it before each
// test keeps the tests independent of their order.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override { cluster_->flushall(); }

  static RedisCluster* cluster_;
};
RedisCluster* ClusterTest::cluster_ = nullptr;

// The wrapper starts on node a while the key belongs to b. The first SET is answered with MOVED,
// the wrapper connects to b and sends it again, and port() shows b from then on. The next commands
// for b's slots therefore need no redirect.
TEST_F(ClusterTest, FollowsMovedToTheOwnerAndStaysThere) {
  auto nodes = cluster_->nodes();
  RedisServer *a = nodes[0], *b = nodes[1], *c = nodes[2];
  std::string on_b = cluster_->key_on(b, "k:b:"), also_on_b = cluster_->key_on(b, "k:b2:");
  std::string on_c = cluster_->key_on(c, "k:c:");

  RedisClusterWrapper w(options_for(*a));
  EXPECT_EQ(w.set(on_b, "v1").str, "OK");
  EXPECT_EQ(w.port(), b->port());
  // Asks b directly, so the value is seen to be on the owner and not just reported by the wrapper.
  EXPECT_EQ(b->command({"GET", on_b}), "v1");
  EXPECT_EQ(w.get(on_b).str, "v1");
  EXPECT_EQ(w.incrby(also_on_b, 5).integer, 5);
  EXPECT_EQ(w.port(), b->port());

  // One redirect per operation: a key of the third node moves it once more.
  EXPECT_EQ(w.set(on_c, "v3").str, "OK");
  EXPECT_EQ(w.port(), c->port());
  EXPECT_EQ(w.exists(on_c).integer, 1);
  EXPECT_EQ(w.del(on_c).integer, 1);
  EXPECT_TRUE(w.get(on_c).is_nil());
}

TEST_F(ClusterTest, KeySlotIsTheSlotTheServerComputes) {
  // Covers the hash tag rule, where only the text between the first { and the next } is hashed if
  // there is any. Both {user1000} keys share a slot, foo{{bar}}zap hashes "{bar", and foo{}{bar}
  // hashes whole because its first tag is empty. The explicit lengths of 6 keep the NUL bytes
  // inside the keys.
  const std::vector<std::string> keys = {
      "",
      "a",
      "123456789",
      "state:h1:cpu",
      "{user1000}.following",
      "{user1000}.followers",
      "x{tag}y",
      "{}",  // an empty tag hashes the whole key
      "{}tail",
      "foo{}{bar}",
      "foo{{bar}}zap",
      "foo{bar}{zap}",
      "{",
      "no{close",
      "}{",
      "a}b{c}",
      std::string("a{\0b}c", 6),
      std::string("\xff{\xfe\x80\0}", 6),
      "caf\xc3\xa9:\xe2\x9c\x93",
      std::string(300, 'k'),
  };
  RedisServer* node = cluster_->nodes()[0];
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Any node computes the slot of any key, also of one it does not own, so a single node is
    // enough as the reference.
    EXPECT_EQ(std::to_string(redis_key_slot(key)), node->command({"CLUSTER", "KEYSLOT", key}));
  }
}

TEST_F(ClusterTest, NonRedirectErrorReachesTheCallerUnchanged) {
  RedisServer* a = cluster_->nodes()[0];
  std::string key = cluster_->key_on(a, "h:");
  RedisClusterWrapper w(options_for(*a));
  // The key lives on the node the wrapper starts with, so no redirect is involved and the error
  // below comes from the command itself.
  EXPECT_EQ(w.hset(key, "f", "x").integer, 1);
  EXPECT_EQ(error_of([&] { w.get(key); }),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(w.port(), a->port());
  EXPECT_EQ(w.hget(key, "f").str, "x");
  // The reply is a flat list of field and value, so one field gives two elements.
  EXPECT_EQ(w.hgetall(key).elements.size(), 2u);
}

TEST_F(ClusterTest, KeysListsEveryNodeOfTheCluster) {
  std::vector<std::string> expected;
  for (auto* n : cluster_->nodes()) {
    std::string key = cluster_->key_on(n, "lst:");
    n->command({"SET", key, "v"});
    expected.push_back(key);
  }
  // A key outside the pattern, to show that the listing filters.
  cluster_->nodes()[0]->command({"SET", cluster_->key_on(cluster_->nodes()[0], "other:"), "v"});

  // A node lists only the keys of its own slots, so a wrapper that asked just its current node
  // would return one key instead of three.
  RedisClusterWrapper w(options_for(*cluster_->nodes()[1]));
  std::vector<std::string> got;
  for (const auto& k : w.keys("lst:*").elements) got.push_back(k.str);
  // The order of keys within and between nodes is not defined, so both sides are sorted before
  // they are compared.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// Keys lst:0..2499 and as many others, written through `w`.
void fill_for_listing(RedisClusterWrapper& w) {
  // On a cluster these keys fall on different nodes, so the writes are redirected again and again
  // and the wrapper may end on another node than it started on.
  for (int i = 0; i < 2500; ++i) {
    w.set("lst:" + std::to_string(i), "v");
    w.set("other:" + std::to_string(i), "v");
  }
}

// The listing pages through SCAN: it gives every matching key once, as one
// KEYS would, and the servers see no KEYS at all.
void expect_listing_of_every_key_once(RedisClusterWrapper& w,
                                      const std::vector<RedisServer*>& nodes) {
  // Clears the counters after the filling, so that the statistics read below cover the listing and
  // not earlier commands.
  for (auto* n : nodes) n->command({"CONFIG", "RESETSTAT"});
  std::vector<std::string> got, expected;
  for (const auto& k : w.keys("lst:*").elements) got.push_back(k.str);
  for (int i = 0; i < 2500; ++i) expected.push_back("lst:" + std::to_string(i));
  // Sorting is by text, with lst:10 before lst:2, so the expected list has to be sorted too,
  // although it was built in number order.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  // SCAN may return a key more than once; comparing the full lists catches a repeated key as well
  // as a lost one.
  EXPECT_EQ(got, expected);
  for (auto* n : nodes) {
    std::string stats = n->command({"INFO", "commandstats"});
    // A command shows up in these statistics only after it was called, so the missing entry proves
    // that no KEYS arrived. The SCAN entry is required on each node, so none was skipped.
    EXPECT_EQ(stats.find("cmdstat_keys:"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_scan:"), std::string::npos) << stats;
  }
}

TEST_F(ClusterTest, ListingScansEveryMaster) {
  RedisClusterWrapper w(options_for(*cluster_->nodes()[1]));
  fill_for_listing(w);
  expect_listing_of_every_key_once(w, cluster_->nodes());
}

class StandaloneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(RedisServer::Options{}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->command({"FLUSHALL"}); }

  static RedisServer* server_;
};
RedisServer* StandaloneTest::server_ = nullptr;

TEST_F(StandaloneTest, KeysAndValuesAreBinarySafe) {
  RedisClusterWrapper w(options_for(*server_));
  // The value is 8 bytes long, with a NUL, line ends and text that looks like the start of a
  // protocol array. It survives only if replies are cut by their stated length and not at a line
  // end or a NUL.
  const std::string key = "a key:with spaces:\xc3\xa9t\xc3\xa9", value("v\0\r\n*1\r\n", 8);
  w.set(key, value);
  EXPECT_EQ(w.get(key).str, value);
  ASSERT_EQ(w.keys("a key:*").elements.size(), 1u);
  EXPECT_EQ(w.keys("a key:*").elements[0].str, key);
  EXPECT_EQ(w.incr("n").integer, 1);
  // The counter goes from 1 by 3 down to -2, then to -3 below: counters may be negative, and the
  // sign has to survive the parsing.
  EXPECT_EQ(w.decrby("n", 3).integer, -2);
  EXPECT_EQ(w.decr("n").integer, -3);
  EXPECT_EQ(w.expire("n", 100).integer, 1);
  EXPECT_EQ(server_->command({"TTL", "n"}), "100");
}

// The GET on a hash fails in the middle of the batch. Its error takes its own place in the result
// instead of being thrown, so the replies still match the commands by index and the commands after
// it run: INCR makes 2 of the stored 1.
TEST_F(StandaloneTest, PipelineReturnsEveryReplyInOrderWithErrorsAsReplies) {
  RedisClusterWrapper w(options_for(*server_));
  server_->command({"HSET", "h", "f", "v"});
  auto replies = w.pipeline(
      {{"SET", "a", "1"}, {"GET", "a"}, {"GET", "h"}, {"GET", "missing"}, {"INCR", "a"}});
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].str, "OK");
  EXPECT_EQ(replies[1].str, "1");
  EXPECT_TRUE(replies[2].is_error());
  EXPECT_EQ(replies[2].str.rfind("WRONGTYPE", 0), 0u);
  EXPECT_TRUE(replies[3].is_nil());
  EXPECT_EQ(replies[4].integer, 2);
}

// The same wrapper object lives through the outage. Each failed call throws, and no reset is
// needed, because the next operation connects again by itself.
TEST_F(StandaloneTest, ConnectionFailureDropsTheConnectionAndTheNextOperationReconnects) {
  RedisClusterWrapper w(options_for(*server_));
  w.set("a", "1");
  server_->stop();
  EXPECT_THROW(w.get("a"), RedisConnectionError);
  EXPECT_THROW(w.get("a"), RedisConnectionError);  // still down: cannot connect
  server_->start();
  EXPECT_TRUE(w.get("a").is_nil());  // the restarted server keeps no data
  EXPECT_EQ(w.set("a", "2").str, "OK");
  EXPECT_EQ(server_->command({"GET", "a"}), "2");
}

TEST_F(StandaloneTest, ListingScansInPages) {
  RedisClusterWrapper w(options_for(*server_));
  fill_for_listing(w);
  expect_listing_of_every_key_once(w, {server_});
}

// After a restart the wrapper still holds a socket whose other end is gone. It has to notice that
// before it sends, since a command that fails after sending may or may not have been carried out.
TEST_F(StandaloneTest, IdleConnectionLeftByARestartIsReplacedBeforeTheNextCommand) {
  RedisClusterWrapper w(options_for(*server_));
  w.set("a", "1");
  server_->stop();
  server_->start();
  EXPECT_EQ(w.set("a", "2").str, "OK");  // first try, on a fresh connection
  EXPECT_EQ(server_->command({"GET", "a"}), "2");
  server_->stop();
  server_->start();
  // A pipeline has to replace the dead connection just as a single command does.
  auto replies = w.pipeline({{"SET", "b", "1"}, {"GET", "b"}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].str, "1");
  // Closed by the server without a restart (an idle-client time-out, say).
  server_->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // Only the connection was closed this time, so the data is still there and the value is found.
  EXPECT_EQ(w.get("b").str, "1");
}

TEST(RedisClusterWrapperScripted, BuildingOpensNothing) {
  RespScriptServer peer([](const auto&) { return resp_status("OK"); });
  RedisClusterWrapper w(options_for(peer.host(), peer.port()));
  EXPECT_EQ(peer.connections(), 0);
  w.set("k", "v");
  // The first operation opens the connection. With no credentials set, SET is the first thing the
  // peer receives, with no greeting before it.
  EXPECT_EQ(peer.received(), (std::vector<std::vector<std::string>>{{"SET", "k", "v"}}));
}

TEST(RedisClusterWrapperScripted, ErrorsThatAreNoRedirectReachTheCallerAndKeepTheConnection) {
  // Most of these nearly are redirects. One counts only with the word in upper case and exactly
  // three parts split by single spaces, so a doubled or trailing space, a missing address or a
  // fourth word leaves an ordinary error.
  const std::vector<std::string> errors = {
      "ASK 3999",
      "ASK 3999 127.0.0.1:1 x",
      "ask 3999 127.0.0.1:1",
      "MOVED 3999",
      "MOVED 3999 127.0.0.1:1 x",
      "MOVED  3999 127.0.0.1:1",
      "moved 3999 127.0.0.1:1",
      "ERR three words",
      "MOVED 3999 127.0.0.1:1 ",
      "WRONGTYPE Operation against a key holding the wrong kind of value",
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error);
    // GET gets the scripted error and other commands get OK, so the SET further down can show that
    // the connection still works.
    RespScriptServer peer(
        [&](const auto& argv) { return argv[0] == "GET" ? resp_error(error) : resp_status("OK"); });
    RedisClusterWrapper w(options_for(peer.host(), peer.port()));
    EXPECT_EQ(error_of([&] { w.get("k"); }), error);
    bool wrong_type = error.rfind("WRONGTYPE", 0) == 0;
    try {
      // The wrong-type error is a kind of reply error, so its handler must stand first or the
      // general one would take it. Each handler checks that the class fits the text of the error.
      w.get("k");
    } catch (const RedisWrongTypeError&) {
      EXPECT_TRUE(wrong_type);
    } catch (const RedisReplyError&) {
      EXPECT_FALSE(wrong_type);
    }
    EXPECT_EQ(w.set("k", "v").str, "OK");
    EXPECT_EQ(w.port(), peer.port());
    // Two GETs and a SET over a single connection: an error reply does not cost a reconnect.
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(RedisClusterWrapperScripted, RedirectToABadAddressFailsAndKeepsTheConnection) {
  // The shape of these redirects is right, but no address can be taken from them: no port, a port
  // that is not a plain number, two colons, or a number outside the port range, such as 99999
  // above 65535.
  for (const std::string address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:12x",
                                    "a:b:1", "127.0.0.1:-1", "127.0.0.1:99999"}) {
    SCOPED_TRACE(address);
    const std::string error = "MOVED 3999 " + address;
    RespScriptServer peer(
        [&](const auto& argv) { return argv[0] == "GET" ? resp_error(error) : resp_status("OK"); });
    RedisClusterWrapper w(options_for(peer.host(), peer.port()));
    // The caller gets the server's own error, and the wrapper must not have moved to a half-parsed
    // host or port.
    EXPECT_EQ(error_of([&] { w.get("k"); }), error);
    EXPECT_EQ(w.host(), peer.host());
    EXPECT_EQ(w.port(), peer.port());
    EXPECT_EQ(w.set("k", "v").str, "OK");
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(RedisClusterWrapperScripted, SecondMovedReachesTheCallerAndTheWrapperStaysOnTheSecondNode) {
  // The second peer is built first because its port goes into the redirect that the first one
  // sends.
  RespScriptServer second([](const auto& argv) {
    return argv[0] == "GET" ? resp_error("MOVED 12 127.0.0.1:1") : resp_status("OK");
  });
  const std::string to_second = "MOVED 12 127.0.0.1:" + std::to_string(second.port());
  // The handler refers to to_second, which is declared before this peer and so outlives it.
  RespScriptServer first([&](const auto&) { return resp_error(to_second); });
  RedisClusterWrapper w(options_for(first.host(), first.port()));

  // GET goes to the first peer and is redirected, then to the second and is redirected again. Only
  // one redirect is followed per operation, which rules out endless loops between nodes, so the
  // second MOVED becomes the error.
  EXPECT_EQ(error_of([&] { w.get("k"); }), "MOVED 12 127.0.0.1:1");
  EXPECT_EQ(w.port(), second.port());
  EXPECT_EQ(w.set("k", "v").str, "OK");
  // The first peer saw only the original GET; the later SET went straight to the second.
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_EQ(second.received(),
            (std::vector<std::vector<std::string>>{{"GET", "k"}, {"SET", "k", "v"}}));
}

TEST(RedisClusterWrapperScripted, RedirectWithoutHostMeansTheCurrentHost) {
  // The reply names the command it answers, so the text shows that the second peer answered the
  // GET itself.
  RespScriptServer second([](const auto& argv) { return resp_bulk("at " + argv[0]); });
  // The address starts with the colon, so only the port changes and the host in use is kept.
  const std::string to_second = "MOVED 12 :" + std::to_string(second.port());
  RespScriptServer first([&](const auto&) { return resp_error(to_second); });
  RedisClusterWrapper w(options_for(first.host(), first.port()));
  EXPECT_EQ(w.get("k").str, "at GET");
  EXPECT_EQ(w.host(), first.host());
  EXPECT_EQ(w.port(), second.port());
  EXPECT_EQ(second.received(), (std::vector<std::vector<std::string>>{{"GET", "k"}}));
}

TEST(RedisClusterWrapperScripted, RedirectCarriesTheCredentials) {
  RespScriptServer second([](const auto& argv) { return resp_bulk("at " + argv[0]); });
  const std::string to_second = "MOVED 12 127.0.0.1:" + std::to_string(second.port());
  RespScriptServer first([&](const auto& argv) {
    // Only AUTH succeeds here; whatever follows is redirected.
    return argv[0] == "AUTH" ? resp_status("OK") : resp_error(to_second);
  });
  RedisOptions o = options_for(first.host(), first.port());
  o.username = "user";
  o.password = "secret";
  RedisClusterWrapper w(o);

  EXPECT_EQ(w.get("k").str, "at GET");
  EXPECT_EQ(first.received(),
            (std::vector<std::vector<std::string>>{{"AUTH", "user", "secret"}, {"GET", "k"}}));
  // A redirect opens a new connection that starts out unauthenticated, so AUTH has to be sent
  // there before the GET is repeated.
  EXPECT_EQ(second.received(),
            (std::vector<std::vector<std::string>>{{"AUTH", "user", "secret"}, {"GET", "k"}}));
}

TEST(RedisClusterWrapperScripted, TimeOutFailsLikeABrokenConnectionAndIsNotRetried) {
  RespScriptServer silent(
      [](const auto& argv) { return argv[0] == "GET" ? std::string() : resp_status("OK"); });
  RedisOptions o = options_for(silent.host(), silent.port());
  o.timeout = 200ms;
  RedisClusterWrapper w(o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(w.get("k"), RedisConnectionError);
  // The limit lies at the 2000 ms that options_for sets, so passing it shows that the 200 ms given
  // here are in force.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(w.set("k", "v").str, "OK");
  // The timed-out connection is dropped, because a late answer to GET could be taken for the reply
  // to the next command. SET therefore runs on a second one.
  EXPECT_EQ(silent.connections(), 2);
  // One GET and one SET: the timed-out command was not sent again, which for a command like INCR
  // could count twice.
  EXPECT_EQ(silent.received().size(), 2u);
}

TEST(RedisClusterWrapperScripted, CannotConnectIsAConnectionError) {
  int port;
  {
    // The peer lives only long enough to obtain a port; once the block ends, nothing listens
    // there.
    RespScriptServer gone([](const auto&) { return std::string(); });
    port = gone.port();
  }
  RedisClusterWrapper w(options_for("127.0.0.1", port));
  // Building the wrapper opens nothing, so the failure first shows in the operation.
  EXPECT_THROW(w.get("k"), RedisConnectionError);
}

}  // namespace
