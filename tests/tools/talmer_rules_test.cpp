// The rules checker run as a program: its command line, exit statuses, and a
// dry run against a fake InfluxDB that must leave both stores and the results
// database untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "support/demo_rules.h"
#include "support/http_fake.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"

namespace talmer {

namespace fs = std::filesystem;

namespace {

// A loopback address of its own: the program always talks to Redis on 6379.
std::string random_loopback() {
  std::random_device rd;
  return "127.66." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
}

// One Redis server serves the whole suite and is emptied before each test. The fake InfluxDB, the
// working directory and the configuration belong to the fixture object, which gtest builds anew
// for each test.
class TalmerRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Drawn once per suite: config_for(*host_) in each later SetUp must name the very address this
    // server listens on.
    host_ = new std::string(random_loopback());
    redis_ = new RedisServer(RedisServer::Options::at(*host_, 6379));
  }
  static void TearDownTestSuite() {
    delete redis_;
    delete host_;
  }
  void SetUp() override {
    // FLUSHALL clears every database of the shared server, so keys left by an earlier test cannot
    // turn up in a listing or in dump_stores().
    redis_->command({"FLUSHALL"});
    // The process id keeps test processes running at the same time apart. Tests within one process
    // run one after the other and can reuse the name, because TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("talmer-rules-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Written after the directory exists. The program runs inside dir_, so this file is also what
    // it reads when a test passes no --config.
    config_ = write_file("talmerd.conf", config_for(*host_).dump());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Both stores sit on one Redis and differ only in prefix, hence keys such as checks:... and
  // state:.... Metrics and queries go to the same fake server, so a metric written by mistake
  // would show among influx_'s requests. No c.pem or k.pem is created in dir_; the ping test puts
  // real certificate paths in their place.
  Json config_for(const std::string& redis_host) {
    return Json{
        {"alerting", {{"host", "127.0.0.1"}, {"ssl_cert", "c.pem"}, {"ssl_key", "k.pem"}}},
        {"check_store", {{"host", redis_host}, {"prefix", "checks"}}},
        {"state_store", {{"host", redis_host}, {"prefix", "state"}}},
        {"metrics",
         {{"host", "127.0.0.1"},
          {"port", influx_.port()},
          {"dbname", "talmerd"},
          {"write_uri", "/write"}}},
        {"influxdb", {{"hostname", "127.0.0.1"}, {"port", influx_.port()}, {"dbname", "telegraf"}}},
        {"tuning", {{"redis_timeout", 1}}},
    };
  }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned and the program started. An existing file of that name is
  // overwritten, which ping relies on to change talmerd.conf.
  std::string write_file(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // Starts the built program with `args` after its own name and waits for its status and output.
  // Calls without `env` add no variables.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ChildProcess::Options o;
    o.env = std::move(env);
    o.argv = {build_path("talmer-rules")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir_.string();
    // Whatever the calling shell has set for these names is kept from the child, so a run does not
    // depend on the developer's environment.
    o.unset_env = {"QUENVAR_CHECK_STORE_HOST",   "QUENVAR_STATE_STORE_HOST",
                   "QUENVAR_CHECK_STORE_PREFIX", "QUENVAR_STATE_STORE_PREFIX",
                   "QUENVAR_SVC_INFLUX_HOST",    "QUENVAR_SVC_INFLUX_PORT",
                   "QUENVAR_SVC_INFLUX_DBNAME"};
    return run_program(o);
  }
  // Every key with its type and value, in key order.
  std::string dump_stores() {
    // The KEYS reply is read as one name per line. Redis promises no order for it, so the names
    // are sorted; without that, two dumps of the same data could differ.
    std::istringstream in(redis_->command({"KEYS", "*"}));
    std::vector<std::string> keys;
    for (std::string k; std::getline(in, k);) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::string all;
    for (const auto& k : keys) {
      // DUMP serialises a value of any type, streams and sets included, so one comparison of
      // strings covers them all. It leaves out the expiry time, so a changed TTL alone would not
      // show.
      all += k + " " + redis_->command({"TYPE", k}) + " " + redis_->command({"DUMP", k}) + "\n";
    }
    return all;
  }

  static std::string* host_;
  static RedisServer* redis_;
  // Built with the fixture and so before SetUp, where config_for already needs its port.
  FakeHttpServer influx_;
  fs::path dir_;
  std::string config_;
};
// Static members declared in the class need one definition outside it. Both stay null until
// SetUpTestSuite fills them.
std::string* TalmerRules::host_ = nullptr;
RedisServer* TalmerRules::redis_ = nullptr;

// Builds the body of an InfluxDB query answer with one series per disk, tagged with the device and
// holding a single row. {"sda1", 50} becomes a series with the tag device=sda1 and the value 50.0.
std::string answer(const std::vector<std::pair<std::string, double>>& disks) {
  Json series = Json::array();
  for (const auto& [device, value] : disks) {
    // The rows are wrapped in Json::array on purpose: a plain braced list holding one pair whose
    // first element is a text would be turned into an object, here {"2026-12-16T03:00:00Z":
    // value}, instead of a list of rows.
    series.push_back({{"name", "disk"},
                      {"tags", {{"device", device}}},
                      {"columns", {"time", "value"}},
                      {"values", Json::array({Json::array({"2026-12-16T03:00:00Z", value})})}});
  }
  return Json{{"results", {{{"statement_id", 0}, {"series", series}}}}}.dump();
}

}  // namespace

// Help asked for goes to standard output with status 0. A wrong command line gives status 2, the
// usage and the error on standard error, and nothing on standard output, so a script reading the
// output sees no stray text.
TEST_F(TalmerRules, HelpAndUsageErrors) {
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: talmer-rules"), std::string::npos);
  auto check_help = run({"check", "--help"});
  EXPECT_EQ(check_help.status, 0);
  EXPECT_NE(check_help.out.find("usage: talmer-rules [--config CONFIG] check [NAME ...]"),
            std::string::npos);
  // Help wins over the missing NAME: the same command without -h is one of the usage errors below.
  EXPECT_NE(run({"-h", "test"}).out.find("test NAME"), std::string::npos);

  // In order: no command, an unknown one, a missing name, one name too many, an argument to a
  // command that takes none, an unknown option, and an option without its value.
  for (auto args : std::vector<std::vector<std::string>>{{},
                                                         {"lint"},
                                                         {"test"},
                                                         {"test", "a", "b"},
                                                         {"list", "x"},
                                                         {"check", "--bogus"},
                                                         {"--config"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    // rfind with position 0 can match only at the very start, so this checks that the text begins
    // with the usage line.
    EXPECT_EQ(r.err.rfind("usage: talmer-rules", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("talmer-rules: error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The statuses tell three outcomes apart: 0 when the rules are fine, 1 when a rule has a problem,
// 2 when the program could not do its work at all.
TEST_F(TalmerRules, CheckExitStatuses) {
  redis_->command({"SET", "checks:metricquery:disk_usage", DISK_RULE});
  // The default configuration file in the working directory, and --config
  // after the command.
  auto good = run({"check"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "disk_usage: ok\n");
  EXPECT_EQ(run({"check", "--config", config_, "disk_usage"}).status, 0);

  // A rule that is complete but for one member, so the only complaint can be about messages.
  Json broken = Json::parse(DISK_RULE);
  broken.erase("messages");
  redis_->command({"SET", "checks:metricquery:broken", broken.dump()});
  // The third way to give the file: joined with an equals sign and placed before the command.
  auto bad = run({"--config=" + config_, "check"});
  EXPECT_EQ(bad.status, 1);
  // Sorted by name: broken comes first although it was stored last. One bad rule does not keep the
  // others from being checked.
  EXPECT_EQ(bad.out, "broken: messages is missing\ndisk_usage: ok\n");
  auto list = run({"list"});
  // Listing succeeds with the same broken rule that made check return 1; the problem is only shown
  // in its line.
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "broken enabled messages is missing\ndisk_usage enabled ok\n");

  // Could not run: no store there, a configuration that is no JSON.
  auto gone =
      run({"check", "--config", write_file("gone.conf", config_for(random_loopback()).dump())});
  // No server was started on the freshly drawn address. The reason goes to standard error and
  // standard output stays empty, so this cannot be taken for a store without rules.
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err.rfind("talmer-rules: error: cannot use the check store: ", 0), 0u) << gone.err;
  EXPECT_EQ(gone.out, "");
  auto garbled = run({"check", "--config", write_file("bad.conf", "{not json")});
  EXPECT_EQ(garbled.status, 2);
  EXPECT_EQ(garbled.err.rfind("talmer-rules: error: ", 0), 0u) << garbled.err;
  EXPECT_EQ(run({"list", "--config", (dir_ / "missing.conf").string()}).status, 2);
}

// Three disks take three paths: sda1 is untracked and normal, sdb1 is already tracked as warning,
// and sdd1 has thresholds of its own.
TEST_F(TalmerRules, TestPrintsEachSeriesAndWritesNothing) {
  redis_->command({"SET", "checks:metricquery:disk_usage", DISK_RULE});
  // Replaces the rule's 80 and 90 for this one object. The value 92 served below is over the
  // rule's critical level but under 95, so sdd1 must come out normal.
  redis_->command(
      {"SET", "checks:mhst:web01:sdd1", R"({"upper_warning": 95, "upper_critical": 98})"});
  // last_change lies 150 s back, and the expected output allows for=150s to for=159s, which leaves
  // up to 9 s for the program to start and run.
  double now = static_cast<double>(time(nullptr));
  Json tracked = {{"id", "web01:sdb1"},       {"track_start", now - 4000},
                  {"last_change", now - 150}, {"last_touched", now - 60},
                  {"state", "warning"},       {"data", {{"rc", 1}}}};
  redis_->command({"SET", "state:web01:sdb1", tracked.dump()});
  influx_.set_response(200, answer({{"sda1", 50}, {"sdb1", 85.5}, {"sdd1", 92}}));
  // Taken after all the seeding, so any later difference comes from the program.
  std::string before = dump_stores();

  auto r = run({"test", "disk_usage"});
  EXPECT_EQ(r.status, 0) << r.err;
  // regex_match must cover the whole output, so an extra or missing line fails too. The rule's
  // thresholds print as 80.0 and 90.0, while the override's print as the integers they were stored
  // as.
  std::regex want(
      "web01:sda1 value=50.0 warning=80.0 critical=90.0 thresholds=rule state=normal "
      "tracked=new alert\n"
      "web01:sdb1 value=85.5 warning=80.0 critical=90.0 thresholds=rule state=warning "
      "tracked=warning for=15[0-9]s alert\n"
      "web01:sdd1 value=92.0 warning=95 critical=98 thresholds=override state=normal "
      "tracked=new alert\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  EXPECT_EQ(dump_stores(), before);
  auto requests = influx_.requests();
  // One query and nothing else: a metric would have arrived at this same server as a second
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target.rfind("/query?", 0), 0u) << requests[0].target;

  // A failed query is a result about the rule, so it gives status 1 and a line on standard output
  // that starts with the rule's name.
  influx_.set_response(500, "oops");
  auto failed = run({"test", "disk_usage"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "disk_usage: An error occurred while executing the query: Failed to query InfluxDB! "
            "rc=500\n");
  for (const auto& req : influx_.requests()) {
    EXPECT_EQ(req.target.find("/write"), std::string::npos) << req.target;
  }
  EXPECT_EQ(dump_stores(), before);
}

// ping against live links, then each link broken in a way operators meet,
// with the hint its line must give.
TEST_F(TalmerRules, PingTellsOfEachLinkWhetherItWorksAndWhatToFix) {
  // The peer's port is fixed at 5011, so an address of its own keeps it apart from other
  // listeners. The certificate is issued for exactly this address, as the client connects by IP.
  const std::string alert_host = random_loopback();
  TestCertificates certs({"IP:" + alert_host});
  // Starts an alerting peer that accepts client certificates signed by the given CA: ca.pem lets
  // the program in, other-ca.pem turns it away.
  auto alerting = [&](const std::string& client_ca) {
    TlsTestPeer::Options o;
    o.cert = certs.path("server.pem");
    o.key = certs.path("server.key");
    o.ca = certs.path(client_ca);
    o.address = alert_host;
    o.port = 5011;
    return std::make_unique<TlsTestPeer>(o);
  };
  auto peer = alerting("ca.pem");
  // Separate from influx_, so that the status of a write can be set without touching the answer to
  // the query.
  FakeHttpServer metrics;
  const std::string POLICIES =
      R"({"results":[{"statement_id":0,"series":[{"name":"rp","columns":["name"],)"
      R"("values":[["autogen"]]}]}]})";
  // Built by a lambda called on the spot, so the working configuration can be const; each case
  // below changes a copy.
  const Json good = [&] {
    Json c = config_for(*host_);
    c["alerting"] = {{"host", alert_host},
                     {"ssl_cert", certs.path("client.pem")},
                     {"ssl_key", certs.path("client.key")}};
    c["metrics"]["port"] = metrics.port();
    return c;
  }();
  // SSL_CERT_FILE names the CA file OpenSSL uses by default. Without it the program has no reason
  // to accept the peer's certificate, which the last case uses.
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", certs.path("ca.pem")}};
  auto ping = [&](const Json& config, const std::map<std::string, std::string>& env) {
    write_file("talmerd.conf", config.dump());
    return run({"ping"}, env);
  };

  influx_.set_response(200, POLICIES);
  metrics.set_response(204);
  RunResult r = ping(good, trust);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("check_store: ok \\(\\d+ ms\\)\n"
                                                 "state_store: ok \\(\\d+ ms\\)\n"
                                                 "influxdb: ok \\(\\d+ ms\\)\n"
                                                 "metrics: ok \\(\\d+ ms\\)\n"
                                                 "alerting: ok \\(\\d+ ms\\)\n")))
      << r.out;
  // Waits until the peer has seen the connection close. Checking for packets earlier could pass
  // simply because an alert was still on its way.
  ASSERT_TRUE(peer->wait_for([](const auto& cs) { return !cs.empty() && cs[0].closed; }));
  EXPECT_TRUE(peer->packets().empty()) << "ping sends no alert";

  // With a cluster section, its member index comes after the stores.
  Json clustered = good;
  // An empty section is enough for the cluster line to appear.
  clustered["cluster"] = Json::object();
  r = ping(clustered, trust);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("state_store: ok \\(\\d+ ms\\)\n"
                                                  "cluster: ok \\(\\d+ ms\\)\n"
                                                  "influxdb: ok")))
      << r.out;
  // A plain string where a set belongs: Redis answers set commands on it with a type error, so the
  // server is up but the index unreadable.
  redis_->command({"SET", "talmerd_members", "not a set"});
  r = ping(clustered, trust);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cluster: problem: the member index talmerd_members cannot be read"),
            std::string::npos)
      << r.out;
  redis_->command({"DEL", "talmerd_members"});

  const std::string PASSWORD = "pw-9f2a";
  // Asks for a password that differs from PASSWORD. Port 0 lets the system choose, so the URL
  // below takes the number from port().
  RedisServer locked(RedisServer::Options{"127.0.0.1", 0, false, {}, "s3cret-redis"});
  // One broken link per case. `change` edits the configuration, the query fields go to influx_,
  // write_status goes to metrics, and `trusted` false leaves out SSL_CERT_FILE.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int query_status;
    std::string query_body;
    int write_status;
    bool trusted;
    std::string expected;  ///< the problem line starts with it
    std::string hint;      ///< and holds this
  };
  const Case cases[] = {
      {"wrong redis password",
       [&](Json& c) {
         // The URL carries the wrong password, and the expected line shows *** in its place.
         c["check_store"] = {
             {"url", "redis://:" + PASSWORD + "@127.0.0.1:" + std::to_string(locked.port()) + "/0"},
             {"prefix", "checks"}};
       },
       200, POLICIES, 204, true, "check_store: problem: redis://:***@127.0.0.1",
       "check the user and password of check_store.url"},
      {"nothing listens",
       [](Json& c) {
         c["state_store"] = {{"url", "redis://127.0.0.1:1"}, {"prefix", "s"}};
       },
       200, POLICIES, 204, true,
       "state_store: problem: ", "check the host and port of state_store"},
      {"credentials refused", nullptr, 401, R"({"error":"authorization failed"})", 204, true,
       "influxdb: problem: InfluxDB refused the credentials (HTTP 401)", R"(try "auth": "basic")"},
      {"no such database", nullptr, 200,
       R"({"results":[{"statement_id":0,"error":"database not found: telegraf"}]})", 204, true,
       "influxdb: problem: database not found", "check influxdb.dbname"},
      {"write to a missing database", nullptr, 200, POLICIES, 404, true,
       "metrics: problem: ", "check metrics.dbname"},
      {"empty write refused", nullptr, 200, POLICIES, 400, true, "metrics: problem: ", "2.0.9"},
      {"service not trusted", nullptr, 200, POLICIES, 204, false,
       "alerting: problem: ", "did not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = good;
    // Cases without a change hold an empty function, and calling one would throw
    // std::bad_function_call.
    if (c.change) c.change(config);
    influx_.set_response(c.query_status, c.query_body);
    metrics.set_response(c.write_status);
    r = ping(config, c.trusted ? trust : std::map<std::string, std::string>{});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto at = r.out.find(c.expected);
    ASSERT_NE(at, std::string::npos) << r.out;
    // Cuts from the problem's start to the end of its line, so the hint must stand in that line
    // and not just somewhere in the output.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find(c.hint), std::string::npos) << line;
    // Checked for every case, over the whole output rather than the problem line alone.
    EXPECT_EQ(r.out.find(PASSWORD), std::string::npos) << r.out;
  }

  // A service that takes no certificate of ours says so only after the handshake.
  peer.reset();  // its address and port are the next one's
  // The old peer had to go first: an assignment builds the new object before it destroys the old
  // one, and the address and port would still be taken.
  peer = alerting("other-ca.pem");
  influx_.set_response(200, POLICIES);
  metrics.set_response(204);
  r = ping(good, trust);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("alerting: problem: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client certificate of alerting.ssl_cert"), std::string::npos) << r.out;
}

}  // namespace talmer

namespace talmer {

// A silence added, listed, shown by the dry run and expired, as an operator
// does it; the key kept one day after the silence's end.
TEST_F(TalmerRules, SilenceAddListExpireRoundTrip) {
  // The only output is the id, 16 hex digits and a newline, so a script can capture it and hand it
  // to expire.
  auto added = run({"silence", "add", "--host", "web01", "--object", "sd[ab]*", "--for", "2h",
                    "--comment", "disk swap, ticket 7", "--by", "ops"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(std::regex_match(added.out, std::regex("[0-9a-f]{16}\n"))) << added.out;
  const std::string id = added.out.substr(0, 16);
  const std::string key = "checks:silence:" + id;
  Json record = Json::parse(redis_->command({"GET", key}));
  EXPECT_EQ(record["host"], "web01");
  EXPECT_EQ(record["object"], "sd[ab]*");
  // Without --rule the member is left out instead of stored as "*"; the listing shows a star for
  // it.
  EXPECT_FALSE(record.contains("rule"));
  EXPECT_EQ(record["ends"].get<double>() - record["starts"].get<double>(), 7200);
  EXPECT_EQ(record["created_by"], "ops");
  EXPECT_EQ(record["comment"], "disk swap, ticket 7");
  // 2 h plus one day is 7200 + 86400 = 93600 s. The 5 s of tolerance cover the time since the key
  // was written.
  EXPECT_NEAR(std::stod(redis_->command({"TTL", key})), 7200 + 86400, 5);

  // The login name by default, a rule, and an end given as a time; a
  // silence that has ended is no longer listed.
  auto until = run({"silence", "add", "--host=db*", "--object", "*", "--rule", "disk_usage",
                    "--until", "2099-01-01T00:00:00Z", "--comment=-"});
  ASSERT_EQ(until.status, 0) << until.err;
  const std::string later = until.out.substr(0, 16);
  // --by was not given. The login name differs between machines, so only its presence is checked.
  EXPECT_FALSE(Json::parse(redis_->command({"GET", "checks:silence:" + later}))["created_by"]
                   .get<std::string>()
                   .empty());
  // Ended two seconds after the epoch but stored without an expiry, so only the listing itself can
  // leave it out.
  Json ended = {{"host", "x"}, {"object", "y"}, {"starts", 1}, {"ends", 2}};
  redis_->command({"SET", "checks:silence:00000000000000ee", ended.dump()});

  auto list = run({"silence", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Both started within a second or so: their order may go either way.
  const std::string stamp = "[-0-9T:+]{25}";
  // The pattern's brackets and star are escaped to match as text. Each stamp has 25 characters, as
  // in 2099-01-01T00:00:00+00:00, and the time left may already have dropped from 2h to 1h59m.
  EXPECT_TRUE(std::regex_search(
      list.out, std::regex("(^|\n)" + id + " web01 sd\\[ab\\]\\* \\* " + stamp + " " + stamp +
                           " (2h|1h59m) ops: disk swap, ticket 7\n")))
      << list.out;
  EXPECT_TRUE(
      std::regex_search(list.out, std::regex("(^|\n)" + later + " db\\* \\* disk_usage " + stamp +
                                             " " + stamp + " [0-9]+d([0-9]+h)? [^ :]+: -\n")))
      << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << "the ended one is not listed";

  // The dry run names the silence that holds an object.
  redis_->command({"SET", "checks:metricquery:disk_usage", DISK_RULE});
  // sda1 fits sd[ab]* and sdc1 does not, so one run shows a held and a free object.
  influx_.set_response(200, answer({{"sda1", 50}, {"sdc1", 50}}));
  auto test = run({"test", "disk_usage"});
  EXPECT_EQ(test.status, 0) << test.err;
  // The id is followed directly by the next object's line, which proves that it ends the line of
  // sda1.
  EXPECT_NE(test.out.find("tracked=new no-alert silenced " + id + "\nweb01:sdc1"),
            std::string::npos)
      << test.out;
  EXPECT_NE(test.out.find("web01:sdc1 value=50.0 warning=80.0 critical=90.0 thresholds=rule "
                          "state=normal tracked=new alert\n"),
            std::string::npos)
      << test.out;

  auto expired = run({"silence", "expire", id});
  EXPECT_EQ(expired.status, 0) << expired.err;
  EXPECT_EQ(expired.out, id + " expired\n");
  // Expiring keeps the record: its end moves to the present and the key lives one more day from
  // now, 86400 s.
  record = Json::parse(redis_->command({"GET", key}));
  EXPECT_NEAR(record["ends"].get<double>(), static_cast<double>(time(nullptr)), 5);
  EXPECT_NEAR(std::stod(redis_->command({"TTL", key})), 86400, 5);
  list = run({"silence", "list"});
  EXPECT_EQ(list.out.find(id), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(later), std::string::npos) << list.out;

  auto unknown = run({"silence", "expire", "ffffffffffffffff"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "ffffffffffffffff: no such silence\n");
  // Valid JSON of the wrong shape. It is reported by its key and turns the status to 1 instead of
  // being passed over.
  redis_->command({"SET", "checks:silence:broken", "[1]"});
  list = run({"silence", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_NE(list.out.find("silence:broken: the record is not a JSON object\n"), std::string::npos)
      << list.out;
}

// Covers missing, unknown and surplus arguments, options given to a command that does not take
// them, an end that is missing, given twice, malformed or already past, and --for with no value
// before the next option.
TEST_F(TalmerRules, SilenceUsageErrorsWriteNothing) {
  const std::string before = dump_stores();
  for (auto args : std::vector<std::vector<std::string>>{
           {"silence"},
           {"silence", "mute"},
           {"silence", "expire"},
           {"silence", "list", "x"},
           {"silence", "list", "--host", "a"},
           {"check", "--host", "a"},
           {"silence", "add", "--object", "*", "--for", "1h", "--comment", "c"},
           {"silence", "add", "--host", "a", "--object", "*", "--for", "1h"},
           {"silence", "add", "--host", "a", "--object", "*", "--comment", "c"},
           {"silence", "add", "--host", "a", "--object", "*", "--for", "1h", "--until",
            "2099-01-01T00:00", "--comment", "c"},
           {"silence", "add", "--host", "a", "--object", "*", "--for", "1 hour", "--comment", "c"},
           {"silence", "add", "--host", "a", "--object", "*", "--until", "2001-01-01T00:00",
            "--comment", "c"},
           {"silence", "add", "--host", "a", "--object", "*", "--for", "--comment", "c"},
       }) {
    auto r = run(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err.rfind("usage: talmer-rules", 0), 0u) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(dump_stores(), before);
}

// The waiting alerts of each outbox, read without a write.
TEST_F(TalmerRules, OutboxTellsWhatWaitsWhere) {
  RunResult none = run({"--config", config_, "outbox"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no alerts wait in any outbox\n");

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The age is set through the `at` field, since "*" lets Redis number the entry by its own clock.
  // add(key, 30) stores now - 30.
  auto add = [&](const std::string& key, double age) {
    redis_->command({"XADD", key, "*", "event", std::string(408, 'x'), "run", "r1", "at",
                     std::to_string(now - age), "rule", "metricquery:disk"});
  };
  // The bare key is printed as "-", a key with a suffix under that name. The braces are a Redis
  // Cluster hash tag that keeps all these keys in one slot.
  add("{state.outbox}", 30);
  add("{state.outbox}:mon-a", 120);
  add("{state.outbox}:mon-a", 10);
  add("{state.outbox}:mon-b:mon-c", 500);  // claimed by mon-b, being sent
  // mon-d is a member without a stream, and the expected output has no line for it.
  redis_->command({"SADD", "{state.outbox}/members", "mon-a", "mon-b:mon-c", "mon-d"});
  const std::string before = dump_stores();
  RunResult r = run({"--config", config_, "outbox"});
  EXPECT_EQ(r.status, 0) << r.err;
  // mon-a has two entries, 120 s and 10 s old, and shows the count and the age of the oldest. Each
  // age may be a second higher by the time the program reads it.
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex("- 1 (30|31)s\nmon-a 2 (120|121)s\nmon-b 1 (500|501)s\n")))
      << r.out;
  EXPECT_EQ(dump_stores(), before);

  EXPECT_EQ(run({"--config", config_, "outbox", "extra"}).status, 2);
  // The server is shared by the suite, so it is started again right after the run and before the
  // result is checked.
  redis_->stop();
  RunResult down = run({"--config", config_, "outbox"});
  redis_->start();
  EXPECT_EQ(down.status, 2);
  EXPECT_NE(down.err.find("talmer-rules: error: cannot use the state store"), std::string::npos)
      << down.err;
}

}  // namespace talmer
