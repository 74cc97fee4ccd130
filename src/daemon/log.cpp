#include "daemon/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <cstdlib>
#include <string_view>

namespace talmer {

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
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// The message with every byte below 0x20 and 0x7f escaped: object names,
// rule names and texts from the stores or answers reach the log as they are,
// and a line end among them would forge a log line of its own.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    escape_log_text(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

}  // namespace

void escape_log_text(std::string_view text, spdlog::memory_buf_t& out) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != 0x7f) continue;
    out.append(text.data() + plain, text.data() + i);
    plain = i + 1;
    char escaped[4] = {'\\', 'x', HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0x0f]};
    std::size_t len = 4;
    if (b == '\n' || b == '\r' || b == '\t') {
      escaped[1] = b == '\n' ? 'n' : b == '\r' ? 'r' : 't';
      len = 2;
    }
    out.append(escaped, escaped + len);
  }
  out.append(text.data() + plain, text.data() + text.size());
}

void report_pair(spdlog::logger& log, spdlog::level::level_enum level, std::string_view sentence,
                 std::string_view cause) {
  log.log(level, "{}", sentence);
  log.log(level, "The exception was related to {}", cause);
}

bool debug_requested_by_env() {
  const char* v = std::getenv("DEBUG");
  return v != nullptr && *v != '\0';
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool debug) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(
      "%Y-%m-%d %H:%M:%S,%e [%*] %n - %~");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("talmerd", std::move(sink));
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

std::shared_ptr<spdlog::logger> make_process_logger(bool debug) {
  return make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>(), debug);
}

}  // namespace talmer
