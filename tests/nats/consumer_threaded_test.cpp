// RT_Consumer reading records from NATS ("nats://" server entries) against
// real peers: the feed simulator in this process, the kvnbridge program
// logged in to it and a nats-server with JetStream. Several consumers on many
// records end with the simulator's images, late joiners included, with one
// image per subscription and no stale notice; a killed bridge makes every
// record stale and its restart freshens them; a killed NATS server makes the
// consumer hear "DISCONNECTED" and its restart brings the records back; a
// service the feed does not have is reported stale; no NATS at all is a
// failed login, and NATS coming up later a "CONNECTED". Two consumers with
// the Level 2 feature keep the simulator's order book from the record's
// stream on NATS.
#include "../e2e/e2e_util.h"
#include "nats_util.h"

#include <book_ladder.h>
#include <feed_sim.h>
#include <net_peers.h>

#include <Level2Feature>
#include <Level2Filter>

#include <tavo/rt_api>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KVN;
using namespace kvn_e2e;
using kvn_test::NatsServer;
using kvn_test::NatsServerOptions;
using kvn_test::NetChildProcess;
using kvnfeed::FeedSimulator;

const std::string kBridgePath = std::string(KVN_BINARY_DIR) + "/tools/kvnbridge/kvnbridge";

std::string sim_key(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "SIM%04d", i);
  return buf;
}

class NatsConsumer : public ::testing::Test {
 protected:
  void SetUp() override {
    KVN_SKIP_WITHOUT_NATS_SERVER();
    ASSERT_EQ(m_nats.start(nats_options()), "");
    kvnfeed::FeedConfig config = quiet_config(50);
    config.seed = 7;
    m_sim.reset(new FeedSimulator(config));
    ASSERT_EQ(m_sim->start(), 0);
    ASSERT_EQ(start_bridge(), "");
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

  virtual NatsServerOptions nats_options() const {
    NatsServerOptions opts;
    opts.jetstream = true;
    return opts;
  }
  // What the bridge logs in to NATS with.
  virtual std::vector<std::string> bridge_login() const { return {}; }
  // The connection string of the consumers.
  virtual std::string consumer_entry() const { return m_nats.url(); }

  std::string start_bridge() {
    std::vector<std::string> argv = {
        kBridgePath, "--host",     m_sim->address(), "--user", "demo",       "--password", "demo",
        "--nats",    m_nats.url(), "--heartbeat-ms", "200",    "--lease-ms", "3000"};
    const std::vector<std::string> login = bridge_login();
    argv.insert(argv.end(), login.begin(), login.end());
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

TEST_F(NatsConsumer, SeveralConsumersAndLateJoinersEndWithTheSimulatorsImages) {
  const int kRecords = 20;
  Recorder recs[3];
  RT_Consumer* c[3] = {consumer(&recs[0]), consumer(&recs[1]), consumer(&recs[2])};
  std::map<int, std::string> tags[3];
  for (int k = 1; k <= kRecords; ++k) {
    tags[0][watch_key(c[0], &recs[0], "KVN1", sim_key(k))] = sim_key(k);
    if (k % 2 == 0) tags[1][watch_key(c[1], &recs[1], "KVN1", sim_key(k))] = sim_key(k);
  }
  ASSERT_EQ(m_sim->set_update_rate(40), 0);
  // The third consumer and more of the second's records join at random
  // moments while the updates flow.
  std::mt19937 rng(5);
  std::vector<int> late;
  for (int k = 1; k <= kRecords; ++k) late.push_back(k);
  std::shuffle(late.begin(), late.end(), rng);
  for (int k : late) {
    pump_for(*c[0], static_cast<int>(rng() % 60));
    for (auto& x : m_consumers) x->dispatch(0);
    tags[2][watch_key(c[2], &recs[2], "KVN1", sim_key(k))] = sim_key(k);
    if (k % 2 == 1 && k < 10) tags[1][watch_key(c[1], &recs[1], "KVN1", sim_key(k))] = sim_key(k);
  }
  pump_all([] { return false; }, 1000);
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pump_all([&] { return images_true(c[i], tags[i]); }))
        << "consumer " << i << " differs from the simulator";
  for (int i = 0; i < 3; ++i) {
    for (const auto& t : tags[i]) {
      const std::vector<Seen> seen = seen_for(recs[i], t.first);
      ASSERT_FALSE(seen.empty());
      EXPECT_TRUE(is_image(seen.front())) << t.second;
      size_t images = 0, stale = 0, updates = 0;
      for (const Seen& s : seen) {
        images += is_image(s);
        stale += s.msg.is_stale();
        updates += is_update(s);
      }
      EXPECT_EQ(images, 1u) << "consumer " << i << " " << t.second;
      EXPECT_EQ(stale, 0u) << "consumer " << i << " " << t.second;
      if (i == 0) EXPECT_GT(updates, 0u) << t.second;
    }
  }
}

TEST_F(NatsConsumer, SnapshotsBulkRequestsAndCancels) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const int snap = watch_key(c, &rec, "KVN2", "IBM", true);
  std::vector<int> bulk;
  RT_Request req("KVN1", "");
  ASSERT_EQ(req.encode_key({sim_key(1), sim_key(2), sim_key(3)}), RT_NO_ERROR);
  ASSERT_EQ(c->request(req, Recorder::data_cb, &rec, bulk), RT_NO_ERROR);
  ASSERT_EQ(bulk.size(), 4u);  // the bulk request's own tag, then one per key
  std::map<int, std::string> keys = {
      {bulk[1], sim_key(1)}, {bulk[2], sim_key(2)}, {bulk[3], sim_key(3)}};
  ASSERT_TRUE(pump_all([&] { return images_true(c, keys); }));
  ASSERT_TRUE(pump_all([&] { return !seen_for(rec, snap).empty(); }));
  const std::vector<Seen> s = seen_for(rec, snap);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].msg.is_closed());
  EXPECT_EQ(s[0].msg_fields, truth(*m_sim, "KVN2", "IBM"));

  ASSERT_EQ(c->cancel(bulk[2]), RT_NO_ERROR);
  ASSERT_EQ(m_sim->set_update_rate(50), 0);
  const size_t before = seen_for(rec, bulk[2]).size();
  pump_all([] { return false; }, 1000);
  EXPECT_EQ(seen_for(rec, bulk[2]).size(), before) << "a cancelled record goes on";
  EXPECT_GT(seen_for(rec, bulk[1]).size(), 1u);
}

TEST_F(NatsConsumer, BridgeKilledAndRestarted) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  std::map<int, std::string> tags;
  for (int k = 1; k <= 3; ++k) tags[watch_key(c, &rec, "KVN1", sim_key(k))] = sim_key(k);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  m_bridge.stop();
  ASSERT_TRUE(pump_all([&] {
    for (const auto& t : tags) {
      const std::vector<Seen> s = seen_for(rec, t.first);
      if (s.empty() || !is_stale_notice(s.back())) return false;
    }
    return true;
  })) << "no stale notice without the bridge";
  for (const auto& t : tags)
    EXPECT_STREQ(seen_for(rec, t.first).back().msg.get_stale_reason(), "No bridge on NATS");

  ASSERT_EQ(m_sim->set_update_rate(20), 0);
  ASSERT_EQ(start_bridge(), "");
  ASSERT_TRUE(pump_all([&] {
    for (const auto& t : tags) {
      const RT_Record* r = nullptr;
      if (c->get_record(t.first, &r) != RT_NO_ERROR || r == nullptr || r->is_stale()) return false;
    }
    return true;
  })) << "not freshened by the bridge's return";
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags); }));
}

TEST_F(NatsConsumer, NatsServerKilledAndRestarted) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  std::map<int, std::string> tags;
  for (int k = 1; k <= 3; ++k) tags[watch_key(c, &rec, "KVN1", sim_key(k))] = sim_key(k);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  const size_t ctrl_before = rec.ctrl().size();
  m_nats.stop();
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "DISCONNECTED", ctrl_before); }));
  for (const auto& t : tags) {
    const RT_Record* r = nullptr;
    ASSERT_EQ(c->get_record(t.first, &r), RT_NO_ERROR);
    EXPECT_TRUE(r->is_stale());
  }
  ASSERT_EQ(m_nats.restart(), "");
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "CONNECTED", ctrl_before); }));
  ASSERT_EQ(m_sim->set_update_rate(20), 0);
  ASSERT_TRUE(pump_all([&] {
    for (const auto& t : tags) {
      const RT_Record* r = nullptr;
      if (c->get_record(t.first, &r) != RT_NO_ERROR || r == nullptr || r->is_stale()) return false;
    }
    return true;
  })) << "the records did not come back";
  ASSERT_EQ(m_sim->set_update_rate(0), 0);
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags); }));
}

TEST_F(NatsConsumer, ServiceTheFeedDoesNotHave) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const int tag = watch_key(c, &rec, "NOPE", "X");
  ASSERT_TRUE(pump_all([&] { return !seen_for(rec, tag).empty(); }))
      << "silence for a service the feed does not have";
  // The bridge holds the request for a service its feed does not have and
  // answers nothing: after the join timeout, with no image in the bucket,
  // the consumer says so with an empty image flagged stale.
  const Seen s = seen_for(rec, tag).front();
  EXPECT_TRUE(s.msg.is_response());
  EXPECT_EQ(s.msg.count(), 0);
  EXPECT_TRUE(s.msg.is_stale());
  EXPECT_STREQ(s.msg.get_stale_reason(), "No answer from the bridge");
}

TEST_F(NatsConsumer, NoNatsServerThenOne) {
  m_nats.stop();
  Recorder rec;
  rt_errno rc = RT_NO_ERROR;
  consumer(&rec, false, &rc);
  EXPECT_EQ(rc, RT_E_NO_CONN);
  m_consumers.clear();
  RT_Consumer* c = consumer(&rec, true);
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "DISCONNECTED"); }));
  ASSERT_EQ(m_nats.restart(), "");
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "CONNECTED"); }));
  // The bridge reconnects to NATS by itself too.
  const int tag = watch_key(c, &rec, "KVN2", "IBM");
  std::map<int, std::string> tags = {{tag, "IBM"}};
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags, "KVN2"); }));
}

// Both consumers receive the book's whole stream from the bridge: the
// service is out upstream while they join, so the bridge has no image to
// answer with and both get the upstream image and its order messages as
// frames. (A join answered with the bridge's image carries the record's
// fields only, not its resting orders: see the README.)
TEST_F(NatsConsumer, Level2BookAtTwoConsumers) {
  using Ladder = KVN::kvnwatch::BookLadder;
  kvn_test::NetScratchCwd cwd;
  std::ofstream(kvn::datafeed::LEVEL2_MARKETS_FILE)
      << "<Level2Markets>\n<Market>\n<ISO>XLON</ISO>\n"
         "<SortColumn direction=\"ascending\">TIME</SortColumn>\n</Market>\n</Level2Markets>\n";
  // No empty stale image while the service is out: the joins are answered
  // when it is back.
  Pylon::set_property("RT_NATS_JOIN_TIMEOUT", "60000");
  const std::string key = "VOD-XLON:L2";
  ASSERT_EQ(m_sim->service_disable("KVN1"), 1);
  Recorder recs[2];
  Level2Feature features[2];
  std::map<int, Ladder> ladders[2];
  bool out_of_step = false;
  struct Client {
    std::map<int, Ladder>* ladders;
    bool* out_of_step;
  } clients[2] = {{&ladders[0], &out_of_step}, {&ladders[1], &out_of_step}};
  auto on_data = [](int tag, const RT_Message* msg, const RT_Record*, void* closure) {
    Client* cl = static_cast<Client*>(closure);
    if (!(*cl->ladders)[tag].apply(*msg)) *cl->out_of_step = true;
  };
  int tags[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    RT_Consumer* c = consumer(&recs[i]);
    ASSERT_TRUE(features[i].enable(*c));
    ASSERT_EQ(c->request(watch("KVN1", key), on_data, &clients[i], &tags[i]), RT_NO_ERROR);
  }
  pump_all([] { return false; }, 500);
  ASSERT_EQ(m_sim->service_enable("KVN1"), 1);
  // Both ladders hold exactly the simulator's resting orders, in the same
  // ranks.
  auto books_match = [&] {
    std::map<std::string, kvnfeed::Level2Order> truth;
    if (!m_sim->level2_orders("KVN1", key, &truth) || truth.empty()) return false;
    for (int s = 0; s < 2; ++s) {
      std::vector<std::string> want;
      for (const auto& o : truth)
        if (s == 0 ? o.second.bid : o.second.ask) want.push_back(o.first);
      for (int i = 0; i < 2; ++i) {
        std::vector<std::string> have;
        for (const Ladder::Level& l : ladders[i][tags[i]].side(static_cast<Ladder::Side>(s)))
          have.push_back(l.id);
        std::sort(have.begin(), have.end());
        if (have != want) return false;
      }
      const auto& a = ladders[0][tags[0]].side(static_cast<Ladder::Side>(s));
      const auto& b = ladders[1][tags[1]].side(static_cast<Ladder::Side>(s));
      for (size_t j = 0; j < a.size(); ++j)
        if (a[j].id != b[j].id || a[j].price != b[j].price || a[j].size != b[j].size) return false;
    }
    return true;
  };
  ASSERT_TRUE(pump_all(books_match)) << "the books at the image";
  for (int round = 0; round < 4; ++round) {
    m_sim->tick(50);
    ASSERT_TRUE(pump_all(books_match)) << "the books after round " << round;
  }
  EXPECT_FALSE(out_of_step);
}

// A NATS user granted one service (KVN2): its records, its demands, the
// heartbeat, and bucket reads of its keys only (JetStream's direct get, by
// subject), besides the stream information the bucket's binding asks for.
class NatsConsumerOneService : public NatsConsumer {
 protected:
  NatsServerOptions nats_options() const override {
    NatsServerOptions opts = NatsConsumer::nats_options();
    opts.users = {{"bridge", "bridgepw", {}, {}},
                  {"kvn2",
                   "kvn2pw",
                   {"kvn.~demand.KVN2.*", "$JS.API.STREAM.INFO.KV_KVN_IMAGES",
                    "$JS.API.DIRECT.GET.KV_KVN_IMAGES.$KV.KVN_IMAGES.kvn.KVN2.>"},
                   {"kvn.KVN2.*", "kvn.~bridge", "_INBOX.>"}}};
    return opts;
  }
  std::vector<std::string> bridge_login() const override {
    return {"--nats-user", "bridge", "--nats-password", "bridgepw"};
  }
  std::string consumer_entry() const override {
    return "nats://kvn2:kvn2pw@127.0.0.1:" + std::to_string(m_nats.port());
  }
};

TEST_F(NatsConsumerOneService, OtherServicesRefusedBucketReadOfItsOwn) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const int ibm = watch_key(c, &rec, "KVN2", "IBM");
  const int other = watch_key(c, &rec, "KVN1", sim_key(1));
  std::map<int, std::string> tags = {{ibm, "IBM"}};
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags, "KVN2"); }));
  ASSERT_TRUE(pump_all([&] { return !seen_for(rec, other).empty(); }))
      << "silence for a refused subscription";
  const Seen refused = seen_for(rec, other).front();
  EXPECT_TRUE(refused.msg.is_closed());
  EXPECT_EQ(refused.msg.get_error(), RT_E_ACCESS);

  // Without the bridge, a late joiner reads the bucket: the image the
  // bridge left, flagged stale.
  m_sim->tick(3);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags, "KVN2"); }));
  pump_all([] { return false; }, 500);  // the bucket's writes are coalesced
  m_bridge.stop();
  Recorder late;
  RT_Consumer* c2 = consumer(&late);
  const int tag = watch_key(c2, &late, "KVN2", "IBM");
  ASSERT_TRUE(pump_all([&] { return !seen_for(late, tag).empty(); }));
  const Seen s = seen_for(late, tag).front();
  EXPECT_TRUE(is_image(s));
  EXPECT_STREQ(s.msg.get_stale_reason(), "No answer from the bridge");
  EXPECT_EQ(s.msg_fields, truth(*m_sim, "KVN2", "IBM"));
}

}  // namespace
