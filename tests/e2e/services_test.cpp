// Services coming and going at the simulator, seen by a real consumer:
// "SERVICE_DISABLE" holds new requests but keeps the streams,
// "SERVICE_DISCONNECT" makes one service's records stale and leaves the
// other service alone, "SERVICE_ENABLE" sends the held requests and brings
// the stale records back with fresh images.
#include "e2e_util.h"

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_config()));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
  }
  void TearDown() override {
    consumer.reset();
    sim->stop();
  }
  int subscribe(const std::string& service, const std::string& key) {
    int tag = 0;
    EXPECT_EQ(consumer->request(watch(service, key), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
    return tag;
  }
  size_t count(int tag, bool (*kind)(const Seen&)) {
    return rec.count([&](const Seen& s) { return s.tag == tag && kind(s); });
  }
  bool wait_ctrl(const std::string& name, size_t n = 1) {
    return pump(*consumer, [&] { return rec.count_ctrl(name) >= n; });
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
};

TEST_F(Services, DisableHoldsNewRequestsAndKeepsStreams) {
  const int live = subscribe("KVN1", "SIM0001");
  ASSERT_TRUE(pump(*consumer, [&] { return count(live, is_image) == 1; }));

  ASSERT_EQ(sim->service_disable("KVN1"), 1);
  ASSERT_TRUE(wait_ctrl("SERVICE_DISABLE"));
  EXPECT_TRUE(rec.ctrl().back().is_connected);
  EXPECT_EQ(rec.ctrl().back().services, std::vector<std::string>{"KVN1"});

  // The existing stream goes on.
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return count(live, is_update) == 1; }));
  EXPECT_EQ(count(live, is_stale_notice), 0u);

  // A new request is held, not sent.
  const uint64_t watches = sim->stats().watches;
  int held = 0;
  EXPECT_EQ(consumer->request(watch("KVN1", "SIM0002"), Recorder::data_cb, &rec, &held),
            RT_E_NO_SERV);
  ASSERT_GT(held, 0) << "the held subscription has a tag";
  pump_for(*consumer, 200);
  EXPECT_EQ(sim->stats().watches, watches);
  EXPECT_EQ(rec.count([&](const Seen& s) { return s.tag == held; }), 0u);

  // Enabling sends it once; its image arrives without another call.
  ASSERT_EQ(sim->service_enable("KVN1"), 1);
  ASSERT_TRUE(wait_ctrl("SERVICE_ENABLE"));
  ASSERT_TRUE(pump(*consumer, [&] { return count(held, is_image) == 1; }));
  EXPECT_EQ(rec.data().back().rec_fields, truth(*sim, "KVN1", "SIM0002"));
  EXPECT_EQ(sim->stats().watches, watches + 1);
  EXPECT_EQ(count(live, is_image), 1u) << "the live stream was not requested again";
}

TEST_F(Services, DisconnectMakesOneServiceStaleUntilEnabled) {
  const int a1 = subscribe("KVN1", "SIM0001");
  const int a1b = subscribe("KVN1", "sim0001");  // shares a1's stream
  const int a2 = subscribe("KVN1", "SIM0002");
  const int b = subscribe("KVN2", "IBM");
  ASSERT_TRUE(pump(*consumer, [&] {
    return count(a1, is_image) && count(a1b, is_image) && count(a2, is_image) && count(b, is_image);
  }));
  const uint64_t watches = sim->stats().watches;

  ASSERT_EQ(sim->service_disconnect("KVN1"), 1);
  ASSERT_TRUE(wait_ctrl("SERVICE_DISCONNECT"));
  ASSERT_TRUE(pump(*consumer, [&] {
    return count(a1, is_stale_notice) && count(a1b, is_stale_notice) && count(a2, is_stale_notice);
  }));
  for (const Seen& s : rec.data()) {
    if (!is_stale_notice(s)) continue;
    EXPECT_STREQ(s.msg.get_stale_reason(), "Service Closed Connection");
    EXPECT_STREQ(s.msg.get_key(), s.tag == a2 ? "SIM0002" : "SIM0001");
    EXPECT_TRUE(s.rec_stale) << "the image is marked stale";
  }
  EXPECT_EQ(count(b, is_stale_notice), 0u) << "the other service is untouched";
  EXPECT_EQ(count(a1, is_stale_notice), 1u);

  // KVN2 still updates, KVN1 does not.
  rec.clear();
  EXPECT_EQ(sim->tick(1), 1);
  ASSERT_TRUE(pump(*consumer, [&] { return count(b, is_update) == 1; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(rec.data_count(), 1u);
  EXPECT_EQ(sim->stats().watches, watches) << "nothing requested while the service is down";

  // Back: every client of the stale records gets a fresh image, each client
  // re-requested with its own server tag, merged into one stream again.
  ASSERT_EQ(sim->service_enable("KVN1"), 1);
  ASSERT_TRUE(wait_ctrl("SERVICE_ENABLE"));
  ASSERT_TRUE(pump(*consumer, [&] {
    return count(a1, is_image) && count(a1b, is_image) && count(a2, is_image);
  }));
  EXPECT_EQ(sim->stats().watches, watches + 3);
  EXPECT_EQ(image_of(*consumer, a1), truth(*sim, "KVN1", "SIM0001"));
  EXPECT_EQ(image_of(*consumer, a2), truth(*sim, "KVN1", "SIM0002"));
  unsigned srv = 0;
  ASSERT_TRUE(pump(*consumer,
                   [&] {
                     consumer->num_tags(&srv);
                     return srv == 3;
                   }))
      << srv << " server subscriptions for three records";

  rec.clear();
  EXPECT_EQ(sim->tick(1), 3);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 4; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(rec.data_count(), 4u) << "three records, four clients";
  for (const Seen& s : rec.data()) {
    EXPECT_TRUE(is_update(s));
    EXPECT_FALSE(s.rec_stale) << "fresh again";
  }
}

}  // namespace
}  // namespace kvn_e2e
