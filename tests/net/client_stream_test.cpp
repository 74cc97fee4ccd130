// ClientStream against a real redis-server, plain and TLS-only: what a
// connection that the server answered, closed or never answers looks like.
#include "net/client_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/redis_server.h"
#include "support/tls_certs.h"

namespace talmer {

namespace {

using namespace std::chrono_literals;

// Collects input until a CRLF has arrived, however the bytes are split over reads. It may return
// more than one line if they came together, and a time-out or a closed connection leaves it
// through the exception of read_some.
std::string read_line(ClientStream& s) {
  std::string got;
  char buf[256];
  while (got.find("\r\n") == std::string::npos) got.append(buf, s.read_some(buf, sizeof buf));
  return got;
}

// The parameter selects the server: true for TLS, false for plain. Both servers live for the whole
// suite, so a test may drop connections but must leave the servers running.
class ClientStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    plain_ = new RedisServer();
    RedisServer::Options o;
    // The TLS server takes its files from the certificate folder, so the certificates are created
    // before it and deleted after it.
    o.tls_dir = certs_->dir();
    tls_ = new RedisServer(o);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete certs_;
  }

  static RedisServer& server() { return GetParam() ? *tls_ : *plain_; }
  static ClientStream::Options options(TlsClientOptions tls = {}) {
    ClientStream::Options o;
    o.host = server().host();
    o.port = server().port();
    // Short, because the time-out test waits it out in full.
    o.timeout = 300ms;
    if (GetParam()) {
      // The test CA is filled in only when the caller named none, so a case can supply a wrong CA
      // or change just the server name.
      if (!tls.ca_file) tls.ca_file = certs_->path("ca.pem");
      o.tls = std::make_shared<TlsClientContext>(tls);
    }
    return o;
  }

  static TestCertificates* certs_;
  static RedisServer* plain_;
  static RedisServer* tls_;
};
TestCertificates* ClientStreamTest::certs_ = nullptr;
RedisServer* ClientStreamTest::plain_ = nullptr;
RedisServer* ClientStreamTest::tls_ = nullptr;

}  // namespace

TEST_P(ClientStreamTest, AnsweredIdleClosedAndUnaskedForAreToldApart) {
  ClientStream s(options());
  EXPECT_EQ(s.tls(), GetParam());
  s.write_all("PING\r\n");
  EXPECT_EQ(read_line(s), "+PONG\r\n");
  // TLS 1.3 session tickets have arrived by now: they are no data.
  EXPECT_EQ(s.idle(), ClientStream::Idle::quiet);

  s.write_all("PING\r\n");
  // The pause lets the answer reach the socket; without it idle() could still find the connection
  // quiet.
  std::this_thread::sleep_for(100ms);  // the answer nobody reads
  EXPECT_EQ(s.idle(), ClientStream::Idle::data);

  ClientStream other(options());
  // SKIPME spares the connection that sends this command; the streams opened by the test are
  // normal clients and get closed.
  server().command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // The close arrives some time after the command returns, so idle() is polled for up to 100 times
  // 10 ms, about a second.
  for (int i = 0; i < 100 && other.idle() == ClientStream::Idle::quiet; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(other.idle(), ClientStream::Idle::closed);
  char byte;
  // The end of the stream is reported as an exception, not as a read of zero bytes.
  EXPECT_THROW(other.read_some(&byte, 1), StreamError);
}

TEST_P(ClientStreamTest, ReadThatGetsNothingTimesOutAndRefusedConnectFails) {
  ClientStream s(options());
  char byte;
  auto start = std::chrono::steady_clock::now();
  // A Redis server sends nothing on its own to a client that has asked nothing, so this read has
  // to run into the time-out.
  EXPECT_THROW(s.read_some(&byte, 1), StreamTimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  ClientStream::Options nobody = options();
  // Nothing is expected to listen on port 1. The refusal comes before any TLS handshake, so both
  // variants give the same message.
  nobody.port = 1;
  try {
    ClientStream refused(nobody);
    ADD_FAILURE() << "connected";
  } catch (const StreamConnectError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error connecting to " + server().host() + ":1. " + "Connection refused.");
  }
}

TEST_P(ClientStreamTest, TlsVerifiesTheChainAndTheName) {
  if (!GetParam()) GTEST_SKIP() << "TLS only";
  // Each case breaks one thing: the first has a CA that did not sign the server's certificate, the
  // other two keep the right CA and expect a name or address the certificate does not show. The
  // constructor itself must throw, before any data can be sent.
  for (TlsClientOptions bad : {TlsClientOptions{certs_->path("other-ca.pem"), {}, {}, ""},
                               TlsClientOptions{{}, {}, {}, "elsewhere.test"},
                               TlsClientOptions{{}, {}, {}, "127.0.0.2"}}) {
    EXPECT_THROW(ClientStream{options(bad)}, TlsVerifyError) << bad.server_name;
  }
  // The names and addresses the certificate shows.
  for (const char* good : {"localhost", "alerting.test", "127.0.0.1"})
    EXPECT_NO_THROW(ClientStream{options(TlsClientOptions{{}, {}, {}, good})}) << good;
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace talmer
