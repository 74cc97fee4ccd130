#include "store/redisc.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_set>

#include "base/errors.h"

namespace talmer {

namespace {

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

// The node a "<kind> <slot> <host>:<port>" error names, kind "MOVED" or
// "ASK"; nothing for any other error. "<kind> <slot> :<port>": the node did
// not know its own address; it is `replier`, the host of the node that
// answered.
std::optional<std::pair<std::string, int>> redirect_target(const std::string& error,
                                                           const std::string& replier,
                                                           std::string_view kind) {
  auto words = split(error, ' ');
  if (words.size() != 3 || words[0] != kind) return std::nullopt;
  auto address = split(words[2], ':');
  std::optional<int> port = address.size() == 2 ? parse_port(address[1]) : std::nullopt;
  if (!port) return std::nullopt;
  return std::make_pair(address[0].empty() ? replier : std::string(address[0]), *port);
}

bool is_redirect(const std::string& error, const std::string& replier) {
  return redirect_target(error, replier, "MOVED") || redirect_target(error, replier, "ASK");
}

// "CLUSTERDOWN ...": the node serves no command of that slot now.
bool is_clusterdown(const std::string& error) {
  return error.rfind("CLUSTERDOWN", 0) == 0 && (error.size() == 11 || error[11] == ' ');
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Commands that change nothing on the server, and so may be sent again after
// a connection failure left it unknown whether they were carried out.
bool is_read(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  for (const char* read : {"GET", "EXISTS", "HGET", "HGETALL", "TTL", "PTTL", "SCAN"})
    if (same_word(argv[0], read)) return true;
  return argv.size() == 2 && same_word(argv[0], "CLUSTER") && same_word(argv[1], "SLOTS");
}

// Where the key of a command is in its argv: argv[1], but for scripts (the
// first of their keys) and for the commands that name no key.
std::optional<std::size_t> key_index(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  if (same_word(argv[0], "EVAL") || same_word(argv[0], "EVALSHA")) {
    if (argv.size() < 4 || argv[2].empty() || argv[2] == "0") return std::nullopt;
    return 3;
  }
  for (const char* keyless :
       {"ASKING", "AUTH", "CLIENT", "CLUSTER", "COMMAND", "CONFIG", "DBSIZE", "ECHO", "FLUSHALL",
        "FLUSHDB", "FUNCTION", "HELLO", "INFO", "KEYS", "PING", "SCAN", "SCRIPT", "SELECT", "WAIT"})
    if (same_word(argv[0], keyless)) return std::nullopt;
  return 1;
}

template <class T>
bool contains(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

constexpr int SLOT_COUNT = 16384;

// CRC16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
constexpr std::array<std::uint16_t, 256> CRC16_TABLE = [] {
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
    crc = static_cast<std::uint16_t>((crc << 8) ^ CRC16_TABLE[((crc >> 8) ^ byte) & 0xff]);
  return crc % SLOT_COUNT;
}

void throw_reply_error(const std::string& text) {
  if (text.rfind("WRONGTYPE ", 0) == 0) throw RedisWrongTypeError(text);
  if (text.rfind("NOAUTH ", 0) == 0 || text.rfind("WRONGPASS ", 0) == 0) throw RedisAuthError(text);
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

RedisConnection::RedisConnection(const RedisOptions& opts,
                                 std::shared_ptr<const TlsClientContext> tls)
    : host_(opts.host), port_(opts.port), reader_(redisReaderCreate()) {
  if (!reader_)
    throw RedisConnectionError("Error connecting to " + endpoint(host_, port_) + ": out of memory");
  ClientStream::Options so;
  so.host = host_;
  so.port = port_;
  so.timeout = opts.timeout;
  try {
    if (opts.tls) so.tls = tls ? std::move(tls) : std::make_shared<TlsClientContext>(*opts.tls);
    stream_ = std::make_unique<ClientStream>(std::move(so));
  } catch (const TlsVerifyError& e) {
    throw RedisCertificateError(e.what());
  } catch (const Error& e) {  // StreamError, or TlsError for files that cannot be used
    throw RedisConnectionError(e.what());
  }
  authenticate_and_select(opts);
}

RedisConnection::~RedisConnection() = default;

// AUTH and SELECT go out in one round trip; a refused AUTH is reported
// before the SELECT it made fail.
void RedisConnection::authenticate_and_select(const RedisOptions& opts) {
  std::vector<std::vector<std::string>> setup;
  if (opts.password && !opts.password->empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (opts.username && !opts.username->empty()) auth.push_back(*opts.username);
    auth.push_back(*opts.password);
    setup.push_back(std::move(auth));
  }
  if (opts.db != 0) setup.push_back({"SELECT", std::to_string(opts.db)});
  if (setup.empty()) return;
  std::vector<RedisReply> replies = pipeline(setup);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].is_error()) continue;
    const std::string& text = replies[i].str;
    if (setup[i][0] == "AUTH") throw RedisAuthError(text);
    if (text.find("cluster mode") != std::string::npos)
      throw RedisDbOnClusterError("db " + std::to_string(opts.db) + " cannot be used on " +
                                  endpoint(host_, port_) +
                                  ", a Redis Cluster node, which has only db 0: " + text);
    throw_reply_error(text);
  }
}

bool RedisConnection::idle_and_open() {
  // Nothing may arrive on an idle connection: an end of file, an error, or
  // unasked-for bytes (a server's last words before it closed) all mean the
  // server is done with it.
  if (failed_) return false;
  if (stream_->idle() == ClientStream::Idle::quiet) return true;
  failed_ = true;
  return false;
}

void RedisConnection::broken(const std::string& what) {
  failed_ = true;
  throw RedisConnectionError(what);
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
  char* formatted = nullptr;
  int len =
      redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (len < 0 || !formatted)
    broken("Error while talking to " + endpoint(host_, port_) + ": cannot format the command");
  out_.append(formatted, static_cast<std::size_t>(len));
  redisFreeCommand(formatted);
}

void RedisConnection::flush() {
  if (out_.empty()) return;
  if (failed_)
    broken("Error while talking to " + endpoint(host_, port_) + ": the connection has failed");
  try {
    stream_->write_all(out_);
  } catch (const StreamError& e) {
    out_.clear();
    broken(e.what());
  }
  out_.clear();
}

RedisReply RedisConnection::read() {
  flush();
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
      broken("Error while talking to " + endpoint(host_, port_) + ": " + reader_->errstr);
    if (raw) {
      std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw),
                                                         freeReplyObject);
      return RedisReply::from(reply.get());
    }
    if (failed_)
      broken("Error while talking to " + endpoint(host_, port_) + ": the connection has failed");
    char buf[16 * 1024];
    std::size_t n = 0;
    try {
      n = stream_->read_some(buf, sizeof buf);
    } catch (const StreamError& e) {
      broken(e.what());
    }
    if (redisReaderFeed(reader_.get(), buf, n) != REDIS_OK)
      broken("Error while talking to " + endpoint(host_, port_) + ": " + reader_->errstr);
  }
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

void RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands,
                               std::span<const std::size_t> which, std::vector<RedisReply>& got) {
  for (std::size_t i : which) append(commands[i]);
  got.reserve(got.size() + which.size());
  for (std::size_t i = 0; i < which.size(); ++i) got.push_back(read());
}

void redis_ping(const RedisOptions& opts) {
  RedisConnection conn(opts);
  RedisReply reply = conn.command({"PING"});
  if (reply.is_error()) throw_reply_error(reply.str);
}

RedisClusterWrapper::RedisClusterWrapper(RedisOptions opts)
    : opts_(std::move(opts)), current_(opts_.host, opts_.port) {
  known_.push_back({current_});
}

// One TLS context for every connection of the wrapper: the files are read
// once, at the first connection.
std::shared_ptr<const TlsClientContext> RedisClusterWrapper::tls_context() {
  if (!opts_.tls || tls_) return tls_;
  try {
    tls_ = std::make_shared<TlsClientContext>(*opts_.tls);
  } catch (const TlsError& e) {
    throw RedisConnectionError(e.what());
  }
  return tls_;
}

void RedisClusterWrapper::learn(const Node& node) {
  for (const auto& known : known_)
    if (known.node == node) return;
  known_.push_back({node});
}

// The kept connection to `node`, checked first; a fresh one when there is
// none, or the server has closed it. Failing to open it marks the node lost.
RedisConnection& RedisClusterWrapper::node_connection(const Node& node) {
  std::string name = endpoint(node.first, node.second);
  auto it = nodes_.find(name);
  // A server that restarted, or closed an idle client, has left a connection
  // that would fail the next command after it went out; open a fresh one
  // before sending instead.
  if (it != nodes_.end() && !it->second->idle_and_open()) {
    nodes_.erase(it);
    it = nodes_.end();
  }
  if (it != nodes_.end()) return *it->second;
  RedisOptions options = opts_;
  options.host = node.first;
  options.port = node.second;
  std::unique_ptr<RedisConnection> conn;
  try {
    conn = std::make_unique<RedisConnection>(options, tls_context());
  } catch (const RedisConnectionError&) {
    lost(node);
    throw;
  }
  // A standalone server is asked again on a fresh connection: it may have
  // been replaced by a cluster node.
  if (node == current_ && cluster_ == false) cluster_.reset();
  for (auto& known : known_)
    if (known.node == node) known.failed = false;
  if (nodes_.size() >= MAX_NODE_CONNECTIONS) nodes_.erase(nodes_.begin());
  return *nodes_.emplace(name, std::move(conn)).first->second;
}

// A connection to `node` failed: it is closed, the node is asked last for the
// slot map, and the map is read again before the next command.
void RedisClusterWrapper::lost(const Node& node) {
  nodes_.erase(endpoint(node.first, node.second));
  for (auto& known : known_)
    if (known.node == node) known.failed = true;
  slots_stale_ = true;
  reroute_ = true;
}

// One command to `node` (after ASKING when `asking`). `sent` tells whether it
// may have reached the node: false when the connection could not be opened.
RedisReply RedisClusterWrapper::send_to(const Node& node, const std::vector<std::string>& argv,
                                        bool asking, bool& sent) {
  sent = false;
  RedisConnection& conn = node_connection(node);
  sent = true;
  try {
    if (!asking) return conn.command(argv);
    std::vector<RedisReply> replies = conn.pipeline({{"ASKING"}, argv});
    return std::move(replies.back());
  } catch (const RedisConnectionError&) {
    lost(node);
    throw;
  }
}

// commands[i] for each i of `which`, pipelined to `node`; the replies are
// appended to `got` as they are read, so that after a failure `got` holds
// those that came. `sent` as for send_to.
void RedisClusterWrapper::pipeline_to(const Node& node,
                                      const std::vector<std::vector<std::string>>& commands,
                                      std::span<const std::size_t> which,
                                      std::vector<RedisReply>& got, bool& sent) {
  sent = false;
  RedisConnection& conn = node_connection(node);
  sent = true;
  try {
    conn.pipeline(commands, which, got);
  } catch (const RedisConnectionError&) {
    lost(node);
    throw;
  }
}

// Keeps the map of a CLUSTER SLOTS reply from `replier` and learns every node
// it names; false, and nothing kept, for a reply that is no map (an error, or
// a node that serves no slot yet). Closes the connections to the nodes that
// no longer serve a slot.
bool RedisClusterWrapper::adopt_slot_map(const RedisReply& reply, const std::string& replier) {
  if (reply.type != RedisReply::Type::array || reply.elements.empty()) return false;
  auto node_of = [&replier](const RedisReply& entry) -> std::optional<Node> {
    if (entry.elements.size() < 2 || entry.elements[1].type != RedisReply::Type::integer)
      return std::nullopt;
    std::string host = entry.elements[0].str;
    if (host.empty() || host == "?") host = replier;
    return Node(std::move(host), static_cast<int>(entry.elements[1].integer));
  };
  SlotMap map;
  map.owner.assign(SLOT_COUNT, -1);
  for (const auto& range : reply.elements) {
    if (range.elements.size() < 3) continue;
    auto master = node_of(range.elements[2]);
    if (!master) continue;
    auto found = std::find(map.masters.begin(), map.masters.end(), *master);
    auto index = static_cast<std::int16_t>(found - map.masters.begin());
    if (found == map.masters.end()) map.masters.push_back(*master);
    learn(*master);
    for (std::size_t r = 3; r < range.elements.size(); ++r)
      if (auto replica = node_of(range.elements[r])) learn(*replica);
    long long first = std::max(0LL, range.elements[0].integer);
    long long last = std::min<long long>(SLOT_COUNT - 1, range.elements[1].integer);
    for (long long slot = first; slot <= last; ++slot) map.owner[slot] = index;
  }
  if (map.masters.empty()) return false;
  std::erase_if(nodes_, [&](const auto& node) {
    return node.first != endpoint(current_.first, current_.second) &&
           std::none_of(map.masters.begin(), map.masters.end(), [&node](const Node& m) {
             return endpoint(m.first, m.second) == node.first;
           });
  });
  slots_ = std::move(map);
  slots_stale_ = false;
  cluster_ = true;
  return true;
}

// Sets the deadline of an operation's retries at its first failure; true
// while another attempt may start: before the deadline, and while the
// operation has not seen more nodes fail than the wrapper knows.
bool RedisClusterWrapper::may_retry(Attempts& attempts) {
  auto now = Clock::now();
  if (!attempts.deadline)
    attempts.deadline = opts_.timeout.count() > 0 ? now + opts_.timeout : Clock::time_point::max();
  return now < *attempts.deadline && attempts.failed.size() + attempts.down.size() <= known_.size();
}

// Reads CLUSTER SLOTS from the first known node that answers with a map:
// nodes whose last connection failed come last, and those that failed in
// this operation not at all. A node that cannot be reached is counted as
// failed in `attempts`. The node that answered; nothing when none did.
std::optional<RedisClusterWrapper::Node> RedisClusterWrapper::refresh_slot_map(Attempts& attempts) {
  may_retry(attempts);  // sets the deadline when not set yet
  std::vector<Node> order;
  for (bool failed_last : {false, true})
    for (const auto& known : known_)
      if (known.failed == failed_last && !contains(attempts.failed, known.node))
        order.push_back(known.node);
  for (const Node& node : order) {
    if (Clock::now() >= *attempts.deadline) break;
    try {
      bool sent = false;
      if (adopt_slot_map(send_to(node, {"CLUSTER", "SLOTS"}, false, sent), node.first)) return node;
    } catch (const RedisConnectionError& e) {
      attempts.error = e.what();
      attempts.failed.push_back(node);
    } catch (const RedisReplyError&) {  // AUTH refused there: ask the next node
    }
  }
  return std::nullopt;
}

// The master that serves the key of `argv`, by the slot map; nothing when no
// map is kept, the command names no key, or no master serves its slot.
std::optional<RedisClusterWrapper::Node> RedisClusterWrapper::owner_of(
    const std::vector<std::string>& argv) const {
  auto key = key_index(argv);
  if (!slots_ || !key) return std::nullopt;
  int owner = slots_->owner[redis_key_slot(argv[*key])];
  if (owner < 0) return std::nullopt;
  return slots_->masters[owner];
}

// After a failure of `argv`: the slot map read again, and the node for the
// next attempt (the master of its key, else the node that answered), which
// becomes the current node; nothing when no further attempt is to be made.
std::optional<RedisClusterWrapper::Node> RedisClusterWrapper::retry_target(
    const std::vector<std::string>& argv, Attempts& attempts) {
  if (!may_retry(attempts)) return std::nullopt;
  auto answered = refresh_slot_map(attempts);
  if (!answered) return std::nullopt;
  Node next = owner_of(argv).value_or(*answered);
  if (contains(attempts.failed, next) || contains(attempts.down, next)) return std::nullopt;
  reroute_ = false;
  current_ = next;
  return next;
}

// Before a command, after a failure since the last: the slot map read again,
// and the current node the one it names for `argv` (else the node that
// answered).
void RedisClusterWrapper::reroute(const std::vector<std::string>& argv) {
  if (cluster_ != true || !reroute_) return;
  Attempts attempts;
  if (auto answered = refresh_slot_map(attempts)) {
    reroute_ = false;
    current_ = owner_of(argv).value_or(*answered);
  }
}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& argv) {
  reroute(argv);
  const bool read = is_read(argv);
  Attempts attempts;
  Node target = current_;
  bool moved = false, asked = false, asking = false;
  for (;;) {
    RedisReply reply;
    bool sent = false;
    try {
      reply = send_to(target, argv, asking, sent);
    } catch (const RedisConnectionError& e) {
      attempts.error = e.what();
      attempts.failed.push_back(target);
      // A write that may have reached the node is never sent again.
      if (cluster_ != true || (sent && !read)) throw;
      auto next = retry_target(argv, attempts);
      if (!next) throw;
      target = *next;
      moved = asked = asking = false;
      continue;
    }
    if (!reply.is_error()) return reply;
    if (auto to = redirect_target(reply.str, target.first, "MOVED"); to && !moved) {
      moved = true;
      asking = false;
      cluster_ = true;
      slots_stale_ = true;
      learn(*to);
      current_ = target = *to;
      continue;
    }
    if (auto to = redirect_target(reply.str, target.first, "ASK"); to && !asked) {
      asked = asking = true;
      cluster_ = true;
      learn(*to);
      target = *to;
      continue;
    }
    if (is_clusterdown(reply.str)) {
      cluster_ = true;
      slots_stale_ = reroute_ = true;
      if (read) {
        attempts.down.push_back(target);
        if (auto next = retry_target(argv, attempts)) {
          target = *next;
          moved = asked = asking = false;
          continue;
        }
      }
    }
    throw_reply_error(reply.str);
  }
}

std::vector<RedisReply> RedisClusterWrapper::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  reroute({});
  const Node node = current_;
  try {
    return node_connection(node).pipeline(commands);
  } catch (const RedisConnectionError&) {
    lost(node);
    throw;
  }
}

// The replies in `which` (commands[i] answered by `replier`) that redirect
// are sent once more, pipelined per node named: MOVED as they are (and the
// map is marked stale), ASK after ASKING; the second reply is the entry.
// Reads answered "CLUSTERDOWN ..." go to `again`, as do the commands whose
// second attempt failed on its connection and may be sent again (reads, and
// those never sent); the other failed ones are left without a reply.
void RedisClusterWrapper::follow_batch_redirects(
    const Node& replier, const std::vector<std::vector<std::string>>& commands,
    std::span<const std::size_t> which, std::vector<std::optional<RedisReply>>& replies,
    std::vector<std::size_t>& again, Attempts& attempts) {
  std::map<std::pair<Node, bool>, std::vector<std::size_t>> follow;  // by node and asking
  for (std::size_t i : which) {
    if (!replies[i] || !replies[i]->is_error()) continue;
    const std::string& error = replies[i]->str;
    if (auto to = redirect_target(error, replier.first, "MOVED")) {
      slots_stale_ = true;
      follow[{*to, false}].push_back(i);
    } else if (auto to = redirect_target(error, replier.first, "ASK")) {
      follow[{*to, true}].push_back(i);
    } else if (is_clusterdown(error)) {
      slots_stale_ = reroute_ = true;
      attempts.error = error;
      if (is_read(commands[i])) again.push_back(i);
    } else {
      continue;
    }
    cluster_ = true;
  }
  for (const auto& [to, indices] : follow) {
    const auto& [node, asking] = to;
    learn(node);
    std::vector<std::vector<std::string>> resend;
    for (std::size_t i : indices) {
      if (asking) resend.push_back({"ASKING"});
      resend.push_back(commands[i]);
      replies[i].reset();  // unknown until the second attempt answers
    }
    std::vector<std::size_t> all(resend.size());
    for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
    std::vector<RedisReply> got;
    bool sent = false;
    if (contains(attempts.failed, node)) {
      again.insert(again.end(), indices.begin(), indices.end());  // never sent
      continue;
    }
    try {
      pipeline_to(node, resend, all, got, sent);
    } catch (const RedisConnectionError& e) {
      attempts.error = e.what();
      attempts.failed.push_back(node);
    }
    const std::size_t step = asking ? 2 : 1;
    for (std::size_t k = 0; k < indices.size(); ++k) {
      std::size_t at = k * step + step - 1;
      if (at < got.size())
        replies[indices[k]] = std::move(got[at]);
      else if (!sent || is_read(commands[indices[k]]))
        again.push_back(indices[k]);
    }
  }
}

// One round of a batch: each pending command to the master of its key's slot
// (a slot no master serves: the current node), at most MAX_PIPELINE at a time
// per node, and its redirects followed. The commands to send again after a
// failure go to `again`: reads that failed, and commands never sent (those of
// a node that failed before, in this batch). False when no node was tried.
bool RedisClusterWrapper::send_batch(const std::vector<std::vector<std::string>>& commands,
                                     const std::vector<std::size_t>& pending,
                                     std::vector<std::optional<RedisReply>>& replies,
                                     std::vector<std::size_t>& again, Attempts& attempts) {
  std::vector<Node> nodes = slots_->masters;
  nodes.push_back(current_);
  std::vector<std::vector<std::size_t>> groups(nodes.size());
  for (std::size_t i : pending) {
    int owner = commands[i].size() > 1 ? slots_->owner[redis_key_slot(commands[i][1])] : -1;
    groups[owner < 0 ? nodes.size() - 1 : static_cast<std::size_t>(owner)].push_back(i);
  }
  bool tried = false;
  for (std::size_t g = 0; g < nodes.size(); ++g) {
    const Node node = nodes[g];
    std::span<const std::size_t> group(groups[g]);
    for (std::size_t start = 0; start < group.size(); start += MAX_PIPELINE) {
      auto which = group.subspan(start, std::min(MAX_PIPELINE, group.size() - start));
      if (contains(attempts.failed, node)) {  // never sent: the node is down
        again.insert(again.end(), group.begin() + start, group.end());
        break;
      }
      tried = true;
      for (std::size_t i : which) replies[i].reset();  // unknown until it answers now
      std::vector<RedisReply> got;
      bool sent = false;
      try {
        pipeline_to(node, commands, which, got, sent);
      } catch (const RedisConnectionError& e) {
        attempts.error = e.what();
        attempts.failed.push_back(node);
        for (std::size_t k = got.size(); k < which.size(); ++k)
          if (!sent || is_read(commands[which[k]])) again.push_back(which[k]);
      }
      for (std::size_t k = 0; k < got.size(); ++k) replies[which[k]] = std::move(got[k]);
      // Redirected (the slot has moved, or is moving): once more, after
      // every other reply of the pipeline is in.
      follow_batch_redirects(node, commands, which.first(got.size()), replies, again, attempts);
    }
  }
  return tried;
}

// The cluster path of a batch: rounds of send_batch, the slot map read again
// between them, until every command has its reply or the retry bound is met.
void RedisClusterWrapper::pipeline_by_slot(const std::vector<std::vector<std::string>>& commands,
                                           std::vector<std::size_t> pending,
                                           std::vector<std::optional<RedisReply>>& replies) {
  Attempts attempts;
  for (std::size_t round = 1;; ++round) {
    std::vector<std::size_t> again;
    bool tried = send_batch(commands, pending, replies, again, attempts);
    if (again.empty() || !tried || round > known_.size() || !may_retry(attempts) ||
        !refresh_slot_map(attempts))
      break;
    std::sort(again.begin(), again.end());  // in the caller's order within each node
    again.erase(std::unique(again.begin(), again.end()), again.end());
    pending = std::move(again);
  }
  for (const auto& reply : replies)
    if (!reply)
      throw RedisConnectionError(attempts.error.empty() ? "no node of the cluster answered"
                                                        : attempts.error);
}

void RedisClusterWrapper::pipeline_by_key(const std::vector<std::vector<std::string>>& commands,
                                          std::vector<std::optional<RedisReply>>& replies) {
  replies.assign(commands.size(), std::nullopt);
  if (commands.empty()) return;
  if (cluster_ == true && (!slots_ || slots_stale_ || reroute_)) {
    Attempts attempts;
    if (refresh_slot_map(attempts)) reroute_ = false;
  }
  std::vector<std::size_t> pending;
  if (cluster_ == true && slots_) {
    pending.resize(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) pending[i] = i;
    pipeline_by_slot(commands, std::move(pending), replies);
    return;
  }
  // No cluster seen: the current connection, as on a standalone server,
  // until a node redirects a command.
  for (std::size_t start = 0; start < commands.size(); start += MAX_PIPELINE) {
    std::size_t end = std::min(commands.size(), start + MAX_PIPELINE);
    pending.resize(end - start);
    for (std::size_t i = start; i < end; ++i) pending[i - start] = i;
    const Node node = current_;
    std::vector<RedisReply> got;
    bool sent = false;
    try {
      pipeline_to(node, commands, pending, got, sent);
    } catch (const RedisConnectionError&) {
      for (std::size_t k = 0; k < got.size(); ++k) replies[pending[k]] = std::move(got[k]);
      throw;
    }
    std::vector<std::size_t> shown;  // the cluster showed itself in these replies
    for (std::size_t i = start; i < end; ++i) {
      RedisReply& reply = got[i - start];
      if (reply.is_error() && (is_redirect(reply.str, node.first) ||
                               (is_clusterdown(reply.str) && is_read(commands[i]))))
        shown.push_back(i);
      replies[i] = std::move(reply);
    }
    if (shown.empty()) continue;
    cluster_ = true;
    slots_stale_ = true;
    Attempts attempts;
    if (refresh_slot_map(attempts)) {
      reroute_ = false;
      for (std::size_t i = end; i < commands.size(); ++i) shown.push_back(i);
      pipeline_by_slot(commands, std::move(shown), replies);
      return;
    }
    // No slot map to be had: each redirect followed as the node named it.
    std::vector<std::size_t> again;
    follow_batch_redirects(node, commands, shown, replies, again, attempts);
    for (std::size_t i = start; i < end; ++i)
      if (!replies[i])
        throw RedisConnectionError(attempts.error.empty() ? "no node of the cluster answered"
                                                          : attempts.error);
  }
}

namespace {

// Every key matching `pattern`, a SCAN page of at most SCAN_COUNT keys at a
// time, so that no single command holds the server for the whole keyspace.
// SCAN may return a key more than once; each is kept once, in first-seen order.
constexpr const char* SCAN_COUNT = "1000";

template <class Send>
bool scan_all(const Send& send, std::string_view pattern,
              const RedisClusterWrapper::KeyPageVisit& visit) {
  std::string cursor = "0";
  std::vector<std::string> keys;
  do {
    RedisReply page = send({"SCAN", cursor, "MATCH", std::string(pattern), "COUNT", SCAN_COUNT});
    if (page.is_error()) throw_reply_error(page.str);
    if (page.type != RedisReply::Type::array || page.elements.size() != 2 ||
        page.elements[1].type != RedisReply::Type::array)
      throw RedisReplyError("unexpected SCAN reply");
    cursor = page.elements[0].str;
    keys.clear();
    for (auto& key : page.elements[1].elements) keys.push_back(std::move(key.str));
    if (!keys.empty() && !visit(keys)) return false;
  } while (cursor != "0");
  return true;
}

}  // namespace

// Whether the current node is a cluster node, by its answer to CLUSTER SLOTS
// (whose map is kept); unknown after an error reply other than the one of a
// standalone server.
std::optional<bool> RedisClusterWrapper::probe_cluster() {
  bool sent = false;
  RedisReply reply = send_to(current_, {"CLUSTER", "SLOTS"}, false, sent);
  if (reply.type == RedisReply::Type::array) {
    cluster_ = true;
    adopt_slot_map(reply, current_.first);
  } else if (!reply.is_error() || reply.str.find("cluster support disabled") != std::string::npos) {
    cluster_ = false;
  }
  return cluster_;
}

RedisReply RedisClusterWrapper::keys(std::string_view pattern) {
  RedisReply all;
  all.type = RedisReply::Type::array;
  std::unordered_set<std::string> seen;
  scan_keys(pattern, [&](std::vector<std::string>& page) {
    for (auto& key : page) {
      if (!seen.insert(key).second) continue;
      RedisReply& r = all.elements.emplace_back();
      r.type = RedisReply::Type::string;
      r.str = std::move(key);
    }
    return true;
  });
  return all;
}

bool RedisClusterWrapper::scan_keys(std::string_view pattern, const KeyPageVisit& caller_visit) {
  // A failure of the caller's visit is the caller's, not a lost master's.
  std::exception_ptr visit_error;
  const KeyPageVisit visit = [&](std::vector<std::string>& page) {
    try {
      return caller_visit(page);
    } catch (...) {
      visit_error = std::current_exception();
      return false;
    }
  };
  bool complete = scan_with(pattern, visit);
  if (visit_error) std::rethrow_exception(visit_error);
  return complete;
}

bool RedisClusterWrapper::scan_with(std::string_view pattern, const KeyPageVisit& visit) {
  // The map of this moment: a listing reads it every time.
  bool fresh = !cluster_ && probe_cluster() == true && slots_;
  Attempts attempts;
  if (cluster_ == true && !fresh && refresh_slot_map(attempts)) reroute_ = false;
  if (cluster_ != true || !slots_) {
    return scan_all(
        [this](const std::vector<std::string>& argv) {
          bool sent = false;
          return send_to(current_, argv, false, sent);
        },
        pattern, visit);
  }
  std::vector<Node> done;
  for (;;) {
    bool failed = false;
    for (const Node& master : std::vector<Node>(slots_->masters)) {
      if (contains(done, master)) continue;
      if (contains(attempts.failed, master)) {
        failed = true;
        continue;
      }
      try {
        RedisOptions options = opts_;
        options.host = master.first;
        options.port = master.second;
        RedisConnection conn(options, tls_context());
        if (!scan_all([&conn](const std::vector<std::string>& argv) { return conn.command(argv); },
                      pattern, visit))
          return false;
        done.push_back(master);
      } catch (const RedisConnectionError& e) {
        lost(master);
        attempts.error = e.what();
        attempts.failed.push_back(master);
        failed = true;
      }
    }
    if (!failed) return true;
    // A master went away: the one that took its slots over is scanned (the
    // keys seen already may come again).
    if (!may_retry(attempts) || !refresh_slot_map(attempts))
      throw RedisConnectionError(attempts.error);
  }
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

}  // namespace talmer
