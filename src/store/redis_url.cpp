#include "store/redis_url.h"

#include <cctype>
#include <charconv>
#include <climits>

namespace talmer {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with every "%XX" replaced by its byte; `what` names the part in the
// message of a bad escape.
std::string percent_decoded(std::string_view text, const char* what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0)
      throw RedisUrlError(std::string("has a bad percent-escape in the ") + what +
                          " (\"%\" must be followed by two hex digits)");
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// A whole decimal number from `min` to `max`, digits only; nothing otherwise.
std::optional<long long> whole_number(std::string_view text, long long min, long long max) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
    return std::nullopt;
  return value;
}

bool is_host_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

RedisUrl parse_redis_url(std::string_view text) {
  RedisUrl url;
  if (starts_with_nocase(text, "rediss://")) {
    url.tls = true;
    text.remove_prefix(9);
  } else if (starts_with_nocase(text, "redis://")) {
    text.remove_prefix(8);
  } else {
    throw RedisUrlError("must start with redis:// or rediss://");
  }
  if (text.find_first_of("?#") != std::string_view::npos)
    throw RedisUrlError("has a query or fragment (\"?\" or \"#\"), which is not supported");

  std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::optional<std::string_view> path;
  if (slash != std::string_view::npos) path = text.substr(slash + 1);

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t colon = userinfo.find(':');
    std::string user = percent_decoded(userinfo.substr(0, colon), "user name");
    if (!user.empty()) url.username = std::move(user);
    if (colon != std::string_view::npos) {
      std::string password = percent_decoded(userinfo.substr(colon + 1), "password");
      if (!password.empty()) url.password = std::move(password);
    }
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw RedisUrlError("has an IPv6 address without \"]\"");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      throw RedisUrlError("has text after the IPv6 address's \"]\"");
    if (!rest.empty()) {
      has_port = true;
      port_text = rest.substr(1);
    }
    if (url.host.empty() ||
        url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      throw RedisUrlError("has a bad IPv6 address");
  } else {
    std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : url.host)
      if (!is_host_name_char(c))
        throw RedisUrlError("has a host that is no name or address: \"" + url.host + "\"");
  }
  if (url.host.empty()) throw RedisUrlError("has no host");
  if (has_port) {
    auto port = whole_number(port_text, 1, 65535);
    if (!port) throw RedisUrlError("has a port that is not a whole number from 1 to 65535");
    url.port = static_cast<int>(*port);
  }
  if (path && !path->empty()) {
    auto db = whole_number(*path, 0, INT_MAX);
    if (!db) throw RedisUrlError("has a db that is not a whole number of at least 0");
    url.db = static_cast<int>(*db);
  }
  return url;
}

std::string redacted_url(const RedisUrl& url) {
  std::string out = url.tls ? "rediss://" : "redis://";
  if (url.username || url.password) {
    out += url.username.value_or("");
    if (url.password) out += ":***";
    out += '@';
  }
  out += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  out += ":" + std::to_string(url.port);
  if (url.db != 0) out += "/" + std::to_string(url.db);
  return out;
}

}  // namespace talmer
