// A real consumer through the loss of its server: the simulator stopped and
// started again on the same port, the server's "RECONNECT", and bad input
// from the server (an undecodable body, an unknown message type, a block
// that does not inflate, a block cut off by a dropped connection). In every
// case the application sees "DISCONNECTED", one stale notice per client,
// then "CONNECTED", and every subscription comes back with a fresh image
// equal to the server's; no callback sees a broken message.
#include "e2e_util.h"

#include <algorithm>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_config()));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
    // Three records, one of them with two clients.
    const std::pair<const char*, const char*> subs[] = {
        {"KVN1", "SIM0001"}, {"KVN1", "sim0001"}, {"KVN1", "SIM0002"}, {"KVN2", "MSFT"}};
    for (const auto& s : subs) {
      int tag = 0;
      ASSERT_EQ(consumer->request(watch(s.first, s.second), Recorder::data_cb, &rec, &tag),
                RT_NO_ERROR);
      tags.push_back(tag);
      keys.push_back(s.second);
      services.push_back(s.first);
    }
    ASSERT_TRUE(pump(*consumer, [&] { return images() == 4; }));
    unsigned srv = 0;
    ASSERT_TRUE(pump(*consumer, [&] {
      consumer->num_tags(&srv);
      return srv == 3;
    }));
    rec.clear();
  }
  void TearDown() override {
    consumer.reset();
    sim->stop();
  }
  size_t images() {
    return rec.count([](const Seen& s) { return is_image(s); });
  }
  size_t count(int tag, bool (*kind)(const Seen&)) {
    return rec.count([&](const Seen& s) { return s.tag == tag && kind(s); });
  }
  std::string record_key(size_t i) {
    std::string k = keys[i];
    std::transform(k.begin(), k.end(), k.begin(), ::toupper);
    return k;
  }

  // After the loss: "DISCONNECTED" (not connected), one stale notice per
  // client with its record's key and the reason, then "CONNECTED" and a
  // fresh image per client; the clients of one record share one stream
  // again and updates flow to all four.
  void expect_recovered(uint64_t watches_before) {
    ASSERT_TRUE(pump(
        *consumer, [&] { return rec.count_ctrl("CONNECTED") >= 1 && images() >= 4; }, 20000))
        << "control: " << ::testing::PrintToString(rec.ctrl_names()) << " images " << images();
    const std::vector<std::string> names = rec.ctrl_names();
    const auto disc = std::find(names.begin(), names.end(), "DISCONNECTED");
    const auto conn = std::find(names.begin(), names.end(), "CONNECTED");
    ASSERT_NE(disc, names.end());
    EXPECT_LT(disc - names.begin(), conn - names.begin()) << "DISCONNECTED before CONNECTED";
    EXPECT_FALSE(rec.ctrl()[disc - names.begin()].is_connected);
    EXPECT_TRUE(rec.ctrl()[conn - names.begin()].is_connected);
    EXPECT_NE(rec.ctrl()[disc - names.begin()].error, 0);

    // The data in order: per client one stale notice, before its new image.
    for (size_t i = 0; i < tags.size(); ++i) {
      SCOPED_TRACE(keys[i]);
      EXPECT_EQ(count(tags[i], is_stale_notice), 1u);
      EXPECT_EQ(count(tags[i], is_image), 1u);
      bool stale_seen = false;
      for (const Seen& s : rec.data()) {
        if (s.tag != tags[i]) continue;
        if (is_stale_notice(s)) {
          stale_seen = true;
          EXPECT_STREQ(s.msg.get_stale_reason(), "Server Closed Connection");
          EXPECT_EQ(s.msg.get_key(), record_key(i));
        } else if (is_image(s)) {
          EXPECT_TRUE(stale_seen) << "the fresh image comes after the stale notice";
          EXPECT_FALSE(s.rec_stale);
          EXPECT_EQ(s.rec_fields, truth(*sim, services[i], keys[i]));
        }
      }
    }
    EXPECT_EQ(sim->stats().watches, watches_before + 4) << "each client re-requested";
    unsigned srv = 0;
    EXPECT_TRUE(pump(*consumer,
                     [&] {
                       consumer->num_tags(&srv);
                       return srv == 3;
                     }))
        << srv << " server subscriptions";
    EXPECT_TRUE(consumer->is_connected());

    rec.clear();
    EXPECT_EQ(sim->tick(1), 3);
    ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 4; }));
    for (size_t i = 0; i < tags.size(); ++i)
      EXPECT_EQ(image_of(*consumer, tags[i]), truth(*sim, services[i], keys[i])) << keys[i];
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
  std::vector<int> tags;
  std::vector<std::string> keys, services;
};

TEST_F(Recovery, ServerLostAndBack) {
  const uint64_t watches = sim->stats().watches;
  const unsigned short port = sim->port();
  sim->stop();
  ASSERT_TRUE(pump(*consumer, [&] { return rec.count_ctrl("DISCONNECTED") == 1; }));
  EXPECT_FALSE(consumer->is_connected());
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count([](const Seen& s) { return is_stale_notice(s); }) == 4; }));
  // While the server is away the consumer keeps trying; nothing else comes.
  pump_for(*consumer, 300);
  EXPECT_EQ(rec.count([](const Seen& s) { return !is_stale_notice(s); }), 0u);
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 1u) << "one notice of the loss, not one per retry";

  ASSERT_EQ(sim->start(), 0);
  ASSERT_EQ(sim->port(), port);
  expect_recovered(watches);
}

TEST_F(Recovery, ServerAsksForReconnect) {
  const uint64_t watches = sim->stats().watches;
  const uint64_t accepted = sim->stats().accepted;
  ASSERT_EQ(sim->send_reconnect(0), 1);
  expect_recovered(watches);
  EXPECT_EQ(sim->stats().accepted, accepted + 1) << "one new connection";
}

// "RECONNECTING" comes first, then the loss and the new login.
TEST_F(Recovery, ReconnectOrderOfEvents) {
  ASSERT_EQ(sim->send_reconnect(0), 1);
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count_ctrl("CONNECTED") == 1; }, 20000));
  const std::vector<std::string> names = rec.ctrl_names();
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "RECONNECTING");
  EXPECT_EQ(names[1], "DISCONNECTED");
  EXPECT_EQ(names[2], "CONNECTED");
}

TEST_F(Recovery, BadInputDropsAndReestablishes) {
  struct Case {
    const char* name;
    int (FeedSimulator::*send)(int);
  } cases[] = {{"undecodable body", &FeedSimulator::send_bad_body},
               {"block that fails to inflate", &FeedSimulator::send_bad_block},
               {"connection dropped mid-block", &FeedSimulator::drop_mid_block}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    const uint64_t watches = sim->stats().watches;
    // Updates in flight ahead of the bad input.
    sim->tick(2);
    ASSERT_EQ((sim.get()->*c.send)(FeedSimulator::ALL), 1);
    ASSERT_TRUE(pump(*consumer, [&] { return rec.count_ctrl("DISCONNECTED") == 1; }));
    ASSERT_TRUE(pump(*consumer, [&] {
      return rec.count([](const Seen& s) { return is_stale_notice(s); }) == 4;
    }));
    expect_recovered(watches);
    if (::testing::Test::HasFatalFailure()) return;
    // Recovery left the consumer usable: a new request is answered.
    int extra = 0;
    ASSERT_EQ(consumer->request(watch("KVN1", "SIM0003"), Recorder::data_cb, &rec, &extra),
              RT_NO_ERROR);
    ASSERT_TRUE(pump(*consumer, [&] { return count(extra, is_image) == 1; }));
    ASSERT_EQ(consumer->cancel(extra), RT_NO_ERROR);
  }
}

// A message of a type the client does not know is skipped: the connection
// stays, the updates around it arrive, and no callback sees it.
TEST_F(Recovery, UnknownMessageTypeIsSkipped) {
  const uint64_t accepted = sim->stats().accepted;
  sim->tick(1);
  ASSERT_EQ(sim->send_unknown_type(), 1);
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 8; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(rec.data_count(), 8u) << "two updates for each of four clients, nothing else";
  EXPECT_EQ(rec.count([](const Seen& s) { return is_update(s); }), 8u);
  EXPECT_TRUE(rec.ctrl().empty());
  EXPECT_TRUE(consumer->is_connected());
  EXPECT_EQ(sim->stats().accepted, accepted);
  for (size_t i = 0; i < tags.size(); ++i)
    EXPECT_EQ(image_of(*consumer, tags[i]), truth(*sim, services[i], keys[i])) << keys[i];
}

}  // namespace
}  // namespace kvn_e2e
