/*
 * Turns a store's settings into connection options, an opened store or a one-off ping. Both
 * open_store and ping_store go through redis_options, so a new connection setting has to be added
 * there to reach both.
 */
#include "store/store_settings.h"

#include <tuple>
#include <utility>

#include "store/store_redis.h"

namespace talmer {

std::string StoreSettings::address() const {
  return url_shown.empty() ? host + ":" + std::to_string(port) : url_shown;
}

// Hosts are compared as text, so two names for one server count as different. The prefix is left
// out.
bool StoreSettings::same_keyspace(const StoreSettings& other) const {
  return std::tie(host, port, db) == std::tie(other.host, other.port, other.db);
}

RedisOptions redis_options(const StoreSettings& settings) {
  RedisOptions o;
  o.host = settings.host;
  o.port = settings.port;
  o.username = settings.username;
  o.password = settings.password;
  o.db = settings.db;
  o.tls = settings.tls;
  o.timeout = settings.timeout;
  return o;
}

std::unique_ptr<Store> open_store(const StoreSettings& settings) {
  RedisStoreOptions o;
  static_cast<RedisOptions&>(o) = redis_options(settings);
  o.prefix = settings.prefix;
  o.serializer = settings.json_serializer ? json_serializer() : default_serializer();
  o.timeout = settings.timeout;
  return std::make_unique<RedisStore>(std::move(o));
}

void ping_store(const StoreSettings& settings) {
  redis_ping(redis_options(settings));
}

}  // namespace talmer
