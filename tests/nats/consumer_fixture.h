// The fixture of the tests of consumers reading records from NATS: a
// nats-server with JetStream on 127.0.0.1, the feed simulator in this
// process, the kvnbridge program between them, and consumers set to read
// from NATS, with helpers to watch records and compare them with the
// simulator's truth. Subclasses change the NATS server (its options, or
// servers of another kind), the bridge's options and the consumers'
// connection string.
//
// Threads: the test thread; the consumers are dispatched by pump_all.
#ifndef KVN_TESTS_NATS_CONSUMER_FIXTURE_H
#define KVN_TESTS_NATS_CONSUMER_FIXTURE_H

#include "../e2e/e2e_util.h"

#include <feed_sim.h>
#include <nats_server.h>
#include <net_peers.h>

#include <tavo/rt_api>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvn_nats_consumer_test {

using namespace KVN;
using namespace kvn_e2e;
using kvn_test::NatsServer;
using kvn_test::NatsServerOptions;
using kvn_test::NetChildProcess;
using kvnfeed::FeedSimulator;

inline const std::string kBridgePath = std::string(KVN_BINARY_DIR) + "/tools/kvnbridge/kvnbridge";

inline std::string sim_key(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "SIM%04d", i);
  return buf;
}

// The threads of the process now.
inline size_t thread_count() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

class NatsConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    KVN_SKIP_WITHOUT_NATS_SERVER();
    ASSERT_EQ(start_nats(), "");
    kvnfeed::FeedConfig config = quiet_config(50);
    config.seed = 7;
    m_sim.reset(new FeedSimulator(config));
    ASSERT_EQ(m_sim->start(), 0);
    if (with_bridge()) {
      ASSERT_EQ(start_bridge(), "");
    }
    Pylon::set_property("RT_NATS_SERVICES", "KVN1,KVN2,NOPE");
    Pylon::set_property("RT_NATS_JOIN_TIMEOUT", "1000");
  }
  void TearDown() override {
    m_consumers.clear();
    m_bridge.stop();
    if (m_sim) m_sim->stop();
    Pylon::set_property("RT_NATS_SERVICES", "");
    Pylon::set_property("RT_NATS_JOIN_TIMEOUT", "");
  }

  // Starts what the bridge and the consumers reach: "" or why not.
  virtual std::string start_nats() { return m_nats.start(nats_options()); }
  // The bridge's NATS servers (with their options).
  virtual std::vector<std::string> bridge_nats() const { return {"--nats", m_nats.url()}; }
  virtual NatsServerOptions nats_options() const {
    NatsServerOptions opts;
    opts.jetstream = true;
    return opts;
  }
  // Whether SetUp starts the bridge.
  virtual bool with_bridge() const { return true; }
  // What the bridge is started with besides the fixture's own options (a
  // later one of the same name wins): its NATS login, other timings.
  virtual std::vector<std::string> bridge_options() const { return {}; }
  // The connection string of the consumers.
  virtual std::string consumer_entry() const { return m_nats.url(); }

  std::string start_bridge() {
    std::vector<std::string> argv = {
        kBridgePath,      "--host", m_sim->address(), "--user", "demo", "--password", "demo",
        "--heartbeat-ms", "200",    "--lease-ms",     "3000"};
    for (const std::vector<std::string>& more : {bridge_nats(), bridge_options()})
      argv.insert(argv.end(), more.begin(), more.end());
    return m_bridge.start_until_logged(argv, m_dir.path() + "/kvnbridge.log",
                                       "kvnbridge carrying 0 records");
  }

  // A consumer reading from the test's NATS server, connected (synchronously
  // unless async), recording into *rec.
  RT_Consumer* consumer(Recorder* rec, bool async = false, rt_errno* rc = nullptr) {
    m_consumers.emplace_back(new RT_Consumer);
    RT_Consumer* c = m_consumers.back().get();
    EXPECT_EQ(c->set_connection_info(consumer_entry().c_str()), RT_NO_ERROR);
    c->set_connection_ctrl_cb(Recorder::ctrl_cb, rec);
    const rt_errno r = c->connect(async);
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, RT_NO_ERROR);
    return c;
  }

  int watch_key(RT_Consumer* c, Recorder* rec, const std::string& service, const std::string& key,
                bool snapshot = false) {
    int tag = 0;
    EXPECT_EQ(c->request(watch(service, key, snapshot), Recorder::data_cb, rec, &tag), RT_NO_ERROR);
    return tag;
  }

  // Dispatches every consumer until pred holds (bounded).
  bool pump_all(const std::function<bool()>& pred, int timeout_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return pred();
      for (auto& c : m_consumers) c->dispatch(5);
    }
    return true;
  }

  // Whether every tag's live image equals the simulator's.
  bool images_true(RT_Consumer* c, const std::map<int, std::string>& tags,
                   const std::string& service = "KVN1") {
    for (const auto& t : tags)
      if (image_of(*c, t.first) != truth(*m_sim, service, t.second)) return false;
    return true;
  }

  // Watches of KVN1's first n records: client tag to key.
  std::map<int, std::string> watch_first(RT_Consumer* c, Recorder* rec, int n) {
    std::map<int, std::string> tags;
    for (int k = 1; k <= n; ++k) tags[watch_key(c, rec, "KVN1", sim_key(k))] = sim_key(k);
    return tags;
  }

  // Whether every tag has a record, stale or not as asked.
  static bool all_stale(RT_Consumer* c, const std::map<int, std::string>& tags, bool stale) {
    for (const auto& t : tags) {
      const RT_Record* r = nullptr;
      if (c->get_record(t.first, &r) != RT_NO_ERROR || r == nullptr || r->is_stale() != stale)
        return false;
    }
    return true;
  }

  // Under a flow of updates every record turns fresh again (within 30 s: a
  // bridge reconnects to its feed 15 s after losing it); once the flow
  // stops, every image is the simulator's.
  void expect_fresh_again(RT_Consumer* c, const std::map<int, std::string>& tags) {
    ASSERT_EQ(m_sim->set_update_rate(20), 0);
    ASSERT_TRUE(pump_all([&] { return all_stale(c, tags, false); }, 30000))
        << "the records did not turn fresh again";
    ASSERT_EQ(m_sim->set_update_rate(0), 0);
    EXPECT_TRUE(pump_all([&] { return images_true(c, tags); }));
  }

  static std::vector<Seen> seen_for(const Recorder& rec, int tag) {
    std::vector<Seen> out;
    for (const Seen& s : rec.data())
      if (s.tag == tag) out.push_back(s);
    return out;
  }

  static bool has_ctrl(const Recorder& rec, const std::string& name, size_t from = 0) {
    const std::vector<Ctrl> ctrl = rec.ctrl();
    for (size_t i = from; i < ctrl.size(); ++i)
      if (ctrl[i].name == name) return true;
    return false;
  }

  kvn_test::NetTempDir m_dir;
  NatsServer m_nats;
  std::unique_ptr<FeedSimulator> m_sim;
  NetChildProcess m_bridge;
  std::vector<std::unique_ptr<RT_Consumer>> m_consumers;
};

}  // namespace kvn_nats_consumer_test

#endif
