#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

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

// Lines gathered and written to a file descriptor in few system calls: a
// busy daemon logs a line per alert, and one write per line cost more than
// the alert's own sending. A line at WARNING or above, a full batch and the
// sink's end write what is gathered at once (the process log flushes on
// every WARNING line); anything else is written within `delay` by a thread of
// the sink, which sleeps while nothing waits.
class BatchedFdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BatchedFdSink(int fd, std::chrono::milliseconds delay)
      : fd_(fd), delay_(delay), flusher_([this](std::stop_token stop) { flush_loop(stop); }) {}

  ~BatchedFdSink() override {
    {
      std::lock_guard wake(wake_mu_);
      flusher_.request_stop();
    }
    wake_.notify_all();
    flusher_.join();
    std::lock_guard lock(mutex_);
    write_out();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const bool was_empty = lines_.size() == 0;
    formatter_->format(msg, lines_);
    if (lines_.size() >= LOG_BATCH_BYTES) {
      write_out();
    } else if (was_empty) {
      {
        std::lock_guard wake(wake_mu_);
        waiting_ = true;
      }
      wake_.notify_one();
    }
  }
  void flush_() override { write_out(); }

 private:
  static constexpr std::size_t LOG_BATCH_BYTES = 64 * 1024;

  void flush_loop(const std::stop_token& stop) {
    std::unique_lock wake(wake_mu_);
    while (!stop.stop_requested()) {
      wake_.wait(wake, [&] { return waiting_ || stop.stop_requested(); });
      // Lines that come meanwhile join the batch.
      wake_.wait_for(wake, delay_, [&] { return stop.stop_requested(); });
      waiting_ = false;
      wake.unlock();
      flush();
      wake.lock();
    }
  }

  // Under mutex_. A failed write drops the batch, as an unbuffered stream's
  // failed write drops its line.
  void write_out() {
    const char* at = lines_.data();
    std::size_t left = lines_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    lines_.clear();
  }

  const int fd_;
  const std::chrono::milliseconds delay_;
  spdlog::memory_buf_t lines_;
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool waiting_ = false;  ///< lines wait for the flusher
  std::jthread flusher_;  ///< last: starts once the rest is built
};

}  // namespace

spdlog::sink_ptr make_batched_sink(int fd, std::chrono::milliseconds delay) {
  return std::make_shared<BatchedFdSink>(fd, delay);
}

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
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::shared_ptr<spdlog::logger> make_process_logger(bool debug) {
  return make_logger(make_batched_sink(STDERR_FILENO, LOG_BATCH_DELAY), debug);
}

}  // namespace talmer
