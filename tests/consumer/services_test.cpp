// Service tracking and recovery against the feed simulator (and, where the
// exact reply matters, the scripted server): the service list and default
// service of the login reply, held requests sent when their service comes
// up, SERVICE_DISABLE / SERVICE_DISCONNECT / SERVICE_ENABLE, the loss of the
// server with its stale notices, the requests made again after the
// reconnection and the merge back into one subscription, cancelled streams
// freed silently, and stale subscriptions without an image.
#include "consumer_util.h"

#include <tavo/detail/rt_errno>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace kvn_cons_test;

namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void start_sim(FeedConfig cfg = quiet_sim_config()) {
    sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(sim->start(), 0);
    aim(c, sim->address());
    ASSERT_EQ(c.connect(false), RT_NO_ERROR);
    c.set_connection_ctrl_cb(Recorder::ctrl_cb, &rec);
  }
  void TearDown() override {
    if (sim) sim->stop();
  }
  int request(const char* key, const char* service = nullptr, rt_errno expect = RT_NO_ERROR) {
    int t = 0;
    EXPECT_EQ(c.request(RT_Request(service, key), Recorder::data_cb, &rec, &t), expect);
    return t;
  }
  bool got(size_t n) {
    return pump(c, [&] { return rec.data.size() >= n; });
  }
  // Requests the simulator decoded on connection conn, in order.
  std::vector<RT_RequestRep> sim_requests(int conn) const {
    std::vector<RT_RequestRep> out;
    for (const SimEvent& e : sim->events())
      if (e.kind == SimEvent::REQUEST && e.conn == conn) out.push_back(e.request);
    return out;
  }
  int srv_of(int t) const { return c.impl->clnt_subs[t]->srv_tag; }
  SrvSubscription::State state_of(int t) const { return c.impl->srv_subs[srv_of(t)]->state; }

  Recorder rec;
  std::unique_ptr<FeedSimulator> sim;
  RT_Consumer c;
};

TEST_F(ServicesTest, LoginReplyGivesServicesAndDefault) {
  ScriptServer server({"A", "B"}, "A");
  aim(c, server.host());
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  RT_Message list;
  ASSERT_EQ(c.get_services(&list), 2u);
  EXPECT_EQ(list.get_by_idx(0).data.to_string(), "A");
  EXPECT_EQ(list.get_by_idx(1).data.to_string(), "B");
  EXPECT_EQ(c.impl->default_service, "A");
  int t = request("IBM");
  EXPECT_EQ(c.impl->srv_subs[srv_of(t)]->service, "A");
  EXPECT_EQ(state_of(t), SrvSubscription::STATE_PENDING_CONNECT);
  // A service the server did not list is held.
  request("IBM", "C", RT_E_NO_SERV);
}

TEST_F(ServicesTest, DisabledServiceHoldsNewRequestsUntilEnabled) {
  LogCapture log;
  start_sim();
  TestFeature ftr;
  c.enable(ftr);
  TestFilter* f = test_filter(c);
  const int t1 = request("SIM0001");
  ASSERT_TRUE(got(1));
  sim->service_disable("KVN1");
  ASSERT_TRUE(pump(c, [&] { return rec.ctrl.size() >= 1; }));
  EXPECT_EQ(rec.ctrl[0], "SERVICE_DISABLE");
  EXPECT_EQ(state_of(t1), SrvSubscription::STATE_CONNECTED);
  const int t2 = request("SIM0002", nullptr, RT_E_NO_SERV);
  EXPECT_EQ(state_of(t2), SrvSubscription::STATE_PENDING_SERVICE_ATTACH);
  EXPECT_TRUE(log.has("RT: No service, queuing req:"));
  ASSERT_EQ(f->requests.size(), 1u);

  sim->service_enable("KVN1");
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t2) >= 1; }));
  EXPECT_EQ(rec.data.back().key, "SIM0002");
  EXPECT_EQ(log.count("DEBUG: send held request S:KVN1 K: Req:"), 1u);
  ASSERT_EQ(f->requests.size(), 2u);  // the held request is shown to the filter once sent
  EXPECT_EQ(f->requests[1].first, srv_of(t2));
  const std::vector<RT_RequestRep> reqs = sim_requests(sim->logged_in().at(0));
  size_t watches_of_2 = 0;
  for (const RT_RequestRep& r : reqs) watches_of_2 += r.key == "SIM0002";
  EXPECT_EQ(watches_of_2, 1u);
}

TEST_F(ServicesTest, ServiceDisconnectMakesOnlyItsSubscriptionsStale) {
  start_sim();
  const int a = request("SIM0001");
  const int b = request("IBM", "KVN2");
  ASSERT_TRUE(got(2));
  sim->service_disconnect("KVN1");
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= 3; }));
  const Seen& notice = rec.data[2];
  EXPECT_EQ(notice.tag, a);
  EXPECT_TRUE(notice.stale);
  EXPECT_EQ(notice.stale_reason, "Service Closed Connection");
  EXPECT_EQ(notice.key, "SIM0001");
  EXPECT_TRUE(notice.rec_stale);
  EXPECT_EQ(state_of(a), SrvSubscription::STATE_STALE_DISCONNECTED);
  EXPECT_EQ(state_of(b), SrvSubscription::STATE_CONNECTED);
  ASSERT_EQ(c.impl->srv_sub_map.size(), 1u);
  EXPECT_EQ(c.impl->srv_sub_map.begin()->first.first, "KVN2");
  pump_for(c, 50);
  EXPECT_EQ(rec.data.size(), 3u);

  // The service returns: the stale subscription is requested again and
  // gets a fresh image.
  sim->service_enable("KVN1");
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(a) >= 3; }));
  EXPECT_FALSE(rec.data.back().stale);
  EXPECT_FALSE(rec.data.back().rec_stale);
  EXPECT_EQ(state_of(a), SrvSubscription::STATE_CONNECTED);
  EXPECT_EQ(c.impl->srv_sub_map.size(), 2u);
}

TEST_F(ServicesTest, ServerLossStaleNoticesRecoveryAndMergeBack) {
  LogCapture log;
  start_sim();
  const int conn1 = sim->logged_in().at(0);
  const int t1 = request("SIM0001");
  const int t2 = request("sim0001");  // the same record: joins t1's subscription
  const int t3 = request("SIM0002");
  const int t4 = request("IBM", "KVN2");
  ASSERT_TRUE(got(4));
  ASSERT_EQ(srv_of(t2), srv_of(t1));
  // The extra server tag of t2 is closed by the server first.
  ASSERT_TRUE(pump(c, [&] {
    for (size_t t = 1; t < c.impl->srv_subs.size(); ++t)
      if (c.impl->srv_subs[t]->state == SrvSubscription::STATE_PENDING_DISCONNECT) return false;
    return true;
  }));
  // A cancel the server will not confirm any more: it stops reading first.
  const int t5 = request("SIM0003");
  ASSERT_TRUE(got(5));
  ASSERT_GE(sim->set_reading(false, conn1), 1);
  const int s5 = srv_of(t5);
  EXPECT_EQ(c.cancel(t5), RT_NO_ERROR);
  EXPECT_EQ(c.impl->srv_subs[s5]->state, SrvSubscription::STATE_PENDING_DISCONNECT);
  const size_t before = rec.data.size();
  sim->drop(conn1);
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= before + 4; }));
  std::map<int, std::string> notices;
  for (size_t i = before; i < before + 4; ++i) {
    const Seen& s = rec.data[i];
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(s.stale_reason, "Server Closed Connection");
    EXPECT_TRUE(s.rec_stale);
    notices[s.tag] = s.key;
  }
  EXPECT_EQ(notices, (std::map<int, std::string>{
                         {t1, "SIM0001"}, {t2, "SIM0001"}, {t3, "SIM0002"}, {t4, "IBM"}}));
  EXPECT_EQ(rec.ctrl.back(), "DISCONNECTED");
  EXPECT_FALSE(c.is_connected());
  // The cancelled stream went without a callback.
  EXPECT_TRUE(c.impl->srv_subs[s5]->empty());
  EXPECT_EQ(rec.count_tag(t5), 1u);
  EXPECT_TRUE(log.has("Service: ALL is disconnected"));

  // The connection logs in again; each client asks again with a server tag
  // of its own, then the two clients of one record share one again.
  ASSERT_TRUE(pump(c, [&] {
    return rec.count_tag(t1) >= 3 && rec.count_tag(t2) >= 3 && rec.count_tag(t3) >= 3 &&
           rec.count_tag(t4) >= 3;
  }));
  EXPECT_TRUE(c.is_connected());
  const std::vector<int> logged = sim->logged_in();
  ASSERT_EQ(logged.size(), 1u);
  const std::vector<RT_RequestRep> again = sim_requests(logged[0]);
  std::set<int> tags;
  std::multiset<std::string> keys;
  for (const RT_RequestRep& r : again)
    if (r.type == RT_Request::REQUEST_TYPE_WATCH) {
      tags.insert(r.tag);
      keys.insert(r.key);
    }
  EXPECT_EQ(tags.size(), 4u);
  EXPECT_EQ(keys, (std::multiset<std::string>{"SIM0001", "sim0001", "SIM0002", "IBM"}));
  EXPECT_TRUE(log.has("DEBUG: server reconnect: KVN1, recovered: 3"));
  EXPECT_TRUE(log.has("DEBUG: server reconnect: KVN2, recovered: 1"));
  EXPECT_EQ(srv_of(t1), srv_of(t2));
  EXPECT_EQ(c.impl->srv_sub_map.size(), 3u);
  for (int t : {t1, t2, t3, t4}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(state_of(t), SrvSubscription::STATE_CONNECTED);
    for (auto it = rec.data.rbegin(); it != rec.data.rend(); ++it)
      if (it->tag == t) {
        EXPECT_FALSE(it->stale);
        EXPECT_FALSE(it->rec_stale);
        break;
      }
  }
  const RT_Record* r = nullptr;
  ASSERT_EQ(c.get_record(t2, &r), RT_NO_ERROR);
  EXPECT_FALSE(r->is_stale());
}

TEST_F(ServicesTest, StaleNoticeWithoutImageCarriesTheNoticeRecord) {
  ScriptServer server;
  aim(c, server.host(), 60000);
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  const int t = request("NOREPLY");
  ASSERT_TRUE(server.wait_requests(1));
  server.drop();
  ASSERT_TRUE(got(1));
  const Seen& s = rec.data[0];
  EXPECT_EQ(s.tag, t);
  EXPECT_EQ(s.key, "NOREPLY");
  EXPECT_TRUE(s.has_rec);
  EXPECT_EQ(s.rec_key, "NOREPLY");
  EXPECT_TRUE(s.rec_stale);
  EXPECT_EQ(s.rec_count, 0);
  EXPECT_EQ(state_of(t), SrvSubscription::STATE_STALE_DISCONNECTED);
  const RT_Record* r = nullptr;
  EXPECT_EQ(c.get_record(t, &r), RT_E_NOT_FOUND);
}

TEST_F(ServicesTest, SharedStaleSubscriptionWithoutImageIsSplit) {
  start_sim();
  // Caching is off while the two clients join one subscription, on when it
  // is recovered: there is no image to copy for the split.
  c.impl->enable_caching(false);
  const int t1 = request("SIM0004");
  const int t2 = request("sim0004");
  ASSERT_TRUE(got(2));
  ASSERT_EQ(srv_of(t1), srv_of(t2));
  const RT_Record* r = nullptr;
  EXPECT_EQ(c.get_record(t1, &r), RT_E_NOT_FOUND);
  c.impl->enable_caching(true);
  sim->drop();
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= 4; }));
  ASSERT_TRUE(pump(c, [&] { return rec.count_tag(t1) >= 3 && rec.count_tag(t2) >= 3; }));
  EXPECT_EQ(srv_of(t1), srv_of(t2));
  ASSERT_EQ(c.get_record(t1, &r), RT_NO_ERROR);
  EXPECT_FALSE(r->empty());
  RT_Message truth;
  ASSERT_TRUE(sim->image("KVN1", "SIM0004", &truth));
  EXPECT_EQ(r->count(), truth.count());
}

}  // namespace
