// A real consumer against the feed simulator behind its TLS front: how a
// TLS server entry is written, login and live data over TLS, bulk data that
// spans many TLS records, keepalives, the loss of the server and recovery,
// and every way the handshake can fail (an untrusted, expired or misnamed
// certificate, a plain server, a stalled peer, close during the handshake),
// each a failed attempt reported before anything of the login was sent,
// with failover to the next server.
#include <tavo/private/TlsStream>

#include <chrono>

#include "../connection/conn_util.h"
#include "../e2e/e2e_util.h"
#include "tls_util.h"

namespace kvn_tls_test {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;
using kvn_conn_test::LogCapture;
using kvn_e2e::Ctrl;
using kvn_e2e::pump;
using kvn_e2e::quiet_config;
using kvn_e2e::Recorder;
using kvn_e2e::watch;

// Short retry timing and an attempt limit of connect_wait_ms.
ConnectionTiming timing(int connect_wait_ms = 5000) {
  ConnectionTiming t;
  t.connect_retry_ms = 100;
  t.connect_wait_ms = connect_wait_ms;
  return t;
}

// A consumer on the connection string conn (user demo:demo unless it names
// one) with timing t.
std::unique_ptr<RT_Consumer> consumer_on(const std::string& conn, Recorder* rec,
                                         const ConnectionTiming& t = timing()) {
  std::unique_ptr<RT_Consumer> c(new RT_Consumer);
  const std::string entry = conn.find('@') == std::string::npos && conn.compare(0, 6, "tls://") == 0
                                ? "tls://demo:demo@" + conn.substr(6)
                                : conn;
  EXPECT_EQ(c->set_connection_info(entry.c_str()), RT_NO_ERROR);
  c->impl->connection.set_timing(t);
  if (rec) c->set_connection_ctrl_cb(Recorder::ctrl_cb, rec);
  return c;
}

// The first control message of a consumer connected in the background.
Ctrl first_ctrl(RT_Consumer& c, Recorder& rec) {
  EXPECT_EQ(c.connect(true), RT_NO_ERROR);
  EXPECT_TRUE(pump(
      c, [&] { return !rec.ctrl().empty(); }, 20000));
  return rec.ctrl().empty() ? Ctrl() : rec.ctrl().front();
}

// A listener of the test's own that takes one connection and never answers:
// once the client's hello has arrived, the client waits in the handshake.
class SilentPeer {
 public:
  SilentPeer() {
    EXPECT_EQ(sys_tcp_server_open(&m_listener, 0, true, SYS_LOCALHOST, 0, 0), 0);
    unsigned ip = 0;
    EXPECT_EQ(sys_getsockname(m_listener, &ip, &m_port), 0);
  }
  ~SilentPeer() {
    sys_close_socket(m_peer);
    sys_close_socket(m_listener);
  }
  std::string address() const { return kvn_test::net_local_address(m_port); }
  // The first bytes the client sent ("" when none came within 5 s).
  std::string first_bytes() {
    int ready = 0;
    if (sys_poll1(m_listener, SYS_POLL_READ, &ready, 5000) != 0 || ready == 0) return "";
    if (sys_tcp_accept(m_listener, &m_peer, nullptr, nullptr) != 0) return "";
    char buf[64];
    int n = 0;
    if (sys_poll1(m_peer, SYS_POLL_READ, &ready, 5000) != 0 || ready == 0) return "";
    if (sys_read(m_peer, buf, sizeof buf, &n) != 0) return "";
    return std::string(buf, static_cast<size_t>(n));
  }
  // Whether the client closed its end within 5 s (what it still sent is
  // read over).
  bool closed_by_client() {
    char buf[4096];
    int ready = 0;
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      if (sys_poll1(m_peer, SYS_POLL_READ, &ready, 5000) != 0 || ready == 0) return false;
      const int rc = sys_read(m_peer, buf, sizeof buf, &n);
      if (rc != 0) return rc == SYS_ERROR_ECLOSED || rc == SYS_ERROR_ECONNRESET;
    }
    return false;
  }

 private:
  sys_socket_t m_listener = SYS_INVALID_SOCKET;
  sys_socket_t m_peer = SYS_INVALID_SOCKET;
  unsigned short m_port = 0;
};

bool saw_login_request(const FeedSimulator& sim) {
  for (const SimEvent& e : sim.events())
    if (e.kind == SimEvent::LOGIN_ACCEPTED || e.kind == SimEvent::LOGIN_REJECTED ||
        e.kind == SimEvent::REQUEST)
      return true;
  return false;
}

using TlsEntries = TlsTest;

// "tls://" in front of a server entry or a host text asks for TLS; the list
// reads back with it, and an entry that is only the prefix names no host.
TEST_F(TlsEntries, ThePrefixMarksTlsServersInEveryForm) {
  struct Case {
    const char* input;  // connection string
    rt_errno rc;
    const char* reads_back;
  } cases[] = {
      {"tls://u:p@h1:7001", RT_NO_ERROR, "tls://u:p@h1:7001"},
      {"tls://h1", RT_NO_ERROR, "tls://h1"},
      {"u:p@h1|tls://h2:7002", RT_NO_ERROR, "u:p@h1|tls://u:p@h2:7002"},
      {"tls://u-9:pa+ss@h1", RT_NO_ERROR, "tls://u-9:pa+ss@h1"},
      {"h1", RT_NO_ERROR, "h1"},
      {"tls://", RT_E_INVAL, ""},
      {"tls://u:p@", RT_E_INVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    RT_Consumer consumer;
    EXPECT_EQ(consumer.set_connection_info(c.input), c.rc);
    EXPECT_STREQ(consumer.get_connection_info(nullptr), c.reads_back);
  }

  // The host argument and the global properties take the same prefix.
  RT_Consumer consumer;
  EXPECT_EQ(consumer.set_connection_info("tls://h1:7001", "u", "p"), RT_NO_ERROR);
  EXPECT_STREQ(consumer.get_connection_info(nullptr), "tls://u:p@h1:7001");
  Pylon::set_property("RT_CONNECTION", "tls://a:b@h2");
  EXPECT_EQ(consumer.set_connection_info(nullptr, "c", nullptr), RT_NO_ERROR);
  EXPECT_STREQ(consumer.get_connection_info(nullptr), "tls://c:b@h2");
  Pylon::set_property("RT_HOST", "h3");
  EXPECT_EQ(consumer.set_connection_info(nullptr, nullptr, nullptr), RT_NO_ERROR);
  EXPECT_STREQ(consumer.get_connection_info(nullptr), "a:b@h3") << "RT_HOST names a plain server";
}

class TlsFeedTest : public TlsTest {
 protected:
  // A feed behind its TLS front and a consumer logged in to it with timing t.
  void start(const ConnectionTiming& t = timing()) {
    feed.reset(new TlsFeed(quiet_config()));
    ASSERT_EQ(feed->start(), "");
    c = consumer_on("tls://" + feed->address(), &rec, t);
    ASSERT_EQ(c->connect(false), RT_NO_ERROR);
  }

  std::unique_ptr<TlsFeed> feed;
  Recorder rec;
  std::unique_ptr<RT_Consumer> c;  // goes first
};

TEST_F(TlsFeedTest, LogsInAndCarriesLiveDataOverTls) {
  start();
  EXPECT_STREQ(c->get_connected_host(), feed->address().c_str());

  int tag = 0;
  ASSERT_EQ(c->request(watch("KVN1", "SIM0001"), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
  ASSERT_TRUE(pump(*c, [&] { return rec.count(kvn_e2e::is_image) == 1; }));
  feed->sim.tick(3);
  ASSERT_TRUE(pump(*c, [&] { return rec.count(kvn_e2e::is_update) == 3; }));
  EXPECT_EQ(kvn_e2e::image_of(*c, tag), kvn_e2e::truth(feed->sim, "KVN1", "SIM0001"));

  EXPECT_EQ(feed->front->handshakes(), 1u);
  const int login = feed->sim.wait_event(
      [](const SimEvent& e) { return e.kind == SimEvent::LOGIN_ACCEPTED; }, 1000);
  ASSERT_GE(login, 0);
  EXPECT_EQ(feed->sim.events()[static_cast<size_t>(login)].request.tag, AUTH_DH);
}

// Updates written back to back fill TLS records of many stream blocks each:
// what one read decrypted beyond the stream's block size must be taken
// without waiting for the socket to become readable again. A reader that
// waited would sit until its poll timed out (a minute, with this timing).
TEST_F(TlsFeedTest, ABurstSpanningManyRecordsArrivesWhole) {
  ConnectionTiming t = timing();
  t.max_idle_ms = 60000;
  start(t);
  std::vector<int> tags;
  for (int i = 0; i < 20; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "SIM%04d", i);
    int tag = 0;
    ASSERT_EQ(c->request(watch("KVN1", key), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
    tags.push_back(tag);
  }
  ASSERT_TRUE(pump(*c, [&] { return rec.count(kvn_e2e::is_image) == 20; }));
  ASSERT_EQ(feed->sim.blast(20000), 1);
  ASSERT_TRUE(pump(
      *c, [&] { return rec.count(kvn_e2e::is_update) == 20000; }, 20000))
      << rec.count(kvn_e2e::is_update) << " updates";
  for (int i = 0; i < 20; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "SIM%04d", i);
    EXPECT_EQ(kvn_e2e::image_of(*c, tags[static_cast<size_t>(i)]),
              kvn_e2e::truth(feed->sim, "KVN1", key))
        << key;
  }
}

TEST_F(TlsFeedTest, KeepalivesCrossTheTlsStreamBothWays) {
  ConnectionTiming t = timing();
  t.max_idle_ms = 200;
  start(t);
  // The consumer's requests reach the simulator, and its responses reach the
  // consumer: without them the line would be dropped after 800 ms of
  // silence, long before the sixth request.
  EXPECT_TRUE(pump(*c, [&] { return feed->sim.stats().ka_req_in >= 6; }));
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u);
  // The consumer answers the server's request.
  ASSERT_EQ(feed->sim.send_keepalive(), 1);
  EXPECT_TRUE(pump(*c, [&] { return feed->sim.stats().ka_resp_in >= 1; }));
  EXPECT_EQ(feed->front->handshakes(), 1u);
}

TEST_F(TlsFeedTest, ALostServerIsReconnectedOverTls) {
  start();
  int tag = 0;
  ASSERT_EQ(c->request(watch("KVN2", "MSFT"), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
  ASSERT_TRUE(pump(*c, [&] { return rec.count(kvn_e2e::is_image) == 1; }));

  ASSERT_EQ(feed->sim.drop(), 1);
  ASSERT_TRUE(pump(
      *c, [&] { return rec.count_ctrl("CONNECTED") == 1 && rec.count(kvn_e2e::is_image) == 2; },
      20000));
  const std::vector<Ctrl> ctrl = rec.ctrl();
  ASSERT_EQ(ctrl.front().name, "DISCONNECTED");
  EXPECT_EQ(ctrl.front().error, SYS_ERROR_ECLOSED);
  EXPECT_EQ(feed->front->handshakes(), 2u);
  feed->sim.tick(1);
  ASSERT_TRUE(pump(*c, [&] { return rec.count(kvn_e2e::is_update) >= 1; }));
  EXPECT_EQ(kvn_e2e::image_of(*c, tag), kvn_e2e::truth(feed->sim, "KVN2", "MSFT"));
}

// A certificate the client does not accept fails the attempt with
// RT_E_ACCESS and the reason, and the feed server behind the front never
// hears of the client.
TEST_F(TlsFeedTest, ACertificateNotAcceptedFailsTheAttemptBeforeTheLogin) {
  struct Case {
    const char* cert;
    const char* host;  // what the entry names
    const char* reason;
  } cases[] = {
      {"rogue", "127.0.0.1", "unable to get local issuer certificate"},
      {"expired", "127.0.0.1", "certificate has expired"},
      {"wronghost", "localhost", "hostname mismatch"},
      {"wronghost", "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cert) + " for " + k.host);
    TlsFeed feed(quiet_config(), k.cert);
    ASSERT_EQ(feed.start(), "");
    rec.clear();
    c = consumer_on("tls://" + std::string(k.host) + ":" + std::to_string(feed.port()), &rec);
    const Ctrl first = first_ctrl(*c, rec);
    EXPECT_EQ(first.name, "DISCONNECTED");
    EXPECT_EQ(first.error, RT_E_ACCESS);
    EXPECT_EQ(first.error_text, std::string("TLS certificate not accepted: ") + k.reason);
    c.reset();
    EXPECT_EQ(feed.sim.stats().accepted, 0u);
  }
}

TEST_F(TlsFeedTest, VerificationIsOffOnlyWhenSaidSoWithAWarning) {
  TlsFeed feed(quiet_config(), "rogue");
  ASSERT_EQ(feed.start(), "");
  LogCapture log;
  Pylon::set_property("RT_TLS_VERIFY", "0");
  c = consumer_on("tls://" + feed.address(), &rec);
  EXPECT_EQ(c->connect(false), RT_NO_ERROR);
  EXPECT_TRUE(log.has("TLS peer verification is off (RT_TLS_VERIFY=0) for " + feed.address()));
  c->disconnect(false);

  // Any other value keeps it on.
  Pylon::set_property("RT_TLS_VERIFY", "no");
  EXPECT_EQ(c->connect(false), RT_E_ACCESS);
}

// RT_TLS_CA_FILE names the trusted CAs; without it RT_HTTPS_CA_FILE does;
// without either the system's store, which knows no test CA.
TEST_F(TlsFeedTest, TheTrustedCasComeFromTheTlsPropertyThenTheHttpsOne) {
  TlsFeed server(quiet_config());
  ASSERT_EQ(server.start(), "");
  const std::string ca = TlsCerts::get().ca();
  const std::string other = TlsCerts::get().cert("rogue-ca");
  struct Case {
    std::string tls_ca, https_ca;
    rt_errno rc;
  } cases[] = {
      {"", "", RT_E_ACCESS},
      {ca, "", RT_NO_ERROR},
      {"", ca, RT_NO_ERROR},
      {other, ca, RT_E_ACCESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("RT_TLS_CA_FILE=" + k.tls_ca + " RT_HTTPS_CA_FILE=" + k.https_ca);
    Pylon::set_property("RT_TLS_CA_FILE", k.tls_ca.c_str());
    Pylon::set_property("RT_HTTPS_CA_FILE", k.https_ca.c_str());
    c = consumer_on("tls://" + server.address(), nullptr);
    EXPECT_EQ(c->connect(false), k.rc);
    c.reset();
  }
}

TEST_F(TlsFeedTest, TheServerListFailsOverFromABadCertificateToAGoodOne) {
  TlsFeed bad(quiet_config(), "expired");
  TlsFeed good(quiet_config());
  ASSERT_EQ(bad.start(), "");
  ASSERT_EQ(good.start(), "");
  LogCapture log;
  c = consumer_on("tls://demo:demo@" + bad.address() + "|tls://" + good.address(), &rec);
  ASSERT_EQ(c->connect(false), RT_NO_ERROR);
  EXPECT_STREQ(c->get_connected_host(), good.address().c_str());
  EXPECT_TRUE(log.has("TLS certificate not accepted: certificate has expired"));
  EXPECT_EQ(bad.sim.stats().accepted, 0u);
  EXPECT_EQ(good.sim.stats().logins_accepted, 1u);
}

TEST_F(TlsFeedTest, APlainServerWhereTlsWasAskedForFailsTheHandshake) {
  FeedSimulator plain(quiet_config());
  ASSERT_EQ(plain.start(), 0);
  c = consumer_on("tls://" + plain.address(), &rec);
  const Ctrl first = first_ctrl(*c, rec);
  EXPECT_EQ(first.name, "DISCONNECTED");
  EXPECT_EQ(first.error, RT_E_PROTOCOL);
  EXPECT_EQ(first.error_text.compare(0, 21, "TLS handshake failed:"), 0) << first.error_text;
  c.reset();
  EXPECT_FALSE(saw_login_request(plain)) << "no login request reached the plain server";
  plain.stop();
}

TEST_F(TlsFeedTest, APlainClientOfATlsServerTimesOutWithoutReachingTheFeed) {
  TlsFeed feed(quiet_config());
  ASSERT_EQ(feed.start(), "");
  c = consumer_on(feed.address(), &rec, timing(1000));
  const Ctrl first = first_ctrl(*c, rec);
  EXPECT_EQ(first.name, "DISCONNECTED");
  EXPECT_EQ(first.error, SYS_ERROR_ETIMEDOUT);
  EXPECT_EQ(first.error_text, "Connection Timed Out");
  c.reset();
  EXPECT_EQ(feed.front->handshakes(), 0u);
  EXPECT_EQ(feed.sim.stats().accepted, 0u);
}

// A peer that takes the connection and the client's hello and never
// answers: the attempt ends at its time limit.
TEST_F(TlsFeedTest, AStalledHandshakeEndsAtTheAttemptLimit) {
  SilentPeer peer;
  c = consumer_on("tls://" + peer.address(), &rec, timing(1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->connect(false), SYS_ERROR_ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The connection waited in the listener's queue with the hello in it.
  const std::string hello = peer.first_bytes();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], 0x16) << "the client's first bytes are a TLS handshake record";
  EXPECT_TRUE(peer.closed_by_client());
}

TEST_F(TlsFeedTest, CloseDuringTheHandshakeIsPrompt) {
  SilentPeer peer;
  // An attempt limit far beyond the bound below: only the close ends it.
  c = consumer_on("tls://" + peer.address(), &rec, timing(120000));
  ASSERT_EQ(c->connect(true), RT_NO_ERROR);
  const std::string hello = peer.first_bytes();
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], 0x16);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->disconnect(false), RT_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(peer.closed_by_client());
}

}  // namespace
}  // namespace kvn_tls_test
