// TLS to NATS ("tls://nats://" entries) against a nats-server that takes
// TLS connections only, with a certificate from a throw-away CA for
// 127.0.0.1: verified against RT_TLS_CA_FILE (and the entry's host), a
// consumer connects and gets a record's image, which the test publishes
// itself as the bridge would when it sees the join; without that CA, or
// with a certificate for another name, the login fails. kvnbridge over TLS
// (--nats-ca): a consumer gets its records from it and their updates, and
// the bridge, which closes libnats at its end, exits with 0 on SIGTERM;
// without the CA it cannot log in. (This program does not close libnats at
// its end: libnats 3.4's nats_Close after TLS was used makes OpenSSL's own
// clean-up at exit crash here.)
#include "consumer_fixture.h"

#include <bus_control.h>
#include <bus_frame.h>
#include <nats_client.h>
#include <nats_subject.h>
#include <token_service.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using namespace KVN::natsbus;
using namespace kvn_e2e;
using namespace kvn_nats_consumer_test;
using kvn_test::NatsServerOptions;

class NatsConsumerTls : public NatsConsumer {
 protected:
  NatsServerOptions nats_options() const override {
    std::vector<std::string> argv = {"/bin/bash", kvn_test::token_service_make_certs(),
                                     m_dir.path() + "/certs"};
    if (!cert_names().empty()) argv.push_back(cert_names());
    const std::string err = kvn_test::net_run(argv, m_dir.path() + "/certs.log", 30000);
    EXPECT_EQ(err, "");
    NatsServerOptions opts = NatsConsumer::nats_options();
    opts.tls_cert = m_dir.path() + "/certs/server.pem";
    opts.tls_key = m_dir.path() + "/certs/server.key";
    return opts;
  }
  // The names the server's certificate carries ("": 127.0.0.1, localhost).
  virtual std::string cert_names() const { return std::string(); }
  bool with_bridge() const override { return false; }
  std::string consumer_entry() const override { return "tls://" + m_nats.url(); }
  void TearDown() override {
    NatsConsumer::TearDown();
    Pylon::set_property("RT_TLS_CA_FILE", "");
  }
  std::string ca_file() const { return m_dir.path() + "/certs/ca.pem"; }
};

TEST_F(NatsConsumerTls, VerifiedAgainstTheCa) {
  Recorder refused;
  rt_errno rc = RT_NO_ERROR;
  consumer(&refused, false, &rc);
  EXPECT_EQ(rc, RT_E_NO_CONN) << "a certificate of an unknown CA taken";
  m_consumers.clear();

  // The test's own TLS connection, standing in for the bridge.
  NatsLogin login;
  login.urls = {m_nats.url()};
  login.tls = true;
  login.ca_file = ca_file();
  login.expected_host = "127.0.0.1";
  std::string error;
  NatsConnectionPtr bus = nats_connect(login, &error);
  ASSERT_TRUE(bus) << error;
  natsSubscription* raw = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw, bus.get(),
                                         demand_subject("kvn", "KVN1", "SIM0001").c_str()),
            NATS_OK);
  NatsSubscriptionPtr demands(raw);
  ASSERT_EQ(natsConnection_FlushTimeout(bus.get(), 5000), NATS_OK);

  Pylon::set_property("RT_TLS_CA_FILE", ca_file().c_str());
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  EXPECT_STREQ(c->impl->connection.get_connection_info(nullptr), ("tls://" + m_nats.url()).c_str());
  const std::map<int, std::string> tags = watch_first(c, &rec, 1);
  natsMsg* m = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&m, demands.get(), 5000), NATS_OK) << "no join";
  NatsMsgPtr join(m);
  Demand d;
  ASSERT_TRUE(
      decode_demand(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)), &d, &error))
      << error;
  EXPECT_EQ(d.verb, DemandVerb::JOIN);

  RT_Message image;
  ASSERT_TRUE(m_sim->image("KVN1", "SIM0001", &image));
  image.set_response_flag(true).set_complete(true);
  std::string frame;
  ASSERT_TRUE(encode_frame(FrameKind::IMAGE, 42, image, &frame));
  ASSERT_EQ(natsConnection_Publish(bus.get(), record_subject("kvn", "KVN1", "SIM0001").c_str(),
                                   frame.data(), static_cast<int>(frame.size())),
            NATS_OK);
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags); }));
}

// A certificate of the trusted CA for another name than the entry's host.
class NatsConsumerTlsOtherName : public NatsConsumerTls {
 protected:
  std::string cert_names() const override { return "DNS:elsewhere.example"; }
};

TEST_F(NatsConsumerTlsOtherName, Refused) {
  Pylon::set_property("RT_TLS_CA_FILE", ca_file().c_str());
  Recorder rec;
  rt_errno rc = RT_NO_ERROR;
  consumer(&rec, false, &rc);
  EXPECT_EQ(rc, RT_E_NO_CONN) << "a certificate for another name taken";
}

// kvnbridge publishing to the TLS-only server.
class NatsBridgeTls : public NatsConsumerTls {
 protected:
  bool with_bridge() const override { return true; }
  std::vector<std::string> bridge_options() const override { return {"--nats-ca", ca_file()}; }
};

TEST_F(NatsBridgeTls, PublishesOverTls) {
  Pylon::set_property("RT_TLS_CA_FILE", ca_file().c_str());
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  m_sim->tick(5);
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags); })) << "updates over TLS";
  const int status = m_bridge.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "kvnbridge's end: wait status " << status << "\n"
      << m_bridge.log();
}

// Without --nats-ca the server's certificate is checked against the
// system's CAs, which do not know the test's: no login.
class NatsBridgeTlsUnknownCa : public NatsConsumerTls {
 protected:
  std::vector<std::string> bridge_options() const override { return {"--nats-tls"}; }
};

TEST_F(NatsBridgeTlsUnknownCa, CannotLogIn) {
  EXPECT_NE(start_bridge(), "") << "a certificate of an unknown CA taken";
  EXPECT_NE(m_bridge.log().find("kvnbridge: "), std::string::npos) << m_bridge.log();
}

}  // namespace
