// A logger in the process log's format that writes into memory, for tests
// that check log lines.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"

namespace talmer {

class LogCapture {
 public:
  explicit LogCapture(bool debug = true);
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }
  /// Everything logged so far.
  std::string text() const;
  /// How many lines contain `fragment`.
  int count(const std::string& fragment) const;
  bool has(const std::string& fragment) const { return count(fragment) > 0; }
  /// Forgets everything logged so far.
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace talmer
