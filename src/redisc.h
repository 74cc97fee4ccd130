// The Redis connection of the stores: an owned hiredis connection, an owned
// copy of a reply, and RedisClusterWrapper, which sends each command on its
// current connection and follows one Redis Cluster "MOVED" redirect, and sends
// a batch of keyed commands to the masters that serve their keys.
//
// Two kinds of failure: an error reply of the server (RedisReplyError, its
// what() the reply text unchanged) and everything else: cannot connect,
// broken connection, time-out, protocol error (RedisConnectionError).
// Nothing here is thread-safe: a connection and a wrapper belong to one thread.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username, password;
  /// Bounds connecting and every command; zero or less: no limit.
  std::chrono::milliseconds timeout{5000};
};

/// An owning copy of one reply. Strings are bytes (binary safe).
struct RedisReply {
  enum class Type { nil, status, string, integer, array, error };
  Type type = Type::nil;
  std::string str;  ///< the bytes of a status, string or error reply
  long long integer = 0;
  std::vector<RedisReply> elements;

  static RedisReply from(const redisReply* r);
  bool is_nil() const { return type == Type::nil; }
  bool is_error() const { return type == Type::error; }
};

/// Throws the error of an error reply: RedisWrongTypeError for "WRONGTYPE
/// ...", RedisReplyError for any other; what() is the reply text.
[[noreturn]] void throw_reply_error(const std::string& text);

/// The Redis Cluster hash slot of `key` (0..16383): CRC16 (XMODEM) of the key,
/// or of its hash tag, the bytes between the first "{" and the next "}" when
/// there are any, modulo 16384.
int redis_key_slot(std::string_view key);

/// One open hiredis connection, AUTHed when the options carry credentials.
class RedisConnection {
 public:
  /// Connects (bounded by opts.timeout), then sends AUTH when a password is
  /// set. Throws RedisConnectionError, or RedisReplyError when AUTH is refused.
  explicit RedisConnection(const RedisOptions& opts);

  /// Sends one command in argv form and reads its reply; an error reply is
  /// returned, not thrown. Throws RedisConnectionError on any other failure,
  /// after which the connection is unusable.
  RedisReply command(const std::vector<std::string>& argv);
  /// Sends every command, then reads every reply, in order.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);
  /// The same for commands[i], for each i of `which` in its order.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands,
                                   std::span<const std::size_t> which);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  /// False when the server has closed the connection, or sent something
  /// nobody asked for, while no command was pending. Sends nothing.
  bool idle_and_open() const;

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  [[noreturn]] void fail() const;
  void append(const std::vector<std::string>& argv);
  RedisReply read();

  std::string host_;
  int port_;
  std::unique_ptr<redisContext, Free> ctx_;
};

/// A Redis connection that follows a cluster redirect once per operation, and
/// sends batches of keyed commands to the masters that serve their keys.
///
/// Building it opens nothing; the first command opens the connection. Before
/// each operation the connection is checked without sending anything, and
/// one the server has already closed is replaced by a fresh one. A
/// connection failure drops the connection (the failed command is not sent
/// again) and the next operation opens a fresh one to the same node. An error
/// reply that is a redirect ("MOVED <slot> <host>:<port>") moves the wrapper
/// to the named node for good, with no credentials, and the command is sent
/// there once more; whatever that second attempt gives reaches the caller.
/// "MOVED <slot> :<port>" names the host of the current connection. Error
/// replies throw RedisReplyError, "WRONGTYPE ..." its RedisWrongTypeError.
///
/// pipeline_by_key() is the batched path. Until the wrapper knows it talks to
/// a cluster it pipelines on the current connection, as pipeline() does, so a
/// standalone server sees nothing else. The first redirect in a batch (or a
/// listing, which reads the slot map anyway) shows a cluster: from then on the
/// wrapper keeps the map of slots to masters from CLUSTER SLOTS, and a
/// connection per other master (at most kMaxNodeConnections, opened on first
/// use with the options of the current connection), and sends each command to
/// the master of its key's slot. A redirect or a broken connection marks the
/// map stale; it is read again before the next batch.
class RedisClusterWrapper {
 public:
  /// Most commands in one pipeline to one node.
  static constexpr std::size_t kMaxPipeline = 500;
  /// Most connections to other masters kept open.
  static constexpr std::size_t kMaxNodeConnections = 16;

  explicit RedisClusterWrapper(RedisOptions opts);

  RedisReply get(std::string_view key);
  RedisReply set(std::string_view key, std::string_view value);
  RedisReply del(std::string_view key);
  RedisReply hget(std::string_view key, std::string_view field);
  RedisReply hgetall(std::string_view key);
  RedisReply hset(std::string_view key, std::string_view field, std::string_view value);
  /// The keys matching `pattern`, each once, listed with SCAN a page of at
  /// most 1000 at a time (never KEYS, which holds the server for the whole
  /// keyspace). On a cluster node every master of the cluster is scanned, each
  /// over a short-lived connection, and the keys are joined node by node into
  /// one array reply.
  RedisReply keys(std::string_view pattern);
  RedisReply incr(std::string_view key);
  RedisReply incrby(std::string_view key, long long amount);
  RedisReply decr(std::string_view key);
  RedisReply decrby(std::string_view key, long long amount);
  RedisReply exists(std::string_view key);
  RedisReply expire(std::string_view key, long long seconds);

  /// Any command, in argv form, under the redirect rule.
  RedisReply execute(const std::vector<std::string>& argv);
  /// Sends every command, then reads every reply; error replies come back as
  /// replies of type error, and no redirect is followed.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);

  /// Commands whose key is argv[1], pipelined at most kMaxPipeline at a time
  /// per node (see the class comment for which node). `replies` gets one entry
  /// per command, in order; error replies are replies. A command redirected
  /// by a node is sent once more on its own to the node named, and that reply
  /// is its entry. On a connection failure the connection is dropped and
  /// RedisConnectionError thrown; the entries of commands whose reply was not
  /// read stay empty.
  void pipeline_by_key(const std::vector<std::vector<std::string>>& commands,
                       std::vector<std::optional<RedisReply>>& replies);

  /// The node the wrapper talks to now.
  const std::string& host() const { return opts_.host; }
  int port() const { return opts_.port; }

 private:
  /// Which master serves each slot, as CLUSTER SLOTS said.
  struct SlotMap {
    std::vector<std::pair<std::string, int>> masters;  ///< each once, in slot-range order
    std::vector<std::int16_t> owner;  ///< per slot: index into masters, -1 for none
  };

  RedisConnection& connection();
  RedisReply send(const std::vector<std::string>& argv);
  void follow_redirect(const std::pair<std::string, int>& node);
  std::vector<std::pair<std::string, int>> cluster_masters();
  bool read_slot_map();
  RedisOptions node_options(const std::string& host, int port) const;
  RedisConnection& node_connection(const std::string& host, int port);
  void drop_node_connection(const std::string& host, int port);
  std::vector<RedisReply> pipeline_to(const std::string& host, int port,
                                      const std::vector<std::vector<std::string>>& commands,
                                      std::span<const std::size_t> which);
  std::optional<RedisReply> redirected(const std::string& replier, const std::string& error,
                                       const std::vector<std::string>& argv);
  void pipeline_to_masters(const std::vector<std::vector<std::string>>& commands,
                           const std::vector<std::size_t>& pending,
                           std::vector<std::optional<RedisReply>>& replies);

  RedisOptions opts_;
  std::unique_ptr<RedisConnection> conn_;
  std::optional<bool> cluster_;   ///< learnt once per connection
  std::optional<SlotMap> slots_;  ///< set once a cluster showed itself
  bool slots_stale_ = false;
  std::map<std::string, std::unique_ptr<RedisConnection>> nodes_;  ///< by "host:port"
};
