// A child process for tests: started with arguments, extra environment and a
// working directory, its standard output and error captured in files, ended
// by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talmer {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  ///< added to (or replacing) the test's environment
    std::vector<std::string> unset_env;
    std::string cwd;
  };

  explicit ChildProcess(Options opts);
  ~ChildProcess();  ///< SIGKILL and reap when still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// The exit status (or 128 + signal), or nullopt when `limit` ran out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();

  std::string out() const;
  std::string err() const;
  /// Waits until standard error contains `text`; false when `limit` ran out.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit) const;
  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

/// Runs a program to its end (bounded) and gives (status, stdout, stderr).
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run_program(ChildProcess::Options opts,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace talmer
