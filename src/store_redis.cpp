#include "store_redis.h"

#include <algorithm>

#include "errors.h"

namespace {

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
  if (reply.is_nil() || reply.str.empty()) return Json();
  return serializer_->decode(reply.str);
}

std::vector<BatchRead> RedisStore::get_many(const std::vector<std::string>& names) {
  constexpr std::size_t kBatch = 500;
  std::vector<BatchRead> out;
  out.reserve(names.size());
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
          if (reply.str.rfind("MOVED ", 0) != 0) throw_reply_error(reply.str);
          read.value = get(names[i]);
        } else if (!reply.is_nil() && !reply.str.empty()) {
          read.unreadable = true;  // unless the serializer takes it
          read.value = serializer_->decode(reply.str);
          read.unreadable = false;
        }
      } catch (const RedisConnectionError&) {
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
  for (const auto& key : reply.elements) names.push_back(layout_.cut(key.str));
  return names;
}

std::string JsonSerializer::encode(const Json& value) const {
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
