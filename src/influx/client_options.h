// The options an InfluxdbClient is built from: where the server is, how the
// client proves who it is, which CA verifies the server, and its bounds. They
// come as JSON (a configuration section handed over whole) and are checked
// here, so that the daemon can refuse a wrong section at start-up with the
// same rules the client applies. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/json.h"

namespace talmer {

/// Bound of the write buffer; when full, the oldest line is dropped first.
inline constexpr std::size_t INFLUXDBCLIENT_BUFFER_MAX = 100000;
/// Default bound of a query's answer body: 256 MiB.
inline constexpr std::size_t INFLUXDBCLIENT_ANSWER_MAX = 268435456;

/// A client option of the wrong type, in conflict with another, or naming a
/// file that cannot be read. what() is "InfluxDB client option 'KEY' PROBLEM"
/// (see option_sentence); no secret is ever part of it.
struct InfluxOptionError : Error {
  InfluxOptionError(std::string key, std::string problem);
  std::string key;      ///< the option's name, e.g. "password_file"
  std::string problem;  ///< the rest of the sentence, e.g. "must be text"
};

/// `subject` followed by `problem`: after a blank, or straight on when the
/// problem starts with ':' (": /etc/pw cannot be read: ...").
std::string option_sentence(const std::string& subject, const std::string& problem);

/// How requests prove who sends them.
struct InfluxCredentials {
  enum class Scheme {
    none,
    user_token,  ///< "Authorization: Token USER:PASSWORD" (auth "token", the default)
    basic,       ///< HTTP Basic with user name and password (auth "basic"; InfluxDB 1.x)
    token,       ///< "Authorization: Token TOKEN" (InfluxDB 2 and 3)
  };
  Scheme scheme = Scheme::none;
  std::string username;
  std::string secret;  ///< the password or the token
};

/// Everything a client is built from, read from its JSON options and checked.
/// Reading it opens password_file or token_file (each read once, the first
/// line) and checks that ca_file can be read; it makes no request.
struct InfluxOptions {
  std::string hostname = "localhost";
  int port = 8086;
  std::optional<std::string> dbname;
  std::string scheme = "http";  ///< "http" or "https", in any case
  std::string uri = "/write";
  Json tags;  ///< object of constant tags, or null
  InfluxCredentials credentials;
  std::optional<std::string> ca_file;  ///< with https: the CA that signs the server's certificate
  long connect_ms = 5000;
  long total_ms = 30000;
  std::size_t buffer_max = INFLUXDBCLIENT_BUFFER_MAX;
  std::size_t max_answer_bytes = INFLUXDBCLIENT_ANSWER_MAX;
  /// Keep the connection from one request to the next (a server that closes
  /// it costs a new one, as without); off: every request on one of its own.
  bool keep_alive = false;

  /// Throws InfluxOptionError naming the first option that is wrong. Unknown
  /// keys are ignored; a null value counts as absent.
  static InfluxOptions from_json(const Json& options);
};

}  // namespace talmer
