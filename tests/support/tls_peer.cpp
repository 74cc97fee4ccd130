/*
 * Runs a TLS server on threads inside the test process: one thread accepts, and each connection it
 * takes on gets a handler thread, which shakes hands, reads whole packets and closes. Handlers
 * record what they see in conns_ at their own index, under mu_, and wake cv_, on which wait_for
 * sleeps. The destructor sets stopping_, then wakes and joins the acceptor before the handlers, so
 * none can be added while they are being joined.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace talmer {

struct TlsTestPeer::Ctx {
  SSL_CTX* ctx = nullptr;
  ~Ctx() { SSL_CTX_free(ctx); }
};

namespace {

std::runtime_error ssl_failure(const std::string& what) {
  char buf[256] = "no detail";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  return std::runtime_error("TlsTestPeer: " + what + ": " + buf);
}

}  // namespace

TlsTestPeer::TlsTestPeer(Options opts) : opts_(std::move(opts)), ctx_(std::make_shared<Ctx>()) {
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ctx) throw ssl_failure("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(ctx_->ctx, opts_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_->ctx, opts_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx_->ctx, opts_.ca.c_str(), nullptr) != 1) {
    throw ssl_failure("loading certificates");
  }
  SSL_CTX_set_verify(ctx_->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("TlsTestPeer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, since accepted sockets take their buffer size from the listening one.
  if (opts_.rcvbuf > 0) {
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &opts_.rcvbuf, sizeof opts_.rcvbuf);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(opts_.port));
  ::inet_pton(AF_INET, opts_.address.c_str(), &addr.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("TlsTestPeer: cannot listen on " + opts_.address + ":" +
                             std::to_string(opts_.port));
  }
  // With port 0 the kernel picks the port at bind, so the real number is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestPeer::~TlsTestPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // shutdown wakes the blocked accept and every blocked read.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    // handlers_ can no longer grow here. The lock is let go before the joins, because each handler
    // takes mu_ to finish.
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : handlers_) t.join();
  ::close(listen_fd_);
}

std::vector<TlsTestPeer::Connection> TlsTestPeer::connections() const {
  std::lock_guard lock(mu_);
  return conns_;
}

std::vector<TlsTestPeer::Packet> TlsTestPeer::packets() const {
  std::vector<Packet> all;
  for (const auto& c : connections()) all.insert(all.end(), c.packets.begin(), c.packets.end());
  return all;
}

void TlsTestPeer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Checked again under mu_: a connection accepted while the destructor was starting is closed
    // here and gets no handler.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.emplace_back();
    open_fds_.push_back(fd);
    // An index stays right when conns_ grows and moves its elements; a pointer would not.
    std::size_t index = conns_.size() - 1;
    handlers_.emplace_back([this, fd, index] { serve(fd, index); });
    cv_.notify_all();
  }
}

void TlsTestPeer::serve(int fd, std::size_t index) {
  // Session tickets and the greeting are written while a client may already
  // have gone: that ends this connection, never the test process (a test may
  // restore SIGPIPE's default to watch the client).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(ctx_->ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_accept(ssl) == 1;
  {
    std::lock_guard lock(mu_);
    conns_[index].handshake_ok = ok;
    if (ok) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      conns_[index].server_name = sni ? sni : "";
    }
    cv_.notify_all();
  }
  if (ok && !opts_.greeting.empty()) {
    SSL_write(ssl, opts_.greeting.data(), static_cast<int>(opts_.greeting.size()));
  }
  int count = 0;
  bool close_notify = false;
  bool reset = false;
  while (ok && opts_.read && !stopping_) {
    // With close_after 2 the third pass stops before reading; with 0 nothing is read after the
    // handshake. The two flags are set only on this path, so a connection that ends otherwise gets
    // a plain close.
    if (opts_.close_after >= 0 && count >= opts_.close_after) {
      reset = opts_.reset;
      close_notify = opts_.close_notify;
      break;
    }
    while (paused_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Packet p;
    std::size_t got = 0;
    // One SSL_read may return less than a packet, so reads add up to 408 bytes. If a client sends
    // 500 bytes and leaves, one packet is recorded and the other 92 bytes are dropped.
    while (got < p.size()) {
      int r = SSL_read(ssl, p.data() + got, static_cast<int>(p.size() - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got < p.size()) break;
    ++count;
    std::lock_guard lock(mu_);
    conns_[index].packets.push_back(p);
    cv_.notify_all();
  }
  if (ok && !opts_.read) {
    // Hold the connection open without reading until the peer is stopped.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_.load(); });
  }
  if (close_notify) SSL_shutdown(ssl);
  SSL_free(ssl);
  if (reset) {
    // Lingering switched on with a time of 0 makes close send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // The descriptor leaves open_fds_ and is closed under one lock, so the destructor can't shut
  // down a number that has been reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
  conns_[index].closed = true;
  cv_.notify_all();
}

}  // namespace talmer
