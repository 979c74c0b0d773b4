// Shared set-up of the simulator tests: a quiet configuration (no timed
// updates, keepalives or idle drops unless a test asks), requests, and a
// simulator with one logged-in client.
#ifndef KVN_TESTS_SIM_SIM_FIXTURE_H
#define KVN_TESTS_SIM_SIM_FIXTURE_H

#include "sim_client.h"

#include <feed_sim.h>

#include <tavo/private/RT_Request>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kvn_test {

inline KVN::kvnfeed::FeedConfig quiet_config() {
  KVN::kvnfeed::FeedConfig c;
  c.update_rate = 0;
  c.keepalive_idle_ms = 0;
  c.idle_timeout_ms = 0;
  c.users = {{"demo", "", "demo"}, {"u", "7", "p"}};
  c.services = {{"KVN1", 10, {}}, {"KVN2", 0, {"IBM", "MSFT"}}};
  c.default_service = "KVN1";
  return c;
}

inline KVN::RT_RequestRep make_request(KVN::RT_Request::ReqType type, int tag,
                                       const std::string& service, const std::string& key) {
  KVN::RT_RequestRep r;
  r.type = type;
  r.tag = tag;
  r.service = service;
  r.key = key;
  return r;
}

inline KVN::RT_RequestRep watch(int tag, const std::string& service, const std::string& key) {
  return make_request(KVN::RT_Request::REQUEST_TYPE_WATCH, tag, service, key);
}

inline std::string key_of(const KVN::RT_Message& m) {
  return m.get_key();
}

inline std::string field(const KVN::RT_Message& m, int fid) {
  return m.get(fid).to_string();
}

// Starts sim and logs client in to it as demo.
inline void start_logged_in(KVN::kvnfeed::FeedSimulator& sim, SimClient& client) {
  ASSERT_EQ(sim.start(), 0);
  ASSERT_EQ(client.connect(sim.port()), 0);
  KVN::RT_Message reply;
  ASSERT_EQ(client.login("demo", "", "demo", &reply), 0);
  ASSERT_STREQ(reply.get_key(), "CONNECTED");
}

// A running simulator and a client logged in as demo.
class SimTest : public ::testing::Test {
 protected:
  void start(const KVN::kvnfeed::FeedConfig& config) {
    sim.reset(new KVN::kvnfeed::FeedSimulator(config));
    ASSERT_NO_FATAL_FAILURE(start_logged_in(*sim, client));
  }
  void TearDown() override {
    client.close();
    if (sim) sim->stop();
  }
  // The next data message, which must arrive.
  SimMsg next() {
    SimMsg m;
    EXPECT_EQ(client.next_data(&m, 5000), 1);
    return m;
  }
  // Nothing but keepalives within ms.
  bool quiet_for(int ms) {
    SimMsg m;
    return client.next_data(&m, ms) == 0;
  }

  std::unique_ptr<KVN::kvnfeed::FeedSimulator> sim;
  SimClient client;
};

}  // namespace kvn_test

#endif
