/*
 * Turns a thread's StoreSettings into a RedisStore of its own, with the JSON flag choosing between
 * two serializers and the other settings copied unchanged.
 */
#include "daemon/store_settings.h"

#include <utility>

#include "store/store_redis.h"

namespace talmer {

std::unique_ptr<Store> open_store(const StoreSettings& settings) {
  RedisStoreOptions o;
  o.host = settings.host;
  o.port = settings.port;
  o.prefix = settings.prefix;
  o.serializer = settings.json_serializer ? json_serializer() : default_serializer();
  o.timeout = settings.timeout;
  return std::make_unique<RedisStore>(std::move(o));
}

}  // namespace talmer
