// The Redis fixtures themselves: a server on a chosen loopback address and
// port, a restart on the same port, a working three-node cluster, and the
// executable's shared server.
#include "support/redis_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/shared_redis.h"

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

// In a child process of its own, so that the shared server is this test's
// alone: one server for every call, running and empty for each test even when
// the last one left it stopped, left alone by a forked child's exit, and
// stopped (its folder removed) by the process that started it when that exits.
TEST(SharedRedisFixture, OneServerCleanForEachTestAndStoppedByItsOwnerAtExit) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    RedisServer& s = shared_redis();
    const int port = s.port();
    s.command({"SET", "left", "by an earlier test"});
    if (&clean_shared_redis() != &s || s.command({"EXISTS", "left"}) != "0") ::_exit(2);
    s.stop();
    if (&clean_shared_redis() != &s || !s.running() || s.port() != port) ::_exit(3);
    std::fflush(nullptr);
    pid_t forked = ::fork();
    if (forked == 0) std::exit(0);  // runs the exit handlers
    int status = 0;
    ::waitpid(forked, &status, 0);
    if (!std::filesystem::exists(s.dir()) || s.command({"PING"}) != "PONG") ::_exit(4);
    std::string info = s.command({"INFO", "server"});
    std::size_t at = info.find("process_id:") + 11;
    std::string said = s.dir() + "\n" + info.substr(at, info.find('\r', at) - at) + "\n";
    if (::write(report[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()))
      ::_exit(5);
    std::exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the check that failed in the child";
  std::size_t cut = said.find('\n');
  ASSERT_NE(cut, std::string::npos);
  const std::string dir = said.substr(0, cut);
  const pid_t server = std::stoi(said.substr(cut + 1));
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the server's folder is left behind";
  EXPECT_NE(::kill(server, 0), 0) << "the server is still running";
}

}  // namespace talmer
