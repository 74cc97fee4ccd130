// Rate limit for warnings that would otherwise repeat every cycle: one per key
// in a given time, shared by every thread of the process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talmer {

/// Whether a warning about `key` is due: true at the first ask, then again
/// only once `interval` seconds have passed since the last true answer. Keys
/// whose warning is older than the interval are forgotten, so the map holds
/// only what warned recently. Safe from any thread.
class WarningGate {
 public:
  explicit WarningGate(double interval) : interval_(interval) {}

  bool due(std::string_view key, double now) {
    std::lock_guard lock(mu_);
    if (now - last_prune_ >= interval_) {
      std::erase_if(last_, [&](const auto& e) { return now - e.second >= interval_; });
      last_prune_ = now;
    }
    auto [it, fresh] = last_.try_emplace(std::string(key), now);
    if (fresh) return true;
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }

 private:
  const double interval_;
  std::mutex mu_;
  std::unordered_map<std::string, double> last_;
  double last_prune_ = 0;
};

}  // namespace talmer
