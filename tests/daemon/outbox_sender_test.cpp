// The alert sender with the durable outbox on, against a real redis-server and
// an in-process TLS peer: events wait in order while the service is away,
// survive a stop and a new run, respect the outbox's bounds, and a lapsed
// member's outbox is sent once by one live member.
#include "daemon/outbox_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "daemon/alert_sender.h"
#include "daemon/outbox.h"
#include "daemon/self_metrics.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"

namespace talmer {

using namespace std::chrono_literals;

namespace {

std::string text_of(const TlsTestPeer::Packet& p, std::size_t offset, std::size_t width) {
  std::string s(reinterpret_cast<const char*>(&p[offset]), width);
  return s.substr(0, s.find('\0'));
}

std::string bytes_of(const TlsTestPeer::Packet& p) {
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

class OutboxSender : public SharedRedisTest<> {
 protected:
  OutboxSender() { config_ = make_config(std::nullopt); }

  ~OutboxSender() override {
    if (thread_.joinable()) stop(*running_);
    if (other_.joinable()) stop(*other_config_, other_);
  }

  // A run context with the outbox on; `member` as a cluster section gives it.
  std::unique_ptr<RunContext> make_config(const std::optional<std::string>& member,
                                          std::size_t max = 100000) {
    RunContext::Options o;
    o.logger = log_.logger();
    o.clock = clock_;
    o.queue_wait = 20ms;
    o.stop_drain_secs = 2;
    StoreSettings state;
    state.host = redis_.host();
    state.port = redis_.port();
    state.prefix = "state";
    o.state_store = state;
    Json dc{{"alerting", {{"outbox", true}, {"outbox_max", max}}}};
    o.outbox = outbox_settings(dc, "state", member);
    if (member) {
      o.outbox->members_prefix = "talmerd_members";
      o.outbox->claim_check_secs = 15;
    }
    auto config = std::make_unique<RunContext>(o);
    config->self_meter = std::make_shared<SelfMeter>(*config, "mon01");
    config->self_meter->cycle_started();  // the run's figures go into its point
    return config;
  }

  std::function<std::unique_ptr<QuenvarClient>()> client_to(int port) {
    return [this, port] {
      QuenvarClient::Options o;
      o.host = "127.0.0.1";
      o.port = port;
      o.cert = certs_.path("client.pem");
      o.key = certs_.path("client.key");
      o.cacert = certs_.path("ca.pem");
      o.timeout = 2s;
      return std::make_unique<QuenvarClient>(o);
    };
  }

  TlsTestPeer::Options peer_options(int port = 0) {
    TlsTestPeer::Options o{certs_.path("server.pem"), certs_.path("server.key"),
                           certs_.path("ca.pem")};
    o.port = port;
    return o;
  }

  // A free port with nobody listening on it.
  int closed_port() {
    TlsTestPeer peer(peer_options());
    return peer.port();
  }

  void start(RunContext& config, int port) {
    running_ = &config;
    thread_ = std::jthread([&config, make = client_to(port)] { run_alert_sender(config, make); });
  }

  // The stop, with the manual clock running so that the drain's deadline
  // comes.
  void stop(RunContext& config, std::jthread& thread) {
    config.request_exit();
    config.begin_drain();
    std::jthread ticker([this](std::stop_token st) {
      while (!st.stop_requested()) pass(1);
    });
    thread.join();
  }
  void stop(RunContext& config) { stop(config, thread_); }

  // An alert decided as a worker decides it: in the outbox first, then on
  // the queue.
  void decide(RunContext& config, const std::string& object, int rc = 2) {
    auto item = make_work_item("metricquery:disk", Json::object());
    CheckResult r{"web01", object, rc, object + " is full"};
    auto entry = make_outbox_entry(config, *item, r);
    std::vector<OutboxEntry*> one{entry.get()};
    Outbox(config.state_store).add(config.outbox->key, one);
    config.alert_queue.put(ResultPair{item, r, entry});
  }

  std::size_t stream_length(const std::string& key) {
    return std::stoul(redis_.command({"XLEN", key}));
  }

  // Lets the manual clock run for `secs` seconds, a second at a time, as the
  // sender looks at it.
  void pass(double secs) {
    for (double t = 0; t < secs; t += 1) {
      clock_->advance(1);
      std::this_thread::sleep_for(25ms);
    }
  }

  SelfPoint point(RunContext& config) {
    config.self_meter->run_ended();
    auto p = config.self_meter->points.take(0ms);
    EXPECT_TRUE(p);
    return p ? *p : SelfPoint{};
  }

  LogCapture log_;
  TestCertificates certs_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<RunContext> config_;
  std::jthread thread_;
  RunContext* running_ = nullptr;             ///< the run context of thread_
  std::unique_ptr<RunContext> other_config_;  ///< a second member's
  std::jthread other_;                        ///< its sender
};

}  // namespace

TEST_F(OutboxSender, SentEventsLeaveTheOutbox) {
  TlsTestPeer peer(peer_options());
  start(*config_, peer.port());
  for (const char* obj : {"sda", "sdb", "sdc"}) decide(*config_, obj);
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 3; }));
  ASSERT_TRUE(eventually([&] { return stream_length("{state.outbox}") == 0; }));
  stop(*config_);
  auto packets = peer.packets();
  EXPECT_EQ(text_of(packets[0], 84, 64), "sda");
  EXPECT_EQ(text_of(packets[2], 84, 64), "sdc");
  EXPECT_FALSE(log_.has("not sent at the stop"));
}

// The service away for 40 s while alerts are decided: they wait, in order,
// and go out once it is back; none is dropped.
TEST_F(OutboxSender, AnOutageDelaysAlertsAndDropsNone) {
  const int port = closed_port();
  for (int i = 0; i < 5; ++i) decide(*config_, "obj" + std::to_string(i));
  start(*config_, port);
  ASSERT_TRUE(eventually([&] {
    return log_.has(
        "[WARNING] talmerd - The alerting service cannot be reached: 5 alerts wait in "
        "the outbox");
  }));
  pass(20);
  for (int i = 5; i < 10; ++i) decide(*config_, "obj" + std::to_string(i));
  pass(20);
  EXPECT_LE(log_.count("The alerting service cannot be reached"), 2) << "at most once a minute";
  TlsTestPeer peer(peer_options(port));
  pass(31);  // the longest pause
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 10; }));
  EXPECT_TRUE(log_.has(
      "[INFO] talmerd - The alerting service is reached again: sending 10 waiting alerts"));
  auto packets = peer.packets();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(text_of(packets[i], 84, 64), "obj" + std::to_string(i));
  // Out of the outbox once the service has kept them a moment.
  EXPECT_TRUE(eventually([&] { return stream_length("{state.outbox}") == 0; }));
  stop(*config_);
  EXPECT_EQ(point(*config_).fields["alerts_lost"], 0);
}

// A stop while the service is away leaves this run's alerts in the outbox;
// the next run sends them first, byte for byte, before its own.
TEST_F(OutboxSender, AlertsLeftAtTheStopGoOutAtTheNextStart) {
  const int port = closed_port();
  start(*config_, port);
  for (const char* obj : {"sda", "sdb", "sdc", "sdd"}) decide(*config_, obj);
  ASSERT_TRUE(eventually([&] { return log_.has("cannot be reached"); }));
  stop(*config_);
  EXPECT_TRUE(
      log_.has("[WARNING] talmerd - 4 alerts were not sent at the stop: they wait in the outbox"));
  ASSERT_EQ(stream_length("{state.outbox}"), 4u);
  const std::string first_stored = redis_.command({"XRANGE", "{state.outbox}", "-", "+"});

  config_ = make_config(std::nullopt);
  auto& next = config_;
  TlsTestPeer peer(peer_options(port));
  start(*next, port);
  decide(*next, "sda", 0);  // back to normal: after its critical alert of the last run
  ASSERT_TRUE(eventually([&] { return peer.packets().size() == 5; }));
  EXPECT_TRUE(log_.has("[INFO] talmerd - Sending 4 alerts left in the outbox"));
  auto packets = peer.packets();
  const char* order[] = {"sda", "sdb", "sdc", "sdd", "sda"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(text_of(packets[i], 84, 64), order[i]);
  EXPECT_EQ(packets[0][7], 2);
  EXPECT_EQ(packets[4][7], 0);
  EXPECT_NE(first_stored.find(bytes_of(packets[0])), std::string::npos)
      << "the event sent again is the one decided";
  EXPECT_TRUE(eventually([&] { return stream_length("{state.outbox}") == 0; }));
  stop(*next);
  EXPECT_EQ(point(*next).fields["alerts_resent"], 4);
}

// A service that ends its connection after taking some events, then comes
// back: what it did not keep is written again on the next connection, in
// order, with nothing new needed to set it off.
TEST_F(OutboxSender, EventsAServiceDidNotKeepAreWrittenAgain) {
  TlsTestPeer::Options ending = peer_options();
  ending.close_after = 3;
  auto first = std::make_unique<TlsTestPeer>(ending);
  const int port = first->port();
  for (int i = 0; i < 8; ++i) decide(*config_, "obj" + std::to_string(i));
  start(*config_, port);
  ASSERT_TRUE(eventually([&] { return first->packets().size() >= 3; }));
  first.reset();
  TlsTestPeer second(peer_options(port));
  pass(31);  // past any pause
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> got;
    for (const auto& p : second.packets()) got.insert(text_of(p, 84, 64));
    return got.size() == 8 || second.packets().size() >= 8;
  }));
  for (const auto& conn : second.connections()) {
    for (std::size_t i = 1; i < conn.packets.size(); ++i)
      EXPECT_LT(text_of(conn.packets[i - 1], 84, 64), text_of(conn.packets[i], 84, 64))
          << "in order on each connection";
  }
  std::set<std::string> got;
  for (const auto& p : second.packets()) got.insert(text_of(p, 84, 64));
  EXPECT_EQ(got.size(), 8u) << "the events the first service did not keep came again";
  EXPECT_TRUE(eventually([&] { return stream_length("{state.outbox}") == 0; }));
}

TEST_F(OutboxSender, BeyondItsBoundTheOldestAreDropped) {
  config_ = make_config(std::nullopt, 3);
  auto& config = config_;
  for (int i = 0; i < 5; ++i) decide(*config, "obj" + std::to_string(i));
  start(*config, closed_port());
  ASSERT_TRUE(eventually(
      [&] { return log_.has("[WARNING] talmerd - The outbox is full: 2 oldest alerts dropped"); }));
  ASSERT_TRUE(eventually([&] { return stream_length("{state.outbox}") == 3; }));
  const std::string left = redis_.command({"XRANGE", "{state.outbox}", "-", "+"});
  EXPECT_EQ(left.find("obj1 is full"), std::string::npos);
  EXPECT_NE(left.find("obj2 is full"), std::string::npos);

  clock_->advance(86401);  // past outbox_max_age_secs
  ASSERT_TRUE(eventually([&] {
    return log_.has("[WARNING] talmerd - 3 alerts older than 86400 s were dropped from the outbox");
  }));
  stop(*config);
  EXPECT_EQ(stream_length("{state.outbox}"), 0u);
  EXPECT_EQ(point(*config).fields["alerts_lost"], 5);
}

// A member whose membership record has lapsed left alerts in its outbox: one
// live member claims them and sends each once, even with another live
// member looking at the same time.
TEST_F(OutboxSender, ALapsedMembersOutboxIsSentOnceByOneMember) {
  auto gone = make_config(std::string("mon-a"));
  for (int i = 0; i < 6; ++i) decide(*gone, "obj" + std::to_string(i));
  redis_.command({"SADD", "{state.outbox}/members", "mon-a"});
  gone->alert_queue.take_many(0ms, 100);  // it was killed: nothing of it runs
  ASSERT_EQ(stream_length("{state.outbox}:mon-a"), 6u);

  TlsTestPeer peer(peer_options());
  config_ = make_config(std::string("mon-b"));
  auto& b = config_;
  other_config_ = make_config(std::string("mon-c"));
  redis_.command({"SET", "talmerd_members:mon-b", "{}"});
  redis_.command({"SET", "talmerd_members:mon-c", "{}"});
  other_ = std::jthread(
      [this, make = client_to(peer.port())] { run_alert_sender(*other_config_, make); });
  start(*b, peer.port());
  ASSERT_TRUE(eventually([&] { return peer.packets().size() >= 6; }));
  EXPECT_TRUE(eventually([&] {
    return redis_.command({"KEYS", "{state.outbox}:mon-*:mon-a"}).empty();
  }));
  std::this_thread::sleep_for(200ms);
  stop(*other_config_, other_);
  stop(*b);
  EXPECT_EQ(peer.packets().size(), 6u) << "sent once";
  EXPECT_EQ(log_.count("[INFO] talmerd - Sending 6 alerts left in the outbox of member mon-a"), 1);
  EXPECT_EQ(redis_.command({"EXISTS", "{state.outbox}:mon-a"}), "0");
  EXPECT_EQ(redis_.command({"KEYS", "{state.outbox}:mon-*:mon-a"}), "");
}

TEST(OutboxSettings, KeysAndBounds) {
  Json off{{"alerting", {{"host", "h"}}}};
  EXPECT_FALSE(outbox_settings(off, "state", std::nullopt));
  Json on{{"alerting", {{"outbox", true}, {"outbox_max", 7}, {"outbox_max_age_secs", 60}}}};
  auto s = outbox_settings(on, "st:x", std::string("mon-a"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "{st:x.outbox}:mon-a");
  EXPECT_EQ(s->max, 7u);
  EXPECT_EQ(s->max_age_secs, 60);
  EXPECT_EQ(outbox_settings(on, "state", std::nullopt)->key, "{state.outbox}");

  for (const Json& bad :
       {Json{{"outbox", 1}}, Json{{"outbox_max", 0}}, Json{{"outbox_max", 10'000'001}},
        Json{{"outbox_max", 1.5}}, Json{{"outbox_max_age_secs", 59}},
        Json{{"outbox_max_age_secs", "60"}}, Json{{"outbox_max_age_secs", 2'592'001}}}) {
    EXPECT_THROW(validate_outbox_keys(bad), ConfigError) << bad.dump();
  }
  EXPECT_NO_THROW(
      validate_outbox_keys(Json{{"outbox_max", 10'000'000}, {"outbox_max_age_secs", 2'592'000}}));
}

}  // namespace talmer
