/*
 * Maps store calls to Redis commands: layout_ makes the key, serializer_ the bytes, and conn_
 * sends them. The batched calls work through their input in slices and pipeline each slice. A key
 * that a cluster node answers with MOVED is sent again on its own. A lost connection is treated
 * differently by the two: get_many throws, while set_many keeps the outcomes it has and marks the
 * rest as failed.
 */
#include "store_redis.h"

#include <algorithm>

#include "errors.h"

namespace {

// Credentials are copied only when non-empty; an empty one stays unset, the same as none given.
RedisOptions conn_args(const RedisStoreOptions& opts) {
  RedisOptions args;
  args.host = opts.host;
  args.port = opts.port;
  if (opts.username && !opts.username->empty()) args.username = opts.username;
  if (opts.password && !opts.password->empty()) args.password = opts.password;
  args.timeout = opts.timeout;
  return args;
}

}  // namespace

RedisStore::RedisStore(RedisStoreOptions opts)
    : layout_(opts.prefix),
      serializer_(opts.serializer ? opts.serializer : default_serializer()),
      conn_(conn_args(opts)) {}

void RedisStore::set(std::string_view name, const Json& value) {
  conn_.set(layout_.key(name), serializer_->encode(value));
}

Json RedisStore::get(std::string_view name) {
  RedisReply reply = conn_.get(layout_.key(name));
  // An empty string must not reach the JSON decoder, which throws on it, so it reads as null like
  // a missing key.
  if (reply.is_nil() || reply.str.empty()) return Json();
  return serializer_->decode(reply.str);
}

std::vector<BatchRead> RedisStore::get_many(const std::vector<std::string>& names,
                                            const Serializer* decoder) {
  const Serializer& decode = decoder ? *decoder : *serializer_;
  constexpr std::size_t kBatch = 500;
  std::vector<BatchRead> out;
  out.reserve(names.size());
  // With 1200 names the slices are 0-499, 500-999 and 1000-1199. The bound on a slice limits how
  // many commands and replies are held at once, and out grows in the order of names.
  for (std::size_t start = 0; start < names.size(); start += kBatch) {
    std::size_t end = std::min(names.size(), start + kBatch);
    std::vector<std::vector<std::string>> commands;
    commands.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) commands.push_back({"GET", layout_.key(names[i])});
    std::vector<RedisReply> replies = conn_.pipeline(commands);
    for (std::size_t i = start; i < end; ++i) {
      const RedisReply& reply = replies[i - start];
      BatchRead read;
      try {
        if (reply.is_error()) {
          // rfind from position 0 is a starts-with test. Errors other than MOVED are thrown here
          // so that the handlers below sort them into wrong type and the rest.
          if (reply.str.rfind("MOVED ", 0) != 0) throw_reply_error(reply.str);
          // The slot belongs to another node, so the key is read again by a single GET, and its
          // reply goes through the same nil, empty and decode steps as a pipelined one.
          RedisReply again = conn_.get(layout_.key(names[i]));
          if (!again.is_nil() && !again.str.empty()) {
            read.unreadable = true;  // unless the decoder takes it
            read.value = decode.decode(again.str);
            read.unreadable = false;
          }
        } else if (!reply.is_nil() && !reply.str.empty()) {
          read.unreadable = true;  // unless the decoder takes it
          read.value = decode.decode(reply.str);
          read.unreadable = false;
        }
      } catch (const RedisConnectionError&) {
        // Must stand before the std::exception handler, which would otherwise record an outage as
        // the error of one name and let the loop go on.
        throw;
      } catch (const RedisWrongTypeError& e) {
        read.error = e.what();
        read.unreadable = true;
      } catch (const std::exception& e) {
        read.error = e.what();
      }
      out.push_back(std::move(read));
    }
  }
  return out;
}

std::vector<WriteOutcome> RedisStore::set_many(const std::vector<BatchWrite>& writes) {
  auto command = [this](const BatchWrite& w) {
    std::vector<std::string> argv = {"SET", layout_.key(w.name), serializer_->encode(w.value)};
    if (w.when == BatchWrite::When::absent) argv.emplace_back("NX");
    if (w.when == BatchWrite::When::present) argv.emplace_back("XX");
    return argv;
  };
  auto outcome_of = [](const RedisReply& reply) {
    // SET answers nil when its NX or XX condition did not hold, which is a refusal and not a
    // failure.
    if (reply.is_nil()) return WriteOutcome{WriteOutcome::not_written, "", false};
    return WriteOutcome{WriteOutcome::written, "", false};
  };
  constexpr std::size_t kBatch = 500;
  std::vector<WriteOutcome> out(writes.size());
  std::size_t next = 0;  // the first write whose outcome is not known yet
  for (std::size_t start = 0; start < writes.size(); start += kBatch) {
    std::size_t end = std::min(writes.size(), start + kBatch);
    std::vector<std::vector<std::string>> commands;
    commands.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) commands.push_back(command(writes[i]));
    try {
      std::vector<RedisReply> replies = conn_.pipeline(commands);
      // next moves on only after out[i] has been filled, so it always marks the first write
      // without an outcome, even when the resend below throws.
      for (std::size_t i = start; i < end; ++i, next = i) {
        const RedisReply& reply = replies[i - start];
        if (!reply.is_error()) {
          out[i] = outcome_of(reply);
        } else if (reply.str.rfind("MOVED ", 0) == 0) {
          // A cluster node redirects this key: written on its own, following it.
          try {
            // The same arguments are sent again, so an NX or XX condition is still decided by the
            // node that holds the key.
            out[i] = outcome_of(conn_.execute(commands[i - start]));
          } catch (const RedisReplyError& e) {
            out[i] = {WriteOutcome::failed, e.what(), false};
          }
        } else {
          out[i] = {WriteOutcome::failed, reply.str, false};
        }
      }
    } catch (const RedisConnectionError& e) {
      // Example: with 1200 writes, if the pipeline of the second slice fails, next is 500. Writes
      // 0-499 keep their outcomes and 500-1199 become failed with the connection-lost flag; the
      // third slice is not tried.
      for (std::size_t i = next; i < writes.size(); ++i)
        out[i] = {WriteOutcome::failed, e.what(), true};
      break;
    }
  }
  return out;
}

bool RedisStore::exists(std::string_view name) {
  return conn_.exists(layout_.key(name)).integer != 0;
}

long long RedisStore::del(std::string_view name) {
  return conn_.del(layout_.key(name)).integer;
}

std::vector<std::string> RedisStore::keys(std::optional<std::string_view> name) {
  RedisReply reply = conn_.keys(layout_.list_needle(name) + "*");
  std::vector<std::string> names;
  names.reserve(reply.elements.size());
  // The reply holds full keys, and the layout cuts each one down to the name callers use.
  for (const auto& key : reply.elements) names.push_back(layout_.cut(key.str));
  return names;
}

std::string JsonSerializer::encode(const Json& value) const {
  // Throws when a string in the value is not valid UTF-8.
  return value.dump();
}

Json JsonSerializer::decode(std::string_view bytes) const {
  return Json::parse(bytes);
}

std::shared_ptr<const Serializer> default_serializer() {
  return std::make_shared<JsonSerializer>();
}

std::shared_ptr<const Serializer> json_serializer() {
  return std::make_shared<JsonSerializer>();
}
