// Alert events for the alerting service: the fixed-size event packet and the
// TLS client that writes packets to the service.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/client_stream.h"

namespace talmer {

/// Length of every event packet.
inline constexpr std::size_t QUENVAR_EVENT_PACKET_SIZE = 408;
/// Most events a sender writes at once: as many as one TLS record holds.
inline constexpr std::size_t QUENVAR_WRITE_BATCH = 16384 / QUENVAR_EVENT_PACKET_SIZE;

/// One alert event. Immutable after construction; safe to read from any thread.
///
/// Packet layout, all numbers unsigned big-endian:
///   0 flags (4)  4 rc (4)  8 timestamp (8)  16 datalen (4)
///   20 hostname (64)  84 objectname (64)  148 data (256)  404 reserved (4, zero)
/// Text fields hold the first bytes of the UTF-8 text that fit, zero-filled;
/// a text that fills its field has no terminating zero.
class QuenvarEvent {
 public:
  struct Options {
    std::optional<std::int64_t> flags;
    std::optional<std::int64_t> rc;
    std::optional<std::string> hostname;  ///< default: the local host name
    std::optional<std::string> object;
    std::optional<std::string> data;
  };

  /// Takes the wall-clock time (whole seconds) as the timestamp. Texts are
  /// UTF-8 and are kept up to 64 (hostname, object) or 256 (data) code points;
  /// the default host name is kept whole. datalen is the byte length of the
  /// kept data, at most 256.
  explicit QuenvarEvent(const Options& opts);

  /// The packet. Throws Error when flags or rc lies outside 0..4294967295 or a
  /// text as given is not valid UTF-8 (even where the cut would drop the bad bytes).
  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> serialize() const;

  std::int64_t flags() const { return flags_; }
  std::int64_t rc() const { return rc_; }
  std::int64_t timestamp() const { return timestamp_; }
  std::uint32_t datalen() const { return datalen_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& objectname() const { return objectname_; }
  const std::string& data() const { return data_; }

 private:
  std::int64_t flags_ = 0;
  std::int64_t rc_ = 0;
  std::int64_t timestamp_ = 0;
  std::uint32_t datalen_ = 0;
  std::string hostname_;
  std::string objectname_;
  std::string data_;
  bool texts_valid_ = true;  ///< every text given was valid UTF-8, before any cut
};

/// One TLS connection over IPv4 TCP to the alerting service, with a client
/// certificate and verification of the server's chain and name. Writes event
/// packets; reads only, without waiting, before each write to learn whether the
/// service has closed the connection, and drops whatever else the service sent.
/// Reconnects by itself inside send_event when the connection is closed or a
/// write fails. Not thread-safe; one owner.
///
/// Connecting, the handshake and each write are bounded by `timeout`; resolving
/// the host name is not (the resolver has no per-call limit).
class QuenvarClient {
 public:
  struct Options {
    std::optional<std::string> host;  ///< DNS name or IPv4 address
    int port = 5011;
    std::optional<std::string> cert;    ///< PEM client certificate chain
    std::optional<std::string> key;     ///< PEM private key; default: from `cert`
    std::optional<std::string> cacert;  ///< PEM CAs; default: the system trust store
    std::chrono::milliseconds timeout{10000};
  };

  /// Builds the TLS context and tries to connect. Throws TlsError when the
  /// context cannot be built (missing or bad certificate or key, a key that does
  /// not match, no certificate) or the host is missing or empty. A failed
  /// connection attempt is not an error: the client is then disconnected.
  explicit QuenvarClient(Options opts);
  ~QuenvarClient();
  QuenvarClient(const QuenvarClient&) = delete;
  QuenvarClient& operator=(const QuenvarClient&) = delete;

  /// Writes the event's packet, reconnecting first when the service has closed
  /// the connection (close-notify, end of file, reset or TLS error seen by a
  /// read that does not wait), and reconnecting and retrying once when the
  /// write fails. When the retry fails too the event is dropped and
  /// "ERROR QuenvarClient reconnect attempt failed" is written to standard
  /// error with no line end. Throws TlsError only when a disconnected client
  /// cannot even set up its first attempt. False when the event was dropped.
  bool send_event(const QuenvarEvent& ev);

  /// Writes `packets`, whole event packets back to back, as send_event writes
  /// one: in one write, so that a burst of alerts costs one TLS record and one
  /// system call per QUENVAR_WRITE_BATCH events rather than per event. False
  /// when they were dropped; after a failed write the service may hold any
  /// whole packets of the first attempt, and the retry writes them all again
  /// (a repeat rather than a loss). Nothing to write fails like a failed write.
  bool send_packets(std::string_view packets);

  /// Connects when there is no connection, or the service has closed the one
  /// there is (seen by a read that does not wait): whether a connection is
  /// there now. connection_number() tells whether it is a new one. Throws
  /// TlsError as send_event does.
  bool connect_if_needed();
  /// Whether the current connection is still there: not closed by the
  /// service (a read that does not wait), nor broken.
  bool open() { return connected() && stream_->idle() != ClientStream::Idle::closed; }
  /// Writes `packets` once on the current connection: no reconnect, no retry,
  /// and nothing written to standard error, for a caller that keeps what it
  /// could not send. False when there is no connection or the write failed
  /// (the connection is then closed).
  bool deliver(std::string_view packets);

  /// Ends the current connection (no close-notify); never fails.
  void close();

  /// Looked at during every wait of a connect, handshake or write (at least
  /// every 100 ms): once it returns true, the wait ends as a failure, however
  /// much of `timeout` is left. It may be called on the owner's thread only,
  /// but may read what other threads set (the daemon's stop). Empty: never.
  void set_abort_check(std::function<bool()> check) { abort_check_ = std::move(check); }

  bool connected() const { return stream_ != nullptr; }

  /// Counts the connections made: a new number means a new connection.
  std::uint64_t connection_number() const { return connections_; }
  /// Of the current connection (0 while disconnected): the bytes written to
  /// it, and of those the bytes the service's TCP has acknowledged. Events
  /// acknowledged are with the service even if this process dies at once;
  /// the others may still be lost with it.
  std::uint64_t bytes_sent() const { return stream_ ? stream_->bytes_sent() : 0; }
  std::uint64_t bytes_acknowledged() const { return stream_ ? stream_->bytes_acknowledged() : 0; }

 private:
  void _reconnect();
  void _recreate_ssl_context();
  /// Writes `packets` on the current connection; false on any failure.
  bool write_packets(std::string_view packets);

  Options opts_;
  std::shared_ptr<const TlsClientContext> ctx_;
  std::unique_ptr<ClientStream> stream_;  // set exactly when connected
  std::function<bool()> abort_check_;
  std::uint64_t connections_ = 0;
};

}  // namespace talmer
