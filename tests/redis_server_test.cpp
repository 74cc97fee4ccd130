// The Redis fixtures themselves: a server on a chosen loopback address and
// port, a restart on the same port, and a working three-node cluster.
#include "support/redis_server.h"

#include <gtest/gtest.h>

namespace talmer {

TEST(RedisServerFixture, StartsStopsAndStartsAgainOnTheSamePort) {
  RedisServer server(RedisServer::Options{});
  EXPECT_EQ(server.command({"PING"}), "PONG");
  EXPECT_EQ(server.command({"SET", "a b", "v"}), "OK");
  int port = server.port();
  server.stop();
  EXPECT_THROW(server.command({"PING"}), std::runtime_error);
  server.start();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.command({"PING"}), "PONG");
  EXPECT_EQ(server.command({"GET", "missing"}), "");
}

TEST(RedisServerFixture, ListensOnAnotherLoopbackAddressAndAGivenPort) {
  RedisServer::Options o;
  o.host = "127.0.0.9";
  {
    RedisServer picked(o);
    o.port = picked.port();
  }
  RedisServer server(o);
  EXPECT_EQ(server.host(), "127.0.0.9");
  EXPECT_EQ(server.port(), o.port);
  EXPECT_EQ(server.command({"INCRBY", "n", "41"}), "41");
}

TEST(RedisClusterFixture, ThreeMastersShareTheSlots) {
  RedisCluster cluster;
  auto nodes = cluster.nodes();
  ASSERT_EQ(nodes.size(), 3u);
  for (auto* n : nodes) {
    std::string key = cluster.key_on(n, "k");
    EXPECT_EQ(cluster.owner_of(key), n);
    EXPECT_EQ(n->command({"SET", key, "v"}), "OK");
    for (auto* other : nodes)
      if (other != n) {
        EXPECT_EQ(other->command({"GET", key}).rfind("MOVED ", 0), 0u);
      }
  }
}

}  // namespace talmer
