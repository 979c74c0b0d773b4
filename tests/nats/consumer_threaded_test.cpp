// RT_Consumer reading records from NATS ("nats://" server entries) against
// real peers: the feed simulator in this process, the kvnbridge program
// logged in to it and a nats-server with JetStream. Several consumers on many
// records end with the simulator's images, late joiners included, with one
// image per subscription and no stale notice; a killed bridge makes every
// record stale and its restart freshens them, a new bridge instance alone
// makes every record join it, and so does the loss and
// return of the bridge's feed; a killed NATS server makes the
// consumer hear "DISCONNECTED" and its restart brings the records back; a
// service the feed does not have is reported stale; no NATS at all is a
// failed login, and NATS coming up later a "CONNECTED". Consumers with the
// Level 2 feature keep the simulator's order book from the record's stream
// on NATS, late joiners included.
#include "consumer_fixture.h"
#include "nats_util.h"

#include <book_ladder.h>

#include <Level2Feature>
#include <Level2Filter>

#include <tavo/rt_api>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KVN;
using namespace kvn_e2e;
using namespace kvn_nats_consumer_test;
using kvn_test::NatsServerOptions;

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
      if (i == 0) {
        EXPECT_GT(updates, 0u) << t.second;
      }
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
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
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

  ASSERT_EQ(start_bridge(), "");
  expect_fresh_again(c, tags);
}

TEST_F(NatsConsumer, NatsServerKilledAndRestarted) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  const size_t ctrl_before = rec.ctrl().size();
  m_nats.stop();
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "DISCONNECTED", ctrl_before); }));
  EXPECT_TRUE(all_stale(c, tags, true));
  ASSERT_EQ(m_nats.restart(), "");
  ASSERT_TRUE(pump_all([&] { return has_ctrl(rec, "CONNECTED", ctrl_before); }));
  expect_fresh_again(c, tags);
}

TEST_F(NatsConsumer, BridgesFeedLostAndBack) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  const unsigned short port = m_sim->port();
  m_sim->stop();
  ASSERT_TRUE(pump_all([&] { return all_stale(c, tags, true); }))
      << "no stale notice without the feed";
  EXPECT_FALSE(has_ctrl(rec, "DISCONNECTED")) << "NATS itself was not lost";
  ASSERT_EQ(m_sim->start(), 0);
  ASSERT_EQ(m_sim->port(), port);
  expect_fresh_again(c, tags);
}

// A bridge restarted before its silence counts as lost: the new instance's
// heartbeat alone makes every record join it. Keeps are rare here (the
// lease is long) and no update follows the restart, while the market moved
// with no bridge carrying it (a direct consumer keeps the records watched
// at the feed): only that join brings the consumer the simulator's images.
class NatsConsumerRareKeeps : public NatsConsumer {
 protected:
  std::vector<std::string> bridge_options() const override {
    return {"--heartbeat-ms", "2000", "--lease-ms", "600000"};
  }
};

TEST_F(NatsConsumerRareKeeps, NewBridgeInstanceMakesEveryRecordJoin) {
  Recorder rec;
  RT_Consumer* c = consumer(&rec);
  const std::map<int, std::string> tags = watch_first(c, &rec, 3);
  ASSERT_TRUE(pump_all([&] { return images_true(c, tags); }));
  // A heartbeat of the first bridge is heard (one every 2 s).
  pump_all([] { return false; }, 2500);

  RT_Consumer direct;
  ASSERT_EQ(direct.set_connection_info(m_sim->address().c_str(), "demo", "demo"), RT_NO_ERROR);
  ASSERT_EQ(direct.connect(false), RT_NO_ERROR);
  Recorder direct_rec;
  for (const auto& t : tags) watch_key(&direct, &direct_rec, "KVN1", t.second);
  ASSERT_TRUE(pump_all([&] {
    direct.dispatch(5);
    return direct_rec.data().size() >= tags.size();
  }));

  m_bridge.stop();
  ASSERT_GT(m_sim->tick(3), 0);
  ASSERT_TRUE(pump_all([&] {
    direct.dispatch(5);
    return !images_true(c, tags);
  })) << "the market did not move";
  ASSERT_EQ(start_bridge(), "");
  // Well before the consumer's first keep (10 s after its connection, the
  // default lease's third), which would carry the records too.
  EXPECT_TRUE(pump_all([&] { return images_true(c, tags) && all_stale(c, tags, false); }, 5000))
      << "the records did not join the new bridge";
}

// A session's threads end with close(): a consumer connected, reading and
// closed leaves the process with the threads it had before (libnats's own
// shared threads, started by the first session, stay).
TEST_F(NatsConsumer, CloseLeavesNoThread) {
  auto session = [&] {
    Recorder rec;
    RT_Consumer* c = consumer(&rec);
    const std::map<int, std::string> tags = watch_first(c, &rec, 2);
    EXPECT_TRUE(pump_all([&] { return images_true(c, tags); }));
    m_consumers.clear();
  };
  session();
  const size_t before = thread_count();
  session();
  // libnats ends a connection's threads on their own after its destruction.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_count(), before);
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

// Consumers with the Level 2 feature on one book, each keeping a ladder from
// the stamped indexes; books_match() holds when every ladder has exactly
// the simulator's resting orders, in the same ranks at every consumer.
class NatsLevel2 : public NatsConsumer {
 protected:
  using Ladder = KVN::kvnwatch::BookLadder;
  static constexpr int kMax = 4;
  const std::string m_key = "VOD-XLON:L2";

  void SetUp() override {
    NatsConsumer::SetUp();
    std::ofstream(kvn::datafeed::LEVEL2_MARKETS_FILE)
        << "<Level2Markets>\n<Market>\n<ISO>XLON</ISO>\n"
           "<SortColumn direction=\"ascending\">TIME</SortColumn>\n</Market>\n</Level2Markets>\n";
  }

  // A new consumer with the feature, watching the book.
  void watch_book() {
    ASSERT_LT(m_n, kMax);
    Client& cl = m_clients[m_n];
    cl.out_of_step = &m_out_of_step;
    RT_Consumer* c = consumer(&m_recs[m_n]);
    ASSERT_TRUE(m_features[m_n].enable(*c));
    ASSERT_EQ(c->request(watch("KVN1", m_key), on_data, &cl, &cl.tag), RT_NO_ERROR);
    ++m_n;
  }

  // Whether ladders a and b hold the same levels, and some.
  static bool same_ladder(const Ladder& a, const Ladder& b) {
    size_t levels = 0;
    for (int s = 0; s < 2; ++s) {
      const auto& x = a.side(static_cast<Ladder::Side>(s));
      const auto& y = b.side(static_cast<Ladder::Side>(s));
      if (x.size() != y.size()) return false;
      for (size_t j = 0; j < x.size(); ++j)
        if (x[j].id != y[j].id || x[j].price != y[j].price || x[j].size != y[j].size) return false;
      levels += x.size();
    }
    return levels > 0;
  }

  bool books_match() {
    std::map<std::string, kvnfeed::Level2Order> truth;
    if (!m_sim->level2_orders("KVN1", m_key, &truth) || truth.empty()) return false;
    for (int s = 0; s < 2; ++s) {
      const Ladder::Side side = static_cast<Ladder::Side>(s);
      std::vector<std::string> want;
      for (const auto& o : truth)
        if (s == 0 ? o.second.bid : o.second.ask) want.push_back(o.first);
      for (int i = 0; i < m_n; ++i) {
        std::vector<std::string> have;
        for (const Ladder::Level& l : m_clients[i].ladder.side(side)) have.push_back(l.id);
        std::sort(have.begin(), have.end());
        if (have != want) return false;
      }
    }
    for (int i = 1; i < m_n; ++i)
      if (!same_ladder(m_clients[0].ladder, m_clients[i].ladder)) return false;
    return true;
  }

  struct Client {
    int tag = 0;
    Ladder ladder;
    bool* out_of_step = nullptr;
    size_t received = 0;
    bool first_was_image = false;
  };
  static void on_data(int, const RT_Message* msg, const RT_Record*, void* closure) {
    Client* cl = static_cast<Client*>(closure);
    if (cl->received++ == 0) cl->first_was_image = msg->is_response();
    if (!cl->ladder.apply(*msg)) *cl->out_of_step = true;
  }

  kvn_test::NetScratchCwd m_cwd;
  Recorder m_recs[kMax];
  Level2Feature m_features[kMax];
  Client m_clients[kMax];
  int m_n = 0;
  bool m_out_of_step = false;
};

// Both consumers receive the book's whole stream from the bridge: the
// service is out upstream while they join, so the bridge has no image to
// answer with and both get the upstream image and its order messages as
// frames.
TEST_F(NatsLevel2, BookAtTwoConsumersFromTheUpstreamImage) {
  // No empty stale image while the service is out: the joins are answered
  // when it is back.
  Pylon::set_property("RT_NATS_JOIN_TIMEOUT", "60000");
  // (Until the bridge's login has the service.)
  ASSERT_TRUE(pump_all([&] { return m_sim->service_disable("KVN1") == 1; }));
  watch_book();
  watch_book();
  pump_all([] { return false; }, 500);
  ASSERT_EQ(m_sim->service_enable("KVN1"), 1);
  ASSERT_TRUE(pump_all([&] { return books_match(); })) << "the books at the image";
  for (int round = 0; round < 4; ++round) {
    m_sim->tick(50);
    ASSERT_TRUE(pump_all([&] { return books_match(); })) << "the books after round " << round;
  }
  EXPECT_FALSE(m_out_of_step);
}

// Late joiners are answered with the bridge's image and the resting orders
// after it, in one frame: their books are the simulator's and the early
// consumer's, joined while orders flow, and stay so.
TEST_F(NatsLevel2, LateJoinersGetTheBookWithTheImage) {
  watch_book();
  ASSERT_TRUE(pump_all([&] { return books_match(); })) << "the early consumer's book";
  m_sim->tick(60);  // a book that has moved on since the upstream image
  ASSERT_TRUE(pump_all([&] { return books_match(); }));
  for (int late = 0; late < 3; ++late) {
    watch_book();
    // A few orders flow while the join goes through the bridge (few: a
    // joiner without the resting orders would not see most of them touched).
    for (int i = 0; i < 5; ++i) {
      m_sim->tick(1);
      pump_all([] { return false; }, 30);
    }
    ASSERT_TRUE(pump_all([&] { return books_match(); })) << "late joiner " << late;
  }
  for (int round = 0; round < 3; ++round) {
    m_sim->tick(40);
    ASSERT_TRUE(pump_all([&] { return books_match(); })) << "the books after round " << round;
  }
  EXPECT_FALSE(m_out_of_step);
  // Each late joiner's first message was its image: its book came with the
  // join answer, not from order messages it happened to see.
  for (int i = 1; i < m_n; ++i) EXPECT_TRUE(m_clients[i].first_was_image) << i;
}

// With the bridge gone, a late joiner reads the bucket: the image the bridge
// left, flagged stale, and no orders (a stale record's book is empty: the
// orders after the image in its frame would make it fresh). The bridge's
// return brings both consumers the simulator's book.
TEST_F(NatsLevel2, BucketImageThenTheBridgesBook) {
  watch_book();
  m_sim->tick(60);
  ASSERT_TRUE(pump_all([&] { return books_match(); }));
  pump_all([] { return false; }, 500);  // the bucket's writes are coalesced
  m_bridge.stop();
  watch_book();
  ASSERT_TRUE(pump_all([&] { return m_clients[1].received > 0; }));
  pump_all([] { return false; }, 200);
  EXPECT_TRUE(m_clients[1].first_was_image);
  EXPECT_EQ(m_clients[1].received, 1u);
  const RT_Record* r = nullptr;
  ASSERT_EQ(m_consumers[1]->get_record(m_clients[1].tag, &r), RT_NO_ERROR);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->is_stale());
  EXPECT_EQ(r->get_stale_reason().to_string(), "No answer from the bridge");

  m_sim->tick(20);  // orders leave while no bridge carries the book
  ASSERT_EQ(start_bridge(), "");
  ASSERT_TRUE(pump_all([&] { return books_match(); })) << "the books after the bridge's return";
  m_sim->tick(40);
  ASSERT_TRUE(pump_all([&] { return books_match(); }));
  EXPECT_FALSE(m_out_of_step);
}

// A NATS user granted one service (KVN2): its records, its demands, the
// heartbeat, and bucket reads of its keys only (JetStream's direct get, by
// subject), besides the stream information the bucket's binding asks for;
// its replies come to an inbox of its own (RT_NATS_INBOX_PREFIX), the only
// one it may read.
class NatsConsumerOneService : public NatsConsumer {
 protected:
  void SetUp() override {
    NatsConsumer::SetUp();
    Pylon::set_property("RT_NATS_INBOX_PREFIX", "_INBOX_kvn2");
  }
  void TearDown() override {
    Pylon::set_property("RT_NATS_INBOX_PREFIX", "");
    NatsConsumer::TearDown();
  }
  NatsServerOptions nats_options() const override {
    NatsServerOptions opts = NatsConsumer::nats_options();
    opts.users = {{"bridge", "bridgepw", {}, {}},
                  {"kvn2",
                   "kvn2pw",
                   {"kvn.~demand.KVN2.*", "$JS.API.STREAM.INFO.KV_KVN_IMAGES",
                    "$JS.API.DIRECT.GET.KV_KVN_IMAGES.$KV.KVN_IMAGES.kvn.KVN2.>"},
                   {"kvn.KVN2.*", "kvn.~bridge", "_INBOX_kvn2.>"}}};
    return opts;
  }
  std::vector<std::string> bridge_options() const override {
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
