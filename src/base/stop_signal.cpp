/*
 * Takes a pending SIGINT with sigtimedwait, either by a poll or during a timed pause, and records
 * it in interrupted_. The flag is never cleared, so after one interrupt both methods answer true
 * without waiting.
 */
#include "base/stop_signal.h"

#include <cerrno>
#include <chrono>
#include <csignal>

namespace talmer {

namespace {

sigset_t sigint_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

bool SigintStop::stop_requested() {
  if (!interrupted_) {
    sigset_t set = sigint_set();
    timespec zero{0, 0};
    // Taking the signal removes it from the pending set, so only the flag can tell later calls
    // about it.
    interrupted_ = sigtimedwait(&set, nullptr, &zero) == SIGINT;
  }
  return interrupted_;
}

bool SigintStop::wait_for(double seconds) {
  if (interrupted_) return true;
  using namespace std::chrono;
  // A fixed deadline keeps the whole pause at `seconds` however often other signals restart the
  // loop.
  auto deadline = steady_clock::now() + duration_cast<nanoseconds>(duration<double>(seconds));
  sigset_t set = sigint_set();
  for (;;) {
    auto left = deadline - steady_clock::now();
    if (left <= nanoseconds::zero()) return stop_requested();
    auto ns = duration_cast<nanoseconds>(left).count();
    // With 2.5 seconds left this gives 2 and 500000000; the nanosecond part must stay below one
    // second.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT) return interrupted_ = true;
    if (sig < 0 && errno == EAGAIN) return false;
    // EINTR: another signal's handler ran; wait for the rest of the pause.
  }
}

}  // namespace talmer
