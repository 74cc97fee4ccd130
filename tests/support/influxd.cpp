/*
 * Runs a real influxd as a child process in a temporary folder and talks to it over HTTP with
 * libcurl. The constructor makes the folder, then start_once writes a configuration, spawns the
 * server and polls /ping; once that answers, create_admin adds the user if one is set. Requests go
 * through one helper, http, which reports a failed transfer as status 0. A port picked at start is
 * stored in the options, so url gives the address in use.
 */
#include "support/influxd.h"

#include "support/server_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;

// This limit holds for each attempt, so three attempts on picked ports can poll for some 90
// seconds, and a little longer because the deadline is checked only between pings.
constexpr auto START_LIMIT = std::chrono::seconds(30);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);
constexpr int START_ATTEMPTS = 3;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may deliver a body in several pieces, so each one is appended. Returning any count other
// than size * n would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string escape(CURL* c, const std::string& s) {
  // The result belongs to libcurl, so it is copied and then released with curl_free. For example,
  // "a b&c" becomes "a%20b%26c".
  char* e = curl_easy_escape(c, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

/// One HTTP request with short time limits; returns the status (0 when the
/// request could not be made) and fills `body`. With `o.ca_file` the server is
/// verified against it; with `o.admin_user` the request authenticates as it.
long http(const InfluxServer::Options& o, const std::string& method, const std::string& url,
          const std::string* post, std::string* body, std::string* err = nullptr) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) throw std::runtime_error("curl_easy_init failed");
  // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" and waiting for the
  // go-ahead before a larger body. libcurl does not copy the list, so it must live until the
  // transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  if (!o.ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, o.ca_file.c_str());
  if (!o.admin_user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, o.admin_user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, o.admin_password.c_str());
  }
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, body);
  // Any method other than "POST" goes out as libcurl's default, a GET. POSTFIELDS is not copied,
  // so `post` must outlive the transfer; the explicit size lets the body hold null bytes.
  if (method == "POST") {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, post ? post->data() : "");
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(post ? post->size() : 0));
  }
  CURLcode rc = curl_easy_perform(c.get());
  // An HTTP error such as 500 still counts as CURLE_OK here, so it comes back as its status and
  // `err` stays untouched.
  if (rc != CURLE_OK) {
    if (err) *err = curl_easy_strerror(rc);
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string escape_form(const std::string& s) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  return escape(c.get(), s);
}

// A missing file gives an empty string. With the default limit, a log of 5000 bytes loses its
// first 1000.
std::string tail_of(const std::string& path, std::size_t max = 4000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

}  // namespace

InfluxServer::InfluxServer(std::string host, int port)
    : InfluxServer(Options{std::move(host), port, {}, {}, {}, {}, {}}) {}

InfluxServer::InfluxServer(Options options) : o_(std::move(options)) {
  char tmpl[] = "/tmp/talmerd-influxd-XXXXXX";
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base) ? std::string(base) + "/talmerd-influxd-XXXXXX" : tmpl;
  // mkdtemp replaces the X's in place, so it needs a writable buffer with a closing null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();

  // Remembered before the loop, because o_.port is overwritten with the picked port. Another
  // process may take that port before influxd binds it, so each attempt picks again.
  const bool pick = o_.port == 0;
  std::string why;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    if (pick) o_.port = free_port(o_.host);
    if (start_once(&why)) return;
    // A failed attempt can leave influxd running, for instance when only the admin user could not
    // be created, so it is ended before the next one uses the same folder.
    stop();
    if (!pick) break;  // a fixed port taken by someone else will not free itself
  }
  // The destructor does not run when the constructor throws, so the folder is removed here.
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("influxd did not start: " + why);
}

InfluxServer::~InfluxServer() {
  // The process goes first, since a running influxd could still write into the folder. The
  // error_code form keeps remove_all from throwing a filesystem error out of the destructor.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string InfluxServer::url() const {
  return (o_.cert_file.empty() ? "http://" : "https://") + o_.host + ":" + std::to_string(o_.port);
}

bool InfluxServer::start_once(std::string* why) {
  const int rpc_port = free_port(o_.host);
  const std::string conf = dir_ + "/influxdb.conf";
  const std::string log = dir_ + "/influxd.log";
  {
    // The end of this block closes the file, so its whole text is written out before influxd reads
    // it. A retry replaces the earlier text, as the ports may differ.
    std::ofstream out(conf, std::ios::trunc);
    out << "reporting-enabled = false\n"
        << "bind-address = \"" << o_.host << ":" << rpc_port << "\"\n"
        << "[meta]\n  dir = \"" << dir_ << "/meta\"\n  logging-enabled = false\n"
        << "[data]\n  dir = \"" << dir_ << "/data\"\n  wal-dir = \"" << dir_ << "/wal\"\n"
        << "  query-log-enabled = false\n"
        << "[monitor]\n  store-enabled = false\n"
        << "[http]\n  enabled = true\n  bind-address = \"" << o_.host << ":" << o_.port << "\"\n"
        << "  log-enabled = false\n  pprof-enabled = false\n"
        << "  auth-enabled = " << (o_.admin_user.empty() ? "false" : "true") << "\n";
    if (!o_.cert_file.empty())
      out << "  https-enabled = true\n  https-certificate = \"" << o_.cert_file
          << "\"\n  https-private-key = \"" << o_.key_file << "\"\n";
    out << "[logging]\n  level = \"warn\"\n  suppress-logo = true\n"
        << "[ifql]\n  enabled = false\n"
        << "[[graphite]]\n  enabled = false\n"
        << "[[collectd]]\n  enabled = false\n"
        << "[[opentsdb]]\n  enabled = false\n"
        << "[[udp]]\n  enabled = false\n"
        << "[continuous_queries]\n  log-enabled = false\n";
    if (!out) throw std::runtime_error("cannot write " + conf);
  }

  pid_t pid = spawn_server({"/usr/bin/influxd", "run", "-config", conf}, log);
  pid_ = pid;

  const std::string ping = url() + "/ping";
  const auto deadline = Clock::now() + START_LIMIT;
  while (Clock::now() < deadline) {
    int st = 0;
    // waitpid gives 0 while the child runs. Once it has reaped the child, the id is forgotten,
    // because the system may give it to another process.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "influxd exited early; its output:\n" + tail_of(log);
      return false;
    }
    std::string body;
    // Until influxd listens, http returns 0 and the loop tries again after 50 ms. From the first
    // 204 on, the outcome of create_admin decides the attempt.
    if (http(o_, "GET", ping, nullptr, &body) == 204) return create_admin(why);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "no answer on " + ping + " within the start limit; its output:\n" + tail_of(log);
  return false;
}

// With authentication on, InfluxDB 1.x takes one request without
// credentials while it has no user: the one that creates the first admin.
bool InfluxServer::create_admin(std::string* why) {
  if (o_.admin_user.empty()) return true;
  // Only the user name is cleared, which is enough for http to send no credentials; the CA file
  // stays, so HTTPS is still verified.
  Options anonymous = o_;
  anonymous.admin_user.clear();
  std::string password;
  for (char ch : o_.admin_password) {
    // The password stands in single quotes, so p'w is sent as p\'w.
    if (ch == '\'' || ch == '\\') password += '\\';
    password += ch;
  }
  const std::string form =
      "q=" + escape_form("CREATE USER \"" + o_.admin_user + "\" WITH PASSWORD '" + password +
                         "' WITH ALL PRIVILEGES");
  std::string body, err;
  const long status = http(anonymous, "POST", url() + "/query", &form, &body, &err);
  // InfluxDB can report a failed statement inside a 200 answer, so the body is checked as well as
  // the status.
  if (status == 200 && body.find("\"error\"") == std::string::npos) return true;
  *why =
      "creating the admin user failed, status " + std::to_string(status) + " " + err + ": " + body;
  return false;
}

void InfluxServer::stop() {
  stop_server(pid_, STOP_LIMIT);
  pid_ = -1;
}

void InfluxServer::create_database(const std::string& name) {
  std::string ident;
  // Inside the double quotes, a name such as a"b has to be written a\"b.
  for (char ch : name) {
    if (ch == '"' || ch == '\\') ident += '\\';
    ident += ch;
  }
  // query throws only on the HTTP status, so an error of the statement itself has to be looked for
  // in the first result.
  Json answer = query("", "CREATE DATABASE \"" + ident + "\"");
  if (answer.contains("results") && !answer["results"].empty() &&
      answer["results"][0].contains("error"))
    throw std::runtime_error("CREATE DATABASE failed: " + answer.dump());
}

Json InfluxServer::query(const std::string& db, const std::string& q, const std::string& epoch) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  // This handle serves only for escaping; http opens its own.
  std::string form = "db=" + escape(c.get(), db) + "&q=" + escape(c.get(), q);
  if (!epoch.empty()) form += "&epoch=" + escape(c.get(), epoch);
  std::string body, err;
  long status = http(o_, "POST", url() + "/query", &form, &body, &err);
  // Status 0 means the transfer failed and `err` says why; otherwise `err` is empty and the body
  // carries the server's message.
  if (status != 200)
    throw std::runtime_error("query failed, status " + std::to_string(status) + " " + err + ": " +
                             body);
  return Json::parse(body);
}

void InfluxServer::write(const std::string& db, const std::string& lines,
                         const std::string& precision) {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  // The database and precision travel in the URL because the request body is the lines themselves,
  // sent unescaped.
  std::string target =
      url() + "/write?db=" + escape(c.get(), db) + "&precision=" + escape(c.get(), precision);
  std::string body, err;
  long status = http(o_, "POST", target, &lines, &body, &err);
  if (status != 204)
    throw std::runtime_error("write failed, status " + std::to_string(status) + " " + err + ": " +
                             body);
}

}  // namespace talmer
