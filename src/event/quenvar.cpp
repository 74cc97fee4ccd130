#include "event/quenvar.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>

#include "base/errors.h"

namespace talmer {

namespace {

constexpr std::int64_t UINT32_LIMIT = 4294967295;

/// The first `n` code points of UTF-8 text (bytes after a cut stay whole).
std::string cut_code_points(const std::string& s, std::size_t n) {
  std::size_t starts = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++starts > n) return s.substr(0, i);
  }
  return s;
}

/// Well-formed UTF-8: no stray continuation bytes, truncated sequences,
/// overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void put_be(std::uint8_t* out, std::uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

/// `what` followed by OpenSSL's queued errors, which are consumed.
TlsError tls_error(const std::string& what) {
  std::string msg = what;
  const char* sep = ": ";
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += sep;
    msg += buf;
    sep = "; ";
  }
  return TlsError(msg);
}

using Clock = std::chrono::steady_clock;

/// How often a wait looks at the client's abort check.
constexpr std::chrono::milliseconds ABORT_CHECK_EVERY{100};

/// Waits until `fd` is ready for `events`, the deadline passes or `abort`
/// (when set) says so.
bool wait_ready(int fd, short events, Clock::time_point deadline,
                const std::function<bool()>& abort) {
  for (;;) {
    if (abort && abort()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (abort) left = std::min(left, ABORT_CHECK_EVERY);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;  // readiness or an error condition: the next call tells which
    if (r < 0 && errno != EINTR) return false;
  }
}

/// Keeps SIGPIPE from ending the process while this thread writes to a socket
/// the peer may have closed: blocks it for the scope and discards one raised
/// meanwhile. The process-wide disposition is left alone. Nothing to do (and
/// four system calls saved per write) in a process that ignores SIGPIPE.
class SigpipeBlock {
 public:
  explicit SigpipeBlock(bool ignored) : active_(!ignored) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!active_) return;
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
  bool active_;
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---------------------------------------------------------------- QuenvarEvent

QuenvarEvent::QuenvarEvent(const Options& opts)
    : flags_(opts.flags.value_or(0)),
      rc_(opts.rc.value_or(0)),
      timestamp_(static_cast<std::int64_t>(std::time(nullptr))),
      hostname_(opts.hostname ? cut_code_points(*opts.hostname, 64) : local_host_name()),
      objectname_(opts.object ? cut_code_points(*opts.object, 64) : std::string()),
      data_(opts.data ? cut_code_points(*opts.data, 256) : std::string()) {
  datalen_ = static_cast<std::uint32_t>(std::min<std::size_t>(data_.size(), 256));
  // A cut can drop the bytes that make a text invalid: judge the texts as given.
  for (const auto* text : {&opts.hostname, &opts.object, &opts.data}) {
    if (*text && !valid_utf8(**text)) texts_valid_ = false;
  }
}

std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> QuenvarEvent::serialize() const {
  if (flags_ < 0 || flags_ > UINT32_LIMIT) {
    throw Error("event flags out of range: " + std::to_string(flags_));
  }
  if (rc_ < 0 || rc_ > UINT32_LIMIT) throw Error("event rc out of range: " + std::to_string(rc_));
  if (!texts_valid_) throw Error("event text is not valid UTF-8");
  for (const std::string* text : {&hostname_, &objectname_, &data_}) {
    if (!valid_utf8(*text)) throw Error("event text is not valid UTF-8");
  }

  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> p{};
  put_be(&p[0], static_cast<std::uint64_t>(flags_), 4);
  put_be(&p[4], static_cast<std::uint64_t>(rc_), 4);
  put_be(&p[8], static_cast<std::uint64_t>(timestamp_), 8);
  put_be(&p[16], datalen_, 4);
  auto copy = [&p](const std::string& text, std::size_t offset, std::size_t width) {
    std::memcpy(&p[offset], text.data(), std::min(text.size(), width));
  };
  copy(hostname_, 20, 64);
  copy(objectname_, 84, 64);
  copy(data_, 148, 256);
  put_be(&p[404], 0, 4);
  return p;
}

// --------------------------------------------------------------- QuenvarClient

void QuenvarClient::CtxFree::operator()(SSL_CTX* c) const {
  SSL_CTX_free(c);
}
void QuenvarClient::SslFree::operator()(SSL* s) const {
  SSL_free(s);
}

QuenvarClient::Socket& QuenvarClient::Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void QuenvarClient::Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

QuenvarClient::QuenvarClient(Options opts) : opts_(std::move(opts)) {
  _reconnect();
}

QuenvarClient::~QuenvarClient() = default;

void QuenvarClient::_recreate_ssl_context() {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw tls_error("cannot create the TLS client context");
  // No option supplies a pass phrase: an encrypted key fails to load instead
  // of prompting on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx.get(), [](char*, int, int, void*) { return 0; });

  if (!opts_.cert || opts_.cert->empty()) throw TlsError("no client certificate file given");
  const std::string& cert = *opts_.cert;
  const std::string& key = opts_.key ? *opts_.key : cert;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    throw tls_error("cannot load the client certificate chain from " + cert);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw tls_error("cannot load the private key from " + key);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw tls_error("the private key in " + key + " does not match the certificate in " + cert);
  }
  if (opts_.cacert) {
    if (SSL_CTX_load_verify_locations(ctx.get(), opts_.cacert->c_str(), nullptr) != 1) {
      throw tls_error("cannot load CA certificates from " + *opts_.cacert);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw tls_error("cannot load the default trust store");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  ctx_ = std::move(ctx);
}

void QuenvarClient::close() {
  if (!connected()) return;
  ::shutdown(sock_.get(), SHUT_WR);
  ssl_.reset();
  sock_.reset();
}

void QuenvarClient::_reconnect() {
  close();
  ssl_.reset();
  sock_.reset();
  if (!ctx_) _recreate_ssl_context();

  if (!opts_.host || opts_.host->empty())
    throw TlsError("no TLS server name: host is missing or empty");
  const std::string& host = *opts_.host;

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0)
    throw TlsError(std::string("cannot create a socket: ") + std::strerror(errno));
  ERR_clear_error();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
  if (!ssl) throw tls_error("cannot create a TLS connection");
  if (SSL_set_fd(ssl.get(), sock.get()) != 1) throw tls_error("cannot attach the socket");
  if (is_ip_literal(host)) {
    // An address is checked against the certificate's IP SANs and is not sent
    // as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      throw tls_error("cannot use " + host + " as the expected server address");
    }
  } else if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
             SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
    throw tls_error("cannot use " + host + " as the TLS server name");
  }
  SSL_set_connect_state(ssl.get());

  if (connect_and_handshake(sock, ssl.get())) {
    sock_ = std::move(sock);
    ssl_ = std::move(ssl);
  }
  // Otherwise the new SSL and socket are released here; the client stays
  // disconnected without a word.
}

bool QuenvarClient::connect_and_handshake(const Socket& sock, SSL* ssl) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts_.port);
  if (::getaddrinfo(opts_.host->c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(res, ::freeaddrinfo);

  const auto deadline = Clock::now() + opts_.timeout;
  if (::connect(sock.get(), addrs->ai_addr, addrs->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(sock.get(), POLLOUT, deadline, abort_check_)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }

  SigpipeBlock no_sigpipe(opts_.sigpipe_ignored);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) return true;
    int why = SSL_get_error(ssl, r);
    if (why == SSL_ERROR_WANT_READ) {
      if (!wait_ready(sock.get(), POLLIN, deadline, abort_check_)) break;
    } else if (why == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(sock.get(), POLLOUT, deadline, abort_check_)) break;
    } else {
      break;
    }
  }
  ERR_clear_error();
  return false;
}

bool QuenvarClient::write_event(const QuenvarEvent& ev) {
  if (!connected()) return false;
  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> packet;
  try {
    packet = ev.serialize();
  } catch (const Error&) {
    return false;
  }

  const auto deadline = Clock::now() + opts_.timeout;
  SigpipeBlock no_sigpipe(opts_.sigpipe_ignored);
  for (;;) {
    ERR_clear_error();
    // Partial writes are off: this either takes all 408 bytes or none, and a
    // retry after WANT_* repeats the same call with the same buffer.
    int r = SSL_write(ssl_.get(), packet.data(), static_cast<int>(packet.size()));
    if (r > 0) return true;
    int why = SSL_get_error(ssl_.get(), r);
    if (why == SSL_ERROR_WANT_WRITE) {
      if (!wait_ready(sock_.get(), POLLOUT, deadline, abort_check_)) break;
    } else if (why == SSL_ERROR_WANT_READ) {
      if (!wait_ready(sock_.get(), POLLIN, deadline, abort_check_)) break;
    } else {
      break;
    }
  }
  ERR_clear_error();
  return false;
}

bool QuenvarClient::peer_has_closed() {
  // A write to a connection the service has closed still succeeds locally and
  // the event is lost without an error, so look first at what has arrived.
  // Anything but the end (TLS 1.3 session tickets, stray bytes) is read and
  // dropped, up to a bound so that a chatty service cannot hold the sender here.
  SigpipeBlock no_sigpipe(opts_.sigpipe_ignored);
  for (int reads = 0; reads < 64; ++reads) {
    if (SSL_has_pending(ssl_.get()) != 1) {
      pollfd p{sock_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    ERR_clear_error();
    char scratch[4096];
    int r = SSL_read(ssl_.get(), scratch, sizeof scratch);
    if (r > 0) continue;
    int why = SSL_get_error(ssl_.get(), r);
    ERR_clear_error();
    // Close-notify, end of file, a reset and a TLS error all end the connection.
    return why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE;
  }
  return false;
}

bool QuenvarClient::send_event(const QuenvarEvent& ev) {
  if (!connected() || peer_has_closed()) _reconnect();
  if (write_event(ev)) return true;
  try {
    _reconnect();
    if (write_event(ev)) return true;
  } catch (const std::exception&) {
    // Reported below like any other lost event.
  }
  std::fputs("ERROR QuenvarClient reconnect attempt failed", stderr);
  return false;
}

}  // namespace talmer
