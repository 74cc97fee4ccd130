/*
 * Runs real redis-server child processes for tests and inspects them over short-lived hiredis
 * connections. A server's constructor chooses a port, builds a command line and polls until a
 * reply proves that its own child is up; from then on a positive pid_ marks it as running. The
 * cluster owns a set of such servers, has redis-cli join them, and finds masters, replicas and
 * slot owners by asking running nodes and matching the ports in the replies to its own objects.
 * Roles are not cached, so a lookup after a failover sees the new layout.
 */
#include "support/redis_server.h"

#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// unique_ptr skips the deleter for a null pointer, so a failed connection or command needs no
// special case.
struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Declared ahead of its body because connect() sends AUTH and SELECT through it.
ReplyPtr run(redisContext* c, const std::vector<std::string>& argv);

// The fixture's own connection to a server: its Unix socket, authenticated
// when the server wants a password.
ContextPtr connect(const RedisServer& server, std::chrono::milliseconds limit) {
  // Milliseconds split into seconds and microseconds: 200 ms gives 0 s and 200000 us, 2000 ms
  // gives 2 s and 0 us.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ContextPtr c(redisConnectUnixWithTimeout(server.socket_path().c_str(), tv));
  // hiredis reports a failed connect as a null context or as one with err set; the second kind is
  // still freed by ContextPtr.
  if (!c || c->err) return nullptr;
  // The timeout above covers connecting only; this one bounds each later read and write, so a hung
  // server yields a null reply instead of blocking the test.
  redisSetTimeout(c.get(), tv);
  if (!server.password().empty()) {
    auto r = run(c.get(), {"AUTH", server.password()});
    if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  }
  // A new connection starts on db 0. SELECT comes after AUTH because a server with a password
  // refuses it before.
  if (server.db() != 0) {
    auto r = run(c.get(), {"SELECT", std::to_string(server.db())});
    if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  }
  return c;
}

// Passes lengths along with the pointers, so arguments may hold spaces or NUL bytes. A null result
// means an I/O error or timeout, described in c->errstr; an error sent by Redis is an ordinary
// reply of type REDIS_REPLY_ERROR.
ReplyPtr run(redisContext* c, const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data())));
}

// Appends to `out` and calls itself for arrays, which flattens them: [1, [a, b]] becomes
// "1\na\nb". A nil inside an array leaves an empty line, so later elements keep their line number.
void reply_text(const redisReply* r, std::string& out) {
  switch (r->type) {
    case REDIS_REPLY_NIL:
      break;
    case REDIS_REPLY_INTEGER:
      out += std::to_string(r->integer);
      break;
    case REDIS_REPLY_ARRAY:
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += '\n';
        reply_text(r->element[i], out);
      }
      break;
    default:
      out.append(r->str, r->len);
  }
}

}  // namespace

// pick_port_ must remember the caller's choice before the loop overwrites opts_.port. It reads
// opts_, which is declared first and so is already initialised.
RedisServer::RedisServer(Options opts) : opts_(std::move(opts)), pick_port_(opts_.port == 0) {
  char tmpl[] = "/tmp/talmerd-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // A port found free can be taken by another process before the server binds it, so a picked port
  // gets up to three attempts, with a new port each time. A port given by the caller gets one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A cluster node also listens on its bus port, 10000 above its own.
    if (pick_port_)
      opts_.port = opts_.cluster ? free_port_pair(opts_.host, 10000) : free_port(opts_.host);
    if (spawn_and_wait()) return;
    if (!pick_port_) break;
  }
  // The destructor does not run when the constructor throws, so the folder is removed here.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error("redis-server did not start on " + opts_.host + ":" +
                           std::to_string(opts_.port));
}

// The server has to end before its folder goes, as it may still use the files there.
RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Clearing pid_ makes a second call a no-op and keeps later signals away from a process id that
// the system may have given to another process.
void RedisServer::stop() {
  if (pid_ <= 0) return;
  stop_server(pid_, 5s);
  pid_ = -1;
}

// Inside this method a plain kill would name the method itself, hence the :: on the system call.
void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, 10s);
  pid_ = -1;
}

// Keeps opts_.port even when it was picked, so clients and other cluster nodes find the server at
// its old address. After a failure pid_ is -1 and the folder remains, so another start() can be
// tried.
void RedisServer::start() {
  if (pid_ > 0) return;
  if (!spawn_and_wait())
    throw std::runtime_error("redis-server did not start again on " + opts_.host + ":" +
                             std::to_string(opts_.port));
}

// On true, pid_ is a live child that has answered; on false, the child has been reaped and pid_ is
// -1.
bool RedisServer::spawn_and_wait() {
  // The server must stay in the foreground: a daemon forks away, and pid_ would then name a
  // process that has already exited.
  std::vector<std::string> argv = {"redis-server",
                                   "--bind",
                                   opts_.host,
                                   "--port",
                                   std::to_string(opts_.port),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--protected-mode",
                                   "no",
                                   "--daemonize",
                                   "no"};
  argv.insert(argv.end(), {"--unixsocket", socket_path(), "--unixsocketperm", "700"});
  if (opts_.cluster) {
    // The relative file name lands in the server's own folder, so a node that is stopped and
    // started again finds its cluster identity there.
    for (const char* a : {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"})
      argv.emplace_back(a);
  }
  if (!opts_.password.empty()) {
    argv.insert(argv.end(), {"--requirepass", opts_.password});
    // A replica needs the password to log in to its master, and a failover can turn a master into
    // a replica, so each node gets it.
    if (opts_.cluster) argv.insert(argv.end(), {"--masterauth", opts_.password});
  }
  if (!opts_.tls_dir.empty()) {
    const std::string& d = opts_.tls_dir;
    // Index 4 is the value after "--port", so the first five entries of argv must keep their
    // places.
    argv[4] = "0";  // no plain TCP port
    argv.insert(argv.end(), {"--tls-port", std::to_string(opts_.port), "--tls-cert-file",
                             d + "/" + opts_.tls_cert + ".pem", "--tls-key-file",
                             d + "/" + opts_.tls_cert + ".key", "--tls-ca-cert-file", d + "/ca.pem",
                             "--tls-auth-clients", "optional"});
  }
  // Last, because a later single-valued setting replaces an earlier one on the redis-server
  // command line.
  argv.insert(argv.end(), opts_.extra_args.begin(), opts_.extra_args.end());
  pid_ = spawn_server(argv, dir_ + "/redis.log");

  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    int status = 0;
    // The child ended early, for example because its port was taken. waitpid has already reaped
    // it, so there is nothing left to stop.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The socket is in our own folder, and the server listens on it once
    // it has bound its port (or exits when it cannot).
    if (auto c = connect(*this, 200ms)) {
      auto r = run(c.get(), {"INFO", "server"});
      // The process id ties the answer to this child. The "\r" ends the number: without it, 123
      // would also match a server whose id is 1234.
      if (r && r->type == REDIS_REPLY_STRING &&
          std::string(r->str, r->len).find("process_id:" + std::to_string(pid_) + "\r") !=
              std::string::npos)
        return true;
      // A server that wants a password not given here still proves it is up.
      if (r && r->type == REDIS_REPLY_ERROR && std::string(r->str, r->len).find("NOAUTH") == 0)
        return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Still running but not answering in time: it is stopped before returning, so that a new attempt
  // does not share the folder with it.
  stop_server(pid_, 5s);
  pid_ = -1;
  return false;
}

// Uses a new connection for each call, so connection state such as MULTI does not carry over to
// the next. An error reply from Redis is returned as text, not thrown, so a caller that cares must
// check it.
std::string RedisServer::command(const std::vector<std::string>& argv) const {
  auto c = connect(*this, 2000ms);
  if (!c)
    throw std::runtime_error("cannot connect to redis-server on " + opts_.host + ":" +
                             std::to_string(opts_.port));
  auto r = run(c.get(), argv);
  if (!r) throw std::runtime_error(std::string("redis command failed: ") + c->errstr);
  std::string out;
  reply_text(r.get(), out);
  return out;
}

RedisCluster::RedisCluster(Options opts) {
  // Three masters plus their replicas: with replicas = 1 this starts 3 * 2 = 6 nodes, which do not
  // know each other until redis-cli joins them. If a later step throws, nodes_ is still destroyed
  // and its servers stop.
  for (int i = 0; i < 3 * (1 + opts.replicas); ++i) {
    RedisServer::Options o;
    o.cluster = true;
    o.extra_args = {"--cluster-node-timeout", std::to_string(opts.node_timeout_ms)};
    o.password = opts.password;
    nodes_.push_back(std::make_unique<RedisServer>(o));
  }
  std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
  for (const auto& n : nodes_) argv.push_back(n->host() + ":" + std::to_string(n->port()));
  if (!opts.password.empty()) argv.insert(argv.end(), {"-a", opts.password, "--no-auth-warning"});
  // The child's standard input is /dev/null, so the confirmation prompt has to be answered by
  // --cluster-yes.
  argv.insert(argv.end(), {"--cluster-replicas", std::to_string(opts.replicas), "--cluster-yes"});
  pid_t pid = spawn_server(argv, nodes_[0]->dir() + "/cluster-create.log");
  int status = 0;
  if (!wait_for_exit(pid, 30s, &status)) {
    stop_server(pid, 5s);
    throw std::runtime_error("redis-cli --cluster create did not finish");
  }
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("redis-cli --cluster create failed");
  wait_until_ok();
  // Every replica has its master's data, so that a failover loses nothing.
  auto deadline = Clock::now() + 30s;
  for (auto* master : masters()) {
    for (int held = 0; held < opts.replicas;) {
      // WAIT blocks for at most 100 ms and answers with a number of replicas; the loop asks again
      // until that reaches opts.replicas. With no replicas the body does not run.
      held = std::stoi(master->command({"WAIT", std::to_string(opts.replicas), "100"}));
      if (Clock::now() >= deadline)
        throw std::runtime_error("the replicas of the Redis cluster did not catch up");
    }
  }
}

namespace {

// The slot map of a CLUSTER SLOTS reply: per range, "first-last:master port".
std::vector<std::string> slot_map_of(const redisReply* slots) {
  // A range of slots 0 to 5460 whose master listens on 7000 becomes "0-5460:7000". Replicas in the
  // entry are ignored.
  std::vector<std::string> ranges;
  for (size_t i = 0; i < slots->elements; ++i) {
    const redisReply* range = slots->element[i];
    if (range->elements < 3 || range->element[2]->elements < 2) continue;
    ranges.push_back(std::to_string(range->element[0]->integer) + "-" +
                     std::to_string(range->element[1]->integer) + ":" +
                     std::to_string(range->element[2]->element[1]->integer));
  }
  // Nodes may list the ranges in different orders. The sort is by text, not by slot number, which
  // is enough for comparing two maps.
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Null covers a failed connection, a failed command and an error reply alike: wait_until_ok()
// tries again on it, masters() throws.
ReplyPtr cluster_slots(const RedisServer& node) {
  auto c = connect(node, 2000ms);
  if (!c) return nullptr;
  auto r = run(c.get(), {"CLUSTER", "SLOTS"});
  if (!r || r->type != REDIS_REPLY_ARRAY) return nullptr;
  return r;
}

}  // namespace

void RedisCluster::wait_until_ok() {
  auto deadline = Clock::now() + 30s;
  while (true) {
    bool ok = true;
    std::optional<std::vector<std::string>> agreed;
    for (const auto& n : nodes_) {
      // Stopped nodes have no say, and after the first failed check the rest of this pass is
      // skipped.
      if (!ok || !n->running()) continue;
      ok = n->command({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
      auto slots = ok ? cluster_slots(*n) : nullptr;
      ok = slots != nullptr;
      if (!ok) continue;
      auto map = slot_map_of(slots.get());
      // Comparing with the previous node is enough: the pass goes on only while the maps are
      // equal, so they all equal the first.
      ok = !agreed || *agreed == map;
      agreed = map;
      // Nodes can agree on a map that still names a dead master, so each port in it must belong to
      // a running server.
      for (const auto& range : map) {
        int port = std::stoi(range.substr(range.find(':') + 1));
        ok = ok && std::any_of(nodes_.begin(), nodes_.end(),
                               [port](const auto& m) { return m->running() && m->port() == port; });
      }
    }
    if (ok) return;
    if (Clock::now() >= deadline)
      throw std::runtime_error("the Redis cluster did not reach cluster_state:ok");
    std::this_thread::sleep_for(50ms);
  }
}

// TAKEOVER needs no vote from the other masters. "OK" only says that the command was accepted, so
// the role is polled, and then the cluster until the other nodes have learned of the new master.
void RedisCluster::take_over(RedisServer* replica) {
  std::string answer = replica->command({"CLUSTER", "FAILOVER", "TAKEOVER"});
  if (answer != "OK") throw std::runtime_error("CLUSTER FAILOVER TAKEOVER: " + answer);
  auto deadline = Clock::now() + 30s;
  while (replica->command({"ROLE"}).rfind("master", 0) != 0) {
    if (Clock::now() >= deadline) throw std::runtime_error("the replica did not take over");
    std::this_thread::sleep_for(20ms);
  }
  wait_until_ok();
}

RedisCluster::~RedisCluster() = default;

// The cluster keeps ownership; the pointers stay valid for its whole life, through stops and
// restarts of a node.
std::vector<RedisServer*> RedisCluster::nodes() {
  std::vector<RedisServer*> out;
  for (auto& n : nodes_) out.push_back(n.get());
  return out;
}

RedisServer* RedisCluster::any_running() {
  for (auto& n : nodes_)
    if (n->running()) return n.get();
  throw std::runtime_error("no node of the cluster is running");
}

std::vector<RedisServer*> RedisCluster::masters() {
  auto slots = cluster_slots(*any_running());
  if (!slots) throw std::runtime_error("CLUSTER SLOTS failed");
  std::vector<RedisServer*> out;
  for (size_t i = 0; i < slots->elements; ++i) {
    const redisReply* range = slots->element[i];
    if (range->elements < 3) continue;
    long long port = range->element[2]->element[1]->integer;
    // The port alone identifies a node, as they all share one host. A master with several ranges
    // is added once, and one that is not running is left out.
    for (auto& n : nodes_)
      if (n->running() && n->port() == port &&
          std::find(out.begin(), out.end(), n.get()) == out.end())
        out.push_back(n.get());
  }
  return out;
}

RedisServer* RedisCluster::replica_of(const RedisServer* master) {
  // ROLE of a replica: "slave", the master's host and port, link state, offset.
  for (auto& n : nodes_) {
    if (!n->running() || n.get() == master) continue;
    std::string role = n->command({"ROLE"});
    if (role.rfind("slave\n", 0) != 0) continue;
    std::size_t port_at = role.find('\n', role.find('\n') + 1) + 1;
    if (role.substr(port_at, role.find('\n', port_at) - port_at) == std::to_string(master->port()))
      return n.get();
  }
  return nullptr;
}

void RedisCluster::wait_until_replicated(RedisServer* master) {
  RedisServer* replica = replica_of(master);
  if (!replica) throw std::runtime_error("the master has no replica");
  // ROLE's offset: the 2nd line of a master's ("master", offset, ...), the
  // 5th of a replica's ("slave", host, port, state, offset).
  auto offset = [](const std::string& role, int line) {
    std::size_t at = 0;
    for (int i = 0; i < line; ++i) at = role.find('\n', at) + 1;
    return std::stoll(role.substr(at, role.find('\n', at) - at));
  };
  // Read once, so the target stays fixed and the wait can end even if the master goes on taking
  // writes.
  const long long wanted = offset(master->command({"ROLE"}), 1);
  const auto deadline = Clock::now() + 10s;
  while (offset(replica->command({"ROLE"}), 4) < wanted) {
    if (Clock::now() >= deadline) throw std::runtime_error("the replica did not catch up");
    std::this_thread::sleep_for(10ms);
  }
}

RedisServer* RedisCluster::owner_of(const std::string& key) {
  RedisServer* node = any_running();
  auto c = connect(*node, 2000ms);
  if (!c) throw std::runtime_error("cannot connect to the cluster");
  // The server computes the slot, so a hash tag in braces counts just as it does for a client.
  auto slot_reply = run(c.get(), {"CLUSTER", "KEYSLOT", key});
  if (!slot_reply || slot_reply->type != REDIS_REPLY_INTEGER)
    throw std::runtime_error("CLUSTER KEYSLOT failed");
  long long slot = slot_reply->integer;
  auto slots = run(c.get(), {"CLUSTER", "SLOTS"});
  if (!slots || slots->type != REDIS_REPLY_ARRAY) throw std::runtime_error("CLUSTER SLOTS failed");
  for (size_t i = 0; i < slots->elements; ++i) {
    const redisReply* range = slots->element[i];
    if (range->elements < 3) continue;
    // Both ends of a range are inclusive.
    if (slot < range->element[0]->integer || slot > range->element[1]->integer) continue;
    const redisReply* master = range->element[2];
    std::string host(master->element[0]->str, master->element[0]->len);
    long long port = master->element[1]->integer;
    // Unlike masters(), this does not ask whether the node is running, so a stopped one is
    // returned while the cluster still names it as master.
    for (auto& n : nodes_)
      if (n->port() == port && n->host() == host) return n.get();
  }
  throw std::runtime_error("no node serves the slot of " + key);
}

// Tries stem0 to stem999, asking the cluster about each. `node` must be a master with slots. A
// stem with a hash tag, such as "{a}", gives every candidate the same slot, so the number cannot
// help.
std::string RedisCluster::key_on(const RedisServer* node, const std::string& stem) {
  for (int i = 0; i < 1000; ++i) {
    std::string key = stem + std::to_string(i);
    if (owner_of(key) == node) return key;
  }
  throw std::runtime_error("no key found for the node");
}

void RedisCluster::flushall() {
  // Replicas refuse writes from clients and get the deletion from their master by replication.
  for (auto* n : masters()) n->command({"FLUSHALL"});
}

}  // namespace talmer
