// The built talmerd run against real peers: redis-server on port 6379 of a
// loopback address of the test's own, talmer-listen on port 5011 with
// certificates made for this run, and influxd holding the data to check and
// taking the forwarded results. Two daemon runs share the Redis state, so the
// second one sees the first one's objects as known.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/http_fake.h"
#include "support/influxd.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_certs.h"

namespace talmer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous bounds: the machine may be busy with other builds.
constexpr auto START_LIMIT = 30s;
// An upper bound, not a delay: the waits return as soon as the text or the rows are there, so a
// generous value costs time in failing runs alone.
constexpr auto EVAL_LIMIT = 40s;
constexpr auto STOP_LIMIT = 30s;

std::string random_loopback(std::mt19937& rng) {
  std::uniform_int_distribution<int> second(100, 250), byte(2, 250);
  return "127." + std::to_string(second(rng)) + "." + std::to_string(byte(rng)) + "." +
         std::to_string(byte(rng));
}

// Wall-clock time on purpose: the result is compared with times that the daemon writes into
// records and events, and it dates the seeded data. A steady clock has no common origin with
// those.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The search goes on one character after the start of the last match, so overlapping matches count
// too: "aa" occurs twice in "aaa". The log fragments used here do not overlap themselves.
int count_of(const std::string& text, const std::string& fragment) {
  int n = 0;
  for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1))
    ++n;
  return n;
}

/// One decoded event as the listener prints it.
// A disk rule over the "used" field, by device of web01, with `messages`.
Json disk_rule(const Json& messages) {
  // Words in braces stay as they are for the daemon to fill in. With "above", 80 and 90, a value
  // of 50 is normal, 82 a warning and 97 critical. The interval of an hour is wide enough to take
  // in points written at the start of a test.
  return {
      {"name", "disk"},
      {"query",
       "SELECT last(\"used\") AS \"value\" FROM \"disk\" WHERE time > now() - {interval} "
       "GROUP BY \"device\""},
      {"query_interval", "1h"},
      {"warning", 80},
      {"critical", 90},
      {"alert_threshold", "above"},
      {"alert_duration_secs", 150},
      {"fields", {{"hostname", "web01"}, {"objectname", "{device}"}, {"value", "value"}}},
      {"messages", messages},
  };
}

// parse_events fills this by position, so the order of the members must stay that of the groups in
// its pattern.
struct Event {
  long long time;
  int flags;
  int rc;
  std::string host, object, data;
};

// Reads everything the listener has printed so far, so a later call returns the earlier events
// again, followed by the new ones. A line has to match as a whole, else it is skipped. Host and
// object may be empty but hold no spaces; data takes the rest of the line, spaces included.
std::vector<Event> parse_events(const std::string& out) {
  static const std::regex line(
      R"(time=(\d+) flags=(\d+) rc=(\d+) host=(\S*) object=(\S*) data=(.*))");
  std::vector<Event> events;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      events.push_back({std::stoll(m[1]), std::stoi(m[2]), std::stoi(m[3]), m[4], m[5], m[6]});
    }
  }
  return events;
}

/// What each disk of the seeded data is expected to become.
struct Expected {
  std::string object;
  const char* state;
  int rc;
  std::string message;
};

// Rule thresholds are read as floating-point numbers, so the message shows
// them as such; the override's values go in as stored (integers).
const std::vector<Expected> EXPECTED = {
    {"sda", "normal", 0, "sda on web01 is fine at 50% (warn 80.0, crit 90.0)"},
    {"sdb", "critical", 2, "sdb on web01 is CRITICAL at 85% (crit 80)"},
    {"sdc", "critical", 2, "sdc on web01 is CRITICAL at 97% (crit 90.0)"},
    {"sdd", "warning", 1, "sdd on web01 is warning at 82% (warn 80.0)"},
};

// Sets up every peer but leaves the daemon to the test, which can therefore run it several times
// over the same state. Derived fixtures alter the peers through secured_influx_, set before SetUp
// runs, and redirect the key access of the helpers by overriding store_command.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::mt19937 rng(rd());
    redis_host_ = random_loopback(rng);
    do {
      alert_host_ = random_loopback(rng);
    } while (alert_host_ == redis_host_);

    dir_ = fs::temp_directory_path() / ("talmerd-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The certificates name both addresses, so these must be drawn first. The listener and the
    // secured servers are then started with files from this set.
    certs_ = std::make_unique<TestCertificates>(
        std::vector<std::string>{"IP:" + alert_host_, "IP:" + redis_host_});
    // The port has to be 6379, since write_config gives the stores a host and no port. The same
    // holds for the listener's 5011, which the alerting section leaves out as well.
    redis_ = std::make_unique<RedisServer>(RedisServer::Options::at(redis_host_, 6379));
    // Read once, here: a fixture that wants the secured server must have set the flag in its
    // constructor, because its own SetUp code after this one would come too late.
    if (secured_influx_) {
      influx_ = std::make_unique<InfluxServer>(InfluxServer::Options{
          "127.0.0.1", 0, "admin", INFLUX_PASSWORD, certs_->path("server.pem"),
          certs_->path("server.key"), certs_->path("ca.pem")});
    } else {
      influx_ = std::make_unique<InfluxServer>("127.0.0.1", 0);
    }
    ChildProcess::Options lo;
    lo.argv = {build_path("talmer-listen"), "--listen", alert_host_ + ":5011",      "--cert",
               certs_->path("server.pem"),  "--key",    certs_->path("server.key"), "--ca",
               certs_->path("ca.pem")};
    listener_ = std::make_unique<ChildProcess>(lo);
    // The daemon must find the listener accepting connections. This assertion ends SetUp alone, so
    // a derived SetUp has to ask HasFatalFailure() before it goes on.
    ASSERT_TRUE(listener_->wait_for_err("listening on", START_LIMIT))
        << "talmer-listen did not start: " << listener_->err();
  }

  void TearDown() override {
    // The pointer is null when SetUp stopped early. The listener gets a chance to exit by itself
    // before its handle is destroyed, then the servers go, and the certificates last because the
    // servers were started with their files.
    if (listener_) listener_->signal(SIGINT), listener_->wait(5s);
    listener_.reset();
    influx_.reset();
    redis_.reset();
    certs_.reset();
    // With an error code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  /// The data to check, the rules and an override.
  void put_rules_and_data() {
    // The assertions below leave this function but not the calling test, so callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE. Tests that change the prefixes must do so before calling it.
    influx_->create_database("telegraf");
    influx_->create_database("talmerd");
    long long now = static_cast<long long>(now_seconds());
    // All points carry the same whole second, matching the precision "s" of the write; the leading
    // space and the newline are part of the line format.
    std::string ts = " " + std::to_string(now) + "\n";
    influx_->write("telegraf",
                   "disk,host=web01,device=sda used=50" + ts +
                       "disk,host=web01,device=sdb used=85" + ts +
                       "disk,host=web01,device=sdc used=97" + ts +
                       "disk,host=web01,device=sdd used=82" + ts + "mem,host=web01 used=99" + ts,
                   "s");

    Json disk = disk_rule(
        {{"normal", "{obj} on {host} is fine at {measure:.0f}% (warn {warning}, crit {critical})"},
         {"warning", "{obj} on {host} is warning at {measure:.0f}% (warn {warning})"},
         {"critical", "{obj} on {host} is CRITICAL at {measure:.0f}% (crit {critical})"}});
    // The disabled rule is complete and has a matching point of 99, well above its limits. Were it
    // run by mistake, it would leave a query in the log and a record for "memory", and the first
    // test looks for both.
    Json mem = disk;
    mem["name"] = "mem";
    mem["query"] =
        "SELECT last(\"used\") AS \"value\" FROM \"mem\" WHERE time > now() - {interval}";
    mem["fields"]["objectname"] = "memory";
    mem["enabled"] = 0;
    // Moves sdb from one state to another: 85 is a warning under the rule's 80 and 90, but
    // critical once the upper limit is 80. A lost override would therefore show in its state, its
    // rc and its message.
    Json override_sdb = {{"upper_warning", 70}, {"upper_critical", 80}};

    // Keys are the store's prefix, a kind and a name: "checks:metricquery:disk" holds a rule,
    // "checks:mhst:web01:sdb" the override for one object of one host.
    ASSERT_EQ(store_command({"SET", check_prefix_ + ":metricquery:disk", disk.dump()}), "OK");
    ASSERT_EQ(store_command({"SET", check_prefix_ + ":metricquery:mem", mem.dump()}), "OK");
    ASSERT_EQ(store_command({"SET", check_prefix_ + ":mhst:web01:sdb", override_sdb.dump()}), "OK");

    // An object that no evaluation has touched for two hours.
    double aged = now_seconds() - 7200;
    Json old = {{"id", "web02:old"},    {"track_start", aged}, {"last_change", aged},
                {"last_touched", aged}, {"state", "normal"},   {"data", nullptr}};
    ASSERT_EQ(store_command({"SET", state_prefix_ + ":web02:old", old.dump()}), "OK");
  }

  // The adjust function sees the finished config just before it is written and may change, extend
  // or replace sections. Each call writes the same talmerd.conf, so a second config replaces the
  // first one. The stream is closed before the path is returned.
  std::string write_config(const std::function<void(Json&)>& adjust = nullptr) {
    Json config = {
        {"alerting",
         {{"host", alert_host_},
          {"ssl_cert", certs_->path("client.pem")},
          {"ssl_key", certs_->path("client.key")}}},
        {"check_store", {{"host", redis_host_}, {"prefix", check_prefix_}}},
        {"state_store", {{"host", redis_host_}, {"prefix", state_prefix_}}},
        {"metrics",
         {{"host", "127.0.0.1"},
          {"port", influx_->port()},
          {"dbname", "talmerd"},
          {"write_uri", "/write"}}},
        {"influxdb",
         {{"hostname", "127.0.0.1"}, {"port", influx_->port()}, {"dbname", "telegraf"}}},
        {"tuning", {{"worker_threads", 2}}},
    };
    if (adjust) adjust(config);
    auto path = dir_ / "talmerd.conf";
    std::ofstream(path) << config.dump(2);
    return path.string();
  }

  std::unique_ptr<ChildProcess> start_daemon(const std::string& config_path) {
    ChildProcess::Options o;
    o.argv = {build_path("talmerd"), "--config", config_path};
    // The alerting section names no CA, so the CA of this run is handed over in the variable that
    // OpenSSL reads. DEBUG is set because tests wait for and count lines of the debug level.
    o.env = {{"SSL_CERT_FILE", certs_->path("ca.pem")}, {"DEBUG", "1"}};
    // Values from the shell that runs the tests could take the daemon to other peers than the
    // config names, so they are removed.
    o.unset_env = {"QUENVAR_LOG_LEVEL",
                   "QUENVAR_ALERTING_HOST",
                   "QUENVAR_ALERTING_SSL_CERT",
                   "QUENVAR_ALERTING_SSL_KEY",
                   "QUENVAR_CHECK_STORE_HOST",
                   "QUENVAR_CHECK_STORE_PREFIX",
                   "QUENVAR_STATE_STORE_HOST",
                   "QUENVAR_STATE_STORE_PREFIX",
                   "QUENVAR_METRICS_HOST",
                   "QUENVAR_METRICS_PORT",
                   "QUENVAR_METRICS_DBNAME",
                   "QUENVAR_METRICS_URI",
                   "QUENVAR_SVC_INFLUX_HOST",
                   "QUENVAR_SVC_INFLUX_PORT",
                   "QUENVAR_SVC_INFLUX_DBNAME",
                   "QUENVAR_SVC_INFLUX_WORK_THREADS",
                   "SSL_CERT_DIR"};
    o.cwd = dir_.string();
    return std::make_unique<ChildProcess>(o);
  }

  /// The forwarded rows of talmerd_check, waited for (bounded) until there are `n`.
  Json wait_for_check_rows(std::size_t n) {
    // Polls with at least one query and returns what the last look found. After a timeout that can
    // be fewer than n rows, or more than n if extra ones were written, so callers compare the size
    // themselves.
    Json rows = Json::array();
    auto end = std::chrono::steady_clock::now() + EVAL_LIMIT;
    do {
      Json answer = influx_->query("talmerd", "SELECT * FROM talmerd_check", "u");
      const Json& result = answer.at("results").at(0);
      // InfluxDB leaves "series" out when nothing matches, which is the normal answer until the
      // first flush. The rows then stay an empty array and the loop goes on.
      if (result.contains("series")) {
        const Json& s = result["series"][0];
        // Each answer holds all the points again, so the array starts afresh; appending would
        // count the earlier ones twice.
        rows = Json::array();
        for (const auto& v : s["values"]) {
          // The answer names its columns once and then gives bare value lists. Joining them by
          // index turns columns ["time","rc"] with the values [5,2] into {"time":5,"rc":2}, so
          // tests can ask by name.
          Json row = Json::object();
          for (std::size_t i = 0; i < s["columns"].size(); ++i)
            row[s["columns"][i].get<std::string>()] = v[i];
          rows.push_back(row);
        }
      }
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < end);
    return rows;
  }

  /// Sends SIGINT and checks the orderly stop.
  static void stop_daemon(ChildProcess& daemon) {
    // Signals, waits, then reads the log again after the exit, when it is complete. The messages
    // must be there and in order: the wait for the threads comes before the final line. Being a
    // function with fatal assertions, it too is wrapped by callers that must not continue after a
    // failure.
    daemon.signal(SIGINT);
    auto status = daemon.wait(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << "talmerd did not stop:\n" << daemon.err();
    EXPECT_EQ(*status, 0) << daemon.err();
    std::string err = daemon.err();
    auto waiting = err.find("[INFO] talmerd - Waiting for all threads to exit");
    auto down = err.find("[INFO] talmerd - Daemon shutting down");
    ASSERT_NE(waiting, std::string::npos) << err;
    ASSERT_NE(down, std::string::npos) << err;
    EXPECT_LT(waiting, down);
  }

  /// One command to the server that holds the stores' keys.
  virtual std::string store_command(const std::vector<std::string>& argv) {
    // put_rules_and_data and state_record use this call instead of redis_ itself, which is what
    // lets them work for a fixture whose keys lie on several nodes. Replies are compared as text,
    // for instance "OK" or "0".
    return redis_->command(argv);
  }

  Json state_record(const std::string& object) {
    // Looks on host web01 alone. A missing key gives an empty text and so a null value, which lets
    // the is_object() checks of the tests fail with a message instead of a parse error.
    std::string text = store_command({"GET", state_prefix_ + ":web01:" + object});
    if (text.empty()) return nullptr;
    return Json::parse(text);
  }

  static constexpr const char* INFLUX_PASSWORD = "e2e-Influx-Secret";
  bool secured_influx_ = false;  ///< influxd with authentication and HTTPS only
  fs::path dir_;
  std::string redis_host_, alert_host_;
  // Read each time a key or a config is built, so a test can assign others at its start.
  std::string check_prefix_ = "checks", state_prefix_ = "state";
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<InfluxServer> influx_;
  std::unique_ptr<ChildProcess> listener_;
};

TEST_F(EndToEnd, EvaluatesAlertsTracksForwardsAndRemembersAcrossRuns) {
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  std::string config_path = write_config();
  // Taken before the daemon starts, so that every time it writes must lie at or after this one.
  double started = now_seconds();

  // First run: every object is new, so every one is tracked and alerted.
  auto daemon = start_daemon(config_path);
  // Waiting for all four objects first means that a failed evaluation is reported by the name of
  // the object that never appeared.
  for (const auto& e : EXPECTED) {
    std::string line =
        std::string("[INFO] talmerd - Tracking new resource web01:") + e.object + " " + e.state;
    ASSERT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
  }
  for (const auto& e : EXPECTED) {
    std::string line = "[INFO] talmerd - Alert:  web01 " + e.object + " " + e.message + "\n";
    EXPECT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
    EXPECT_TRUE(listener_->wait_for_out("object=" + e.object + " ", EVAL_LIMIT))
        << listener_->out();
  }

  // The events as the alerting service decoded them.
  auto events = parse_events(listener_->out());
  // An exact count: an alert sent twice would be lost in the map below, which keeps one event per
  // object.
  ASSERT_EQ(events.size(), EXPECTED.size()) << listener_->out() << listener_->err();
  std::map<std::string, Event> by_object;
  for (const auto& ev : events) by_object[ev.object] = ev;
  for (const auto& e : EXPECTED) {
    ASSERT_TRUE(by_object.count(e.object)) << e.object;
    const Event& ev = by_object[e.object];
    EXPECT_EQ(ev.flags, 1);
    EXPECT_EQ(ev.rc, e.rc) << e.object;
    EXPECT_EQ(ev.host, "web01");
    EXPECT_EQ(ev.data, e.message);
    // The event time is in whole seconds and the start is cut to whole seconds, so one second of
    // slack is allowed at either end.
    EXPECT_GE(ev.time, static_cast<long long>(started) - 1);
    EXPECT_LE(ev.time, static_cast<long long>(now_seconds()) + 1);
  }

  // The tracked objects in the state store.
  std::map<std::string, double> first_change, first_touch;
  for (const auto& e : EXPECTED) {
    Json r = state_record(e.object);
    ASSERT_TRUE(r.is_object()) << e.object;
    // The order of the members is part of what is checked. It needs a Json that keeps insertion
    // order; sorted by name, "data" would come before "id".
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "track_start", "last_change", "last_touched",
                                              "state", "data"}));
    EXPECT_EQ(r["id"], "web01:" + e.object);
    EXPECT_EQ(r["state"], e.state);
    EXPECT_GE(r["last_change"].get<double>(), started - 1);
    EXPECT_GE(r["last_touched"].get<double>(), r["last_change"].get<double>());
    EXPECT_EQ(r["data"], (Json{{"alert_hostname", "web01"},
                               {"alert_object", e.object},
                               {"rc", e.rc},
                               {"rc_text", e.message}}));
    // Kept for the second run, which must move the touch time of every object but the change time
    // of sdc alone.
    first_change[e.object] = r["last_change"].get<double>();
    first_touch[e.object] = r["last_touched"].get<double>();
  }

  // The forwarded results, flushed once the forwarder's queue has been idle.
  Json rows = wait_for_check_rows(EXPECTED.size());
  // Exactly one row for each object: the first run evaluates the rule once within the time the
  // test takes.
  ASSERT_EQ(rows.size(), EXPECTED.size()) << rows.dump() << "\n" << daemon->err();
  EXPECT_EQ(influx_->query("talmerd", "SHOW MEASUREMENTS")["results"][0]["series"][0]["values"],
            Json{{"talmerd_check"}})
      << "no talmerd_self without metrics.self";
  // Host, object and rule have to be tags, because those are what InfluxDB indexes; rc and message
  // are left as plain fields.
  Json tag_keys = influx_->query("talmerd", "SHOW TAG KEYS FROM talmerd_check");
  EXPECT_EQ(tag_keys["results"][0]["series"][0]["values"], (Json{{"host"}, {"object"}, {"rule"}}))
      << tag_keys.dump();
  for (const auto& e : EXPECTED) {
    bool found = false;
    for (const auto& row : rows) {
      if (row["object"] != e.object) continue;
      found = true;
      EXPECT_EQ(row["rule"], "disk");
      EXPECT_EQ(row["host"], "web01");
      EXPECT_EQ(row["rc"], e.rc);
      EXPECT_EQ(row["message"], e.message);
      // The rows were asked for with the precision "u", so the time is in microseconds and is
      // divided by a million to compare with seconds.
      EXPECT_GE(row["time"].get<double>() / 1e6, started - 1);
    }
    EXPECT_TRUE(found) << e.object << " " << rows.dump();
  }
  EXPECT_TRUE(daemon->wait_for_err("[DEBUG] talmerd - Flushing Metrics", 1s));

  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  // Read after the stop, so that the counts below cover the whole run. Two workers come from
  // worker_threads in the config, four tracked and alerted objects from the four disks.
  std::string err = daemon->err();
  EXPECT_EQ(count_of(err, "Worker thread started"), 2) << err;
  EXPECT_EQ(count_of(err, "Tracking new resource"), 4) << err;
  EXPECT_EQ(count_of(err, "Alert: "), 4) << err;
  EXPECT_NE(
      err.find("[DEBUG] talmerd - using override {\"upper_warning\":70,\"upper_critical\":80}"),
      std::string::npos)
      << err;
  // The disabled rule is never evaluated.
  EXPECT_EQ(err.find("FROM \"mem\""), std::string::npos) << err;
  // The absence of a record is a second proof that the disabled rule did not run, besides the
  // missing query text.
  EXPECT_EQ(redis_->command({"EXISTS", "state:web01:memory"}), "0");
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
  EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
  EXPECT_EQ(err.find("QuenvarClient reconnect attempt failed"), std::string::npos) << err;
  // The sweep after the item removed the aged object.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[INFO\] talmerd - Expiring objid web02:old last_touched=72\d\d\n)")))
      << err;
  EXPECT_EQ(redis_->command({"EXISTS", "state:web02:old"}), "0");

  // sdc goes back to normal before the second run.
  influx_->write("telegraf",
                 "disk,host=web01,device=sdc used=10 " +
                     std::to_string(static_cast<long long>(now_seconds())) + "\n",
                 "s");
  // The value 10 lies below both limits, so sdc goes from critical to normal; the limits appear as
  // 80.0 and 90.0 because they come from the rule.
  const std::string sdc_normal = "sdc on web01 is fine at 10% (warn 80.0, crit 90.0)";

  // Second run over the kept state: nothing is new, and no state has lasted
  // past the alert duration, so only the return to normal is alerted.
  auto again = start_daemon(config_path);
  // Makes sure that this run has queried before its results are awaited. The log belongs to the
  // new process, so text of the first run cannot satisfy the wait.
  ASSERT_TRUE(again->wait_for_err("q = SELECT last(\"used\")", EVAL_LIMIT)) << again->err();
  // The results of the first run are still in the database, so four old and four new rows are
  // expected, 8 in all.
  rows = wait_for_check_rows(2 * EXPECTED.size());
  ASSERT_EQ(rows.size(), 2 * EXPECTED.size()) << rows.dump() << "\n" << again->err();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*again));
  err = again->err();
  EXPECT_EQ(err.find("Tracking new resource"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "Alert: "), 1) << err;
  EXPECT_NE(err.find("[INFO] talmerd - Alert:  web01 sdc " + sdc_normal + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
  ASSERT_TRUE(listener_->wait_for_out("data=" + sdc_normal, EVAL_LIMIT)) << listener_->out();
  events = parse_events(listener_->out());
  // The listener has been running since SetUp, so its output holds the four events of the first
  // run as well; the fifth and last must be the one for sdc.
  ASSERT_EQ(events.size(), EXPECTED.size() + 1) << listener_->out();
  EXPECT_EQ(events.back().object, "sdc");
  EXPECT_EQ(events.back().rc, 0);
  EXPECT_EQ(events.back().flags, 1);
  for (const auto& e : EXPECTED) {
    Json r = state_record(e.object);
    ASSERT_TRUE(r.is_object()) << e.object;
    // Every object was evaluated again and so touched, even where nothing changed. Only a change
    // of state may move last_change, which is what the two branches below tell apart.
    EXPECT_GT(r["last_touched"].get<double>(), first_touch[e.object]) << e.object;
    if (e.object == "sdc") {
      EXPECT_EQ(r["state"], "normal");
      EXPECT_GT(r["last_change"].get<double>(), first_change[e.object]);
      EXPECT_EQ(r["data"]["rc_text"], sdc_normal);
    } else {
      EXPECT_EQ(r["state"], e.state);
      // Compared for exact equality: the time must survive being read from the store and written
      // back without any rounding.
      EXPECT_EQ(r["last_change"].get<double>(), first_change[e.object]) << e.object;
    }
  }
}

// A rule that watches for silence, its answer naming one disk, and two more
// disks of the rule last evaluated ten minutes ago: the first run marks each
// of those silent and alerts it once, keeping its touch time; a second run
// over the marked records alerts nothing.
TEST_F(EndToEnd, SilentObjectsAreMarkedAndAlertedOnceAcrossRuns) {
  influx_->create_database("telegraf");
  influx_->create_database("talmerd");
  // One reference time serves for the point, for the age of the two records and for the bounds
  // checked at the end.
  const double seeded = now_seconds();
  influx_->write(
      "telegraf",
      "disk,host=web01,device=sda used=50 " + std::to_string(static_cast<long long>(seeded)) + "\n",
      "s");
  Json rule = disk_rule(
      {{"normal", "{obj} is fine"}, {"warning", "{obj} is high"}, {"critical", "{obj} is full"}});
  // Silence counts from 120 seconds on. The two seeded records are 600 seconds old and therefore
  // well past it at the first evaluation, while sda answers with a fresh point.
  rule["nodata_secs"] = 120;
  rule["nodata_state"] = "warning";
  ASSERT_EQ(redis_->command({"SET", check_prefix_ + ":metricquery:disk", rule.dump()}), "OK");
  // One with the result it had then, one without any.
  const double aged = seeded - 600;
  std::map<std::string, Json> before;
  // Both forms of "data" are covered: sde has an earlier result to be replaced, sdf has null. The
  // rule member ties a record to the rule that must miss it.
  for (std::string object : {"sde", "sdf"}) {
    Json data = object == "sde" ? Json{{"alert_hostname", "web01"},
                                       {"alert_object", "sde"},
                                       {"rc", 0},
                                       {"rc_text", "sde is fine"}}
                                : Json();
    // Tracking and the last change lie 900 seconds before the last touch, so the three times can
    // be told apart when the test checks which of them were kept.
    before[object] = {{"id", "web01:" + object},   {"track_start", aged - 900},
                      {"last_change", aged - 900}, {"last_touched", aged},
                      {"state", "normal"},         {"data", data},
                      {"rule", "metricquery:disk"}};
    ASSERT_EQ(redis_->command({"SET", state_prefix_ + ":web01:" + object, before[object].dump()}),
              "OK");
  }
  const std::string config_path = write_config([](Json& c) { c["metrics"]["self"] = true; });
  const std::string first_cycle = "[DEBUG] talmerd - Cycle 1 took ";

  auto daemon = start_daemon(config_path);
  // The line ends the first cycle, so by then the rule has been evaluated and the silent objects
  // handled. The summary counts one item for the one rule, one series for sda, and three alerts:
  // sda as new, sde and sdf as silent.
  ASSERT_TRUE(daemon->wait_for_err(first_cycle, EVAL_LIMIT)) << daemon->err();
  ASSERT_NE(daemon->err().find("1 items done, 0 failed; 1 series, 3 alerts"), std::string::npos)
      << daemon->err();
  for (const char* object : {"sde", "sdf"}) {
    EXPECT_TRUE(listener_->wait_for_out(std::string("object=") + object + " ", EVAL_LIMIT))
        << listener_->out() << daemon->err();
  }
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  // Taken after the exit, this bounds from above any length of silence that the daemon can have
  // measured.
  const double stopped = now_seconds();
  std::string err = daemon->err();
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;

  auto events = parse_events(listener_->out());
  ASSERT_EQ(events.size(), 3u) << listener_->out();
  std::map<std::string, Event> by_object;
  for (const auto& ev : events) by_object[ev.object] = ev;
  ASSERT_TRUE(by_object.count("sda")) << listener_->out();
  EXPECT_EQ(by_object["sda"].rc, 0);  // new
  const std::regex silent_text(R"((\w+) sent no data for (\d+) s)");
  for (std::string object : {"sde", "sdf"}) {
    SCOPED_TRACE(object);
    ASSERT_TRUE(by_object.count(object)) << listener_->out();
    const Event& ev = by_object[object];
    EXPECT_EQ(ev.rc, 1);
    EXPECT_EQ(ev.flags, 1);
    EXPECT_EQ(ev.host, "web01");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ev.data, m, silent_text)) << ev.data;
    EXPECT_EQ(m[1], object);
    // The silence was 600 seconds when the test began and can only have grown. If the daemon
    // stopped 12 seconds later, values from 600 to 612 are accepted.
    EXPECT_GE(std::stoi(m[2]), 600);
    EXPECT_LE(std::stoi(m[2]), stopped - aged);
    // The number is taken from the alert, so the log line must report the same length of silence
    // as the event. The count of one rules out a second marking in a later cycle.
    EXPECT_EQ(count_of(err, "web01:" + object + " sent no data for " + m[2].str() +
                                " s: marked warning\n"),
              1)
        << err;

    Json r = state_record(object);
    ASSERT_TRUE(r.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The same members as for an answering object with a rule, and "nodata" added at the end as
    // the mark that the second run relies on.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "track_start", "last_change", "last_touched",
                                              "state", "data", "rule", "nodata"}));
    EXPECT_EQ(r["nodata"], true);
    EXPECT_EQ(r["rule"], "metricquery:disk");
    EXPECT_EQ(r["state"], "warning");
    // The touch time must stay, since it says when data last came; the change of state is dated at
    // the marking instead, after the seeding.
    EXPECT_EQ(r["last_touched"], before[object]["last_touched"]);
    EXPECT_EQ(r["track_start"], before[object]["track_start"]);
    EXPECT_GE(r["last_change"].get<double>(), seeded);
    EXPECT_EQ(r["data"], (Json{{"alert_hostname", "web01"},
                               {"alert_object", object},
                               {"rc", 1},
                               {"rc_text", ev.data}}));
  }
  // The counterpart: an object that answered records its rule, without which its later silence
  // could not be noticed, but carries no mark.
  Json answered = state_record("sda");
  EXPECT_EQ(answered["rule"], "metricquery:disk");
  EXPECT_FALSE(answered.contains("nodata"));

  // A second run: the marked records are silent already.
  std::map<std::string, std::string> marked;
  // The raw text is kept, not the parsed record, so that the comparison at the end catches any
  // rewrite, even one that alters a single time.
  for (const char* object : {"sde", "sdf"})
    marked[object] = redis_->command({"GET", state_prefix_ + ":web01:" + object});
  auto again = start_daemon(config_path);
  ASSERT_TRUE(again->wait_for_err(first_cycle, EVAL_LIMIT)) << again->err();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*again));
  err = again->err();
  // The rule still runs and sda still answers, hence one item and one series, but none of the
  // three objects gives cause for an alert.
  EXPECT_NE(err.find("1 items done, 0 failed; 1 series, 0 alerts"), std::string::npos) << err;
  EXPECT_EQ(err.find("sent no data"), std::string::npos) << err;
  EXPECT_EQ(err.find("Alert: "), std::string::npos) << err;
  // Still the three events of the first run, as the listener's output goes on across both.
  EXPECT_EQ(parse_events(listener_->out()).size(), 3u) << listener_->out();
  for (const auto& [object, text] : marked)
    EXPECT_EQ(redis_->command({"GET", state_prefix_ + ":web01:" + object}), text) << object;
}

// Both stores on one server, the check store's records under the state
// prefix, and somebody else's keys there too: the sweep reads them all and
// removes none of them.
TEST_F(EndToEnd, OverlappingPrefixesWarnAndLoseNothing) {
  // With these values every key of the check store also begins with "talmer:". Without that
  // prefix, "talmer:checks:mhst:web01:sdb" reads as the object id "checks:mhst:web01:sdb", which
  // is how it appears in the warnings expected below.
  check_prefix_ = "talmer:checks";
  state_prefix_ = "talmer";
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  ASSERT_EQ(redis_->command({"SET", "talmer:other:app", "plain text"}), "OK");
  // A key of another type, on which a plain GET is an error in Redis. It is therefore left out of
  // the saved texts and looked at with HGET at the end.
  ASSERT_EQ(redis_->command({"HSET", "talmer:other:hash", "f", "v"}), "1");
  std::map<std::string, std::string> before;
  for (const char* key : {"talmer:checks:metricquery:disk", "talmer:checks:metricquery:mem",
                          "talmer:checks:mhst:web01:sdb", "talmer:other:app"})
    before[key] = redis_->command({"GET", key});

  auto daemon = start_daemon(write_config());
  // Both lines come from the sweep. Waiting for them ensures that it has read the foreign keys and
  // removed the aged record before the daemon is stopped.
  ASSERT_TRUE(daemon->wait_for_err("Expiring objid web02:old", EVAL_LIMIT)) << daemon->err();
  ASSERT_TRUE(daemon->wait_for_err("Skipping objid other:hash", EVAL_LIMIT)) << daemon->err();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  std::string err = daemon->err();
  EXPECT_EQ(count_of(err,
                     "[WARNING] talmerd - State store prefix talmer overlaps check store "
                     "prefix talmer:checks\n"),
            1)
      << err;
  // The overlap must not hinder the evaluation: the four disks are tracked as usual beside the
  // skipped keys.
  EXPECT_EQ(count_of(err, "Tracking new resource"), 4) << err;
  for (const char* objid : {"checks:metricquery:disk", "checks:metricquery:mem",
                            "checks:mhst:web01:sdb", "other:app", "other:hash"}) {
    // Exactly one warning for each foreign key, and the full text of the line up to its end, so an
    // id that merely starts alike cannot match.
    EXPECT_EQ(count_of(err, std::string("[WARNING] talmerd - Skipping objid ") + objid +
                                ": not a tracked-object record\n"),
              1)
        << objid << "\n"
        << err;
  }
  for (const auto& [key, value] : before) EXPECT_EQ(redis_->command({"GET", key}), value) << key;
  EXPECT_EQ(redis_->command({"HGET", "talmer:other:hash", "f"}), "v");
  EXPECT_EQ(redis_->command({"EXISTS", "talmer:web02:old"}), "0");
}

// The daemon's own figures: two rules of three series each, every object new.
// SIGINT while a worker records the alerts of a large answer: the workers
// finish their item, and every object recorded as alerted is received by the
// listener and written as a result before the process ends.
TEST_F(EndToEnd, AStopDuringAnAnswerDeliversEveryRecordedAlert) {
  // Results go to the real influxd, so their database is needed; the data to check comes from the
  // fake server, so telegraf is not created.
  influx_->create_database("talmerd");
  Json series = Json::array();
  // Makes devices d0000 to d1499, each at 95 and so above the critical 90. As all of them are new,
  // each one handled must give an alert. The large number leaves alerts still to be delivered when
  // the signal arrives.
  for (int i = 0; i < 1500; ++i) {
    char device[16];
    std::snprintf(device, sizeof device, "d%04d", i);
    series.push_back({{"name", "disk"},
                      {"tags", {{"device", device}}},
                      {"columns", {"time", "value"}},
                      {"values", {{0, 95}}}});
  }
  // Stands in for the query side alone: only the influxdb port is changed below, while the metrics
  // section still points at the real server.
  FakeHttpServer query;
  query.set_response(200, Json{{"results", {{{"statement_id", 0}, {"series", series}}}}}.dump());
  ASSERT_EQ(redis_->command({"SET", check_prefix_ + ":metricquery:disk",
                             disk_rule({{"normal", "{obj} ok"},
                                        {"warning", "{obj} warn"},
                                        {"critical", "{obj} at {measure}"}})
                                 .dump()}),
            "OK");
  auto daemon = start_daemon(write_config([&](Json& c) { c["influxdb"]["port"] = query.port(); }));
  // The records are written before the first alert is logged.
  ASSERT_TRUE(daemon->wait_for_err("] talmerd - Alert: ", EVAL_LIMIT)) << daemon->err();
  // The signal follows the first logged alert at once, in the middle of the delivery. How many
  // objects get recorded depends on timing, so the checks below compare counts with each other and
  // not with 1500.
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));

  const std::string err = daemon->err();
  const int alerted = count_of(err, "] talmerd - Alert: ");
  // DBSIZE counts all keys of the database. This test stores one rule and nothing else, so what
  // remains after taking off one are the records of objects.
  const int recorded = std::stoi(redis_->command({"DBSIZE"})) - 1;  // the rule's key aside
  EXPECT_EQ(alerted, recorded) << "every recorded object was alerted at its first sighting";
  EXPECT_GT(alerted, 0) << err;
  // Neither of the messages by which the daemon admits a loss at the stop may appear.
  EXPECT_EQ(count_of(err, "not sent at the stop") + count_of(err, "not written at the stop"), 0)
      << err;
  // The daemon has exited, but the listener is a process of its own and may still be printing what
  // it received, so its output is polled up to a limit.
  auto end = std::chrono::steady_clock::now() + EVAL_LIMIT;
  while (parse_events(listener_->out()).size() < static_cast<std::size_t>(alerted) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(parse_events(listener_->out()).size(), static_cast<std::size_t>(alerted));
  // The third count: every alerted object must also be a row in InfluxDB, so a result still queued
  // at the signal has to be written before the exit.
  EXPECT_EQ(wait_for_check_rows(alerted).size(), static_cast<std::size_t>(alerted));
}

// Peers that never answer do not hold the stop beyond its bounds: the query
// in flight is broken off at SIGINT (its item fails as usual), and the write
// of the run's last figures is cut at the drain deadline and counted.
TEST_F(EndToEnd, StopIsBoundedWhenPeersNeverAnswer) {
  // Both servers take requests and hold back the answers: one blocks a worker in its query, the
  // other blocks the write of results.
  FakeHttpServer query, metrics;
  query.set_hold(true);
  metrics.set_hold(true);
  ASSERT_EQ(
      redis_->command({"SET", check_prefix_ + ":metricquery:disk",
                       disk_rule({{"normal", "ok"}, {"warning", "w"}, {"critical", "c"}}).dump()}),
      "OK");
  auto daemon = start_daemon(write_config([&](Json& c) {
    c["influxdb"]["port"] = query.port();
    // Far longer than the 20 seconds allowed for the stop, so the query cannot end by its own
    // timeout; it has to be cut off by the signal.
    c["influxdb"]["timeout"] = 120;
    c["metrics"]["port"] = metrics.port();
    // The check itself yields no result, since its query is never answered. The daemon's own
    // figures give the metrics side something to write.
    c["metrics"]["self"] = true;
  }));
  // The signal must find the query in flight. Sent before the request arrives, it would test an
  // idle daemon.
  ASSERT_TRUE(query.wait_for_requests(1, EVAL_LIMIT)) << daemon->err();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 20s) << "the default drain is 10 s";
  const std::string err = daemon->err();
  EXPECT_NE(err.find("[WARNING] talmerd - An error occurred while executing the query"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The exception was related to The request was cut off at the stop"),
            std::string::npos)
      << err;
  // One or two results may be left, depending on how many cycles have put their figures in the
  // queue by the time of the stop.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\[WARNING\] talmerd - [12] results were not written at the stop)")))
      << err;
  // The held requests are let go before the two servers are destroyed at the end of the test.
  query.set_hold(false);
  metrics.set_hold(false);
}

TEST_F(EndToEnd, SelfMetricsGiveOnePointPerCycle) {
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  // The stored rule serves as the template for two others, after which everything
  // put_rules_and_data wrote to Redis is deleted, so that the figures count these two rules alone.
  std::string disk = redis_->command({"GET", check_prefix_ + ":metricquery:disk"});
  Json three = Json::parse(disk);
  // Leaves out sdd, so each rule gets the three series sda, sdb and sdc and the two together get
  // six.
  three["query"] =
      "SELECT last(\"used\") AS \"value\" FROM \"disk\" WHERE time > now() - {interval} AND "
      "\"device\" != 'sdd' GROUP BY \"device\"";
  Json copy = three;
  // Under the same object names the second rule would meet objects already tracked by the first.
  // As "sda-copy" and so on they are six new objects, hence six alerts.
  copy["fields"]["objectname"] = "{device}-copy";
  // DEL answers with the number of keys removed, so "4" also proves that all four names were
  // spelled right.
  ASSERT_EQ(redis_->command({"DEL", check_prefix_ + ":metricquery:disk",
                             check_prefix_ + ":metricquery:mem", check_prefix_ + ":mhst:web01:sdb",
                             state_prefix_ + ":web02:old"}),
            "4");
  ASSERT_EQ(redis_->command({"SET", check_prefix_ + ":metricquery:a", three.dump()}), "OK");
  ASSERT_EQ(redis_->command({"SET", check_prefix_ + ":metricquery:b", copy.dump()}), "OK");
  FakeHttpServer metrics;
  // 204 without a body is what InfluxDB answers to a successful write.
  metrics.set_response(204);
  auto daemon = start_daemon(write_config([&](Json& c) {
    c["metrics"]["port"] = metrics.port();
    c["metrics"]["self"] = true;
  }));

  std::string line;
  auto end = std::chrono::steady_clock::now() + EVAL_LIMIT;
  // Each round waits up to a second for one more request and then looks through all of them again,
  // so nothing is missed if several arrive together. The search with rfind at position 0 asks
  // whether the line begins with the text.
  while (line.empty() && std::chrono::steady_clock::now() < end) {
    metrics.wait_for_requests(metrics.request_count() + 1, 1s);
    for (const auto& r : metrics.requests()) {
      std::istringstream body(r.body);
      for (std::string l; std::getline(body, l);)
        if (l.rfind("talmerd_self,", 0) == 0) line = l;
    }
  }
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  ASSERT_FALSE(line.empty()) << daemon->err();
  EXPECT_NE(daemon->err().find("[DEBUG] talmerd - Cycle 1 took "), std::string::npos)
      << daemon->err();

  // talmerd_self,host=NAME field=value,... timestamp
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero at its end stays in place even if a long
  // name is cut.
  gethostname(host, sizeof host - 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(talmerd_self,host=(\S+) (\S+) (\d+))")))
      << line;
  EXPECT_EQ(m[1], host);
  // Splits the field list at its commas and each part at the first "=", so "series=6i" is stored
  // as "6i" under "series". The ending "i" marks an integer in the line protocol.
  std::map<std::string, std::string> fields;
  std::istringstream list(m[2].str());
  for (std::string f; std::getline(list, f, ',');)
    fields[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
  // Two rules and six new objects give these figures exactly. The work queue is empty because the
  // cycle's items are done.
  std::map<std::string, std::string> want = {{"rules_listed", "2i"},    {"rules_queued", "2i"},
                                             {"rules_skipped", "0i"},   {"items_done", "2i"},
                                             {"items_failed", "0i"},    {"series", "6i"},
                                             {"alerts", "6i"},          {"alerts_lost", "0i"},
                                             {"metrics_dropped", "0i"}, {"work_queue", "0i"}};
  for (const auto& [key, value] : want) EXPECT_EQ(fields[key], value) << key << " in " << line;
  // The depth of these two queues depends on how far their threads have come, so just the form of
  // the number is checked.
  for (const char* key : {"alert_queue", "metric_queue"})
    EXPECT_TRUE(std::regex_match(fields[key], std::regex(R"(\d+i)"))) << key << " in " << line;
  // Timings differ from run to run. They are floating-point values without an "i", and small ones
  // may be written with an exponent, such as 1e-05.
  for (const char* key : {"cycle_secs", "query_ms_p50", "query_ms_p99", "query_ms_max"})
    EXPECT_TRUE(std::regex_match(fields[key], std::regex(R"(\d+(\.\d+)?(e-?\d+)?)")))
        << key << " in " << line;
}

// Against an InfluxDB with authentication and HTTPS only: queries and result
// writes authenticate with Basic and a password file and verify the server
// against the test CA; the password shows in no line of the log.
class SecuredInfluxEndToEnd : public EndToEnd {
 protected:
  // Set in the constructor because the inherited SetUp chooses the kind of server from it.
  SecuredInfluxEndToEnd() { secured_influx_ = true; }
};

TEST_F(SecuredInfluxEndToEnd, QueriesAndResultWritesAuthenticate) {
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  const std::string password_file = (dir_ / "influxdb.password").string();
  // The line break at the end is as an editor would leave it; the logins below succeed only if it
  // is not taken as part of the password.
  std::ofstream(password_file) << INFLUX_PASSWORD << "\n";
  auto daemon = start_daemon(write_config([&](Json& c) {
    for (const char* section : {"influxdb", "metrics"}) {
      // update() merges these members into the section, so host, port and database from
      // write_config remain.
      c[section].update({{"scheme", "https"},
                         {"ca_file", certs_->path("ca.pem")},
                         {"auth", "basic"},
                         {"username", "admin"},
                         {"password_file", password_file}});
    }
  }));
  for (const auto& e : EXPECTED) {
    std::string line =
        std::string("[INFO] talmerd - Tracking new resource web01:") + e.object + " " + e.state;
    ASSERT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
  }
  // Tracking lines prove that the authenticated queries work, these rows that the writes do too.
  Json rows = wait_for_check_rows(EXPECTED.size());
  EXPECT_EQ(rows.size(), EXPECTED.size()) << rows.dump() << "\n" << daemon->err();
  stop_daemon(*daemon);
  EXPECT_EQ(daemon->err().find(INFLUX_PASSWORD), std::string::npos) << daemon->err();
  EXPECT_EQ(daemon->err().find("[WARNING]"), std::string::npos) << daemon->err();
  EXPECT_EQ(daemon->err().find("[ERROR]"), std::string::npos) << daemon->err();
}

}  // namespace

}  // namespace talmer

namespace talmer {

namespace {

// Needs escapes in a url: ":", "@" and "%".
constexpr const char* ALICE_PASSWORD = "s3cr:t@pw%";
// The same password with ":" as %3A, "@" as %40 and "%" as %25; the two constants must be changed
// together. Tests search the log for both spellings.
constexpr const char* ALICE_PASSWORD_IN_URL = "s3cr%3At%40pw%25";

// The daemon against a Redis that listens with TLS only and wants the ACL
// user alice and her password; both stores are in db 3.
class SecuredRedisEndToEnd : public EndToEnd {
 protected:
  // The peers of the base fixture are kept apart from Redis, which is started anew with TLS on the
  // address that the certificate already names.
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    // Must come before the new server is made, or the port would still be taken.
    redis_.reset();  // the plain server gives way on the same address and port
    RedisServer::Options o = RedisServer::Options::at(redis_host_, 6379);
    o.tls_dir = certs_->dir();
    o.password = "adm1n";
    o.db = 3;
    // Redis ACL rules for the user: enabled, with this password, and allowed all keys, all
    // channels and all commands. What the tests look for is therefore the login, not a limited
    // right.
    o.extra_args = {"--user", "alice", "on",   std::string(">") + ALICE_PASSWORD,
                    "~*",     "&*",    "+@all"};
    redis_ = std::make_unique<RedisServer>(o);
  }

  /// The check store's password in its url, the state store's in a file.
  std::string write_secured_config(const std::string& file_password) {
    auto file = dir_ / "redis.pw";
    // The password given here reaches the state store alone; the check store always gets the right
    // one in its url. A second call overwrites both the file and the config.
    std::ofstream(file) << file_password << "\n";
    // Readable and writable by the owner alone, as fits a file that holds a password.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return write_config([&](Json& c) {
      // The assignment replaces the whole section, so the host from write_config is gone and the
      // url is the one source of the address. This url leaves out the port, the other one names
      // it.
      c["check_store"] = {{"url", std::string("rediss://alice:") + ALICE_PASSWORD_IN_URL + "@" +
                                      redis_host_ + "/3"},
                          {"tls_ca_file", certs_->path("ca.pem")},
                          {"prefix", check_prefix_}};
      c["state_store"] = {{"url", "rediss://alice@" + redis_host_ + ":6379/3"},
                          {"password_file", file.string()},
                          {"tls_ca_file", certs_->path("ca.pem")},
                          {"prefix", state_prefix_}};
    });
  }
};

}  // namespace

TEST_F(SecuredRedisEndToEnd, EvaluatesOverTlsAsTheAclUserAndNeverLogsThePassword) {
  // Runs over the fixture's own connection to db 3, so the daemon finds the rules only if it
  // selects the database named in its urls.
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  auto daemon = start_daemon(write_secured_config(ALICE_PASSWORD));
  for (const auto& e : EXPECTED) {
    std::string line = "[INFO] talmerd - Alert:  web01 " + e.object + " " + e.message + "\n";
    ASSERT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
  }
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  // Reads the records back from db 3 to confirm that the states arrived there and not in the
  // default database.
  for (const auto& e : EXPECTED) EXPECT_EQ(state_record(e.object)["state"], e.state) << e.object;
  EXPECT_EQ(store_command({"EXISTS", "state:web02:old"}), "0");  // swept in db 3
  std::string err = daemon->err();
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
  EXPECT_EQ(err.find(ALICE_PASSWORD), std::string::npos) << err;
  EXPECT_EQ(err.find(ALICE_PASSWORD_IN_URL), std::string::npos) << err;

  // A wrong password: every cycle's listing fails, said in the log without
  // either password.
  auto refused = start_daemon(write_secured_config("wr0ng-pw"));
  // Reads up to a zero byte, which JSON text does not contain, and so takes in the whole file
  // despite its line breaks.
  std::string config_text;
  std::ifstream config_file(dir_ / "talmerd.conf");
  std::getline(config_file, config_text, '\0');
  // Confirms that the secret really was in the daemon's config. Without that, its absence from the
  // log would prove nothing.
  ASSERT_NE(config_text.find(ALICE_PASSWORD_IN_URL), std::string::npos);  // in the url, in clear
  // WRONGPASS is the code with which Redis refuses a login, so the log passes on the server's
  // reason.
  ASSERT_TRUE(refused->wait_for_err("WRONGPASS", EVAL_LIMIT)) << refused->err();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*refused));
  err = refused->err();
  for (const char* secret : {ALICE_PASSWORD, ALICE_PASSWORD_IN_URL, "wr0ng-pw"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << "\n" << err;
}

namespace {

// Both stores in the TLS-only Redis as alice, and InfluxDB with authentication
// and HTTPS only, queried and written with Basic and a password file.
class SecuredEndToEnd : public SecuredRedisEndToEnd {
 protected:
  // Adds the secured InfluxDB to the TLS-only Redis: the base SetUp reads this flag before the
  // Redis server is exchanged.
  SecuredEndToEnd() { secured_influx_ = true; }
};

}  // namespace

TEST_F(SecuredEndToEnd, EvaluatesAndPingFindsEveryLinkWorking) {
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  const std::string config_path = write_secured_config(ALICE_PASSWORD);
  const auto influx_password = dir_ / "influxdb.password";
  std::ofstream(influx_password) << INFLUX_PASSWORD << "\n";
  fs::permissions(influx_password, fs::perms::owner_read | fs::perms::owner_write);
  // write_secured_config already uses the adjust function for the stores, so the InfluxDB settings
  // are added by reading the file back. The inner block closes the input before the same file is
  // written again.
  Json config;
  {
    std::ifstream in(config_path);
    config = Json::parse(in);
  }
  for (const char* section : {"influxdb", "metrics"}) {
    config[section].update({{"scheme", "https"},
                            {"ca_file", certs_->path("ca.pem")},
                            {"auth", "basic"},
                            {"username", "admin"},
                            {"password_file", influx_password.string()}});
  }
  // Replaces the old text entirely; the daemon and the ping below both read this version.
  std::ofstream(config_path, std::ios::trunc) << config.dump();

  auto daemon = start_daemon(config_path);
  for (const auto& e : EXPECTED) {
    std::string line = "[INFO] talmerd - Alert:  web01 " + e.object + " " + e.message + "\n";
    ASSERT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
  }
  // Four rows show that results were written with the credentials, after the alerts have shown
  // that the queries were answered.
  Json rows = wait_for_check_rows(EXPECTED.size());
  EXPECT_EQ(rows.size(), EXPECTED.size()) << rows.dump() << "\n" << daemon->err();
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  const std::string err = daemon->err();
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;

  // The rules tool runs with the same config file and CA after the daemon has stopped, so it has
  // to open every link by itself.
  ChildProcess::Options o;
  o.argv = {build_path("talmer-rules"), "--config", config_path, "ping"};
  o.env = {{"SSL_CERT_FILE", certs_->path("ca.pem")}};
  o.cwd = dir_.string();
  RunResult ping = run_program(o);
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  // Each of the five sections must report on its own, so one that was silently left out fails here
  // even though the exit status is 0.
  for (const char* link : {"check_store", "state_store", "influxdb", "metrics", "alerting"}) {
    EXPECT_NE(ping.out.find(std::string(link) + ": ok ("), std::string::npos) << ping.out;
  }
  // Covers the daemon's log and both outputs of the tool, for each secret and, for alice, in both
  // spellings.
  for (const std::string& text : {err, ping.out + ping.err}) {
    for (const char* secret : {ALICE_PASSWORD, ALICE_PASSWORD_IN_URL, INFLUX_PASSWORD})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
}

namespace {

// Contains no character that needs an escape, so it can be put into the url below as it stands.
constexpr const char* CLUSTER_PASSWORD = "clu5ter-pw";

// The daemon against a three-master Redis Cluster that wants a password on
// every node, given by a url that names one of them.
class LockedClusterEndToEnd : public EndToEnd {
 protected:
  // The cluster is added to the peers of the base fixture. The single Redis server keeps running,
  // but the test's config and store_command no longer lead to it.
  void SetUp() override {
    EndToEnd::SetUp();
    if (HasFatalFailure()) return;
    RedisCluster::Options o;
    o.password = CLUSTER_PASSWORD;
    cluster_ = std::make_unique<RedisCluster>(o);
  }
  // The cluster was started last and is taken down first.
  void TearDown() override {
    cluster_.reset();
    EndToEnd::TearDown();
  }
  // A cluster node serves only the keys of its own slots, so each command goes to the owner of its
  // key. The first argument after the command name must therefore be that key, and at() throws if
  // there is none.
  std::string store_command(const std::vector<std::string>& argv) override {
    return cluster_->owner_of(argv.at(1))->command(argv);
  }

  std::unique_ptr<RedisCluster> cluster_;
};

}  // namespace

TEST_F(LockedClusterEndToEnd, BatchesGoToEveryMasterWithTheCredentials) {
  ASSERT_NO_FATAL_FAILURE(put_rules_and_data());
  // Finds out which masters will hold the records of the four objects. Were they all on one, a
  // batch sent to a single node would pass unnoticed, so the test insists on at least two.
  std::set<RedisServer*> owners;
  for (const auto& e : EXPECTED) owners.insert(cluster_->owner_of("state:web01:" + e.object));
  ASSERT_GE(owners.size(), 2u) << "the objects' records should lie on several masters";
  RedisServer* first = cluster_->masters().front();
  // The user part before the colon is empty, which leaves the password alone. Only the first
  // master is named; the others have to be found from it and logged in to with the same password.
  std::string url = std::string("redis://:") + CLUSTER_PASSWORD + "@" + first->host() + ":" +
                    std::to_string(first->port());
  auto daemon = start_daemon(write_config([&](Json& c) {
    c["check_store"] = {{"url", url}, {"prefix", check_prefix_}};
    c["state_store"] = {{"url", url}, {"prefix", state_prefix_}};
    // The member name is what the log line about joining shows further down.
    c["cluster"] = {{"name", "e2e"}};
  }));
  // An alert for each object means that rules, the override for sdb and the states were reached,
  // whichever master holds them.
  for (const auto& e : EXPECTED) {
    std::string line = "[INFO] talmerd - Alert:  web01 " + e.object + " " + e.message + "\n";
    ASSERT_TRUE(daemon->wait_for_err(line, EVAL_LIMIT)) << line << "\n" << daemon->err();
  }
  ASSERT_NO_FATAL_FAILURE(stop_daemon(*daemon));
  for (const auto& e : EXPECTED) EXPECT_EQ(state_record(e.object)["state"], e.state) << e.object;
  // The sweep, too, has to work across the nodes: the aged record is removed from the master that
  // owns it.
  EXPECT_EQ(store_command({"EXISTS", "state:web02:old"}), "0");
  std::string err = daemon->err();
  EXPECT_NE(err.find("Joined the cluster as member e2e"), std::string::npos) << err;
  // Redirections or refused logins in normal running would be expected to leave a warning, so none
  // may appear.
  EXPECT_EQ(err.find("[WARNING]"), std::string::npos) << err;
  EXPECT_EQ(err.find(CLUSTER_PASSWORD), std::string::npos) << err;
}

}  // namespace talmer
