#include "influx/influxclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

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

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

struct InfluxdbClient::Transport {
  std::unique_ptr<CURL, CurlDeleter> curl;
  HeaderList headers;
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

/// The kind of a failed transfer, for callers that explain it.
InfluxTransportError::Kind transport_kind(CURLcode rc) {
  using Kind = InfluxTransportError::Kind;
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return Kind::connection_refused;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::host_not_found;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Kind::certificate;
    default:
      return Kind::other;
  }
}

void add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw InfluxError("curl_slist_append failed");
  list.release();
  list.reset(grown);
}

}  // namespace

InfluxdbClient::InfluxdbClient(const Json& options, const Clock* clock)
    : options_(InfluxOptions::from_json(options)), clock_(clock) {
  const InfluxCredentials& creds = options_.credentials;
  postdata_headers_.emplace_back("Content-Type", "application/octet-stream");
  if (creds.scheme == InfluxCredentials::Scheme::user_token)
    postdata_headers_.emplace_back("Authorization", "Token " + creds.username + ":" + creds.secret);
  if (creds.scheme == InfluxCredentials::Scheme::token)
    postdata_headers_.emplace_back("Authorization", "Token " + creds.secret);
  postdata_url_ = options_.scheme + "://" + options_.hostname + ":" +
                  std::to_string(options_.port) + options_.uri +
                  "?db=" + options_.dbname.value_or("") + "&precision=u";

  transport_ = std::make_unique<Transport>();
  transport_->curl.reset(curl_easy_init());
  if (!transport_->curl) throw InfluxError("curl_easy_init failed");
  // No "Expect: 100-continue" round trip before a large batch.
  add_header(transport_->headers, "Expect:");
  for (const auto& [name, value] : postdata_headers_)
    add_header(transport_->headers, name + ": " + value);
  CURL* c = transport_->curl.get();
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, transport_->headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, transport_->error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.total_ms);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);  // every request on a connection of its own
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (creds.scheme == InfluxCredentials::Scheme::basic) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, creds.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, creds.secret.c_str());
  }
  // The server is always verified; these are libcurl's defaults, set so that
  // no other default can turn them off.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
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
    throw InfluxTransportError(transport_kind(rc),
                               transport_->error[0] ? transport_->error : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string InfluxdbClient::query_url(std::string_view query) const {
  return options_.scheme + "://" + options_.hostname + ":" + std::to_string(options_.port) +
         "/query?db=" + form_encode(options_.dbname.value_or("")) + "&q=" + form_encode(query);
}

InfluxdbClient::Response InfluxdbClient::execute_query(std::string_view query) {
  if (!options_.dbname) throw InfluxError("No database name for the InfluxDB query");
  bool cut_short = false;
  Response response = perform(query_url(query), nullptr, options_.max_answer_bytes, cut_short);
  if (response.status != 200)
    throw InfluxError("Failed to query InfluxDB! rc=" + std::to_string(response.status));
  if (cut_short)
    throw InfluxError("InfluxDB answer exceeds " + std::to_string(options_.max_answer_bytes) +
                      " bytes");
  return response;
}

namespace {

LinkCheck transport_failure(const InfluxTransportError& e) {
  using Kind = InfluxTransportError::Kind;
  using Outcome = LinkCheck::Outcome;
  static constexpr std::pair<Kind, Outcome> OUTCOMES[] = {
      {Kind::connection_refused, Outcome::connection_refused},
      {Kind::timed_out, Outcome::timed_out},
      {Kind::host_not_found, Outcome::host_not_found},
      {Kind::certificate, Outcome::certificate},
  };
  LinkCheck check{Outcome::transport, 0, e.what()};
  for (const auto& [kind, outcome] : OUTCOMES)
    if (kind == e.kind) check.outcome = outcome;
  return check;
}

/// An answer's JSON document, or null when it is not JSON.
Json answer_document(std::string_view body) {
  try {
    return parse_json(body);
  } catch (const Json::exception&) {
    return Json();
  }
}

/// InfluxDB's error text in an answer: "error" (1.x) or "message" (2.x) of a
/// JSON body, else the body; cut like a write refusal's reason.
std::string answer_error(std::string_view body) {
  Json answer = answer_document(body);
  if (answer.is_object() && answer.contains("message") && answer["message"].is_string() &&
      !answer.contains("error"))
    return parse_write_refusal(answer["message"].get<std::string>(), 0).reason;
  return parse_write_refusal(body, 0).reason;
}

bool names_missing_database(const std::string& text) {
  return text.find("database not found") != std::string::npos ||
         (text.find("bucket") != std::string::npos && text.find("not found") != std::string::npos);
}

/// A check of an answer that came with an unexpected status.
LinkCheck refused(long status, std::string_view body) {
  LinkCheck check{LinkCheck::Outcome::http_status, status, answer_error(body)};
  if (status == 404 && names_missing_database(check.detail))
    check.outcome = LinkCheck::Outcome::database_not_found;
  return check;
}

/// What a query answered with 200 says: a statement InfluxDB could not run
/// is answered so, with its error inside the first result.
LinkCheck query_answer_check(std::string_view body) {
  Json answer = answer_document(body);
  if (!answer.is_object() || !answer.contains("results") || !answer["results"].is_array() ||
      answer["results"].empty() || !answer["results"][0].is_object())
    return {LinkCheck::Outcome::query_error, 200, answer_error(body)};
  const Json& result = answer["results"][0];
  if (!result.contains("error")) return {LinkCheck::Outcome::ok, 200, {}};
  const Json& error = result["error"];
  std::string text =
      parse_write_refusal(error.is_string() ? error.get<std::string>() : error.dump(), 0).reason;
  const auto outcome = names_missing_database(text) ? LinkCheck::Outcome::database_not_found
                                                    : LinkCheck::Outcome::query_error;
  return {outcome, 200, std::move(text)};
}

/// Bound of the answer to a link check: a list of retention policies.
constexpr std::size_t LINK_CHECK_ANSWER_MAX = 65536;

}  // namespace

LinkCheck InfluxdbClient::check_query_link() {
  if (!options_.dbname)
    return {LinkCheck::Outcome::database_not_found, 0, "no database name is set"};
  std::string identifier;
  for (char ch : *options_.dbname) {
    if (ch == '"' || ch == '\\') identifier += '\\';
    identifier += ch;
  }
  Response response{0, {}};
  try {
    bool cut_short = false;
    response = perform(query_url("SHOW RETENTION POLICIES ON \"" + identifier + "\""), nullptr,
                       LINK_CHECK_ANSWER_MAX, cut_short);
  } catch (const InfluxTransportError& e) {
    return transport_failure(e);
  }
  if (response.status != 200) return refused(response.status, response.body);
  return query_answer_check(response.body);
}

LinkCheck InfluxdbClient::check_write_link() {
  const std::string empty;
  Response response{0, {}};
  try {
    bool cut_short = false;
    response = perform(postdata_url_, &empty, INFLUXDBCLIENT_WRITE_ANSWER_MAX, cut_short);
  } catch (const InfluxTransportError& e) {
    return transport_failure(e);
  }
  if (response.status != 204) return refused(response.status, response.body);
  return {LinkCheck::Outcome::ok, 204, {}};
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
  if (queued_metrics_.size() >= options_.buffer_max) {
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
  auto line = line_protocol(name, options_.tags, tags, fields, *timestamp_us, integers, &keys);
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
