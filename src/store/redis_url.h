// The address of a Redis server written as a URL, the form operators copy
// from their providers:
//
//   redis://[user[:password]@]host[:port][/db]     plain TCP
//   rediss://[user[:password]@]host[:port][/db]    TLS
//
// The user and the password may hold percent-escapes (%40 for "@"); an IPv6
// address is written in brackets. The port defaults to 6379, the db to 0.
// redacted_url() renders a parsed URL for messages, the password as "***".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace talmer {

/// A URL that is not a Redis URL. what() says what is wrong, without the
/// URL's user or password.
struct RedisUrlError : Error {
  using Error::Error;
};

struct RedisUrl {
  bool tls = false;                     ///< rediss://
  std::optional<std::string> username;  ///< decoded; none when absent or empty
  std::optional<std::string> password;  ///< decoded; none when absent or empty
  std::string host;                     ///< an IPv6 address without its brackets
  int port = 6379;
  int db = 0;

  bool operator==(const RedisUrl&) const = default;
};

/// Parses a Redis URL. Throws RedisUrlError.
RedisUrl parse_redis_url(std::string_view text);

/// The URL as it may be shown: "redis://user:***@host:6380/2". The password
/// is "***" whenever one is set; the port is always written, the db when it
/// is not 0.
std::string redacted_url(const RedisUrl& url);

}  // namespace talmer
