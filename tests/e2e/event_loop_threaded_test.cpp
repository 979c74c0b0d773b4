// Application event loops around a real consumer, with the simulator
// ticking from another thread: one loop that dispatches only when poll()
// says the notify socket is readable, one that dispatches only when the
// notify function (called on the connection thread) said so; a lost
// wake-up would stall either. Also a dispatching thread with requests,
// cancels and record reads from another thread under lock(), and the
// consumer destroyed by another thread while dispatch waits.
#include "e2e_util.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const int kKeys = 20;
const int kRounds = 100;

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_config()));
    ASSERT_EQ(sim->start(), 0);
  }
  void TearDown() override {
    if (ticker.joinable()) ticker.join();
    consumer.reset();
    sim->stop();
  }
  void connect() {
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
  }
  void subscribe() {
    for (int i = 0; i < kKeys; ++i) {
      int tag = 0;
      ASSERT_EQ(consumer->request(watch("KVN1", instrument_key(i)), Recorder::data_cb, &rec, &tag),
                RT_NO_ERROR);
      tags.push_back(tag);
    }
  }
  // Ticks every watched instrument kRounds times from another thread, once
  // the images are there (ticks before a watch reached the server would not
  // reach that record).
  void tick_in_background() {
    ticker = std::thread([this] {
      sim->wait_for([](const SimStats& s) { return s.watches >= uint64_t(kKeys); }, 10000);
      for (int r = 0; r < kRounds; ++r) {
        sim->tick(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  bool all_delivered() {
    return rec.count([](const Seen& s) { return is_image(s); }) == size_t(kKeys) &&
           rec.count([](const Seen& s) { return is_update(s); }) == size_t(kKeys * kRounds);
  }
  void expect_truth() {
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(image_of(*consumer, tags[i]), truth(*sim, "KVN1", instrument_key(i)));
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
  std::vector<int> tags;
  std::thread ticker;
};

TEST_F(EventLoop, PollOnTheNotifySocket) {
  RT_Consumer fresh;
  int fd = 12345;
  EXPECT_EQ(fresh.get_notify_socket(&fd), RT_E_NO_CONN) << "not connected";
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(fresh.get_notify_socket(nullptr), RT_E_INVAL);

  connect();
  ASSERT_EQ(consumer->get_notify_socket(&fd), RT_NO_ERROR);
  ASSERT_GE(fd, 0);
  subscribe();
  tick_in_background();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int dispatches = 0;
  while (!all_delivered() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;  // dispatch only when woken
    ASSERT_EQ(consumer->dispatch(0), RT_NO_ERROR);
    ++dispatches;
  }
  ASSERT_TRUE(all_delivered()) << rec.data_count() << " callbacks";
  EXPECT_GT(dispatches, 0);
  ticker.join();
  expect_truth();
}

struct NotifyState {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
  int calls = 0;
  std::thread::id thread;
  std::atomic<int> started{0}, stopped{0};
};

void on_notify(void* closure) {
  NotifyState* s = static_cast<NotifyState*>(closure);
  std::lock_guard<std::mutex> g(s->m);
  s->pending = true;
  ++s->calls;
  s->thread = std::this_thread::get_id();
  s->cv.notify_one();
}
void on_thread_start(void* closure) {
  ++static_cast<NotifyState*>(closure)->started;
}
void on_thread_stop(void* closure) {
  ++static_cast<NotifyState*>(closure)->stopped;
}

TEST_F(EventLoop, DrivenByTheNotifyFunction) {
  NotifyState st;
  std::unique_ptr<RT_Consumer> c(new RT_Consumer);
  ASSERT_EQ(c->set_connection_info(sim->address().c_str(), "demo", "demo"), RT_NO_ERROR);
  short_timing(*c);
  EXPECT_EQ(c->set_notify_function(on_notify, &st, on_thread_start, on_thread_stop), nullptr);
  ASSERT_EQ(c->connect(), RT_NO_ERROR);
  consumer = std::move(c);
  subscribe();
  tick_in_background();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_delivered() && std::chrono::steady_clock::now() < end) {
    {
      std::unique_lock<std::mutex> lk(st.m);
      if (!st.cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return st.pending; }))
        continue;  // dispatch only when told
      st.pending = false;
    }
    ASSERT_EQ(consumer->dispatch(0), RT_NO_ERROR);
  }
  ASSERT_TRUE(all_delivered()) << rec.data_count() << " callbacks";
  ticker.join();
  expect_truth();
  {
    std::lock_guard<std::mutex> g(st.m);
    EXPECT_GT(st.calls, 0);
    EXPECT_NE(st.thread, std::this_thread::get_id()) << "called on the connection thread";
  }
  EXPECT_EQ(st.started.load(), 1);
  consumer->disconnect();
  EXPECT_EQ(st.stopped.load(), 1) << "the stop hook ran when the thread ended";
}

// One thread dispatches; this one requests, reads records and cancels. A
// client cancelled under lock() gets no callback after cancel returns.
TEST_F(EventLoop, AnotherThreadRequestsAndCancels) {
  connect();
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop) consumer->dispatch(10);
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, dispatcher};
  subscribe();
  ASSERT_TRUE(sim->wait_for([](const SimStats& s) { return s.watches == uint64_t(kKeys); }, 10000));
  auto images = [&] { return rec.count([](const Seen& s) { return is_image(s); }); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (images() < size_t(kKeys) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(images(), size_t(kKeys));

  tick_in_background();
  // Cancel half of them while updates flow.
  std::map<int, size_t> calls_at_cancel;
  for (int i = 0; i < kKeys; i += 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_EQ(consumer->lock(), RT_NO_ERROR);
    const RT_Record* r = nullptr;
    EXPECT_EQ(consumer->get_record(tags[i], &r), RT_NO_ERROR);
    EXPECT_TRUE(r != nullptr && r->count() > 0);
    EXPECT_EQ(consumer->cancel(tags[i]), RT_NO_ERROR);
    const int t = tags[i];
    calls_at_cancel[t] = rec.count([t](const Seen& s) { return s.tag == t; });
    ASSERT_EQ(consumer->unlock(), RT_NO_ERROR);
  }
  ticker.join();
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto kept_updates = [&] {
    size_t n = 0;
    for (int i = 1; i < kKeys; i += 2) {
      const int t = tags[i];
      n += rec.count([t](const Seen& s) { return s.tag == t && is_update(s); });
    }
    return n;
  };
  while (kept_updates() < size_t(kKeys / 2 * kRounds) && std::chrono::steady_clock::now() < quiet)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(kept_updates(), size_t(kKeys / 2 * kRounds));
  stop = true;
  dispatcher.join();
  for (const auto& kv : calls_at_cancel) {
    const int t = kv.first;
    EXPECT_EQ(rec.count([t](const Seen& s) { return s.tag == t; }), kv.second)
        << "callback for tag " << t << " after its cancel";
  }
  for (int i = 1; i < kKeys; i += 2)
    EXPECT_EQ(image_of(*consumer, tags[i]), truth(*sim, "KVN1", instrument_key(i)));
}

// Deleted by another thread while dispatch waits on the notify socket: the
// waiting dispatch returns RT_E_SHUTDOWN, the connection closes.
TEST_F(EventLoop, DestroyedWhileDispatchWaits) {
  connect();
  RT_Consumer* raw = consumer.release();
  std::atomic<int> result{1};
  std::thread waiter([&] { result = raw->dispatch(2000); });
  // Wait until the dispatch is in its wait, with the lock released.
  bool waiting = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waiting && std::chrono::steady_clock::now() < end) {
    raw->lock();
    waiting = raw->impl->m_waiting;
    raw->unlock();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!waiting) {
    waiter.join();  // never seen waiting: only now is the delete safe
    delete raw;
    FAIL() << "dispatch was never seen waiting";
  }
  delete raw;
  waiter.join();
  EXPECT_EQ(result.load(), RT_E_SHUTDOWN);
  EXPECT_TRUE(sim->wait_for([](const SimStats& s) { return s.open_connections == 0; }, 5000));
}

}  // namespace
}  // namespace kvn_e2e
