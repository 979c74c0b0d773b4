// Dispatch against a scripted server that sends exactly the messages a test
// needs: partial, complete and closed first responses, a second request for
// a record already subscribed, the fan-out and cancels inside it, control
// messages in order with data and by key prefix, TERMINATE, UNCHANGED_FIELDS
// expansion, destruction, disconnection and recursion from inside callbacks,
// messages for unknown tags and states, messages produced by a filter, and
// the callback-time warnings.
#include "consumer_util.h"

#include <tavo/detail/rt_errno>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace KVN;
using namespace kvn_cons_test;

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> services = {"KVN1"}) {
    server.reset(new ScriptServer(services));
    aim(c, server->host());
    ASSERT_EQ(c.connect(false), RT_NO_ERROR);
    c.set_connection_ctrl_cb(Recorder::ctrl_cb, &rec);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // A watch for key; the server's view of it (its server tag) once it
  // arrived.
  int request(const char* key, int* srv = nullptr, Recorder* r = nullptr) {
    int t = 0;
    const size_t before = watches_for(key);
    EXPECT_EQ(c.request(RT_Request(nullptr, key), Recorder::data_cb, r ? r : &rec, &t),
              RT_NO_ERROR);
    const int st = srv_of(t);
    if (srv) *srv = st;
    EXPECT_TRUE(wait_for([&] { return watches_for(key, st) > before; }));
    return t;
  }
  // Watches for key (with server tag tag, unless -1) the server read.
  size_t watches_for(const std::string& key, int tag = -1) const {
    size_t n = 0;
    for (const ScriptServer::Got& g : server->requests())
      n += g.req.type == RT_Request::REQUEST_TYPE_WATCH && g.req.key == key &&
           (tag == -1 || g.req.tag == tag);
    return n;
  }
  int srv_of(int clnt_tag) const { return c.impl->clnt_subs[clnt_tag]->srv_tag; }
  SrvSubscription::State state_of(int srv_tag) const { return c.impl->srv_subs[srv_tag]->state; }
  bool got(size_t n, Recorder* r = nullptr) {
    Recorder& x = r ? *r : rec;
    return pump(c, [&] { return x.data.size() >= n; });
  }
  // The image of a complete first response for srv with fields 22, 25, 30.
  void image(int srv, const char* key = "IBM") {
    server->send(data_msg(srv, key, true, {{22, "10.5"}, {25, "300"}, {30, "x"}}));
  }

  Recorder rec;
  std::unique_ptr<ScriptServer> server;
  RT_Consumer c;
};

TEST_F(DispatchTest, PartialCompleteUpdateAndClose) {
  start();
  int s = 0;
  const int t = request("IBM", &s);
  EXPECT_EQ(s, srv_of(t));
  server->send(data_msg(s, "IBM", false, {{22, "1"}, {25, "2"}}));
  ASSERT_TRUE(got(1));
  // A partial response: a record of just this part, no image yet.
  EXPECT_EQ(rec.data[0].tag, t);
  EXPECT_EQ(rec.data[0].rec_count, 2);
  EXPECT_EQ(rec.data[0].rec_field(25), "2");
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_PENDING_CONNECT);
  const RT_Record* p = reinterpret_cast<const RT_Record*>(0x1);
  EXPECT_EQ(c.get_record(t, &p), RT_E_NOT_FOUND);
  EXPECT_EQ(p, nullptr);

  server->send(data_msg(s, "IBM", true, {{30, "3"}}));
  ASSERT_TRUE(got(2));
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_CONNECTED);
  // The image is the part and the complete response together.
  EXPECT_EQ(rec.data[1].rec_count, 3);
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(p->get(30).to_string(), "3");
  EXPECT_EQ(p->get(22).to_string(), "1");
  EXPECT_EQ(c.impl->srv_sub_map.count(std::make_pair(std::string("KVN1"), std::string("IBM"))), 1u);

  // An update without a key gets the subscription's key.
  server->send(data_msg(s, "", false, {{30, "4"}, {31, "new"}}));
  ASSERT_TRUE(got(3));
  EXPECT_EQ(rec.data[2].key, "IBM");
  EXPECT_EQ(rec.data[2].rec_field(30), "4");
  EXPECT_EQ(rec.data[2].rec_field(31), "new");
  RT_Record copy;
  EXPECT_EQ(c.get_record(t, copy), RT_NO_ERROR);
  EXPECT_EQ(copy.get(31).to_string(), "new");

  // The server closes the stream: the client stays until it cancels, and
  // the cancel sends nothing (the next request the server reads is a watch).
  server->send(data_msg(s, "IBM", false, {}, true));
  ASSERT_TRUE(got(4));
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_DISCONNECTED);
  EXPECT_TRUE(c.impl->srv_sub_map.empty());
  EXPECT_EQ(c.num_tags(), 1u);
  EXPECT_EQ(c.cancel(t), RT_NO_ERROR);
  unsigned srv = 9;
  EXPECT_EQ(c.num_tags(&srv), 0u);
  EXPECT_EQ(srv, 0u);
  request("MSFT");
  const std::vector<ScriptServer::Got> all = server->requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].req.type, RT_Request::REQUEST_TYPE_WATCH);
  EXPECT_EQ(all[1].req.tag, s);  // the freed server tag is reused
}

typedef std::vector<std::pair<int, std::string>> Fields;

// The fields of r in FID order.
Fields fields_of(const RT_Record& r) {
  Fields f;
  for (RT_Record::const_iterator it = r.begin(); it != r.end(); ++it)
    f.emplace_back(it->fid, it->data.to_string());
  return f;
}

// An image in three parts: each part's callback sees a record of just that
// part, get_record reports nothing until the complete response, and the image
// is the union of the parts (later values winning) and takes updates. With
// caching off no image is kept.
TEST_F(DispatchTest, MultiPartImageIsTheUnionOfItsParts) {
  start();
  size_t n = 0;
  for (const bool caching : {true, false}) {
    SCOPED_TRACE(caching ? "caching" : "no caching");
    c.impl->enable_caching(caching);
    const char* key = caching ? "IBM" : "MSFT";
    int s = 0;
    const int t = request(key, &s);
    server->send(data_msg(s, key, false, {{22, "1"}, {25, "2"}}));
    server->send(data_msg(s, key, false, {{25, "20"}, {30, "3"}}));
    ASSERT_TRUE(got(n + 2));
    const RT_Record* p = nullptr;
    EXPECT_EQ(c.get_record(t, &p), RT_E_NOT_FOUND);
    EXPECT_EQ(state_of(s), SrvSubscription::STATE_PENDING_CONNECT);
    server->send(data_msg(s, key, true, {{31, "4"}, {22, "10"}}));
    server->send(data_msg(s, "", false, {{30, "5"}}));
    ASSERT_TRUE(got(n + 4));
    const Seen* d = &rec.data[n];
    n += 4;
    EXPECT_EQ(d[0].rec_fields, (Fields{{22, "1"}, {25, "2"}}));
    EXPECT_EQ(d[1].rec_fields, (Fields{{25, "20"}, {30, "3"}}));
    EXPECT_EQ(state_of(s), SrvSubscription::STATE_CONNECTED);
    EXPECT_FALSE(c.impl->srv_subs[s]->parts);
    if (!caching) {
      EXPECT_EQ(c.get_record(t, &p), RT_E_NOT_FOUND);
      continue;
    }
    EXPECT_EQ(d[2].rec_fields, (Fields{{22, "10"}, {25, "20"}, {30, "3"}, {31, "4"}}));
    EXPECT_EQ(d[2].rec_key, "IBM");
    ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
    EXPECT_EQ(fields_of(*p), (Fields{{22, "10"}, {25, "20"}, {30, "5"}, {31, "4"}}));
    EXPECT_EQ(d[3].rec_fields, fields_of(*p));
  }
}

// A snapshot in several parts closes with the union of its parts; a stream
// that closes part way through an image keeps just its closing message.
TEST_F(DispatchTest, MultiPartSnapshotAndStreamClosedMidImage) {
  start();
  int t = 0;
  ASSERT_EQ(c.request(RT_Request(nullptr, "SNAP", true), Recorder::data_cb, &rec, &t), RT_NO_ERROR);
  const int s = srv_of(t);
  ASSERT_TRUE(wait_for([&] { return server->num_requests() >= 1; }));
  server->send(data_msg(s, "SNAP", false, {{22, "1"}, {25, "2"}}));
  server->send(data_msg(s, "SNAP", true, {{25, "20"}, {30, "3"}}, true));
  ASSERT_TRUE(got(2));
  const RT_Record* p = nullptr;
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(p->get_key().to_string(), "SNAP");
  EXPECT_EQ(p->get(22).to_string(), "1");
  EXPECT_EQ(p->get(25).to_string(), "20");
  EXPECT_EQ(p->get(30).to_string(), "3");
  EXPECT_EQ(rec.data[1].rec_count, 3);

  int s2 = 0;
  const int t2 = request("HALF", &s2);
  server->send(data_msg(s2, "HALF", false, {{22, "1"}}));
  RT_Message err = data_msg(s2, "HALF", false, {}, true);
  err.set_error(RT_E_NOT_FOUND, "Stream closed");
  server->send(err);
  ASSERT_TRUE(got(4));
  ASSERT_EQ(c.get_record(t2, &p), RT_NO_ERROR);
  EXPECT_EQ(p->count(), 0);
  EXPECT_EQ(state_of(s2), SrvSubscription::STATE_DISCONNECTED);
  EXPECT_FALSE(c.impl->srv_subs[s2]->parts);
}

// After a recovery the parts of the re-request build a fresh image while the
// stale one stays readable; parts received before a second loss are not
// carried into the next re-request.
TEST_F(DispatchTest, ReRequestBuildsAFreshImageFromItsOwnParts) {
  server.reset(new ScriptServer());
  aim(c, server->host());
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  int s = 0;
  const int t = request("IBM", &s);
  server->send(data_msg(s, "IBM", true, {{22, "old"}, {40, "gone"}}));
  ASSERT_TRUE(got(1));

  // The server has read the request for IBM n times.
  auto rerequested = [&](size_t n) { return watches_for("IBM") >= n; };
  server->drop();
  ASSERT_TRUE(pump(c, [&] { return rerequested(2); }));
  s = srv_of(t);
  server->send(data_msg(s, "IBM", false, {{22, "lost"}, {23, "lost"}}));
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= 3; }));
  EXPECT_EQ(rec.data[2].rec_fields, (Fields{{22, "lost"}, {23, "lost"}}));
  const RT_Record* p = nullptr;
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(fields_of(*p), (Fields{{22, "old"}, {40, "gone"}}));
  EXPECT_TRUE(p->is_stale());

  server->drop();
  ASSERT_TRUE(pump(c, [&] { return rerequested(3); }));
  s = srv_of(t);
  const size_t before = rec.data.size();
  server->send(data_msg(s, "IBM", false, {{22, "new"}}));
  server->send(data_msg(s, "IBM", false, {{25, "n2"}}));
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= before + 2; }));
  EXPECT_EQ(rec.data.back().rec_fields, (Fields{{25, "n2"}}));
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(p->get(40).to_string(), "gone");  // the stale image until the complete response
  server->send(data_msg(s, "IBM", true, {{30, "n3"}}));
  ASSERT_TRUE(pump(c, [&] { return rec.data.size() >= before + 3; }));
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(fields_of(*p), (Fields{{22, "new"}, {25, "n2"}, {30, "n3"}}));
  EXPECT_FALSE(p->is_stale());
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_CONNECTED);
}

TEST_F(DispatchTest, ClosedFirstResponseHoldsTheMessage) {
  start();
  int s = 0;
  const int t = request("NOPE", &s);
  RT_Message err = data_msg(s, "NOPE", true);
  err.set_error(RT_E_NOT_FOUND, "Symbol not found");
  err.append(40, "detail");
  server->send(err);
  ASSERT_TRUE(got(1));
  EXPECT_EQ(rec.data[0].error, RT_E_NOT_FOUND);
  EXPECT_TRUE(rec.data[0].flags_closed);
  EXPECT_EQ(rec.data[0].rec_key, "NOPE");
  EXPECT_EQ(rec.data[0].rec_field(40), "detail");
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_DISCONNECTED);
  EXPECT_TRUE(c.impl->srv_sub_map.empty());
  const RT_Record* p = nullptr;
  ASSERT_EQ(c.get_record(t, &p), RT_NO_ERROR);
  EXPECT_EQ(p->get(40).to_string(), "detail");
  EXPECT_EQ(c.cancel(t), RT_NO_ERROR);
  unsigned srv = 9;
  EXPECT_EQ(c.num_tags(&srv), 0u);
  EXPECT_EQ(srv, 0u);
}

TEST_F(DispatchTest, SecondClientJoinsAndExtraServerTagIsCancelled) {
  start();
  int s1 = 0, s2 = 0;
  const int t1 = request("ibm", &s1);
  const int t2 = request("IBM", &s2);
  ASSERT_NE(s1, s2);
  image(s1);
  image(s2);
  ASSERT_TRUE(got(2));
  EXPECT_EQ(rec.data[1].tag, t2);
  EXPECT_EQ(rec.data[1].rec_field(25), "300");
  // One subscription carries the record; the second stream is cancelled.
  EXPECT_EQ(srv_of(t2), s1);
  EXPECT_EQ(c.impl->clnt_subs[t2]->req.get_tag(), s1);
  EXPECT_EQ(state_of(s2), SrvSubscription::STATE_PENDING_DISCONNECT);
  ASSERT_TRUE(server->wait_requests(3));
  const ScriptServer::Got cancel = server->requests()[2];
  EXPECT_EQ(cancel.req.type, RT_Request::REQUEST_TYPE_CANCEL);
  EXPECT_EQ(cancel.req.tag, s2);
  ASSERT_EQ(c.impl->srv_sub_map.size(), 1u);
  EXPECT_EQ(c.impl->srv_sub_map.begin()->second, s1);
  unsigned srv = 0;
  EXPECT_EQ(c.num_tags(&srv), 2u);
  EXPECT_EQ(srv, 2u);
  const RT_Record* r1 = nullptr;
  const RT_Record* r2 = nullptr;
  c.get_record(t1, &r1);
  c.get_record(t2, &r2);
  EXPECT_EQ(r1, r2);

  // An update reaches both, the later client first.
  server->send(data_msg(s1, "IBM", false, {{22, "11"}}));
  ASSERT_TRUE(got(4));
  EXPECT_EQ(rec.data[2].tag, t2);
  EXPECT_EQ(rec.data[3].tag, t1);
  // The server confirms the cancel: the tag is freed.
  server->send(data_msg(s2, "IBM", false, {}, true));
  ASSERT_TRUE(pump(c, [&] { return c.impl->srv_subs[s2]->empty(); }));
  EXPECT_EQ(c.num_tags(&srv), 2u);
  EXPECT_EQ(srv, 1u);
  EXPECT_EQ(rec.data.size(), 4u);  // the close of a cancelled stream is not delivered
}

TEST_F(DispatchTest, FanOutSkipsClientsCancelledOnTheWay) {
  start();
  int s = 0, sx = 0;
  const int t1 = request("a", &s);
  image(s);
  ASSERT_TRUE(got(1));
  const int t2 = request("b", &sx);
  image(sx);
  ASSERT_TRUE(got(2));
  const int t3 = request("c", &sx);
  image(sx);
  ASSERT_TRUE(got(3));
  ASSERT_EQ(c.impl->srv_subs[s]->clnt_tags.size(), 3u);

  // The last attached client is called first; it cancels the middle one.
  rec.on_data = [&](int tag, const RT_Message*, const RT_Record*) {
    if (tag == t3) {
      EXPECT_EQ(c.cancel(t2), RT_NO_ERROR);
    }
  };
  server->send(data_msg(s, "IBM", false, {{22, "1"}}));
  ASSERT_TRUE(got(5));
  EXPECT_EQ(rec.data[3].tag, t3);
  EXPECT_EQ(rec.data[4].tag, t1);
  pump_for(c, 50);
  EXPECT_EQ(rec.data.size(), 5u);

  // A client that cancels itself is not called again; the others are.
  rec.on_data = [&](int tag, const RT_Message*, const RT_Record*) {
    if (tag == t3) {
      EXPECT_EQ(c.cancel(t3), RT_NO_ERROR);
    }
  };
  server->send(data_msg(s, "IBM", false, {{22, "2"}}));
  server->send(data_msg(s, "IBM", false, {{22, "3"}}));
  ASSERT_TRUE(got(8));
  EXPECT_EQ(rec.tags(), (std::vector<int>{t1, t2, t3, t3, t1, t3, t1, t1}));
}

TEST_F(DispatchTest, ControlMessagesInOrderWithDataAndByPrefix) {
  LogCapture log;
  start({"KVN1", "KVN2"});
  int s = 0;
  const int t = request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  rec.on_data = [&](int tag, const RT_Message*, const RT_Record*) {
    rec.order.push_back("D:" + std::to_string(tag));
  };
  rec.order.clear();
  server->send(data_msg(s, "IBM", false, {{22, "1"}}));
  server->send(control_msg("SERVICE_DISABLE", {"KVN2"}));
  server->send(data_msg(s, "IBM", false, {{22, "2"}}));
  server->send(control_msg("RECONNECTING"));
  server->send(data_msg(s, "IBM", false, {{22, "3"}}));
  ASSERT_TRUE(got(4));
  const std::string d = "D:" + std::to_string(t);
  EXPECT_EQ(rec.order, (std::vector<std::string>{d, "C:SERVICE_DISABLE", d, "C:RECONNECTING", d}));
  RT_Message services;
  EXPECT_EQ(c.get_services(&services), 1u);
  EXPECT_EQ(services.get(FIDS::SERVICE_NAME).to_string(), "KVN1");
  EXPECT_TRUE(log.has("CTRL message: "));

  // Keys are matched as prefixes of the names, in table order.
  server->send(control_msg("SERVICE_EN", {"KVN2"}));
  ASSERT_TRUE(pump(c, [&] { return c.impl->available_services.count("KVN2") == 1; }));
  server->send(control_msg("SERVICE_DIS", {"KVN1"}));  // SERVICE_DISCONNECT
  ASSERT_TRUE(got(5));
  EXPECT_TRUE(rec.data[4].stale);
  EXPECT_EQ(rec.data[4].stale_reason, "Service Closed Connection");
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_STALE_DISCONNECTED);
  server->send(control_msg("CONN", {"KVN1"}));  // CONNECTED
  ASSERT_TRUE(pump(c, [&] { return rec.ctrl.size() >= 5; }));
  ASSERT_TRUE(server->wait_requests(2));
  EXPECT_TRUE(rec.ctrl_connected.back());
  EXPECT_EQ(state_of(s), SrvSubscription::STATE_PENDING_CONNECT);
  EXPECT_EQ(server->requests()[1].req.tag, s);
  EXPECT_EQ(server->requests()[1].req.key, "IBM");

  // An empty key is reported and taken as "DISCONNECTED".
  server->send(control_msg(""));
  ASSERT_TRUE(pump(c, [&] { return rec.ctrl.size() >= 6; }));
  EXPECT_FALSE(rec.ctrl_connected.back());
  EXPECT_TRUE(log.has("Assertion Failed: ctrl_sz > 0"));
  EXPECT_TRUE(
      log.has("Assertion Failed: ctrl_type != NULL && *ctrl_type && \"Empty control type\""));
  EXPECT_EQ(c.get_services(&services), 0u);
}

TEST_F(DispatchTest, UnhandledTerminateDisconnectsKeepingSubscriptions) {
  LogCapture log;
  start();
  c.set_connection_ctrl_cb(nullptr, nullptr);
  int s = 0;
  request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  RT_Message term = control_msg("TERMINATE");
  term.set_error(static_cast<rt_errno>(5), "maintenance");
  server->send(term);
  rt_errno last = RT_NO_ERROR;
  pump(
      c, [] { return false; }, 5000, &last);
  EXPECT_EQ(last, RT_E_SHUTDOWN);
  EXPECT_TRUE(log.has("Received a TERMINATE message"));
  EXPECT_TRUE(log.has("TERMINATE reason: maintenance; err: 5"));
  EXPECT_TRUE(log.has(
      "Client didn't handle TERMINATE control message.  Disconnecting and returning RT_E_SHUTDOWN "
      "from dispatch()"));
  EXPECT_FALSE(c.is_connected());
  EXPECT_FALSE(c.impl->is_opened);
  EXPECT_EQ(c.num_tags(), 1u);
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
}

TEST_F(DispatchTest, HandledTerminateGoesOnWithTheQueue) {
  LogCapture log;
  start();
  int s = 0;
  const int t = request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  rec.on_ctrl = [&](bool, const RT_Message* m) {
    if (std::string(m->get_key()) == "TERMINATE") c.disconnect(true);
  };
  server->send(control_msg("TERMINATE"));
  // One dispatch call delivers TERMINATE, then the "DISCONNECTED" that
  // disconnect(true) queued, with the stale notice.
  rt_errno rc = RT_NO_ERROR;
  ASSERT_TRUE(wait_for([&] {
    rc = c.dispatch(20);
    return !rec.ctrl.empty();
  }));
  EXPECT_EQ(rc, RT_E_NO_CONN);
  EXPECT_EQ(rec.ctrl, (std::vector<std::string>{"TERMINATE", "DISCONNECTED"}));
  EXPECT_EQ(rec.ctrl_msgs[1].get_error(), RT_E_SHUTDOWN);
  EXPECT_STREQ(rec.ctrl_msgs[1].get_error_description(), "disconnect() called");
  ASSERT_EQ(rec.data.size(), 2u);
  EXPECT_EQ(rec.data[1].tag, t);
  EXPECT_EQ(rec.data[1].stale_reason, "Server Closed Connection");
  EXPECT_FALSE(log.has("Client didn't handle TERMINATE"));
  EXPECT_EQ(c.num_tags(), 1u);
}

TEST_F(DispatchTest, UnchangedFieldsExpanded) {
  LogCapture log;
  start();
  c.set_send_unchanged_fields(true);
  int s = 0;
  request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  server->send(data_msg(s, "IBM", false, {{22, "10.6"}, {95, "25,x,30,65536,-4,,99999999999"}}));
  ASSERT_TRUE(got(2));
  const RT_Message& m = rec.data[1].msg;
  EXPECT_EQ(m.get(22).to_string(), "10.6");
  EXPECT_EQ(m.get(25).to_string(), "300");
  EXPECT_EQ(m.get(30).to_string(), "x");
  EXPECT_FALSE(m.exists(95));
  EXPECT_EQ(m.count(), 3);
  // "x", the two FIDs outside 0..65535 and the number too big to convert.
  EXPECT_EQ(log.count("Exception with UNCHANGED_FIELDS manipulation :"), 4u);

  // An empty list is only removed; without the switch nothing is touched.
  server->send(data_msg(s, "IBM", false, {{22, "10.7"}, {95, ""}}));
  ASSERT_TRUE(got(3));
  EXPECT_FALSE(rec.data[2].msg.exists(95));
  EXPECT_EQ(rec.data[2].msg.count(), 1);
  c.set_send_unchanged_fields(false);
  server->send(data_msg(s, "IBM", false, {{22, "10.8"}, {95, "25"}}));
  ASSERT_TRUE(got(4));
  EXPECT_EQ(rec.data[3].msg.get(95).to_string(), "25");
  EXPECT_FALSE(rec.data[3].msg.exists(25));
}

TEST_F(DispatchTest, DestroyInsideDataCallback) {
  server.reset(new ScriptServer());
  RT_Consumer* p = new RT_Consumer();
  aim(*p, server->host());
  ASSERT_EQ(p->connect(false), RT_NO_ERROR);
  int t1 = 0, t2 = 0;
  ASSERT_EQ(p->request(RT_Request(nullptr, "a"), Recorder::data_cb, &rec, &t1), RT_NO_ERROR);
  ASSERT_EQ(p->request(RT_Request(nullptr, "A"), Recorder::data_cb, &rec, &t2), RT_NO_ERROR);
  ASSERT_TRUE(server->wait_requests(2));
  image(server->requests()[0].req.tag);
  image(server->requests()[1].req.tag);
  ASSERT_TRUE(pump(*p, [&] { return rec.data.size() >= 2; }));
  rec.on_data = [&](int, const RT_Message*, const RT_Record*) { delete p; };
  server->send(data_msg(server->requests()[0].req.tag, "IBM", false, {{22, "1"}}));
  rt_errno rc = RT_NO_ERROR;
  ASSERT_TRUE(wait_for([&] {
    rc = p->dispatch(20);
    return rc == RT_E_SHUTDOWN;
  }));
  EXPECT_EQ(rec.data.size(), 3u);  // the second client of the fan-out is not called
}

TEST_F(DispatchTest, DestroyInsideControlCallback) {
  server.reset(new ScriptServer());
  RT_Consumer* p = new RT_Consumer();
  aim(*p, server->host());
  ASSERT_EQ(p->connect(false), RT_NO_ERROR);
  rec.on_ctrl = [&](bool, const RT_Message*) { delete p; };
  p->set_connection_ctrl_cb(Recorder::ctrl_cb, &rec);
  server->send(control_msg("SERVICE_ENABLE", {"KVN9"}));
  rt_errno rc = RT_NO_ERROR;
  ASSERT_TRUE(wait_for([&] {
    rc = p->dispatch(20);
    return rc != RT_NO_ERROR;
  }));
  EXPECT_EQ(rc, RT_E_SHUTDOWN);
  EXPECT_EQ(rec.ctrl.size(), 1u);
}

TEST_F(DispatchTest, DisconnectAndRecursiveDispatchInsideCallbacks) {
  LogCapture log;
  start();
  int s1 = 0, s2 = 0;
  const int t1 = request("IBM", &s1);
  request("MSFT", &s2);
  image(s1);
  image(s2, "MSFT");
  ASSERT_TRUE(got(2));

  // dispatch from a callback is refused; the outer call goes on.
  rt_errno inner = RT_NO_ERROR;
  rec.on_data = [&](int tag, const RT_Message*, const RT_Record*) {
    if (tag == t1) inner = c.dispatch(0);
  };
  server->send(data_msg(s1, "IBM", false, {{22, "1"}}));
  server->send(data_msg(s2, "MSFT", false, {{22, "2"}}));
  ASSERT_TRUE(got(4));
  EXPECT_EQ(inner, RT_E_INVAL);
  EXPECT_TRUE(
      log.has("Only a single thread is allowed to call dispatch() at a time, Recursive "
              "calls to dispatch from a callback is also not allowed"));

  // disconnect(false) in a callback ends the dispatch with RT_E_NO_CONN and
  // removes everything.
  rec.on_data = [&](int tag, const RT_Message*, const RT_Record*) {
    if (tag == t1) c.disconnect(false);
  };
  server->send(data_msg(s1, "IBM", false, {{22, "3"}}));
  server->send(data_msg(s2, "MSFT", false, {{22, "4"}}));
  rt_errno rc = RT_NO_ERROR;
  ASSERT_TRUE(wait_for([&] {
    rc = c.dispatch(20);
    return rc != RT_NO_ERROR;
  }));
  EXPECT_EQ(rc, RT_E_NO_CONN);
  EXPECT_EQ(c.num_tags(), 0u);
  EXPECT_EQ(c.dispatch(0), RT_E_SHUTDOWN);
  EXPECT_EQ(rec.data.back().tag, t1);
}

TEST_F(DispatchTest, CancelInsideCallbackOfAClosedStreamThenDisconnect) {
  start();
  int s = 0;
  const int t = request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  // The last client cancels in the callback of the close and then removes
  // every subscription: the subscription in use must outlive the callback.
  rec.on_data = [&](int, const RT_Message*, const RT_Record* r) {
    EXPECT_EQ(c.cancel(t), RT_NO_ERROR);
    EXPECT_EQ(r->get(25).to_string(), "300");
    c.disconnect(false);
    EXPECT_EQ(r->get(25).to_string(), "300");
  };
  server->send(data_msg(s, "IBM", false, {}, true));
  rt_errno rc = RT_NO_ERROR;
  ASSERT_TRUE(wait_for([&] {
    rc = c.dispatch(20);
    return rc != RT_NO_ERROR;
  }));
  EXPECT_EQ(rc, RT_E_NO_CONN);
  EXPECT_EQ(rec.data.size(), 2u);
  EXPECT_EQ(c.num_tags(), 0u);
}

TEST_F(DispatchTest, StaleNoticeCancelKeepsTheRecordUntilTheCallbackEnds) {
  start();
  int s = 0;
  const int t = request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  int new_tag = 0;
  std::string field_after_cancel;
  rec.on_data = [&](int tag, const RT_Message* m, const RT_Record* r) {
    if (tag != t || !m->is_stale()) return;
    EXPECT_EQ(c.cancel(t), RT_NO_ERROR);
    field_after_cancel = r->get(25).to_string();
    // The server tag of the cancelled subscription is not free yet.
    c.request(RT_Request(nullptr, "MSFT"), Recorder::data_cb, &rec, &new_tag);
  };
  server->drop();
  ASSERT_TRUE(got(2));
  EXPECT_TRUE(rec.data[1].stale);
  EXPECT_EQ(rec.data[1].stale_reason, "Server Closed Connection");
  EXPECT_EQ(rec.data[1].key, "IBM");
  EXPECT_EQ(field_after_cancel, "300");
  ASSERT_NE(new_tag, 0);
  EXPECT_NE(srv_of(new_tag), s);
  // After the callback the cancel was finished: the tag is free.
  EXPECT_TRUE(c.impl->srv_subs[s]->empty());
  EXPECT_EQ(c.impl->free_srv_tags.back(), s);
  unsigned srv = 0;
  EXPECT_EQ(c.num_tags(&srv), 1u);
  EXPECT_EQ(srv, 1u);
}

TEST_F(DispatchTest, UnknownTagsAndStatesAreCancelled) {
  LogCapture log;
  start();
  int s = 0;
  request("IBM", &s);
  server->send(data_msg(57, "GHOST", false, {{22, "1"}}));
  server->send(data_msg(58, "GHOST2", false, {{22, "1"}}, true));
  image(s);
  ASSERT_TRUE(got(1));
  ASSERT_TRUE(server->wait_requests(2));
  const ScriptServer::Got cxl = server->requests()[1];
  EXPECT_EQ(cxl.req.type, RT_Request::REQUEST_TYPE_CANCEL);
  EXPECT_EQ(cxl.req.tag, 57);
  EXPECT_EQ(log.count("NOT_POSSIBLE, investigate bad tag ASAP M:"), 2u);
  EXPECT_EQ(log.count("Sending a cancel for invalid tag: "), 1u);

  // Data for a stream the server closed is unexpected: it is cancelled.
  server->send(data_msg(s, "IBM", false, {}, true));
  server->send(data_msg(s, "IBM", false, {{22, "2"}}));
  ASSERT_TRUE(pump(c, [&] { return log.has("NOT_POSSIBLE, investigate bad state ASAP M:"); }));
  ASSERT_TRUE(server->wait_requests(3));
  EXPECT_EQ(server->requests()[2].req.type, RT_Request::REQUEST_TYPE_CANCEL);
  EXPECT_EQ(server->requests()[2].req.tag, s);
  EXPECT_TRUE(log.has("NOT_POSSIBLE, investigate bad state ASAP M:"));
  EXPECT_TRUE(log.has("state={7}"));
  EXPECT_EQ(rec.data.size(), 2u);
}

TEST_F(DispatchTest, CommaKeyIsRefusedAndNothingIsSent) {
  LogCapture log;
  start();
  int t = -1;
  EXPECT_EQ(c.request(RT_Request(nullptr, "IBM,MSFT"), Recorder::data_cb, &rec, &t), RT_E_INVAL);
  EXPECT_EQ(t, -1);
  EXPECT_TRUE(log.has("bulk request interface"));
  int s = 0;
  request("IBM", &s);
  const std::vector<ScriptServer::Got> all = server->requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].frame, RT_REQ_MSG);
  EXPECT_EQ(all[0].req.key, "IBM");
  EXPECT_EQ(all[0].req.tag, 1);

  // The bulk interface sends the extended frame with one tag per key.
  std::vector<int> tags;
  EXPECT_EQ(c.request(RT_Request(nullptr, "IBM,MSFT"), Recorder::data_cb, &rec, tags), RT_NO_ERROR);
  ASSERT_TRUE(server->wait_requests(2));
  const ScriptServer::Got bulk = server->requests()[1];
  EXPECT_EQ(bulk.frame, RT_REQ_EXT_MSG);
  EXPECT_EQ(bulk.req.tags, (std::vector<int>{srv_of(tags[1]), srv_of(tags[2])}));
}

TEST_F(DispatchTest, FilterSeesServerTagsAndProducedMessagesGoFirst) {
  start();
  TestFeature ftr;
  ASSERT_TRUE(c.enable(ftr));
  TestFilter* f = test_filter(c);
  int s = 0;
  const int t = request("IBM", &s);
  ASSERT_EQ(f->requests.size(), 1u);
  EXPECT_EQ(f->requests[0].first, s);
  image(s);
  ASSERT_TRUE(got(1));
  f->produce_on_tag = s;
  server->send(data_msg(s, "IBM", false, {{22, "1"}}));
  server->send(data_msg(s, "IBM", false, {{22, "2"}}));
  ASSERT_TRUE(got(4));
  EXPECT_EQ(rec.data[1].msg.get(22).to_string(), "1");
  EXPECT_EQ(rec.data[2].key, "PRODUCED");
  EXPECT_EQ(rec.data[2].msg.get(7002).to_string(), "made");
  EXPECT_EQ(rec.data[2].tag, t);
  EXPECT_EQ(rec.data[3].msg.get(22).to_string(), "2");
  for (const auto& m : f->messages) EXPECT_EQ(m.first, s);  // server tags, not client tags

  // A rewrite by the filter reaches the callback and the image.
  f->rewrite = true;
  server->send(data_msg(s, "IBM", false, {{22, "3"}}));
  ASSERT_TRUE(got(5));
  EXPECT_EQ(rec.data[4].msg.get(7001).to_string(), "seen");
  EXPECT_EQ(rec.data[4].rec_field(7001), "seen");
}

TEST_F(DispatchTest, SlowCallbacksWarnAtMostOneHundredTimes) {
  LogCapture log;
  start();
  int s = 0;
  request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  c.cb_warn_time_threshold(1);
  rec.on_data = [](int, const RT_Message*, const RT_Record*) {
    // Burn a little processor time: the clock counts it, not waiting.
    const clock_t start = clock();
    while (clock() - start < CLOCKS_PER_SEC / 5000) {
    }
  };
  const int n = 105;
  for (int i = 0; i < n; ++i) server->send(data_msg(s, "IBM", false, {{22, std::to_string(i)}}));
  ASSERT_TRUE(got(1 + n));
  EXPECT_EQ(c.cb_count(), static_cast<uint64_t>(n));
  EXPECT_GT(c.avg_cb_time(), 0.0);
  EXPECT_EQ(log.count("Spent in call-back: "), 100u);
  EXPECT_TRUE(log.has("warning # 1/100, queue size: "));
  EXPECT_TRUE(log.has("warning # 100/100, queue size: "));
  EXPECT_FALSE(log.has("warning # 101/100"));
  EXPECT_TRUE(log.has(", msg key: IBM, tag: 1, size: "));
  // A new threshold restores the budget.
  c.cb_warn_time_threshold(1);
  server->send(data_msg(s, "IBM", false, {{22, "x"}}));
  ASSERT_TRUE(got(2 + n));
  EXPECT_EQ(log.count("Spent in call-back: "), 101u);
}

}  // namespace

TEST_F(DispatchTest, SpinBeforeSleepingIsReadAtConnectBoundedAndStillDelivers) {
  start();
  // Read at each connect: a value that is not a number of microseconds up
  // to 1000 is logged and leaves dispatch sleeping at once.
  struct Case {
    const char* text;
    unsigned int spin_us;
    bool logged;
  } cases[] = {
      {"250", 250, false},
      {"", 0, false},
      {"1001", 0, true},
      {"-5", 0, true},
      {"12k", 0, true},
      {"0", 0, false},
      {"99999999999999999999999", 0, true},
      {"1000", 1000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    LogCapture log;
    Pylon::set_property("RT_DISPATCH_SPIN_US", k.text);
    c.disconnect();
    ASSERT_EQ(c.connect(false), RT_NO_ERROR);
    EXPECT_EQ(c.impl->m_dispatch_spin_us, k.spin_us);
    EXPECT_EQ(log.has("Ignoring RT_DISPATCH_SPIN_US="), k.logged);
  }
  Pylon::set_property("RT_DISPATCH_SPIN_US", "");

  // Spinning 1000 us: updates sent one at a time, each while dispatch waits,
  // arrive in order; with nothing to deliver dispatch returns after its wait.
  int s = 0;
  const int t = request("IBM", &s);
  image(s);
  ASSERT_TRUE(got(1));
  for (int i = 0; i < 5; ++i) {
    server->send(data_msg(s, "IBM", false, {{25, std::to_string(i)}}));
    ASSERT_TRUE(got(2 + i));
  }
  ASSERT_EQ(rec.data.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.data[1 + i].tag, t);
    EXPECT_EQ(rec.data[1 + i].rec_field(25), std::to_string(i));
  }
  EXPECT_EQ(c.dispatch(5), RT_NO_ERROR);
  EXPECT_EQ(rec.data.size(), 6u);
}
