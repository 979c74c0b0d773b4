// Callbacks that act on their own consumer, against the simulator: cancel
// during a fan-out (itself and a client not yet called), request, read the
// record, switch callbacks and try to dispatch again from inside a callback,
// disconnect (dropping or keeping the subscriptions) and destroy the
// consumer from a data callback or the control callback.
#include "e2e_util.h"

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

class Callbacks : public ::testing::Test {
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
  // n clients of SIM0001 (the keys differ in case), sharing one stream.
  std::vector<int> share(int n) {
    const char* keys[] = {"SIM0001", "sim0001", "Sim0001", "sIM0001"};
    std::vector<int> tags;
    for (int i = 0; i < n; ++i) {
      int tag = 0;
      EXPECT_EQ(consumer->request(watch("KVN1", keys[i]), Recorder::data_cb, &rec, &tag),
                RT_NO_ERROR);
      tags.push_back(tag);
    }
    unsigned srv = 0;
    EXPECT_TRUE(pump(*consumer, [&] {
      consumer->num_tags(&srv);
      return rec.count([](const Seen& s) { return is_image(s); }) == size_t(n) && srv == 1;
    }));
    rec.clear();
    return tags;
  }
  std::vector<int> update_tags() {
    std::vector<int> t;
    for (const Seen& s : rec.data())
      if (is_update(s)) t.push_back(s.tag);
    return t;
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
};

// The fan-out runs from the client attached last: c, b, a. c cancels a
// (not yet called) and itself: a is not called for this update, b is; the
// next update reaches b alone.
TEST_F(Callbacks, CancelDuringFanOut) {
  const std::vector<int> t = share(3);
  const int a = t[0], b = t[1], c = t[2];
  const uint64_t cancels = sim->stats().cancels;
  rt_errno cancel_a = RT_E_UNKNOWN, cancel_c = RT_E_UNKNOWN;
  rec.after_data = [&](const Seen& s) {
    if (s.tag == c && is_update(s)) {
      cancel_a = consumer->cancel(a);
      cancel_c = consumer->cancel(c);
    }
  };
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() >= 2; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(update_tags(), (std::vector<int>{c, b}));
  EXPECT_EQ(cancel_a, RT_NO_ERROR);
  EXPECT_EQ(cancel_c, RT_NO_ERROR);
  EXPECT_EQ(consumer->num_tags(), 1u);

  rec.clear();
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() >= 1; }));
  pump_for(*consumer, 100);
  EXPECT_EQ(update_tags(), (std::vector<int>{b}));
  EXPECT_EQ(sim->stats().cancels, cancels) << "b still holds the stream";
}

// Inside a callback: get_record gives the image the callback got, a nested
// dispatch is refused, a request is made (and answered later), and
// update_cb moves the next message to another callback.
TEST_F(Callbacks, CallIntoTheConsumer) {
  const int a = share(1)[0];
  Recorder other;
  int requested = 0;
  rt_errno nested = RT_NO_ERROR, req_rc = RT_E_UNKNOWN, switched = RT_E_UNKNOWN;
  FieldMap seen_by_get_record;
  rec.after_data = [&](const Seen& s) {
    if (s.tag != a || requested != 0) return;
    const RT_Record* r = nullptr;
    if (consumer->get_record(a, &r) == RT_NO_ERROR && r) seen_by_get_record = fields_of(*r);
    nested = consumer->dispatch(0);
    req_rc = consumer->request(watch("KVN1", "SIM0007"), Recorder::data_cb, &rec, &requested);
    switched = consumer->update_cb(a, Recorder::data_cb, &other);
  };
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] {
    return requested != 0 &&
           rec.count([&](const Seen& s) { return s.tag == requested && is_image(s); }) == 1;
  }));
  EXPECT_EQ(nested, RT_E_INVAL) << "dispatch from a callback is refused";
  EXPECT_EQ(req_rc, RT_NO_ERROR);
  EXPECT_EQ(switched, RT_NO_ERROR);
  EXPECT_EQ(seen_by_get_record, rec.data().front().rec_fields);
  EXPECT_EQ(rec.data().back().rec_fields, truth(*sim, "KVN1", "SIM0007"));

  const size_t mine = rec.data_count();
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return other.data_count() == 1; }));
  EXPECT_EQ(other.data().front().tag, a) << "a's next update went to the new callback";
  EXPECT_EQ(rec.data_count(), mine + 1) << "SIM0007's update still comes here";
}

// disconnect(false) in a callback: dispatch returns RT_E_NO_CONN at once,
// the other client of the fan-out is not called, every subscription is
// gone, and the consumer connects again.
TEST_F(Callbacks, DisconnectDroppingSubscriptions) {
  share(2);
  rt_errno drc = RT_E_UNKNOWN;
  rec.after_data = [&](const Seen&) {
    if (drc == RT_E_UNKNOWN) drc = consumer->disconnect(false);
  };
  sim->tick(1);
  rt_errno rc = RT_NO_ERROR;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rec.data_count() == 0 && std::chrono::steady_clock::now() < end)
    rc = consumer->dispatch(20);
  EXPECT_EQ(drc, RT_NO_ERROR);
  EXPECT_EQ(rc, RT_E_NO_CONN);
  EXPECT_EQ(rec.data_count(), 1u) << "no callback after the disconnect";
  EXPECT_EQ(consumer->num_tags(), 0u);
  EXPECT_FALSE(consumer->is_connected());
  EXPECT_EQ(consumer->dispatch(0), RT_E_SHUTDOWN) << "closed";
  EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.open_connections == 0; }, 5000));

  rec.after_data = nullptr;
  rec.clear();
  ASSERT_EQ(consumer->connect(), RT_NO_ERROR);
  int t = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0002"), Recorder::data_cb, &rec, &t), RT_NO_ERROR);
  EXPECT_EQ(t, 1) << "fresh tables";
  ASSERT_TRUE(pump(*consumer, [&] { return rec.data_count() == 1; }));
  EXPECT_EQ(rec.data().front().rec_fields, truth(*sim, "KVN1", "SIM0002"));
}

// disconnect(true) in a callback: the same dispatch delivers
// "DISCONNECTED" ("disconnect() called") and a stale notice to each client;
// the next connect brings them all back with fresh images.
TEST_F(Callbacks, DisconnectKeepingSubscriptions) {
  const std::vector<int> t = share(2);
  bool done = false;
  rec.after_data = [&](const Seen& s) {
    if (!done && is_update(s)) {
      done = true;
      consumer->disconnect(true);
    }
  };
  sim->tick(1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.count_ctrl("DISCONNECTED") == 1; }));
  const Ctrl d = rec.ctrl().back();
  EXPECT_EQ(d.error, RT_E_SHUTDOWN);
  EXPECT_EQ(d.error_text, "disconnect() called");
  EXPECT_FALSE(d.is_connected);
  EXPECT_EQ(rec.count([](const Seen& s) { return is_stale_notice(s); }), 2u);
  EXPECT_EQ(consumer->num_tags(), 2u) << "kept";

  rec.after_data = nullptr;
  rec.clear();
  ASSERT_EQ(consumer->connect(true), RT_NO_ERROR);
  ASSERT_TRUE(
      pump(*consumer, [&] { return rec.count([](const Seen& s) { return is_image(s); }) == 2; }));
  EXPECT_TRUE(consumer->is_connected());
  for (int tag : t) EXPECT_EQ(image_of(*consumer, tag), truth(*sim, "KVN1", "SIM0001"));
}

// The consumer deleted from inside a callback: the running dispatch returns
// RT_E_SHUTDOWN and calls nothing more; the server sees the connection
// close.
TEST_F(Callbacks, DestroyFromCallback) {
  struct Case {
    const char* name;
    bool from_ctrl;
  } cases[] = {{"data callback", false}, {"control callback", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!consumer) {
      rec.clear();
      rt_errno rc = RT_E_UNKNOWN;
      consumer = consumer_for(*sim, &rec, false, &rc);
      ASSERT_EQ(rc, RT_NO_ERROR);
    }
    share(2);
    RT_Consumer* raw = consumer.release();
    bool deleted = false;
    auto kill = [&]() {
      if (deleted) return;
      deleted = true;
      delete raw;
    };
    rec.after_data = [&](const Seen&) {
      if (!c.from_ctrl) kill();
    };
    rec.after_ctrl = [&](const Ctrl&) {
      if (c.from_ctrl) kill();
    };
    if (c.from_ctrl) {
      // The control message and an update behind it in the same stream.
      sim->service_disable("KVN2");
      sim->tick(1);
    } else {
      sim->tick(1);
    }
    rt_errno rc = RT_NO_ERROR;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!deleted && std::chrono::steady_clock::now() < end) rc = raw->dispatch(20);
    ASSERT_TRUE(deleted);
    EXPECT_EQ(rc, RT_E_SHUTDOWN);
    EXPECT_EQ(rec.data_count(), c.from_ctrl ? 0u : 1u) << "nothing called after the delete";
    EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.open_connections == 0; }, 5000));
    rec.after_data = nullptr;
    rec.after_ctrl = nullptr;
    sim->service_enable("KVN2");
  }
}

}  // namespace
}  // namespace kvn_e2e
