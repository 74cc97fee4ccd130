// The server fixtures themselves: a real influxd that takes writes and
// answers queries, and the fake HTTP server's recording and answers.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "support/http_fake.h"
#include "support/influxd.h"

namespace talmer {

namespace {

// `status` stays 0 when no response came; `rc` then tells why.
struct Reply {
  long status = 0;
  std::string body;
  CURLcode rc = CURLE_OK;
};

std::size_t collect(char* d, std::size_t s, std::size_t n, void* out) {
  // libcurl takes any return value other than the number of bytes handed over as a failed write
  // and ends the transfer.
  static_cast<std::string*>(out)->append(d, s * n);
  return s * n;
}

Reply post(const std::string& url, const std::string& body, long timeout_ms = 5000) {
  Reply r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying and measures it with strlen, so `body` must outlive
  // the transfer and a NUL inside would cut it short.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  r.rc = curl_easy_perform(c.get());
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

TEST(InfluxServerTest, WritesReadBackAndStopsByPid) {
  pid_t pid;
  {
    InfluxServer influx;
    pid = influx.pid();
    EXPECT_GT(influx.port(), 0);
    EXPECT_EQ(influx.url(), "http://127.0.0.1:" + std::to_string(influx.port()));
    influx.create_database("fixture db");
    influx.write("fixture db", "cpu,host=a value=1.5 1000000", "u");
    // The same precision `u` on write and query brings the time back as 1000000, unconverted.
    Json answer = influx.query("fixture db", "SELECT value FROM cpu", "u");
    const Json& series = answer["results"][0]["series"][0];
    EXPECT_EQ(series["columns"], Json::parse(R"(["time","value"])"));
    EXPECT_EQ(series["values"][0], Json::parse("[1000000, 1.5]"));
    EXPECT_THROW(influx.write("fixture db", "not line protocol"), std::runtime_error);
  }
  // Signal 0 only asks whether the process exists. A child that has ended but was not waited for
  // still exists, so this also needs the fixture to reap it.
  EXPECT_NE(::kill(pid, 0), 0) << "influxd still running after the fixture ended";
}

TEST(FakeHttpServerTest, RecordsRequestsAndAnswersAsSet) {
  FakeHttpServer fake;
  fake.set_response(500, "{\"error\":\"boom\"}");
  Reply r = post(fake.url() + "/write?db=x", "line one\nline two");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"boom\"}");
  fake.set_response(204);
  EXPECT_EQ(post(fake.url() + "/again", "").status, 204);

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/write?db=x");
  EXPECT_EQ(reqs[0].body, "line one\nline two");
  // 8 + 1 + 8 bytes, the newline counted.
  EXPECT_EQ(reqs[0].header("content-length"), "17");
  EXPECT_EQ(reqs[1].target, "/again");
}

TEST(FakeHttpServerTest, HeldRequestRunsOutOfTime) {
  FakeHttpServer fake;
  fake.set_hold(true);
  // The client gives up after 300 ms. The count of 1 below shows that a request is recorded even
  // though its answer is held back.
  Reply r = post(fake.url() + "/slow", "x", 300);
  EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace

}  // namespace talmer
