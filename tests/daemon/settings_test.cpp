#include "daemon/settings.h"

#include "daemon/run_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/errors.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace talmer {

namespace {

CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "talmerd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(args.size()), argv.data());
}

Json minimal_config() {
  return Json::parse(R"({
    "alerting": {"host": "alerts.example", "ssl_cert": "c.pem", "ssl_key": "k.pem"},
    "check_store": {"host": "127.0.0.2", "prefix": "checks"},
    "state_store": {"host": "127.0.0.2", "prefix": "state"},
    "metrics": {"host": "127.0.0.1", "port": 8086, "dbname": "talmerd", "write_uri": "/write"},
    "influxdb": {"hostname": "127.0.0.1", "dbname": "telegraf"}
  })");
}

EnvLookup env_of(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace

TEST(CommandLine, ConfigForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{}, "talmerd.conf"},
      {{"--config", "a.conf"}, "a.conf"},
      {{"--config=b.conf"}, "b.conf"},
      {{"--conf", "c.conf"}, "c.conf"},
      {{"--c=d.conf"}, "d.conf"},
      {{"--config", "a.conf", "--config", "e.conf"}, "e.conf"},
      {{"--config=-x"}, "-x"},
  };
  for (const auto& c : cases) {
    auto cl = parse(c.args);
    EXPECT_EQ(cl.action, CommandLine::Action::run) << c.path;
    EXPECT_EQ(cl.config_path, c.path);
  }
}

TEST(CommandLine, HelpAndUsageErrors) {
  EXPECT_EQ(parse({"-h"}).action, CommandLine::Action::help);
  EXPECT_EQ(parse({"--help"}).action, CommandLine::Action::help);
  EXPECT_EQ(parse({"--he"}).action, CommandLine::Action::help);
  for (auto args : std::vector<std::vector<std::string>>{{"--config"},
                                                         {"--config", "--help"},
                                                         {"--config", "-h"},
                                                         {"--verbose"},
                                                         {"positional"},
                                                         {"--config", "a", "extra"},
                                                         {"-x"}}) {
    auto cl = parse(args);
    EXPECT_EQ(cl.action, CommandLine::Action::usage_error) << args[0];
    EXPECT_FALSE(cl.error.empty());
  }
  EXPECT_EQ(parse({"--config"}).error, "argument --config: expected one argument");
  EXPECT_EQ(parse({"stray"}).error, "unrecognized arguments: stray");
  EXPECT_EQ(parse({"a", "--config", "x", "b"}).error, "unrecognized arguments: a b");
  EXPECT_EQ(parse({"a", "--bogus"}).error, "unrecognized arguments: --bogus");
  EXPECT_EQ(parse({"-x"}).error, "unrecognized arguments: -x");
  EXPECT_EQ(parse({"stray", "--help"}).action, CommandLine::Action::help);
  EXPECT_EQ(parse({"stray", "--conf", "-v"}).error, "argument --config: expected one argument");
  EXPECT_NE(help_text().find("Quenvar metrics monitoring daemon."), std::string::npos);
  EXPECT_NE(help_text().find("(Optional)Configuration file to use (default=talmerd.conf)."),
            std::string::npos);
}

TEST(EnvOverrides, AppliedByTheirRules) {
  Json c = minimal_config();
  c["logging"] = Json::object();
  apply_env_overrides(c, env_of({{"QUENVAR_ALERTING_HOST", "other.example"},
                                 {"QUENVAR_CHECK_STORE_PREFIX", ""},  // empty: no change
                                 {"QUENVAR_METRICS_PORT", " -17 "},
                                 {"QUENVAR_SVC_INFLUX_PORT", "+8087"},
                                 {"QUENVAR_SVC_INFLUX_DBNAME", "db2"},
                                 {"QUENVAR_LOG_LEVEL", "DEBUG"}}));
  EXPECT_EQ(c["alerting"]["host"], "other.example");
  EXPECT_EQ(c["check_store"]["prefix"], "checks");
  EXPECT_EQ(c["metrics"]["port"], -17);
  EXPECT_TRUE(c["metrics"]["port"].is_number_integer());
  EXPECT_EQ(c["influxdb"]["port"], 8087);
  EXPECT_EQ(c["influxdb"]["dbname"], "db2");
  EXPECT_EQ(c["logging"]["level"], "DEBUG");
}

TEST(EnvOverrides, Failures) {
  struct Case {
    std::string var, value, fragment;
  } cases[] = {
      {"QUENVAR_METRICS_PORT", "80a", "QUENVAR_METRICS_PORT"},
      {"QUENVAR_METRICS_PORT", "1.5", "not a decimal integer"},
      {"QUENVAR_METRICS_PORT", "+-3", "not a decimal integer"},
      {"QUENVAR_LOG_LEVEL", "INFO", "\"logging\""},            // no logging section
      {"QUENVAR_SVC_INFLUX_WORK_THREADS", "4", "\"tuning\""},  // no tuning section
  };
  for (const auto& c : cases) {
    Json cfg = minimal_config();
    try {
      apply_env_overrides(cfg, env_of({{c.var, c.value}}));
      ADD_FAILURE() << c.var << "=" << c.value << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(Validation, NamesWhatIsWrong) {
  struct Case {
    std::function<void(Json&)> spoil;
    std::string fragment;
  } cases[] = {
      {[](Json& c) { c.erase("check_store"); }, "\"check_store\""},
      {[](Json& c) { c["state_store"].erase("prefix"); }, "state_store.prefix"},
      {[](Json& c) { c["alerting"]["ssl_key"] = 5; }, "alerting.ssl_key"},
      {[](Json& c) { c["metrics"]["port"] = "80a"; }, "metrics.port"},
      {[](Json& c) { c["metrics"]["write_uri"] = ""; }, "metrics.write_uri"},
      {[](Json& c) { c["influxdb"] = "x"; }, "\"influxdb\""},
      {[](Json& c) { c["influxdb"]["max_answer_bytes"] = 0; }, "influxdb.max_answer_bytes"},
      {[](Json& c) { c["metrics"]["self"] = "yes"; }, "metrics.self"},
      {[](Json& c) { c["influxdb"]["max_answer_bytes"] = "1024"; }, "influxdb.max_answer_bytes"},
      {[](Json& c) { c["influxdb"]["max_answer_bytes"] = 1e3; }, "influxdb.max_answer_bytes"},
      {[](Json& c) {
         c["tuning"] = Json{{"worker_threads", 2.5}};
       },
       "tuning.worker_threads"},
      {[](Json& c) {
         c["tuning"] = Json{{"redis_timeout", 1e300}};
       },
       "tuning.redis_timeout"},
      {[](Json& c) {
         c["tuning"] = Json{{"alert_timeout", -1}};
       },
       "tuning.alert_timeout"},
      {[](Json& c) {
         c["tuning"] = Json{{"sweep_interval", -1}};
       },
       "tuning.sweep_interval"},
      {[](Json& c) {
         c["tuning"] = Json{{"sweep_interval", 3601}};
       },
       "tuning.sweep_interval"},
      {[](Json& c) {
         c["tuning"] = Json{{"sweep_interval", "60"}};
       },
       "tuning.sweep_interval"},
      {[](Json& c) {
         c["tuning"] = Json{{"skip_waiting_rules", 1}};
       },
       "tuning.skip_waiting_rules"},
      {[](Json& c) {
         c["tuning"] = Json{{"alert_queue_max", -1}};
       },
       "tuning.alert_queue_max"},
      {[](Json& c) {
         c["tuning"] = Json{{"alert_queue_max", 10.5}};
       },
       "tuning.alert_queue_max"},
      {[](Json& c) {
         c["tuning"] = Json{{"alert_batch", 0}};
       },
       "tuning.alert_batch must be a whole number from 1 to 40"},
      {[](Json& c) {
         c["tuning"] = Json{{"alert_batch", 41}};
       },
       "tuning.alert_batch"},
  };
  EXPECT_NO_THROW(validate_config(minimal_config()));
  for (const auto& c : cases) {
    Json cfg = minimal_config();
    c.spoil(cfg);
    try {
      validate_config(cfg);
      ADD_FAILURE() << c.fragment << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  Json text_port = minimal_config();
  text_port["metrics"]["port"] = "8086";
  EXPECT_NO_THROW(validate_config(text_port));
  Json bounded = minimal_config();
  bounded["influxdb"]["max_answer_bytes"] = 1;
  EXPECT_NO_THROW(validate_config(bounded));
}

TEST(Validation, PortsAreWholeNumbersFrom1To65535) {
  const Json bad[] = {0,
                      70000,
                      -1,
                      65536,
                      18446744073709551615ull,
                      1e300,
                      80.5,
                      8086.0,
                      "abc",
                      "",
                      "0",
                      "70000",
                      "80.5",
                      "1e3",
                      true,
                      nullptr,
                      Json::array({8086}),
                      Json::object()};
  const Json good[] = {1, 65535, 8086, "8086", " +8087 ", "65535"};
  for (const char* section : {"metrics", "influxdb"}) {
    const std::string message =
        std::string("configuration: ") + section + ".port must be a whole number from 1 to 65535";
    for (const Json& port : bad) {
      Json cfg = minimal_config();
      cfg[section]["port"] = port;
      try {
        validate_config(cfg);
        ADD_FAILURE() << section << ".port " << port.dump() << " was accepted";
      } catch (const ConfigError& e) {
        EXPECT_EQ(e.what(), message) << port.dump();
      }
    }
    for (const Json& port : good) {
      Json cfg = minimal_config();
      cfg[section]["port"] = port;
      EXPECT_NO_THROW(validate_config(cfg)) << section << ".port " << port.dump();
    }
  }
  // metrics.port is required; influxdb.port may be left out (the client's default).
  Json no_port = minimal_config();
  no_port["metrics"].erase("port");
  EXPECT_THROW(validate_config(no_port), ConfigError);
  EXPECT_NO_THROW(validate_config(minimal_config()));

  // The stores and the alerting service have fixed ports: a port key there is
  // ignored, whatever it holds.
  for (const char* section : {"check_store", "state_store", "alerting"}) {
    for (const Json& port : bad) {
      Json cfg = minimal_config();
      cfg[section]["port"] = port;
      EXPECT_NO_THROW(validate_config(cfg)) << section << ".port " << port.dump();
    }
  }

  // Overrides from the environment arrive as text and are checked the same way.
  for (const auto& [var, section] : {std::pair{"QUENVAR_METRICS_PORT", "metrics"},
                                     std::pair{"QUENVAR_SVC_INFLUX_PORT", "influxdb"}}) {
    Json cfg = minimal_config();
    apply_env_overrides(cfg, env_of({{var, "70000"}}));
    EXPECT_THROW(validate_config(cfg), ConfigError) << var;
    cfg = minimal_config();
    apply_env_overrides(cfg, env_of({{var, " 9090"}}));
    EXPECT_NO_THROW(validate_config(cfg)) << var;
    EXPECT_EQ(cfg[section]["port"], 9090);
  }
}

// The InfluxDB credentials and transport keys, which influxdb and metrics
// share: every valid combination starts, every other one is refused with a
// message naming the key, and no message shows a secret.
TEST(Validation, InfluxDbCredentialsAndTransport) {
  TempDir tmp;
  const std::string pw = tmp.write("pw", "pw-Secret-1\n");
  const std::string token = tmp.write("token", "tok-Secret-2\n");
  const std::string empty = tmp.write("empty", "\n");
  const std::string ca = tmp.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string missing = tmp.path("missing");
  const Json valid[] = {
      Json::object(),
      {{"username", "u"}, {"password", "pw-Secret-1"}},
      {{"username", "u"}},  // a user name alone sends nothing, as ever
      {{"auth", "basic"}, {"username", "u"}, {"password", "pw-Secret-1"}},
      {{"auth", "basic"}, {"username", "u"}, {"password_file", pw}},
      {{"auth", "token"}, {"username", "u"}, {"password_file", pw}},
      {{"token", "tok-Secret-2"}},
      {{"auth", "token"}, {"token_file", token}},
      {{"scheme", "https"}, {"ca_file", ca}},
      {{"scheme", "HTTPS"}},
      {{"scheme", "http"}, {"password", nullptr}},
  };
  const std::pair<Json, std::string> refused[] = {
      {{{"auth", "bearer"}}, "auth must be \"token\" or \"basic\""},
      {{{"auth", 1}}, "auth must be text"},
      {{{"username", "u"}, {"password", 5}}, "password must be text"},
      {{{"token_file", Json::array()}}, "token_file must be text"},
      {{{"password", "pw-Secret-1"}, {"password_file", pw}},
       "password_file cannot be given together with password"},
      {{{"username", "u"}, {"password_file", missing}},
       "password_file: " + missing + " cannot be read: No such file or directory"},
      {{{"username", "u"}, {"password_file", tmp.dir()}}, "password_file: " + tmp.dir()},
      {{{"username", "u"}, {"password_file", empty}},
       "password_file: " + empty + " holds no password on its first line"},
      {{{"token", "tok-Secret-2"}, {"token_file", token}},
       "token_file cannot be given together with token"},
      {{{"token", "tok-Secret-2"}, {"username", "u"}},
       "token cannot be given together with username or password"},
      {{{"token_file", token}, {"password_file", pw}},
       "token_file cannot be given together with username or password"},
      {{{"token", ""}}, "token must not be empty"},
      {{{"token_file", missing}},
       "token_file: " + missing + " cannot be read: No such file or directory"},
      {{{"token_file", empty}}, "token_file: " + empty + " holds no token on its first line"},
      {{{"auth", "basic"}, {"token", "tok-Secret-2"}},
       "auth \"basic\" needs username and password, not a token"},
      {{{"auth", "basic"}, {"password", "pw-Secret-1"}}, "auth \"basic\" needs a username"},
      {{{"auth", "basic"}, {"username", "u"}}, "auth \"basic\" needs a password or password_file"},
      {{{"auth", "basic"}, {"username", "u"}, {"password", ""}},
       "password must not be empty with auth \"basic\""},
      {{{"scheme", "ftp"}}, "scheme must be \"http\" or \"https\""},
      {{{"ca_file", ca}}, "ca_file needs scheme \"https\""},
      {{{"scheme", "https"}, {"ca_file", missing}},
       "ca_file: " + missing + " cannot be read: No such file or directory"},
  };
  for (const char* section : {"influxdb", "metrics"}) {
    for (const Json& keys : valid) {
      Json cfg = minimal_config();
      cfg[section].update(keys);
      EXPECT_NO_THROW(validate_config(cfg)) << section << " " << keys.dump();
    }
    for (const auto& [keys, problem] : refused) {
      Json cfg = minimal_config();
      cfg[section].update(keys);
      try {
        validate_config(cfg);
        ADD_FAILURE() << section << " " << keys.dump() << " was accepted";
      } catch (const ConfigError& e) {
        const std::string want = std::string("configuration: ") + section + "." + problem;
        EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
        EXPECT_EQ(std::string(e.what()).find("Secret"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(MetricsClientOptions, TheFourKeysAndOnlyTheOptInOnesGiven) {
  Json cfg = minimal_config();
  cfg["metrics"]["tags"] = {{"dc", "x"}};
  cfg["metrics"]["self"] = true;
  const Json plain = {
      {"hostname", "127.0.0.1"}, {"port", 8086}, {"dbname", "talmerd"}, {"uri", "/write"}};
  EXPECT_EQ(metrics_client_options(cfg), plain);
  Json secured = plain;
  for (const char* key : METRICS_CLIENT_KEYS) {
    cfg["metrics"][key] = std::string("v-") + key;
    secured[key] = std::string("v-") + key;
  }
  EXPECT_EQ(metrics_client_options(cfg), secured);
}

TEST(WorkerCount, DefaultCapAndNoLowerBound) {
  struct Case {
    Json tuning;
    int expected;
  } cases[] = {
      {Json(), 2},
      {Json::object(), 2},
      {{{"worker_threads", 50}}, 50},
      {{{"worker_threads", 51}}, 50},
      {{{"worker_threads", 80}}, 50},
      {{{"worker_threads", 0}}, 0},
      {{{"worker_threads", -3}}, -3},
      {{{"worker_threads", 18446744073709551615ull}}, 50},
  };
  for (const auto& c : cases) {
    RunContext::Options o;
    Json dc = minimal_config();
    if (!c.tuning.is_null()) dc["tuning"] = c.tuning;
    o.daemon_config = dc;
    RunContext config(o);
    EXPECT_EQ(worker_count(config), c.expected) << c.tuning.dump();
  }
}

TEST(ScaleTuning, OffByDefaultAndReadWhenGiven) {
  Json dc = minimal_config();
  ScaleTuning off = scale_tuning(dc);
  EXPECT_EQ(off.sweep_interval, 0);
  EXPECT_FALSE(off.skip_waiting_rules);
  EXPECT_EQ(off.alert_queue_max, 0u);
  EXPECT_EQ(off.alert_batch, 1u);
  dc["tuning"] = Json::parse(
      R"({"sweep_interval": 60, "skip_waiting_rules": true, "alert_queue_max": 10000, "alert_batch": 40})");
  EXPECT_NO_THROW(validate_config(dc));
  ScaleTuning on = scale_tuning(dc);
  EXPECT_EQ(on.sweep_interval, 60);
  EXPECT_TRUE(on.skip_waiting_rules);
  EXPECT_EQ(on.alert_queue_max, 10000u);
  EXPECT_EQ(on.alert_batch, 40u);
}

TEST(ExampleConfiguration, StartsAsShippedWithTheScaleKeysOff) {
  Json example = load_config_file(source_path("etc/talmerd.conf"));
  EXPECT_NO_THROW(validate_config(example));
  ScaleTuning s = scale_tuning(example);
  EXPECT_EQ(s.sweep_interval, 0);
  EXPECT_FALSE(s.skip_waiting_rules);
  EXPECT_EQ(s.alert_queue_max, 0u);
}

TEST(StoreSettings, WithoutUrlOnlyHostAndPrefixCount) {
  Json c = minimal_config();
  c["check_store"]["port"] = 7000;
  c["check_store"]["username"] = "alice";
  c["check_store"]["password"] = "s3cret";
  StoreSettings s = check_store_settings(c);
  EXPECT_EQ(s.host, "127.0.0.2");
  EXPECT_EQ(s.port, 6379);
  EXPECT_EQ(s.prefix, "checks");
  EXPECT_FALSE(s.username || s.password || s.tls);
  EXPECT_EQ(s.db, 0);
  EXPECT_EQ(s.address(), "127.0.0.2:6379");
  EXPECT_TRUE(s.json_serializer);
  EXPECT_FALSE(state_store_settings(c).json_serializer);
}

namespace {

// A folder of files for the store keys that name files; gone with the object.
struct SecretFiles {
  TestCertificates certs;
  std::string password_file = certs.path("redis.pw");
  std::string empty_file = certs.path("empty.pw");
  SecretFiles() {
    std::ofstream(password_file) << "from-f1le\r\nsecond line\n";
    std::ofstream(empty_file) << "\nlater\n";
  }
};

// The minimal configuration with `section` set to url and the extra keys.
Json with_url(const char* section, const std::string& url, const Json& extra = Json::object()) {
  Json c = minimal_config();
  c[section].erase("host");
  c[section]["url"] = url;
  c[section].update(extra);
  return c;
}

}  // namespace

TEST(StoreSettings, UrlGivesServerCredentialsDbAndTls) {
  SecretFiles files;
  StoreSettings s =
      state_store_settings(with_url("state_store", "redis://alice:p%40ss@h.example:6380/2"));
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(s.port, 6380);
  EXPECT_EQ(s.db, 2);
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.password, "p@ss");
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.prefix, "state");
  EXPECT_EQ(s.address(), "redis://alice:***@h.example:6380/2");

  // The password file's first line, its line end cut; the user from the url.
  s = check_store_settings(
      with_url("check_store", "rediss://bob@127.0.0.2", {{"password_file", files.password_file}}));
  EXPECT_EQ(s.username, "bob");
  EXPECT_EQ(s.password, "from-f1le");
  EXPECT_EQ(s.address(), "rediss://bob:***@127.0.0.2:6379");
  ASSERT_TRUE(s.tls);
  EXPECT_EQ(s.tls->server_name, "127.0.0.2");  // the url's host by default
  EXPECT_FALSE(s.tls->ca_file || s.tls->cert_file || s.tls->key_file);

  Json tls_keys = {{"tls_ca_file", files.certs.path("ca.pem")},
                   {"tls_cert_file", files.certs.path("client.pem")},
                   {"tls_key_file", files.certs.path("client.key")},
                   {"tls_server_name", "redis.internal"}};
  Json c = with_url("check_store", "rediss://:pw@10.0.0.7:6390", tls_keys);
  s = check_store_settings(c);
  EXPECT_FALSE(s.username);
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(*s.tls, (TlsClientOptions{files.certs.path("ca.pem"), files.certs.path("client.pem"),
                                      files.certs.path("client.key"), "redis.internal"}));
  EXPECT_NO_THROW(validate_config(c));
}

TEST(StoreSettings, UrlStartUpFailuresNameTheKeyAndHideTheSecret) {
  SecretFiles files;
  const std::string ca = files.certs.path("ca.pem");
  struct Case {
    Json config;
    std::string message;
  } cases[] = {
      {with_url("check_store", "redis://u:s3cret@h", {{"host", "h"}}),
       "configuration: check_store.url and check_store.host are both set (host perhaps from "
       "QUENVAR_CHECK_STORE_HOST): give only one"},
      {with_url("state_store", "redis://u:s3cret@h:0"),
       "configuration: state_store.url has a port that is not a whole number from 1 to 65535"},
      {with_url("check_store", "redis://u:s3cret@h/-1"),
       "configuration: check_store.url has a db that is not a whole number of at least 0"},
      {with_url("check_store", "u:s3cret@h"),
       "configuration: check_store.url must start with redis:// or rediss://"},
      {with_url("check_store", "redis://u:s3cret%g1@h"),
       "configuration: check_store.url has a bad percent-escape in the password (\"%\" must be "
       "followed by two hex digits)"},
      {with_url("check_store", ""), "configuration: check_store.url must be a text, not empty"},
      {with_url("state_store", "redis://alice@h"),
       "configuration: state_store.url names a user but no password: add it to the url or set "
       "state_store.password_file"},
      {with_url("check_store", "redis://u:s3cret@h", {{"password_file", files.password_file}}),
       "configuration: check_store.url holds a password and check_store.password_file is set: "
       "give only one"},
      {with_url("check_store", "redis://u@h", {{"password_file", files.certs.path("none.pw")}}),
       "configuration: check_store.password_file: " + files.certs.path("none.pw") +
           " cannot be read: No such file or directory"},
      {with_url("check_store", "redis://u@h", {{"password_file", files.certs.dir()}}),
       "configuration: check_store.password_file: " + files.certs.dir() +
           " cannot be read: Is a directory"},
      {with_url("check_store", "redis://u@h", {{"password_file", files.empty_file}}),
       "configuration: check_store.password_file: the first line of " + files.empty_file +
           " is empty"},
      {with_url("check_store", "redis://h", {{"tls_ca_file", ca}}),
       "configuration: check_store.tls_ca_file needs a rediss:// url"},
      {with_url("check_store", "rediss://h", {{"tls_cert_file", files.certs.path("client.pem")}}),
       "configuration: check_store.tls_cert_file and check_store.tls_key_file come together"},
      {with_url("check_store", "rediss://h", {{"tls_key_file", files.certs.path("client.key")}}),
       "configuration: check_store.tls_cert_file and check_store.tls_key_file come together"},
      {with_url("state_store", "rediss://h", {{"tls_ca_file", files.certs.path("no.pem")}}),
       "configuration: state_store.tls_ca_file: " + files.certs.path("no.pem") +
           " cannot be read: No such file or directory"},
      {with_url("state_store", "rediss://h", {{"tls_server_name", 7}}),
       "configuration: state_store.tls_server_name must be a text, not empty"},
  };
  for (const char* key :
       {"password_file", "tls_ca_file", "tls_cert_file", "tls_key_file", "tls_server_name"}) {
    Json c = minimal_config();
    c["state_store"][key] = ca;
    try {
      validate_config(c);
      ADD_FAILURE() << key << " without url was accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("configuration: state_store.") + key + " needs state_store.url");
    }
  }
  for (const auto& c : cases) {
    try {
      validate_config(c.config);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
    }
  }
  // A host from the environment counts as a host.
  Json env_host = with_url("check_store", "redis://h");
  apply_env_overrides(env_host, env_of({{"QUENVAR_CHECK_STORE_HOST", "127.0.0.9"}}));
  EXPECT_THROW(validate_config(env_host), ConfigError);
  // A file that is no certificate fails when its context is built.
  try {
    validate_config(with_url("check_store", "rediss://h", {{"tls_ca_file", files.password_file}}));
    ADD_FAILURE() << "a CA file of no certificate was accepted";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("configuration: check_store: cannot load CA "
                                         "certificates from " +
                                         files.password_file),
              std::string::npos)
        << e.what();
  }
}

TEST(ClusterSection, DefaultsOverrideAndAbsence) {
  EXPECT_FALSE(cluster_settings(minimal_config(), "host-1").has_value());
  Json c = minimal_config();
  c["cluster"] = Json::object();
  auto s = cluster_settings(c, "web01-4242");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "web01-4242");
  EXPECT_EQ(s->prefix, "talmerd_members");
  EXPECT_EQ(s->heartbeat_secs, 10);
  EXPECT_EQ(s->expire_secs, 30);
  EXPECT_NO_THROW(validate_config(c));

  c["cluster"] =
      Json{{"name", "file-name"}, {"prefix", "m"}, {"heartbeat_secs", 2}, {"expire_secs", 5}};
  // Applied after the sixteen overrides, which are applied as before.
  apply_env_overrides(
      c, env_of({{"QUENVAR_CLUSTER_NAME", "env-name"}, {"QUENVAR_STATE_STORE_PREFIX", "state2"}}));
  s = cluster_settings(c, "unused");
  EXPECT_EQ(s->name, "env-name");
  EXPECT_EQ(s->prefix, "m");
  EXPECT_EQ(s->heartbeat_secs, 2);
  EXPECT_EQ(s->expire_secs, 5);
  EXPECT_EQ(c["state_store"]["prefix"], "state2");

  Json without = minimal_config();
  EXPECT_THROW(apply_env_overrides(without, env_of({{"QUENVAR_CLUSTER_NAME", "x"}})), ConfigError);
  EXPECT_NO_THROW(apply_env_overrides(without, env_of({{"QUENVAR_CLUSTER_NAME", ""}})));
}

TEST(ClusterSection, StartUpRefusals) {
  struct Case {
    Json cluster;
    std::string fragment;
  } cases[] = {
      {{{"prefix", "state"}}, "overlaps the state store prefix"},
      {{{"prefix", "state:members"}}, "overlaps the state store prefix"},
      {{{"prefix", "checks"}}, "overlaps the check store prefix"},
      {{{"heartbeat_secs", 10}, {"expire_secs", 20}}, "twice"},
      {{{"heartbeat_secs", 0}}, "cluster.heartbeat_secs"},
      {{{"expire_secs", 2.5}}, "cluster.expire_secs"},
      {{{"name", ""}}, "cluster.name"},
      {{{"name", "web:1"}}, "cluster.name"},
      {{{"name", 7}}, "cluster.name"},
      {{{"prefix", ""}}, "cluster.prefix"},
      {"members", "\"cluster\""},
  };
  for (const auto& c : cases) {
    Json cfg = minimal_config();
    cfg["cluster"] = c.cluster;
    try {
      validate_config(cfg);
      ADD_FAILURE() << c.cluster.dump() << " was accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  // The check store's prefix matters only on the same server; "statex" is
  // no component-prefix overlap.
  Json other_server = minimal_config();
  other_server["check_store"]["host"] = "127.0.0.3";
  other_server["cluster"] = Json{{"prefix", "checks"}};
  EXPECT_NO_THROW(validate_config(other_server));
  other_server["cluster"] = Json{{"prefix", "statex"}, {"heartbeat_secs", 1}, {"expire_secs", 3}};
  EXPECT_NO_THROW(validate_config(other_server));

  // With a url the server is its host, port and db: another db is another
  // key space, the same three the same one however written.
  Json same = with_url("check_store", "redis://127.0.0.2:6379/0");
  same["cluster"] = Json{{"prefix", "checks"}};
  EXPECT_THROW(validate_config(same), ConfigError);
  Json other_db = with_url("check_store", "redis://127.0.0.2/1");
  other_db["cluster"] = Json{{"prefix", "checks"}};
  EXPECT_NO_THROW(validate_config(other_db));
  Json other_port = with_url("check_store", "redis://127.0.0.2:6380");
  other_port["cluster"] = Json{{"prefix", "checks"}};
  EXPECT_NO_THROW(validate_config(other_port));
}

}  // namespace talmer
