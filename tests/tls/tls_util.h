// Helpers of the TLS tests: throw-away certificates made once per test
// program by make-feed-certs (a trusted CA; certificates for 127.0.0.1 and
// localhost that it signs, one for another host name, an expired one, and
// one from a CA nobody trusts), and a feed simulator behind a TLS front that
// presents one of them.
//
// Threads: the test thread.
#ifndef KVN_TESTS_TLS_TLS_UTIL_H
#define KVN_TESTS_TLS_TLS_UTIL_H

#include <feed_sim.h>
#include <tls_front.h>

#include <tavo/rt_api>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net_peers.h"

namespace kvn_tls_test {

class TlsCerts {
 public:
  // The certificates, made on the first call; error() says what went wrong.
  static const TlsCerts& get() {
    static const TlsCerts certs;
    return certs;
  }
  const std::string& error() const { return m_error; }
  std::string ca() const { return m_dir.path() + "/ca.pem"; }
  std::string cert(const std::string& name) const { return m_dir.path() + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return m_dir.path() + "/" + name + ".key"; }

 private:
  TlsCerts() {
    m_error = kvn_test::net_run(
        {"/bin/bash", std::string(KVN_SOURCE_DIR) + "/tests/tls/make-feed-certs", m_dir.path()},
        m_dir.path() + "/make-feed-certs.log", 60000);
  }
  kvn_test::NetTempDir m_dir;
  std::string m_error;
};

// The simulator on a plain port and a TLS front on another presenting
// certificate cert_name; stopped on destruction.
class TlsFeed {
 public:
  explicit TlsFeed(const KVN::kvnfeed::FeedConfig& config, const std::string& cert_name = "server")
      : sim(config), m_cert(cert_name) {}
  ~TlsFeed() {
    if (front) front->stop();
    sim.stop();
  }
  // "" or what went wrong.
  std::string start() {
    const int rc = sim.start();
    if (rc != 0) return "simulator: error " + std::to_string(rc);
    KVN::kvnfeed::TlsFrontConfig fc;
    fc.backend_port = sim.port();
    fc.cert_file = TlsCerts::get().cert(m_cert);
    fc.key_file = TlsCerts::get().key(m_cert);
    front.reset(new KVN::kvnfeed::TlsFront(fc));
    return front->start();
  }
  // "127.0.0.1:port" of the TLS front.
  std::string address() const { return front->address(); }
  unsigned short port() const { return front->port(); }

  KVN::kvnfeed::FeedSimulator sim;
  std::unique_ptr<KVN::kvnfeed::TlsFront> front;

 private:
  std::string m_cert;
};

// Clears the properties the TLS and HTTPS clients read, around a test, and
// trusts the test CA for the feed.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TlsCerts::get().error(), "");
    clear_properties();
    KVN::Pylon::set_property("RT_TLS_CA_FILE", TlsCerts::get().ca().c_str());
  }
  void TearDown() override { clear_properties(); }
  static void clear_properties() {
    for (const char* p :
         {"RT_TLS_CA_FILE", "RT_TLS_VERIFY", "RT_TLS_SERVER_NAME", "RT_HTTPS_CA_FILE",
          "RT_HTTPS_VERIFY", "RT_CONNECTION", "RT_HOST", "RT_USER", "RT_PASSWD"})
      KVN::Pylon::set_property(p, "");
  }
};

}  // namespace kvn_tls_test

#endif
