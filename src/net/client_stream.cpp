/*
 * Opens a TCP connection, with TLS when a context is given, and moves bytes over a non-blocking
 * socket. The constructor resolves, connects and then does the handshake, so a stream that exists
 * is ready for use. Handshake, write and read share one pattern: try the call first, and when it
 * cannot go on, poll in wait() for the direction it needs and try again until the deadline.
 * OpenSSL's error queue belongs to the thread, not to a connection, so it is emptied before the
 * TLS calls whose outcome is judged by it.
 */
#include "net/client_stream.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;

/// How often a wait looks at the abort check.
constexpr std::chrono::milliseconds ABORT_CHECK_EVERY{100};

/// `what` followed by OpenSSL's queued errors, which are consumed.
std::string with_tls_errors(std::string what) {
  // Two queued errors give "what: first; second"; an empty queue leaves `what` unchanged.
  const char* sep = ": ";
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    what += sep;
    what += buf;
    sep = "; ";
  }
  return what;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

/// Whether the process ignores SIGPIPE (the daemon, the tests).
bool sigpipe_ignored() {
  // With a null new action sigaction only reports the current one and changes nothing.
  struct sigaction now {};
  return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

/// Keeps SIGPIPE from ending the process while this thread writes to a TLS
/// socket the peer may have closed: blocks it for the scope and discards one
/// raised meanwhile. Nothing to do unless `needed`: without TLS (plain writes
/// use MSG_NOSIGNAL), or in a process that ignores SIGPIPE.
class SigpipeBlock {
 public:
  explicit SigpipeBlock(bool needed) : active_(needed) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    // A SIGPIPE already pending here was not raised by this scope, so the destructor must leave it
    // for its receiver.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    // The signal is taken off before the old mask returns; in the other order it would be
    // delivered at once and could end the process. The zero timeout keeps sigtimedwait from
    // waiting.
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  const bool active_;
  // pipe_ and old_ are filled in only when active_ is true, which is why the destructor tests that
  // first.
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

std::string endpoint(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

// ------------------------------------------------------------ TlsClientContext

TlsClientContext::TlsClientContext(const TlsClientOptions& opts) : opts_(opts) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw TlsError(with_tls_errors("cannot create the TLS client context"));
  // The destructor does not run for an object whose constructor throws, so the handler below has
  // to free the context.
  try {
    // No option supplies a pass phrase: an encrypted key fails to load
    // instead of prompting on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx_, [](char*, int, int, void*) { return 0; });
    // A key_file counts only together with a cert_file. Without a key_file the key is read from
    // the certificate's own file.
    if (opts_.cert_file) {
      const std::string& cert = *opts_.cert_file;
      const std::string& key = opts_.key_file ? *opts_.key_file : cert;
      if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1)
        throw TlsError(with_tls_errors("cannot load the client certificate chain from " + cert));
      if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw TlsError(with_tls_errors("cannot load the private key from " + key));
      if (SSL_CTX_check_private_key(ctx_) != 1)
        throw TlsError(with_tls_errors("the private key in " + key +
                                       " does not match the certificate in " + cert));
    }
    // A given CA file takes the place of the default trust store; the two are not combined.
    if (opts_.ca_file) {
      if (SSL_CTX_load_verify_locations(ctx_, opts_.ca_file->c_str(), nullptr) != 1)
        throw TlsError(with_tls_errors("cannot load CA certificates from " + *opts_.ca_file));
    } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      throw TlsError(with_tls_errors("cannot load the default trust store"));
    }
    // Without SSL_VERIFY_PEER a client handshake would go on even with an untrusted chain. The
    // null callback leaves OpenSSL's verdict as it is.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

TlsClientContext::~TlsClientContext() {
  SSL_CTX_free(ctx_);
}

// ---------------------------------------------------------------- ClientStream

ClientStream::ClientStream(Options opts)
    : opts_(std::move(opts)), block_sigpipe_(opts_.tls && !sigpipe_ignored()) {
  // No destructor runs if this throws. ssl_ starts as null and fd_ as -1, so the handler can
  // release whatever was reached at any stage.
  try {
    connect_socket();
    if (opts_.tls) handshake();
  } catch (...) {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    throw;
  }
}

ClientStream::~ClientStream() {
  // SSL_set_fd does not make the SSL object owner of the descriptor, so the socket is closed
  // separately. SSL_free sends no close-notify.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Clock::time_point ClientStream::deadline() const {
  // Each call starts a fresh limit from now, so an operation takes its deadline once and keeps it
  // through its retries. time_point::max() stands for no limit.
  return opts_.timeout.count() > 0 ? Clock::now() + opts_.timeout : Clock::time_point::max();
}

// Waits until the socket is ready for `events`, the deadline passes or the
// abort check says so; true when ready (or in error: the next call tells).
bool ClientStream::wait(short events, Clock::time_point until) {
  for (;;) {
    // An abort returns false just as a spent limit does, so callers report it as a timeout.
    if (opts_.abort && opts_.abort()) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    int wait_ms = -1;
    // Rounding up matters: with 0.4 ms left, rounding down would give poll a zero timeout and spin
    // until the deadline. The cap of 24 hours (86,400,000 ms) fits an int; a longer wait simply
    // goes round the loop again.
    if (until != Clock::time_point::max()) {
      wait_ms = static_cast<int>(std::min<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 24LL * 3600 * 1000));
    }
    // With an abort check, 5 s left becomes polls of 100 ms each, and "no limit" (-1) is cut to
    // 100 ms as well.
    if (opts_.abort && (wait_ms < 0 || wait_ms > ABORT_CHECK_EVERY.count()))
      wait_ms = static_cast<int>(ABORT_CHECK_EVERY.count());
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return true;
    // After a signal the loop works out the remaining time anew, so interruptions do not extend
    // the limit.
    if (r < 0 && errno != EINTR) return false;
  }
}

void ClientStream::broken(const std::string& what) const {
  throw StreamError("Error while talking to " + endpoint(opts_.host, opts_.port) + ": " + what);
}

void ClientStream::connect_socket() {
  const std::string where = endpoint(opts_.host, opts_.port);
  addrinfo* found = nullptr;
  const std::string port = std::to_string(opts_.port);
  // IPv4 first, as a host name such as localhost often has both.
  int rc = EAI_NONAME;
  // IPv6 is looked up only when the IPv4 lookup yields no address; a failed IPv4 connect does not
  // lead to it.
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && opts_.ipv4_only) break;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &found);
    if (rc == 0 && found) break;
  }
  if (rc != 0 || !found)
    throw StreamConnectError("Error connecting to " + where + ". " + ::gai_strerror(rc) + ".");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(found, ::freeaddrinfo);

  // One deadline covers all the addresses together, not each of them.
  const auto until = deadline();
  std::string why = "Connection refused";
  for (const addrinfo* a = addrs.get(); a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // wait() polls fd_, so the new socket is lent to it. If the abort check throws, the
        // constructor's handler closes the socket through fd_; otherwise fd_ goes back to -1 and
        // this loop stays the owner.
        fd_ = fd;
        bool ready = wait(POLLOUT, until);
        fd_ = -1;
        // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for success.
        // A wait that was aborted counts as ETIMEDOUT too and so ends the address loop.
        socklen_t len = sizeof err;
        if (!ready)
          err = ETIMEDOUT;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return;
    }
    ::close(fd);
    why = err == ETIMEDOUT ? "Connection timed out" : std::strerror(err);
    if (err == ETIMEDOUT) break;  // the time limit is spent
  }
  throw StreamConnectError("Error connecting to " + where + ". " + why + ".");
}

void ClientStream::handshake() {
  const std::string where = endpoint(opts_.host, opts_.port);
  ERR_clear_error();
  // Stored in the member at once, so that the constructor's handler frees it if a later step
  // throws.
  ssl_ = SSL_new(opts_.tls->get());
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
    throw TlsError(with_tls_errors("cannot set up TLS to " + where));
  // The configured name wins over the host, so a stream opened to an address can still be checked
  // against a DNS name. Which check applies depends on this name, not on the host.
  const std::string& configured = opts_.tls->options().server_name;
  const std::string& name = configured.empty() ? opts_.host : configured;
  if (is_ip_literal(name)) {
    // An address is checked against the certificate's IP SANs and is not
    // sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1)
      throw TlsError(with_tls_errors("cannot use " + name + " as the expected server address"));
  } else if (name.empty() || SSL_set1_host(ssl_, name.c_str()) != 1 ||
             SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1) {
    // An empty name is refused above because SSL_set1_host would accept it and switch the name
    // check off.
    throw TlsError(with_tls_errors("cannot use \"" + name + "\" as the TLS server name"));
  }
  // Lets SSL_write report success after part of the data, so write_all can advance record by
  // record: of 40,000 bytes the first call may report 16,384.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_connect_state(ssl_);

  const auto until = deadline();
  SigpipeBlock no_sigpipe(block_sigpipe_);
  for (;;) {
    // SSL_get_error also looks at the thread's error queue; an entry left by an earlier call could
    // make a mere "want read" look like a fatal failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return;
    int why = SSL_get_error(ssl_, r);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) continue;
      ERR_clear_error();
      throw StreamConnectError("Error connecting to " + where + ". TLS handshake timed out.");
    }
    // The verify result separates a rejected certificate, which gets its own exception type, from
    // other handshake failures, where it is still X509_V_OK.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw TlsVerifyError("TLS certificate verification failed for " + where + " (expected \"" +
                           name + "\"): " + X509_verify_cert_error_string(verify));
    }
    std::string what = "TLS handshake with " + where + " failed";
    if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      what += errno ? std::string(": ") + std::strerror(errno) : ": the peer closed the connection";
    throw StreamError(with_tls_errors(what));
  }
}

void ClientStream::write_all(std::string_view data) {
  // The limit covers the whole of `data`, so a peer that takes a few bytes at a time cannot
  // stretch it. After an exception part of the data may already have been sent.
  const auto until = deadline();
  SigpipeBlock no_sigpipe(block_sigpipe_);
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      // SSL_write takes an int length, so 3 GiB needs at least three calls. On a retry `data` has
      // not moved, so the call repeats with the same pointer and length, as OpenSSL expects.
      int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      int r = SSL_write(ssl_, data.data(), chunk);
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      int why = SSL_get_error(ssl_, r);
      // The direction to wait for comes from OpenSSL, not from the operation: a TLS write may
      // first have to read.
      if (why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ) {
        if (wait(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) continue;
        ERR_clear_error();
        throw StreamTimeoutError("Error while talking to " + endpoint(opts_.host, opts_.port) +
                                 ": Timeout writing to socket");
      }
      broken(with_tls_errors(why == SSL_ERROR_SYSCALL && errno ? std::strerror(errno)
                                                               : "TLS write failed"));
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      // Counted here for bytes_sent(), as a plain socket has no BIO that counts.
      plain_sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) broken(std::strerror(errno));
    if (!wait(POLLOUT, until))
      throw StreamTimeoutError("Error while talking to " + endpoint(opts_.host, opts_.port) +
                               ": Timeout writing to socket");
  }
}

std::size_t ClientStream::read_some(char* buf, std::size_t len) {
  // `len` must be above zero: recv returns 0 for an empty buffer, which would be taken for a close
  // by the peer.
  const auto until = deadline();
  for (;;) {
    short want = POLLIN;
    // Reading comes before waiting because OpenSSL may already hold decrypted bytes, which poll on
    // the socket would not show.
    if (ssl_) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)));
      if (r > 0) return static_cast<std::size_t>(r);
      int why = SSL_get_error(ssl_, r);
      // The peer's close-notify: an orderly end, reported in the same words as end of file on a
      // plain socket.
      if (why == SSL_ERROR_ZERO_RETURN) broken("Connection closed by server");
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          broken(errno ? std::strerror(errno) : "Connection closed by server");
        broken(with_tls_errors("TLS read failed"));
      }
      if (why == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    } else {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) broken("Connection closed by server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) broken(std::strerror(errno));
    }
    if (!wait(want, until))
      throw StreamTimeoutError("Error while talking to " + endpoint(opts_.host, opts_.port) +
                               ": Timeout reading from socket");
  }
}

ClientStream::Idle ClientStream::idle() {
  // What arrived is read and dropped, up to a bound so that a chatty peer
  // cannot hold the caller here.
  SigpipeBlock no_sigpipe(block_sigpipe_);
  // A close outranks data: when the peer sends some bytes and then closes, the result is closed,
  // provided the end is reached within the bound.
  Idle seen = Idle::quiet;
  // At most 64 reads of 4096 bytes, so one call drops no more than 256 KiB.
  for (int reads = 0; reads < 64; ++reads) {
    // Bytes held inside OpenSSL do not make the socket readable, so poll is asked only when none
    // are pending.
    if (!ssl_ || SSL_has_pending(ssl_) != 1) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return seen;
    }
    char scratch[4096];
    if (!ssl_) {
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) {
        seen = Idle::data;
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return Idle::closed;
    }
    ERR_clear_error();
    int r = SSL_read(ssl_, scratch, sizeof scratch);
    if (r > 0) {
      seen = Idle::data;
      continue;
    }
    // A record without application data ends in "want read": `seen` stays as it was and the loop
    // looks again.
    int why = SSL_get_error(ssl_, r);
    ERR_clear_error();
    // Close-notify, end of file, a reset and a TLS error all end the connection.
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return Idle::closed;
  }
  return seen;
}

std::uint64_t ClientStream::bytes_sent() const {
  if (!ssl_) return plain_sent_;
  BIO* wbio = SSL_get_wbio(ssl_);
  return wbio ? BIO_number_written(wbio) : 0;
}

std::uint64_t ClientStream::bytes_acknowledged() const {
  // With 1000 bytes sent and 300 still unacknowledged the result is 700. The min keeps the
  // unsigned subtraction from wrapping below zero.
  const std::uint64_t sent = bytes_sent();
  int unacknowledged = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return sent;
  return sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(unacknowledged));
}

void ClientStream::shutdown_write() {
  // Only sending ends; the descriptor stays open, so replies can still be read until the
  // destructor closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

}  // namespace talmer
