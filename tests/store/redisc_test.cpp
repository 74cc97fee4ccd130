// RedisClusterWrapper against a real three-node cluster and a real standalone
// server, and against a scripted peer for the replies a real node won't give.
#include "store/redisc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/errors.h"
#include "support/redis_server.h"
#include "support/resp_script_server.h"
#include "support/shared_redis.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;

// The two-second time-out turns a peer that stays silent into a failed test instead of a hung one.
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

// Only an error reply becomes text here. A connection failure is not turned into a string but
// leaves through this function and fails the test.
std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const RedisReplyError& e) {
    return e.what();
  }
  // A fixed text instead of a failure: the caller's EXPECT_EQ then prints it beside the error that
  // was wanted.
  return "(no error reply)";
}

// The cluster is started once for the suite and shared, so tests must not rely on an empty
// keyspace left by others; SetUp flushes it before each one.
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

// key_on picks keys by owner, so each step knows which node must serve it. w.port() tells where
// the wrapper currently stands: it moves with a MOVED and then stays, so later keys of the same
// node need no redirect.
TEST_F(ClusterTest, FollowsMovedToTheOwnerAndStaysThere) {
  auto nodes = cluster_->nodes();
  RedisServer *a = nodes[0], *b = nodes[1], *c = nodes[2];
  std::string on_b = cluster_->key_on(b, "k:b:"), also_on_b = cluster_->key_on(b, "k:b2:");
  std::string on_c = cluster_->key_on(c, "k:c:");

  RedisClusterWrapper w(options_for(*a));
  EXPECT_EQ(w.set(on_b, "v1").str, "OK");
  EXPECT_EQ(w.port(), b->port());
  // Asking b directly proves that the value is stored there, which the wrapper's own OK would not.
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
  // The tag runs from the first "{" to the first "}" after it: "foo{bar}{zap}" hashes "bar" and
  // "foo{{bar}}zap" hashes "{bar". Both user1000 keys must therefore share a slot. The keys with a
  // zero byte are given their length, 6, because a plain literal would end at that byte.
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
  // Any node will do, since KEYSLOT only computes and is not redirected.
  RedisServer* node = cluster_->nodes()[0];
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::to_string(redis_key_slot(key)), node->command({"CLUSTER", "KEYSLOT", key}));
  }
}

// The key belongs to the node the wrapper starts on, so no redirect takes part and the error can
// only come from the GET on a hash.
TEST_F(ClusterTest, NonRedirectErrorReachesTheCallerUnchanged) {
  RedisServer* a = cluster_->nodes()[0];
  std::string key = cluster_->key_on(a, "h:");
  RedisClusterWrapper w(options_for(*a));
  EXPECT_EQ(w.hset(key, "f", "x").integer, 1);
  EXPECT_EQ(error_of([&] { w.get(key); }),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(w.port(), a->port());
  EXPECT_EQ(w.hget(key, "f").str, "x");
  // The reply is a flat list of names and values, so one field gives two elements.
  EXPECT_EQ(w.hgetall(key).elements.size(), 2u);
}

// One key is placed on each node, and the wrapper is given only the second, so it has to find the
// others by itself.
TEST_F(ClusterTest, KeysListsEveryNodeOfTheCluster) {
  std::vector<std::string> expected;
  for (auto* n : cluster_->nodes()) {
    std::string key = cluster_->key_on(n, "lst:");
    n->command({"SET", key, "v"});
    expected.push_back(key);
  }
  // This key must not match the pattern.
  cluster_->nodes()[0]->command({"SET", cluster_->key_on(cluster_->nodes()[0], "other:"), "v"});

  RedisClusterWrapper w(options_for(*cluster_->nodes()[1]));
  std::vector<std::string> got;
  for (const auto& k : w.keys("lst:*").elements) got.push_back(k.str);
  // Neither the nodes nor the keys within one come in a promised order, so both sides are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// Keys lst:0..2499 and as many others, written through `w`.
void fill_for_listing(RedisClusterWrapper& w) {
  // Half of the 5000 keys do not match "lst:*", so the pattern has something to leave out.
  for (int i = 0; i < 2500; ++i) {
    w.set("lst:" + std::to_string(i), "v");
    w.set("other:" + std::to_string(i), "v");
  }
}

// The listing pages through SCAN: it gives every matching key once, as one
// KEYS would, and the servers see no KEYS at all.
void expect_listing_of_every_key_once(RedisClusterWrapper& w,
                                      const std::vector<RedisServer*>& nodes) {
  // The counters are cleared after the filling and before the listing, so what they show below
  // comes from the listing alone and not from earlier tests on the same server.
  for (auto* n : nodes) n->command({"CONFIG", "RESETSTAT"});
  std::vector<std::string> got, expected;
  for (const auto& k : w.keys("lst:*").elements) got.push_back(k.str);
  for (int i = 0; i < 2500; ++i) expected.push_back("lst:" + std::to_string(i));
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  // Sorted vectors are compared, not sets: SCAN may return a key twice, and a duplicate that the
  // wrapper let through would make the lists differ.
  EXPECT_EQ(got, expected);
  for (auto* n : nodes) {
    std::string stats = n->command({"INFO", "commandstats"});
    // A command has a line in these statistics only once it has been called. The colon ends the
    // name, so no longer command name can match.
    EXPECT_EQ(stats.find("cmdstat_keys:"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_scan:"), std::string::npos) << stats;
  }
}

TEST_F(ClusterTest, ListingScansEveryMaster) {
  RedisClusterWrapper w(options_for(*cluster_->nodes()[1]));
  fill_for_listing(w);
  expect_listing_of_every_key_once(w, cluster_->nodes());
}

class StandaloneTest : public SharedRedisTest<> {};

// The value holds a zero byte, line ends and "*1\r\n", which looks like the start of another RESP
// array. It survives only if both directions go by the stated length, 8, and not by a terminator.
TEST_F(StandaloneTest, KeysAndValuesAreBinarySafe) {
  RedisClusterWrapper w(options_for(redis_));
  const std::string key = "a key:with spaces:\xc3\xa9t\xc3\xa9", value("v\0\r\n*1\r\n", 8);
  w.set(key, value);
  EXPECT_EQ(w.get(key).str, value);
  ASSERT_EQ(w.keys("a key:*").elements.size(), 1u);
  EXPECT_EQ(w.keys("a key:*").elements[0].str, key);
  // The missing key counts as 0: incr gives 1, decrby 3 gives -2 and decr gives -3.
  EXPECT_EQ(w.incr("n").integer, 1);
  EXPECT_EQ(w.decrby("n", 3).integer, -2);
  EXPECT_EQ(w.decr("n").integer, -3);
  EXPECT_EQ(w.expire("n", 100).integer, 1);
  EXPECT_EQ(redis_.command({"TTL", "n"}), "100");
}

// Unlike get, which throws on an error reply, pipeline hands the error back in its place. The GET
// on the hash fails in the middle and the INCR after it still runs, taking "a" from 1 to 2.
TEST_F(StandaloneTest, PipelineReturnsEveryReplyInOrderWithErrorsAsReplies) {
  RedisClusterWrapper w(options_for(redis_));
  redis_.command({"HSET", "h", "f", "v"});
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

// The first get fails on the connection that was open, the second on opening a new one. Neither
// may leave the wrapper unusable: once the server is back, the same object works again.
TEST_F(StandaloneTest, ConnectionFailureDropsTheConnectionAndTheNextOperationReconnects) {
  RedisClusterWrapper w(options_for(redis_));
  w.set("a", "1");
  redis_.stop();
  EXPECT_THROW(w.get("a"), RedisConnectionError);
  EXPECT_THROW(w.get("a"), RedisConnectionError);  // still down: cannot connect
  redis_.start();
  EXPECT_TRUE(w.get("a").is_nil());  // the restarted server keeps no data
  EXPECT_EQ(w.set("a", "2").str, "OK");
  EXPECT_EQ(redis_.command({"GET", "a"}), "2");
}

TEST_F(StandaloneTest, ListingScansInPages) {
  RedisClusterWrapper w(options_for(redis_));
  fill_for_listing(w);
  expect_listing_of_every_key_once(w, {&redis_});
}

TEST_F(StandaloneTest, IdleConnectionLeftByARestartIsReplacedBeforeTheNextCommand) {
  RedisClusterWrapper w(options_for(redis_));
  w.set("a", "1");
  redis_.stop();
  redis_.start();
  // A write is not repeated once it may have been sent, so this succeeds only if the dead
  // connection is noticed before the command goes out.
  EXPECT_EQ(w.set("a", "2").str, "OK");  // first try, on a fresh connection
  EXPECT_EQ(redis_.command({"GET", "a"}), "2");
  redis_.stop();
  redis_.start();
  // A pipeline has to make the same check before it sends its commands.
  auto replies = w.pipeline({{"SET", "b", "1"}, {"GET", "b"}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].str, "1");
  // Closed by the server without a restart (an idle-client time-out, say).
  redis_.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  EXPECT_EQ(w.get("b").str, "1");
}

TEST(RedisClusterWrapperScripted, BuildingOpensNothing) {
  RespScriptServer peer([](const auto&) { return resp_status("OK"); });
  RedisClusterWrapper w(options_for(peer.host(), peer.port()));
  EXPECT_EQ(peer.connections(), 0);
  w.set("k", "v");
  // The exact list also shows that, with no credentials set, nothing is sent ahead of the first
  // command.
  EXPECT_EQ(peer.received(), (std::vector<std::vector<std::string>>{{"SET", "k", "v"}}));
}

// A redirect is exactly three words, parted by single spaces, with the kind in capitals. Each near
// miss breaks one of these: a missing or extra word, a doubled or trailing space, or small
// letters. Were one followed by mistake, the wrapper would try port 1 instead of returning the
// text.
TEST(RedisClusterWrapperScripted, ErrorsThatAreNoRedirectReachTheCallerAndKeepTheConnection) {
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
    RespScriptServer peer(
        [&](const auto& argv) { return argv[0] == "GET" ? resp_error(error) : resp_status("OK"); });
    RedisClusterWrapper w(options_for(peer.host(), peer.port()));
    EXPECT_EQ(error_of([&] { w.get("k"); }), error);
    bool wrong_type = error.rfind("WRONGTYPE", 0) == 0;
    // The second call checks the type of the error, not its text. RedisWrongTypeError is also a
    // RedisReplyError, so its handler has to come first, or the general one would take both.
    try {
      w.get("k");
    } catch (const RedisWrongTypeError&) {
      EXPECT_TRUE(wrong_type);
    } catch (const RedisReplyError&) {
      EXPECT_FALSE(wrong_type);
    }
    EXPECT_EQ(w.set("k", "v").str, "OK");
    EXPECT_EQ(w.port(), peer.port());
    // An error reply is a complete answer, so the connection stays in step and is kept for the
    // SET.
    EXPECT_EQ(peer.connections(), 1);
  }
}

// These have the shape of a redirect but name no usable address: no port, an empty one, one that
// is not a number or is out of range, or a host with a colon in it. The caller gets the server's
// own text, and the wrapper stays where it was.
TEST(RedisClusterWrapperScripted, RedirectToABadAddressFailsAndKeepsTheConnection) {
  for (const std::string address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:port", "127.0.0.1:12x",
                                    "a:b:1", "127.0.0.1:-1", "127.0.0.1:99999"}) {
    SCOPED_TRACE(address);
    const std::string error = "MOVED 3999 " + address;
    RespScriptServer peer(
        [&](const auto& argv) { return argv[0] == "GET" ? resp_error(error) : resp_status("OK"); });
    RedisClusterWrapper w(options_for(peer.host(), peer.port()));
    EXPECT_EQ(error_of([&] { w.get("k"); }), error);
    EXPECT_EQ(w.host(), peer.host());
    EXPECT_EQ(w.port(), peer.port());
    EXPECT_EQ(w.set("k", "v").str, "OK");
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(RedisClusterWrapperScripted, SecondMovedReachesTheCallerAndTheWrapperStaysOnTheSecondNode) {
  RespScriptServer second([](const auto& argv) {
    return argv[0] == "GET" ? resp_error("MOVED 12 127.0.0.1:1") : resp_status("OK");
  });
  // The second node has to exist first, because its port goes into the redirect that the first one
  // gives.
  const std::string to_second = "MOVED 12 127.0.0.1:" + std::to_string(second.port());
  RespScriptServer first([&](const auto&) { return resp_error(to_second); });
  RedisClusterWrapper w(options_for(first.host(), first.port()));

  // Only one redirect is followed per operation. The first MOVED leads to the second node; the
  // MOVED given there becomes the caller's error, yet the wrapper does not go back.
  EXPECT_EQ(error_of([&] { w.get("k"); }), "MOVED 12 127.0.0.1:1");
  EXPECT_EQ(w.port(), second.port());
  EXPECT_EQ(w.set("k", "v").str, "OK");
  // The later SET never reaches the first node.
  EXPECT_EQ(first.received().size(), 1u);
  EXPECT_EQ(second.received(),
            (std::vector<std::vector<std::string>>{{"GET", "k"}, {"SET", "k", "v"}}));
}

// The address ":port" keeps the host in use and changes only the port. The reply "at GET" can only
// come from the second node, so it proves that the redirect was followed.
TEST(RedisClusterWrapperScripted, RedirectWithoutHostMeansTheCurrentHost) {
  RespScriptServer second([](const auto& argv) { return resp_bulk("at " + argv[0]); });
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
    // AUTH must succeed here, or the GET that draws the redirect would never be sent.
    return argv[0] == "AUTH" ? resp_status("OK") : resp_error(to_second);
  });
  RedisOptions o = options_for(first.host(), first.port());
  o.username = "user";
  o.password = "secret";
  RedisClusterWrapper w(o);

  EXPECT_EQ(w.get("k").str, "at GET");
  // Each node sees AUTH before the command, because the login belongs to the connection and the
  // redirect opens a new one.
  EXPECT_EQ(first.received(),
            (std::vector<std::vector<std::string>>{{"AUTH", "user", "secret"}, {"GET", "k"}}));
  EXPECT_EQ(second.received(),
            (std::vector<std::vector<std::string>>{{"AUTH", "user", "secret"}, {"GET", "k"}}));
}

TEST(RedisClusterWrapperScripted, TimeOutFailsLikeABrokenConnectionAndIsNotRetried) {
  // An empty string from the script means no answer at all, so the GET is read by the peer and
  // then waits out the client's 200 ms.
  RespScriptServer silent(
      [](const auto& argv) { return argv[0] == "GET" ? std::string() : resp_status("OK"); });
  RedisOptions o = options_for(silent.host(), silent.port());
  o.timeout = 200ms;
  RedisClusterWrapper w(o);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(w.get("k"), RedisConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(w.set("k", "v").str, "OK");
  // The SET needs a second connection: on the old one, a late answer to the GET would be taken for
  // the answer to the SET.
  EXPECT_EQ(silent.connections(), 2);
  // Just the GET and the SET. Even a read is not sent again after a time-out here.
  EXPECT_EQ(silent.received().size(), 2u);
}

TEST(RedisClusterWrapperScripted, CannotConnectIsAConnectionError) {
  int port;
  {
    // The peer lives only long enough to be given a port; once it is gone, nothing listens there
    // and connecting is refused.
    RespScriptServer gone([](const auto&) { return std::string(); });
    port = gone.port();
  }
  RedisClusterWrapper w(options_for("127.0.0.1", port));
  EXPECT_THROW(w.get("k"), RedisConnectionError);
}

// Scripted cluster nodes, all on 127.0.0.1.
std::string resp_int(long long n) {
  return ":" + std::to_string(n) + "\r\n";
}

// A CLUSTER SLOTS reply: every slot served by the node on `master`, with
// replicas on `replicas`.
std::string slots_reply(int master, const std::vector<int>& replicas = {}) {
  // A node is an array of three: host, port and id.
  auto node = [](int port) {
    return "*3\r\n" + resp_bulk("127.0.0.1") + resp_int(port) +
           resp_bulk("id" + std::to_string(port));
  };
  // The range counts its two slot bounds, the master and the replicas: with one replica the header
  // is "*4".
  std::string range = "*" + std::to_string(3 + replicas.size()) + "\r\n" + resp_int(0) +
                      resp_int(16383) + node(master);
  for (int port : replicas) range += node(port);
  return "*1\r\n" + range;
}

std::string to_port(const char* kind, int port) {
  return std::string(kind) + " 1 127.0.0.1:" + std::to_string(port);
}

using Commands = std::vector<std::vector<std::string>>;

long count_of(const Commands& received, const std::string& name) {
  return std::count_if(received.begin(), received.end(),
                       [&](const auto& argv) { return argv[0] == name; });
}

// An entry node, a master that crashes on the first key command it reads, and
// its replica that takes over: the entry node's slot map names the master, then,
// once the master is gone, the replica.
struct CrashingMaster {
  // The flag and the ports come before the servers because the scripts read them. Members are
  // destroyed in reverse order, so the servers stop while these values still exist.
  std::atomic<bool> crashed{false};
  std::atomic<int> replica_port{0}, master_port{0};
  RespScriptServer replica{[this](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(replica_port);
    // Everything but GET gets a status, EXISTS included, which is why the read test expects a
    // status for it.
    return argv[0] == "GET" ? resp_bulk("from replica") : resp_status("OK");
  }};
  RespScriptServer master{[this](const auto&) {
    // Set before hanging up: by the time the client notices the break and asks for the map, the
    // entry node already names the replica.
    crashed = true;
    return resp_hang_up();
  }};
  RespScriptServer entry{[this](const auto& argv) {
    if (argv[0] == "CLUSTER")
      return crashed ? slots_reply(replica_port) : slots_reply(master_port, {replica_port});
    // The entry node keeps naming the dead master even after the crash, so a wrapper that only
    // tried its redirect again would never recover. It has to read the map.
    return resp_error(to_port("MOVED", master_port));
  }};
  CrashingMaster() {
    // The ports are known only once the servers are built, and no client connects before this
    // constructor has ended.
    replica_port = replica.port();
    master_port = master.port();
  }
  RedisOptions options() const { return options_for(entry.host(), entry.port()); }
};

// The read goes from the entry node by MOVED to the master, which hangs up. The wrapper reads the
// map again and sends the same command to the replica. It reaches each of the two exactly once.
TEST(RedisClusterWrapperScripted, ReadWhoseConnectionFailsIsSentAgainToTheNodeOfAMapReadAgain) {
  for (const Commands& read : {Commands{{"GET", "k"}}, Commands{{"EXISTS", "k"}}}) {
    CrashingMaster c;
    RedisClusterWrapper w(c.options());
    EXPECT_EQ(w.execute(read[0]).type,
              read[0][0] == "GET" ? RedisReply::Type::string : RedisReply::Type::status);
    EXPECT_EQ(c.master.received(), read);
    EXPECT_EQ(c.replica.received(), read);
    EXPECT_EQ(w.port(), c.replica.port());
  }
}

// When the connection breaks after sending, the client cannot tell whether the command ran, and a
// second INCR would count twice. EVAL is held to the same rule even though this script writes
// nothing.
TEST(RedisClusterWrapperScripted, WriteWhoseConnectionFailsAfterSendingIsNeverSentAgain) {
  const Commands writes = {
      {"SET", "k", "v", "NX"}, {"EVAL", "return 1", "1", "k"}, {"DEL", "k"}, {"INCR", "k"}};
  for (const auto& write : writes) {
    SCOPED_TRACE(write[0]);
    CrashingMaster c;
    RedisClusterWrapper w(c.options());
    EXPECT_THROW(w.execute(write), RedisConnectionError);
    EXPECT_EQ(c.master.received(), Commands{write});
    // The replica must not have seen the write, not even once, after the map was read again.
    EXPECT_EQ(c.replica.received(), Commands{});
    // The next operation starts from a map read again.
    EXPECT_EQ(w.set("k2", "v").str, "OK");
    EXPECT_EQ(c.replica.received(), (Commands{{"SET", "k2", "v"}}));
    // The count is still 1, so the new operation did not try the dead master first.
    EXPECT_EQ(c.master.received().size(), 1u);
  }
}

TEST(RedisClusterWrapperScripted, BatchSendsAgainOnlyTheReadsOfAFailedConnection) {
  CrashingMaster c;
  RedisClusterWrapper w(c.options());
  std::vector<std::optional<RedisReply>> replies;
  // All three commands go to the master, which hangs up at the first. The two reads are sent again
  // to the replica and the write is not, so the call throws but still fills in the replies it has.
  EXPECT_THROW(w.pipeline_by_key({{"GET", "k1"}, {"SET", "k2", "v"}, {"GET", "k3"}}, replies),
               RedisConnectionError);
  ASSERT_EQ(replies.size(), 3u);
  // This stops the test before an empty reply is dereferenced below.
  ASSERT_TRUE(replies[0] && replies[2]);
  EXPECT_EQ(replies[0]->str, "from replica");
  EXPECT_EQ(replies[2]->str, "from replica");
  EXPECT_FALSE(replies[1]);  // sent, and its reply lost: not sent again
  EXPECT_EQ(c.master.received(), (Commands{{"GET", "k1"}}));  // it hung up there
  EXPECT_EQ(c.replica.received(), (Commands{{"GET", "k1"}, {"GET", "k3"}}));

  // The next batch goes to the new master at once.
  w.pipeline_by_key({{"SET", "k2", "v"}, {"GET", "k2"}}, replies);
  EXPECT_EQ(replies[0]->str, "OK");
  // One SET in all: the one from this batch. The lost one from the first batch never arrived.
  EXPECT_EQ(count_of(c.replica.received(), "SET"), 1);
}

TEST(RedisClusterWrapperScripted, MovedTargetThatGoesAwayLeadsBackToTheConfiguredNode) {
  std::atomic<bool> second_up{true};
  // Held by pointer so that the test can take the node away midway.
  auto second = std::make_unique<RespScriptServer>([](const auto& argv) {
    return argv[0] == "GET" ? resp_bulk("from second") : resp_status("OK");
  });
  // Kept apart because it is needed after the node is gone.
  const int second_port = second->port();
  std::atomic<int> first_port{0};
  RespScriptServer first([&](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(first_port);
    if (second_up) return resp_error(to_port("MOVED", second_port));
    return argv[0] == "GET" ? resp_bulk("from first") : resp_status("OK");
  });
  first_port = first.port();
  RedisClusterWrapper w(options_for(first.host(), first.port()));
  EXPECT_EQ(w.get("k").str, "from second");
  EXPECT_EQ(w.port(), second_port);

  // The flag changes before the node goes, so the first node no longer redirects to it by the time
  // the wrapper returns.
  second_up = false;
  second.reset();
  // Never sent (the connection could not be opened): a write goes too.
  EXPECT_EQ(w.set("k", "v").str, "OK");
  // With its current node unreachable, the wrapper falls back to the configured one, whose map now
  // gives it every slot.
  EXPECT_EQ(w.port(), first.port());
  EXPECT_EQ(w.get("k").str, "from first");
  EXPECT_EQ(count_of(first.received(), "SET"), 1);
}

// The first node answers every key command with CLUSTERDOWN, but its map names the second. A read
// follows that map within the same call. A write gives the error to the caller and only marks the
// map as out of date for the next operation.
TEST(RedisClusterWrapperScripted, ClusterDownRereadsTheMapAndSendsOnlyReadsAgain) {
  std::atomic<int> second_port{0};
  RespScriptServer second([&](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(second_port);
    return argv[0] == "GET" ? resp_bulk("from second") : resp_status("OK");
  });
  second_port = second.port();
  RespScriptServer first([&](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(second_port);
    return resp_error("CLUSTERDOWN The cluster is down");
  });
  {  // (the scripted nodes take one connection at a time)
    RedisClusterWrapper reader(options_for(first.host(), first.port()));
    EXPECT_EQ(reader.get("k").str, "from second");
    EXPECT_EQ(reader.port(), second.port());
  }

  RedisClusterWrapper writer(options_for(first.host(), first.port()));
  EXPECT_EQ(error_of([&] { writer.set("k", "v"); }), "CLUSTERDOWN The cluster is down");
  EXPECT_EQ(count_of(second.received(), "SET"), 0);
  EXPECT_EQ(writer.set("k", "v").str, "OK");  // the map was read again first
  EXPECT_EQ(count_of(second.received(), "SET"), 1);
  // Only the failed SET came here; the next went straight to the second node.
  EXPECT_EQ(count_of(first.received(), "SET"), 1);
}

TEST(RedisClusterWrapperScripted, AClusterThatStopsAnsweringFailsInBoundedTime) {
  std::atomic<bool> silent{false};
  std::atomic<int> second_port{0};
  auto second = std::make_unique<RespScriptServer>([&](const auto& argv) {
    if (silent) return std::string();
    // Cursor "0" and an empty array: the scan is over after one page, with no keys.
    return argv[0] == "SCAN" ? "*2\r\n" + resp_bulk("0") + "*0\r\n" : std::string();
  });
  second_port = second->port();
  auto first = std::make_unique<RespScriptServer>([&](const auto& argv) {
    if (silent) return std::string();
    return argv[0] == "CLUSTER" ? slots_reply(second_port, {0}) : std::string();
  });
  RedisOptions o = options_for(first->host(), first->port());
  o.timeout = 200ms;
  RedisClusterWrapper w(o);
  EXPECT_EQ(w.keys("x*").elements.size(), 0u);  // the wrapper knows both nodes now

  // From here both nodes still accept connections but answer nothing, so every wait runs to the
  // 200 ms time-out.
  silent = true;
  for (bool read : {true, false}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(read ? w.get("k") : w.set("k", "v"), RedisConnectionError);
    // The bound leaves room for about seven such waits, so trying nodes and reading maps must stop
    // after a few attempts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << read;
  }
  std::vector<std::optional<RedisReply>> replies;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(w.pipeline_by_key({{"GET", "k"}, {"GET", "k2"}}, replies), RedisConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Nobody there at all: at once.
  first.reset();
  second.reset();
  start = std::chrono::steady_clock::now();
  EXPECT_THROW(w.get("k"), RedisConnectionError);
  EXPECT_THROW(w.pipeline_by_key({{"GET", "k"}}, replies), RedisConnectionError);
  EXPECT_THROW(w.keys("x*"), RedisConnectionError);
  // One bound for all three operations: with nothing listening, each attempt is refused at once
  // and no time-out should be waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST(RedisClusterWrapperScripted, AskIsFollowedOnceAfterAskingAndMovesNothing) {
  std::atomic<int> other_port{0};
  RespScriptServer importing([&](const auto& argv) {
    // ASKING is a single word, so it has to be answered before argv[1] is looked at.
    if (argv[0] == "ASKING") return resp_status("OK");
    // An ASK given in answer to an ASK: it must reach the caller, as only one is followed per
    // operation.
    if (argv[1] == "k2") return resp_error(to_port("ASK", other_port));
    return argv[0] == "GET" ? resp_bulk("imported") : resp_status("OK");
  });
  other_port = importing.port();
  RespScriptServer migrating([&](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(other_port);  // unused: ASK is no map change
    if (argv[1] == "here") return resp_bulk("still here");
    return resp_error(to_port("ASK", other_port));
  });
  RedisClusterWrapper w(options_for(migrating.host(), migrating.port()));
  EXPECT_EQ(w.get("k").str, "imported");
  EXPECT_EQ(w.set("k", "v").str, "OK");
  EXPECT_EQ(error_of([&] { w.get("k2"); }), to_port("ASK", importing.port()));
  EXPECT_EQ(w.get("here").str, "still here");
  EXPECT_EQ(w.port(), migrating.port());
  // Every redirected command has its own ASKING just before it, because the server lets that
  // permission cover only the next command.
  EXPECT_EQ(
      importing.received(),
      (Commands{
          {"ASKING"}, {"GET", "k"}, {"ASKING"}, {"SET", "k", "v"}, {"ASKING"}, {"GET", "k2"}}));
  // The SET comes here first although the GET of the same key was sent on before: an ASK is not
  // remembered. No CLUSTER is among the commands, so no map was read either.
  EXPECT_EQ(migrating.received(),
            (Commands{{"GET", "k"}, {"SET", "k", "v"}, {"GET", "k2"}, {"GET", "here"}}));
}

TEST(RedisClusterWrapperScripted, AskInABatchIsFollowedPipelinedToTheNodeNamed) {
  std::atomic<int> migrating_port{0}, importing_port{0};
  RespScriptServer importing([&](const auto& argv) {
    // The script names the key in its answer, even for the SET, so each reply can be matched to
    // its place in the batch.
    return argv[0] == "ASKING" ? resp_status("OK") : resp_bulk("imported " + argv[1]);
  });
  importing_port = importing.port();
  RespScriptServer migrating([&](const auto& argv) {
    if (argv[0] == "CLUSTER") return slots_reply(migrating_port);
    if (argv[1] == "k2") return resp_bulk("still here");
    return resp_error(to_port("ASK", importing_port));
  });
  migrating_port = migrating.port();
  RedisClusterWrapper w(options_for(migrating.host(), migrating.port()));
  std::vector<std::optional<RedisReply>> replies;
  // The second round shows what the wrapper kept from the first.
  for (int batch = 0; batch < 2; ++batch) {
    w.pipeline_by_key({{"GET", "k1"}, {"GET", "k2"}, {"SET", "k3", "v"}}, replies);
    ASSERT_EQ(replies.size(), 3u);
    // Replies 0 and 2 come from the other node and reply 1 from this one, yet each is at the index
    // of its command. The answers to ASKING are not passed on.
    EXPECT_EQ(replies[0]->str, "imported k1");
    EXPECT_EQ(replies[1]->str, "still here");
    EXPECT_EQ(replies[2]->str, "imported k3");
  }
  // The first batch learnt the slot map from its redirects; ASK left it as
  // it was, so the second read no map.
  EXPECT_EQ(count_of(migrating.received(), "CLUSTER"), 1);
  const Commands followed = {{"ASKING"}, {"GET", "k1"}, {"ASKING"}, {"SET", "k3", "v"}};
  Commands twice = followed;
  twice.insert(twice.end(), followed.begin(), followed.end());
  // In a pipeline too, each command needs its own ASKING; a single one in front would cover only
  // the GET.
  EXPECT_EQ(importing.received(), twice);
}

TEST(RedisClusterWrapperScripted, CredentialsGoToEveryNodeOfTheSlotMap) {
  std::atomic<int> master_port{0};
  RespScriptServer master([](const auto& argv) {
    if (argv[0] == "AUTH") return resp_status("OK");
    // The script answers without checking for a login, so the order of the commands received is
    // what proves it.
    return resp_bulk("at " + argv[0]);
  });
  master_port = master.port();
  RespScriptServer entry([&](const auto& argv) {
    if (argv[0] == "AUTH") return resp_status("OK");
    if (argv[0] == "CLUSTER") return slots_reply(master_port);
    return resp_error(to_port("MOVED", master_port));
  });
  RedisOptions o = options_for(entry.host(), entry.port());
  o.username = "user";
  o.password = "secret";
  RedisClusterWrapper w(o);
  std::vector<std::optional<RedisReply>> replies;
  w.pipeline_by_key({{"GET", "k"}}, replies);
  EXPECT_EQ(replies[0]->str, "at GET");
  ASSERT_FALSE(master.received().empty());
  EXPECT_EQ(master.received().front(), (std::vector<std::string>{"AUTH", "user", "secret"}));
  // Once per connection and not once per command.
  EXPECT_EQ(count_of(master.received(), "AUTH"), 1);
}

}  // namespace

}  // namespace talmer
