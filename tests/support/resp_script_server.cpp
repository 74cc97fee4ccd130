/*
 * Plays a Redis peer whose answers come from a script, on a thread of its own. The socket listens
 * before the thread starts, so a client can connect as soon as the constructor returns. One
 * connection is served until it closes, the script hangs up or stop_ is set; further clients wait
 * in the listen queue. Bytes collect in a buffer, from which whole commands are taken, recorded
 * under the mutex and handed to the script.
 */
#include "support/resp_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace talmer {

namespace {

// One complete command from the front of `buf`, consumed; nullopt when the
// buffer does not hold a whole one yet.
std::optional<std::vector<std::string>> take_command(std::string& buf) {
  // For "*1\r\n$4\r\nPING\r\n" the count is 1 and pos becomes 4; the length line ends at 6, the 4
  // bytes from 8 are the argument, and pos ends at 14.
  if (buf.empty() || buf[0] != '*') return std::nullopt;
  std::size_t pos = buf.find("\r\n");
  if (pos == std::string::npos) return std::nullopt;
  long count = std::stol(buf.substr(1, pos - 1));
  pos += 2;
  std::vector<std::string> argv;
  for (long i = 0; i < count; ++i) {
    if (pos >= buf.size() || buf[pos] != '$') return std::nullopt;
    std::size_t eol = buf.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    std::size_t len = std::stoul(buf.substr(pos + 1, eol - pos - 1));
    if (buf.size() < eol + 2 + len + 2) return std::nullopt;
    argv.push_back(buf.substr(eol + 2, len));
    pos = eol + 2 + len + 2;
  }
  // Only a whole command is removed. A partial one stays and is parsed again from its start once
  // more bytes arrive; a following command keeps its place.
  buf.erase(0, pos);
  return argv;
}

// Polls in steps of 50 ms so that a set stop flag is noticed even when no data comes.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

std::string resp_error(const std::string& text) {
  return "-" + text + "\r\n";
}
std::string resp_status(const std::string& text) {
  return "+" + text + "\r\n";
}
std::string resp_bulk(const std::string& bytes) {
  // Appended step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on the
  // chained form.
  std::string out = "$";
  out += std::to_string(bytes.size());
  out += "\r\n";
  out += bytes;
  out += "\r\n";
  return out;
}

const std::string& resp_hang_up() {
  // The length is explicit because the text begins with a NUL byte, where a plain C string would
  // end.
  static const std::string hang_up("\0hang up", 8);
  return hang_up;
}

RespScriptServer::RespScriptServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so bind() picks a free one and getsockname() reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

RespScriptServer::~RespScriptServer() {
  stop_ = true;
  // Joined before the close, so the thread does not poll a descriptor that is closed or reused.
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::vector<std::string>> RespScriptServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void RespScriptServer::run() {
  while (wait_readable(listen_fd_, stop_)) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
    ::close(fd);
  }
}

void RespScriptServer::serve(int fd) {
  std::string buf;
  char chunk[4096];
  while (wait_readable(fd, stop_)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    while (auto argv = take_command(buf)) {
      {
        // The lock is released before the script runs, so a script may itself call received().
        std::lock_guard lock(mu_);
        received_.push_back(*argv);
      }
      std::string answer = script_(*argv);
      if (answer == resp_hang_up()) return;
      if (!answer.empty() && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
}

}  // namespace talmer
