// InfluxdbClient against a real influxd (queries, writes read back) and a
// fake HTTP server (refused statuses, headers, batching, time limits).
#include "influx/influxclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "support/http_fake.h"
#include "support/influxd.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace talmer {

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Lines in a request body are joined by newlines with none after the last, so a body of 400 lines
// holds 399 newlines. An empty body would come out as 1 by that rule and is handled first.
std::size_t count_lines(const std::string& body) {
  if (body.empty()) return 0;
  return static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
}

// Options for a client that talks to `fake`. Keys in `extra` are assigned last and so replace the
// defaults, as when a test passes its own "dbname".
Json options_for(const FakeHttpServer& fake, Json extra = Json::object()) {
  Json o = {{"hostname", fake.host()}, {"port", fake.port()}, {"dbname", "metrics"}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

// Runs `f` and gives the text of the InfluxError it throws. If nothing is thrown the fixed text at
// the end comes back, so a comparison with an expected message fails visibly. An exception of
// another type passes through and fails the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const InfluxError& e) {
    return e.what();
  }
  return "(no InfluxError)";
}

// ---------------------------------------------------------------------------
// Text forms

TEST(FormEncodeTest, Table) {
  // A blank becomes "+", so a real plus sign has to become "%2B" or it would be read back as a
  // blank. Text outside ASCII is encoded byte by byte, two escapes for the two bytes of the u with
  // dots.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM cpu", "SELECT+%2A+FROM+cpu"},
      {"a+b", "a%2Bb"},
      {"/x/", "%2Fx%2F"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"'q' = \"d\"", "%27q%27+%3D+%22d%22"},
      {"m\xC3\xBC", "m%C3%BC"},
      {"\n\t%&", "%0A%09%25%26"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(form_encode(text), want) << text;
}

// Each case gives a name, constant tags, the tags and fields of the point, and the line expected
// with timestamp 42. An empty `want` means that no line may be made at all.
TEST(LineProtocolTest, EscapingTable) {
  struct Case {
    std::string name;
    Json constant, tags, fields;
    std::optional<std::string> want;
  };
  // An explicit empty object, since a bare `{}` would make a null Json.
  const Json none = Json::object();
  // Line ends turn into escaped blanks, so "k\n" and "k\r" end up as the same key; it is written
  // once, with the later value b. A backslash at the end of a key or value turns into a blank too,
  // because it would otherwise escape the separator after it. The equals sign is escaped in tags
  // and field keys but stays bare in the measurement name. The name with a NUL byte needs its
  // length of 6 spelled out, or it would end at that byte.
  const Case cases[] = {
      {"cpu", none, {{"host", "a"}}, {{"v", 1}}, "cpu,host=a v=1 42"},
      {"cpu", {{"dc", "eu west"}}, {{"host", "a"}}, {{"v", 1}}, "cpu,dc=eu\\ west,host=a v=1 42"},
      // A key given both ways is written once, the given value in the constant's place.
      {"cpu", {{"host", "c"}, {"dc", "x"}}, {{"host", "g"}}, {{"v", 1}}, "cpu,host=g,dc=x v=1 42"},
      {"cpu", none, {{"k\n", "a"}, {"k\r", "b"}}, {{"v", 1}}, "cpu,k\\ =b v=1 42"},
      // A longer value in an earlier place moves the tags after it.
      {"cpu",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"a", "a longer one"}, {"c", "z"}, {"k\\", "d"}, {"k ", "e"}},
       {{"v", 1}},
       "cpu,a=a\\ longer\\ one,b=2,c=z,k\\ =e v=1 42"},
      // What InfluxDB would skip at the start of a line, or read as a comment.
      {std::string(" \t\0cpu", 6), none, {{"h", "a"}}, {{"v", 1}}, "cpu,h=a v=1 42"},
      {"#cpu", none, {{"h", "a"}}, {{"v", 1}}, std::nullopt},
      {" \t", none, {{"h", "a"}}, {{"v", 1}}, std::nullopt},
      {"cpu", none, {{"h", "a,b=c d"}}, {{"v", 1}}, "cpu,h=a\\,b\\=c\\ d v=1 42"},
      {"cpu", none, {{"k,=y", "v"}}, {{"f =,", 1}}, "cpu,k\\,\\=y=v f\\ \\=\\,=1 42"},
      {"my cpu,x=1", none, {{"h", "a"}}, {{"v", 1}}, "my\\ cpu\\,x=1,h=a v=1 42"},
      {"cpu", none, {{"h", "a\nb\r\nc"}}, {{"v", 1}}, "cpu,h=a\\ b\\ \\ c v=1 42"},
      {"cpu", none, {{"h", "end\\"}}, {{"v", 1}}, "cpu,h=end\\  v=1 42"},
      {"cpu", none, {{"h", "a"}, {"empty", ""}}, {{"v", 1}}, "cpu,h=a v=1 42"},
      {"cpu",
       none,
       {{"h", "a"}},
       {{"s", "say \"hi\" \\ x"}},
       "cpu,h=a s=\"say \\\"hi\\\" \\\\ x\" 42"},
      {"cpu", none, {{"h", "a"}}, {{"s", "l1\nl2"}}, "cpu,h=a s=\"l1 l2\" 42"},
      {"cpu",
       none,
       {{"n", 7}, {"f", 2.5}, {"b", false}},
       {{"v", true}},
       "cpu,n=7,f=2.5,b=False v=True 42"},
      // Dropped: no tags, no fields, only an empty tag, no name.
      {"cpu", none, none, {{"v", 1}}, std::nullopt},
      {"cpu", none, {{"h", "a"}}, none, std::nullopt},
      {"cpu", none, {{"h", ""}}, {{"v", 1}}, std::nullopt},
      {"", none, {{"h", "a"}}, {{"v", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The dumps in the message tell the cases apart, as nearly all share the name "cpu".
    EXPECT_EQ(line_protocol(c.name, c.constant, c.tags, c.fields, 42), c.want)
        << c.name << " " << c.tags.dump() << " " << c.fields.dump();
  }
}

// Two of forty constant tags are overridden, one near the start and one further on. The given
// values are longer than the old ones and gain an escape, so the tags behind them shift in the
// text but must keep their order.
TEST(LineProtocolTest, ManyTagsKeepTheirPlaces) {
  Json constant = Json::object();
  std::string want = "m";
  for (int i = 0; i < 40; ++i) {
    constant["k" + std::to_string(i)] = std::to_string(i);
    want +=
        ",k" + std::to_string(i) + "=" + (i == 3 || i == 30 ? "given\\ value" : std::to_string(i));
  }
  EXPECT_EQ(
      line_protocol("m", constant, {{"k3", "given value"}, {"k30", "given value"}}, {{"v", 1}}, 0),
      want + " v=1 0");
}

// Whole floating-point numbers keep ".0" up to 9999999999999998.0, and the exponent form begins at
// 1e16. On the small side 0.0001 is written out while 1e-5 becomes "1e-05", with at least two
// exponent digits. 12345678901234567.0 has no exact double and shows its nearest neighbour, ending
// in 568. The last case is the largest unsigned 64-bit integer, which would turn negative if it
// went through a signed type.
TEST(LineProtocolTest, NumberTextForms) {
  // Expected texts as python's repr() writes them.
  const std::pair<Json, std::string> cases[] = {
      {Json(1.0), "1.0"},
      {Json(0.5), "0.5"},
      {Json(1e16), "1e+16"},
      {Json(1e-5), "1e-05"},
      {Json(1e-4), "0.0001"},
      {Json(1e15), "1000000000000000.0"},
      {Json(-0.0), "-0.0"},
      {Json(1.5e300), "1.5e+300"},
      {Json(2.5e-5), "2.5e-05"},
      {Json(123456.789), "123456.789"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(12345678901234567.0), "1.2345678901234568e+16"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(5e-324), "5e-324"},
      {Json(-80), "-80"},
      {Json(18446744073709551615u), "18446744073709551615"},
  };
  for (const auto& [value, want] : cases) {
    // The value serves as tag and as field at once, so both places must use the same text for a
    // number.
    EXPECT_EQ(line_protocol("m", Json::object(), {{"t", value}}, {{"v", value}}, 0),
              "m,t=" + want + " v=" + want + " 0")
        << value.dump();
  }
}

TEST(LineProtocolTest, TypedIntegerFieldsCarryTheSuffix) {
  // With typed integers the suffix "i" goes on integer fields alone. The float 2.0, the boolean
  // and the string "7" stay as they are, and so does the integer tag t=5, since tag values are
  // text in line protocol.
  Json fields = {{"n", 2},  {"u", 18446744073709551615u}, {"neg", -3}, {"f", 2.0}, {"b", true},
                 {"s", "7"}};
  EXPECT_EQ(line_protocol("m", Json::object(), {{"t", 5}}, fields, 0, IntegerFields::typed),
            "m,t=5 n=2i,u=18446744073709551615i,neg=-3i,f=2.0,b=True,s=\"7\" 0");
  EXPECT_EQ(line_protocol("m", Json::object(), {{"t", 5}}, {{"n", 2}}, 0), "m,t=5 n=2 0")
      << "plain by default";
}

// ---------------------------------------------------------------------------
// Options

TEST(InfluxdbClientOptionsTest, DefaultsAndConversions) {
  // An empty set of options is enough for a client: the database name is then left empty in the
  // address and no Authorization header is sent.
  InfluxdbClient plain(Json::object());
  EXPECT_EQ(plain.postdata_url(), "http://localhost:8086/write?db=&precision=u");
  EXPECT_EQ(plain.postdata_headers(),
            (InfluxdbClient::Headers{{"Content-Type", "application/octet-stream"}}));

  // A port given as text is converted, a "uri" without a leading slash gets one, and one that has
  // it keeps a single slash. An option the client does not know is passed over and does not make
  // the constructor throw.
  InfluxdbClient c({{"hostname", "db.example"},
                    {"port", "8087"},
                    {"dbname", "tsdb"},
                    {"scheme", "https"},
                    {"uri", "api/write"},
                    {"unknown", [] { return Json::array(); }()}});
  EXPECT_EQ(c.port(), 8087);
  EXPECT_EQ(c.postdata_url(), "https://db.example:8087/api/write?db=tsdb&precision=u");
  EXPECT_EQ(InfluxdbClient(Json{{"uri", "/w"}}).uri(), "/w");

  // Both ends of the port range, 65535 and 1. Text may carry blanks around the number and one plus
  // sign; "++1" below is refused.
  EXPECT_EQ(InfluxdbClient(Json{{"port", 65535}}).port(), 65535);
  EXPECT_EQ(InfluxdbClient(Json{{"port", " +1 "}}).port(), 1);
  // The large values guard against wrapping. "18446744073709551617" is 2^64 + 1 and would become
  // port 1 if cut to 64 bits, and 1e300 fits no integer type. Fractions, zero, negative numbers,
  // booleans and arrays are refused as well.
  const Json bad_ports[] = {"80a",
                            80.5,
                            "",
                            -1,
                            0,
                            65536,
                            "65536",
                            "0",
                            "-1",
                            1e300,
                            "++1",
                            "18446744073709551617",
                            18446744073709551615ull,
                            9223372036854775807ll,
                            true,
                            Json::array()};
  for (const Json& port : bad_ports) {
    EXPECT_THROW(InfluxdbClient(Json{{"port", port}}), Error) << port.dump();
  }
  // These options are stricter than the port: "buffer_max" takes no number in text form,
  // "max_answer_bytes" refuses 1e9 because it is a floating-point value although whole, and
  // "keep_alive" wants a real boolean and not 1.
  for (const Json& bad :
       {Json{{"uri", ""}}, Json{{"tags", "x"}}, Json{{"buffer_max", 0}}, Json{{"buffer_max", 2.5}},
        Json{{"buffer_max", "9"}}, Json{{"max_answer_bytes", 0}}, Json{{"max_answer_bytes", -5}},
        Json{{"max_answer_bytes", 1e9}}, Json{{"keep_alive", 1}}}) {
    EXPECT_THROW(InfluxdbClient{bad}, Error) << bad.dump();
  }
  // 2^64 - 1 is accepted, so "buffer_max" has a lower bound of 1 but none above within 64 bits.
  EXPECT_NO_THROW(InfluxdbClient(Json{{"buffer_max", 18446744073709551615ull}}));
}

// What each form of credentials puts on the wire, queries and writes alike.
TEST(InfluxdbClientOptionsTest, CredentialsAsSent) {
  FakeHttpServer fake;
  fake.set_response(200, "{}");
  TempDir tmp;
  // A user name and password count only when both are there and not empty; otherwise no header is
  // sent and nothing is refused. By default they travel as "Token user:password". With "basic"
  // they are Base64, where "dTpwOnc=" is "u:p:w". A file supplies its first line without the line
  // end, so "p:w\nx" gives "p:w".
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {{{"username", "u"}, {"password", "p:w"}}, "Token u:p:w"},
      {{{"username", "u"}}, std::nullopt},
      {{{"password", "p"}}, std::nullopt},
      {{{"username", ""}, {"password", "p"}}, std::nullopt},
      {{{"username", "u"}, {"password", ""}}, std::nullopt},
      {{{"auth", "token"}, {"username", "u"}, {"password_file", tmp.write("pw", "p:w\nx")}},
       "Token u:p:w"},
      {{{"auth", "basic"}, {"username", "u"}, {"password", "p:w"}}, "Basic dTpwOnc="},
      {{{"auth", "basic"}, {"username", "u"}, {"password_file", tmp.write("pw2", "p:w\r\n")}},
       "Basic dTpwOnc="},
      {{{"token", "tok=="}}, "Token tok=="},
      {{{"token_file", tmp.write("token", "tok==\n")}}, "Token tok=="},
  };
  for (const auto& [creds, want] : cases) {
    // Requests of the case before are cleared, so that the count of 2 at the end stands for this
    // case's one query and one write.
    fake.clear_requests();
    InfluxdbClient client(options_for(fake, creds));
    client.execute_query("SHOW DATABASES");
    client.submit_raw_line("m,t=a v=1 1");
    // A query needs status 200 and a write 204, so the fake's answer is switched between the two
    // and set back for the next case.
    fake.set_response(204);
    client.flush_measurements();
    fake.set_response(200, "{}");
    for (const auto& req : fake.requests()) {
      EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(req.has_header("Authorization"), want.has_value()) << creds.dump();
      if (want) {
        EXPECT_EQ(req.header("Authorization"), *want) << creds.dump();
      }
    }
    EXPECT_EQ(fake.request_count(), 2u);
  }
  // Refusals are InfluxOptionErrors naming the option (the daemon's start-up
  // checks show them with its section; see the settings tests).
  try {
    // Reaching the line after the constructor means nothing was thrown. ADD_FAILURE then records
    // it, since the catch block with its checks would simply be skipped.
    InfluxdbClient(Json{{"token", "t"}, {"username", "u"}});
    ADD_FAILURE() << "a token with a user name was accepted";
  } catch (const InfluxOptionError& e) {
    EXPECT_EQ(e.key, "token");
    EXPECT_STREQ(
        e.what(),
        "InfluxDB client option 'token' cannot be given together with username or password");
  }
  // A CA file that does not exist is refused when the client is made, before any request is tried.
  EXPECT_THROW(InfluxdbClient(Json{{"scheme", "https"}, {"ca_file", tmp.path("none")}}),
               InfluxOptionError);
}

// ---------------------------------------------------------------------------
// Against the fake server

TEST(InfluxdbClientFakeTest, QueryAddressAndRefusedStatuses) {
  FakeHttpServer fake;
  // The "uri" option applies to writes, so the query still goes to /query. The database name and
  // the query text are both form-encoded: "my db/1" becomes "my+db%2F1", and the plus in 'x+y'
  // becomes "%2B" while blanks become plus signs.
  InfluxdbClient client(options_for(fake, {{"dbname", "my db/1"}, {"uri", "/elsewhere"}}));
  fake.set_response(200, R"({"results":[]})");
  auto answer = client.execute_query("SELECT * FROM cpu WHERE a = 'x+y'");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"results":[]})");
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/query?db=my+db%2F1&q=SELECT+%2A+FROM+cpu+WHERE+a+%3D+%27x%2By%27");
  EXPECT_EQ(req.body, "");

  // 204 is in the list on purpose: it is success for a write but a failure for a query, which has
  // to bring a body.
  for (int status : {500, 204, 404}) {
    fake.set_response(status, "{}");
    EXPECT_EQ(error_of([&] { client.execute_query("SELECT 1"); }),
              "Failed to query InfluxDB! rc=" + std::to_string(status));
  }
}

// A body far larger than the socket buffers on both ends, so that a client
// that reads it all is told apart from one that hangs up early.
constexpr std::size_t HUGE_BODY = 64u << 20;

// The bound is on the bytes received, whether or not the server announces a length, and the client
// must stop reading once it is passed and not merely report it at the end.
TEST(InfluxdbClientFakeTest, QueryAnswerIsCutOffPastItsBound) {
  FakeHttpServer fake;
  InfluxdbClient client(options_for(fake, {{"max_answer_bytes", 1024}}));

  fake.set_streamed_response(200, HUGE_BODY);
  EXPECT_EQ(error_of([&] { client.execute_query("SELECT 1"); }),
            "InfluxDB answer exceeds 1024 bytes");
  // The client returns as soon as it gives up, while the server may still be sending. The byte
  // count is read after the fake has finished its answer, or it could look small for the wrong
  // reason.
  ASSERT_TRUE(fake.wait_for_answers(1, std::chrono::seconds(10)));
  // Half of the body is 32 MiB. A client that hangs up after about 1024 bytes leaves the server
  // with little more than what the socket buffers took.
  EXPECT_LT(fake.last_body_bytes_sent(), HUGE_BODY / 2) << "the client read the whole answer";

  // At the bound, arriving in pieces, and just past it.
  fake.set_streamed_response(200, 1024, 100);
  // 1024 bytes are still allowed, one more is not. Pieces of 100 bytes do not divide the bound
  // evenly, so the limit has to be kept as a running total and not per piece.
  EXPECT_EQ(client.execute_query("SELECT 1").body, std::string(1024, 'x'));
  fake.set_streamed_response(200, 1025, 100);
  EXPECT_EQ(error_of([&] { client.execute_query("SELECT 1"); }),
            "InfluxDB answer exceeds 1024 bytes");
  fake.set_response(200, std::string(1025, 'x'));  // with its length in the head
  EXPECT_EQ(error_of([&] { client.execute_query("SELECT 1"); }),
            "InfluxDB answer exceeds 1024 bytes");
  // A refused query says so, however long its answer.
  fake.set_streamed_response(500, 4096);
  // The body is 4096 bytes against a bound of 1024, yet the status must win, as it tells an
  // operator more than the size does.
  EXPECT_EQ(error_of([&] { client.execute_query("SELECT 1"); }),
            "Failed to query InfluxDB! rc=500");
  // The client stays usable.
  fake.set_response(200, "{}");
  EXPECT_EQ(client.execute_query("SELECT 1").body, "{}");
}

TEST(InfluxdbClientFakeTest, WriteKeepsTheStartOfAHugeErrorBody) {
  FakeHttpServer fake;
  InfluxdbClient client(options_for(fake));
  client.submit_raw_line("m,h=a v=1 1");

  fake.set_streamed_response(500, HUGE_BODY);
  // Unlike a query, a write with an overlong answer does not fail for its length. The error names
  // the status, the start of the body is kept for the log, and the line stays queued for another
  // try.
  EXPECT_EQ(error_of([&] { client.flush_measurements(); }),
            "Failed to submit measurements! rc=500");
  EXPECT_EQ(client.last_write_answer(), std::string(INFLUXDBCLIENT_WRITE_ANSWER_MAX, 'x'));
  EXPECT_EQ(client.buffered_lines(), 1u);
  ASSERT_TRUE(fake.wait_for_answers(1, std::chrono::seconds(10)));
  EXPECT_LT(fake.last_body_bytes_sent(), HUGE_BODY / 2) << "the client read the whole answer";

  fake.set_streamed_response(400, HUGE_BODY);
  // The same line is sent again, now with status 400. No exception is expected: the line leaves
  // the buffer and turns up as a refusal.
  client.flush_measurements();
  EXPECT_EQ(client.last_write_answer().size(), INFLUXDBCLIENT_WRITE_ANSWER_MAX);
  auto refusals = client.take_refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].lines, 1u);
  // The body is no JSON, so its raw text serves as the reason. It is cut at a limit of its own,
  // apart from the one on the stored answer.
  EXPECT_EQ(refusals[0].reason, std::string(INFLUXDBCLIENT_REFUSAL_TEXT_MAX, 'x'));
  EXPECT_EQ(client.buffered_lines(), 0u);
}

TEST(InfluxdbClientFakeTest, QueryWithoutDatabaseSendsNothing) {
  FakeHttpServer fake;
  Json opts = options_for(fake);
  opts.erase("dbname");
  InfluxdbClient client(opts);
  // A missing "dbname" is an error found before anything is sent. An empty one, tried below, is a
  // value like another and goes out as "db=".
  EXPECT_THROW(client.execute_query("SELECT 1"), InfluxError);
  EXPECT_EQ(fake.request_count(), 0u);

  opts["dbname"] = "";
  InfluxdbClient empty(opts);
  empty.execute_query("SELECT 1");
  EXPECT_EQ(fake.requests().at(0).target, "/query?db=&q=SELECT+1");
}

TEST(InfluxdbClientFakeTest, WriteRefusedKeepsBufferUnless400) {
  FakeHttpServer fake;
  InfluxdbClient client(options_for(fake, {{"uri", "api/write"}}));
  client.submit_measurement("cpu", {{"v", 1}}, {{"h", "a"}}, 10);
  // The line end given here must not reach the body, where lines are joined by one newline each.
  // The expected text further down shows none doubled or trailing.
  client.submit_raw_line("cpu,h=b v=2 20\r\n");

  // 200 is a success for queries but not for writes, which expect 204. The flush throws, and both
  // lines remain in the buffer, neither sent nor counted as dropped.
  fake.set_response(200, "");
  EXPECT_EQ(error_of([&] { client.flush_measurements(); }),
            "Failed to submit measurements! rc=200");
  EXPECT_EQ(client.buffered_lines(), 2u);
  EXPECT_EQ(client.dropped_lines(), 0u);
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/write?db=metrics&precision=u");
  EXPECT_EQ(req.body, "cpu,h=a v=1 10\ncpu,h=b v=2 20");

  fake.set_response(400, R"({"error":"unable to parse"})");
  client.flush_measurements();  // a refusal is no failure of the flush
  EXPECT_EQ(client.last_write_answer(), R"({"error":"unable to parse"})");
  EXPECT_EQ(client.buffered_lines(), 0u);
  // Refused lines are reported through `take_refusals` and are not added to the dropped count, so
  // adding up both figures counts no line twice.
  EXPECT_EQ(client.dropped_lines(), 0u);
  auto refusals = client.take_refusals();
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].lines, 2u);
  EXPECT_EQ(refusals[0].reason, "unable to parse");
  // Taking the refusals empties the list, so a second call right after the first finds nothing.
  EXPECT_TRUE(client.take_refusals().empty());

  client.submit_raw_line("cpu,h=c v=3 30");
  fake.set_response(204);
  client.flush_measurements();
  EXPECT_EQ(client.buffered_lines(), 0u);
  EXPECT_EQ(fake.requests().back().body, "cpu,h=c v=3 30");
  // Nothing waiting: nothing sent.
  const auto before = fake.request_count();
  client.flush_measurements();
  EXPECT_EQ(fake.request_count(), before);
}

TEST(InfluxdbClientFakeTest, LargeFlushGoesOutInRequestsOfAtMost5000Lines) {
  FakeHttpServer fake;
  fake.set_response(204);
  InfluxdbClient client(options_for(fake));
  // Left on, automatic flushing would send a request each time 400 lines wait, and the split at
  // 5000 would not come into play.
  client.set_auto_flush(false);
  for (int i = 0; i < 12000; ++i) client.submit_raw_line("m,h=a v=" + std::to_string(i) + " 1");
  client.flush_measurements();
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> lines;
  for (const auto& r : requests)
    lines.push_back(std::count(r.body.begin(), r.body.end(), '\n') + 1);
  // 12000 lines make two full requests and a rest of 2000. The first and last line are checked as
  // well, to show that the order holds across the requests.
  EXPECT_EQ(lines, (std::vector<std::size_t>{5000, 5000, 2000}));
  EXPECT_EQ(requests[0].body.substr(0, 11), "m,h=a v=0 1");
  EXPECT_EQ(requests[2].body.substr(requests[2].body.size() - 15), "m,h=a v=11999 1");
  EXPECT_EQ(client.buffered_lines(), 0u);

  // A failure stops the flush and keeps the batch; a refusal (400) drops
  // that batch and the flush goes on with the next.
  for (int i = 0; i < 12000; ++i) client.submit_raw_line("m,h=a v=1 1");
  fake.set_response(500);
  // The first request of 5000 fails and the flush ends there. All 12000 lines are still waiting,
  // so a batch is taken off the buffer after its answer and not before.
  EXPECT_THROW(client.flush_measurements(), InfluxError);
  EXPECT_EQ(client.buffered_lines(), 12000u);
  fake.set_response(400);
  client.flush_measurements();
  EXPECT_EQ(client.buffered_lines(), 0u);
  auto refusals = client.take_refusals();
  // With status 400 the flush does not stop: each of the three batches is dropped in turn and
  // leaves one refusal, the last for 2000 lines.
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_EQ(refusals[2].lines, 2000u);
}

TEST(WriteRefusal, ReadFromTheAnswer) {
  struct Case {
    std::string body;
    std::size_t lines;
    std::string reason;
  };
  // 199 one-byte letters, then a character of two bytes, then more text. Cutting by bytes alone
  // could leave half of that character and make the reason invalid UTF-8.
  const std::string long_text = std::string(199, 'a') + "\xC3\xBC" + "tail";
  // The second argument below is the batch size, 7. A "dropped=N" in the text gives the number of
  // refused lines if it fits the batch; 99 does not, so all 7 count, as they do when no number is
  // given. A body that is not JSON becomes the reason as it stands.
  const Case cases[] = {
      {R"({"error":"partial write: max key length exceeded: 65597 > 65535 dropped=1"})", 1,
       "partial write: max key length exceeded: 65597 > 65535 dropped=1"},
      {R"({"error":"partial write: field type conflict dropped=3"})", 3,
       "partial write: field type conflict dropped=3"},
      {R"({"error":"unable to parse 'x': missing fields"})", 7,
       "unable to parse 'x': missing fields"},
      {R"({"error":"partial write dropped=99"})", 7, "partial write dropped=99"},  // > the batch
      {"not json at all", 7, "not json at all"},
      {R"({"error":")" + long_text + R"("})", 7,
       std::string(199, 'a')},  // cut before the 2-byte char
  };
  for (const Case& c : cases) {
    WriteRefusal r = parse_write_refusal(c.body, 7);
    EXPECT_EQ(r.lines, c.lines) << c.body;
    EXPECT_EQ(r.reason, c.reason) << c.body;
  }
}

// InfluxDB refuses a point whose series key with its longest field key is
// over 64 KiB, and then the whole batch's answer is an error: such a line is
// never queued, and counted as dropped.
TEST(InfluxdbClientFakeTest, LineWithKeysInfluxDbRefusesIsDroppedWhenMade) {
  FakeHttpServer fake;
  fake.set_response(204);
  InfluxdbClient client(options_for(fake));
  // A value that exactly fills the limit: besides the value, 4 bytes for "m,t=", 1 for the field
  // key "f" and 4 more are counted. With "fx" as the field key, or one more letter in the value,
  // the total is one byte too many.
  const std::string fits(INFLUXDB_MAX_KEY_BYTES - 4 - std::string("m,t=").size() - 1, 'v');
  client.submit_measurement("m", {{"f", 1}}, {{"t", fits}}, 1);
  EXPECT_EQ(client.buffered_lines(), 1u);
  client.submit_measurement("m", {{"fx", 1}}, {{"t", fits}}, 1);
  client.submit_measurement("m", {{"f", 1}}, {{"t", fits + "y"}}, 1);
  // 65500 blanks come to 131000 bytes once each has its backslash, so it is the escaped text that
  // is measured.
  client.submit_measurement("m", {{"f", 1}}, {{"t", std::string(65500, ' ')}}, 1);  // escaped: 2x
  EXPECT_EQ(client.buffered_lines(), 1u);
  // The three lines are counted when they are submitted; no flush has happened yet.
  EXPECT_EQ(client.dropped_lines(), 3u);
}

// A point given without JSON becomes, byte for byte, the line that the same
// tags and fields given as JSON objects make, through the client's own
// constant tags, its key-size check and its buffer.
TEST(InfluxdbClientFakeTest, PointsWithoutJsonWriteWhatLineProtocolWrites) {
  using FieldValue = std::variant<std::int64_t, std::string>;
  // Tags and fields are kept as ordered lists of pairs, not as Json, so that a case can hold the
  // same key twice. The loop below builds both forms from them.
  struct Case {
    std::string name;
    Json constant;
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<std::pair<std::string, FieldValue>> fields;
    IntegerFields integers = IntegerFields::plain;
  };
  const Json none = Json::object();
  const std::vector<std::pair<std::string, FieldValue>> result = {{"rc", 2}, {"message", "ok"}};
  const std::string fits(INFLUXDB_MAX_KEY_BYTES - 4 - std::string("m,t=").size() - 1, 'v');
  std::vector<std::pair<std::string, std::string>> many_tags;
  // k0 to k19 are followed by k18 and k2 again, which makes 22 entries and 20 distinct keys. One
  // repeat concerns a late key and one an early one.
  for (int i = 0; i < 20; ++i) many_tags.emplace_back("k" + std::to_string(i), std::to_string(i));
  many_tags.emplace_back("k18", "again");  // a key met again past the first sixteen
  many_tags.emplace_back("k2", "again");
  // The expected line is not written out here but made by `line_protocol`, whose own text is
  // pinned by the tables above. In the size cases at the end, 32767 commas would fit as given, but
  // escaping doubles them to 65534 bytes, and "m,t=" takes them past the limit.
  const Case cases[] = {
      {"talmerd_check", none, {{"rule", "disk"}, {"host", "web01"}, {"object", "sda"}}, result},
      {"cpu", {{"dc", "eu west"}, {"n", 7}, {"b", false}, {"z", nullptr}}, {{"host", "a"}}, result},
      // Spaces, commas and equals signs, line ends, a backslash at the end.
      {"my cpu,x=1",
       none,
       {{"h", "a,b=c d"}, {"k,=y", "v"}, {"l", "a\nb\r\nc"}, {"e", "end\\"}, {"m", "a\\,b"}},
       {{"f =,", 1}, {"s", "say \"hi\" \\ x\r\nnext\\"}}},
      // Given tags named like constant ones take their places; an empty given
      // value leaves the constant one as it was.
      {"cpu",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"host", "c"}},
       {{"a", "a much longer value"}, {"c", "z"}, {"host", ""}, {"d", "4"}, {"a", "x"}},
       result},
      // Keys that differ only in what the escaping turns into a blank.
      {"cpu", {{"k ", "c"}}, {{"k\n", "a"}, {"k\r", "b"}, {"k\\", "d"}}, result},
      {"cpu", none, many_tags, result},
      {"cpu", none, {{"", "no key"}, {"empty", ""}, {"h", "a"}}, {{"", 5}, {"v", 1}}},
      {"m\xC3\xBC",
       {{"r\xC3\xA9gion", "\xC3\xA9t\xC3\xA9"}},
       {{"h\xC3\xB6st", "\xE6\x97\xA5\xE6\x9C\xAC"}},
       {{"message", "na\xC3\xAFve \xE2\x9C\x93"}}},
      {"cpu",
       none,
       {{"h", "a"}},
       {{"rc", -9223372036854775807LL - 1}, {"big", 9223372036854775807LL}, {"s", "7"}},
       IntegerFields::typed},
      // No line: a name InfluxDB skips or reads as a comment, no tag, no field.
      {std::string(" \t\0cpu", 6), none, {{"h", "a"}}, result},
      {"#cpu", none, {{"h", "a"}}, result},
      {" \t", none, {{"h", "a"}}, result},
      {"cpu", none, {{"h", ""}}, result},
      {"cpu", none, {{"h", "a"}}, {}},
      // At the size InfluxDB takes, and past it (by the value, by the field key).
      {"m", none, {{"t", fits}}, {{"f", 1}}},
      {"m", none, {{"t", fits + "y"}}, {{"f", 1}}},
      {"m", none, {{"t", fits}}, {{"fx", 1}}},
      {"m", none, {{"t", std::string(32767, ',')}}, {{"f", 1}}},
  };
  FakeHttpServer fake;
  fake.set_response(204);
  for (const Case& c : cases) {
    Json tags = Json::object();
    std::vector<LineTag> line_tags;
    for (const auto& [key, value] : c.tags) {
      // Assigning to a key that is already there replaces its value and keeps its place. This sets
      // the rule for repeated tags that `submit_point` has to follow: the later value in the
      // earlier position.
      tags[key] = value;
      line_tags.push_back({key, value});
    }
    Json fields = Json::object();
    std::vector<LineField> line_fields;
    for (const auto& [key, value] : c.fields) {
      if (const auto* n = std::get_if<std::int64_t>(&value)) {
        fields[key] = *n;
        line_fields.push_back({key, *n});
      } else {
        fields[key] = std::get<std::string>(value);
        // The field holds a view of the string inside `c.fields`, which lives as long as the
        // loop's table. A view of a temporary would dangle by the time the point is submitted.
        line_fields.push_back({key, std::string_view(std::get<std::string>(value))});
      }
    }
    LineKeys keys;
    const auto want = line_protocol(c.name, c.constant, tags, fields, 42, c.integers, &keys);
    // `line_protocol` can return a line whose keys are too long and reports that through `keys`.
    // The client sends a line when there is one and its keys fit.
    const bool sent = want && keys.fit();
    const std::string label = c.name + " " + c.constant.dump() + " " + tags.dump().substr(0, 80);

    InfluxdbClient client(options_for(fake, {{"tags", c.constant}}));
    client.submit_point(c.name, line_tags, line_fields, 42, c.integers);
    client.submit_measurement(c.name, fields, tags, 42, c.integers);
    // The same point is submitted twice, once without and once with Json, so the buffer holds two
    // lines or none. An oversized line counts as dropped for each submission; a point that makes
    // no line, such as one without tags, is not counted.
    EXPECT_EQ(client.buffered_lines(), sent ? 2u : 0u) << label;
    EXPECT_EQ(client.dropped_lines(), want && !sent ? 2u : 0u) << label;
    const auto before = fake.request_count();
    client.flush_measurements();
    if (!sent) {
      EXPECT_EQ(fake.request_count(), before) << label;
      continue;
    }
    ASSERT_EQ(fake.request_count(), before + 1) << label;
    // Both lines stand in one body, so a difference of a single byte between the two ways shows up
    // here.
    EXPECT_EQ(fake.requests().back().body, *want + "\n" + *want) << label;
  }
}

TEST(InfluxdbClientFakeTest, SpecialCasesOfTheWriteBuffer) {
  FakeHttpServer fake;
  fake.set_response(204);
  const LineTag tag[] = {{"h", "a"}};
  // The number `v` is used as field value and as timestamp, which makes each line in the expected
  // body recognisable by its place in the run.
  auto point = [&tag](InfluxdbClient& client, std::int64_t v, Placement placement) {
    const LineField field[] = {{"v", v}};
    client.submit_point("m", tag, field, v, IntegerFields::plain, placement);
  };
  // A long outage: the oldest lines go, one for each new one, and the
  // newest buffer_max go out in order.
  InfluxdbClient client(options_for(fake, {{"buffer_max", 3}}));
  client.set_auto_flush(false);
  for (int i = 1; i <= 1000; ++i) point(client, i, Placement::back);
  // 1000 lines went into a buffer of 3, so 1000 - 3 = 997 were pushed out.
  EXPECT_EQ(client.dropped_lines(), 997u);
  // A line put first while the buffer is full drops the oldest, not itself.
  point(client, 0, Placement::front);
  EXPECT_EQ(client.dropped_lines(), 998u);
  client.flush_measurements();
  EXPECT_EQ(fake.requests().back().body, "m,h=a v=0 0\nm,h=a v=999 999\nm,h=a v=1000 1000");
}

// The buffer against a plain list of lines, through a long random run of
// what the client does with it: with lines taken off both one at a time and
// by the batch, spent text let go, lines put first.
TEST(LineBufferTest, KeepsTheLinesOfAListOfLines) {
  LineBuffer buffer;
  std::deque<std::string> model;
  // A fixed seed makes each run go through the same steps, so a step number in a failure message
  // can be reached again.
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    // Lines are 0 to 4 letters long. Empty ones matter, since the buffer must still count them and
    // put a newline beside them. The letter changes with the step, which shows up lines in the
    // wrong order.
    const std::string line(random() % 5, static_cast<char>('a' + step % 26));
    // One step in eight puts a line first, three take lines off and four add one at the end. That
    // adds 5/8 of a line per step and takes off at most 9/16, so the buffer runs empty at times
    // and still grows long by the end.
    switch (random() % 8) {
      case 0:
        buffer.push_front(line);
        model.push_front(line);
        break;
      case 1:
      case 2:
      case 3: {
        const std::size_t n = random() % 4;
        buffer.pop_front(n);
        // `n` can be larger than the number of lines left. The buffer has to cope with that
        // itself, while the deque needs the `min` to stay within its range.
        model.erase(model.begin(), model.begin() + std::min(n, model.size()));
        break;
      }
      default: {
        // A line is added in two steps: its text is appended straight to the buffer's own, then
        // `push_back` is told where it began. The start must be read before the append, or the
        // line would come out empty.
        const std::size_t start = buffer.text().size();
        buffer.text() += line;
        buffer.push_back(start);
        model.push_back(line);
      }
    }
    ASSERT_EQ(buffer.size(), model.size());
    // Up to one line more than there are may be asked for, and then all of them are expected. Zero
    // is possible too and must give an empty text.
    const std::size_t n = random() % (model.size() + 2);
    std::string joined;
    for (std::size_t i = 0; i < std::min(n, model.size()); ++i)
      joined += (i > 0 ? "\n" : "") + model[i];
    ASSERT_EQ(buffer.front_lines(n), joined) << "step " << step;
  }
}

TEST(InfluxdbClientFakeTest, AbortCheckBreaksOffARequestInFlight) {
  FakeHttpServer fake;
  fake.set_hold(true);
  // The time limit is far beyond the 5 seconds checked below, so a quick return can come from the
  // abort check and not from a timeout.
  InfluxdbClient client(options_for(fake, {{"timeout", 120}}));
  std::atomic<bool> stop{false};
  client.set_abort_check([&stop] { return stop.load(); });
  // Waits until the request has reached the server before it sets `stop`, so the request is broken
  // off under way and not refused at the start. The thread is declared after `fake` and `stop`,
  // and a jthread joins in its destructor, so both outlive it.
  std::jthread stopper([&] {
    if (fake.wait_for_requests(1, std::chrono::seconds(10))) stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(client.execute_query("SELECT 1"), InfluxAbortedError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  fake.set_hold(false);
}

TEST(InfluxdbClientFakeTest, RawLines) {
  FakeHttpServer fake;
  fake.set_response(204);
  InfluxdbClient client(options_for(fake));
  // No line and an empty string are both ignored, whereas "\r\n" below is queued as a line that is
  // empty once its end is stripped.
  client.submit_raw_line(std::nullopt);
  client.submit_raw_line("");
  EXPECT_EQ(client.buffered_lines(), 0u);
  client.submit_raw_line("\r\n");              // an empty line is still queued
  client.submit_raw_line("a b=1\n2\r\n\n\r");  // only the end is stripped
  // The buffer counts what was submitted, not the newlines inside. The second entry contains one,
  // so the body has three lines of text for two buffered ones.
  EXPECT_EQ(client.buffered_lines(), 2u);
  client.flush_measurements();
  EXPECT_EQ(fake.requests().at(0).body, "\na b=1\n2");
}

TEST(InfluxdbClientFakeTest, FourHundredLinesGoInOneRequest) {
  FakeHttpServer fake;
  fake.set_response(204);
  InfluxdbClient client(options_for(fake));
  for (int i = 0; i < 399; ++i) client.submit_measurement("m", {{"v", i}}, {{"h", "a"}}, i);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(client.buffered_lines(), 399u);
  // The 400th line sets off the flush within the submit call itself, so the request can be checked
  // right after it, with no wait.
  client.submit_measurement("m", {{"v", 399}}, {{"h", "a"}}, 399);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(count_lines(fake.requests()[0].body), 400u);
  EXPECT_EQ(client.buffered_lines(), 0u);

  // A refused automatic flush reaches the caller; while 400 lines wait, even
  // a submit that queues nothing tries again.
  fake.set_response(500);
  for (int i = 0; i < 399; ++i) client.submit_raw_line("m,h=a v=1 " + std::to_string(i));
  // The error of the flush comes out of `submit_raw_line`, but the line had been queued before
  // that: 400 are waiting, not 399. A caller that submits it again would write it twice.
  EXPECT_EQ(error_of([&] { client.submit_raw_line("m,h=a v=1 399"); }),
            "Failed to submit measurements! rc=500");
  EXPECT_EQ(client.buffered_lines(), 400u);
  EXPECT_THROW(client.submit_measurement("m", {{"v", 1}}), InfluxError);  // no tags: not queued
  // One request from the first part, one from the failed 400th line and one from the submit
  // without tags.
  EXPECT_EQ(fake.request_count(), 3u);
  EXPECT_EQ(client.buffered_lines(), 400u);
  fake.set_response(204);
  // A measurement without fields makes no line, yet the call finds 400 waiting and sends them,
  // this time with success.
  client.submit_measurement("m", Json::object(), {{"h", "a"}});
  EXPECT_EQ(count_lines(fake.requests().back().body), 400u);
  EXPECT_EQ(client.buffered_lines(), 0u);
}

TEST(InfluxdbClientFakeTest, FullBufferDropsOldestFirst) {
  FakeHttpServer fake;
  fake.set_response(204);
  InfluxdbClient client(options_for(fake, {{"buffer_max", 3}}));
  for (int i = 1; i <= 5; ++i) client.submit_raw_line("m,h=a v=1 " + std::to_string(i));
  EXPECT_EQ(client.buffered_lines(), 3u);
  EXPECT_EQ(client.dropped_lines(), 2u);
  client.flush_measurements();
  EXPECT_EQ(fake.requests().at(0).body, "m,h=a v=1 3\nm,h=a v=1 4\nm,h=a v=1 5");
}

TEST(InfluxdbClientFakeTest, TimestampFromTheClock) {
  FakeHttpServer fake;
  fake.set_response(204);
  // The clock gives seconds and the line holds microseconds: 1700000000.25 becomes
  // 1700000000250000. The quarter is exact in binary, so no rounding blurs the expected text. The
  // client gets a pointer to the clock, which is declared first and so outlives it.
  ManualClock clock(1'700'000'000.25);
  InfluxdbClient client(options_for(fake), &clock);
  client.submit_measurement("m", {{"v", 1}}, {{"h", "a"}});
  // The clock moves on between the two submits and both lines go out in one flush. Their times
  // differ by one second, so the time is taken on submitting and not on sending.
  clock.advance(1.0);
  client.submit_measurement("m", {{"v", 2}}, {{"h", "a"}});
  client.flush_measurements();
  EXPECT_EQ(fake.requests().at(0).body, "m,h=a v=1 1700000000250000\nm,h=a v=2 1700000001250000");
}

TEST(InfluxdbClientFakeTest, SilentServerFailsWithinTimeLimit) {
  FakeHttpServer fake;
  fake.set_hold(true);
  // Both limits are in seconds, and fractions are allowed. Two requests that each run into the
  // limit stay well below the 5 seconds checked at the end.
  InfluxdbClient client(options_for(fake, {{"timeout", 0.3}, {"connect_timeout", 0.3}}));
  client.submit_raw_line("m,h=a v=1 1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(error_of([&] { client.flush_measurements(); }), HasSubstr("timed out"));
  EXPECT_THAT(error_of([&] { client.execute_query("SELECT 1"); }), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A write that timed out keeps its line, just as one that was refused with 500 does, so a slow
  // server costs no data.
  EXPECT_EQ(client.buffered_lines(), 1u);
  EXPECT_EQ(client.dropped_lines(), 0u);
}

TEST(InfluxdbClientFakeTest, RefusedConnectionIsAnInfluxError) {
  // The fake lives just long enough to be given a port. After the block nothing listens there any
  // more, so a connection to it is refused at once instead of running into a time limit.
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  InfluxdbClient client({{"hostname", "127.0.0.1"}, {"port", port}, {"dbname", "d"}});
  client.submit_raw_line("m,h=a v=1 1");
  // The first letter is left out so that the check holds for "Connect" and "connect" alike.
  EXPECT_THAT(error_of([&] { client.flush_measurements(); }), HasSubstr("onnect"));
  EXPECT_EQ(client.buffered_lines(), 1u);
  EXPECT_THROW(client.execute_query("SELECT 1"), InfluxError);
}

// The link checks sort what goes wrong into causes an operator can act on.
TEST(InfluxdbClientFakeTest, LinkChecksSortTheFailures) {
  using Outcome = LinkCheck::Outcome;
  FakeHttpServer fake;
  fake.set_response(200, R"({"results":[{"statement_id":0,"series":[]}]})");
  EXPECT_EQ(InfluxdbClient(options_for(fake, {{"dbname", "my \"db\""}})).check_query_link().outcome,
            Outcome::ok);
  // The database name is escaped twice. In the query it is a quoted identifier, so its own quotes
  // get a backslash, and then the whole text is form-encoded: `\"` becomes "%5C%22". In the "db"
  // parameter the form encoding alone is enough.
  EXPECT_EQ(fake.requests().at(0).target,
            "/query?db=my+%22db%22&q=SHOW+RETENTION+POLICIES+ON+%22my+%5C%22db%5C%22%22");
  InfluxdbClient client(options_for(fake));
  fake.set_response(204);
  // The write check posts an empty body, which tests address and access without storing a point.
  EXPECT_EQ(client.check_write_link().outcome, Outcome::ok);
  EXPECT_EQ(fake.requests().at(1).method, "POST");
  EXPECT_EQ(fake.requests().at(1).target, "/write?db=metrics&precision=u");
  EXPECT_EQ(fake.requests().at(1).body, "");

  // One answer is given to both checks, since the same status can mean different things to them:
  // 200 is what a query wants, but an unexpected status for a write.
  struct Case {
    int status;
    std::string body;
    Outcome query, write;
    std::string detail;
  };
  // A query can fail under status 200, with the error inside the result, so the body is read too.
  // A 404 counts as a missing database when its JSON message says so. The plain "404 page not
  // found" also contains "not found" but speaks of the address, and stays a plain status error.
  const Case cases[] = {
      {200, R"({"results":[{"statement_id":0,"error":"database not found: x"}]})",
       Outcome::database_not_found, Outcome::http_status, "database not found: x"},
      {200, R"({"results":[{"statement_id":0,"error":"not authorized"}]})", Outcome::query_error,
       Outcome::http_status, "not authorized"},
      {200, "<html>", Outcome::query_error, Outcome::http_status, "<html>"},
      {401, R"({"error":"authorization failed"})", Outcome::http_status, Outcome::http_status,
       "authorization failed"},
      {404, R"({"error":"database not found: \"x\""})", Outcome::database_not_found,
       Outcome::database_not_found, "database not found: \"x\""},
      // InfluxDB 2's answer for a bucket that does not exist.
      {404, R"({"code":"not found","message":"bucket \"x\" not found"})",
       Outcome::database_not_found, Outcome::database_not_found, "bucket \"x\" not found"},
      {404, "404 page not found", Outcome::http_status, Outcome::http_status, "404 page not found"},
      {400, R"({"code":"invalid","message":"writing requires points"})", Outcome::http_status,
       Outcome::http_status, "writing requires points"},
  };
  for (const auto& c : cases) {
    fake.set_response(c.status, c.body);
    // Failed checks are returned as outcomes and not thrown, so both can run against the same
    // answer.
    const LinkCheck q = client.check_query_link();
    const LinkCheck w = client.check_write_link();
    EXPECT_EQ(q.outcome, c.query) << c.status << " " << c.body;
    EXPECT_EQ(w.outcome, c.write) << c.status << " " << c.body;
    EXPECT_EQ(q.status, c.status);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(q.detail, c.detail) << c.body;
  }

  fake.set_hold(true);
  InfluxdbClient hasty(options_for(fake, {{"timeout", 0.2}}));
  EXPECT_EQ(hasty.check_query_link().outcome, Outcome::timed_out);
  EXPECT_EQ(hasty.check_write_link().outcome, Outcome::timed_out);

  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  InfluxdbClient nobody({{"hostname", "127.0.0.1"}, {"port", port}, {"dbname", "d"}});
  EXPECT_EQ(nobody.check_query_link().outcome, Outcome::connection_refused);
  EXPECT_EQ(nobody.check_write_link().outcome, Outcome::connection_refused);
  EXPECT_THAT(nobody.check_write_link().detail, HasSubstr("onnect"));
  // This client is pointed at the closed port as well, yet it does not report a refused
  // connection. The missing database name is noticed before a connection is tried.
  EXPECT_EQ(InfluxdbClient(Json{{"port", port}}).check_query_link().outcome,
            Outcome::database_not_found)
      << "no dbname";
}

// ---------------------------------------------------------------------------
// Against a real influxd

class InfluxdbClientRealTest : public ::testing::Test {
 protected:
  // One server serves all tests of this suite, so what one writes is there for the next. The
  // partial write test counts series and therefore has a database to itself.
  static void SetUpTestSuite() {
    server_ = new InfluxServer();
    server_->create_database("talmer");
    server_->create_database("odd db+\xC3\xBC&1");
    server_->create_database("partial");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Needs the running server and may be called from within a test, not while static objects are
  // set up. The port goes in as text, which the client converts.
  static Json options(const std::string& db) {
    return {
        {"hostname", server_->host()}, {"port", std::to_string(server_->port())}, {"dbname", db}};
  }
  static InfluxServer* server_;
};
InfluxServer* InfluxdbClientRealTest::server_ = nullptr;

TEST_F(InfluxdbClientRealTest, QueriesWithCharactersThatNeedEncoding) {
  // Left unencoded, the "&" would end the parameter and the "+" would be read as a blank, so the
  // query would ask for another database.
  const std::string db = "odd db+\xC3\xBC&1";
  // The data is written through the test server's helper and not the client, so a mistake in the
  // client's encoding cannot cancel itself out between writing and reading.
  server_->write(db,
                 "disk,host=a+b\\ c,dev=m\xC3\xBC value=3 1000000\n"
                 "disk,host=other,dev=x value=5 2000000",
                 "u");
  InfluxdbClient client(options(db));
  auto answer = client.execute_query(
      "SELECT \"value\" * 2 FROM \"disk\" WHERE \"host\" = 'a+b c' AND \"dev\" = 'm\xC3\xBC'");
  ASSERT_EQ(answer.status, 200);
  Json doc = Json::parse(answer.body);
  ASSERT_TRUE(doc["results"][0].contains("series")) << answer.body;
  // Column 0 is the time and column 1 the value, 3 * 2. The row with value 5 would show up as 10
  // if the two conditions had been lost on the way.
  EXPECT_EQ(doc["results"][0]["series"][0]["values"][0][1], 6);

  // A text InfluxDB cannot parse is refused with 400.
  EXPECT_EQ(error_of([&] { client.execute_query("SELECT FROM"); }),
            "Failed to query InfluxDB! rc=400");

  Json small = options(db);
  // The bound is set one byte below the length of the answer just received, and the same query is
  // sent again, so it must fail by that single byte.
  small["max_answer_bytes"] = answer.body.size() - 1;
  EXPECT_EQ(error_of([&] {
              InfluxdbClient(small).execute_query(
                  "SELECT \"value\" * 2 FROM \"disk\" WHERE \"host\" = 'a+b c' AND \"dev\" = "
                  "'m\xC3\xBC'");
            }),
            "InfluxDB answer exceeds " + std::to_string(answer.body.size() - 1) + " bytes");
}

// Without keep_alive every request opens a connection of its own; with it,
// queries and writes share one.
TEST_F(InfluxdbClientRealTest, KeepAliveSharesOneConnection) {
  for (bool keep : {false, true}) {
    Json o = options("talmer");
    if (keep) o["keep_alive"] = true;
    InfluxdbClient client(o);
    client.execute_query("SHOW MEASUREMENTS");
    client.execute_query("SHOW MEASUREMENTS");
    client.submit_measurement("kept", {{"v", 1}}, {{"k", "x"}});
    client.flush_measurements();
    // Two queries and one write: three connections, or a single one if they are kept open.
    EXPECT_EQ(client.connects(), keep ? 1u : 3u) << "keep_alive " << keep;
  }
}

TEST_F(InfluxdbClientRealTest, WrittenMeasurementsReadBack) {
  InfluxdbClient client([] {
    Json o = options("talmer");
    o["tags"] = {{"region", "eu west"}};
    return o;
  }());
  // The values hold what line protocol gives a meaning to: commas, equals signs, blanks, quotes,
  // backslashes and a line end. This checks the escaping against the server's own parser, where
  // the tables above check it against fixed text.
  client.submit_measurement(
      "check result",
      {{"value", 0.5}, {"rc", 2}, {"ok", true}, {"message", "disk \"sda\" at C:\\ 95%"}},
      {{"host", "web,01=x y"},
       {"note", ""},
       {"obj", "line1\nline2"},
       {"path", "C:\\dir\\,x\\ y"},
       {"tail", "end\\"}},
      1'600'000'000'000'000);
  client.flush_measurements();
  EXPECT_EQ(client.buffered_lines(), 0u);

  Json answer = server_->query("talmer", "SELECT * FROM \"check result\"", "u");
  const Json& s = answer["results"][0]["series"][0];
  ASSERT_TRUE(s.is_object()) << answer.dump();
  // Columns and values come as two parallel lists. They are joined by name here, so the checks
  // below do not depend on the order in which the server lists its columns.
  Json row = Json::object();
  for (std::size_t i = 0; i < s["columns"].size(); ++i)
    row[s["columns"][i].get<std::string>()] = s["values"][0][i];
  EXPECT_EQ(row["time"], 1'600'000'000'000'000);
  EXPECT_EQ(row["region"], "eu west");
  EXPECT_EQ(row["host"], "web,01=x y");
  EXPECT_EQ(row["obj"], "line1 line2");
  // The empty tag was left out of the line, so the server knows no such column. Written as null it
  // would still be found here.
  EXPECT_FALSE(row.contains("note"));
  // Backslashes inside a value come back unchanged, even in front of a comma or a blank. The one
  // at the end, checked next, is the exception.
  EXPECT_EQ(row["path"], "C:\\dir\\,x\\ y");
  EXPECT_EQ(row["tail"], "end ");  // a final backslash would escape the separator
  EXPECT_EQ(row["value"], 0.5);
  EXPECT_EQ(row["rc"], 2);
  EXPECT_EQ(row["ok"], true);
  EXPECT_EQ(row["message"], "disk \"sda\" at C:\\ 95%");
}

// What a real InfluxDB answers to a batch with one bad point: it stores the
// others and says "partial write ... dropped=1"; the client reports one line
// refused and goes on writing.
TEST_F(InfluxdbClientRealTest, PartialWriteIsOneRefusedLineAndWritingGoesOn) {
  InfluxdbClient client(options("partial"));
  // This line is flushed on its own, because it makes "v" a number in this database. The text
  // value that follows can conflict only once that type is stored.
  client.submit_raw_line("m,h=a v=1 1000");
  client.flush_measurements();
  client.submit_raw_line("m,h=b v=\"text\" 2000");  // a field type conflict
  client.submit_raw_line("m,h=c v=3 3000");
  client.flush_measurements();
  auto refusals = client.take_refusals();
  ASSERT_EQ(refusals.size(), 1u);
  // The batch had two lines but one was refused. The number comes from "dropped=1" in the server's
  // message, not from the size of the batch.
  EXPECT_EQ(refusals[0].lines, 1u);
  EXPECT_THAT(refusals[0].reason, ::testing::HasSubstr("partial write"));
  client.submit_raw_line("m,h=d v=4 4000");
  client.flush_measurements();
  EXPECT_TRUE(client.take_refusals().empty());

  Json answer = server_->query("partial", "SELECT count(v) FROM m GROUP BY h", "u");
  // The series for h=a, h=c and h=d exist. The line for h=b is missing, and its refusal did not
  // take h=c along, which went out in the same request.
  EXPECT_EQ(answer["results"][0]["series"].size(), 3u) << answer.dump();
}

// ---------------------------------------------------------------------------
// Against a real influxd with authentication and HTTPS only

constexpr const char* ADMIN_PASSWORD = "adm1n-Secret-pw";

class InfluxdbClientSecuredTest : public ::testing::Test {
 protected:
  // The certificates are made first, as the server is started with their paths. It is asked for
  // port 0, and the options below read the actual port back from the running server.
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    server_ = new InfluxServer(
        InfluxServer::Options{"127.0.0.1", 0, "admin", ADMIN_PASSWORD, certs_->path("server.pem"),
                              certs_->path("server.key"), certs_->path("ca.pem")});
    server_->create_database("talmer");
  }
  static void TearDownTestSuite() {
    // Reverse order of the set-up: the server goes before the certificate files it was started
    // with.
    delete server_;
    delete certs_;
  }
  /// https with the test CA, database "talmer", and `extra`.
  static Json options(Json extra = Json::object()) {
    Json o = {{"hostname", server_->host()},
              {"port", server_->port()},
              {"dbname", "talmer"},
              {"scheme", "https"},
              {"ca_file", certs_->path("ca.pem")}};
    // Keys in `extra` replace those above, so a test can change the CA file or add credentials
    // without repeating the rest.
    o.update(extra);
    return o;
  }
  static Json basic() {
    return {{"auth", "basic"}, {"username", "admin"}, {"password", ADMIN_PASSWORD}};
  }
  static TestCertificates* certs_;
  static InfluxServer* server_;
};
TestCertificates* InfluxdbClientSecuredTest::certs_ = nullptr;
InfluxServer* InfluxdbClientSecuredTest::server_ = nullptr;

// InfluxDB 1.x checks Basic authentication; the token header of the default
// "auth" is refused there with the status the error text has always shown.
TEST_F(InfluxdbClientSecuredTest, QueriesAuthenticateWithBasic) {
  auto answer = InfluxdbClient(options(basic())).execute_query("SHOW DATABASES");
  EXPECT_THAT(answer.body, HasSubstr("\"talmer\""));
  // Correct credentials in the default form, none at all, a wrong password with Basic, and the
  // same name and password as a token. The server gives 401 to all four, and the message must not
  // differ between them.
  const Json refused[] = {
      {{"username", "admin"}, {"password", ADMIN_PASSWORD}},
      Json::object(),
      {{"auth", "basic"}, {"username", "admin"}, {"password", "wrong"}},
      {{"token", std::string("admin:") + ADMIN_PASSWORD}},
  };
  for (const Json& creds : refused) {
    const std::string error =
        error_of([&] { InfluxdbClient(options(creds)).execute_query("SHOW DATABASES"); });
    EXPECT_EQ(error, "Failed to query InfluxDB! rc=401") << creds.dump();
  }
}

TEST_F(InfluxdbClientSecuredTest, WritesWithCredentialsLandAndWithoutThemFailAsBefore) {
  InfluxdbClient anonymous(options());
  anonymous.submit_raw_line("m,h=a v=1 1000");
  EXPECT_EQ(error_of([&] { anonymous.flush_measurements(); }),
            "Failed to submit measurements! rc=401");
  // A 401 keeps the line like any other failed write here apart from 400. It can still be sent
  // once the credentials are put right.
  EXPECT_EQ(anonymous.buffered_lines(), 1u);

  InfluxdbClient client(options(basic()));
  client.submit_raw_line("m,h=a v=1 1000");
  client.flush_measurements();
  EXPECT_EQ(client.buffered_lines(), 0u);
  Json answer = server_->query("talmer", "SELECT count(v) FROM m");
  EXPECT_EQ(answer["results"][0]["series"][0]["values"][0][1], 1) << answer.dump();
}

// The server is verified against ca_file, else the system's store, which
// does not hold the test CA; nothing turns verification off.
TEST_F(InfluxdbClientSecuredTest, TheServerIsVerifiedAgainstTheCaFile) {
  // The correct CA file is tried first, so that the failures below can be put down to the changed
  // CA and not to the server or the login.
  EXPECT_NO_THROW(InfluxdbClient(options(basic())).execute_query("SHOW DATABASES"));
  Json other_ca = options(basic());
  other_ca["ca_file"] = certs_->path("other-ca.pem");
  Json system_store = options(basic());
  system_store.erase("ca_file");
  for (const Json& o : {other_ca, system_store}) {
    InfluxdbClient client(o);
    try {
      client.execute_query("SHOW DATABASES");
      // Reached when the query went through, which would mean the certificate was accepted without
      // a matching CA.
      ADD_FAILURE() << "the server was not verified with " << o.dump();
    } catch (const InfluxTransportError& e) {
      EXPECT_EQ(e.kind, InfluxTransportError::Kind::certificate) << e.what();
      // The options held the password, so an error text built from them could leak it into a log.
      EXPECT_THAT(e.what(), Not(HasSubstr(ADMIN_PASSWORD)));
    }
    client.submit_raw_line("m,h=a v=1 1000");
    // Writes must refuse the server just as queries do, while the link check reports the same
    // cause as an outcome without throwing.
    EXPECT_THROW(client.flush_measurements(), InfluxTransportError);
    EXPECT_EQ(client.check_query_link().outcome, LinkCheck::Outcome::certificate);
  }
}

TEST_F(InfluxdbClientSecuredTest, LinkChecks) {
  using Outcome = LinkCheck::Outcome;
  struct Case {
    Json options;
    Outcome query, write;
    // 0 stands for a status this case does not compare, as the outcome alone decides there.
    long status;
  };
  const Case cases[] = {
      {options(basic()), Outcome::ok, Outcome::ok, 0},
      {[] {
         // The database name is changed after the options are built, with valid credentials kept,
         // so that the missing database is the one thing wrong.
         Json o = options(basic());
         o["dbname"] = "nope";
         return o;
       }(),
       Outcome::database_not_found, Outcome::database_not_found, 0},
      {options({{"username", "admin"}, {"password", ADMIN_PASSWORD}}), Outcome::http_status,
       Outcome::http_status, 401},
      {options(), Outcome::http_status, Outcome::http_status, 401},
  };
  for (const auto& c : cases) {
    InfluxdbClient client(c.options);
    const LinkCheck q = client.check_query_link();
    const LinkCheck w = client.check_write_link();
    EXPECT_EQ(q.outcome, c.query) << c.options.dump() << " " << q.detail;
    EXPECT_EQ(w.outcome, c.write) << c.options.dump() << " " << w.detail;
    if (c.status != 0) {
      EXPECT_EQ(q.status, c.status);
      EXPECT_EQ(w.status, c.status);
    }
    // The details are meant for people to read, so neither may carry the password, whatever the
    // outcome.
    EXPECT_THAT(q.detail + w.detail, Not(HasSubstr(ADMIN_PASSWORD)));
  }
}

}  // namespace

}  // namespace talmer
