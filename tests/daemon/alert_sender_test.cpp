/*
 * Runs the alert sender loop against a local TLS peer and checks what reaches the wire, what is
 * logged and how the loop ends. Pairs put on the context's alert queue are taken by the sender on
 * its own thread, sent through a client it gets from a factory, and read back as raw packets from
 * the peer. The fixture's context, manual clock and log capture are shared with that thread, so a
 * test stops and joins it before reading final state. Other tests build a context of their own
 * where the drain limit or the queue wait matters.
 */
#include "daemon/alert_sender.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "daemon/self_metrics.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

// The host is fixed and the object defaults to sda, which is where web01:sda in the dropped-alert
// message comes from.
ResultPair pair_of(const std::string& rule, int rc, const std::string& text,
                   const std::string& obj = "sda") {
  auto item = make_work_item(rule, Json::object());
  return ResultPair{item, CheckResult{"web01", obj, rc, text}};
}

class AlertSender : public ::testing::Test {
 protected:
  AlertSender() {
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    // A short queue wait keeps an idle sender from holding up the tests; the idle test below uses
    // the default wait instead.
    o.queue_wait = 20ms;
    config_ = std::make_unique<RunContext>(o);
  }
  void start(std::function<std::unique_ptr<QuenvarClient>()> make_client) {
    thread_ = std::jthread([this, make_client] { run_alert_sender(*config_, make_client); });
  }
  // The exit request alone leaves the sender running, so the drain must begin before the join or
  // the join would block.
  void stop() {
    config_->request_exit();
    config_->begin_drain();
    thread_.join();
  }
  std::function<std::unique_ptr<QuenvarClient>()> client_of(const TestCertificates& certs,
                                                            const TlsTestPeer& peer) {
    // Both objects are captured by reference and the factory runs on the sender's thread, so they
    // must outlive that thread.
    return [&certs, &peer] {
      QuenvarClient::Options o;
      o.host = "127.0.0.1";
      o.port = peer.port();
      o.cert = certs.path("client.pem");
      o.key = certs.path("client.key");
      o.cacert = certs.path("ca.pem");
      return std::make_unique<QuenvarClient>(o);
    };
  }

  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RunContext> config_;
  // Declared last so that it is destroyed, and therefore joined, before the context, clock and log
  // the sender uses.
  std::jthread thread_;
};

}  // namespace

TEST(AlertEvent, BuiltFromThePair) {
  auto ev = make_alert_event(pair_of("metricquery:disk", 2, "sda at 97.0"));
  EXPECT_EQ(ev.flags(), 1);
  EXPECT_EQ(ev.rc(), 2);
  EXPECT_EQ(ev.hostname(), "web01");
  EXPECT_EQ(ev.objectname(), "sda");
  EXPECT_EQ(ev.data(), "sda at 97.0");
}

// The configured port 6000 is ignored in favour of 5011, and an absent CA setting stays unset
// instead of becoming an empty path.
TEST(AlertClientOptions, PortIsAlways5011) {
  Json dc{
      {"alerting", {{"host", "a.example"}, {"ssl_cert", "c"}, {"ssl_key", "k"}, {"port", 6000}}}};
  auto o = alert_client_options(dc);
  EXPECT_EQ(o.port, 5011);
  EXPECT_EQ(o.host, "a.example");
  EXPECT_EQ(o.cert, "c");
  EXPECT_EQ(o.key, "k");
  EXPECT_FALSE(o.cacert.has_value());
}

TEST_F(AlertSender, SendsOneEventPerPairInOrder) {
  TestCertificates certs;
  TlsTestPeer peer({certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem")});
  start(client_of(certs, peer));
  // The percent sign and braces would be altered or rejected if the rule or text were ever used as
  // a format string; both must come through literally.
  config_->alert_queue.put(pair_of("metricquery:cpu%s", 1, "100% busy {x}"));
  config_->alert_queue.put(pair_of("metricquery:disk", 2, std::string(300, 'x'), "sdb"));
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 2; }));
  stop();
  auto packets = peer.packets();
  // Flags and rc are checked through single bytes at offsets 3 and 7; the object name starts at
  // offset 84 and the text at 148.
  EXPECT_EQ(packets[0][3], 1);  // flags 1
  EXPECT_EQ(packets[0][7], 1);  // rc 1
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packets[0][148]), 13), "100% busy {x}");
  EXPECT_EQ(packets[1][7], 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&packets[1][84]), 3), "sdb");
  EXPECT_TRUE(log_.has("[DEBUG] talmerd - Sending alert: metricquery:cpu%s rc=1 (100% busy {x})"));
  EXPECT_TRUE(log_.has("Sending alert: metricquery:disk rc=2 (" + std::string(300, 'x') + ")"));
}

// With batches on, a burst is written a batch at a time; every event arrives
// whole and in order.
TEST_F(AlertSender, BurstArrivesWholeAndInOrder) {
  TestCertificates certs;
  TlsTestPeer peer({certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem")});
  // Three full batches plus seven events, so the burst does not end on a batch boundary.
  const std::size_t n = 3 * QUENVAR_WRITE_BATCH + 7;
  config_->scale.alert_batch = QUENVAR_WRITE_BATCH;
  // The queue is filled before the sender starts, so it finds a backlog from its first take.
  for (std::size_t i = 0; i < n; ++i) {
    config_->alert_queue.put(pair_of("metricquery:disk", 1, "t", "obj" + std::to_string(i)));
  }
  start(client_of(certs, peer));
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == n; }));
  stop();
  auto packets = peer.packets();
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison reads the packet as a C string, so it also needs the object name to end in a
    // zero byte.
    EXPECT_EQ(reinterpret_cast<const char*>(&packets[i][84]), "obj" + std::to_string(i));
  }
}

// Every pair queued was recorded as alerted: the exit bit does not end the
// sender, and the stop's drain sends what is left.
TEST_F(AlertSender, PairsLeftAtTheStopAreSent) {
  TestCertificates certs;
  TlsTestPeer peer({certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem")});
  // Set before the thread starts, so the first pair is sent entirely under the exit bit.
  config_->request_exit();
  start(client_of(certs, peer));
  config_->alert_queue.put(pair_of("metricquery:a", 1, "a"));
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 1; }));
  config_->alert_queue.put(pair_of("metricquery:b", 1, "b"));
  config_->alert_queue.put(pair_of("metricquery:c", 2, "c"));
  config_->begin_drain();
  thread_.join();
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 3; }));
  EXPECT_FALSE(log_.has("not sent at the stop"));
}

// With zero seconds to drain and a manual clock, the deadline has been reached as soon as the
// drain begins, so both queued pairs are counted as lost.
TEST_F(AlertSender, PairsTheDrainDeadlineCutsAreCounted) {
  RunContext::Options o;
  o.logger = log_.logger();
  o.clock = clock_;
  o.stop_drain_secs = 0;
  RunContext config(o);
  config.self_meter = std::make_shared<SelfMeter>(config, "mon01");
  config.self_meter->cycle_started();  // cut short by the stop
  config.alert_queue.put(pair_of("metricquery:a", 1, "a"));
  config.alert_queue.put(pair_of("metricquery:b", 1, "b"));
  config.request_exit();
  config.begin_drain();
  // Called on the test's own thread: with exit and drain already set, it returns by itself. The
  // factory yields no client, as nothing is to be sent.
  run_alert_sender(config, [] { return std::unique_ptr<QuenvarClient>(); });
  EXPECT_TRUE(log_.has("[WARNING] talmerd - 2 alerts were not sent at the stop"));
  EXPECT_FALSE(log_.has("Sending alert"));
  // The point with the loss count is taken without waiting, so it must be there once this call
  // returns.
  config.self_meter->run_ended();
  auto point = config.self_meter->points.take(0ms);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->fields["alerts_lost"], 2);
}

TEST_F(AlertSender, IdleSenderEndsAfterItsWait) {
  RunContext::Options o;
  o.logger = log_.logger();
  RunContext config(o);  // the daemon's 5-second wait
  std::jthread t(
      [&] { run_alert_sender(config, [] { return std::unique_ptr<QuenvarClient>(); }); });
  // Gives the sender time to settle into its queue wait before the bits change.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  // Setting the bits directly notifies nobody, so the sender sees them only when its wait times
  // out: 5 s at most, plus 500 ms of slack.
  config.flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_DRAIN);  // the bits alone, no wake-up
  t.join();
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 5500ms);
}

// The first build attempt happens before any alert is queued. While no client exists, each alert
// is dropped with a log line, not kept for later.
TEST_F(AlertSender, ClientThatCannotBeBuiltIsRetriedAtMostEvery30Seconds) {
  std::atomic<int> built{0};
  start([&]() -> std::unique_ptr<QuenvarClient> {
    ++built;
    throw TlsError("cannot load the client certificate");
  });
  ASSERT_TRUE(eventually([&] { return log_.has("The exception was related to cannot load"); }));
  EXPECT_TRUE(log_.has("[WARNING] talmerd - An error occurred while creating the alerting client"));

  config_->alert_queue.put(pair_of("metricquery:disk", 2, "full"));
  ASSERT_TRUE(eventually(
      [&] { return log_.count("Dropped the alert of rule metricquery:disk for web01:sda") == 1; }));
  EXPECT_EQ(built.load(), 1) << "no rebuild within 30 s";

  // Time moves only through this call, so the retry interval passes without a real wait. The next
  // alert triggers the second build, which fails too, and is dropped as well.
  clock_->advance(ALERT_CLIENT_RETRY_SECS);
  config_->alert_queue.put(pair_of("metricquery:disk", 2, "full"));
  ASSERT_TRUE(eventually([&] { return log_.count("Dropped the alert of rule") == 2; }));
  EXPECT_EQ(built.load(), 2);
  stop();
  EXPECT_EQ(config_->alert_queue.size(), 0u) << "the queue keeps draining";
}

}  // namespace talmer
