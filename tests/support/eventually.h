// Waiting for a condition that another thread makes true, bounded.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace talmer {

/// Polls `cond` every 5 ms until it holds (true) or `limit` has passed
/// (false).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace talmer
