/*
 * Turns a JSON options section into a checked InfluxOptions value, or throws InfluxOptionError
 * naming the option at fault. from_json drives everything: small typed readers fetch one option
 * each, and read_credentials settles the options that depend on one another. No state is shared
 * between calls; apart from the JSON, the only input is the secret and CA files that the options
 * name. The scheme has to be settled before the CA file, whose check depends on it.
 */
#include "influx/client_options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/secret_file.h"

namespace talmer {

namespace {

// The contains test has to come first: on a const document, [] with a missing key is undefined
// behaviour.
bool present(const Json& options, const char* key) {
  return options.contains(key) && !options[key].is_null();
}

// An empty text is returned as given, not as absent, so each caller decides whether empty is
// allowed.
std::optional<std::string> text_option(const Json& options, const char* key) {
  if (!present(options, key)) return std::nullopt;
  if (!options[key].is_string()) throw InfluxOptionError(key, "must be text");
  return options[key].get<std::string>();
}

/// A JSON integer that is not negative, without a narrowing cast on the way.
std::optional<std::uint64_t> whole_number(const Json& v) {
  // Unsigned goes first because is_number_integer is true for unsigned values too, and one above
  // the int64 range would not survive the signed read below. A float such as 3.0 gives nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

/// A whole number from 1 up, or nothing when the option is absent or null.
std::optional<std::uint64_t> positive_option(const Json& options, const char* key) {
  if (!present(options, key)) return std::nullopt;
  const auto value = whole_number(options[key]);
  if (!value || *value < 1) throw InfluxOptionError(key, "must be a positive whole number");
  return value;
}

// Takes a number or a text. " +8086 " is trimmed to "+8086", loses its plus sign, which from_chars
// does not accept, and gives 8086.
int port_option(const Json& options) {
  if (!present(options, "port")) return 8086;
  const Json& p = options["port"];
  std::optional<std::uint64_t> value;
  if (p.is_string()) {
    std::string_view s = p.get_ref<const std::string&>();
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    if (b != std::string_view::npos) {
      s = s.substr(b, e - b + 1);
      if (s[0] == '+') s.remove_prefix(1);
      std::uint64_t n = 0;
      const auto res = std::from_chars(s.data(), s.data() + s.size(), n);
      // The parse must reach the end of the text, so "80a" leaves no value and is refused below,
      // as a blank text or an overflowing number is.
      if (res.ec == std::errc() && res.ptr == s.data() + s.size()) value = n;
    }
  } else {
    value = whole_number(p);
  }
  if (!value || *value < 1 || *value > 65535)
    throw InfluxOptionError("port", "is not a port number: " + p.dump());
  return static_cast<int>(*value);
}

// Rounds up, so that a tiny positive time such as 0.0001 s becomes 1 ms and not 0, which libcurl
// takes as a request for its own default or for no limit. The upper bound gives 86400000 ms, which
// fits even a 32-bit long.
long millis_option(const Json& options, const char* key, double default_secs) {
  double secs = default_secs;
  if (present(options, key)) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!options[key].is_number() || !(options[key].get<double>() >= 0) ||
        options[key].get<double>() > 86400)
      throw InfluxOptionError(key, "must be seconds, from 0 to 86400");
    secs = options[key].get<double>();
  }
  return static_cast<long>(std::ceil(secs * 1000.0));
}

// Folds ASCII letters only, independent of the locale.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// A secret given inline under `key` or as the first line of the file named
/// under `file_key`; nothing when neither is given.
std::optional<std::string> secret_option(const Json& options, const char* key, const char* file_key,
                                         const char* what) {
  auto inline_text = text_option(options, key);
  auto path = text_option(options, file_key);
  if (inline_text && path)
    throw InfluxOptionError(file_key, std::string("cannot be given together with ") + key);
  // An inline secret may still be empty here and is judged by the caller; an empty first line of a
  // file is refused below.
  if (!path) return inline_text;
  std::string text;
  try {
    text = read_secret_file(*path);
  } catch (const Error& e) {
    throw InfluxOptionError(file_key, std::string(": ") + e.what());
  }
  if (text.empty())
    throw InfluxOptionError(file_key, ": " + *path + " holds no " + what + " on its first line");
  return text;
}

InfluxCredentials read_credentials(const Json& options) {
  const auto auth = text_option(options, "auth");
  if (auth && *auth != "token" && *auth != "basic")
    throw InfluxOptionError("auth", "must be \"token\" or \"basic\"");
  const bool basic = auth && *auth == "basic";
  auto username = text_option(options, "username");
  auto token = secret_option(options, "token", "token_file", "token");
  // Asks only whether a password is given, so that a conflict with a token is reported without
  // opening the password file.
  const bool any_password = present(options, "password") || present(options, "password_file");

  InfluxCredentials c;
  if (token) {
    const char* key = present(options, "token") ? "token" : "token_file";
    if (username || any_password)
      throw InfluxOptionError(key, "cannot be given together with username or password");
    if (basic)
      throw InfluxOptionError("auth", "\"basic\" needs username and password, not a token");
    // Only an inline token can be empty at this point.
    if (token->empty()) throw InfluxOptionError("token", "must not be empty");
    c.scheme = InfluxCredentials::Scheme::token;
    c.secret = std::move(*token);
    return c;
  }
  auto password = secret_option(options, "password", "password_file", "password");
  if (basic) {
    if (!username || username->empty())
      throw InfluxOptionError("auth", "\"basic\" needs a username");
    if (!password) throw InfluxOptionError("auth", "\"basic\" needs a password or password_file");
    if (password->empty())
      throw InfluxOptionError("password", "must not be empty with auth \"basic\"");
    c.scheme = InfluxCredentials::Scheme::basic;
  } else if (username && password && !username->empty() && !password->empty()) {
    // Reached with auth absent or "token": user name and password then travel together in a Token
    // header.
    c.scheme = InfluxCredentials::Scheme::user_token;
  } else {
    return c;  // as ever: a user name or a password alone sends nothing
  }
  // Both values are known to be set: each branch that gets here has tested them.
  c.username = std::move(*username);
  c.secret = std::move(*password);
  return c;
}

}  // namespace

// The base is built first, while both parameters are still whole; only then do the members move
// from them.
InfluxOptionError::InfluxOptionError(std::string key_, std::string problem_)
    : Error(option_sentence("InfluxDB client option '" + key_ + "'", problem_)),
      key(std::move(key_)),
      problem(std::move(problem_)) {}

std::string option_sentence(const std::string& subject, const std::string& problem) {
  return subject + (!problem.empty() && problem.front() == ':' ? "" : " ") + problem;
}

InfluxOptions InfluxOptions::from_json(const Json& options) {
  // Anything but an object, null included, counts as an empty section and yields the defaults.
  const Json opts = options.is_object() ? options : Json::object();
  InfluxOptions o;
  o.hostname = text_option(opts, "hostname").value_or("localhost");
  o.port = port_option(opts);
  // May stay unset: writes then go out with an empty db parameter, while queries are refused when
  // made.
  o.dbname = text_option(opts, "dbname");
  o.scheme = text_option(opts, "scheme").value_or("http");
  if (!same_letters(o.scheme, "http") && !same_letters(o.scheme, "https"))
    throw InfluxOptionError("scheme", "must be \"http\" or \"https\"");
  if (auto uri = text_option(opts, "uri")) {
    if (uri->empty()) throw InfluxOptionError("uri", "is empty");
    // "write" becomes "/write", since the client appends this directly to the port.
    o.uri = (*uri)[0] == '/' ? *uri : "/" + *uri;
  }
  if (present(opts, "tags")) {
    if (!opts["tags"].is_object()) throw InfluxOptionError("tags", "must be an object");
    o.tags = opts["tags"];
  }
  o.credentials = read_credentials(opts);
  o.ca_file = text_option(opts, "ca_file");
  if (o.ca_file) {
    if (!same_letters(o.scheme, "https"))
      throw InfluxOptionError("ca_file", "needs scheme \"https\"");
    try {
      // Tried now, so that an unreadable file is reported here and not at the first request.
      check_readable_file(*o.ca_file);
    } catch (const Error& e) {
      throw InfluxOptionError("ca_file", std::string(": ") + e.what());
    }
  }
  if (auto m = positive_option(opts, "buffer_max")) o.buffer_max = *m;
  if (auto m = positive_option(opts, "max_answer_bytes")) o.max_answer_bytes = *m;
  if (present(opts, "keep_alive")) {
    if (!opts["keep_alive"].is_boolean())
      throw InfluxOptionError("keep_alive", "must be true or false");
    o.keep_alive = opts["keep_alive"].get<bool>();
  }
  o.connect_ms = millis_option(opts, "connect_timeout", 5);
  o.total_ms = millis_option(opts, "timeout", 30);
  return o;
}

}  // namespace talmer
