// The client side of a TCP connection, plain or TLS through OpenSSL, for the
// peers the daemon talks to over a socket of its own: the Redis servers of the
// stores and the alerting service. Every wait (connect, handshake, each read
// and write) is bounded by a time limit; the socket never blocks.
//
// TLS always verifies the peer: its chain against the CA file given or else
// the system trust store, and its certificate against the expected name (a
// DNS name, or an IP address checked as an IP SAN). The server-name extension
// is sent for names only. A client certificate is optional.
//
// Failures throw StreamError or one of its kinds; what() says what failed,
// never with more than the host and port. Not thread-safe: one owner.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace talmer {

/// A failure of a stream: cannot connect, broken, timed out, TLS failed.
struct StreamError : Error {
  using Error::Error;
};
/// No connection could be made: the name does not resolve, the peer refused,
/// or connecting ran out of time.
struct StreamConnectError : StreamError {
  using StreamError::StreamError;
};
/// A read or write ran out of time.
struct StreamTimeoutError : StreamError {
  using StreamError::StreamError;
};
/// The peer's certificate was not trusted or does not name the expected
/// server.
struct TlsVerifyError : StreamError {
  using StreamError::StreamError;
};

/// What a TLS client trusts and shows.
struct TlsClientOptions {
  std::optional<std::string> ca_file;    ///< PEM CAs; else the system trust store
  std::optional<std::string> cert_file;  ///< PEM client certificate chain; none: no client cert
  std::optional<std::string> key_file;   ///< its PEM key; default: from cert_file
  /// The name (or address) the peer's certificate must show; empty: the
  /// host connected to.
  std::string server_name;

  bool operator==(const TlsClientOptions&) const = default;
};

/// A TLS client context: the trust store and the client certificate, loaded
/// once and shared by the connections of one owner.
class TlsClientContext {
 public:
  /// Loads the files. Throws TlsError naming the file that cannot be used
  /// (or a key that does not match its certificate).
  explicit TlsClientContext(const TlsClientOptions& opts);
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const TlsClientOptions& options() const { return opts_; }

 private:
  TlsClientOptions opts_;
  SSL_CTX* ctx_ = nullptr;
};

class ClientStream {
 public:
  struct Options {
    std::string host;
    int port = 0;
    /// Bounds connecting with the handshake, each read and each write; zero
    /// or less: no limit.
    std::chrono::milliseconds timeout{5000};
    /// TLS when set, verified as the context's options say.
    std::shared_ptr<const TlsClientContext> tls;
    bool ipv4_only = false;
    /// Looked at during every wait (at least every 100 ms); once true the
    /// wait fails. Empty: never.
    std::function<bool()> abort;
  };

  /// Connects (and completes the TLS handshake). Throws StreamConnectError,
  /// TlsVerifyError, or StreamError for another failure of the handshake;
  /// TlsError when TLS cannot even be set up (a server name that cannot be
  /// one).
  explicit ClientStream(Options opts);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  /// Writes all of `data`. Throws StreamTimeoutError or StreamError.
  void write_all(std::string_view data);
  /// Reads what is there, waiting for at least one byte. Throws
  /// StreamTimeoutError, or StreamError when the peer closed or it broke.
  std::size_t read_some(char* buf, std::size_t len);

  /// What an idle connection holds, found without waiting.
  enum class Idle { quiet, data, closed };
  /// Looks at what arrived, without waiting, and drops it: the peer closed or
  /// the connection broke (closed), the peer sent bytes (data) or nothing
  /// (quiet). TLS records that carry no data (session tickets) count as
  /// nothing.
  Idle idle();

  /// Bounds each later read and write by `timeout` instead of the limit the
  /// stream was opened with; zero or less: no limit.
  void set_timeout(std::chrono::milliseconds timeout) { opts_.timeout = timeout; }

  /// Ends the sending direction (no TLS close-notify); never fails.
  void shutdown_write();

  bool tls() const { return ssl_ != nullptr; }

  /// Bytes this connection has handed to its socket so far, TLS records and
  /// handshake included.
  std::uint64_t bytes_sent() const;
  /// Of those, the bytes the peer's TCP has acknowledged (the send queue's
  /// unacknowledged bytes, Linux SIOCOUTQ, taken off): they are with the
  /// peer, whatever becomes of this process. Never fails; bytes_sent() when
  /// the socket cannot say.
  std::uint64_t bytes_acknowledged() const;

 private:
  void connect_socket();
  void handshake();
  bool wait(short events, std::chrono::steady_clock::time_point deadline);
  std::chrono::steady_clock::time_point deadline() const;
  [[noreturn]] void broken(const std::string& what) const;

  Options opts_;
  /// TLS in a process that does not ignore SIGPIPE: each TLS call blocks it.
  /// Looked up once, at the connection's start, not on every write.
  const bool block_sigpipe_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::uint64_t plain_sent_ = 0;  ///< without TLS; with it, the socket BIO counts
};

}  // namespace talmer
