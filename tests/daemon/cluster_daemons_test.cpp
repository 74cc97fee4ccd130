// Two built talmerd processes share the rules of one check store, on
// redis-server at port 6379 of a loopback address of the test's own, each
// querying a fake InfluxDB of its own. The period is the daemon's 60
// seconds, so the test waits one period for the hand-over.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "cluster/membership.h"
#include "support/http_fake.h"
#include "support/numbered_rules.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace talmer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int RULES = 10;

// The rules (by number) whose queries reached `influx`.
std::set<int> queried(const FakeHttpServer& influx) {
  static const std::regex rule("r(\\d\\d)_m");
  std::set<int> out;
  for (const auto& r : influx.requests()) {
    std::smatch m;
    if (std::regex_search(r.target, m, rule)) out.insert(std::stoi(m[1].str()));
  }
  return out;
}

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::mt19937 rng(rd());
    std::uniform_int_distribution<int> second(100, 250), byte(2, 250);
    host_ = "127." + std::to_string(second(rng)) + "." + std::to_string(byte(rng)) + "." +
            std::to_string(byte(rng));
    quiet_ = "127.77." + std::to_string(byte(rng)) + "." + std::to_string(byte(rng));
    dir_ = fs::temp_directory_path() / ("talmerd-cluster-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    redis_ = std::make_unique<RedisServer>(RedisServer::Options::at(host_, 6379));
    for (auto* influx : {&influx_one_, &influx_two_})
      influx->set_response(200, R"({"results":[{"statement_id":0}]})");
    for (int i = 0; i < RULES; ++i) {
      redis_->command({"SET", "checks:" + numbered_rule_name(i), numbered_rule(i).dump()});
    }
  }
  void TearDown() override {
    redis_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ChildProcess::Options daemon(const std::string& name, const FakeHttpServer& influx,
                               int expire_secs = 3) {
    Json config = {
        {"alerting",
         {{"host", quiet_}, {"ssl_cert", "/nonexistent/c.pem"}, {"ssl_key", "/nonexistent/k.pem"}}},
        {"check_store", {{"host", host_}, {"prefix", "checks"}}},
        {"state_store", {{"host", host_}, {"prefix", "state"}}},
        {"metrics", {{"host", quiet_}, {"port", 8086}, {"dbname", "d"}, {"write_uri", "/write"}}},
        {"influxdb",
         {{"hostname", influx.host()}, {"port", influx.port()}, {"dbname", "telegraf"}}},
        {"cluster", {{"heartbeat_secs", 1}, {"expire_secs", expire_secs}}},
    };
    std::string path = (dir_ / (name + ".conf")).string();
    std::ofstream(path) << config.dump();
    ChildProcess::Options o;
    o.argv = {build_path("talmerd"), "--config", path};
    o.env = {{"QUENVAR_CLUSTER_NAME", name}};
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

  std::string host_, quiet_;
  fs::path dir_;
  std::unique_ptr<RedisServer> redis_;
  FakeHttpServer influx_one_, influx_two_;
};

TEST_F(TwoDaemons, ShareTheRulesAndAnInterruptedOneHandsThemOver) {
  // "two" first, so that "one" meets it at its first cycle.
  ChildProcess two(daemon("two", influx_two_));
  ASSERT_TRUE(two.wait_for_err("Cluster members: two; this daemon owns 10 of 10 rules", 30s))
      << two.err();
  int one_owns = 0;
  for (int i = 0; i < RULES; ++i)
    one_owns += rule_owner({"one", "two"}, numbered_rule_name(i)) == "one";
  ASSERT_GT(one_owns, 0);
  ASSERT_LT(one_owns, RULES);
  ChildProcess one(daemon("one", influx_one_));
  ASSERT_TRUE(one.wait_for_err(
      "Cluster members: one, two; this daemon owns " + std::to_string(one_owns) + " of 10 rules",
      30s))
      << one.err();
  ASSERT_TRUE(influx_one_.wait_for_requests(std::size_t(one_owns), 20s));

  // A third daemon under a live member's name is refused.
  auto taken = run_program(daemon("one", influx_one_), 20s);
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("talmerd: error: the member name one is held by a live daemon"),
            std::string::npos)
      << taken.err;

  two.signal(SIGINT);
  ASSERT_EQ(two.wait(20s), 0) << two.err();
  EXPECT_EQ(redis_->command({"EXISTS", "talmerd_members:two"}), "0");
  EXPECT_EQ(redis_->command({"EXISTS", "talmerd_members:one"}), "1");
  // The member index under the prefix itself names the members.
  EXPECT_EQ(redis_->command({"SISMEMBER", "talmerd_members", "two"}), "0");
  EXPECT_EQ(redis_->command({"SISMEMBER", "talmerd_members", "one"}), "1");

  // At its next cycle, one period after its first, "one" takes them all.
  ASSERT_TRUE(one.wait_for_err("Cluster members: one; this daemon owns 10 of 10 rules", 75s))
      << one.err();
  ASSERT_TRUE(influx_one_.wait_for_requests(std::size_t(one_owns + RULES), 20s));
  std::set<int> all;
  for (int i = 0; i < RULES; ++i) all.insert(i);
  EXPECT_EQ(queried(influx_one_), all);
  one.signal(SIGINT);
  EXPECT_EQ(one.wait(20s), 0) << one.err();
  EXPECT_EQ(redis_->command({"EXISTS", "talmerd_members:one"}), "0");
}

// A daemon that waits at start-up for the record of another instance of its
// name to lapse stops at an interrupt, at once and with status 0, having
// evaluated nothing and left that record as it is.
TEST_F(TwoDaemons, AnInterruptEndsTheWaitForTheMemberName) {
  const std::string held = R"({"name":"one","instance":"0123456789abcdef","started":0})";
  redis_->command({"SET", "talmerd_members:one", held, "EX", "600"});
  ChildProcess one(daemon("one", influx_one_, 600));
  ASSERT_TRUE(one.wait_for_err("Waiting up to 600 seconds for the record talmerd_members:one", 30s))
      << one.err();
  one.signal(SIGINT);
  EXPECT_EQ(one.wait(5s), 0) << one.err();
  EXPECT_EQ(redis_->command({"GET", "talmerd_members:one"}), held);
  EXPECT_EQ(one.err().find("Joined the cluster"), std::string::npos) << one.err();
  EXPECT_TRUE(influx_one_.requests().empty());
}

// A daemon stopped past the expiry of its record while a new instance took
// its name: once resumed it leaves the new record alone and says why it
// evaluates nothing, and at its stop it does not delete the other's record.
TEST_F(TwoDaemons, AResumedDaemonLeavesTheRecordOfTheInstanceThatTookItsName) {
  ChildProcess paused(daemon("one", influx_one_));
  ASSERT_TRUE(paused.wait_for_err("Cluster members: one;", 30s)) << paused.err();
  paused.signal(SIGSTOP);
  auto lapsed = std::chrono::steady_clock::now() + 10s;
  while (redis_->command({"EXISTS", "talmerd_members:one"}) == "1" &&
         std::chrono::steady_clock::now() < lapsed)
    std::this_thread::sleep_for(100ms);
  ChildProcess taker(daemon("one", influx_two_));
  ASSERT_TRUE(taker.wait_for_err("Joined the cluster as member one", 30s)) << taker.err();
  const std::string taken = redis_->command({"GET", "talmerd_members:one"});
  const std::string instance = Json::parse(taken)["instance"];
  paused.signal(SIGCONT);
  ASSERT_TRUE(paused.wait_for_err(
      "[ERROR] talmerd - Cluster member name one is held by another instance: this daemon "
      "evaluates no rules until it can claim it again",
      10s))
      << paused.err();
  std::this_thread::sleep_for(2500ms);  // a few of both heartbeats
  EXPECT_EQ(Json::parse(redis_->command({"GET", "talmerd_members:one"}))["instance"], instance);
  paused.signal(SIGINT);
  EXPECT_EQ(paused.wait(20s), 0) << paused.err();
  EXPECT_EQ(Json::parse(redis_->command({"GET", "talmerd_members:one"}))["instance"], instance);
  taker.signal(SIGINT);
  EXPECT_EQ(taker.wait(20s), 0) << taker.err();
  EXPECT_EQ(redis_->command({"EXISTS", "talmerd_members:one"}), "0");
}

}  // namespace

}  // namespace talmer
