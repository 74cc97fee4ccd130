/*
 * Checks how an event becomes a fixed-size packet and how the client delivers such packets over
 * TLS with a client certificate. The packet tests compare serialize() byte for byte with expected
 * fields. The client tests run against a TLS peer inside the process that records each connection
 * and its packets, so they can tell a reused connection from a replaced one. Sends go ahead of the
 * peer's reading, so a test waits on the peer before it looks at its records. Stderr is captured
 * around sends because a lost event is reported there.
 */
#include "event/quenvar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>

#include "base/errors.h"
#include "support/tls_certs.h"
#include "support/tls_peer.h"

namespace talmer {

namespace {

using Packet = std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE>;
using namespace std::chrono_literals;

// Compared with the whole captured text, so it must be printed exactly once per lost event, with
// no newline, even though the client tries twice.
const char* const LOST = "ERROR QuenvarClient reconnect attempt failed";

// Reads `width` bytes, at most 8, as an unsigned big-endian number: 00 00 01 00 gives 256. Working
// byte by byte keeps the check independent of the host's byte order.
std::uint64_t be(const Packet& p, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | p[off + static_cast<std::size_t>(k)];
  return v;
}

// Repeats whole strings, so a multi-byte character stays intact and n counts characters, not
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

/// The field holds `expected` and zero bytes after it.
void expect_field(const Packet& p, std::size_t off, std::size_t width, const std::string& expected,
                  const char* what) {
  // Keeps the reads below inside the field. A failed ASSERT leaves only this helper, and the
  // calling test goes on with its next field.
  ASSERT_LE(expected.size(), width) << what;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[off]), expected.size()), expected) << what;
  for (std::size_t i = expected.size(); i < width; ++i) {
    ASSERT_EQ(p[off + i], 0) << what << " byte " << i;
  }
}

// The buffer starts zeroed and its last byte is withheld from gethostname(), so the name ends in a
// NUL even when it is cut.
std::string local_host() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// ------------------------------------------------------------------ packet

struct PacketCase {
  const char* name;
  // Aggregate order is flags, rc, host name, object name, data; an empty {} leaves the default,
  // which is 0, an empty text or, for the host, the local name.
  QuenvarEvent::Options opts;
  std::uint32_t flags, rc, datalen;
  std::string host_field, object_field, data_field;  // expected bytes, rest zero
};

class PacketLayout : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketLayout, FieldsAtTheirOffsets) {
  const PacketCase& c = GetParam();
  // The event takes its timestamp when it is constructed, so it must lie between these two clock
  // readings, whichever second it falls in.
  std::int64_t before = std::time(nullptr);
  QuenvarEvent ev(c.opts);
  std::int64_t after = std::time(nullptr);
  Packet p = ev.serialize();

  EXPECT_EQ(be(p, 0, 4), c.flags);
  EXPECT_EQ(be(p, 4, 4), c.rc);
  // The fields follow one another without gaps: the host at 20 takes 64 bytes, the object at 84
  // another 64, the data at 148 takes 256, and the reserved word at 404 ends the layout at 408.
  EXPECT_EQ(be(p, 8, 8), static_cast<std::uint64_t>(ev.timestamp()));
  EXPECT_GE(ev.timestamp(), before);
  EXPECT_LE(ev.timestamp(), after);
  EXPECT_EQ(be(p, 16, 4), c.datalen);
  EXPECT_EQ(ev.datalen(), c.datalen);
  expect_field(p, 20, 64, c.host_field, "hostname");
  expect_field(p, 84, 64, c.object_field, "objectname");
  expect_field(p, 148, 256, c.data_field, "data");
  EXPECT_EQ(be(p, 404, 4), 0u) << "reserved";
  EXPECT_EQ(ev.serialize(), p) << "serialize is repeatable";
}

const std::string EURO = "\xE2\x82\xAC";  // three UTF-8 bytes
const std::string E_ACUTE = "\xC3\xA9";   // two UTF-8 bytes

// Text is cut on the wire by bytes, even inside a character: 22 three-byte characters are 66
// bytes, so 21 of them (63 bytes) and the first byte of the last fill the 64. datalen counts the
// bytes placed in the packet: 200 two-byte characters are 400 bytes, of which 256, or 128
// characters, fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketLayout,
    testing::Values(PacketCase{"defaults", {}, 0, 0, 0, local_host().substr(0, 64), "", ""},
                    PacketCase{"flags_and_rc", {1, 2, "h", "o", "d"}, 1, 2, 1, "h", "o", "d"},
                    PacketCase{"host_64",
                               {{}, {}, std::string(64, 'a'), {}, {}},
                               0,
                               0,
                               0,
                               std::string(64, 'a'),
                               "",
                               ""},
                    PacketCase{"host_65",
                               {{}, {}, std::string(64, 'a') + "b", {}, {}},
                               0,
                               0,
                               0,
                               std::string(64, 'a'),
                               "",
                               ""},
                    PacketCase{"host_22_three_byte_chars",
                               {{}, {}, repeat(EURO, 22), {}, {}},
                               0,
                               0,
                               0,
                               repeat(EURO, 21) + EURO.substr(0, 1),
                               "",
                               ""},
                    PacketCase{"object_65",
                               {{}, {}, "h", std::string(65, 'o'), {}},
                               0,
                               0,
                               0,
                               "h",
                               std::string(64, 'o'),
                               ""},
                    PacketCase{"data_5", {{}, {}, "h", {}, "hello"}, 0, 0, 5, "h", "", "hello"},
                    PacketCase{"data_300_ascii",
                               {{}, {}, "h", {}, std::string(300, 'x')},
                               0,
                               0,
                               256,
                               "h",
                               "",
                               std::string(256, 'x')},
                    PacketCase{"data_200_two_byte_chars",
                               {{}, {}, "h", {}, repeat(E_ACUTE, 200)},
                               0,
                               0,
                               256,
                               "h",
                               "",
                               repeat(E_ACUTE, 128)},
                    PacketCase{"rc_max",
                               {4294967295, 4294967295, "h", {}, {}},
                               4294967295u,
                               4294967295u,
                               0,
                               "h",
                               "",
                               ""}),
    [](const testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

// The event itself limits text by code points, and the byte limit applies only in serialize(). 70
// three-byte characters are kept as 64, which is 192 bytes, although the packet has room for 64
// bytes. datalen is already the wire value: 256 kept two-byte characters make 512 bytes, capped at
// 256.
TEST(QuenvarEvent, KeepsCodePointsNotBytes) {
  QuenvarEvent multi({{}, {}, repeat(EURO, 70), repeat(EURO, 22), repeat(E_ACUTE, 300)});
  EXPECT_EQ(multi.hostname(), repeat(EURO, 64));
  EXPECT_EQ(multi.objectname(), repeat(EURO, 22));
  EXPECT_EQ(multi.data(), repeat(E_ACUTE, 256));
  EXPECT_EQ(multi.datalen(), 256u);

  QuenvarEvent plain({{}, {}, {}, {}, "abc"});
  EXPECT_EQ(plain.hostname(), local_host()) << "the default host name is kept whole";
  EXPECT_EQ(plain.datalen(), 3u);
  EXPECT_EQ(plain.flags(), 0);
  EXPECT_EQ(plain.rc(), 0);
}

TEST(QuenvarEvent, UnencodableValuesMakeSerializeThrow) {
  // The nearest values outside an unsigned 32-bit field on either side: 2^32 and -1. They must be
  // refused, since a plain cast would turn them into 0 and 4294967295.
  for (std::int64_t bad : {std::int64_t{4294967296}, std::int64_t{-1}}) {
    EXPECT_THROW(QuenvarEvent({{}, bad, "h", {}, {}}).serialize(), Error) << "rc " << bad;
    EXPECT_THROW(QuenvarEvent({bad, {}, "h", {}, {}}).serialize(), Error) << "flags " << bad;
  }
  // A lone lead byte is not valid UTF-8. The three bytes on the next line would decode to U+D800,
  // a surrogate, which UTF-8 does not allow either.
  EXPECT_THROW(QuenvarEvent({{}, {}, "h", {}, std::string("bad \xC3")}).serialize(), Error);
  EXPECT_THROW(QuenvarEvent({{}, {}, "\xED\xA0\x80", {}, {}}).serialize(), Error) << "surrogate";
}

// ------------------------------------------------------------------ client

class QuenvarClientTest : public testing::Test {
 protected:
  // Certificates are made once for the suite, and the tests use the files by name. Tests may add
  // files of their own, but must not change the shared ones.
  static void SetUpTestSuite() { certs_ = new TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static std::string cert(const std::string& f) { return certs_->path(f); }

  // `server` picks the certificate and key pair the peer presents. The CA stays the same, so a
  // test can vary the server's identity alone.
  static TlsTestPeer::Options peer_opts(const std::string& server = "server") {
    TlsTestPeer::Options o;
    o.cert = cert(server + ".pem");
    o.key = cert(server + ".key");
    o.ca = cert("ca.pem");
    return o;
  }

  static QuenvarClient::Options client_opts(int port, const std::string& host = "localhost") {
    QuenvarClient::Options o;
    o.host = host;
    o.port = port;
    o.cert = cert("client.pem");
    o.key = cert("client.key");
    o.cacert = cert("ca.pem");
    o.timeout = 3000ms;
    return o;
  }

  // Varies rc, object and data with i, so that lost, repeated or reordered packets show in a
  // comparison: event(5) has rc 2 and object "object-5".
  static QuenvarEvent event(int i) {
    return QuenvarEvent(
        {1, i % 3, "host", "object-" + std::to_string(i), "event " + std::to_string(i)});
  }

  // Makes a condition for wait_for() that holds once at least n packets have arrived over all
  // connections together. It does not say how they were spread, so tests check the connections
  // afterwards.
  static auto total_packets(std::size_t n) {
    return [n](const std::vector<TlsTestPeer::Connection>& cs) {
      std::size_t total = 0;
      for (const auto& c : cs) total += c.packets.size();
      return total >= n;
    };
  }

  static TestCertificates* certs_;
};

TestCertificates* QuenvarClientTest::certs_ = nullptr;

TEST_F(QuenvarClientTest, EventsArriveBackToBackOnOneConnection) {
  TlsTestPeer peer(peer_opts());
  QuenvarClient client(client_opts(peer.port()));
  EXPECT_TRUE(client.connected());

  std::vector<QuenvarEvent> events{event(1), event(2), event(3)};
  testing::internal::CaptureStderr();
  for (const auto& ev : events) client.send_event(ev);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // send_event() returns once the data is written locally. The peer's thread may not have read it
  // yet, hence the wait before the records are copied.
  ASSERT_TRUE(peer.wait_for(total_packets(3)));
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].server_name, "localhost");
  ASSERT_EQ(conns[0].packets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(conns[0].packets[i], events[i].serialize());
}

TEST_F(QuenvarClientTest, ServiceDownAtConstructionConnectsOnALaterSend) {
  int port;
  {
    // Borrows a free port: the probe is given one and releases it at the end of the block, so
    // nothing listens there when the client is built, and a peer can take it later.
    TlsTestPeer probe(peer_opts());
    port = probe.port();
  }
  // An unreachable service is not an error for the constructor. The client is left unconnected,
  // and each later send tries again.
  QuenvarClient client(client_opts(port));
  EXPECT_FALSE(client.connected());

  testing::internal::CaptureStderr();
  client.send_event(event(1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), LOST);
  EXPECT_FALSE(client.connected());

  TlsTestPeer::Options o = peer_opts();
  o.port = port;
  TlsTestPeer peer(o);
  QuenvarEvent e2 = event(2);
  testing::internal::CaptureStderr();
  client.send_event(e2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(client.connected());
  ASSERT_TRUE(peer.wait_for(total_packets(1)));
  // The first event was reported lost and is not kept for later, so the first packet the new peer
  // sees is the second event.
  EXPECT_EQ(peer.packets().at(0), e2.serialize());
  EXPECT_EQ(peer.connections().size(), 1u) << "the first write succeeded: no second attempt";
}

// Covers the three ways a connection can end: an orderly TLS close, a bare socket close and a
// reset. In each case the client must notice before it writes, since a write into a dead
// connection can appear to succeed and lose the event.
TEST_F(QuenvarClientTest, ConnectionTheServiceEndedIsReplacedBeforeTheNextEvent) {
  struct Case {
    const char* name;
    bool close_notify, reset;
  };
  for (Case c :
       {Case{"close-notify", true, false}, Case{"socket closed, no close-notify", false, false},
        Case{"reset", false, true}}) {
    SCOPED_TRACE(c.name);
    TlsTestPeer::Options o = peer_opts();
    // The peer ends each connection after one packet, so the second event needs a new one.
    o.close_after = 1;
    o.close_notify = c.close_notify;
    o.reset = c.reset;
    TlsTestPeer peer(o);
    QuenvarClient client(client_opts(peer.port()));
    QuenvarEvent e1 = event(1), e2 = event(2);

    EXPECT_TRUE(client.send_event(e1));
    // Without this wait the second event could go out while the old connection was still open, and
    // the case under test would not arise.
    ASSERT_TRUE(peer.wait_for([](const auto& cs) { return !cs.empty() && cs[0].closed; }));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client.send_event(e2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_TRUE(peer.wait_for(total_packets(2)));
    auto conns = peer.connections();
    ASSERT_EQ(conns.size(), 2u);
    // Each event arrives exactly once: the first is not sent again over the new connection.
    EXPECT_EQ(conns[0].packets, std::vector<Packet>{e1.serialize()});
    EXPECT_EQ(conns[1].packets, std::vector<Packet>{e2.serialize()});
  }
}

TEST_F(QuenvarClientTest, ServiceRestartedBetweenTwoEventsReceivesBoth) {
  QuenvarEvent e1 = event(1), e2 = event(2);
  // Optional, so that the client can be built while the first peer runs and still outlive it.
  std::optional<QuenvarClient> client;
  int port;
  {
    TlsTestPeer first(peer_opts());
    port = first.port();
    client.emplace(client_opts(port));
    EXPECT_TRUE(client->send_event(e1));
    ASSERT_TRUE(first.wait_for(total_packets(1)));
  }
  // The replacement listens on the same port, because the client keeps the address it was given.
  TlsTestPeer::Options o = peer_opts();
  o.port = port;
  TlsTestPeer second(o);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(client->send_event(e2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second.wait_for(total_packets(1)));
  EXPECT_EQ(second.packets(), std::vector<Packet>{e2.serialize()});
}

TEST_F(QuenvarClientTest, WhatTheServiceSendsKeepsTheConnection) {
  // TLS 1.3 session tickets arrive once the service's handshake is done; the
  // greeting is application data the client has no use for.
  TlsTestPeer::Options o = peer_opts();
  o.greeting = "hello from the service";
  TlsTestPeer peer(o);
  QuenvarClient client(client_opts(peer.port()));
  // Under TLS 1.3 the client can finish its handshake before the server has. Waiting for the
  // server's side means the sends start when its own data is due.
  ASSERT_TRUE(peer.wait_for([](const auto& cs) { return !cs.empty() && cs[0].handshake_ok; }));

  std::vector<QuenvarEvent> events{event(1), event(2), event(3)};
  for (const auto& ev : events) EXPECT_TRUE(client.send_event(ev));
  ASSERT_TRUE(peer.wait_for(total_packets(3)));
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 1u) << "no reconnect";
  ASSERT_EQ(conns[0].packets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(conns[0].packets[i], events[i].serialize());
}

// Two unacceptable certificates are each tried under a DNS name and an IP literal, as the two
// kinds of host are checked in different ways.
TEST_F(QuenvarClientTest, UntrustedServerIsNeverSentAnEvent) {
  struct Case {
    const char* server;
    const char* host;
  };
  for (Case c : {Case{"wrongname-server", "localhost"}, Case{"other-server", "localhost"},
                 Case{"wrongname-server", "127.0.0.1"}, Case{"other-server", "127.0.0.1"}}) {
    SCOPED_TRACE(std::string(c.server) + " as " + c.host);
    TlsTestPeer peer(peer_opts(c.server));
    QuenvarClient client(client_opts(peer.port(), c.host));
    EXPECT_FALSE(client.connected());

    testing::internal::CaptureStderr();
    client.send_event(event(1));
    // The event costs two attempts but gives one message, and the client stays usable for a later
    // send.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), LOST);
    EXPECT_FALSE(client.connected());

    // One attempt at construction, two for the event; none got through.
    ASSERT_TRUE(peer.wait_for([](const auto& cs) {
      return cs.size() == 3 && cs[0].closed && cs[1].closed && cs[2].closed;
    }));
    for (const auto& conn : peer.connections()) {
      // The client breaks off during the handshake, so the peer never completes one and no event
      // data can reach it.
      EXPECT_FALSE(conn.handshake_ok);
      EXPECT_TRUE(conn.packets.empty());
    }
  }
}

// TLS allows no IP literal in the server name extension, so the peer sees an empty name. That the
// client still connects shows it compared the address with the certificate's IP entries.
TEST_F(QuenvarClientTest, Ipv4LiteralHostIsMatchedAgainstIpSanWithoutSni) {
  TlsTestPeer peer(peer_opts());
  QuenvarClient client(client_opts(peer.port(), "127.0.0.1"));
  ASSERT_TRUE(client.connected());
  client.send_event(event(1));
  ASSERT_TRUE(peer.wait_for(total_packets(1)));
  EXPECT_EQ(peer.connections().at(0).server_name, "");
}

TEST_F(QuenvarClientTest, KeyIsReadFromTheCertificateFileWhenNotGiven) {
  std::string combined = certs_->path("client-with-key.pem");
  {
    std::ofstream out(combined);
    out << std::ifstream(cert("client.pem")).rdbuf() << std::ifstream(cert("client.key")).rdbuf();
  }
  TlsTestPeer peer(peer_opts());
  QuenvarClient::Options o = client_opts(peer.port());
  o.cert = combined;
  o.key.reset();
  QuenvarClient client(o);
  EXPECT_TRUE(client.connected());
}

// Without a CA file the client uses OpenSSL's default locations, which SSL_CERT_FILE overrides.
// The variable is read anew for each client, so two clients built in one process with the same
// options can differ in what they accept.
TEST_F(QuenvarClientTest, DefaultTrustStoreFollowsSslCertFile) {
  TlsTestPeer peer(peer_opts());
  QuenvarClient::Options o = client_opts(peer.port());
  o.cacert.reset();
  setenv("SSL_CERT_FILE", cert("ca.pem").c_str(), 1);
  QuenvarClient trusting(o);
  setenv("SSL_CERT_FILE", cert("other-ca.pem").c_str(), 1);
  QuenvarClient distrusting(o);
  // Removed before the checks, so that a failure here leaves no altered trust store to the tests
  // that follow.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(trusting.connected());
  EXPECT_FALSE(distrusting.connected());
}

// A serialize() error is handled like a failed write: the client reconnects, tries once more,
// reports the loss and keeps the new connection. The peer therefore sees two connections, the
// first without packets and the second with the good event.
TEST_F(QuenvarClientTest, UnencodableEventReplacesTheConnectionAndIsReported) {
  TlsTestPeer peer(peer_opts());
  QuenvarClient client(client_opts(peer.port()));
  testing::internal::CaptureStderr();
  client.send_event(QuenvarEvent({1, -1, "h", {}, {}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), LOST);
  EXPECT_TRUE(client.connected());

  QuenvarEvent good = event(1);
  client.send_event(good);
  ASSERT_TRUE(peer.wait_for(total_packets(1)));
  auto conns = peer.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[0].packets.empty());
  EXPECT_EQ(conns[1].packets, std::vector<Packet>{good.serialize()});
}

// close() does not retire the client; the next send opens a second connection.
TEST_F(QuenvarClientTest, CloseIsHarmlessTwiceAndSendConnectsAgain) {
  TlsTestPeer peer(peer_opts());
  QuenvarClient client(client_opts(peer.port()));
  client.close();
  client.close();
  EXPECT_FALSE(client.connected());
  ASSERT_TRUE(peer.wait_for([](const auto& cs) { return cs.size() == 1 && cs[0].closed; }));

  client.send_event(event(1));
  EXPECT_TRUE(client.connected());
  ASSERT_TRUE(peer.wait_for(total_packets(1)));
  EXPECT_EQ(peer.connections().size(), 2u);
}

TEST_F(QuenvarClientTest, StalledPeerCannotHoldSendBeyondTheTimeLimit) {
  TlsTestPeer::Options po = peer_opts();
  // The peer accepts the connection but never reads, and its small receive buffer makes the
  // client's writes block sooner.
  po.read = false;
  po.rcvbuf = 4096;
  TlsTestPeer peer(po);
  QuenvarClient::Options co = client_opts(peer.port());
  co.timeout = 500ms;
  QuenvarClient client(co);
  ASSERT_TRUE(client.connected());

  // Fill the buffers until a write has to wait; that send must still return
  // within two write limits and a reconnect.
  bool stalled = false;
  testing::internal::CaptureStderr();
  // The system decides how much it buffers, so the loop sends until one call is slow. The bound of
  // 20000 ends the test should none ever be.
  for (int i = 0; i < 20000 && !stalled; ++i) {
    auto start = std::chrono::steady_clock::now();
    client.send_event(event(i));
    auto took = std::chrono::steady_clock::now() - start;
    // Two writes of 500 ms each make 1000 ms, which leaves 1500 ms for the reconnect between them
    // and a busy machine.
    ASSERT_LT(took, 2500ms) << "send " << i;
    // Set a little below the 500 ms limit, so that a wait measured slightly short still counts as
    // a stall.
    stalled = took >= 450ms;
  }
  // Ends the capture. The text is dropped because a stalled send may or may not report a loss,
  // depending on whether its second attempt got through.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stalled) << "the peer's buffers never filled up";
}

// The daemon's stop cuts every wait of a send, however long the time limit.
TEST_F(QuenvarClientTest, AbortCheckEndsAStalledSendBeforeTheTimeLimit) {
  TlsTestPeer::Options po = peer_opts();
  po.read = false;
  po.rcvbuf = 4096;
  TlsTestPeer peer(po);
  QuenvarClient::Options co = client_opts(peer.port());
  // So long that only the abort check can end the stalled send within the 5 s allowed below.
  co.timeout = 60s;
  QuenvarClient client(co);
  ASSERT_TRUE(client.connected());
  const auto start = std::chrono::steady_clock::now();
  // The check begins to answer true 300 ms after the start and stays true, so it also stops the
  // reconnect and the second write, not just the first wait.
  client.set_abort_check([start] { return std::chrono::steady_clock::now() >= start + 300ms; });
  testing::internal::CaptureStderr();
  bool lost = false;
  for (int i = 0; i < 20000 && !lost; ++i) lost = !client.send_event(event(i));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lost) << "the peer's buffers never filled up";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(QuenvarClientTest, WriteToAClosedPeerDoesNotRaiseSigpipe) {
  // The peer runs threads, and a plain fork would copy only the calling one. This style starts the
  // test program afresh for the child, which runs the suite's setup again. SIGPIPE is put back to
  // its default there, so a raised signal would kill the child and the expected exit code 0 would
  // not appear.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        {
          TlsTestPeer::Options o = peer_opts();
          o.close_after = 1;
          TlsTestPeer peer(o);
          QuenvarClient client(client_opts(peer.port()));
          client.send_event(event(1));
          peer.wait_for([](const auto& cs) { return !cs.empty() && cs[0].closed; });
          for (int i = 2; i < 6; ++i) client.send_event(event(i));
        }
        TearDownTestSuite();  // the child made its own certificates
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// Settings that can never work throw from the constructor, unlike a service that is down, which
// may come back.
TEST_F(QuenvarClientTest, BadCertificateOrHostThrowsBeforeConnecting) {
  TlsTestPeer peer(peer_opts());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing: cert() is static.
    void (*change)(QuenvarClient::Options&);
  };
  const Case cases[] = {
      {"missing cert file", [](auto& o) { o.cert = cert("nope.pem"); }},
      {"no cert", [](auto& o) { o.cert.reset(); }},
      {"missing key file", [](auto& o) { o.key = cert("nope.key"); }},
      {"key of another certificate", [](auto& o) { o.key = cert("server.key"); }},
      {"cert file is not PEM", [](auto& o) { o.cert = cert(".sans"); }},
      {"missing CA file", [](auto& o) { o.cacert = cert("nope-ca.pem"); }},
      {"empty host", [](auto& o) { o.host = ""; }},
      {"no host", [](auto& o) { o.host.reset(); }},
  };
  for (const Case& c : cases) {
    // Each case starts from working options and spoils one, so the exception can only come from
    // that setting.
    QuenvarClient::Options o = client_opts(peer.port());
    c.change(o);
    EXPECT_THROW(QuenvarClient{o}, TlsError) << c.name;
  }
  // The peer was reachable all along, so an empty list shows that the settings are checked before
  // the client opens a connection.
  EXPECT_TRUE(peer.connections().empty());
}

}  // namespace

}  // namespace talmer
