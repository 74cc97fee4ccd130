// An in-process TLS server standing in for the alerting service: it requires a
// client certificate, reads 408-byte packets and records them per connection.
// It can also close or reset a connection after some packets, or stop reading.
// It keeps OpenSSL's defaults otherwise: a TLS 1.3 client receives session
// tickets after the handshake, as from a real service.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmer {

class TlsTestPeer {
 public:
  using Packet = std::array<std::uint8_t, 408>;

  struct Options {
    std::string cert;  ///< server certificate chain (PEM)
    std::string key;   ///< server key (PEM)
    std::string ca;    ///< CA that client certificates must chain to
    std::string address = "127.0.0.1";
    int port = 0;               ///< 0: any free port
    bool read = true;           ///< false: handshake, then never read
    int close_after = -1;       ///< close each connection after this many packets
    bool reset = false;         ///< with close_after: reset (RST) instead of FIN
    bool close_notify = false;  ///< with close_after: send a TLS close-notify before FIN
    std::string greeting{};     ///< application bytes sent right after the handshake
    int rcvbuf = 0;             ///< SO_RCVBUF of the listening socket when > 0
  };

  /// Everything one accepted TCP connection saw.
  struct Connection {
    bool handshake_ok = false;
    std::string server_name;  ///< SNI sent by the client, empty when none
    std::vector<Packet> packets;
    bool closed = false;  ///< the handler is done with it
  };

  explicit TlsTestPeer(Options opts);
  ~TlsTestPeer();
  TlsTestPeer(const TlsTestPeer&) = delete;
  TlsTestPeer& operator=(const TlsTestPeer&) = delete;

  int port() const { return port_; }

  /// Stops reading (`true`) at the next packet, as a stalled service would,
  /// or reads on (`false`).
  void set_paused(bool paused) { paused_ = paused; }

  /// A snapshot of every accepted connection, in accept order.
  std::vector<Connection> connections() const;
  /// All packets received, in connection then arrival order.
  std::vector<Packet> packets() const;

  /// Waits until `pred(connections())` holds; false after `timeout`.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(conns_); });
  }

 private:
  struct Ctx;
  void accept_loop();
  void serve(int fd, std::size_t index);

  Options opts_;
  std::shared_ptr<Ctx> ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Connection> conns_;
  std::vector<int> open_fds_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace talmer
