// Real redis-server processes for the tests: a standalone server, and a
// Redis Cluster (three masters, with or without a replica each) for the
// redirect and failover cases. Each server listens on a
// loopback address only, has a temporary data folder of its own, and is
// stopped by its process id. A server may want a password, and may listen
// with TLS only; the fixture's own commands go over a Unix socket in the data
// folder, authenticated, so they work either way. Not thread-safe; one
// fixture per test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace talmer {

/// A redis-server child process on loopback, with its own temp dir; stopped
/// (SIGTERM, then SIGKILL after a bound) by pid in the destructor. The child
/// is also killed when the thread that started it ends, so that a crashed
/// test run leaves no server behind: start it from the test's own thread.
class RedisServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  ///< 0: pick a free port
    bool cluster = false;
    std::vector<std::string> extra_args;
    /// requirepass (and masterauth, for a cluster node) when not empty.
    std::string password{};
    /// When not empty: TLS only, on `port`, with the certificates of this
    /// folder (scripts/make-certs): `tls_cert` and its key as the server's,
    /// client certificates checked against ca.pem when a client shows one.
    std::string tls_dir{};
    std::string tls_cert = "server";  ///< server.pem and server.key
    /// The db the fixture's own commands use.
    int db = 0;

    /// A plain standalone server on `host` and `port`.
    static Options at(std::string host, int port) {
      Options o;
      o.host = std::move(host);
      o.port = port;
      return o;
    }
  };

  /// Starts the server and waits (bounded) until it answers PING; throws
  /// std::runtime_error when it does not come up.
  explicit RedisServer(Options opts);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& host() const { return opts_.host; }
  int port() const { return opts_.port; }
  /// The temporary data folder of this server.
  const std::string& dir() const { return dir_; }
  /// The Unix socket the fixture's own commands go to.
  std::string socket_path() const { return dir_ + "/redis.sock"; }
  const std::string& password() const { return opts_.password; }
  int db() const { return opts_.db; }
  bool running() const { return pid_ > 0; }

  /// Stops the process (by pid) and waits for it. No-op when stopped.
  void stop();
  /// Kills the process (SIGKILL, by pid), as a crash would, and waits for it.
  /// No-op when stopped.
  void kill();
  /// Starts again on the same host, port and data folder; waits for PING.
  void start();

  /// Runs one command (argv form) over a short-lived connection (the Unix
  /// socket, authenticated with the password, on the fixture's db), for test
  /// setup and inspection. The reply as text: "" for nil, an integer in
  /// decimal, the text of an error, array elements joined by '\n' (nested
  /// arrays flattened). Throws std::runtime_error when it cannot connect.
  std::string command(const std::vector<std::string>& argv) const;

 private:
  bool spawn_and_wait();

  Options opts_;
  bool pick_port_;
  std::string dir_;
  pid_t pid_ = -1;
};

/// Cluster-mode RedisServers on 127.0.0.1 joined into one cluster: three
/// masters, with `replicas` replicas each, waited on (bounded) until every
/// node says cluster_state:ok.
class RedisCluster {
 public:
  struct Options {
    int replicas = 0;  ///< per master
    /// cluster-node-timeout: how long a node may be unreachable before the
    /// others count it as failed (and its replica takes over on its own).
    int node_timeout_ms = 5000;
    /// requirepass and masterauth of every node when not empty.
    std::string password{};
  };

  RedisCluster() : RedisCluster(Options{}) {}
  explicit RedisCluster(Options opts);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  /// Every node, running or not, in the order they were started.
  std::vector<RedisServer*> nodes();
  /// The running nodes that serve slots now, as a running node's CLUSTER
  /// SLOTS says, in slot order.
  std::vector<RedisServer*> masters();
  /// A running node that replicates `master` now; null when there is none.
  RedisServer* replica_of(const RedisServer* master);
  /// Waits (bounded) until the replica of `master` has every write `master`
  /// has taken so far, from any client: the replication offsets of ROLE, since
  /// WAIT only covers the writes of the connection that sends it. Throws
  /// std::runtime_error when there is no replica or it does not catch up.
  void wait_until_replicated(RedisServer* master);
  /// The node that serves the hash slot of `key`.
  RedisServer* owner_of(const std::string& key);
  /// A key starting with `stem` whose slot is served by `node`.
  std::string key_on(const RedisServer* node, const std::string& stem);
  /// Deletes every key of every master.
  void flushall();
  /// Waits (bounded) until every running node says cluster_state:ok and all
  /// of them give the same slot map, of running masters only: after a node
  /// was restarted, or a failover. Throws std::runtime_error when the
  /// cluster does not get there.
  void wait_until_ok();
  /// Promotes `replica` over its master, which may be dead (CLUSTER FAILOVER
  /// TAKEOVER), and waits until the cluster is ok again.
  void take_over(RedisServer* replica);

 private:
  RedisServer* any_running();

  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace talmer
