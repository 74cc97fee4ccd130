/*
 * Finds free ports, and starts, awaits and stops child processes. A port is found by binding a
 * socket and closing it again, so nothing reserves it until the child binds it. The caller of
 * spawn_server() owns the child and must have it reaped by wait_for_exit() or stop_server(), which
 * poll so that each wait is bounded.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace talmer {

namespace {

// Binds `port` (0: any free one) on `host` and gives the port bound, or 0
// when it is taken.
int bind_port(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // A taken port is an expected answer when a certain one was asked for; with port 0 it means
    // that none could be had.
    if (port != 0) return 0;
    throw std::runtime_error("cannot bind a free port on " + host);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int free_port(const std::string& host) {
  return bind_port(host, 0);
}

int free_port_pair(const std::string& host, int offset) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = free_port(host);
    // With an offset of 10000, port 60000 is rejected because 70000 is out of range, while 40000
    // is returned if 50000 can be bound too.
    if (port + offset <= 65535 && bind_port(host, port + offset) != 0) return port;
  }
  throw std::runtime_error("no free port pair " + std::to_string(offset) + " apart on " + host);
}

pid_t spawn_server(const std::vector<std::string>& argv, const std::string& log) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork() failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl() took effect, no death signal would come; a changed parent
    // id reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);  // the test process ignores it; a server starts as usual
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A failed exec is not seen here: it shows later, as exit status 127.
  return pid;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status_out) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for; it counts as ended, with status 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status_out) *status_out = status;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop_server(pid_t pid, std::chrono::milliseconds grace) {
  // kill() with 0 or a negative id would signal a whole group of processes.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_for_exit(pid, grace)) return;
  ::kill(pid, SIGKILL);
  wait_for_exit(pid, std::chrono::seconds(10));
}

}  // namespace talmer
