// How a long-running loop learns that the process was asked to stop: the
// scheduling loop and the membership's join wait on it, and tests hand them
// one that stops when the test wants.
#pragma once

namespace talmer {

/// How the main thread learns of an interrupt.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  /// True once an interrupt has come; does not wait.
  virtual bool stop_requested() = 0;
  /// Pauses up to `seconds`; true when an interrupt cut the pause short.
  virtual bool wait_for(double seconds) = 0;
};

/// SIGINT, taken with sigtimedwait: the signal must be blocked in every thread
/// of the process (the daemon blocks it before it starts any thread).
class SigintStop final : public StopSignal {
 public:
  bool stop_requested() override;
  bool wait_for(double seconds) override;

 private:
  bool interrupted_ = false;
};

}  // namespace talmer
