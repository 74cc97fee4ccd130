// One worker thread over real Redis and a real InfluxDB: the thread opens its
// stores and query client and drains the work queue.
#include "daemon/worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/evaluation_fixture.h"
#include "support/http_fake.h"
#include "support/influxd.h"
#include "support/tls_certs.h"

namespace talmer {

// Runs the real worker thread against servers the fixture starts or empties. A test calls start(),
// queues rules, waits for results or a log line, then calls stop() before it looks at the
// remaining state. The InfluxDB server is shared by the suite, while Redis is flushed at each
// start().
class WorkerThread : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    influx_ = new InfluxServer();
    influx_->create_database("telegraf");
    // With the rule's thresholds the three values give one result of each kind: 50 is normal, 85 a
    // warning and 97 critical.
    influx_->write("telegraf",
                   "disk,device=sda used=50\n"
                   "disk,device=sdb used=85\n"
                   "disk,device=sdc used=97\n");
  }
  static void TearDownTestSuite() { delete influx_; }
  // May be called again in one test, but only after stop(): it replaces the RunContext that the
  // earlier thread refers to. The log is not cleared, so counts taken after a second start cover
  // both runs.
  void start(const Json& influxdb_section) {
    redis_->command({"FLUSHALL"});
    RunContext::Options o;
    o.logger = log_.logger();
    o.queue_wait = 100ms;
    StoreSettings check{redis_->host(), redis_->port(), "checks", true};
    StoreSettings state{redis_->host(), redis_->port(), "state", false};
    o.check_store = check;
    o.state_store = state;
    o.daemon_config = Json{{"influxdb", influxdb_section}};
    config_ = std::make_unique<RunContext>(o);
    // std::jthread copies its arguments, so std::ref is needed to give the thread this very
    // context, with the queues the test uses.
    thread_ = std::jthread(worker_thread, std::ref(*config_));
  }
  // The exit request has to come before the join, since the thread runs until it is told to leave.
  // After the join the test can read queues and stores without racing the worker.
  void stop() {
    config_->request_exit();
    thread_.join();
  }
  // Takes results one at a time, so it returns at most n, and fewer if 20 s pass first. Callers
  // therefore assert the size before they index the vector.
  std::vector<CheckResult> wait_results(std::size_t n) {
    std::vector<CheckResult> out;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (auto p = config_->metric_queue.take(100ms)) out.push_back(p->result);
    }
    return out;
  }
  Json rule() {
    Json r = rule_record();
    r["query"] = "SELECT last(used) FROM disk GROUP BY device";
    return r;
  }
  void queue(const Json& r) { config_->work_queue.put(make_work_item("metricquery:disk", r)); }

  RedisServer* redis_ = &clean_shared_redis();  ///< running and empty
  static InfluxServer* influx_;
  LogCapture log_;
  std::unique_ptr<RunContext> config_;
  // Declared after config_, which the thread uses by reference, so it is destroyed, and thereby
  // joined, first.
  std::jthread thread_;
};
InfluxServer* WorkerThread::influx_ = nullptr;

TEST_F(WorkerThread, EvaluatesEverySeriesAndTracksObjects) {
  start(Json{{"hostname", influx_->host()}, {"port", influx_->port()}, {"dbname", "telegraf"}});
  // An object last touched two hours ago, left by an earlier run.
  double stale =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      7200;
  // Stored before the rule is queued, because the sweep runs after the item and has to find the
  // record there.
  redis_->command({"SET", "state:web09:gone",
                   Json{{"id", "web09:gone"},
                        {"track_start", stale},
                        {"last_change", stale},
                        {"last_touched", stale},
                        {"state", "normal"},
                        {"data", nullptr}}
                       .dump()});
  queue(rule());
  auto results = wait_results(3);
  stop();
  ASSERT_EQ(results.size(), 3u) << log_.text();
  // The results follow the series of the GROUP BY, which come in the order of the tag value: sda,
  // sdb, sdc.
  EXPECT_EQ(results[0].alert_object, "sda");
  EXPECT_EQ(results[0].rc, 0);
  EXPECT_EQ(results[1].rc, 1);
  EXPECT_EQ(results[2].rc, 2);
  EXPECT_EQ(results[2].rc_text, "sdc at 97.0 (critical 90.0)");
  // A first sighting is alerted whatever its state, so even the normal sda is in the alert queue.
  EXPECT_EQ(config_->alert_queue.size(), 3u);  // all new
  EXPECT_EQ(redis_->command({"EXISTS", "state:web01:sdb"}), "1");
  EXPECT_EQ(Json::parse(redis_->command({"GET", "state:web01:sdc"}))["state"], "critical");
  EXPECT_EQ(redis_->command({"EXISTS", "state:web09:gone"}), "0");
  EXPECT_TRUE(log_.has("Expiring objid web09:gone last_touched=7200"));
  EXPECT_TRUE(log_.has("Worker thread started"));
}

TEST_F(WorkerThread, FailedQueryGivesTwoWarningsAndDropsTheItem) {
  FakeHttpServer fake;
  fake.set_response(500, "{}");
  start(Json{{"hostname", fake.host()}, {"port", fake.port()}, {"dbname", "telegraf"}});
  queue(rule());
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  // The request reaches the server before the worker has handled the answer, so the test waits for
  // the second warning line, the last one it checks, before it stops the thread.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log_.has("The exception was related to") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop();
  EXPECT_EQ(log_.count("[WARNING] talmerd - An error occurred while executing the query"), 1);
  EXPECT_EQ(
      log_.count(
          "[WARNING] talmerd - The exception was related to Failed to query InfluxDB! rc=500"),
      1);
  // No result is queued for a failed query, not even one with an error code.
  EXPECT_EQ(config_->metric_queue.size(), 0u);
}

// Against an InfluxDB with authentication and HTTPS only: Basic
// authentication evaluates the rule; the token header, the default, is
// refused (401) with the usual warning pair; the password is never logged.
TEST_F(WorkerThread, SecuredServerTakesBasicAuthAndRefusesTheTokenHeader) {
  const std::string password = "w0rker-Secret-pw";
  TestCertificates certs;
  InfluxServer secured(InfluxServer::Options{"127.0.0.1", 0, "admin", password,
                                             certs.path("server.pem"), certs.path("server.key"),
                                             certs.path("ca.pem")});
  secured.create_database("telegraf");
  secured.write("telegraf", "disk,device=sda used=50\ndisk,device=sdb used=85\n");
  Json section = {
      {"hostname", secured.host()}, {"port", secured.port()},          {"dbname", "telegraf"},
      {"scheme", "https"},          {"ca_file", certs.path("ca.pem")}, {"username", "admin"},
      {"password", password}};

  // The two runs differ only in the auth setting, so the refusal in the second one comes from the
  // kind of header and not from the certificate or the password.
  Json basic = section;
  basic["auth"] = "basic";
  start(basic);
  queue(rule());
  auto results = wait_results(2);
  stop();
  ASSERT_EQ(results.size(), 2u) << log_.text();
  EXPECT_EQ(results[1].rc, 1);

  start(section);
  queue(rule());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log_.has("The exception was related to") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  stop();
  EXPECT_EQ(
      log_.count(
          "[WARNING] talmerd - The exception was related to Failed to query InfluxDB! rc=401"),
      1)
      << log_.text();
  // The log holds both runs, the accepted and the refused one, so this covers the error path as
  // well, where a request's details could slip into a message.
  EXPECT_EQ(log_.text().find(password), std::string::npos) << log_.text();
}

}  // namespace talmer
