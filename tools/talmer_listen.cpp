// talmer-listen: a small TLS server that takes alert event packets and prints
// one line per event. For operators checking a client set-up, and for tests.

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "event/quenvar.h"

namespace talmer {

namespace {

// Turns the fixed-size packets that TLS clients send into text lines, with one thread per
// connection. listen_main parses the options, blocks the stop signals, builds the TLS context and
// the listening socket, then hands both to serve_until_signal. There an acceptor thread passes
// accepted sockets to Connections, whose threads run serve: handshake, read until a packet is
// full, format_event, say. The threads' output meets in say under out_mu, while the connection
// list has a mutex of its own. The signal mask must be in place before the first thread starts,
// and at the stop the acceptor is joined before the connections are ended.
const char* const USAGE =
    "usage: talmer-listen --listen HOST:PORT --cert FILE --key FILE --ca FILE\n"
    "\n"
    "Accepts TLS connections on HOST:PORT (an IPv4 address or name; port 0 picks\n"
    "a free one), requires a client certificate issued by the CA in --ca, and\n"
    "prints each 408-byte alert event it receives as one line on standard output:\n"
    "  time=<unix seconds> flags=<n> rc=<n> host=<text> object=<text> data=<text>\n"
    "Bytes outside printable ASCII, and backslashes, are written as \\xHH.\n"
    "Connection problems are reported on standard error; the listener keeps going.\n"
    "Prints \"listening on HOST:PORT\" on standard error once ready; exits 0 on\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on\n"
    "  --cert FILE         server certificate chain (PEM)\n"
    "  --key FILE          server private key (PEM)\n"
    "  --ca FILE           CA certificates that client certificates must chain to\n"
    "  -h, --help          show this text\n";

// Deleters for unique_ptr, so that the early returns in server_context and serve release their
// OpenSSL object.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

/// Owns a socket descriptor.
class Fd {
 public:
  // -1 stands for no descriptor. A moved-from Fd holds it too, so that one number is not closed
  // twice.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::mutex out_mu;  // keeps lines from different connections whole

// Text, newline and flush go out under one lock, and a reader behind a pipe gets the line at once.
// fputs stops at a zero byte, so packet bytes must have passed through escape first.
void say(FILE* to, const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

// Empties the error queue of the calling thread, so it has to run on the thread whose OpenSSL call
// failed.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

// Keeps an event on one line whatever bytes a client sends: a newline becomes \x0A. A backslash
// becomes \x5C, so that an escape cannot be confused with the same characters sent as text.
std::string escape(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Reads big-endian: the bytes 00 00 01 02 give 258. A width above 8 would push the first bytes out
// of the result.
std::uint64_t be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[k];
  return v;
}

/// A zero-filled fixed-width text field: the bytes before the first zero.
std::string text_field(const std::uint8_t* p, std::size_t width) {
  // Without a zero, find returns p + width, so a completely filled field is printed whole and
  // nothing after it is read.
  const std::uint8_t* end = std::find(p, p + width, 0);
  return escape(p, static_cast<std::size_t>(end - p));
}

// The offsets are the packet layout: flags 0, rc 4, time 8, data length 16, host 20, object 84,
// data 148. The data may hold zero bytes, so it is cut by its length and not by text_field.
std::string format_event(const std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE>& p) {
  // The length comes from the client. A claim of 1000 is cut to 256, so reading ends at offset
  // 404, inside the 408-byte packet; without the cap escape would run past the array.
  std::uint64_t datalen = std::min<std::uint64_t>(be(&p[16], 4), 256);
  return "time=" + std::to_string(be(&p[8], 8)) + " flags=" + std::to_string(be(&p[0], 4)) +
         " rc=" + std::to_string(be(&p[4], 4)) + " host=" + text_field(&p[20], 64) +
         " object=" + text_field(&p[84], 64) + " data=" + escape(&p[148], datalen);
}

std::string peer_name(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

/// Reads packets from one connection until it ends. The caller closes `fd`.
void serve(SSL_CTX* ctx, int fd, const std::string& who) {
  // SSL_set_fd does not take the socket over, so freeing the SSL on return leaves `fd` open for
  // the caller.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    say(stderr, who + ": cannot set up TLS: " + ssl_errors());
    return;
  }
  // The queue may hold entries from earlier calls, which would be reported as the cause of this
  // failure.
  ERR_clear_error();
  if (SSL_accept(ssl.get()) != 1) {
    say(stderr, who + ": TLS handshake failed: " + ssl_errors());
    return;
  }
  say(stderr, who + ": connected");
  std::uint64_t events = 0;
  for (;;) {
    std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> packet;
    std::size_t got = 0;
    int r = 1;
    // TLS gives the reader a byte stream, so one SSL_read may return part of a packet. If 100 of
    // 408 bytes come first, the next call asks for 308 at offset 100. Asking for no more than the
    // missing bytes leaves a following packet for the next round.
    while (got < packet.size()) {
      ERR_clear_error();
      r = SSL_read(ssl.get(), packet.data() + got, static_cast<int>(packet.size() - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got == packet.size()) {
      say(stdout, format_event(packet));
      ++events;
      continue;
    }
    // An incomplete packet means the last SSL_read returned 0 or less; SSL_get_error needs that
    // result, on the same thread, before other OpenSSL calls.
    int why = SSL_get_error(ssl.get(), r);
    std::string how = why == SSL_ERROR_ZERO_RETURN ? "closed by the client"
                      : why == SSL_ERROR_SYSCALL   ? "connection ended"
                                                   : "TLS error: " + ssl_errors();
    // Zero bytes means the connection ended between two packets. A partial packet is counted in
    // the message and never printed as an event.
    if (got == 0) {
      say(stderr, who + ": " + how + " after " + std::to_string(events) + " events");
    } else {
      say(stderr, who + ": " + how + " in the middle of a packet (" + std::to_string(got) + " of " +
                      std::to_string(QUENVAR_EVENT_PACKET_SIZE) + " bytes) after " +
                      std::to_string(events) + " events");
    }
    return;
  }
}

/// Connection threads that may still run; finished ones are joined as new
/// connections come in, the rest at the stop.
class Connections {
 public:
  // Takes over `fd`, which the new thread closes. The lock is held until the thread object is
  // stored, so a connection that ends at once cannot set `done` before there is something to join.
  void start(SSL_CTX* ctx, int fd, std::string who) {
    std::lock_guard lock(mu_);
    reap_locked();
    // A list keeps its entries in place while others come and go; the thread's reference `c`
    // depends on that.
    auto& c = list_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, ctx, fd, who, &c] {
      serve(ctx, fd, who);
      // Closed under the lock so that stop() never shuts down a reused number.
      std::lock_guard l(mu_);
      ::close(fd);
      c.fd = -1;
      c.done = true;
    });
  }
  /// Ends every connection and waits for its thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      for (auto& c : list_) {
        // Shutdown wakes a thread blocked in a read or a handshake, and leaves the closing to that
        // thread.
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    // Joined without mu_, because each ending thread takes it to close its socket and would wait
    // forever. The list stays unchanged meanwhile, since serve_until_signal has already joined the
    // acceptor that calls start().
    for (auto& c : list_) c.thread.join();
    list_.clear();
  }

 private:
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  // Needs mu_ held. A thread sets `done` as its last step under that lock, so the join here waits
  // for no more than its exit.
  void reap_locked() {
    for (auto it = list_.begin(); it != list_.end();) {
      if (it->done) {
        it->thread.join();
        it = list_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Conn> list_;
};

int usage_error(const std::string& msg) {
  std::fprintf(stderr, "talmer-listen: %s\n\n%s", msg.c_str(), USAGE);
  return 2;
}

struct Arguments {
  std::string listen_at, host, port, cert, key, ca;
};

// The command line; nullopt after the usage or an error, with the exit status
// in `status`.
std::optional<Arguments> parse_arguments(int argc, char** argv, int& status) {
  Arguments a;
  static const option longopts[] = {
      {"listen", required_argument, nullptr, 'l'}, {"cert", required_argument, nullptr, 'c'},
      {"key", required_argument, nullptr, 'k'},    {"ca", required_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
  // The letters in longopts are values for the switch, not short options: the string "h" allows -h
  // alone. A repeated option keeps its last value.
  for (int opt; (opt = getopt_long(argc, argv, "h", longopts, nullptr)) != -1;) {
    switch (opt) {
      case 'l':
        a.listen_at = optarg;
        break;
      case 'c':
        a.cert = optarg;
        break;
      case 'k':
        a.key = optarg;
        break;
      case 'a':
        a.ca = optarg;
        break;
      case 'h':
        std::fputs(USAGE, stdout);
        status = 0;
        return std::nullopt;
      default:
        std::fputs(USAGE, stderr);
        status = 2;
        return std::nullopt;
    }
  }
  if (optind < argc) {
    status = usage_error(std::string("unexpected argument ") + argv[optind]);
    return std::nullopt;
  }
  if (a.listen_at.empty() || a.cert.empty() || a.key.empty() || a.ca.empty()) {
    status = usage_error("--listen, --cert, --key and --ca are all required");
    return std::nullopt;
  }
  auto colon = a.listen_at.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == a.listen_at.size()) {
    status = usage_error("--listen wants HOST:PORT, got " + a.listen_at);
    return std::nullopt;
  }
  a.host = a.listen_at.substr(0, colon);
  a.port = a.listen_at.substr(colon + 1);
  return a;
}

// The server side of TLS: our certificate, and every client's checked against
// the CA. Null after saying why.
std::unique_ptr<SSL_CTX, CtxFree> server_context(const Arguments& a) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  // The key is checked against the certificate here, so that a mismatched pair stops the program
  // at the start and not at a client's handshake.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), a.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), a.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), a.ca.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "talmer-listen: cannot load the certificates: %s\n", ssl_errors().c_str());
    return nullptr;
  }
  // These CA names are sent to clients to help them choose a certificate; the check itself uses
  // the locations loaded above. The context takes over the list.
  SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(a.ca.c_str()));
  // SSL_VERIFY_PEER alone would admit a client that sends no certificate; the second flag makes
  // that handshake fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Senders end their connection without a close-notify: at a packet
  // boundary that is an ordinary close, not a TLS error.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// A listening socket on HOST:PORT (IPv4); nullopt after saying why.
std::optional<Fd> open_listener(const Arguments& a) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &res); rc != 0) {
    std::fprintf(stderr, "talmer-listen: cannot resolve %s: %s\n", a.listen_at.c_str(),
                 gai_strerror(rc));
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(res, ::freeaddrinfo);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener.get() < 0 || ::bind(listener.get(), addrs->ai_addr, addrs->ai_addrlen) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    std::fprintf(stderr, "talmer-listen: cannot listen on %s: %s\n", a.listen_at.c_str(),
                 std::strerror(errno));
    return std::nullopt;
  }
  return listener;
}

// Accepts connections on a thread of its own until one of `stop_signals`
// comes; returns the signal.
int serve_until_signal(SSL_CTX* ctx, const Fd& listener, const sigset_t& stop_signals) {
  // With port 0 the number is known only after bind, so the address to print is asked from the
  // socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);

  Connections conns;
  std::atomic<bool> stopping{false};
  std::thread acceptor([&] {
    while (!stopping) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          // Without a free descriptor the connection stays queued and accept4 would fail again at
          // once; the 0.1 s pause keeps the loop from spinning.
          if (errno == EMFILE || errno == ENFILE) ::usleep(100000);
          continue;
        }
        return;  // the listener was shut down
      }
      conns.start(ctx, fd, peer_name(from));
    }
  });

  // The socket has been listening since open_listener, so a client that connects on seeing this
  // line is queued even if the acceptor has not run yet.
  say(stderr, "listening on " + peer_name(bound));

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // The flag comes first, for an acceptor that is busy or sleeping; the shutdown then wakes one
  // blocked in accept4. After the join no connection can be added behind the back of stop().
  stopping = true;
  ::shutdown(listener.get(), SHUT_RDWR);
  acceptor.join();
  conns.stop();
  return sig;
}

}  // namespace

int listen_main(int argc, char** argv) {
  int status = 0;
  std::optional<Arguments> args = parse_arguments(argc, argv, status);
  if (!args) return status;

  // Signals: SIGINT and SIGTERM go to sigwait, in this thread only; a client
  // that disappears must not end the process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask, so it is set before any is created. A thread with SIGTERM unblocked
  // could receive it, and the default action would end the process without the orderly stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto ctx = server_context(*args);
  if (!ctx) return 1;
  std::optional<Fd> listener = open_listener(*args);
  if (!listener) return 1;
  int sig = serve_until_signal(ctx.get(), *listener, stop_signals);
  say(stderr, std::string("stopped on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  return 0;
}

}  // namespace talmer

int main(int argc, char** argv) {
  return talmer::listen_main(argc, argv);
}
