// Connecting the consumer to the feed simulator: synchronous and
// asynchronous connects, requests held until the login is dispatched, a
// second connect dropping every subscription, a failed connect, and
// disconnect keeping the subscriptions, followed by an asynchronous or a
// synchronous connect that brings them back.
#include "consumer_util.h"

#include <net_peers.h>
#include <tavo/detail/rt_errno>

#include <memory>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace kvn_cons_test;

namespace {

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_sim_config()));
    ASSERT_EQ(sim->start(), 0);
    aim(c, sim->address());
    c.set_connection_ctrl_cb(Recorder::ctrl_cb, &rec);
  }
  void TearDown() override { sim->stop(); }
  int request(const char* key, rt_errno expect = RT_NO_ERROR) {
    int t = 0;
    EXPECT_EQ(c.request(RT_Request(nullptr, key), Recorder::data_cb, &rec, &t), expect);
    return t;
  }
  size_t sim_watches(const std::string& key) const {
    size_t n = 0;
    for (const SimEvent& e : sim->events())
      n += e.kind == SimEvent::REQUEST && e.request.type == RT_Request::REQUEST_TYPE_WATCH &&
           e.request.key == key;
    return n;
  }

  Recorder rec;
  std::unique_ptr<FeedSimulator> sim;
  RT_Consumer c;
};

TEST_F(ConnectTest, SynchronousConnect) {
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  EXPECT_TRUE(c.is_connected());
  ASSERT_NE(c.get_connected_host(), nullptr);
  sys_socket_t fd = SYS_INVALID_SOCKET;
  EXPECT_EQ(c.get_notify_socket(&fd), RT_NO_ERROR);
  EXPECT_NE(fd, SYS_INVALID_SOCKET);
  RT_Message list;
  EXPECT_EQ(c.get_services(&list), 2u);
  const int t = request("SIM0003");
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t) == 1; }));
  RT_Message truth;
  ASSERT_TRUE(sim->image("KVN1", "SIM0003", &truth));
  EXPECT_EQ(rec.data[0].rec_count, truth.count());
  EXPECT_TRUE(rec.ctrl.empty());  // the login of a synchronous connect is not dispatched
  EXPECT_EQ(c.dispatch(0), RT_NO_ERROR);
}

TEST_F(ConnectTest, AsynchronousConnectSendsHeldRequestsOnLogin) {
  ASSERT_EQ(c.connect(true), RT_NO_ERROR);
  EXPECT_FALSE(c.is_connected());
  // Not logged in as far as the consumer knows: held with a valid tag.
  const int t = request("SIM0007", RT_E_NO_CONN);
  EXPECT_EQ(t, 1);
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t) == 1; }));
  ASSERT_FALSE(rec.ctrl.empty());
  EXPECT_EQ(rec.ctrl[0], "CONNECTED");
  EXPECT_TRUE(rec.ctrl_connected[0]);
  EXPECT_TRUE(c.is_connected());
  EXPECT_EQ(sim_watches("SIM0007"), 1u);
}

TEST_F(ConnectTest, AsynchronousConnectWithoutServerIsNotConnected) {
  RT_Consumer lone;
  aim(lone, "127.0.0.1:" + std::to_string(kvn_test::net_free_port()), 60000);
  ASSERT_EQ(lone.connect(true), RT_NO_ERROR);
  EXPECT_EQ(lone.dispatch(0), RT_E_NO_CONN);
  lone.disconnect(false);
  EXPECT_EQ(lone.dispatch(0), RT_E_SHUTDOWN);
}

TEST_F(ConnectTest, FailedSynchronousConnectLeavesConsumerClosed) {
  RT_Consumer lone;
  aim(lone, "127.0.0.1:" + std::to_string(kvn_test::net_free_port()));
  EXPECT_NE(lone.connect(false), RT_NO_ERROR);
  EXPECT_FALSE(lone.is_connected());
  EXPECT_FALSE(lone.impl->is_opened);
  EXPECT_EQ(lone.dispatch(0), RT_E_SHUTDOWN);
}

TEST_F(ConnectTest, SecondConnectDropsEverySubscription) {
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  request("SIM0001");
  request("SIM0002");
  EXPECT_EQ(c.num_tags(), 2u);
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  unsigned srv = 9;
  EXPECT_EQ(c.num_tags(&srv), 0u);
  EXPECT_EQ(srv, 0u);
  EXPECT_EQ(request("SIM0003"), 1);
}

TEST_F(ConnectTest, DisconnectKeepingNeedsAnOpenConsumer) {
  request("SIM0001", RT_E_NO_CONN);
  EXPECT_EQ(c.disconnect(true), RT_NO_ERROR);
  EXPECT_EQ(c.num_tags(), 0u);
}

TEST_F(ConnectTest, DisconnectWithoutKeepingFreesEverything) {
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  const int t = request("SIM0001");
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t) == 1; }));
  EXPECT_EQ(c.disconnect(false), RT_NO_ERROR);
  EXPECT_FALSE(c.is_connected());
  EXPECT_EQ(c.num_tags(), 0u);
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
  EXPECT_EQ(c.cancel(t), RT_E_INVAL);
}

// Both ways back after disconnect(true): the kept subscriptions get the
// stale notice of the "DISCONNECTED" that disconnect queued, then they are
// requested again and receive fresh images.
class KeepRegistrations : public ConnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeepRegistrations, SubscriptionsComeBack) {
  const bool async = GetParam();
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  const int t1 = request("SIM0001");
  const int t2 = request("IBM");  // KVN1 has no IBM: a closed first response
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t1) == 1 && rec.count_tag(t2) == 1; }));
  ASSERT_EQ(c.disconnect(true), RT_NO_ERROR);
  EXPECT_FALSE(c.is_connected());
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
  EXPECT_EQ(c.num_tags(), 2u);
  // Not logged in: a request now is held.
  const int t3 = request("SIM0002", RT_E_NO_CONN);

  ASSERT_EQ(c.connect(async), RT_NO_ERROR);
  EXPECT_EQ(c.is_connected(), !async);
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t1) >= 3 && rec.count_tag(t3) >= 1; }));
  ASSERT_GE(rec.ctrl.size(), 2u);
  EXPECT_EQ(rec.ctrl[0], "DISCONNECTED");
  EXPECT_EQ(rec.ctrl_msgs[0].get_error(), RT_E_SHUTDOWN);
  EXPECT_STREQ(rec.ctrl_msgs[0].get_error_description(), "disconnect() called");
  EXPECT_FALSE(rec.ctrl_connected[0]);
  EXPECT_EQ(rec.ctrl[1], "CONNECTED");
  EXPECT_TRUE(rec.ctrl_connected[1]);
  EXPECT_TRUE(c.is_connected());

  std::vector<const Seen*> of_t1;
  for (const Seen& s : rec.data)
    if (s.tag == t1) of_t1.push_back(&s);
  ASSERT_EQ(of_t1.size(), 3u);
  EXPECT_TRUE(of_t1[1]->stale);
  EXPECT_EQ(of_t1[1]->stale_reason, "Server Closed Connection");
  EXPECT_FALSE(of_t1[2]->stale);
  EXPECT_FALSE(of_t1[2]->rec_stale);
  EXPECT_EQ(c.impl->srv_subs[c.impl->clnt_subs[t1]->srv_tag]->state,
            SrvSubscription::STATE_CONNECTED);
  // The closed stream is not requested again; it waits for its cancel.
  EXPECT_EQ(rec.count_tag(t2), 1u);
  EXPECT_EQ(sim_watches("SIM0001"), 2u);
  EXPECT_EQ(sim_watches("SIM0002"), 1u);
  EXPECT_EQ(sim_watches("IBM"), 1u);
  EXPECT_EQ(c.num_tags(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Connect, KeepRegistrations, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Asynchronous" : "Synchronous";
                         });

}  // namespace
