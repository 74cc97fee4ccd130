/*
 * Runs a small HTTP server on a loopback port for tests: it records each complete request and
 * answers with whatever response was last configured. One background thread accepts connections
 * and handles them one after another, one request per connection. The test's thread sets responses
 * and reads records through members guarded by a single mutex, and a condition variable signals
 * both a recorded request and a finished answer. A pipe wakes the thread for shutdown, and
 * connections put on hold stay open until the server is destroyed.
 */
#include "support/http_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace talmer {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// How long one connection may take to deliver its request.
constexpr auto READ_LIMIT = std::chrono::seconds(5);
/// How long one send may wait for a client that stopped reading.
constexpr timeval SEND_LIMIT = {5, 0};

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Blank input gives an empty string; " 12 " gives b = 1 and e = 2, so "12".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

/// Reads more bytes into `buf`, waiting at most until `deadline`; false on
/// end of stream, error or time-out.
bool read_more(int fd, std::string& buf, SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  // A negative time-out would make poll wait forever, so an expired deadline has to return here.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

/// Sends what it can of `s`; returns how many bytes went out.
std::size_t send_all(int fd, std::string_view s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  return off;
}

/// Sends `total` filler bytes as chunks of `piece` bytes, then the last chunk;
/// returns how many body bytes went out before the connection broke.
std::size_t send_chunked(int fd, std::size_t total, std::size_t piece) {
  std::size_t sent = 0;
  std::string chunk;
  while (sent < total) {
    // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
    const std::size_t len = std::min(piece, total - sent);
    char size_line[32];
    // Chunk sizes are written in hexadecimal, so 4096 becomes "1000" and, with its line end, n is
    // 6.
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
    chunk.assign(size_line, static_cast<std::size_t>(n));
    chunk.append(len, 'x');
    chunk += "\r\n";
    const std::size_t out = send_all(fd, chunk);
    const std::size_t head = static_cast<std::size_t>(n);
    // Counts body bytes only. With a 6-byte size line and 1006 bytes out, 1000 are added; the min
    // leaves out the chunk's closing line end.
    sent += std::min(len, out > head ? out - head : 0);
    if (out != chunk.size()) return sent;
  }
  // Reached only when every chunk went out whole, so a broken transfer is never marked as
  // complete.
  send_all(fd, "0\r\n\r\n");
  return sent;
}

}  // namespace

// Names match in any case and the first match wins. An absent header and an empty one both give
// "", which has_header tells apart.
std::string FakeHttpServer::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool FakeHttpServer::Request::has_header(const std::string& name) const {
  for (const auto& kv : headers)
    if (iequals(kv.first, name)) return true;
  return false;
}

FakeHttpServer::FakeHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below finds out which.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The destructor does not run when a constructor throws, so the socket must be closed by hand on
  // this path.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe2 failed");
  }
  // Started last, because serve() uses the socket and the pipe at once. Clients may connect even
  // before it runs, as the socket is already listening.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before any descriptor is closed, since it may still be using them. After
// the join held_ needs no lock.
FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  char b = 'x';
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FakeHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::set_response(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  streamed_ = false;
}

void FakeHttpServer::set_streamed_response(int status, std::size_t body_bytes,
                                           std::size_t piece_bytes) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_.clear();
  streamed_ = true;
  streamed_bytes_ = body_bytes;
  // With a piece of 0 send_chunked would make no progress and never finish its loop.
  piece_bytes_ = std::max<std::size_t>(piece_bytes, 1);
}

// Counts answers since construction, which clear_requests does not reset; held requests never
// count. False means the limit passed first.
bool FakeHttpServer::wait_for_answers(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return answers_ >= n; });
}

// These are bytes the kernel accepted, not bytes the client has read. The value is updated
// together with the answer count, so wait for the answer first.
std::size_t FakeHttpServer::last_body_bytes_sent() const {
  std::lock_guard lock(mu_);
  return last_body_bytes_sent_;
}

// Affects requests recorded from now on; connections already held stay unanswered when this is
// turned off.
void FakeHttpServer::set_hold(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Compares with the requests currently stored, so clear_requests starts the count again. It can
// return before the answer has been sent.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    // Checked before the listening socket, so shutdown does not take on another waiting
    // connection.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
  }
}

// Takes over fd and either closes it or moves it to held_. One deadline covers head and body
// together.
void FakeHttpServer::handle(int fd) {
  const auto deadline = SteadyClock::now() + READ_LIMIT;
  std::string buf;
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buf, deadline)) {
      ::close(fd);
      return;
    }
  }
  Request req;
  std::size_t line_end = buf.find("\r\n");
  {
    std::string first = buf.substr(0, line_end);
    auto s1 = first.find(' ');
    // For "GET /query HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    auto s2 = first.find(' ', s1 + 1);
    req.method = first.substr(0, s1);
    req.target = first.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
  }
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    std::size_t e = buf.find("\r\n", pos);
    std::string line = buf.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  std::size_t length = 0;
  if (req.has_header("Content-Length")) length = std::stoul(req.header("Content-Length"));
  // A client that sent this header may wait for the interim reply before sending its body, so it
  // must go out before the body is read.
  if (iequals(req.header("Expect"), "100-continue")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  std::string body = buf.substr(head_end + 4);
  // If the client stops early, the request is still recorded with the part that arrived.
  while (body.size() < length) {
    if (!read_more(fd, body, deadline)) break;
  }
  req.body = body.substr(0, length);

  int status;
  std::string answer;
  bool hold, streamed;
  std::size_t streamed_bytes, piece_bytes;
  {
    // The request is stored and the response settings are copied under one lock, then the lock is
    // released, so a slow send does not block the test and later changes do not alter this answer.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
    status = status_;
    answer = body_;
    hold = hold_;
    streamed = streamed_;
    streamed_bytes = streamed_bytes_;
    piece_bytes = piece_bytes_;
    if (hold) held_.push_back(fd);
  }
  cv_.notify_all();
  if (hold) return;

  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &SEND_LIMIT, sizeof SEND_LIMIT);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: application/json\r\nConnection: close\r\n";
  if (streamed)
    head += "Transfer-Encoding: chunked\r\n";
  else if (status != 204 && status != 304)
    head += "Content-Length: " + std::to_string(answer.size()) + "\r\n";
  head += "\r\n";
  std::size_t body_sent = 0;
  if (streamed) {
    if (send_all(fd, head) == head.size())
      body_sent = send_chunked(fd, streamed_bytes, piece_bytes);
  } else {
    // A 204 response carries no body, so a configured one is dropped.
    if (status == 204) answer.clear();
    body_sent = send_all(fd, head + answer);
    body_sent = body_sent > head.size() ? body_sent - head.size() : 0;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  {
    // Counted after the close, so a test woken by wait_for_answers finds the connection finished.
    std::lock_guard lock(mu_);
    ++answers_;
    last_body_bytes_sent_ = body_sent;
  }
  cv_.notify_all();
}

}  // namespace talmer
