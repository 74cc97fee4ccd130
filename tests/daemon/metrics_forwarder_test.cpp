#include "daemon/metrics_forwarder.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "support/http_fake.h"
#include "support/influxd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

// The forwarder driven one pass at a time: every wait on the queue returns at
// once, and time moves only when the test moves the clock.
class Forwarder : public ::testing::Test {
 protected:
  Forwarder() {
    http_.set_response(204);
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    o.queue_wait = 0ms;
    o.daemon_config = Json{{"metrics",
                            {{"host", http_.host()},
                             {"port", std::to_string(http_.port())},
                             {"dbname", "talmerd"},
                             {"write_uri", "write"}}}};
    config_ = std::make_unique<RunContext>(o);
    client_ = std::make_unique<InfluxdbClient>(metrics_client_options(config_->daemon_config),
                                               clock_.get());
    forwarder_ = std::make_unique<MetricsForwarder>(*config_, *client_);
  }
  void put(int rc, const std::string& object = "sda") {
    auto item = make_work_item("metricquery:disk usage", Json::object());
    config_->metric_queue.put(ResultPair{item, CheckResult{"web01", object, rc, "at \"93.5\""}});
  }
  std::size_t requests() { return http_.request_count(); }

  FakeHttpServer http_;
  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000.25);
  std::unique_ptr<RunContext> config_;
  std::unique_ptr<InfluxdbClient> client_;
  std::unique_ptr<MetricsForwarder> forwarder_;
};

}  // namespace

TEST_F(Forwarder, IdlePassesFlushAndSendNothingWhenEmpty) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(forwarder_->step());
  EXPECT_EQ(log_.count("[DEBUG] talmerd - Flushing Metrics"), 3);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(Forwarder, EachPairBecomesOneMeasurementSentOnTheNextIdlePass) {
  put(2);
  put(0, "");                       // an empty tag value is left out
  EXPECT_TRUE(forwarder_->step());  // takes both
  EXPECT_EQ(requests(), 0u) << "pairs alone send nothing";
  EXPECT_TRUE(forwarder_->step());
  ASSERT_EQ(requests(), 1u);
  auto req = http_.requests()[0];
  EXPECT_EQ(req.target, "/write?db=talmerd&precision=u");
  EXPECT_EQ(
      req.body,
      "talmerd_check,rule=disk\\ usage,host=web01,object=sda rc=2,message=\"at \\\"93.5\\\"\" "
      "1800000000250000\n"
      "talmerd_check,rule=disk\\ usage,host=web01 rc=0,message=\"at \\\"93.5\\\"\" "
      "1800000000250000");
  EXPECT_EQ(client_->buffered_lines(), 0u);
}

TEST_F(Forwarder, FailedFlushBacksOffForFiveMinutes) {
  put(1);
  forwarder_->step();
  http_.set_response(500);
  forwarder_->step();
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(log_.has("[ERROR] talmerd - Failed to submit measurements! rc=500"));
  EXPECT_TRUE(log_.has("[ERROR] talmerd - Metrics submission has been disabled for 300 seconds"));
  EXPECT_FALSE(forwarder_->metrics_enabled());
  EXPECT_EQ(client_->buffered_lines(), 1u) << "the lines wait for the next flush";

  int flushing_lines = log_.count("Flushing Metrics");
  http_.set_response(204);
  clock_->advance(METRICS_BACKOFF_SECS);  // not yet strictly past
  for (int i = 0; i < 3; ++i) forwarder_->step();
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(log_.count("Flushing Metrics"), flushing_lines);

  clock_->advance(0.001);
  forwarder_->step();  // only switches flushing back on
  EXPECT_TRUE(forwarder_->metrics_enabled());
  EXPECT_EQ(requests(), 1u);
  forwarder_->step();
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(client_->buffered_lines(), 0u);
}

TEST_F(Forwarder, SubmissionsWhileBackingOffSendNothing) {
  http_.set_response(500);
  for (int i = 0; i < 450; ++i) put(0);
  forwarder_->step();  // one batch, whose 400th line sets off a flush, which fails
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(log_.has("Metrics submission has been disabled for 300 seconds"));
  EXPECT_EQ(client_->buffered_lines(), 450u) << "the batch's pairs after the failure are kept";
  for (int i = 0; i < 50; ++i) put(1);
  forwarder_->step();
  EXPECT_EQ(requests(), 1u) << "no request per pair during an outage";
  EXPECT_EQ(client_->buffered_lines(), 500u);
}

TEST_F(Forwarder, SteadyStreamOfPairsStillEndsTheBackOff) {
  http_.set_response(500);
  for (int i = 0; i < 400; ++i) put(0);
  for (int i = 0; i < 400; ++i) forwarder_->step();  // the 400th line's flush fails
  ASSERT_EQ(requests(), 1u);
  http_.set_response(204);
  clock_->advance(METRICS_BACKOFF_SECS + 1);
  put(0);
  forwarder_->step();  // no idle pass in between
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(client_->buffered_lines(), 0u);
}

TEST_F(Forwarder, ExitBitAloneKeepsTakingAndFlushing) {
  config_->request_exit();
  put(1);
  EXPECT_TRUE(forwarder_->step()) << "workers still running queue what they recorded";
  EXPECT_EQ(client_->buffered_lines(), 1u);
  EXPECT_TRUE(forwarder_->step());
  EXPECT_EQ(requests(), 1u);
}

// At the stop the back-off does not hold: the buffered lines of an outage and
// everything still queued go out, in order, in the drain.
TEST_F(Forwarder, DrainWritesBufferedAndQueuedResultsEvenWhileBackingOff) {
  put(0, "sda");
  forwarder_->step();
  http_.set_response(500);
  forwarder_->step();  // backing off, the line kept
  ASSERT_FALSE(forwarder_->metrics_enabled());
  put(1, "sdb");
  put(2, "sdc");
  http_.set_response(204);
  config_->request_exit();
  config_->begin_drain();
  EXPECT_FALSE(forwarder_->step());
  ASSERT_EQ(requests(), 2u);
  const std::string body = http_.requests()[1].body;
  EXPECT_LT(body.find("object=sda"), body.find("object=sdb"));
  EXPECT_LT(body.find("object=sdb"), body.find("object=sdc"));
  EXPECT_EQ(client_->buffered_lines(), 0u);
  EXPECT_FALSE(log_.has("not written at the stop"));
}

TEST_F(Forwarder, DrainWritesTheRunsLastSelfPointFirst) {
  config_->self_meter = std::make_shared<SelfMeter>(*config_, "mon01");
  config_->self_meter->cycle_started();  // cut short by the stop
  for (int i = 0; i < 3; ++i) put(0);
  http_.set_response(500);
  for (int i = 0; i < 4; ++i) forwarder_->step();  // the flush fails: backing off
  config_->request_exit();
  config_->self_meter->run_ended();
  config_->begin_drain();
  http_.set_response(204);
  EXPECT_FALSE(forwarder_->step());
  ASSERT_EQ(requests(), 2u);
  EXPECT_EQ(http_.requests()[1].body.rfind("talmerd_self,host=mon01 ", 0), 0u)
      << http_.requests()[1].body;
}

// An endpoint that keeps failing is tried again after pauses of 0.5, 1, 2
// and 4 s (the next, 8 s, would end past the 10 s deadline); each distinct
// failure is logged once, and what is left is counted in one warning.
TEST_F(Forwarder, DrainTriesAFailingWriteAfterGrowingPausesAndSaysEachFailureOnce) {
  std::vector<double> pauses;
  forwarder_->drain_pause = [&](double seconds) {
    pauses.push_back(seconds);
    if (pauses.size() == 3) http_.set_response(503);
    clock_->advance(seconds);
  };
  http_.set_response(500);
  put(0);
  forwarder_->step();
  put(1);
  put(2);
  config_->request_exit();
  config_->begin_drain();
  EXPECT_FALSE(forwarder_->step());
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 1, 2, 4}));
  EXPECT_EQ(requests(), 5u);
  EXPECT_EQ(log_.count("[ERROR] talmerd - Failed to submit measurements! rc=500"), 1)
      << log_.text();
  EXPECT_EQ(log_.count("[ERROR] talmerd - Failed to submit measurements! rc=503"), 1);
  EXPECT_EQ(log_.count("[ERROR]"), 2);
  EXPECT_TRUE(log_.has("[WARNING] talmerd - 3 results were not written at the stop"));
}

// The drain's tries go on until a write goes through: nothing is left then.
TEST_F(Forwarder, DrainWritesOnceTheEndpointIsBack) {
  std::vector<double> pauses;
  forwarder_->drain_pause = [&](double seconds) {
    pauses.push_back(seconds);
    if (pauses.size() == 2) http_.set_response(204);
    clock_->advance(seconds);
  };
  http_.set_response(500);
  put(0);
  config_->request_exit();
  config_->begin_drain();
  EXPECT_FALSE(forwarder_->step());
  EXPECT_EQ(pauses, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(client_->buffered_lines(), 0u);
  EXPECT_FALSE(log_.has("not written at the stop"));
}

// A refused batch (400) is InfluxDB saying the lines are bad, not that it is
// gone: no back-off, and the next results go out with the next flush.
TEST_F(Forwarder, RefusedBatchIsReportedWithoutBackOff) {
  http_.set_response(
      400, R"({"error":"partial write: max key length exceeded: 65597 > 65535 dropped=1"})");
  put(0);
  put(1);
  forwarder_->step();
  forwarder_->step();
  forwarder_->step();  // idle: the flush
  ASSERT_EQ(requests(), 1u);
  EXPECT_TRUE(
      log_.has("[WARNING] talmerd - InfluxDB refused 1 result lines: partial write: max "
               "key length exceeded: 65597 > 65535 dropped=1"));
  EXPECT_TRUE(forwarder_->metrics_enabled());
  EXPECT_FALSE(log_.has("Metrics submission has been disabled"));
  EXPECT_FALSE(log_.has("dropped from the metrics buffer"));
  http_.set_response(204);
  put(2);
  forwarder_->step();
  forwarder_->step();
  EXPECT_EQ(requests(), 2u);
}

TEST(ForwarderThread, RunsUntilTheDrain) {
  FakeHttpServer http;
  http.set_response(204);
  LogCapture log;
  RunContext::Options o;
  o.logger = log.logger();
  o.queue_wait = 20ms;
  o.daemon_config = Json{
      {"metrics",
       {{"host", http.host()}, {"port", http.port()}, {"dbname", "m"}, {"write_uri", "/write"}}}};
  RunContext config(o);
  std::jthread t(metrics_thread, std::ref(config));
  auto item = make_work_item("metricquery:r", Json::object());
  config.metric_queue.put(ResultPair{item, CheckResult{"h", "o", 0, "ok"}});
  EXPECT_TRUE(http.wait_for_requests(1, 10s));
  config.request_exit();
  config.begin_drain();
  t.join();
  EXPECT_TRUE(log.has("[INFO] talmerd - [tid="));
  EXPECT_TRUE(log.has("] Metrics thread started"));
}

// Result writes with each form of credentials, each pair forwarded once:
// writes with Basic authentication land on a secured InfluxDB, the others fail
// on the usual error path, and no secret ever reaches the log.
TEST(ForwarderCredentials, WritesLandWithThemAndNoSecretIsLogged) {
  const std::string password = "f0rwarder-Secret-pw";
  const std::string token = "t0ken-Secret";
  TestCertificates certs;
  TempDir tmp;
  InfluxServer secured(InfluxServer::Options{"127.0.0.1", 0, "admin", password,
                                             certs.path("server.pem"), certs.path("server.key"),
                                             certs.path("ca.pem")});
  secured.create_database("talmerd");
  FakeHttpServer fake;
  fake.set_response(401, R"({"error":"authorization failed"})");
  const Json https = {{"host", secured.host()}, {"port", secured.port()},
                      {"dbname", "talmerd"},    {"write_uri", "/write"},
                      {"scheme", "https"},      {"ca_file", certs.path("ca.pem")}};
  struct Case {
    Json keys;
    bool lands;
  };
  const Case cases[] = {
      {{{"auth", "basic"}, {"username", "admin"}, {"password_file", tmp.write("pw", password)}},
       true},
      {Json::object(), false},
      {{{"username", "admin"}, {"password", password}}, false},
      // InfluxDB 1.x takes no token: a fake peer shows what is sent.
      {{{"scheme", "http"},
        {"ca_file", nullptr},
        {"host", fake.host()},
        {"port", fake.port()},
        {"token_file", tmp.write("token", token + "\n")}},
       false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    RunContext::Options o;
    o.logger = log.logger();
    o.queue_wait = 0ms;
    Json metrics = https;
    metrics.update(c.keys);
    o.daemon_config = Json{{"metrics", metrics}};
    RunContext config(o);
    InfluxdbClient client(metrics_client_options(config.daemon_config));
    MetricsForwarder forwarder(config, client);
    auto item = make_work_item("metricquery:disk", Json::object());
    config.metric_queue.put(ResultPair{item, CheckResult{"web01", "sda", 0, "fine"}});
    forwarder.step();
    forwarder.step();
    EXPECT_EQ(log.has("Failed to submit measurements! rc=401"), !c.lands) << c.keys.dump();
    EXPECT_EQ(log.has("Metrics submission has been disabled"), !c.lands);
    EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(token), std::string::npos) << log.text();
  }
  Json rows = secured.query("talmerd", "SELECT count(rc) FROM talmerd_check");
  EXPECT_EQ(rows["results"][0]["series"][0]["values"][0][1], 1) << rows.dump();
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Token " + token);
}

}  // namespace talmer
