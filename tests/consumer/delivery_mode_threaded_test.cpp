// Which delivery a consumer gets, and what direct delivery changes where an
// application can see it: RT_DIRECT_DELIVERY=1 makes the notify socket a
// poll set that turns readable when the server's stream has data; a notify
// function keeps the hand-off; without the property nothing changes. In
// direct delivery no update passes through the message queue.
#include "consumer_util.h"

#include <tavo/rt_api>
#include <tavo/sys/networking>

#include <cstdlib>
#include <memory>
#include <string>

using namespace KVN;
using namespace KVN::kvnfeed;
using namespace kvn_cons_test;

namespace {

void count_notify(void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
}

class DeliveryMode : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.reset(new FeedSimulator(quiet_sim_config()));
    ASSERT_EQ(sim->start(), 0);
  }
  void TearDown() override {
    sim->stop();
    // As the run of the suite set it.
    const char* run = std::getenv("KVN_TEST_DIRECT_DELIVERY");
    Pylon::set_property("RT_DIRECT_DELIVERY", run ? run : "");
  }
  std::unique_ptr<FeedSimulator> sim;
};

TEST_F(DeliveryMode, ThePropertyAndANotifyFunctionDecide) {
  const struct {
    const char* property;
    bool notify_function;
    bool direct;
  } cases[] = {
      {"", false, false},
      {"0", false, false},
      {"1", false, true},
      {"1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("RT_DIRECT_DELIVERY=") + c.property +
                 (c.notify_function ? " with a notify function" : ""));
    Pylon::set_property("RT_DIRECT_DELIVERY", c.property);
    RT_Consumer consumer;
    std::atomic<int> notified{0};
    if (c.notify_function) consumer.set_notify_function(count_notify, &notified);
    aim(consumer, sim->address());
    ASSERT_EQ(consumer.connect(false), RT_NO_ERROR);
    ConsumerConnection& conn = consumer.impl->connection;
    EXPECT_EQ(conn.direct_delivery(), c.direct);
    sys_socket_t fd = SYS_INVALID_SOCKET;
    ASSERT_EQ(consumer.get_notify_socket(&fd), RT_NO_ERROR);
    EXPECT_EQ(fd != conn.wake_socket(), c.direct);

    Recorder rec;
    int tag = 0;
    ASSERT_EQ(consumer.request(RT_Request(nullptr, "SIM0001"), Recorder::data_cb, &rec, &tag),
              RT_NO_ERROR);
    ASSERT_TRUE(pump(consumer, [&] { return rec.count_tag(tag) == 1; }));
    // 2,000 updates, taken only once the notify socket says so.
    ASSERT_EQ(sim->blast(2000), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rec.count_tag(tag) < 2001 && std::chrono::steady_clock::now() < end) {
      int ready = 0;
      ASSERT_EQ(sys_poll1(fd, SYS_POLL_READ, &ready, 5000), 0);
      ASSERT_NE(ready, 0) << "notify socket silent with " << rec.count_tag(tag) << " delivered";
      consumer.dispatch(0);
    }
    EXPECT_EQ(rec.count_tag(tag), 2001u);
    // Direct delivery queues connection events only; the hand-off queued
    // every update.
    const size_t peak = conn.queue_depth().peak_msgs;
    if (c.direct)
      EXPECT_LT(peak, 10u);
    else
      EXPECT_GE(peak, 1u);
    if (c.notify_function) EXPECT_GT(notified.load(), 0);
    consumer.disconnect();
  }
}

}  // namespace
