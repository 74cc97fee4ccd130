/*
 * Builds the daemon's logger: a formatter with its own level names is put on a sink, and the sink
 * into a logger named "talmerd". make_process_logger() passes a stderr sink to make_logger(),
 * which takes any sink, and the caller decides on debug output, for instance by
 * debug_requested_by_env().
 */
#include "talmerd/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <cstdlib>
#include <string_view>

namespace {

// Level names as operators know them: DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRITICAL";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The formatter copies its flags through this when it is itself cloned; the flag holds no state,
  // so a new one serves.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

}  // namespace

// Any non-empty value counts, so DEBUG=0 turns debugging on too.
bool debug_requested_by_env() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && *v != '\0';
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool debug) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag is registered before set_pattern(), which compiles the pattern and must already know
  // "*".
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n - %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("talmerd", std::move(sink));
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  // Every message that passes the level is flushed at once.
  logger->flush_on(spdlog::level::debug);
  return logger;
}

std::shared_ptr<spdlog::logger> make_process_logger(bool debug) {
  return make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), debug);
}
