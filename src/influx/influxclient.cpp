#include "influx/influxclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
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

/// What a backslash escapes: in a measurement name ',' and ' ', in a tag key,
/// a tag value or a field key also '='.
enum class Escaped { name, key };

/// For every byte, the texts in which it may need more than a copy: a bit
/// for names, one for keys and tag values, one for quoted field values.
constexpr unsigned char CARE_NAME = 1, CARE_KEY = 2, CARE_QUOTED = 4;
constexpr std::array<unsigned char, 256> CARE = [] {
  std::array<unsigned char, 256> care{};
  for (unsigned char b : {',', ' ', '\\', '\r', '\n'}) care[b] |= CARE_NAME | CARE_KEY;
  care['='] |= CARE_KEY;
  for (unsigned char b : {'"', '\\', '\r', '\n'}) care[b] |= CARE_QUOTED;
  return care;
}();

/// Appends `text` with its special bytes escaped by a backslash. A line end
/// would split the line, so it becomes a blank first. A backslash at the very
/// end would escape the separator written after it, so it becomes a blank as
/// well (elsewhere it stays as it is). What needs nothing goes in runs.
void append_escaped(std::string& out, std::string_view text, Escaped what) {
  const unsigned char mask = what == Escaped::key ? CARE_KEY : CARE_NAME;
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if ((CARE[static_cast<unsigned char>(ch)] & mask) == 0) continue;
    if (ch == '\\' && i + 1 < text.size()) continue;
    out.append(text.data() + done, i - done);
    const char escaped[2] = {'\\', ch == '\r' || ch == '\n' || ch == '\\' ? ' ' : ch};
    out.append(escaped, 2);
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
}

/// Appends a text field value: quoted, with '"' and '\' escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if ((CARE[static_cast<unsigned char>(ch)] & CARE_QUOTED) == 0) continue;
    out.append(text.data() + done, i - done);
    if (ch == '\r' || ch == '\n') {
      out += ' ';
    } else {
      const char escaped[2] = {'\\', ch};
      out.append(escaped, 2);
    }
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
  out += '"';
}

void append_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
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

/// Writes one line at the end of a text from its parts, in order: the name
/// (constructor), the tags, the fields, then finish(). Every rule of
/// line_protocol is kept here, so that each way of submitting writes the same
/// bytes. Until finish() keeps it, the line is cut off again when the writer
/// goes, even by an exception: the text is left as it was found.
class LineWriter {
 public:
  LineWriter(std::string& out, std::string_view name);
  ~LineWriter() {
    if (!kept_) out_.resize(start_);
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  /// Left out with an empty key or value. InfluxDB refuses a line that names
  /// a key twice, so a key met again (after the escaping) gives the first one
  /// its value, in its place.
  void tag(std::string_view key, std::string_view value);
  /// A field whose value text is written as it is (a number, True, False).
  void field(std::string_view key, std::string_view value_text);
  void text_field(std::string_view key, std::string_view text);
  void integer_field(std::string_view key, std::int64_t value, IntegerFields integers);
  /// Ends the line with its timestamp and keeps it; false when there is no
  /// line (no name, no tag or no field).
  bool finish(std::int64_t timestamp_us, LineKeys* keys);

 private:
  /// Where a written tag lies in the text; its value follows the key's '='.
  struct TagSpan {
    std::size_t key;
    std::size_t key_size;
    std::size_t value_size;
  };
  TagSpan& span(std::size_t i) {
    return i < spans_.size() ? spans_[i] : more_spans_[i - spans_.size()];
  }
  void replace_value(std::size_t i, std::string_view value);
  bool begin_field(std::string_view key);

  std::string& out_;
  const std::size_t start_;
  bool no_line_ = false;
  bool kept_ = false;
  std::size_t tags_ = 0;
  std::size_t fields_ = 0;
  LineKeys keys_;
  // Lines have a handful of tags: no allocation for them.
  std::array<TagSpan, 16> spans_;
  std::vector<TagSpan> more_spans_;
};

LineWriter::LineWriter(std::string& out, std::string_view name) : out_(out), start_(out.size()) {
  name = name_as_read(name);
  // A line that starts with '#' is a comment: the point would be lost.
  if (name.empty() || name.front() == '#') {
    no_line_ = true;
    return;
  }
  append_escaped(out_, name, Escaped::name);
}

void LineWriter::tag(std::string_view key, std::string_view value) {
  if (no_line_ || key.empty() || value.empty()) return;
  const std::size_t comma = out_.size();
  out_ += ',';
  const std::size_t key_at = out_.size();
  append_escaped(out_, key, Escaped::key);
  const std::size_t key_size = out_.size() - key_at;
  const std::string_view escaped_key(out_.data() + key_at, key_size);
  for (std::size_t i = 0; i < tags_; ++i) {
    const TagSpan& seen = span(i);
    if (std::string_view(out_.data() + seen.key, seen.key_size) == escaped_key) {
      out_.resize(comma);
      replace_value(i, value);
      return;
    }
  }
  out_ += '=';
  append_escaped(out_, value, Escaped::key);
  const TagSpan written{key_at, key_size, out_.size() - key_at - key_size - 1};
  if (tags_ < spans_.size()) {
    spans_[tags_] = written;
  } else {
    more_spans_.push_back(written);
  }
  ++tags_;
}

void LineWriter::replace_value(std::size_t i, std::string_view value) {
  std::string escaped;
  append_escaped(escaped, value, Escaped::key);
  TagSpan& seen = span(i);
  const std::size_t old_size = seen.value_size;
  out_.replace(seen.key + seen.key_size + 1, old_size, escaped);
  seen.value_size = escaped.size();
  for (std::size_t j = i + 1; j < tags_; ++j) span(j).key = span(j).key + escaped.size() - old_size;
}

bool LineWriter::begin_field(std::string_view key) {
  if (no_line_ || key.empty()) return false;
  if (fields_ == 0) {
    keys_.series_key = out_.size() - start_;
    out_ += ' ';
  } else {
    out_ += ',';
  }
  ++fields_;
  const std::size_t key_at = out_.size();
  append_escaped(out_, key, Escaped::key);
  keys_.longest_field_key = std::max(keys_.longest_field_key, out_.size() - key_at);
  out_ += '=';
  return true;
}

void LineWriter::field(std::string_view key, std::string_view value_text) {
  if (begin_field(key)) out_.append(value_text);
}

void LineWriter::text_field(std::string_view key, std::string_view text) {
  if (begin_field(key)) append_quoted(out_, text);
}

void LineWriter::integer_field(std::string_view key, std::int64_t value, IntegerFields integers) {
  if (!begin_field(key)) return;
  append_integer(out_, value);
  if (integers == IntegerFields::typed) out_ += 'i';
}

bool LineWriter::finish(std::int64_t timestamp_us, LineKeys* keys) {
  if (no_line_ || tags_ == 0 || fields_ == 0) return false;
  out_ += ' ';
  append_integer(out_, timestamp_us);
  if (keys) *keys = keys_;
  kept_ = true;
  return true;
}

void add_json_tags(LineWriter& line, const Json& tags) {
  if (!tags.is_object()) return;
  for (const auto& [key, value] : tags.items()) {
    if (key.empty() || value.is_null()) continue;
    if (value.is_string()) {
      line.tag(key, value.get_ref<const std::string&>());
    } else {
      line.tag(key, line_value_text(value));
    }
  }
}

void add_json_fields(LineWriter& line, const Json& fields, IntegerFields integers) {
  if (!fields.is_object()) return;
  for (const auto& [key, value] : fields.items()) {
    if (key.empty() || value.is_null()) continue;
    if (value.is_number_float()) {
      const double d = value.get<double>();
      if (std::isfinite(d)) line.field(key, float_repr(d));  // else: no line-protocol form
    } else if (value.is_number_unsigned()) {
      std::string digits = std::to_string(value.get<std::uint64_t>());
      if (integers == IntegerFields::typed) digits += 'i';
      line.field(key, digits);
    } else if (value.is_number_integer()) {
      line.integer_field(key, value.get<std::int64_t>(), integers);
    } else if (value.is_boolean()) {
      line.field(key, value.get<bool>() ? "True" : "False");
    } else if (value.is_string()) {
      line.text_field(key, value.get_ref<const std::string&>());
    } else {
      line.text_field(key, value.dump());
    }
  }
}

}  // namespace

std::optional<std::string> line_protocol(std::string_view name, const Json& constant_tags,
                                         const Json& tags, const Json& fields,
                                         std::int64_t timestamp_us, IntegerFields integers,
                                         LineKeys* keys) {
  std::string text;
  LineWriter line(text, name);
  add_json_tags(line, constant_tags);
  add_json_tags(line, tags);
  add_json_fields(line, fields, integers);
  if (!line.finish(timestamp_us, keys)) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------
// The write buffer

void LineBuffer::push_back(std::size_t start) {
  text_ += '\n';
  starts_.push_back(start);
}

void LineBuffer::push_front(std::string_view line) {
  // Rare (the stop's last points of the daemon's own figures): all moves.
  text_.erase(0, head_);
  text_.insert(0, line.size() + 1, '\n');
  text_.replace(0, line.size(), line);
  for (std::size_t& start : starts_) start = start - head_ + line.size() + 1;
  head_ = 0;
  starts_.push_front(0);
}

void LineBuffer::pop_front(std::size_t n) {
  n = std::min(n, starts_.size());
  starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(n));
  if (starts_.empty()) {
    // The backlog of an outage does not stay held once it is written.
    if (text_.capacity() > (std::size_t{1} << 20)) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
    head_ = 0;
    return;
  }
  head_ = starts_.front();
  // Spent text goes once it outweighs the rest: each byte moves about once.
  if (head_ < text_.size() - head_) return;
  text_.erase(0, head_);
  for (std::size_t& start : starts_) start -= head_;
  head_ = 0;
}

std::string_view LineBuffer::front_lines(std::size_t n) const {
  n = std::min(n, starts_.size());
  if (n == 0) return {};
  const std::size_t end = n < starts_.size() ? starts_[n] : text_.size();
  return std::string_view(text_).substr(starts_.front(), end - 1 - starts_.front());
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

  if (options_.tags.is_object()) {
    for (const auto& [key, value] : options_.tags.items())
      if (!key.empty() && !value.is_null())
        constant_tags_.emplace_back(key, line_value_text(value));
  }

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
  // Without keep_alive, every request on a connection of its own.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, options_.keep_alive ? 0L : 1L);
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
                                                 const std::string_view* post_body,
                                                 std::size_t max_body, bool& cut_short) {
  CURL* c = transport_->curl.get();
  Response response{0, {}};
  BodySink sink{&response.body, max_body};
  transport_->error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (post_body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would read the body from elsewhere.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->empty() ? "" : post_body->data());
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
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  connects_ += static_cast<std::uint64_t>(connects);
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
  const std::string_view empty;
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

void InfluxdbClient::drop_oldest_over(std::size_t max) {
  while (queued_metrics_.size() > max) {
    queued_metrics_.pop_front();
    ++dropped_;
  }
}

void InfluxdbClient::queue_written_line(bool written, std::size_t start, const LineKeys& keys,
                                        Placement placement) {
  if (!written) return;
  std::string& text = queued_metrics_.text();
  if (!keys.fit()) {
    // InfluxDB would refuse it, and with it the whole batch's answer would
    // say "partial write": it is lost either way, so it never goes out.
    text.resize(start);
    ++dropped_;
  } else if (placement == Placement::front) {
    const std::string line = text.substr(start);
    text.resize(start);
    drop_oldest_over(options_.buffer_max - 1);
    queued_metrics_.push_front(line);
  } else {
    queued_metrics_.push_back(start);
    drop_oldest_over(options_.buffer_max);
  }
}

void InfluxdbClient::flush_if_full() {
  if (!auto_flush_) return;
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

std::int64_t InfluxdbClient::timestamp_or_now(std::optional<std::int64_t> timestamp_us) const {
  if (timestamp_us) return *timestamp_us;
  const double now = clock_ ? clock_->now() : SystemClock().now();
  return static_cast<std::int64_t>(now * 1e6);
}

template <class AddTagsAndFields>
void InfluxdbClient::submit_line(std::string_view name, std::optional<std::int64_t> timestamp_us,
                                 Placement placement, const AddTagsAndFields& add) {
  const std::int64_t stamp = timestamp_or_now(timestamp_us);
  const std::size_t start = queued_metrics_.text().size();
  LineKeys keys;
  bool written = false;
  {
    LineWriter line(queued_metrics_.text(), name);
    for (const auto& [key, value] : constant_tags_) line.tag(key, value);
    add(line);
    written = line.finish(stamp, &keys);
  }
  queue_written_line(written, start, keys, placement);
  if (placement == Placement::back) flush_if_full();
}

void InfluxdbClient::submit_measurement(std::string_view name, const Json& fields, const Json& tags,
                                        std::optional<std::int64_t> timestamp_us,
                                        IntegerFields integers, Placement placement) {
  submit_line(name, timestamp_us, placement, [&](LineWriter& line) {
    add_json_tags(line, tags);
    add_json_fields(line, fields, integers);
  });
}

void InfluxdbClient::submit_point(std::string_view name, std::span<const LineTag> tags,
                                  std::span<const LineField> fields,
                                  std::optional<std::int64_t> timestamp_us, IntegerFields integers,
                                  Placement placement) {
  submit_line(name, timestamp_us, placement, [&](LineWriter& line) {
    for (const LineTag& tag : tags) line.tag(tag.key, tag.value);
    for (const LineField& field : fields) {
      if (const auto* integer = std::get_if<std::int64_t>(&field.value)) {
        line.integer_field(field.key, *integer, integers);
      } else {
        line.text_field(field.key, std::get<std::string_view>(field.value));
      }
    }
  });
}

void InfluxdbClient::submit_raw_line(std::optional<std::string_view> line) {
  if (!line || line->empty()) return;
  std::string_view text = *line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  const std::size_t start = queued_metrics_.text().size();
  queued_metrics_.text().append(text);
  queued_metrics_.push_back(start);
  drop_oldest_over(options_.buffer_max);
  flush_if_full();
}

void InfluxdbClient::flush_measurements() {
  // At most INFLUXDBCLIENT_REQUEST_LINES_MAX lines a request, so that the
  // buffer of a long outage never makes a body the server refuses as too big.
  while (!queued_metrics_.empty()) {
    const std::size_t sent = std::min(queued_metrics_.size(), INFLUXDBCLIENT_REQUEST_LINES_MAX);
    const std::string_view body = queued_metrics_.front_lines(sent);
    bool cut_short = false;
    Response response = perform(postdata_url_, &body, INFLUXDBCLIENT_WRITE_ANSWER_MAX, cut_short);
    last_write_answer_ = std::move(response.body);
    if (response.status == 204) {
      queued_metrics_.pop_front(sent);
      continue;
    }
    if (response.status == 400) {
      // The server refused the batch as written: sending it again would fail
      // the same way and hold back every line queued after it.
      queued_metrics_.pop_front(sent);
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
