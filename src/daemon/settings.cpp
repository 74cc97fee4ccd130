/*
 * Turns the command line, the JSON configuration file and the environment into settings. The
 * overrides are written into the loaded JSON, so they must be applied before validate_config() for
 * their values to be checked. Validation throws ConfigError at the first bad value it meets. The
 * tuning readers near the end go through the same JSON again but fall back to defaults or clamp
 * instead of throwing, while the store and cluster readers are shared with validation and throw in
 * both uses.
 */
#include "daemon/settings.h"

#include "daemon/outbox.h"
#include "daemon/run_context.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/errors.h"
#include "base/secret_file.h"
#include "event/quenvar.h"
#include "influx/client_options.h"
#include "store/redis_url.h"
#include "store/store.h"

namespace talmer {

std::string usage_line() {
  return "usage: talmerd [-h] [--config CONFIG]";
}

std::string help_text() {
  return usage_line() +
         "\n\n"
         "Quenvar metrics monitoring daemon.\n"
         "\n"
         "options:\n"
         "  -h, --help       show this help message and exit\n"
         "  --config CONFIG  (Optional)Configuration file to use (default=talmerd.conf).\n";
}

// Errors met while reading options return at once, but help is acted on only after the loop. So
// "-h --bogus" is a usage error, while "-h extra" shows the help, since leftover arguments are
// looked at last.
CommandLine parse_command_line(int argc, char* const argv[]) {
  static const option long_options[] = {
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine cl;
  auto fail = [&](std::string error) {
    cl.action = CommandLine::Action::usage_error;
    cl.error = std::move(error);
    return cl;
  };
  // getopt keeps its position in globals: start afresh on every call, and
  // let it print nothing.
  optind = 0;
  opterr = 0;
  bool help = false;
  for (;;) {
    // The leading colon makes getopt return ':' for a missing value, which tells it apart from the
    // '?' of an unknown option.
    int c = getopt_long(argc, argv, ":h", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        help = true;
        break;
      case 'c':
        // A separate value that looks like an option is no value
        // ("--config --help"); "--config=-x" is a value.
        if (optarg == argv[optind - 1] && optarg[0] == '-') {
          // The two pointers are equal only when the value is an argument of its own; for
          // "--config=-x" optarg points past the equals sign, inside the argument.
          return fail("argument --config: expected one argument");
        }
        cl.config_path = optarg;
        break;
      case ':':
        return fail("argument --config: expected one argument");
      default:
        // An unknown short option is named by its letter; a long one is the
        // argument getopt just passed.
        if (optopt != 0) return fail(std::string("unrecognized arguments: -") + char(optopt));
        return fail(std::string("unrecognized arguments: ") + argv[optind - 1]);
    }
  }
  if (help) {
    cl.action = CommandLine::Action::help;
    return cl;
  }
  if (optind < argc) {
    std::string rest;
    for (int i = optind; i < argc; ++i) rest += (rest.empty() ? "" : " ") + std::string(argv[i]);
    return fail("unrecognized arguments: " + rest);
  }
  return cl;
}

// Throws ConfigError whether the file cannot be opened, is not JSON or holds something other than
// an object. An empty file fails in the parser, as invalid JSON.
Json load_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ConfigError("cannot open configuration file " + path + ": " + std::strerror(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw ConfigError("cannot read configuration file " + path);
  Json config;
  try {
    config = Json::parse(text.str());
  } catch (const Json::exception& e) {  // also a number beyond the range of a double
    throw ConfigError("configuration file " + path + " is not valid JSON: " + e.what());
  }
  // A list or a bare number is valid JSON too, but the code that follows looks sections up by key.
  if (!config.is_object()) {
    throw ConfigError("configuration file " + path + ": the top level is not a JSON object");
  }
  return config;
}

// Takes the whole text or throws, naming `what`: white space around the number and one sign are
// allowed, so " +42 " gives 42, while "4.5", "12x", an empty text and a value beyond long long are
// refused.
long long parse_decimal_integer(const std::string& text, const std::string& what) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string_view body(text.data() + b, e - b);
  // from_chars takes a minus sign but no plus sign.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  long long value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  bool digits_only = !body.empty() && (body[0] != '-' || body.size() > 1);
  // The last test looks at the text before the plus sign was removed: "+-5" would otherwise pass
  // as -5.
  if (ec != std::errc() || ptr != body.data() + body.size() || !digits_only ||
      (text[b] == '+' && body[0] == '-')) {
    throw ConfigError(what + " is not a decimal integer: \"" + text + "\"");
  }
  return value;
}

namespace {

// One environment variable and the section and key it replaces. With `integer` set the text is
// parsed and stored as a JSON number, else it is stored as a text.
struct Override {
  const char* variable;
  const char* key;
  const char* section;
  bool integer;
};

// For example, QUENVAR_METRICS_PORT=8086 sets metrics.port to the number 8086. A new row needs no
// other change, since apply_env_overrides() walks the table.
constexpr Override OVERRIDES[] = {
    {"QUENVAR_LOG_LEVEL", "level", "logging", false},
    {"QUENVAR_ALERTING_HOST", "host", "alerting", false},
    {"QUENVAR_ALERTING_SSL_CERT", "ssl_cert", "alerting", false},
    {"QUENVAR_ALERTING_SSL_KEY", "ssl_key", "alerting", false},
    {"QUENVAR_CHECK_STORE_HOST", "host", "check_store", false},
    {"QUENVAR_CHECK_STORE_PREFIX", "prefix", "check_store", false},
    {"QUENVAR_STATE_STORE_HOST", "host", "state_store", false},
    {"QUENVAR_STATE_STORE_PREFIX", "prefix", "state_store", false},
    {"QUENVAR_METRICS_HOST", "host", "metrics", false},
    {"QUENVAR_METRICS_PORT", "port", "metrics", true},
    {"QUENVAR_METRICS_DBNAME", "dbname", "metrics", false},
    {"QUENVAR_METRICS_URI", "write_uri", "metrics", false},
    {"QUENVAR_SVC_INFLUX_HOST", "hostname", "influxdb", false},
    {"QUENVAR_SVC_INFLUX_PORT", "port", "influxdb", true},
    {"QUENVAR_SVC_INFLUX_DBNAME", "dbname", "influxdb", false},
    {"QUENVAR_SVC_INFLUX_WORK_THREADS", "worker_threads", "tuning", true},
    // The cluster section's own override comes after the sixteen.
    {"QUENVAR_CLUSTER_NAME", "name", "cluster", false},
};

// Returns a reference into `config`, which must outlive it.
const Json& section_of(const Json& config, const char* name) {
  auto it = config.find(name);
  if (it == config.end()) {
    throw ConfigError(std::string("configuration: section \"") + name + "\" is missing");
  }
  if (!it->is_object()) {
    throw ConfigError(std::string("configuration: section \"") + name + "\" is not an object");
  }
  return *it;
}

// The cast matters: toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Checks presence and type only; an empty text passes. Callers later read the key with [] on a
// const object, which is undefined for a missing key, so this check must come first.
void require_text(const Json& section, const char* sname, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_string()) {
    throw ConfigError(std::string("configuration: ") + sname + "." + key +
                      (it == section.end() ? " is missing" : " must be a text"));
  }
}

/// A port: a whole number from 1 to 65535, or a decimal text of one (the
/// environment overrides give text).
bool is_port_number(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    return n >= 1 && n <= 65535;
  }
  long long n = 0;
  // A number assigned from a long long, as the integer overrides are, is held as signed even when
  // positive, so it does not reach the unsigned branch above.
  if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_string()) {
    try {
      // The name is left empty because the error is caught here and its text is not shown.
      n = parse_decimal_integer(v.get_ref<const std::string&>(), "");
    } catch (const ConfigError&) {
      return false;
    }
  } else {
    return false;
  }
  return n >= 1 && n <= 65535;
}

/// A JSON integer from 1 up (no text: the options that take one have no
/// environment override).
bool is_positive_whole_number(const Json& v) {
  // The unsigned case goes first so that values beyond the signed range are not converted. A float
  // such as 1.0 is refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

// `required` only decides whether the port may be absent; a port that is given is checked in both
// cases.
void require_port(const Json& section, const char* sname, bool required) {
  auto it = section.find("port");
  if (it == section.end() && !required) return;
  if (it == section.end() || !is_port_number(*it)) {
    throw ConfigError(std::string("configuration: ") + sname +
                      ".port must be a whole number from 1 to 65535");
  }
}

// The keys a store section takes only together with url.
constexpr const char* URL_ONLY_KEYS[] = {"password_file", "tls_ca_file", "tls_cert_file",
                                         "tls_key_file", "tls_server_name"};

// Absent gives nullopt, but a key that is present with a wrong type or an empty text throws, so a
// value that comes back is never empty.
std::optional<std::string> optional_text(const Json& section, const char* sname, const char* key) {
  auto it = section.find(key);
  if (it == section.end()) return std::nullopt;
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw ConfigError(std::string("configuration: ") + sname + "." + key +
                      " must be a text, not empty");
  }
  return it->get<std::string>();
}

// The first line of a password file, without its line end.
std::string password_from_file(const std::string& path, const char* sname) {
  const std::string key = std::string(sname) + ".password_file";
  std::string line;
  try {
    line = read_secret_file(path);
  } catch (const Error& e) {
    throw ConfigError("configuration: " + key + ": " + e.what());
  }
  // An empty password would still count as one that is set and get past the check for a user
  // without a password.
  if (line.empty())
    throw ConfigError("configuration: " + key + ": the first line of " + path + " is empty");
  return line;
}

// Fails unless `path` can be opened for reading.
void require_readable(const std::string& path, const std::string& key) {
  try {
    check_readable_file(path);
  } catch (const Error& e) {
    throw ConfigError("configuration: " + key + ": " + e.what());
  }
}

// The server of a section with url: credentials, db and TLS from the url and
// the section's url-only keys.
void apply_url(const Json& section, const char* sname, StoreSettings& s) {
  const std::string name = sname;
  // An override is stored in the same section as the file's own keys, so the source of this host
  // cannot be told here; the message names both possibilities.
  if (section.contains("host")) {
    throw ConfigError("configuration: " + name + ".url and " + name + ".host are both set (host " +
                      "perhaps from QUENVAR_" + upper(name) + "_HOST): give only one");
  }
  RedisUrl url;
  try {
    // store_settings() comes here only when url is present, so optional_text() gives a value or
    // throws, and the dereference holds.
    url = parse_redis_url(*optional_text(section, sname, "url"));
  } catch (const RedisUrlError& e) {
    throw ConfigError("configuration: " + name + ".url " + e.what());
  }
  s.host = url.host;
  s.port = url.port;
  s.db = url.db;
  s.username = url.username;
  s.password = url.password;
  // The password has one source: the file is read only when the url holds none.
  if (auto file = optional_text(section, sname, "password_file")) {
    if (url.password) {
      throw ConfigError("configuration: " + name + ".url holds a password and " + name +
                        ".password_file is set: give only one");
    }
    s.password = password_from_file(*file, sname);
  }
  // Must follow the password file, which may supply what the url lacks. A password without a user
  // is accepted.
  if (s.username && !s.password) {
    throw ConfigError("configuration: " + name + ".url names a user but no password: add it to " +
                      "the url or set " + name + ".password_file");
  }
  TlsClientOptions tls;
  tls.ca_file = optional_text(section, sname, "tls_ca_file");
  tls.cert_file = optional_text(section, sname, "tls_cert_file");
  tls.key_file = optional_text(section, sname, "tls_key_file");
  auto server_name = optional_text(section, sname, "tls_server_name");
  // Over a plain url the tls_ keys are refused rather than ignored. password_file is in the same
  // list but passes, since it works with both kinds of url.
  for (const char* key : URL_ONLY_KEYS) {
    if (!url.tls && section.contains(key) && std::string_view(key).starts_with("tls_")) {
      throw ConfigError("configuration: " + name + "." + key + " needs a rediss:// url");
    }
  }
  // Both or neither: the test is true when exactly one of them is given.
  if (tls.cert_file.has_value() != tls.key_file.has_value()) {
    throw ConfigError("configuration: " + name + ".tls_cert_file and " + name +
                      ".tls_key_file come together");
  }
  // Each pair holds a pointer to an optional, hence the double dereference. Opening the files here
  // lets the error name the option at fault.
  for (auto [key, file] :
       {std::pair{"tls_ca_file", &tls.ca_file}, std::pair{"tls_cert_file", &tls.cert_file},
        std::pair{"tls_key_file", &tls.key_file}}) {
    if (*file) require_readable(**file, name + "." + key);
  }
  // s.tls is set for a TLS url even when no tls_ key is given, and stays absent otherwise;
  // validate_store_tls() goes by that. The server name defaults to the url's host.
  if (url.tls) {
    tls.server_name = server_name.value_or(url.host);
    s.tls = std::move(tls);
  }
  // The copy carries the password in effect, which may have come from the file, so that the
  // redacted text is made from the settings really used.
  RedisUrl shown = url;
  shown.password = s.password;
  s.url_shown = redacted_url(shown);
}

// Reads one store section in either of its two forms, by url or by host, and throws ConfigError on
// a mix of them. `json` is passed on as the serializer choice, which differs between the two
// stores.
StoreSettings store_settings(const Json& config, const char* name, bool json) {
  const Json& section = section_of(config, name);
  require_text(section, name, "prefix");
  StoreSettings s;
  if (section.contains("url")) {
    apply_url(section, name, s);
  } else {
    require_text(section, name, "host");
    // Without a url these keys would have no effect, so they are an error instead of being
    // silently dropped.
    for (const char* key : URL_ONLY_KEYS) {
      if (section.contains(key)) {
        throw ConfigError(std::string("configuration: ") + name + "." + key + " needs " + name +
                          ".url");
      }
    }
    s.host = section["host"].get<std::string>();
  }
  s.prefix = section["prefix"].get<std::string>();
  s.json_serializer = json;
  // The default already in `s` is the fallback. A redis_timeout out of range also ends in that
  // default here; validate_tuning() is what refuses it.
  s.timeout = tuning_time_limit(config, "redis_timeout", s.timeout);
  return s;
}

// The TLS files of a store are usable: certificates and key load, and match.
void validate_store_tls(const StoreSettings& s, const char* name) {
  // Building the context is the whole check; it is discarded at once and only its exception
  // matters.
  if (!s.tls) return;
  try {
    TlsClientContext check(*s.tls);
  } catch (const TlsError& e) {
    throw ConfigError(std::string("configuration: ") + name + ": " + e.what());
  }
}

}  // namespace

// An empty variable counts as unset. A variable that is set needs its section to exist:
// QUENVAR_CLUSTER_NAME alone does not create a cluster section, it throws. Changes are made in
// place, so those before a failing variable remain in `config`.
void apply_env_overrides(Json& config, const EnvLookup& getenv) {
  for (const auto& o : OVERRIDES) {
    const char* value = getenv(o.variable);
    if (value == nullptr || *value == '\0') continue;
    auto it = config.find(o.section);
    if (it == config.end() || !it->is_object()) {
      throw ConfigError(std::string(o.variable) + " is set, but the configuration has no \"" +
                        o.section + "\" section");
    }
    if (o.integer) {
      (*it)[o.key] = parse_decimal_integer(value, o.variable);
    } else {
      (*it)[o.key] = std::string(value);
    }
  }
}

namespace {

int cluster_seconds(const Json& cluster, const char* key, int fallback) {
  auto it = cluster.find(key);
  if (it == cluster.end()) return fallback;
  // The type is tested first, so the comparisons see only integers; 5.0 is a float and is refused.
  if (!it->is_number_integer() || *it < 1 || *it > 86400) {
    throw ConfigError(std::string("configuration: cluster.") + key +
                      " must be a whole number of seconds from 1 to 86400");
  }
  return it->get<int>();
}

void validate_cluster(const Json& config, const StoreSettings& check, const StoreSettings& state) {
  if (config.find("cluster") == config.end()) return;
  // The dereference holds because the section was found above. The default name given here passes
  // the checks below, so only a name from the configuration can fail them.
  ClusterSettings c = *cluster_settings(config, "default");
  if (c.name.empty() || c.name.find(':') != std::string::npos) {
    throw ConfigError("configuration: cluster.name must be a text, not empty and without \":\"");
  }
  if (c.prefix.empty()) throw ConfigError("configuration: cluster.prefix must not be empty");
  // With a heartbeat of 10 seconds, 20 is refused and 21 passes.
  if (c.expire_secs <= 2 * c.heartbeat_secs) {
    throw ConfigError(
        "configuration: cluster.expire_secs must be above twice cluster.heartbeat_secs");
  }
  // The records live on the state store's server.
  if (prefixes_overlap(c.prefix, state.prefix)) {
    throw ConfigError("configuration: cluster.prefix " + c.prefix +
                      " overlaps the state store prefix " + state.prefix);
  }
  // Equal prefixes can clash only within one keyspace, so the check store's prefix is compared
  // only when it shares the state store's.
  if (check.same_keyspace(state) && prefixes_overlap(c.prefix, check.prefix)) {
    throw ConfigError("configuration: cluster.prefix " + c.prefix +
                      " overlaps the check store prefix " + check.prefix);
  }
}

}  // namespace

// Gives nullopt without a cluster section. Keys left out keep the defaults of ClusterSettings,
// except the name, which comes from the caller. The relation between the two times and the
// prefixes is checked in validate_cluster(), not here.
std::optional<ClusterSettings> cluster_settings(const Json& config,
                                                const std::string& default_name) {
  auto it = config.find("cluster");
  if (it == config.end()) return std::nullopt;
  if (!it->is_object()) throw ConfigError("configuration: section \"cluster\" is not an object");
  ClusterSettings c;
  // Set before the loop, which overwrites it only when the section has a name.
  c.name = default_name;
  for (auto [key, target] : {std::pair{"name", &c.name}, std::pair{"prefix", &c.prefix}}) {
    auto v = it->find(key);
    if (v == it->end()) continue;
    if (!v->is_string()) {
      throw ConfigError(std::string("configuration: cluster.") + key + " must be a text");
    }
    *target = v->get<std::string>();
  }
  c.heartbeat_secs = cluster_seconds(*it, "heartbeat_secs", c.heartbeat_secs);
  c.expire_secs = cluster_seconds(*it, "expire_secs", c.expire_secs);
  return c;
}

namespace {

/// Checks the options a section gives its InfluxDB client by the client's
/// own rules, reading the secret files as the client will. The keys the
/// client knows under other names (metrics.host, metrics.write_uri) are
/// checked before.
void check_client_options(const Json& options, const char* sname) {
  // The options built are thrown away; what counts is the exception, whose key gets the section's
  // name in front.
  try {
    InfluxOptions::from_json(options);
  } catch (const InfluxOptionError& e) {
    throw ConfigError(
        option_sentence(std::string("configuration: ") + sname + "." + e.key, e.problem));
  }
}

void validate_metrics(const Json& config) {
  const Json& metrics = section_of(config, "metrics");
  require_text(metrics, "metrics", "host");
  require_text(metrics, "metrics", "dbname");
  require_port(metrics, "metrics", true);
  require_text(metrics, "metrics", "write_uri");
  // require_text() lets an empty text through.
  if (metrics["write_uri"].get_ref<const std::string&>().empty()) {
    throw ConfigError("configuration: metrics.write_uri must not be empty");
  }
  if (auto s = metrics.find("self"); s != metrics.end() && !s->is_boolean()) {
    throw ConfigError("configuration: metrics.self must be true or false");
  }
  // Must stay last: metrics_client_options() reads the required keys with at(), which throws a
  // JSON error instead of a ConfigError when one is missing.
  check_client_options(metrics_client_options(config), "metrics");
}

void validate_influxdb(const Json& config) {
  const Json& influxdb = section_of(config, "influxdb");
  require_port(influxdb, "influxdb", false);
  if (auto m = influxdb.find("max_answer_bytes");
      m != influxdb.end() && !is_positive_whole_number(*m)) {
    throw ConfigError(
        "configuration: influxdb.max_answer_bytes must be a whole number of at least 1");
  }
  check_client_options(influxdb, "influxdb");
}

// The tuning section is optional, and so is each of its keys.
void validate_tuning(const Json& config) {
  auto t = config.find("tuning");
  if (t == config.end()) return;
  if (!t->is_object()) throw ConfigError("configuration: section \"tuning\" is not an object");
  // Only the type is checked; worker_count() bounds the value when it is read.
  if (auto w = t->find("worker_threads"); w != t->end() && !w->is_number_integer()) {
    throw ConfigError("configuration: tuning.worker_threads must be an integer");
  }
  for (const char* key : {"redis_timeout", "alert_timeout"}) {
    auto v = t->find(key);
    // Zero is refused, 0.5 and 3600 pass. Written as a negation, the comparison refuses NaN as
    // well.
    if (v != t->end() && (!v->is_number() || !(v->get<double>() > 0) || v->get<double>() > 3600)) {
      throw ConfigError(std::string("configuration: tuning.") + key +
                        " must be a number of seconds, more than 0 and at most 3600");
    }
  }
  for (const char* key : {"sweep_interval", "stop_drain_secs"}) {
    auto v = t->find(key);
    // Zero is allowed here, unlike for the timeouts: it stands for a sweep after every item and
    // for a drain whose time is up at once.
    if (v != t->end() && (!v->is_number() || !(v->get<double>() >= 0) || v->get<double>() > 3600)) {
      throw ConfigError(std::string("configuration: tuning.") + key +
                        " must be a number of seconds from 0 to 3600");
    }
  }
  if (auto v = t->find("skip_waiting_rules"); v != t->end() && !v->is_boolean()) {
    throw ConfigError("configuration: tuning.skip_waiting_rules must be true or false");
  }
  // Whole numbers from 0 up are parsed as unsigned. The extra clause lets in a zero held as
  // signed, such as -0; scale_tuning() skips that one and keeps its default of 0.
  if (auto v = t->find("alert_queue_max");
      v != t->end() && !v->is_number_unsigned() && !(v->is_number_integer() && *v == 0)) {
    throw ConfigError("configuration: tuning.alert_queue_max must be a whole number of at least 0");
  }
  if (auto v = t->find("alert_batch");
      v != t->end() && (!v->is_number_unsigned() || *v < 1 || *v > QUENVAR_WRITE_BATCH)) {
    throw ConfigError("configuration: tuning.alert_batch must be a whole number from 1 to " +
                      std::to_string(QUENVAR_WRITE_BATCH));
  }
}

}  // namespace

void validate_config(const Json& config) {
  // Reading the two store sections is itself the check of their keys. The results are needed
  // further down, for the TLS files and for comparing prefixes with the cluster's.
  const StoreSettings check = check_store_settings(config);
  StoreSettings state = state_store_settings(config);
  validate_store_tls(check, "check_store");
  validate_store_tls(state, "state_store");
  validate_cluster(config, check, state);

  const Json& alerting = section_of(config, "alerting");
  for (const char* key : {"host", "ssl_cert", "ssl_key"}) require_text(alerting, "alerting", key);
  validate_outbox_keys(alerting);
  validate_metrics(config);
  validate_influxdb(config);
  validate_tuning(config);
}

// Renames the section's keys to the client's own: host becomes hostname and write_uri becomes uri.
// Meant for a configuration that has the four required keys, since at() throws without them.
Json metrics_client_options(const Json& daemon_config) {
  const Json& metrics = daemon_config.at("metrics");
  Json o = Json::object();
  o["hostname"] = metrics.at("host");
  o["port"] = metrics.at("port");
  o["dbname"] = metrics.at("dbname");
  o["uri"] = metrics.at("write_uri");
  // The transport and the credentials are opt-in: without them writes go
  // out over plain HTTP with no Authorization header.
  for (const char* key : METRICS_CLIENT_KEYS) {
    if (auto v = metrics.find(key); v != metrics.end()) o[key] = *v;
  }
  return o;
}

// Anything but a plain true counts as off, including a missing section, so it can be asked of any
// configuration.
bool self_metrics_on(const Json& config) {
  auto m = config.find("metrics");
  if (m == config.end() || !m->is_object()) return false;
  auto s = m->find("self");
  return s != m->end() && s->is_boolean() && s->get<bool>();
}

// Never throws for a missing key or a wrong type: each such key leaves the default of ScaleTuning
// in place.
ScaleTuning scale_tuning(const Json& config) {
  ScaleTuning s;
  auto t = config.find("tuning");
  if (t == config.end() || !t->is_object()) return s;
  if (auto v = t->find("sweep_interval"); v != t->end() && v->is_number())
    s.sweep_interval = v->get<double>();
  if (auto v = t->find("skip_waiting_rules"); v != t->end() && v->is_boolean())
    s.skip_waiting_rules = v->get<bool>();
  if (auto v = t->find("alert_queue_max"); v != t->end() && v->is_number_unsigned())
    s.alert_queue_max = static_cast<std::size_t>(v->get<std::uint64_t>());
  // Clamped to the range validation demands, so an unchecked 0 becomes 1 and the sender's batch is
  // never empty.
  if (auto v = t->find("alert_batch"); v != t->end() && v->is_number_unsigned())
    s.alert_batch = std::clamp<std::size_t>(v->get<std::uint64_t>(), 1, QUENVAR_WRITE_BATCH);
  return s;
}

double stop_drain_secs(const Json& config) {
  auto t = config.find("tuning");
  if (t == config.end() || !t->is_object()) return STOP_DRAIN_SECS_DEFAULT;
  auto v = t->find("stop_drain_secs");
  if (v == t->end() || !v->is_number()) return STOP_DRAIN_SECS_DEFAULT;
  // An unchecked -5 becomes 0, and 9000 becomes 3600.
  return std::clamp(v->get<double>(), 0.0, 3600.0);
}

std::chrono::milliseconds tuning_time_limit(const Json& config, const char* key,
                                            std::chrono::milliseconds fallback) {
  auto t = config.find("tuning");
  if (t == config.end() || !t->is_object()) return fallback;
  auto v = t->find(key);
  if (v == t->end() || !v->is_number()) return fallback;
  double secs = v->get<double>();
  // An out-of-range limit gives the fallback rather than the nearest bound, unlike
  // stop_drain_secs().
  if (!(secs > 0 && secs <= 3600)) return fallback;
  // Rounded up, so a tiny limit does not become 0: 0.0004 seconds gives 1 ms, and 0.25 gives 250
  // ms.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(secs * 1000)));
}

StoreSettings check_store_settings(const Json& config) {
  return store_settings(config, "check_store", true);
}

StoreSettings state_store_settings(const Json& config) {
  return store_settings(config, "state_store", false);
}

// tuning.worker_threads wins over the context's work_threads when it is an integer; otherwise the
// latter stands. Zero and negative counts are passed on, so the caller must deal with them.
int worker_count(const RunContext& config) {
  long long n = config.work_threads;
  const Json& dc = config.daemon_config;
  if (dc.is_object()) {
    if (auto t = dc.find("tuning"); t != dc.end() && t->is_object()) {
      if (auto w = t->find("worker_threads"); w != t->end() && w->is_number_integer()) {
        // Tested while still unsigned: a value beyond the signed range would turn negative in the
        // conversion and slip under the upper bound.
        bool huge = w->is_number_unsigned() && w->get<std::uint64_t>() > WORKER_THREADS_MAX;
        n = huge ? WORKER_THREADS_MAX : w->get<long long>();
        if (n > WORKER_THREADS_MAX) n = WORKER_THREADS_MAX;
      }
    }
  }
  // The lower bound keeps the cast to int in range: -5000000000 comes back as -1000000.
  return static_cast<int>(n < -1000000 ? -1000000 : n);
}

}  // namespace talmer
