// Where a thread finds a store: each thread opens its own from these settings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/client_stream.h"
#include "store/redisc.h"

namespace talmer {

/// Options from which a thread opens its own RedisStore. Without a url in
/// its section a store has only host (port 6379, no credentials, db 0, no
/// TLS); with one, everything below comes from the url and its keys.
struct StoreSettings {
  std::string host = "localhost";
  int port = 6379;
  std::string prefix = "store";
  bool json_serializer = false;             ///< check store: JSON records; else the default
  std::chrono::milliseconds timeout{5000};  ///< connect and command time limit
  std::optional<std::string> username{};    ///< an ACL user; none: the default user
  std::optional<std::string> password{};    ///< AUTH when set
  int db = 0;                               ///< SELECTed when not 0
  std::optional<TlsClientOptions> tls{};    ///< TLS when set
  std::string url_shown{};                  ///< the url with its password as "***"; empty without

  /// The store's server for messages, never with its password: the redacted
  /// url, or host:port.
  std::string address() const;
  /// Whether `other` reaches the same keys: the same host, port and db.
  bool same_keyspace(const StoreSettings& other) const;
};

/// The connection options of a store's server.
RedisOptions redis_options(const StoreSettings& settings);

class Store;
/// Opens a thread's own RedisStore from its settings. Sends nothing yet.
std::unique_ptr<Store> open_store(const StoreSettings& settings);

/// Connects to the store's server as the store would (TLS, AUTH, SELECT) and
/// sends PING. Throws RedisConnectionError (refused, timed out),
/// RedisCertificateError, RedisAuthError, RedisDbOnClusterError or another
/// RedisReplyError.
void ping_store(const StoreSettings& settings);

}  // namespace talmer
