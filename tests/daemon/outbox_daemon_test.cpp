// The built talmerd with the durable outbox on, against redis-server on port
// 6379 of a loopback address of the test's own, a fake InfluxDB answering
// 1,500 new objects, and a TLS peer on port 5011 of another address: the
// alerts recorded by a process that is killed, or stopped while the alerting
// service is away, all arrive after a restart, each as it was first made.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/http_fake.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"

namespace talmer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int OBJECTS = 1500;

std::string loopback(std::mt19937& rng, int second) {
  std::uniform_int_distribution<int> byte(2, 250);
  return "127." + std::to_string(second) + "." + std::to_string(byte(rng)) + "." +
         std::to_string(byte(rng));
}

std::string object_of(const TlsTestPeer::Packet& p) {
  std::string s(reinterpret_cast<const char*>(&p[84]), 64);
  return s.substr(0, s.find('\0'));
}

class OutboxDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::mt19937 rng(rd());
    redis_host_ = loopback(rng, 131);
    alert_host_ = loopback(rng, 132);
    dir_ = fs::temp_directory_path() / ("talmerd-outbox-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    certs_ = std::make_unique<TestCertificates>(std::vector<std::string>{"IP:" + alert_host_});
    redis_ = std::make_unique<RedisServer>(RedisServer::Options::at(redis_host_, 6379));
    Json rule = {
        {"name", "disk"},
        {"query", "SELECT last(value) FROM disk WHERE time > now() - {interval} GROUP BY device"},
        {"query_interval", "5m"},
        {"warning", 80},
        {"critical", 90},
        {"alert_threshold", "above"},
        {"alert_duration_secs", 150},
        {"fields", {{"hostname", "web01"}, {"objectname", "{device}"}, {"value", "last"}}},
        {"messages",
         {{"normal", "{obj} ok"}, {"warning", "{obj} warning"}, {"critical", "{obj} critical"}}}};
    redis_->command({"SET", "checks:metricquery:disk", rule.dump()});
    Json series = Json::array();
    for (int i = 0; i < OBJECTS; ++i) {
      series.push_back({{"name", "disk"},
                        {"tags", {{"device", "d" + std::to_string(i)}}},
                        {"columns", {"time", "last"}},
                        {"values", Json::array({Json::array({"2026-01-01T00:00:00Z", 95})})}});
    }
    influx_.set_response(200,
                         Json{{"results", {{{"statement_id", 0}, {"series", series}}}}}.dump());
  }
  void TearDown() override {
    redis_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ChildProcess::Options daemon() {
    Json config = {
        {"alerting",
         {{"host", alert_host_},
          {"ssl_cert", certs_->path("client.pem")},
          {"ssl_key", certs_->path("client.key")},
          {"outbox", true}}},
        {"check_store", {{"host", redis_host_}, {"prefix", "checks"}}},
        {"state_store", {{"host", redis_host_}, {"prefix", "state"}}},
        {"metrics",
         {{"host", "127.0.0.1"}, {"port", influx_.port()}, {"dbname", "d"}, {"write_uri", "/w"}}},
        {"influxdb",
         {{"hostname", influx_.host()}, {"port", influx_.port()}, {"dbname", "telegraf"}}},
        {"tuning", {{"alert_timeout", 2}, {"stop_drain_secs", 3}}},
    };
    std::string path = (dir_ / "talmerd.conf").string();
    std::ofstream(path) << config.dump();
    ChildProcess::Options o;
    o.argv = {build_path("talmerd"), "--config", path};
    o.env = {{"SSL_CERT_FILE", certs_->path("ca.pem")}};
    o.unset_env = {"DEBUG",
                   "QUENVAR_LOG_LEVEL",
                   "QUENVAR_CHECK_STORE_HOST",
                   "QUENVAR_STATE_STORE_HOST",
                   "QUENVAR_SVC_INFLUX_HOST",
                   "QUENVAR_SVC_INFLUX_PORT",
                   "QUENVAR_SVC_INFLUX_WORK_THREADS"};
    o.cwd = dir_.string();
    return o;
  }

  TlsTestPeer::Options listener() {
    TlsTestPeer::Options o{certs_->path("server.pem"), certs_->path("server.key"),
                           certs_->path("ca.pem")};
    o.address = alert_host_;
    o.port = 5011;
    return o;
  }

  std::size_t outbox_length() { return std::stoul(redis_->command({"XLEN", "{state.outbox}"})); }

  // Every event that arrives is one of those stored, byte for byte, and each
  // object arrives exactly once.
  void expect_all_once(const TlsTestPeer& peer, const std::string& stored) {
    std::map<std::string, int> seen;
    for (const auto& p : peer.packets()) {
      ++seen[object_of(p)];
      EXPECT_NE(stored.find(std::string(reinterpret_cast<const char*>(p.data()), p.size())),
                std::string::npos)
          << "sent as it was decided: " << object_of(p);
    }
    EXPECT_EQ(seen.size(), std::size_t(OBJECTS));
    for (const auto& [object, n] : seen) EXPECT_EQ(n, 1) << object;
  }

  std::string redis_host_, alert_host_;
  fs::path dir_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<RedisServer> redis_;
  FakeHttpServer influx_;
};

}  // namespace

// kill -9 while the alerts wait behind a listener that stopped reading:
// after a restart with it reading again, every recorded alert has arrived at
// least once; the only repeats are of events that were in flight, each the
// same bytes as its first copy.
TEST_F(OutboxDaemon, AlertsOfAKilledProcessArriveAfterTheRestart) {
  TlsTestPeer::Options stalled = listener();
  stalled.rcvbuf = 4096;
  TlsTestPeer peer(stalled);
  peer.set_paused(true);
  std::size_t waiting_at_kill = 0;
  {
    ChildProcess first(daemon());
    ASSERT_TRUE(first.wait_for_err("Tracking new resource web01:d1499 critical", 60s))
        << first.err();
    first.signal(SIGKILL);
    first.wait(10s);
    waiting_at_kill = outbox_length();
  }
  EXPECT_GT(waiting_at_kill, 0u) << "the stalled listener held most of them back";

  peer.set_paused(false);
  ChildProcess second(daemon());
  ASSERT_TRUE(second.wait_for_err("alerts left in the outbox", 60s)) << second.err();
  auto objects = [&] {
    std::map<std::string, std::vector<std::string>> copies;
    for (const auto& p : peer.packets())
      copies[object_of(p)].emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return copies;
  };
  for (int i = 0; i < 600 && objects().size() < std::size_t(OBJECTS); ++i)
    std::this_thread::sleep_for(100ms);
  second.signal(SIGINT);
  ASSERT_TRUE(second.wait(30s));

  const auto copies = objects();
  EXPECT_EQ(copies.size(), std::size_t(OBJECTS)) << "every recorded alert arrived";
  std::size_t repeats = 0, received = 0;
  for (const auto& [object, sent] : copies) {
    received += sent.size();
    repeats += sent.size() - 1;
    // Once by the killed process, whose socket the kernel still drains to
    // the listener after the kill, and once again from the outbox: never
    // more.
    EXPECT_LE(sent.size(), 2u) << object;
    for (const auto& copy : sent) EXPECT_EQ(copy, sent.front()) << object;
  }
  // Only an entry the outbox still held at the kill is sent again: how many
  // of those the killed process had written depends on the kernel's socket
  // buffers, not on the daemon.
  EXPECT_LE(repeats, waiting_at_kill);
  std::cout << "[outbox] killed with " << waiting_at_kill << " alerts waiting; received "
            << received << " events for " << copies.size() << " objects, " << repeats
            << " repeats\n";
  EXPECT_EQ(outbox_length(), 0u);
  EXPECT_EQ(second.err().find("Alert: "), std::string::npos) << "the objects are known now";
}

// An orderly stop while the alerting service is away keeps the alerts in
// the outbox and says so; the next run sends them.
TEST_F(OutboxDaemon, AlertsLeftAtAStopArriveAfterTheRestart) {
  {
    ChildProcess first(daemon());
    ASSERT_TRUE(first.wait_for_err("Tracking new resource web01:d1499 critical", 60s))
        << first.err();
    ASSERT_TRUE(first.wait_for_err("The alerting service cannot be reached", 30s)) << first.err();
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait(30s));
    EXPECT_NE(first.err().find("1500 alerts were not sent at the stop: they wait in the outbox"),
              std::string::npos)
        << first.err();
  }
  ASSERT_EQ(outbox_length(), std::size_t(OBJECTS));
  const std::string stored = redis_->command({"XRANGE", "{state.outbox}", "-", "+"});
  TlsTestPeer peer(listener());
  ChildProcess second(daemon());
  ASSERT_TRUE(peer.wait_for(
      [](const auto& conns) {
        std::size_t n = 0;
        for (const auto& c : conns) n += c.packets.size();
        return n >= std::size_t(OBJECTS);
      },
      60s));
  second.signal(SIGINT);
  ASSERT_TRUE(second.wait(30s));
  expect_all_once(peer, stored);
}

}  // namespace talmer
