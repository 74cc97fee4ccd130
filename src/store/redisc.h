// The Redis connection of the stores: a connection of our own (plain TCP or
// TLS, net/client_stream.h) that formats commands and parses replies with
// hiredis, an owned copy of a reply, and RedisClusterWrapper, which follows
// Redis Cluster
// redirects (MOVED and ASK), sends a batch of keyed commands to the masters
// that serve their keys, and reads the slot map again from any node it knows
// after a failover.
//
// Two kinds of failure: an error reply of the server (RedisReplyError, its
// what() the reply text unchanged) and everything else: cannot connect,
// broken connection, time-out, protocol error (RedisConnectionError). Some
// of each have a kind of their own, so that a caller can say what to fix:
// credentials refused (RedisAuthError), a db other than 0 asked of a cluster
// (RedisDbOnClusterError), a certificate not trusted (RedisCertificateError).
// Nothing here is thread-safe: a connection and a wrapper belong to one thread.
#pragma once

#include <hiredis/hiredis.h>

#include "net/client_stream.h"
#include "store/store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talmer {

/// The Redis server answered with an error reply; what() is the reply text.
struct RedisReplyError : StoreError {
  using StoreError::StoreError;
};

/// An error reply "WRONGTYPE ...": the key holds another kind of Redis value
/// than the command works on. A key the daemon does not own can be anything.
/// RedisStore hands it on as the store's StoreWrongKindError.
struct RedisWrongTypeError : RedisReplyError {
  using RedisReplyError::RedisReplyError;
};

/// The server refused the credentials (WRONGPASS, or AUTH without a
/// password set), or wants some (NOAUTH).
struct RedisAuthError : RedisReplyError {
  using RedisReplyError::RedisReplyError;
};

/// A db other than 0 was asked of a cluster node, which has only db 0.
struct RedisDbOnClusterError : RedisReplyError {
  using RedisReplyError::RedisReplyError;
};

/// The Redis connection could not be opened, broke, or ran out of time.
/// Callers above the stores know it as StoreUnreachableError.
struct RedisConnectionError : StoreUnreachableError {
  using StoreUnreachableError::StoreUnreachableError;
};

/// The server's TLS certificate was not trusted, or does not name the
/// server expected.
struct RedisCertificateError : RedisConnectionError {
  using RedisConnectionError::RedisConnectionError;
};

struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  std::optional<std::string> username, password;
  /// SELECTed on every connection when not 0.
  int db = 0;
  /// TLS, verified as these say, when set; plain TCP otherwise.
  std::optional<TlsClientOptions> tls;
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
/// ...", RedisAuthError for "NOAUTH ..." and "WRONGPASS ...", RedisReplyError
/// for any other; what() is the reply text.
[[noreturn]] void throw_reply_error(const std::string& text);

/// The Redis Cluster hash slot of `key` (0..16383): CRC16 (XMODEM) of the key,
/// or of its hash tag, the bytes between the first "{" and the next "}" when
/// there are any, modulo 16384.
int redis_key_slot(std::string_view key);

/// One open connection, AUTHed and on its db as the options say. Commands
/// are formatted and replies parsed by hiredis; the bytes go over a
/// ClientStream of our own, plain or TLS.
class RedisConnection {
 public:
  /// Connects (bounded by opts.timeout; TLS when opts.tls, with `tls` as its
  /// context, built from opts.tls when null), then sends AUTH (with the user
  /// name when set: an ACL user) when a password is set, and SELECT when the
  /// db is not 0. Throws RedisConnectionError (RedisCertificateError for a
  /// certificate not trusted), RedisAuthError when AUTH is refused,
  /// RedisDbOnClusterError when the server is a cluster node and the db is
  /// not 0, RedisReplyError when SELECT is refused otherwise.
  explicit RedisConnection(const RedisOptions& opts,
                           std::shared_ptr<const TlsClientContext> tls = nullptr);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  /// Sends one command in argv form and reads its reply; an error reply is
  /// returned, not thrown. Throws RedisConnectionError on any other failure,
  /// after which the connection is unusable.
  RedisReply command(const std::vector<std::string>& argv);
  /// Sends every command, then reads every reply, in order.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);
  /// The same for commands[i], for each i of `which` in its order, appending
  /// each reply to `got` as it is read: after a failure `got` holds the
  /// replies that came before it.
  void pipeline(const std::vector<std::vector<std::string>>& commands,
                std::span<const std::size_t> which, std::vector<RedisReply>& got);

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  /// False when the server has closed the connection, or sent something
  /// nobody asked for, while no command was pending, or the connection has
  /// failed before. Sends nothing.
  bool idle_and_open();

 private:
  struct ReaderFree {
    void operator()(redisReader* r) const { redisReaderFree(r); }
  };
  void append(const std::vector<std::string>& argv);
  void flush();
  RedisReply read();
  [[noreturn]] void broken(const std::string& what);
  void authenticate_and_select(const RedisOptions& opts);

  std::string host_;
  int port_;
  std::unique_ptr<ClientStream> stream_;
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::string out_;      ///< formatted commands not yet written
  bool failed_ = false;  ///< a failure left the connection unusable
};

/// Opens a connection as the stores would (connect, TLS, AUTH, SELECT) and
/// sends PING. Throws as RedisConnection's constructor does, and
/// RedisAuthError or RedisReplyError for an error reply to PING.
void redis_ping(const RedisOptions& opts);

/// A Redis connection that follows cluster redirects, sends batches of keyed
/// commands to the masters that serve their keys, and finds its way back to
/// the cluster after a failover.
///
/// Building it opens nothing; the first command opens a connection. Every
/// connection (to the configured node, a redirect target or a master) carries
/// the options it was built with, credentials, db, TLS and time limit
/// included: a node named by a redirect or by CLUSTER SLOTS (often by its
/// address) is verified against the same server name as the configured one.
/// Before each use a connection is checked without sending anything: one the
/// server has already closed is replaced by a fresh one. At most
/// MAX_NODE_CONNECTIONS are kept open. Error replies throw RedisReplyError
/// (its kinds as throw_reply_error() says); everything else
/// RedisConnectionError. A db other than 0 fails every operation on a cluster
/// with RedisDbOnClusterError.
///
/// Single commands (execute(), get(), ...) go to the current node: at first
/// the configured one. "MOVED <slot> <host>:<port>" ("MOVED <slot> :<port>"
/// names the host of the node that answered) sends the command once more to
/// the node named, which becomes the current node, and marks the slot map
/// stale. "ASK <slot> <host>:<port>" sends ASKING and then the command to the
/// node named, once; it changes neither the current node nor the slot map.
/// Whatever the last attempt gives reaches the caller.
///
/// The wrapper knows it talks to a cluster once a node answered a redirect or
/// "CLUSTERDOWN ...", or CLUSTER SLOTS (a listing, or a batch that met a
/// redirect, reads it). Until then a standalone server sees only the caller's
/// commands (a listing sends CLUSTER SLOTS once per connection), and a
/// connection failure fails the operation, and the next opens a fresh
/// connection to the same node. On a cluster, the configured node and every
/// node ever named by a redirect or by CLUSTER SLOTS, masters and replicas,
/// stay known for the whole run. (A wrapper that has seen no such sign knows
/// only the configured node: should that node die for good, there is nobody
/// to ask.) After a connection failure or a
/// "CLUSTERDOWN ..." reply the slot map is read again from the first known
/// node that answers CLUSTER SLOTS (nodes that failed last), and the next
/// attempt goes to the master the new map names for its key, which becomes
/// the current node. A command that was never sent (its node could not be
/// reached) is sent there; a read (GET, EXISTS, HGET, HGETALL, TTL, PTTL,
/// SCAN, CLUSTER SLOTS) that failed is sent there again at once. A write
/// (any other command, EVAL and EVALSHA included) that failed after it was
/// sent is never sent again: its failure reaches the caller, and the next
/// operation starts from a map read again. "CLUSTERDOWN ..." answering a
/// write reaches the caller as its error. The retry is bounded: a node that
/// failed (or answered "CLUSTERDOWN ...") is not sent the command again in
/// the same operation, a batch makes at most one round per known node, and
/// no new attempt starts once the time limit (RedisOptions::timeout) has
/// passed since the first failure, so a dead cluster fails an operation in a
/// few time limits at most.
///
/// pipeline_by_key() is the batched path. Until the wrapper knows it talks to
/// a cluster it pipelines on the current connection, as pipeline() does. The
/// first redirect in a batch (or a listing) shows a cluster: from then on the
/// wrapper keeps the map of slots to masters from CLUSTER SLOTS, read again
/// before a batch when stale, and sends each command to the master of its
/// key's slot, in pipelines of at most MAX_PIPELINE. Redirected commands are
/// sent once more to the node named, MOVED and ASK as above, pipelined per
/// node after the other replies are in. A node whose connection fails loses
/// only its own commands: the other nodes' pipelines still go out, and the
/// failed node's reads (and the commands never sent to it) go again, under
/// the rule above, to the masters of a map read again.
class RedisClusterWrapper {
 public:
  /// Most commands in one pipeline to one node.
  static constexpr std::size_t MAX_PIPELINE = 500;
  /// Most node connections kept open.
  static constexpr std::size_t MAX_NODE_CONNECTIONS = 16;

  explicit RedisClusterWrapper(RedisOptions opts);

  RedisReply get(std::string_view key);
  RedisReply set(std::string_view key, std::string_view value);
  RedisReply del(std::string_view key);
  RedisReply exists(std::string_view key);
  /// The keys matching `pattern`, each once, listed with SCAN a page of at
  /// most 1000 at a time (never KEYS, which holds the server for the whole
  /// keyspace). On a cluster every master of the cluster is scanned, each
  /// over a short-lived connection, and the keys are joined node by node into
  /// one array reply; a master lost on the way is replaced by the master of
  /// a slot map read again, under the retry rule of reads.
  RedisReply keys(std::string_view pattern);
  /// Hands the keys matching `pattern` to `visit` page by page as SCAN
  /// returns them, as keys() lists them but without holding them all: a key
  /// may come twice (SCAN's own rule, and a master scanned again after it was
  /// lost). `visit` may use this connection; it returns false to stop the
  /// listing. False when it stopped; failures throw as keys()'s do.
  using KeyPageVisit = std::function<bool(std::vector<std::string>& page)>;
  bool scan_keys(std::string_view pattern, const KeyPageVisit& visit);

  /// The hash, counter and expiry commands, from hget to expire: not used by
  /// the daemon; kept so that the family of typed commands is complete, and
  /// covered by the tests.
  RedisReply hget(std::string_view key, std::string_view field);
  RedisReply hgetall(std::string_view key);
  RedisReply hset(std::string_view key, std::string_view field, std::string_view value);
  RedisReply incr(std::string_view key);
  RedisReply incrby(std::string_view key, long long amount);
  RedisReply decr(std::string_view key);
  RedisReply decrby(std::string_view key, long long amount);
  RedisReply expire(std::string_view key, long long seconds);

  /// Any command, in argv form, under the redirect and retry rules. Its key,
  /// for finding the master that serves it, is argv[1] (argv[3] for EVAL and
  /// EVALSHA with keys); a command of no key goes to the current node.
  RedisReply execute(const std::vector<std::string>& argv);
  /// Sends every command to the current node, then reads every reply; error
  /// replies come back as replies of type error, and no redirect is followed.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);

  /// Commands whose key is argv[1], pipelined at most MAX_PIPELINE at a time
  /// per node (see the class comment for which node). `replies` gets one entry
  /// per command, in order; error replies are replies. When some command has
  /// no reply in the end (its connection failed and it could not, or might
  /// not, be sent again) RedisConnectionError is thrown; the entries of the
  /// commands whose reply was read are filled all the same.
  void pipeline_by_key(const std::vector<std::vector<std::string>>& commands,
                       std::vector<std::optional<RedisReply>>& replies);

  /// The node single commands go to now. Not used by the daemon; the tests
  /// watch redirects and failovers move the wrapper through it.
  const std::string& host() const { return current_.first; }
  int port() const { return current_.second; }

 private:
  bool scan_with(std::string_view pattern, const KeyPageVisit& visit);
  using Node = std::pair<std::string, int>;
  using Clock = std::chrono::steady_clock;
  /// Which master serves each slot, as CLUSTER SLOTS said.
  struct SlotMap {
    std::vector<Node> masters;        ///< each once, in slot-range order
    std::vector<std::int16_t> owner;  ///< per slot: index into masters, -1 for none
  };
  struct KnownNode {
    Node node;
    bool failed = false;  ///< its last connection failed; asked last for the map
  };
  /// What one operation has tried, to bound its retries.
  struct Attempts {
    std::vector<Node> failed;  ///< nodes whose connection failed in this operation
    std::vector<Node> down;    ///< nodes that answered "CLUSTERDOWN ..." in this operation
    std::optional<Clock::time_point> deadline;  ///< set at the first failure
    std::string error;                          ///< the last connection error
  };

  RedisConnection& node_connection(const Node& node);
  void lost(const Node& node);
  void learn(const Node& node);
  RedisReply send_to(const Node& node, const std::vector<std::string>& argv, bool asking,
                     bool& sent);
  void pipeline_to(const Node& node, const std::vector<std::vector<std::string>>& commands,
                   std::span<const std::size_t> which, std::vector<RedisReply>& got, bool& sent);
  bool adopt_slot_map(const RedisReply& reply, const std::string& replier);
  std::optional<Node> refresh_slot_map(Attempts& attempts);
  bool may_retry(Attempts& attempts);
  std::optional<Node> owner_of(const std::vector<std::string>& argv) const;
  std::optional<Node> retry_target(const std::vector<std::string>& argv, Attempts& attempts);
  void reroute(const std::vector<std::string>& argv);
  std::optional<bool> probe_cluster();
  bool send_batch(const std::vector<std::vector<std::string>>& commands,
                  const std::vector<std::size_t>& pending,
                  std::vector<std::optional<RedisReply>>& replies, std::vector<std::size_t>& again,
                  Attempts& attempts);
  void follow_batch_redirects(const Node& replier,
                              const std::vector<std::vector<std::string>>& commands,
                              std::span<const std::size_t> which,
                              std::vector<std::optional<RedisReply>>& replies,
                              std::vector<std::size_t>& again, Attempts& attempts);
  void pipeline_by_slot(const std::vector<std::vector<std::string>>& commands,
                        std::vector<std::size_t> pending,
                        std::vector<std::optional<RedisReply>>& replies);

  std::shared_ptr<const TlsClientContext> tls_context();

  RedisOptions opts_;                            ///< as configured; every connection's options
  std::shared_ptr<const TlsClientContext> tls_;  ///< built at the first TLS connection
  Node current_;                                 ///< where single commands go
  std::vector<KnownNode> known_;                 ///< the configured node first, then as learnt
  std::optional<bool> cluster_;                  ///< unknown until a node shows which
  std::optional<SlotMap> slots_;                 ///< set once CLUSTER SLOTS was read
  bool slots_stale_ = false;                     ///< a redirect or a failure since it was read
  bool reroute_ = false;  ///< a failure since: the next command reads the map first
  std::map<std::string, std::unique_ptr<RedisConnection>> nodes_;  ///< by "host:port"
};

}  // namespace talmer
