// The consumer across threads: a dispatch waiting on the notify socket is
// woken by a disconnect or a destruction on another thread, a second thread
// cannot dispatch at the same time, the default consumer is created once,
// and requests, cancels and record reads under lock() on one thread while
// another dispatches the feed simulator's updates.
#include "consumer_util.h"

#include <tavo/detail/rt_errno>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace kvn_cons_test;

namespace {

bool waiting(RT_Consumer& c) {
  ScopedLock<RT_ConsumerImpl> guard(*c.impl);
  return c.impl->m_waiting;
}

class ThreadedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_sim_config()));
    ASSERT_EQ(sim->start(), 0);
  }
  void TearDown() override { sim->stop(); }
  std::unique_ptr<FeedSimulator> sim;
};

TEST_F(ThreadedTest, DisconnectWakesAWaitingDispatch) {
  RT_Consumer c;
  aim(c, sim->address());
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  std::future<rt_errno> d = std::async(std::launch::async, [&] { return c.dispatch(60000); });
  ASSERT_TRUE(wait_for([&] { return waiting(c); }));
  // Only one thread dispatches at a time.
  EXPECT_EQ(c.dispatch(0), RT_E_INVAL);
  EXPECT_EQ(c.disconnect(false), RT_NO_ERROR);
  ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(d.get(), RT_E_NO_CONN);
}

TEST_F(ThreadedTest, DestructionWakesAWaitingDispatch) {
  RT_Consumer* c = new RT_Consumer();
  aim(*c, sim->address());
  ASSERT_EQ(c->connect(false), RT_NO_ERROR);
  int t = 0;
  ASSERT_EQ(c->request(RT_Request(nullptr, "SIM0001"), nullptr, nullptr, &t), RT_NO_ERROR);
  ASSERT_TRUE(wait_for([&] { return sim->stats().watches == 1; }));
  ASSERT_TRUE(
      pump(*c, [&] { return c->impl->srv_subs[1]->state == SrvSubscription::STATE_CONNECTED; }));
  // One dispatch call that waits on the notify socket; the handle is not
  // touched on that thread once the call started.
  std::future<rt_errno> d = std::async(std::launch::async, [c] { return c->dispatch(60000); });
  ASSERT_TRUE(wait_for([&] { return waiting(*c); }));
  delete c;
  ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(d.get(), RT_E_SHUTDOWN);
}

TEST(ThreadedDefault, OneDefaultConsumer) {
  std::vector<std::future<RT_Consumer*>> got;
  for (int i = 0; i < 8; ++i)
    got.push_back(std::async(std::launch::async, [] { return RT_Consumer::get_default(); }));
  std::set<RT_Consumer*> seen;
  for (auto& f : got) seen.insert(f.get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(*seen.begin(), nullptr);
}

TEST_F(ThreadedTest, RequestsAndRecordsWhileAnotherThreadDispatches) {
  RT_Consumer c;
  aim(c, sim->address());
  ASSERT_EQ(c.connect(false), RT_NO_ERROR);
  std::atomic<int> callbacks{0};
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop) c.dispatch(10);
  });
  auto cb = [](int, const RT_Message*, const RT_Record*, void* closure) {
    ++*static_cast<std::atomic<int>*>(closure);
  };
  std::vector<int> tags;
  for (int i = 0; i < 40; ++i) {
    int t = 0;
    const std::string key = instrument_key(i % 20);
    ASSERT_EQ(c.request(RT_Request(nullptr, key.c_str()), cb, &callbacks, &t), RT_NO_ERROR);
    tags.push_back(t);
    if (i % 3 == 0) sim->tick();
  }
  ASSERT_TRUE(wait_for([&] {
    c.lock();
    bool all = true;
    for (int t : tags) {
      const RT_Record* r = nullptr;
      if (c.get_record(t, &r) != RT_NO_ERROR || r->count() == 0) all = false;
    }
    c.unlock();
    return all;
  }));
  for (size_t i = 0; i < tags.size(); i += 2) EXPECT_EQ(c.cancel(tags[i]), RT_NO_ERROR);
  sim->tick(3);
  EXPECT_EQ(c.num_tags(), 20u);
  stop = true;
  dispatcher.join();
  EXPECT_GE(callbacks.load(), 40);
  c.disconnect(false);
}

}  // namespace
