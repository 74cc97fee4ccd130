// The Redis connection against secured real servers: a TLS-only server with
// an ACL user and a password, a db other than 0, and a three-node cluster
// that wants a password on every node (its redirects and batches included).
#include "store/redisc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "store/store_redis.h"
#include "support/redis_server.h"
#include "support/tls_certs.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;

constexpr const char* ALICE_PASSWORD = "al1ce-pw:@/%";
constexpr const char* ADMIN_PASSWORD = "adm1n-pw";

// The error thrown by `op`, checked to be of type E; its text.
template <class E>
std::string error_text(const std::function<void()>& op) {
  try {
    op();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another kind of error: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// A TLS-only server (no plain TCP port) with the default user behind a
// password and the ACL user alice; the certificates are made for it.
class TlsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    RedisServer::Options o;
    o.tls_dir = certs_->dir();
    o.password = ADMIN_PASSWORD;
    o.extra_args = {"--user", "alice", "on",   std::string(">") + ALICE_PASSWORD,
                    "~*",     "&*",    "+@all"};
    server_ = new RedisServer(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
  }
  void SetUp() override { server_->command({"FLUSHALL"}); }

  static RedisOptions alice() {
    RedisOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.username = "alice";
    o.password = ALICE_PASSWORD;
    o.tls = TlsClientOptions{certs_->path("ca.pem"), {}, {}, server_->host()};
    o.timeout = 2000ms;
    return o;
  }

  static TestCertificates* certs_;
  static RedisServer* server_;
};
TestCertificates* TlsServerTest::certs_ = nullptr;
RedisServer* TlsServerTest::server_ = nullptr;

}  // namespace

TEST_F(TlsServerTest, StoreOperationsRunOverTlsAsTheAclUser) {
  RedisStoreOptions so;
  static_cast<RedisOptions&>(so) = alice();
  so.prefix = "p";
  RedisStore store(so);
  store.set("h1:cpu", Json{{"v", 1}});
  EXPECT_EQ(store.get("h1:cpu"), (Json{{"v", 1}}));
  EXPECT_TRUE(store.exists("h1:cpu"));
  EXPECT_EQ(store.keys(), std::vector<std::string>{"h1:cpu"});

  // A batch large enough that writing it waits on the socket more than once.
  std::vector<BatchWrite> writes;
  const std::string big(20000, 'x');
  for (int i = 0; i < 300; ++i) writes.push_back({"k" + std::to_string(i), Json(big)});
  for (const auto& outcome : store.set_many(writes))
    EXPECT_EQ(outcome.status, WriteOutcome::written);
  std::vector<std::string> names;
  for (const auto& w : writes) names.push_back(w.name);
  for (const auto& read : store.get_many(names)) EXPECT_EQ(read.value, Json(big));
  EXPECT_EQ(store.del("h1:cpu"), 1);

  // The server saw alice, over TLS.
  std::string clients = server_->command({"CLIENT", "LIST"});
  EXPECT_NE(clients.find("user=alice"), std::string::npos) << clients;
  EXPECT_EQ(server_->command({"GET", "p:k0"}), "\"" + big + "\"");
}

TEST_F(TlsServerTest, AConnectionTheServerClosedIsReplacedBeforeTheNextCommand) {
  RedisClusterWrapper w(alice());
  EXPECT_EQ(w.set("a", "1").str, "OK");
  server_->command({"CLIENT", "KILL", "USER", "alice"});
  EXPECT_EQ(w.get("a").str, "1");
  server_->stop();
  server_->start();
  EXPECT_EQ(w.set("a", "2").str, "OK");  // a fresh connection, authenticated again
}

TEST_F(TlsServerTest, WrongCredentialsAndUntrustedServersFailWithTheirOwnKind) {
  RedisOptions wrong_password = alice();
  wrong_password.password = "not-it";
  EXPECT_EQ(
      error_text<RedisAuthError>([&] { RedisConnection c(wrong_password); }).rfind("WRONGPASS", 0),
      0u);
  RedisOptions no_credentials = alice();
  no_credentials.username.reset();
  no_credentials.password.reset();
  EXPECT_EQ(error_text<RedisAuthError>([&] {
              RedisClusterWrapper(no_credentials).get("a");
            }).rfind("NOAUTH", 0),
            0u);
  EXPECT_EQ(error_text<RedisAuthError>([&] { redis_ping(no_credentials); }).rfind("NOAUTH", 0), 0u);

  const std::string where = server_->host() + ":" + std::to_string(server_->port());
  RedisOptions other_ca = alice();
  other_ca.tls->ca_file = certs_->path("other-ca.pem");
  EXPECT_EQ(error_text<RedisCertificateError>([&] { RedisClusterWrapper(other_ca).get("a"); }),
            "TLS certificate verification failed for " + where + " (expected \"" + server_->host() +
                "\"): self-signed certificate in certificate chain");
  RedisOptions other_name = alice();
  other_name.tls->server_name = "elsewhere.test";
  EXPECT_EQ(error_text<RedisCertificateError>([&] { redis_ping(other_name); }),
            "TLS certificate verification failed for " + where +
                " (expected \"elsewhere.test\"): hostname mismatch");
  // The certificate names localhost too: a name that it shows passes.
  RedisOptions by_name = alice();
  by_name.tls->server_name = "localhost";
  EXPECT_NO_THROW(redis_ping(by_name));

  RedisOptions plain = alice();
  plain.tls.reset();
  EXPECT_THROW(RedisClusterWrapper(plain).get("a"), RedisConnectionError);

  server_->stop();
  EXPECT_EQ(error_text<RedisConnectionError>([&] { redis_ping(alice()); }),
            "Error connecting to " + where + ". Connection refused.");
  server_->start();
}

TEST_F(TlsServerTest, NoPasswordAppearsInAnyErrorText) {
  // Every failure a connection can meet on the way in, with the password
  // set: none of the texts carries it.
  std::vector<RedisOptions> failing(5, alice());
  failing[0].username = "mallory";
  failing[1].tls->ca_file = certs_->path("other-ca.pem");
  failing[2].db = 99;
  failing[3].tls->ca_file = certs_->path("none.pem");
  failing[4].port = 1;
  for (const auto& o : failing) {
    try {
      RedisClusterWrapper(o).get("a");
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(ALICE_PASSWORD), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("al1ce"), std::string::npos) << e.what();
    }
  }
}

TEST_F(TlsServerTest, ClientCertificateIsShownWhenTheServerWantsOne) {
  server_->command({"CONFIG", "SET", "tls-auth-clients", "yes"});
  EXPECT_THROW(redis_ping(alice()), RedisConnectionError);
  RedisOptions with_cert = alice();
  with_cert.tls->cert_file = certs_->path("client.pem");
  with_cert.tls->key_file = certs_->path("client.key");
  EXPECT_NO_THROW(redis_ping(with_cert));
  server_->command({"CONFIG", "SET", "tls-auth-clients", "optional"});
}

TEST_F(TlsServerTest, TheDbIsSelectedOnEveryConnection) {
  RedisOptions db2 = alice();
  db2.db = 2;
  RedisClusterWrapper w(db2);
  EXPECT_EQ(w.set("a", "in 2").str, "OK");
  const std::string in_db2 = "redis.call('SELECT', 2) return redis.call('GET', KEYS[1])";
  EXPECT_EQ(server_->command({"EVAL", in_db2, "1", "a"}), "in 2");
  EXPECT_EQ(server_->command({"GET", "a"}), "");  // not in db 0
  // A reconnect selects it again; so does a listing and a batch.
  server_->command({"CLIENT", "KILL", "USER", "alice"});
  EXPECT_EQ(w.get("a").str, "in 2");
  EXPECT_EQ(w.keys("*").elements.size(), 1u);
  std::vector<std::optional<RedisReply>> replies;
  w.pipeline_by_key({{"GET", "a"}, {"SET", "b", "2"}}, replies);
  EXPECT_EQ(replies[0]->str, "in 2");
  EXPECT_EQ(server_->command({"EVAL", in_db2, "1", "b"}), "2");

  RedisOptions out_of_range = alice();
  out_of_range.db = 100000;
  EXPECT_EQ(error_text<RedisReplyError>([&] { RedisClusterWrapper(out_of_range).get("a"); }),
            "ERR DB index is out of range");
}

namespace {

constexpr const char* CLUSTER_PASSWORD = "clu5ter-pw";

// A three-master cluster that wants a password on every node.
class LockedClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RedisCluster::Options o;
    o.password = CLUSTER_PASSWORD;
    cluster_ = new RedisCluster(o);
  }
  static void TearDownTestSuite() { delete cluster_; }
  void SetUp() override { cluster_->flushall(); }

  static RedisOptions via(const RedisServer* node) {
    RedisOptions o;
    o.host = node->host();
    o.port = node->port();
    o.password = CLUSTER_PASSWORD;
    o.timeout = 2000ms;
    return o;
  }

  static RedisCluster* cluster_;
};
RedisCluster* LockedClusterTest::cluster_ = nullptr;

}  // namespace

TEST_F(LockedClusterTest, MovedLeadsToAnAuthenticatedConnection) {
  auto masters = cluster_->masters();
  ASSERT_EQ(masters.size(), 3u);
  const std::string key = cluster_->key_on(masters[1], "moved");
  masters[1]->command({"SET", key, "v"});
  RedisClusterWrapper w(via(masters[0]));
  // The first command goes to the configured node, which redirects: the
  // node named answers only an authenticated connection.
  EXPECT_EQ(w.get(key).str, "v");
  EXPECT_EQ(w.port(), masters[1]->port());
  EXPECT_EQ(w.set(key, "w").str, "OK");
  EXPECT_EQ(masters[1]->command({"GET", key}), "w");
}

TEST_F(LockedClusterTest, AskLeadsToAnAuthenticatedConnection) {
  auto masters = cluster_->masters();
  RedisServer* source = masters[0];
  RedisServer* target = masters[2];
  const std::string key = cluster_->key_on(source, "asked");
  const std::string slot = source->command({"CLUSTER", "KEYSLOT", key});
  const std::string source_id = source->command({"CLUSTER", "MYID"});
  const std::string target_id = target->command({"CLUSTER", "MYID"});
  // The slot is moving from source to target and the key is on neither:
  // the source answers ASK for it, and only an asking client may use the
  // slot on the target.
  ASSERT_EQ(target->command({"CLUSTER", "SETSLOT", slot, "IMPORTING", source_id}), "OK");
  ASSERT_EQ(source->command({"CLUSTER", "SETSLOT", slot, "MIGRATING", target_id}), "OK");
  RedisClusterWrapper w(via(source));
  EXPECT_EQ(w.set(key, "there").str, "OK");
  EXPECT_EQ(w.get(key).str, "there");
  EXPECT_EQ(w.port(), source->port());  // ASK moves nothing
  std::vector<std::optional<RedisReply>> replies;
  w.pipeline_by_key({{"GET", key}}, replies);
  EXPECT_EQ(replies[0]->str, "there");
  for (RedisServer* node : {source, target}) node->command({"CLUSTER", "SETSLOT", slot, "STABLE"});
}

TEST_F(LockedClusterTest, BatchAcrossMastersAuthenticatesOnEach) {
  auto masters = cluster_->masters();
  std::vector<std::vector<std::string>> writes, reads;
  for (auto* m : masters) {
    for (int i = 0; i < 3; ++i) {
      std::string key = cluster_->key_on(m, "b" + std::to_string(i) + "-");
      writes.push_back({"SET", key, m->host() + std::to_string(m->port())});
      reads.push_back({"GET", key});
    }
  }
  RedisClusterWrapper w(via(masters[0]));
  std::vector<std::optional<RedisReply>> replies;
  w.pipeline_by_key(writes, replies);  // meets the redirects, then goes by the map
  for (const auto& r : replies) EXPECT_EQ(r->str, "OK");
  w.pipeline_by_key(reads, replies);
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(replies[i]->str, writes[i][2]);
  for (auto* m : masters) EXPECT_EQ(m->command({"DBSIZE"}), "3") << m->port();
  EXPECT_EQ(w.keys("b*").elements.size(), writes.size());
}

TEST_F(LockedClusterTest, ADbOtherThan0FailsEveryOperationWithItsOwnKind) {
  auto masters = cluster_->masters();
  RedisOptions db1 = via(masters[0]);
  db1.db = 1;
  RedisClusterWrapper w(db1);
  const std::string where = masters[0]->host() + ":" + std::to_string(masters[0]->port());
  const std::string text = "db 1 cannot be used on " + where +
                           ", a Redis Cluster node, which has only db 0: ERR SELECT is not "
                           "allowed in cluster mode";
  EXPECT_EQ(error_text<RedisDbOnClusterError>([&] { w.get("a"); }), text);
  std::vector<std::optional<RedisReply>> replies;
  EXPECT_THROW(w.pipeline_by_key({{"SET", "a", "1"}}, replies), RedisDbOnClusterError);
  EXPECT_THROW(w.keys("*"), RedisDbOnClusterError);
  EXPECT_EQ(error_text<RedisDbOnClusterError>([&] { redis_ping(db1); }), text);
}

}  // namespace talmer
