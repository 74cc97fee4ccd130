#include "redisc.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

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

}  // namespace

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

void RedisClusterWrapper::follow_redirect(const std::string& error) {
  auto words = split(error, ' ');
  auto address = split(words[2], ':');
  std::optional<int> port = address.size() == 2 ? parse_port(address[1]) : std::nullopt;
  if (!port) throw_reply_error(error);
  RedisOptions next;
  // "MOVED <slot> :<port>": the node did not know its own address; it is the
  // host the current connection reached.
  next.host = address[0].empty() ? opts_.host : std::string(address[0]);
  next.port = *port;
  next.timeout = opts_.timeout;
  opts_ = std::move(next);
  conn_.reset();
  cluster_.reset();
}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& argv) {
  RedisReply reply = send(argv);
  if (!reply.is_error()) return reply;
  auto words = split(reply.str, ' ');
  if (words.size() != 3 || words[0] != "MOVED") throw_reply_error(reply.str);
  follow_redirect(reply.str);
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

// The masters named by CLUSTER SLOTS, each once, in the order of the slot
// ranges; empty when the current node is not a cluster node.
std::vector<std::pair<std::string, int>> RedisClusterWrapper::cluster_masters() {
  std::vector<std::pair<std::string, int>> masters;
  if (cluster_ && !*cluster_) return masters;
  RedisReply slots = send({"CLUSTER", "SLOTS"});
  cluster_ = slots.type == RedisReply::Type::array;
  if (!*cluster_) return masters;
  for (const auto& range : slots.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const auto& master = range.elements[2];
    std::string host = master.elements[0].str;
    if (host.empty() || host == "?") host = opts_.host;
    auto node = std::make_pair(host, static_cast<int>(master.elements[1].integer));
    bool seen = false;
    for (const auto& m : masters) seen = seen || m == node;
    if (!seen) masters.push_back(std::move(node));
  }
  return masters;
}

RedisReply RedisClusterWrapper::keys(std::string_view pattern) {
  std::vector<std::string> argv = {"KEYS", std::string(pattern)};
  auto masters = cluster_masters();
  if (masters.empty()) return execute(argv);
  RedisReply all;
  all.type = RedisReply::Type::array;
  for (const auto& [host, port] : masters) {
    RedisOptions node = opts_;
    node.host = host;
    node.port = port;
    RedisReply part = RedisConnection(node).command(argv);
    if (part.is_error()) throw_reply_error(part.str);
    for (auto& k : part.elements) all.elements.push_back(std::move(k));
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
