// The event listener tool, run as a program and fed by the event client and
// by misbehaving clients.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "event/quenvar.h"
#include "support/paths.h"
#include "support/tls_certs.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;

/// A child process with its standard output and error read by a thread.
class Child {
 public:
  // Starts args[0], which must be a path, since execv does not search PATH. The pipes are
  // close-on-exec, so the program keeps only the copies that dup2 makes as descriptors 1 and 2.
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_DFL);  // as started from a shell, not as this test process
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends had to be closed here first: while this process held one, the reader would
    // never see end of file and the join in the destructor would hang.
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_loop(o, e); });
  }
  // Kills only a child that stop has not reaped, because a reaped process id may belong to another
  // process by now. The child's end closes its side of the pipes, which lets the reader finish.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  /// Sends `sig` and waits (bounded) for the exit; the wait status, or -1.
  int stop(int sig, std::chrono::milliseconds limit = 5s) {
    ::kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // waitpid has no time limit of its own, so it is polled every 10 ms.
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  /// Waits until standard output (or error) matches `re`; the first match.
  std::string wait_out(const std::string& re, std::chrono::milliseconds limit = 5s) {
    return wait(out_, re, limit);
  }
  std::string wait_err(const std::string& re, std::chrono::milliseconds limit = 5s) {
    return wait(err_, re, limit);
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // `text` is out_ or err_ by reference, so the search sees what the reader adds. It covers
  // everything since the start, so older output matches too. `m` points into `text`, which is why
  // the match is copied before the lock goes. Returns an empty string on timeout.
  std::string wait(const std::string& text, const std::string& re,
                   std::chrono::milliseconds limit) {
    std::regex pattern(re);
    std::smatch m;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return std::regex_search(text, m, pattern); });
    return m.empty() ? std::string() : m.str(0);
  }

  void read_loop(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(f.fd);
          // poll skips a negative descriptor, so a finished pipe can stay in the array.
          f.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (f.fd == fds[0].fd ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread reader_;
};

// The certificates are made once for the suite, while each test gets a listener of its own from
// SetUp. That one starts on a free port, and the clients use the port_ read from its ready
// message.
class TalmerListenTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override { start_listener(0); }

  /// Starts the listener on 127.0.0.1:`port` (0: a free one) and waits until it is ready.
  void start_listener(int port) {
    // The new Child is made before the old one is destroyed, so a listener on the same port must
    // be stopped first.
    listener_ = std::make_unique<Child>(std::vector<std::string>{
        build_path("talmer-listen"), "--listen", "127.0.0.1:" + std::to_string(port), "--cert",
        certs_->path("server.pem"), "--key", certs_->path("server.key"), "--ca",
        certs_->path("ca.pem")});
    std::string ready = listener_->wait_err(R"(listening on 127\.0\.0\.1:\d+)");
    ASSERT_FALSE(ready.empty()) << listener_->err();
    port_ = std::stoi(ready.substr(ready.rfind(':') + 1));
  }

  QuenvarClient client() {
    QuenvarClient::Options o;
    o.host = "localhost";
    o.port = port_;
    o.cert = certs_->path("client.pem");
    o.key = certs_->path("client.key");
    o.cacert = certs_->path("ca.pem");
    o.timeout = 3s;
    return QuenvarClient(o);
  }

  /// A TLS connection made by hand, with or without a client certificate;
  /// writes `bytes` and closes. Returns whether the handshake went through.
  bool raw_tls(bool with_cert, const std::string& bytes) {
    // This client does not verify the server. Under TLS 1.3 SSL_connect can succeed before the
    // server has refused a missing certificate, so a true result doesn't show that the server
    // accepted the client.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (with_cert) {
      SSL_CTX_use_certificate_chain_file(ctx, certs_->path("client.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, certs_->path("client.key").c_str(), SSL_FILETYPE_PEM);
    }
    int fd = tcp_connect();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    if (ok && !bytes.empty()) SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ok;
  }

  int tcp_connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  static TestCertificates* certs_;
  std::unique_ptr<Child> listener_;
  int port_ = 0;
};

TestCertificates* TalmerListenTest::certs_ = nullptr;

TEST_F(TalmerListenTest, PrintsOneLinePerEventAndStopsOnSigterm) {
  QuenvarClient c = client();
  QuenvarEvent first({1, 2, "web-01", "cpu.load", "load 7.5 > 5"});
  // The largest 32-bit rc, a host of 64 characters, and data with a backslash, a newline and a
  // two-byte UTF-8 letter, which are expected as \x5C, \x0A and \xC3\xA9.
  QuenvarEvent second(
      {0, 4294967295, std::string(64, 'h'), "disk /", std::string("a\\b\nc \xC3\xA9")});
  c.send_event(first);
  c.send_event(second);

  std::string expected = "time=" + std::to_string(first.timestamp()) +
                         " flags=1 rc=2 host=web-01 object=cpu.load data=load 7.5 > 5\n" +
                         "time=" + std::to_string(second.timestamp()) +
                         " flags=0 rc=4294967295 host=" + std::string(64, 'h') +
                         " object=disk / data=a\\x5Cb\\x0Ac \\xC3\\xA9\n";
  // The newline in the pattern waits for the whole second line, so the exact comparison doesn't
  // run on half of it.
  listener_->wait_out("rc=4294967295.*\n");
  EXPECT_EQ(listener_->out(), expected);

  int status = listener_->stop(SIGTERM);
  // Fails if SIGTERM killed the process, and also for the -1 that stop returns on timeout.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TalmerListenTest, ListenerRestartedBetweenTwoEventsPrintsBoth) {
  QuenvarClient c = client();
  EXPECT_TRUE(c.send_event(QuenvarEvent({1, 1, "h", "o", "before the restart"})));
  EXPECT_NE(listener_->wait_out("data=before the restart\n"), "");
  int status = listener_->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;

  // On the same port, because the client was given that one when it was made.
  start_listener(port_);
  // Captures the stderr of this process, where the client runs; the listener's goes to its own
  // pipe.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.send_event(QuenvarEvent({1, 2, "h", "o", "after the restart"})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(listener_->wait_out("data=after the restart\n"), "") << listener_->err();
}

TEST_F(TalmerListenTest, BadClientsLoseOnlyTheirOwnConnection) {
  // Not TLS at all.
  int fd = tcp_connect();
  ASSERT_EQ(::write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  ::close(fd);
  EXPECT_NE(listener_->wait_err("handshake failed"), "");

  // No client certificate.
  raw_tls(false, std::string(408, 'x'));
  // The first failure is still in the text, so the word certificate has to tell this one apart. It
  // must be on the same line, since `.` doesn't match a line end.
  EXPECT_NE(listener_->wait_err("handshake failed.*certificate"), "") << listener_->err();

  // A packet cut short.
  ASSERT_TRUE(raw_tls(true, std::string(200, 'x')));
  EXPECT_NE(listener_->wait_err(R"(middle of a packet \(200 of 408 bytes\))"), "")
      << listener_->err();

  // The listener still serves a well-behaved client.
  QuenvarClient c = client();
  c.send_event(QuenvarEvent({1, 0, "h", "o", "fine"}));
  EXPECT_NE(listener_->wait_out("data=fine\n"), "");
  // Both bad payloads are runs of x, so any part of them printed as an event would show here.
  EXPECT_EQ(listener_->out().find("xxx"), std::string::npos) << "nothing printed for bad input";

  int status = listener_->stop(SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TalmerListenUsage, MissingOptionsGiveUsageAndStatus2) {
  Child c({build_path("talmer-listen"), "--listen", "127.0.0.1:0"});
  EXPECT_NE(c.wait_err("usage: talmer-listen"), "");
  // Signal 0 is not delivered, so this only waits for the program to end by itself.
  int status = c.stop(0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace

}  // namespace talmer
