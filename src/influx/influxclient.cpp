#include "influx/influxclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>

#include "base/errors.h"
#include "base/number_text.h"

namespace talmer {

// ---------------------------------------------------------------------------
// Text forms

std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    }
  }
  return out;
}

namespace {

/// The line-protocol text of a tag or field value: text unchanged, numbers in
/// decimal, truth values as "True"/"False", anything else as its JSON text.
std::string line_value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(v.get<double>());
    default:
      return v.dump();
  }
}

/// Escapes the bytes in `special` with a backslash. A line end would split the
/// line, so it becomes a blank first. A backslash at the very end would escape
/// the separator written after it, so it becomes a blank as well.
std::string escape(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n' || (ch == '\\' && i + 1 == text.size())) ch = ' ';
    if (special.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

constexpr std::string_view NAME_SPECIAL = ", ";
constexpr std::string_view KEY_SPECIAL = ",= ";

/// A text field value: quoted, with '"' and '\' escaped.
std::string quoted_field(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') ch = ' ';
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

/// Escaped tag keys and values in writing order. InfluxDB refuses a line
/// that names a key twice, so a key met again (after the substitutions)
/// replaces the value of the first in its place.
using TagList = std::vector<std::pair<std::string, std::string>>;

void add_tags(const Json& tags, TagList& out) {
  if (!tags.is_object()) return;
  for (const auto& [key, value] : tags.items()) {
    if (key.empty() || value.is_null()) continue;
    const std::string text = line_value_text(value);
    if (text.empty()) continue;
    std::string k = escape(key, KEY_SPECIAL);
    auto same = std::find_if(out.begin(), out.end(), [&k](const auto& t) { return t.first == k; });
    if (same != out.end()) {
      same->second = escape(text, KEY_SPECIAL);
    } else {
      out.emplace_back(std::move(k), escape(text, KEY_SPECIAL));
    }
  }
}

/// The measurement name as InfluxDB reads it back: blanks, tabs and NUL
/// bytes at the start of a line are skipped there, so they go here too.
std::string_view name_as_read(std::string_view name) {
  std::size_t start = 0;
  while (start < name.size() && (name[start] == ' ' || name[start] == '\t' || name[start] == '\r' ||
                                 name[start] == '\n' || name[start] == '\0'))
    ++start;
  return name.substr(start);
}

void append_fields(const Json& fields, IntegerFields integers, std::string& out,
                   std::size_t& longest_key) {
  if (!fields.is_object()) return;
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    if (key.empty() || value.is_null()) continue;
    std::string text;
    if (value.is_number_float()) {
      const double d = value.get<double>();
      if (!std::isfinite(d)) continue;  // no line-protocol form
      text = float_repr(d);
    } else if (value.is_number() || value.is_boolean()) {
      text = line_value_text(value);
      if (value.is_number() && integers == IntegerFields::typed) text += 'i';
    } else {
      text = quoted_field(line_value_text(value));
    }
    if (!first) out += ',';
    first = false;
    const std::string escaped_key = escape(key, KEY_SPECIAL);
    longest_key = std::max(longest_key, escaped_key.size());
    out += escaped_key;
    out += '=';
    out += text;
  }
}

}  // namespace

std::optional<std::string> line_protocol(std::string_view name, const Json& constant_tags,
                                         const Json& tags, const Json& fields,
                                         std::int64_t timestamp_us, IntegerFields integers,
                                         LineKeys* keys) {
  name = name_as_read(name);
  // A line that starts with '#' is a comment: the point would be lost.
  if (name.empty() || name.front() == '#') return std::nullopt;
  TagList tag_list;
  add_tags(constant_tags, tag_list);
  add_tags(tags, tag_list);
  if (tag_list.empty()) return std::nullopt;
  std::string tag_text;
  for (const auto& [key, value] : tag_list)
    tag_text.append(",").append(key).append("=").append(value);
  std::string field_text;
  std::size_t longest_field_key = 0;
  append_fields(fields, integers, field_text, longest_field_key);
  if (field_text.empty()) return std::nullopt;
  std::string line = escape(name, NAME_SPECIAL);
  line += tag_text;  // begins with its ','
  if (keys) *keys = LineKeys{line.size(), longest_field_key};
  line += ' ';
  line += field_text;
  line += ' ';
  line += std::to_string(timestamp_us);
  return line;
}

// ---------------------------------------------------------------------------
// Transport: one libcurl easy handle per client

struct InfluxdbClient::Transport {
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error[CURL_ERROR_SIZE] = {};
  std::function<bool()> abort_check;
};

namespace {

/// libcurl's progress callback: a non-zero answer breaks the transfer off.
int check_abort(void* transport, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* check = static_cast<const std::function<bool()>*>(transport);
  return (*check)() ? 1 : 0;
}

/// Where an answer body goes while it arrives.
struct BodySink {
  std::string* body;
  std::size_t max;
  bool cut_short = false;
};

/// Keeps the body up to its bound; past it, a short count makes curl abort
/// the transfer, so that nothing more is read.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const std::size_t bytes = size * n;
  const std::size_t room = sink.max - sink.body->size();
  if (bytes > room) {
    sink.body->append(data, room);
    sink.cut_short = true;
    return room;
  }
  sink.body->append(data, bytes);
  return bytes;
}

std::optional<std::string> text_option(const Json& options, const char* key) {
  if (!options.contains(key) || options[key].is_null()) return std::nullopt;
  if (!options[key].is_string())
    throw Error(std::string("InfluxDB client option '") + key + "' must be text");
  return options[key].get<std::string>();
}

/// A JSON integer that is not negative, without a narrowing cast on the way.
std::optional<std::uint64_t> whole_number(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

/// A whole number from 1 up, or nothing when the option is absent or null.
std::optional<std::uint64_t> positive_option(const Json& options, const char* key) {
  if (!options.contains(key) || options[key].is_null()) return std::nullopt;
  const auto value = whole_number(options[key]);
  if (!value || *value < 1)
    throw Error(std::string("InfluxDB client option '") + key +
                "' must be a positive whole number");
  return value;
}

int port_option(const Json& options) {
  if (!options.contains("port") || options["port"].is_null()) return 8086;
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
      if (res.ec == std::errc() && res.ptr == s.data() + s.size()) value = n;
    }
  } else {
    value = whole_number(p);
  }
  if (!value || *value < 1 || *value > 65535)
    throw Error("InfluxDB client option 'port' is not a port number: " + p.dump());
  return static_cast<int>(*value);
}

long millis_option(const Json& options, const char* key, double default_secs) {
  double secs = default_secs;
  if (options.contains(key) && !options[key].is_null()) {
    if (!options[key].is_number() || !(options[key].get<double>() >= 0) ||
        options[key].get<double>() > 86400)
      throw Error(std::string("InfluxDB client option '") + key +
                  "' must be seconds, from 0 to 86400");
    secs = options[key].get<double>();
  }
  return static_cast<long>(std::ceil(secs * 1000.0));
}

}  // namespace

InfluxdbClient::InfluxdbClient(const Json& options, const Clock* clock) : clock_(clock) {
  const Json opts = options.is_object() ? options : Json::object();
  hostname_ = text_option(opts, "hostname").value_or("localhost");
  port_ = port_option(opts);
  dbname_ = text_option(opts, "dbname");
  scheme_ = text_option(opts, "scheme").value_or("http");
  username_ = text_option(opts, "username");
  password_ = text_option(opts, "password");
  if (auto uri = text_option(opts, "uri")) {
    if (uri->empty()) throw Error("InfluxDB client option 'uri' is empty");
    uri_ = (*uri)[0] == '/' ? *uri : "/" + *uri;
  }
  postdata_headers_.emplace_back("Content-Type", "application/octet-stream");
  if (opts.contains("tags") && !opts["tags"].is_null()) {
    if (!opts["tags"].is_object()) throw Error("InfluxDB client option 'tags' must be an object");
    tag_constant_ = opts["tags"];
  }
  if (username_ && password_ && !username_->empty() && !password_->empty())
    postdata_headers_.emplace_back("Authorization", "Token " + *username_ + ":" + *password_);
  postdata_url_ = scheme_ + "://" + hostname_ + ":" + std::to_string(port_) + uri_ +
                  "?db=" + dbname_.value_or("") + "&precision=u";

  if (auto m = positive_option(opts, "buffer_max")) buffer_max_ = *m;
  if (auto m = positive_option(opts, "max_answer_bytes")) max_answer_bytes_ = *m;
  const long connect_ms = millis_option(opts, "connect_timeout", 5);
  const long total_ms = millis_option(opts, "timeout", 30);
  transport_ = std::make_unique<Transport>();
  transport_->curl.reset(curl_easy_init());
  if (!transport_->curl) throw InfluxError("curl_easy_init failed");
  // No "Expect: 100-continue" round trip before a large batch.
  std::vector<std::string> lines = {"Expect:"};
  for (const auto& [name, value] : postdata_headers_) lines.push_back(name + ": " + value);
  for (const auto& l : lines) {
    curl_slist* grown = curl_slist_append(transport_->headers.get(), l.c_str());
    if (!grown) throw InfluxError("curl_slist_append failed");
    transport_->headers.release();
    transport_->headers.reset(grown);
  }
  CURL* c = transport_->curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, transport_->headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transport_->error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);  // every request on a connection of its own
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
}

InfluxdbClient::~InfluxdbClient() = default;
InfluxdbClient::InfluxdbClient(InfluxdbClient&&) noexcept = default;
InfluxdbClient& InfluxdbClient::operator=(InfluxdbClient&&) noexcept = default;

InfluxdbClient::Response InfluxdbClient::perform(const std::string& url,
                                                 const std::string* post_body, std::size_t max_body,
                                                 bool& cut_short) {
  CURL* c = transport_->curl.get();
  Response response{0, {}};
  BodySink sink{&response.body, max_body};
  transport_->error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  cut_short = sink.cut_short;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    throw InfluxAbortedError("The request was cut off at the stop");
  // A transfer broken off at the bound still has its status: the head came first.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && cut_short))
    throw InfluxError(transport_->error[0] ? transport_->error : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

InfluxdbClient::Response InfluxdbClient::execute_query(std::string_view query) {
  if (!dbname_) throw InfluxError("No database name for the InfluxDB query");
  const std::string url = scheme_ + "://" + hostname_ + ":" + std::to_string(port_) +
                          "/query?db=" + form_encode(*dbname_) + "&q=" + form_encode(query);
  bool cut_short = false;
  Response response = perform(url, nullptr, max_answer_bytes_, cut_short);
  if (response.status != 200)
    throw InfluxError("Failed to query InfluxDB! rc=" + std::to_string(response.status));
  if (cut_short)
    throw InfluxError("InfluxDB answer exceeds " + std::to_string(max_answer_bytes_) + " bytes");
  return response;
}

void InfluxdbClient::set_abort_check(std::function<bool()> check) {
  CURL* c = transport_->curl.get();
  transport_->abort_check = std::move(check);
  if (transport_->abort_check) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_abort);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transport_->abort_check);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  }
}

void InfluxdbClient::append_line(std::string line, Placement placement) {
  if (queued_metrics_.size() >= buffer_max_) {
    queued_metrics_.pop_front();
    ++dropped_;
  }
  if (placement == Placement::front) {
    queued_metrics_.push_front(std::move(line));
  } else {
    queued_metrics_.push_back(std::move(line));
  }
}

void InfluxdbClient::flush_if_full() {
  if (!auto_flush_) return;
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

void InfluxdbClient::submit_measurement(std::string_view name, const Json& fields, const Json& tags,
                                        std::optional<std::int64_t> timestamp_us,
                                        IntegerFields integers, Placement placement) {
  if (!timestamp_us) {
    const double now = clock_ ? clock_->now() : SystemClock().now();
    timestamp_us = static_cast<std::int64_t>(now * 1e6);
  }
  LineKeys keys;
  auto line = line_protocol(name, tag_constant_, tags, fields, *timestamp_us, integers, &keys);
  if (line && !keys.fit()) {
    // InfluxDB would refuse it, and with it the whole batch's answer would
    // say "partial write": it is lost either way, so it never goes out.
    ++dropped_;
  } else if (line) {
    append_line(std::move(*line), placement);
  }
  if (placement == Placement::back) flush_if_full();
}

void InfluxdbClient::submit_raw_line(std::optional<std::string_view> line) {
  if (!line || line->empty()) return;
  std::string_view text = *line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  append_line(std::string(text));
  flush_if_full();
}

void InfluxdbClient::flush_measurements() {
  // At most INFLUXDBCLIENT_REQUEST_LINES_MAX lines a request, so that the
  // buffer of a long outage never makes a body the server refuses as too big.
  while (!queued_metrics_.empty()) {
    const std::size_t sent = std::min(queued_metrics_.size(), INFLUXDBCLIENT_REQUEST_LINES_MAX);
    std::string body;
    for (std::size_t i = 0; i < sent; ++i) {
      if (i > 0) body += '\n';
      body += queued_metrics_[i];
    }
    bool cut_short = false;
    Response response = perform(postdata_url_, &body, INFLUXDBCLIENT_WRITE_ANSWER_MAX, cut_short);
    last_write_answer_ = std::move(response.body);
    const auto end = queued_metrics_.begin() + static_cast<std::ptrdiff_t>(sent);
    if (response.status == 204) {
      queued_metrics_.erase(queued_metrics_.begin(), end);
      continue;
    }
    if (response.status == 400) {
      // The server refused the batch as written: sending it again would fail
      // the same way and hold back every line queued after it.
      queued_metrics_.erase(queued_metrics_.begin(), end);
      refusals_.push_back(parse_write_refusal(last_write_answer_, sent));
      continue;
    }
    throw InfluxError("Failed to submit measurements! rc=" + std::to_string(response.status));
  }
}

WriteRefusal parse_write_refusal(std::string_view body, std::size_t batch_lines) {
  WriteRefusal refusal{batch_lines, std::string(body)};
  Json answer = Json::parse(body, nullptr, false);
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    refusal.reason = answer["error"].get<std::string>();
  // "partial write: ... dropped=N": InfluxDB stored the other points.
  constexpr std::string_view DROPPED = "dropped=";
  if (auto at = refusal.reason.rfind(DROPPED); at != std::string::npos) {
    const char* first = refusal.reason.data() + at + DROPPED.size();
    const char* last = refusal.reason.data() + refusal.reason.size();
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && ptr != first && n <= batch_lines) refusal.lines = n;
  }
  if (refusal.reason.size() > INFLUXDBCLIENT_REFUSAL_TEXT_MAX) {
    std::size_t cut = INFLUXDBCLIENT_REFUSAL_TEXT_MAX;
    // Never half a UTF-8 character: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(refusal.reason[cut]) & 0xC0) == 0x80) --cut;
    refusal.reason.resize(cut);
  }
  return refusal;
}

}  // namespace talmer
