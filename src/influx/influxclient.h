// InfluxdbClient: InfluxQL queries over InfluxDB's HTTP interface, and a
// buffered writer of line-protocol measurements sent in batches.
//
// Each rule worker owns one client for its queries; the metrics forwarder owns
// one for its writes. A client is used by the thread that built it only: it
// holds no lock. It never logs; every failure reaches the caller as an
// InfluxError (a refused status, a request that could not be made or ran out
// of time) or, for bad options, an Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "influx/client_options.h"

namespace talmer {

/// A submit flushes once this many lines or more are waiting.
inline constexpr std::size_t INFLUXDBCLIENT_FLUSH_LEN = 400;
/// Most lines one write request carries; a flush sends more in several.
inline constexpr std::size_t INFLUXDBCLIENT_REQUEST_LINES_MAX = 5000;
/// How much of a write's answer body is kept; the rest is not read.
inline constexpr std::size_t INFLUXDBCLIENT_WRITE_ANSWER_MAX = 4096;
/// InfluxDB refuses a point whose series key, "#!~#" and longest field key
/// together exceed this many bytes; such a line is never sent.
inline constexpr std::size_t INFLUXDB_MAX_KEY_BYTES = 65535;
/// How much of InfluxDB's reason for a refused write is kept.
inline constexpr std::size_t INFLUXDBCLIENT_REFUSAL_TEXT_MAX = 200;

/// A request broken off because the client's abort check said so (the
/// daemon's stop), not because the server failed.
struct InfluxAbortedError : InfluxError {
  using InfluxError::InfluxError;
};

/// A request that could not be made: no connection, no answer in time, a
/// server certificate that does not verify. The message is libcurl's text
/// (which never holds the credentials); `kind` sorts the common causes.
struct InfluxTransportError : InfluxError {
  enum class Kind { connection_refused, timed_out, host_not_found, certificate, other };
  InfluxTransportError(Kind kind, const std::string& text) : InfluxError(text), kind(kind) {}
  Kind kind;
};

/// What a check of one link to InfluxDB found: whether it works, and if not,
/// the cause in a form a caller can explain to an operator.
struct LinkCheck {
  enum class Outcome {
    ok,
    http_status,         ///< answered with an unexpected status: `status`, `detail`
    database_not_found,  ///< the database (InfluxDB 2/3: its mapping or bucket) does not exist
    query_error,         ///< the query was answered 200 with another error in `detail`
    connection_refused,
    timed_out,
    host_not_found,
    certificate,  ///< the server's certificate did not verify (or the CA file is unusable)
    transport,    ///< any other failure to make the request: `detail`
  };
  Outcome outcome = Outcome::ok;
  long status = 0;     ///< the HTTP status; 0 when no answer came
  std::string detail;  ///< InfluxDB's error text (at most INFLUXDBCLIENT_REFUSAL_TEXT_MAX bytes) or
                       ///< libcurl's
};

/// A write batch that InfluxDB refused as written (status 400).
struct WriteRefusal {
  std::size_t lines = 0;  ///< lines not stored: "dropped=N" of a partial write, else the batch
  std::string reason;     ///< InfluxDB's error text, at most INFLUXDBCLIENT_REFUSAL_TEXT_MAX bytes
};

/// What a refused write's answer says: the body's "error" text (or the body
/// itself when it is not such JSON), cut at INFLUXDBCLIENT_REFUSAL_TEXT_MAX
/// bytes on a character boundary; `lines` is the "dropped=N" of a partial
/// write when the text carries one, else `batch_lines`.
WriteRefusal parse_write_refusal(std::string_view body, std::size_t batch_lines);

/// Form encoding of a text for a query address: the unreserved bytes of
/// RFC 3986 kept, a space turned into '+', every other byte %XX in upper case.
std::string form_encode(std::string_view text);

/// How integer field values are written: as plain digits (InfluxDB stores
/// them as floats) or with the "i" suffix of integer fields.
enum class IntegerFields { plain, typed };

/// Sizes InfluxDB checks a line against: its escaped series key (name and
/// tags) and its longest escaped field key.
struct LineKeys {
  std::size_t series_key = 0;
  std::size_t longest_field_key = 0;
  bool fit() const { return series_key + 4 + longest_field_key <= INFLUXDB_MAX_KEY_BYTES; }
};

/// One line-protocol line "name,tags fields timestamp", or nothing when the
/// measurement has no tag or no field left to write. Constant tags come first,
/// then the given ones, each in its map's order; a key met again (a given tag
/// named like a constant one, say) replaces the first one's value in its
/// place, since InfluxDB refuses a line with a key twice. Blanks, tabs, line
/// ends and NUL bytes at the start of the name are dropped, as InfluxDB would
/// skip them, and a name that is then empty or begins with '#' (a comment to
/// InfluxDB) gives no line. Names, keys and tag values
/// are escaped so that InfluxDB reads them back unchanged, except that a
/// carriage return or line feed, and a backslash at the very end (which would
/// escape the separator after it), become blanks; null fields and fields that
/// are not finite numbers are left out, so are tags with a null or an empty value;
/// text field values are quoted. `constant_tags` and `tags` are JSON
/// objects (or null), `fields` likewise.
std::optional<std::string> line_protocol(std::string_view name, const Json& constant_tags,
                                         const Json& tags, const Json& fields,
                                         std::int64_t timestamp_us,
                                         IntegerFields integers = IntegerFields::plain,
                                         LineKeys* keys = nullptr);

/// A tag of a point submitted without JSON: its value as text. A tag with
/// an empty key or value is left out, as line_protocol leaves it out.
struct LineTag {
  std::string_view key;
  std::string_view value;
};

/// A field of a point submitted without JSON: an integer (written like a JSON
/// integer, see IntegerFields) or a text (quoted like a JSON text).
struct LineField {
  std::string_view key;
  std::variant<std::int64_t, std::string_view> value;
};

/// Where a submitted line goes in the write buffer.
enum class Placement { back, front };

/// The lines waiting to be written, kept end to end in one text (each line
/// followed by '\n') so that a batch goes out from where it lies, never
/// copied. Adding at the back and taking from the front cost in proportion
/// to the line (over time: spent text is let go in one move once it
/// outweighs the rest); putting a line at the front moves every other one.
/// A line is written at the end of text() and becomes a queued line by
/// push_back; text written there and not pushed must be cut off again before
/// any other call. Not thread-safe: it belongs to its client.
class LineBuffer {
 public:
  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  /// The text that a new line is written at the end of.
  std::string& text() { return text_; }
  /// Queues what was written from `start` to the end of text() as the last line.
  void push_back(std::size_t start);
  /// Queues `line` (not a part of text()) before every other line.
  void push_front(std::string_view line);
  /// Takes the first `n` lines (at most size()) off.
  void pop_front(std::size_t n = 1);
  /// The first `n` lines (at most size()) joined by "\n".
  std::string_view front_lines(std::size_t n) const;

 private:
  std::string text_;  ///< lines from head_ on; what lies before head_ is spent
  std::size_t head_ = 0;
  std::deque<std::size_t> starts_;  ///< where each queued line begins in text_
};

class InfluxdbClient {
 public:
  struct Response {
    long status;
    std::string body;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// Options from a JSON object: hostname ("localhost"), port (8086; a number
  /// or a decimal text), dbname (none), scheme ("http" or "https"), uri
  /// ("/write"; a "/" is put in front when missing), tags (constant tags),
  /// the time limits in seconds connect_timeout (5) and timeout (30; the
  /// whole request), buffer_max (INFLUXDBCLIENT_BUFFER_MAX) and max_answer_bytes
  /// (INFLUXDBCLIENT_ANSWER_MAX; both whole numbers from 1), and the credentials:
  /// username with password or password_file (the file's first line), sent as
  /// auth "token" ("Authorization: Token USER:PASSWORD", the default, only when
  /// both are non-empty) or "basic"; or token or token_file, sent as
  /// "Authorization: Token TOKEN". ca_file (https only) names the CA that the
  /// server's certificate must verify against; without it the system's store.
  /// The server is always verified. Unknown keys are ignored. Throws
  /// InfluxOptionError (see InfluxOptions::from_json). Makes no request. `clock`
  /// (not owned, may be null for the wall clock) gives the time of
  /// measurements submitted without a timestamp.
  explicit InfluxdbClient(const Json& options, const Clock* clock = nullptr);
  ~InfluxdbClient();
  InfluxdbClient(InfluxdbClient&&) noexcept;
  InfluxdbClient& operator=(InfluxdbClient&&) noexcept;

  /// GET of /query with the form-encoded database name and query text.
  /// Returns the answer as it came; throws InfluxError "Failed to query
  /// InfluxDB! rc=%d" on any status but 200, and before sending anything when
  /// the client has no database name. A 200 answer whose body grows past
  /// max_answer_bytes is broken off as it arrives (the rest is never read) and
  /// throws InfluxError "InfluxDB answer exceeds %d bytes".
  Response execute_query(std::string_view query);

  /// Checks the query link: runs SHOW RETENTION POLICIES ON "<dbname>", which
  /// InfluxDB 1.x answers with "database not found" for a missing database.
  /// Never throws for what the server or the network does; only
  /// InfluxAbortedError passes.
  LinkCheck check_query_link();

  /// Checks the write link: POSTs an empty body to postdata_url(), which
  /// InfluxDB answers 204 (404 for a missing database). The buffer is not
  /// touched. Throws like check_query_link.
  LinkCheck check_write_link();

  /// Queues one line (see line_protocol) stamped with `timestamp_us`, or the
  /// clock's time, then flushes when INFLUXDBCLIENT_FLUSH_LEN lines or more
  /// wait. A measurement without tags or without fields queues nothing, but
  /// the flush is still tried. A line whose keys InfluxDB would refuse
  /// (LineKeys::fit) is dropped and counted in dropped_lines(). With
  /// Placement::front the line goes before every waiting line and nothing is
  /// flushed. A flush error reaches the caller.
  void submit_measurement(std::string_view name, const Json& fields,
                          const Json& tags = Json::object(),
                          std::optional<std::int64_t> timestamp_us = std::nullopt,
                          IntegerFields integers = IntegerFields::plain,
                          Placement placement = Placement::back);

  /// Queues the line of one point like submit_measurement, from tags and
  /// fields given without JSON: the same line, byte for byte, that
  /// submit_measurement writes for JSON objects with these keys and values
  /// in this order (integers as JSON integers, texts as JSON texts), written
  /// straight into the write buffer.
  void submit_point(std::string_view name, std::span<const LineTag> tags,
                    std::span<const LineField> fields,
                    std::optional<std::int64_t> timestamp_us = std::nullopt,
                    IntegerFields integers = IntegerFields::plain,
                    Placement placement = Placement::back);

  /// Queues a ready line without its trailing carriage returns and line feeds
  /// (even when nothing is left), then flushes like submit_measurement. A null
  /// or empty line does nothing at all.
  void submit_raw_line(std::optional<std::string_view> line);

  /// POSTs every waiting line, joined by "\n", to postdata_url(), at most
  /// INFLUXDBCLIENT_REQUEST_LINES_MAX lines a request, oldest first, and
  /// drops each batch answered with 204. A batch answered with 400 was
  /// refused as written (sending it again would fail the same way): it is
  /// dropped, its refusal kept for take_refusals(), and the flush goes on. Any
  /// other status stops the flush and throws InfluxError "Failed to submit
  /// measurements! rc=%d", the batch kept with the rest for the next try. Does
  /// nothing when the buffer is empty. Of the answer body only the first
  /// INFLUXDBCLIENT_WRITE_ANSWER_MAX bytes are read; the status counts all the same.
  void flush_measurements();

  /// The refusals of the writes since the last call, oldest first.
  std::vector<WriteRefusal> take_refusals() { return std::exchange(refusals_, {}); }

  /// Called while a request runs (about once a second at least); when it
  /// returns true the request is broken off with InfluxAbortedError. Empty:
  /// never.
  void set_abort_check(std::function<bool()> check);

  /// The start of the body of the last write's answer (at most
  /// INFLUXDBCLIENT_WRITE_ANSWER_MAX bytes): InfluxDB's reason for a refusal.
  const std::string& last_write_answer() const { return last_write_answer_; }

  /// Whether a submission flushes once INFLUXDBCLIENT_FLUSH_LEN lines wait
  /// (on by default). Off, submissions only fill the bounded buffer.
  void set_auto_flush(bool on) { auto_flush_ = on; }

  std::size_t buffered_lines() const { return queued_metrics_.size(); }
  /// Lines dropped so far: by a full buffer, or made with keys InfluxDB refuses.
  std::uint64_t dropped_lines() const { return dropped_; }
  /// Connections made so far by requests that got an answer.
  std::uint64_t connects() const { return connects_; }
  /// scheme://hostname:port/uri?db=NAME&precision=u (NAME empty without a database).
  const std::string& postdata_url() const { return postdata_url_; }
  /// Sent with every request: Content-Type, then Authorization for the
  /// token forms of the credentials (Basic authentication is libcurl's).
  const Headers& postdata_headers() const { return postdata_headers_; }
  const std::string& hostname() const { return options_.hostname; }
  int port() const { return options_.port; }
  const std::optional<std::string>& dbname() const { return options_.dbname; }
  const std::string& uri() const { return options_.uri; }

 private:
  struct Transport;

  /// One request; the body read stops at `max_body` bytes, and `cut_short`
  /// tells whether more was coming. Throws InfluxTransportError.
  Response perform(const std::string& url, const std::string_view* post_body, std::size_t max_body,
                   bool& cut_short);
  std::string query_url(std::string_view query) const;
  std::int64_t timestamp_or_now(std::optional<std::int64_t> timestamp_us) const;
  /// Queues the line written from `start` to the end of the buffer's text,
  /// or cuts it off again and counts it dropped when InfluxDB would refuse
  /// its keys; `written` false: nothing was written.
  void queue_written_line(bool written, std::size_t start, const LineKeys& keys,
                          Placement placement);
  /// Writes one line: the constant tags, then what `add` writes with the
  /// line's writer; queues it and flushes as submit_measurement does.
  template <class AddTagsAndFields>
  void submit_line(std::string_view name, std::optional<std::int64_t> timestamp_us,
                   Placement placement, const AddTagsAndFields& add);
  /// Keeps the buffer within buffer_max lines, dropping the oldest.
  void drop_oldest_over(std::size_t max);
  void flush_if_full();
  bool auto_flush_ = true;

  InfluxOptions options_;
  Headers postdata_headers_;
  std::string postdata_url_;
  /// The constant tags as written: key and value text, in the options' order.
  std::vector<std::pair<std::string, std::string>> constant_tags_;
  LineBuffer queued_metrics_;
  std::uint64_t dropped_ = 0;
  std::uint64_t connects_ = 0;
  std::string last_write_answer_;
  std::vector<WriteRefusal> refusals_;
  const Clock* clock_ = nullptr;  ///< null: the wall clock
  std::unique_ptr<Transport> transport_;
};

}  // namespace talmer
