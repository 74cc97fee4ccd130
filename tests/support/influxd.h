// A real InfluxDB server for the tests: Debian's influxd started as a child
// process on loopback, with its own temporary configuration and data folder,
// open or secured (authentication, HTTPS only). Use it from one thread; the
// object owns the process and the folder.
#pragma once

#include <sys/types.h>
#include <string>

#include "base/json.h"

namespace talmer {

class InfluxServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  ///< 0: a free one
    /// Set: authentication is on, and this user is created with all privileges
    /// before anything else; the fixture's own requests authenticate as it.
    std::string admin_user;
    std::string admin_password;
    /// Set: HTTPS only, with this certificate and key (PEM); the fixture's own
    /// requests verify the server against `ca_file`.
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
  };

  /// Starts influxd with its HTTP interface on host:port (port 0: a free one)
  /// and waits, for a bounded time, until GET /ping answers 204. Throws
  /// std::runtime_error, with the tail of influxd's output, when it does not.
  explicit InfluxServer(std::string host = "127.0.0.1", int port = 0);
  explicit InfluxServer(Options options);
  /// Stops influxd by its process id (SIGTERM, then SIGKILL) and removes the folder.
  ~InfluxServer();
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;

  int port() const { return o_.port; }
  const std::string& host() const { return o_.host; }
  /// "http://host:port" ("https://..." when secured), no slash at the end.
  std::string url() const;
  pid_t pid() const { return pid_; }

  /// CREATE DATABASE "name" (the name quoted as an InfluxQL identifier).
  void create_database(const std::string& name);
  /// Runs one InfluxQL text (POST /query, so that any statement is allowed) and
  /// returns the parsed answer. `epoch` ("ns", "u", "ms", "s" or empty for
  /// RFC 3339 times) sets the form of the times. Throws on a status other than 200.
  Json query(const std::string& db, const std::string& q, const std::string& epoch = "");
  /// Writes line-protocol lines; throws on a status other than 204.
  void write(const std::string& db, const std::string& lines, const std::string& precision = "ns");

 private:
  bool start_once(std::string* why);
  bool create_admin(std::string* why);
  void stop();

  Options o_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace talmer
