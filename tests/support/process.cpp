/*
 * Starts a program with fork and execv, sends its output to two files in a temporary folder and
 * reads them back on request. wait polls waitpid and stores the status it reaps; running and the
 * destructor build on it. run_program joins the steps: start, wait, collect both outputs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talmer {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look catches text written during the final sleep, and makes a limit of zero still check
  // once.
  return slurp(path).find(text) != std::string::npos;
}

}  // namespace

ChildProcess::ChildProcess(Options opts) {
  char tmpl[] = "/tmp/talmerd-proc-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  std::vector<char*> argv;
  // These pointers refer to the strings in opts, which must stay unchanged until execv; execv
  // needs the closing null pointer.
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A child that reads standard input gets end of file at once instead of waiting on the
    // terminal.
    int fi = open("/dev/null", O_RDONLY);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    // The child starts with no signal blocked, whatever the test thread has.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // Unsetting comes first, so a name in both lists ends up set.
    for (auto& name : opts.unset_env) unsetenv(name.c_str());
    for (auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    // _exit skips the exit handlers and buffers inherited from the test. Status 126 marks a failed
    // chdir, 127 a failed execv.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ChildProcess::signal(int sig) const {
  kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A child can be reaped only once, so later calls return the stored status.
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so a limit of 0 still polls once, as running needs.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ChildProcess::running() {
  return !status_ && !wait(std::chrono::milliseconds(0));
}

std::string ChildProcess::out() const {
  return slurp(dir_ + "/stdout");
}
std::string ChildProcess::err() const {
  return slurp(dir_ + "/stderr");
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_for_text(dir_ + "/stderr", text, limit);
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) const {
  return wait_for_text(dir_ + "/stdout", text, limit);
}

RunResult run_program(ChildProcess::Options opts, std::chrono::milliseconds limit) {
  ChildProcess p(std::move(opts));
  auto status = p.wait(limit);
  if (!status) throw std::runtime_error("program did not end in time: " + p.err());
  return {*status, p.out(), p.err()};
}

}  // namespace talmer
