/*
 * Runs the main loop: each cycle lists the rules in the check store, reads them and queues the
 * enabled ones for the workers. scheduling_loop() times run_cycle() and waits out the rest of the
 * period on the stop signal. SigintStop takes a pending SIGINT with sigtimedwait() instead of a
 * handler, so SIGINT must be blocked in every thread beforehand.
 */
#include "talmerd/scheduler.h"

#include <spdlog/spdlog.h>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "errors.h"

namespace {

sigset_t sigint_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

void warn_pair(Config& config, const std::string& sentence, const std::exception& e) {
  config.logger->warn(sentence);
  config.logger->warn("The exception was related to {}", e.what());
}

}  // namespace

// Taking the signal consumes it, so interrupted_ remembers it for later calls; the zero timeout
// makes this a poll.
bool SigintStop::stop_requested() {
  if (!interrupted_) {
    sigset_t set = sigint_set();
    timespec zero{0, 0};
    interrupted_ = sigtimedwait(&set, nullptr, &zero) == SIGINT;
  }
  return interrupted_;
}

bool SigintStop::wait_for(double seconds) {
  if (interrupted_) return true;
  using namespace std::chrono;
  // A fixed deadline keeps waits restarted after EINTR from lengthening the pause.
  auto deadline = steady_clock::now() + duration_cast<nanoseconds>(duration<double>(seconds));
  sigset_t set = sigint_set();
  for (;;) {
    auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return stop_requested();
    auto ns = duration_cast<nanoseconds>(left).count();
    // 2.5 seconds left becomes 2 seconds and 500000000 nanoseconds.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT) return interrupted_ = true;
    if (sig < 0 && errno == EAGAIN) return false;
    // EINTR: another signal's handler ran; wait for the rest of the pause.
  }
}

// A rule without "enabled" is on. Otherwise only true or a number equal to 1, such as 1.0, turns
// it on; 2, "1" and null leave it off.
bool rule_enabled(const Json& rule) {
  auto it = rule.find("enabled");
  if (it == rule.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
  if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
  if (it->is_number_float()) return it->get<double>() == 1.0;
  return false;
}

// With a period of 60, 70 seconds of work leave -10, so the minimum pause is returned; lost time
// is not made up.
double pause_after(double elapsed, double period) {
  double pause = period - elapsed;
  return pause < CHECK_PAUSE_MIN ? CHECK_PAUSE_MIN : pause;
}

// A failed listing queues nothing, an unreadable rule is skipped, and a lost connection ends the
// cycle with the rules already queued kept.
std::size_t run_cycle(Config& config, Store& check_store, StopSignal& stop) {
  std::vector<std::string> names;
  try {
    names = check_store.keys("metricquery");
  } catch (const std::exception& e) {
    warn_pair(config, "An error occurred while listing the rules", e);
    return 0;
  }
  std::size_t queued = 0;
  for (const auto& name : names) {
    if (stop.stop_requested()) break;
    Json rule;
    try {
      rule = check_store.get(name);
      if (rule.is_null()) continue;  // gone since the listing
      if (!rule.is_object()) throw Error("the record is not a JSON object");
    } catch (const RedisConnectionError& e) {
      // The store is gone: the other reads would only wait out their limits.
      warn_pair(config, "An error occurred while reading rule " + name, e);
      break;
    } catch (const std::exception& e) {
      warn_pair(config, "An error occurred while reading rule " + name, e);
      continue;
    }
    if (!rule_enabled(rule)) continue;
    config.work_queue.put(std::make_shared<const WorkItem>(WorkItem{name, std::move(rule)}));
    ++queued;
  }
  return queued;
}

void scheduling_loop(Config& config, Store& check_store, StopSignal& stop, double period) {
  while (!stop.stop_requested()) {
    double start = config.clock->now();
    run_cycle(config, check_store, stop);
    // A stop during the cycle skips the overrun warning and the pause.
    if (stop.stop_requested()) break;
    double elapsed = config.clock->now() - start;
    double pause = pause_after(elapsed, period);
    if (period - elapsed < CHECK_PAUSE_MIN) {
      config.logger->warn("Main loop work took {:0.3f} seconds", elapsed);
    }
    if (stop.wait_for(pause)) break;
  }
}
