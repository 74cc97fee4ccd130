// The talmerd binary run as a process: command line, start-up failures, the
// log format and the orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "base/json.h"
#include "support/paths.h"
#include "support/process.h"

namespace talmer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An address in 127/8 that nothing listens on, so connections fail at once.
std::string quiet_loopback() {
  // Both octets come out between 1 and 250: a remainder of 0 gives 1 and 249 gives 250, so neither
  // the .0 nor the .255 end of a range is produced.
  std::random_device rd;
  return "127.77." + std::to_string(rd() % 250 + 1) + "." + std::to_string(rd() % 250 + 1);
}

// Draws one address per call and puts it in all five sections, so every peer of the daemon is
// unreachable in the same way. The tests take this as a config that passes the start-up checks,
// then erase or add one section to provoke a single failure.
Json base_config() {
  std::string quiet = quiet_loopback();
  return Json{
      {"alerting",
       {{"host", quiet}, {"ssl_cert", "/nonexistent/c.pem"}, {"ssl_key", "/nonexistent/k.pem"}}},
      {"check_store", {{"host", quiet}, {"prefix", "checks"}}},
      {"state_store", {{"host", quiet}, {"prefix", "state"}}},
      {"metrics",
       {{"host", quiet}, {"port", 8086}, {"dbname", "talmerd"}, {"write_uri", "/write"}}},
      {"influxdb", {{"hostname", quiet}, {"dbname", "telegraf"}}},
      {"tuning", {{"worker_threads", 0}}},
  };
}

// Each test gets a scratch directory that doubles as the child's working directory. Nothing is
// started here; a test builds its options with opts() and runs or holds the process itself.
class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart, whether they run one after the other or
    // in several test processes at once.
    dir_ = fs::temp_directory_path() /
           ("talmerd-daemon-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write_file(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the path goes to a child process. A second call with the same name replaces
    // the file.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  ChildProcess::Options opts(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) {
    // The binary goes in front so that callers list just the arguments; opts({"-h"}) becomes the
    // built talmerd followed by -h.
    args.insert(args.begin(), build_path("talmerd"));
    ChildProcess::Options o;
    o.argv = args;
    o.env = env;
    o.cwd = dir_.string();
    // Variables set in the developer's shell would change the outcome, so they are dropped. Some
    // tests pass these same names through env and count on those values reaching the child.
    o.unset_env = {"DEBUG",
                   "QUENVAR_LOG_LEVEL",
                   "QUENVAR_METRICS_PORT",
                   "QUENVAR_SVC_INFLUX_WORK_THREADS",
                   "QUENVAR_CHECK_STORE_HOST",
                   "QUENVAR_CLUSTER_NAME"};
    return o;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(DaemonProcess, HelpGoesToStandardOutput) {
  auto r = run_program(opts({"--help"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: talmerd"), std::string::npos);
  EXPECT_NE(r.out.find("Quenvar metrics monitoring daemon."), std::string::npos);
  EXPECT_NE(r.out.find("(Optional)Configuration file to use (default=talmerd.conf)."),
            std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_program(opts({"-h"})).status, 0);
}

TEST_F(DaemonProcess, UsageErrorsExitTwo) {
  // An option without its value, an unknown option, a stray argument, and -h where a value is due.
  // The last shows that -h after --config is neither taken as a file name nor as a request for
  // help, which would exit 0.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--config"}, {"--bogus"}, {"extra"}, {"--config", "-h"}}) {
    auto r = run_program(opts(args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: talmerd"), std::string::npos);
    EXPECT_NE(r.err.find("talmerd: error: "), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DaemonProcess, ConfigPathDefaultAbbreviationAndLastWins) {
  write_file("talmerd.conf", "not json");
  write_file("second.conf", "[1]");
  // Without arguments the file is found by its default name, relative to the working directory
  // that opts() sets.
  auto r = run_program(opts({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("talmerd.conf is not valid JSON"), std::string::npos) << r.err;
  // first.conf does not exist, so a complaint about second.conf proves that the later option won.
  // "[1]" parses as JSON and thus gets past the check that stops talmerd.conf above.
  r = run_program(opts({"--conf", "first.conf", "--c=second.conf"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("second.conf: the top level is not a JSON object"), std::string::npos)
      << r.err;
}

TEST_F(DaemonProcess, StartupFailuresSayWhatIsWrong) {
  Json no_state = base_config();
  no_state.erase("state_store");
  Json members_on_state = base_config();
  members_on_state["cluster"] = Json{{"prefix", "state"}};
  Json short_expiry = base_config();
  short_expiry["cluster"] = Json{{"heartbeat_secs", 5}, {"expire_secs", 10}};
  // One start-up that must fail: an empty config means that the named file does not exist, and
  // fragment is the part of the message that points at the cause.
  struct Case {
    std::string config;
    std::map<std::string, std::string> env;
    std::string fragment;
  } cases[] = {
      {"", {}, "cannot open configuration file"},
      {base_config().dump(), {{"QUENVAR_METRICS_PORT", "80a"}}, "QUENVAR_METRICS_PORT"},
      {base_config().dump(), {{"QUENVAR_LOG_LEVEL", "INFO"}}, "\"logging\""},
      {no_state.dump(), {}, "\"state_store\""},
      {base_config().dump(), {{"QUENVAR_CLUSTER_NAME", "d1"}}, "\"cluster\""},
      {members_on_state.dump(), {}, "overlaps the state store prefix"},
      {short_expiry.dump(), {}, "cluster.expire_secs"},
      {short_expiry.dump(), {{"QUENVAR_CLUSTER_NAME", "a:b"}}, "cluster.name"},
  };
  for (const auto& c : cases) {
    // The missing file is the default; a case with a config swaps in the path of c.conf, which is
    // rewritten for each such case.
    std::vector<std::string> args = {"--config", (dir_ / "missing.conf").string()};
    if (!c.config.empty()) args[1] = write_file("c.conf", c.config);
    auto r = run_program(opts(args, c.env));
    EXPECT_NE(r.status, 0) << c.fragment;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << "no thread may start";
  }
}

TEST_F(DaemonProcess, RunsLogsAndStopsInOrderOnInterrupt) {
  auto path = write_file("t.conf", base_config().dump());
  // An empty QUENVAR_LOG_LEVEL lets the daemon start, while "INFO" with the same config is refused
  // in the test above.
  ChildProcess p(opts({"--config", path}, {{"QUENVAR_LOG_LEVEL", ""}}));
  // The stores cannot be reached, so this message shows that the main loop is running and has
  // survived a failed listing. Signalling earlier could hit the process during start-up.
  ASSERT_TRUE(p.wait_for_err("An error occurred while listing the rules", 10s)) << p.err();
  EXPECT_TRUE(p.wait_for_err("Metrics thread started", 5s)) << p.err();
  p.signal(SIGINT);
  auto status = p.wait(10s);
  ASSERT_TRUE(status.has_value()) << p.err();
  EXPECT_EQ(*status, 0);
  std::string err = p.err();
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] talmerd - .*)");
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  auto pos = [&](const std::string& s) { return err.find(s); };
  EXPECT_LT(pos("[INFO] talmerd - Connected to check_store"), pos("Starting 0 worker threads"));
  EXPECT_NE(pos("Alert thread started"), std::string::npos);
  EXPECT_LT(pos("Waiting for all threads to exit"), pos("Daemon shutting down"));
  EXPECT_EQ(pos("Worker thread started"), std::string::npos);
}

TEST_F(DaemonProcess, WorkerCapFromEnvironmentAndDebugThreshold) {
  auto path = write_file("t.conf", base_config().dump());
  // The padded " 80 " is read as a number and held down to 50 workers. DEBUG is on for the value
  // "0" and off for the empty string, as the second process shows.
  ChildProcess capped(
      opts({"--config", path}, {{"QUENVAR_SVC_INFLUX_WORK_THREADS", " 80 "}, {"DEBUG", "0"}}));
  ChildProcess quiet(opts({"--config", path}, {{"DEBUG", ""}}));
  EXPECT_TRUE(capped.wait_for_err("Starting 50 worker threads", 10s)) << capped.err();
  EXPECT_TRUE(capped.wait_for_err("[DEBUG] talmerd - Flushing Metrics", 10s)) << capped.err();
  EXPECT_TRUE(quiet.wait_for_err("Starting 0 worker threads", 5s));
  capped.signal(SIGINT);
  quiet.signal(SIGINT);
  // wait() gives an optional, and an empty one never equals 0, so a process that fails to stop in
  // time fails here just like a bad exit status.
  EXPECT_EQ(capped.wait(15s), 0);
  EXPECT_EQ(quiet.wait(15s), 0);
  EXPECT_EQ(quiet.err().find("[DEBUG]"), std::string::npos);
}

}  // namespace talmer
