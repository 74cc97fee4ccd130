// The daemon's settings: the command line, the JSON configuration file and
// the environment overrides, read once at start-up and checked before any
// thread starts. Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "cluster/cluster_settings.h"
#include "daemon/scale_tuning.h"
#include "store/store_settings.h"

namespace talmer {

class RunContext;

inline constexpr const char* CONFIG_FILE_DEFAULT = "talmerd.conf";
inline constexpr int WORKER_THREADS_MAX = 50;

/// What the command line asks for.
struct CommandLine {
  enum class Action { run, help, usage_error };
  Action action = Action::run;
  std::string config_path = CONFIG_FILE_DEFAULT;
  std::string error;  ///< for usage_error: the error line without the program name
};

CommandLine parse_command_line(int argc, char* const argv[]);
std::string usage_line();
std::string help_text();

/// Reads and parses the configuration file. Throws ConfigError.
Json load_config_file(const std::string& path);

/// Reads one environment variable; nullptr when absent.
using EnvLookup = std::function<const char*(const char*)>;

/// Applies the sixteen environment overrides in their fixed order, then
/// QUENVAR_CLUSTER_NAME (cluster.name). A variable counts only when set to a
/// non-empty value; its section must exist.
/// Throws ConfigError.
void apply_env_overrides(Json& config, const EnvLookup& getenv);

/// Checks every section and key the threads read, so that a daemon that
/// starts can run. Throws ConfigError naming the section and key.
void validate_config(const Json& config);

/// A decimal integer, optionally signed, surrounding blanks ignored.
/// Throws ConfigError (with `what` in its message) otherwise.
long long parse_decimal_integer(const std::string& text, const std::string& what);

/// A time limit from the tuning section, in seconds (more than 0, at most
/// 3600); `fallback` when the key is absent or out of range.
std::chrono::milliseconds tuning_time_limit(const Json& config, const char* key,
                                            std::chrono::milliseconds fallback);

/// tuning.stop_drain_secs (checked by validate_config), or its default.
double stop_drain_secs(const Json& config);

/// Keys of the metrics section handed to the write client under their own
/// names, besides host, port, dbname and write_uri.
inline constexpr const char* METRICS_CLIENT_KEYS[] = {"scheme",     "auth",          "username",
                                                      "password",   "password_file", "token",
                                                      "token_file", "ca_file",       "keep_alive"};

/// The write client's options from the metrics section: hostname, port,
/// dbname and uri from host, port, dbname and write_uri, and the
/// METRICS_CLIENT_KEYS that are present.
Json metrics_client_options(const Json& daemon_config);

/// Whether metrics.self asks for the daemon's own figures.
bool self_metrics_on(const Json& config);

/// The opt-in behaviours for large fleets from the tuning section (checked by
/// validate_config); the defaults for absent keys.
ScaleTuning scale_tuning(const Json& config);

/// Store settings from the check_store (JSON records) or state_store section,
/// with the time limit from tuning.redis_timeout when present.
StoreSettings check_store_settings(const Json& config);
StoreSettings state_store_settings(const Json& config);

/// The cluster section's settings (checked by validate_config), the name
/// defaulting to `default_name`; nullopt without the section.
std::optional<ClusterSettings> cluster_settings(const Json& config,
                                                const std::string& default_name);

/// The number of worker threads: tuning.worker_threads capped at 50, else
/// the run context's default. No lower bound.
int worker_count(const RunContext& config);

}  // namespace talmer
