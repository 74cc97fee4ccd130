#include "redisc.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "errors.h"

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<int> parse_port(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535)
    return std::nullopt;
  return port;
}

std::string endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

// The node a "MOVED <slot> <host>:<port>" error names; nothing for any other
// error. "MOVED <slot> :<port>": the node did not know its own address; it is
// `replier`, the host of the node that answered.
std::optional<std::pair<std::string, int>> redirect_target(const std::string& error,
                                                           const std::string& replier) {
  auto words = split(error, ' ');
  if (words.size() != 3 || words[0] != "MOVED") return std::nullopt;
  auto address = split(words[2], ':');
  std::optional<int> port = address.size() == 2 ? parse_port(address[1]) : std::nullopt;
  if (!port) return std::nullopt;
  return std::make_pair(address[0].empty() ? replier : std::string(address[0]), *port);
}

constexpr int kSlots = 16384;

// CRC16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
constexpr std::array<std::uint16_t, 256> kCrc16Table = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}();

}  // namespace

int redis_key_slot(std::string_view key) {
  std::size_t open = key.find('{');
  if (open != std::string_view::npos) {
    std::size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  std::uint16_t crc = 0;
  for (unsigned char byte : key)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ byte) & 0xff]);
  return crc % kSlots;
}

void throw_reply_error(const std::string& text) {
  if (text.rfind("WRONGTYPE ", 0) == 0) throw RedisWrongTypeError(text);
  throw RedisReplyError(text);
}

RedisReply RedisReply::from(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Type::status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Type::string;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Type::error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Type::array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(from(r->element[i]));
      break;
    default:
      out.type = Type::nil;
  }
  return out;
}

RedisConnection::RedisConnection(const RedisOptions& opts) : host_(opts.host), port_(opts.port) {
  redisContext* c = opts.timeout.count() > 0
                        ? redisConnectWithTimeout(host_.c_str(), port_, to_timeval(opts.timeout))
                        : redisConnect(host_.c_str(), port_);
  if (!c)
    throw RedisConnectionError("Error connecting to " + endpoint(host_, port_) + ": out of memory");
  ctx_.reset(c);
  if (c->err)
    throw RedisConnectionError("Error connecting to " + endpoint(host_, port_) + ". " + c->errstr +
                               ".");
  if (opts.timeout.count() > 0 && redisSetTimeout(c, to_timeval(opts.timeout)) != REDIS_OK) fail();

  if (opts.password && !opts.password->empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (opts.username && !opts.username->empty()) auth.push_back(*opts.username);
    auth.push_back(*opts.password);
    RedisReply r = command(auth);
    if (r.is_error()) throw RedisReplyError(r.str);
  }
}

bool RedisConnection::idle_and_open() const {
  const redisContext* c = ctx_.get();
  if (c->err) return false;
  // Nothing may arrive on an idle connection: an end of file, an error, or
  // unasked-for bytes (a server's last words before it closed) all mean the
  // server is done with it.
  char byte;
  ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void RedisConnection::fail() const {
  const redisContext* c = ctx_.get();
  std::string what = c->errstr;
  if (c->err == REDIS_ERR_IO &&
      (what == std::strerror(EAGAIN) || what == std::strerror(EWOULDBLOCK)))
    what = "Timeout reading from socket";
  if (c->err == REDIS_ERR_EOF) what = "Connection closed by server";
  throw RedisConnectionError("Error while talking to " + endpoint(host_, port_) + ": " + what);
}

void RedisConnection::append(const std::vector<std::string>& argv) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()) !=
      REDIS_OK)
    fail();
}

RedisReply RedisConnection::read() {
  void* raw = nullptr;
  if (redisGetReply(ctx_.get(), &raw) != REDIS_OK || !raw) fail();
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                     freeReplyObject);
  return RedisReply::from(reply.get());
}

RedisReply RedisConnection::command(const std::vector<std::string>& argv) {
  append(argv);
  return read();
}

std::vector<RedisReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  for (const auto& argv : commands) append(argv);
  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) replies.push_back(read());
  return replies;
}

std::vector<RedisReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands, std::span<const std::size_t> which) {
  for (std::size_t i : which) append(commands[i]);
  std::vector<RedisReply> replies;
  replies.reserve(which.size());
  for (std::size_t i = 0; i < which.size(); ++i) replies.push_back(read());
  return replies;
}

RedisClusterWrapper::RedisClusterWrapper(RedisOptions opts) : opts_(std::move(opts)) {}

RedisConnection& RedisClusterWrapper::connection() {
  // A server that restarted, or closed an idle client, has left a connection
  // that would fail the next command after it went out; open a fresh one
  // before sending instead.
  if (conn_ && !conn_->idle_and_open()) conn_.reset();
  if (!conn_) {
    cluster_.reset();
    conn_ = std::make_unique<RedisConnection>(opts_);
  }
  return *conn_;
}

// One command on the current connection; a connection failure drops the
// connection so that the next operation opens a fresh one.
RedisReply RedisClusterWrapper::send(const std::vector<std::string>& argv) {
  try {
    return connection().command(argv);
  } catch (const RedisConnectionError&) {
    conn_.reset();
    throw;
  }
}

void RedisClusterWrapper::follow_redirect(const std::pair<std::string, int>& node) {
  RedisOptions next;
  next.host = node.first;
  next.port = node.second;
  next.timeout = opts_.timeout;
  opts_ = std::move(next);
  conn_.reset();
  cluster_.reset();
}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& argv) {
  RedisReply reply = send(argv);
  if (!reply.is_error()) return reply;
  auto target = redirect_target(reply.str, opts_.host);
  if (!target) throw_reply_error(reply.str);
  follow_redirect(*target);
  reply = send(argv);
  if (reply.is_error()) throw_reply_error(reply.str);
  return reply;
}

std::vector<RedisReply> RedisClusterWrapper::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  try {
    return connection().pipeline(commands);
  } catch (const RedisConnectionError&) {
    conn_.reset();
    throw;
  }
}

// Reads CLUSTER SLOTS on the current connection, which also tells whether
// its node is a cluster node. Keeps the map, and closes the connections to
// nodes that no longer serve a slot; false, and no map, when not a cluster.
bool RedisClusterWrapper::read_slot_map() {
  RedisReply reply = send({"CLUSTER", "SLOTS"});
  cluster_ = reply.type == RedisReply::Type::array;
  slots_stale_ = false;
  if (!*cluster_) {
    slots_.reset();
    nodes_.clear();
    return false;
  }
  SlotMap map;
  map.owner.assign(kSlots, -1);
  for (const auto& range : reply.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const auto& master = range.elements[2];
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = opts_.host;
    auto node = std::make_pair(host, static_cast<int>(master.elements[1].integer));
    auto found = std::find(map.masters.begin(), map.masters.end(), node);
    auto index = static_cast<std::int16_t>(found - map.masters.begin());
    if (found == map.masters.end()) map.masters.push_back(std::move(node));
    long long first = std::max(0LL, range.elements[0].integer);
    long long last = std::min<long long>(kSlots - 1, range.elements[1].integer);
    for (long long slot = first; slot <= last; ++slot) map.owner[slot] = index;
  }
  std::erase_if(nodes_, [&map](const auto& node) {
    return std::none_of(map.masters.begin(), map.masters.end(), [&node](const auto& m) {
      return endpoint(m.first, m.second) == node.first;
    });
  });
  slots_ = std::move(map);
  return true;
}

// The masters named by CLUSTER SLOTS, each once, in the order of the slot
// ranges; empty when the current node is not a cluster node.
std::vector<std::pair<std::string, int>> RedisClusterWrapper::cluster_masters() {
  if (cluster_ && !*cluster_) return {};
  if (!read_slot_map()) return {};
  return slots_->masters;
}

// The options of the current connection, for another node.
RedisOptions RedisClusterWrapper::node_options(const std::string& host, int port) const {
  RedisOptions node = opts_;
  node.host = host;
  node.port = port;
  return node;
}

// The current connection for the current node; a kept one for any other,
// checked like the current one and opened when missing.
RedisConnection& RedisClusterWrapper::node_connection(const std::string& host, int port) {
  if (host == opts_.host && port == opts_.port) return connection();
  std::string name = endpoint(host, port);
  auto it = nodes_.find(name);
  if (it != nodes_.end() && !it->second->idle_and_open()) {
    nodes_.erase(it);
    it = nodes_.end();
  }
  if (it == nodes_.end()) {
    auto conn = std::make_unique<RedisConnection>(node_options(host, port));
    if (nodes_.size() >= kMaxNodeConnections) nodes_.erase(nodes_.begin());
    it = nodes_.emplace(name, std::move(conn)).first;
  }
  return *it->second;
}

// commands[i] for each i of `which`, pipelined to one node. A connection
// failure drops that connection and marks the slot map stale: a master that
// went away may have handed its slots to another.
std::vector<RedisReply> RedisClusterWrapper::pipeline_to(
    const std::string& host, int port, const std::vector<std::vector<std::string>>& commands,
    std::span<const std::size_t> which) {
  try {
    return node_connection(host, port).pipeline(commands, which);
  } catch (const RedisConnectionError&) {
    if (host == opts_.host && port == opts_.port)
      conn_.reset();
    else
      nodes_.erase(endpoint(host, port));
    slots_stale_ = true;
    throw;
  }
}

// The reply of `argv` sent once more, on its own, to the node that a "MOVED"
// `error` from `replier` names; nothing when the error is no redirect.
std::optional<RedisReply> RedisClusterWrapper::redirected(const std::string& replier,
                                                          const std::string& error,
                                                          const std::vector<std::string>& argv) {
  auto target = redirect_target(error, replier);
  if (!target) return std::nullopt;
  slots_stale_ = true;
  const std::size_t only = 0;
  return pipeline_to(target->first, target->second, {argv}, {&only, 1}).front();
}

// Each pending command to the master of its key's slot (a slot no master
// serves: the current node), a pipeline of at most kMaxPipeline at a time.
void RedisClusterWrapper::pipeline_to_masters(const std::vector<std::vector<std::string>>& commands,
                                              const std::vector<std::size_t>& pending,
                                              std::vector<std::optional<RedisReply>>& replies) {
  std::vector<std::pair<std::string, int>> nodes = slots_->masters;
  nodes.emplace_back(opts_.host, opts_.port);
  std::vector<std::vector<std::size_t>> groups(nodes.size());
  for (std::size_t i : pending) {
    int owner = commands[i].size() > 1 ? slots_->owner[redis_key_slot(commands[i][1])] : -1;
    groups[owner < 0 ? nodes.size() - 1 : static_cast<std::size_t>(owner)].push_back(i);
  }
  for (std::size_t g = 0; g < nodes.size(); ++g) {
    const auto& [host, port] = nodes[g];
    std::span<const std::size_t> group(groups[g]);
    for (std::size_t start = 0; start < group.size(); start += kMaxPipeline) {
      auto which = group.subspan(start, std::min(kMaxPipeline, group.size() - start));
      std::vector<RedisReply> got = pipeline_to(host, port, commands, which);
      for (std::size_t k = 0; k < which.size(); ++k) replies[which[k]] = std::move(got[k]);
      // Redirected (the slot has moved): each once more on its own, after
      // every other reply of the pipeline is in.
      for (std::size_t i : which) {
        if (!replies[i]->is_error() || !redirect_target(replies[i]->str, host)) continue;
        std::string error = std::move(replies[i]->str);
        replies[i].reset();  // unknown until the second attempt answers
        replies[i] = redirected(host, error, commands[i]);
      }
    }
  }
}

void RedisClusterWrapper::pipeline_by_key(const std::vector<std::vector<std::string>>& commands,
                                          std::vector<std::optional<RedisReply>>& replies) {
  replies.assign(commands.size(), std::nullopt);
  std::vector<std::size_t> pending;
  if (slots_ && (!slots_stale_ || read_slot_map())) {
    pending.resize(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) pending[i] = i;
    pipeline_to_masters(commands, pending, replies);
    return;
  }
  // No cluster seen: the current connection, as on a standalone server,
  // until a node redirects a command.
  for (std::size_t start = 0; start < commands.size(); start += kMaxPipeline) {
    std::size_t end = std::min(commands.size(), start + kMaxPipeline);
    pending.resize(end - start);
    for (std::size_t i = start; i < end; ++i) pending[i - start] = i;
    const std::string host = opts_.host;
    std::vector<RedisReply> got = pipeline_to(host, opts_.port, commands, pending);
    std::vector<std::size_t> moved;
    for (std::size_t i = start; i < end; ++i) {
      if (got[i - start].is_error() && redirect_target(got[i - start].str, host))
        moved.push_back(i);
      else
        replies[i] = std::move(got[i - start]);
    }
    if (moved.empty()) continue;
    if (read_slot_map()) {
      for (std::size_t i = end; i < commands.size(); ++i) moved.push_back(i);
      pipeline_to_masters(commands, moved, replies);
      return;
    }
    for (std::size_t i : moved) {
      auto again = redirected(host, got[i - start].str, commands[i]);
      replies[i] = again ? std::move(*again) : std::move(got[i - start]);
    }
  }
}

namespace {

// Every key matching `pattern`, a SCAN page of at most kScanCount keys at a
// time, so that no single command holds the server for the whole keyspace.
// SCAN may return a key more than once; each is kept once, in first-seen order.
constexpr const char* kScanCount = "1000";

template <class Send>
void scan_all(const Send& send, std::string_view pattern, std::vector<RedisReply>& out,
              std::unordered_set<std::string>& seen) {
  std::string cursor = "0";
  do {
    RedisReply page = send({"SCAN", cursor, "MATCH", std::string(pattern), "COUNT", kScanCount});
    if (page.is_error()) throw_reply_error(page.str);
    if (page.type != RedisReply::Type::array || page.elements.size() != 2 ||
        page.elements[1].type != RedisReply::Type::array)
      throw RedisReplyError("unexpected SCAN reply");
    cursor = page.elements[0].str;
    for (auto& key : page.elements[1].elements) {
      if (seen.insert(key.str).second) out.push_back(std::move(key));
    }
  } while (cursor != "0");
}

}  // namespace

RedisReply RedisClusterWrapper::keys(std::string_view pattern) {
  RedisReply all;
  all.type = RedisReply::Type::array;
  std::unordered_set<std::string> seen;
  auto masters = cluster_masters();
  if (masters.empty()) {
    scan_all([this](const std::vector<std::string>& argv) { return send(argv); }, pattern,
             all.elements, seen);
    return all;
  }
  for (const auto& [host, port] : masters) {
    RedisConnection conn(node_options(host, port));
    scan_all([&conn](const std::vector<std::string>& argv) { return conn.command(argv); }, pattern,
             all.elements, seen);
  }
  return all;
}

RedisReply RedisClusterWrapper::get(std::string_view key) {
  return execute({"GET", std::string(key)});
}
RedisReply RedisClusterWrapper::set(std::string_view key, std::string_view value) {
  return execute({"SET", std::string(key), std::string(value)});
}
RedisReply RedisClusterWrapper::del(std::string_view key) {
  return execute({"DEL", std::string(key)});
}
RedisReply RedisClusterWrapper::hget(std::string_view key, std::string_view field) {
  return execute({"HGET", std::string(key), std::string(field)});
}
RedisReply RedisClusterWrapper::hgetall(std::string_view key) {
  return execute({"HGETALL", std::string(key)});
}
RedisReply RedisClusterWrapper::hset(std::string_view key, std::string_view field,
                                     std::string_view value) {
  return execute({"HSET", std::string(key), std::string(field), std::string(value)});
}
RedisReply RedisClusterWrapper::incr(std::string_view key) {
  return execute({"INCR", std::string(key)});
}
RedisReply RedisClusterWrapper::incrby(std::string_view key, long long amount) {
  return execute({"INCRBY", std::string(key), std::to_string(amount)});
}
RedisReply RedisClusterWrapper::decr(std::string_view key) {
  return execute({"DECR", std::string(key)});
}
RedisReply RedisClusterWrapper::decrby(std::string_view key, long long amount) {
  return execute({"DECRBY", std::string(key), std::to_string(amount)});
}
RedisReply RedisClusterWrapper::exists(std::string_view key) {
  return execute({"EXISTS", std::string(key)});
}
RedisReply RedisClusterWrapper::expire(std::string_view key, long long seconds) {
  return execute({"EXPIRE", std::string(key), std::to_string(seconds)});
}
