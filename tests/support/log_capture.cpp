/*
 * Keeps formatted log lines in memory: the logger writes into a Sink, whose text the other methods
 * copy or clear under the sink's mutex.
 */
#include "support/log_capture.h"

#include <sstream>

namespace talmer {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::string text;
  void clear() {
    std::lock_guard lock(mutex_);
    text.clear();
  }
  std::string snapshot() {
    std::lock_guard lock(mutex_);
    return text;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    text.append(buf.data(), buf.size());
  }
  void flush_() override {}
};

LogCapture::LogCapture(bool debug)
    : sink_(std::make_shared<Sink>()), logger_(make_logger(sink_, debug)) {}

std::string LogCapture::text() const {
  return sink_->snapshot();
}

int LogCapture::count(const std::string& fragment) const {
  std::istringstream in(text());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    // A line holding the fragment twice counts once.
    if (line.find(fragment) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace talmer
