// Property of the configuration reader and its checks: the file text and the
// environment values in; either settings or a start-up error out.
//
// Input: the file text, then, after NUL bytes, the values of the sixteen
// override variables in their order (a variable with no part is unset).
//
// Property: load_config_file, apply_env_overrides and validate_config throw
// nothing but ConfigError. A configuration they accept gives store settings
// without an error, a worker count of at most 50 and time limits of more than
// 0 and at most 3600 s. The helpers throw nothing but ConfigError on any
// object the reader gives.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "daemon/run_context.h"
#include "daemon/settings.h"
#include "fuzz_input.h"

namespace talmer::fuzzcheck {

inline constexpr const char* OVERRIDE_VARIABLES[] = {
    "QUENVAR_LOG_LEVEL",         "QUENVAR_ALERTING_HOST",
    "QUENVAR_ALERTING_SSL_CERT", "QUENVAR_ALERTING_SSL_KEY",
    "QUENVAR_CHECK_STORE_HOST",  "QUENVAR_CHECK_STORE_PREFIX",
    "QUENVAR_STATE_STORE_HOST",  "QUENVAR_STATE_STORE_PREFIX",
    "QUENVAR_METRICS_HOST",      "QUENVAR_METRICS_PORT",
    "QUENVAR_METRICS_DBNAME",    "QUENVAR_METRICS_URI",
    "QUENVAR_SVC_INFLUX_HOST",   "QUENVAR_SVC_INFLUX_PORT",
    "QUENVAR_SVC_INFLUX_DBNAME", "QUENVAR_SVC_INFLUX_WORK_THREADS"};

/// A file in memory with a path that names it, so that the reader reads the
/// text from a path as it does at start-up.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view text) : fd_(memfd_create("talmerd-fuzz.conf", 0)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ok_ = fd_ >= 0 && done == text.size();
  }
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  bool ok() const { return ok_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
  bool ok_ = false;
};

/// Runs `step`; a ConfigError ends the run as a start-up error (true), any
/// other exception is a violation written to `violation`.
template <class F>
bool fails_with_config_error(const char* what, F&& step, std::string& violation) {
  try {
    step();
    return false;
  } catch (const ConfigError&) {
    return true;
  } catch (const std::exception& e) {
    violation = std::string(what) + " threw something other than ConfigError: " + e.what();
  } catch (...) {
    violation = std::string(what) + " threw something that is no exception";
  }
  return true;
}

/// The helpers that derive settings, on any object: only ConfigError.
inline std::string check_settings_helpers(const Json& config, bool validated) {
  std::string violation;
  auto limit_ok = [](std::chrono::milliseconds ms) {
    return ms.count() > 0 && ms <= std::chrono::seconds(3600);
  };
  bool failed = fails_with_config_error(
      "the derived settings",
      [&] {
        for (const char* key : {"redis_timeout", "alert_timeout"}) {
          auto ms = tuning_time_limit(config, key, std::chrono::milliseconds(5000));
          if (!limit_ok(ms)) {
            violation = std::string("tuning time limit ") + key + " of " +
                        std::to_string(ms.count()) + " ms";
          }
        }
        RunContext::Options o;
        o.daemon_config = config;
        RunContext run_context(o);
        int workers = worker_count(run_context);
        if (workers > WORKER_THREADS_MAX) {
          violation = "a worker count of " + std::to_string(workers);
        }
        for (const StoreSettings& s :
             {check_store_settings(config), state_store_settings(config)}) {
          if (!limit_ok(s.timeout)) violation = "a store time limit out of range";
        }
      },
      violation);
  if (!violation.empty()) return violation;
  if (failed && validated) return "an accepted configuration gives no store settings";
  return {};
}

inline std::string check_settings(std::string_view input) {
  std::vector<std::string_view> parts = split_at_nul(input);
  std::vector<std::optional<std::string>> env(std::size(OVERRIDE_VARIABLES));
  for (std::size_t i = 0; i + 1 < parts.size() && i < env.size(); ++i) {
    env[i] = std::string(parts[i + 1]);
  }
  auto lookup = [&env](const char* name) -> const char* {
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (std::string_view(name) == OVERRIDE_VARIABLES[i]) {
        return env[i] ? env[i]->c_str() : nullptr;
      }
    }
    return nullptr;
  };

  MemoryFile file(parts[0]);
  if (!file.ok()) return {};  // no memory file here: nothing to check
  std::string violation;
  Json config;
  if (fails_with_config_error(
          "load_config_file", [&] { config = load_config_file(file.path()); }, violation)) {
    return violation;
  }
  if (std::string v = check_settings_helpers(config, false); !v.empty()) return v;
  if (fails_with_config_error(
          "apply_env_overrides", [&] { apply_env_overrides(config, lookup); }, violation)) {
    return violation;
  }
  if (fails_with_config_error(
          "validate_config", [&] { validate_config(config); }, violation)) {
    return violation.empty() ? check_settings_helpers(config, false) : violation;
  }
  return check_settings_helpers(config, true);
}

}  // namespace talmer::fuzzcheck
