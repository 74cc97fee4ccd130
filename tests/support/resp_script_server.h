// A scripted RESP peer for what a real Redis node will not do on demand (a
// redirect to a bad address, a redirect loop, a peer that never answers). A
// thread on a loopback socket takes one connection at a time, reads commands
// in argv form, records them, and answers each with what the script returns.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmer {

class RespScriptServer {
 public:
  /// Given a command, the raw RESP text to answer with ("+OK\r\n",
  /// "-MOVED 1 h:1\r\n", ...); an empty text sends nothing back, and
  /// resp_hang_up() closes the connection (the command counts as received).
  using Script = std::function<std::string(const std::vector<std::string>& argv)>;

  explicit RespScriptServer(Script script);
  ~RespScriptServer();
  RespScriptServer(const RespScriptServer&) = delete;
  RespScriptServer& operator=(const RespScriptServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// Every command received so far, in order.
  std::vector<std::vector<std::string>> received() const;
  /// How many connections were accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd);

  Script script_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> received_;
  std::thread thread_;
};

/// RESP texts for scripts.
std::string resp_error(const std::string& text);
std::string resp_status(const std::string& text);
std::string resp_bulk(const std::string& bytes);
/// Not RESP: the script's answer that closes the connection instead.
const std::string& resp_hang_up();

}  // namespace talmer
