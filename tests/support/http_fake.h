// A minimal HTTP/1.1 server for tests that need answers a real server will
// not give on demand (a 500, a 200 to a write, no answer at all). It listens
// on a free loopback port, serves one connection at a time from its own
// thread, answers every request with the status and body last set, and
// records every request. It can also stream a long body in pieces and count
// how much of it the client took before it hung up. Its methods may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talmer {

class FakeHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  ///< path and query as sent, e.g. "/query?db=x&q=y"
    std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
    std::string body;
    /// The value of the first header named `name` (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
  };

  /// Binds 127.0.0.1 on a free port and starts serving; answers 200 with an empty body.
  FakeHttpServer();
  /// Stops the thread and closes every connection, held ones included.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  /// "http://127.0.0.1:port", no slash at the end.
  std::string url() const;

  /// The answer to every following request.
  void set_response(int status, std::string body = "");
  /// The answer to every following request: `status` and a body of
  /// `body_bytes` bytes, made up piece by piece as it is sent, in pieces of
  /// `piece_bytes` (chunked transfer coding, so the client cannot know the
  /// length beforehand). Sending stops when the client hangs up.
  void set_streamed_response(int status, std::size_t body_bytes, std::size_t piece_bytes = 65536);
  /// Waits until `n` answers were sent or broken off; false after `limit`.
  bool wait_for_answers(std::size_t n, std::chrono::milliseconds limit) const;
  /// How many body bytes of the last answer went into the connection before
  /// it ended or broke.
  std::size_t last_body_bytes_sent() const;
  /// While on, requests are read and recorded but never answered: the
  /// connection stays open until the server stops.
  void set_hold(bool hold);

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  /// Waits until at least `n` requests were recorded; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe that ends the serving thread's poll
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 200;
  std::string body_;
  bool streamed_ = false;
  std::size_t streamed_bytes_ = 0;
  std::size_t piece_bytes_ = 0;
  std::size_t answers_ = 0;
  std::size_t last_body_bytes_sent_ = 0;
  bool hold_ = false;
  std::vector<Request> requests_;
  std::vector<int> held_;

  std::thread thread_;
};

}  // namespace talmer
