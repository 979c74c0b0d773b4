// A consumer slower than its server against the feed simulator: with a limit
// on the message queue, the communication thread stops reading above it and
// goes on below the low mark, so the queue stays near the limit while the
// simulator blasts far more; once the consumer catches up nothing is lost or
// out of order (every record's SEQUENCE goes up by one per update and the
// images equal the simulator's truth). Each crossing of a mark is logged once,
// with or without a limit, and a pause longer than the idle time does not
// drop the connection. A consumer that delivers directly keeps no queue: the
// backlog stays with the server, which sees a slow reader.
#include "../connection/conn_util.h"
#include "e2e_util.h"

#include <tavo/Logger>
#include <tavo/private/MessageQueue>
#include <tavo/rt_api>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;
using kvn_conn_test::LogCapture;
using kvn_conn_test::wait_for;

const char* const kHigh = "Message queue passed its high mark";
const char* const kLow = "Message queue fell below its low mark";

// A window clock a minute further on at every reading: each crossing line
// falls in a window of its own, so every one is written.
int64_t g_minutes = 0;
int64_t next_minute() {
  return (++g_minutes) * 60000;
}

class SlowConsumer : public ::testing::Test {
 protected:
  // The crossing lines are limited per time window; these tests count every
  // crossing.
  SlowConsumer() : m_clock(Logger::set_window_clock(next_minute)) {}
  ~SlowConsumer() override { Logger::set_window_clock(m_clock); }
  void TearDown() override {
    consumer.reset();
    if (sim) sim->stop();
    Pylon::set_property("RT_QUEUE_MAX_MSGS", "");
    Pylon::set_property("RT_QUEUE_MAX_BYTES", "");
  }

  // A simulator with instruments records, a consumer watching each of them
  // with its images delivered, and the consumer's keepalive idle time (a
  // line silent for four times that long is dropped).
  void start(int instruments, int idle_ms) {
    sim.reset(new FeedSimulator(quiet_config(instruments)));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
    ConnectionTiming t;
    t.connect_retry_ms = 100;
    t.max_idle_ms = idle_ms;
    t.connect_wait_ms = 5000;
    connection().set_timing(t);
    keys = sim->keys("KVN1");
    for (const std::string& k : keys) {
      int tag = 0;
      ASSERT_EQ(consumer->request(watch("KVN1", k), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
      tags[tag] = k;
    }
    ASSERT_TRUE(pump(*consumer, [&] { return rec.count(is_image) == keys.size(); }));
    for (const Seen& s : rec.data()) last_seq[s.tag] = seq_of(s);
  }

  ConsumerConnection& connection() { return consumer->impl->connection; }
  // The queue tests need the hand-off; direct delivery has a test of its own.
  static bool direct_run() { return std::getenv("KVN_TEST_DIRECT_DELIVERY") != nullptr; }
  QueueDepth depth() { return connection().queue_depth(); }

  static long seq_of(const Seen& s) {
    const auto f = s.msg_fields.find(FIDS::SEQUENCE);
    return f == s.msg_fields.end() ? -1 : std::atol(f->second.c_str());
  }

  // Every update since the images: per record, SEQUENCE one above the last.
  // Returns the number of updates checked.
  size_t check_sequences() {
    size_t n = 0;
    for (const Seen& s : rec.data()) {
      if (!is_update(s)) continue;
      ++n;
      const long seq = seq_of(s);
      EXPECT_EQ(seq, last_seq[s.tag] + 1) << tags[s.tag] << " update " << n;
      last_seq[s.tag] = seq;
    }
    return n;
  }

  // The lines of the log that report crossings, in order: 'H' for the high
  // mark, 'L' for the low mark.
  static std::string crossings(const LogCapture& log) {
    std::istringstream in(log.text());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(kHigh) != std::string::npos) out += 'H';
      if (line.find(kLow) != std::string::npos) out += 'L';
    }
    return out;
  }

  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
  std::vector<std::string> keys;
  std::map<int, std::string> tags;
  std::map<int, long> last_seq;
  Logger::WindowClock m_clock;
};

// Limits in messages and in bytes. The consumer first does not dispatch at
// all while the simulator writes 20,000 updates: the queue must stop near
// its limit (one read more at most) and stay there for longer than the idle
// time allows silence, without a drop. The idle time is short for that, yet
// long enough for the simulator to build its blast before it sends. Then a
// callback that takes a little time on each update catches up.
TEST_F(SlowConsumer, LimitBoundsTheQueueAndNothingIsLostOrReordered) {
  const struct {
    const char* property;
    const char* value;
    size_t limit;
    size_t QueueDepth::*measure;
    size_t QueueDepth::*peak;
    size_t slack;  // what one read can add above the limit
  } cases[] = {
      {"RT_QUEUE_MAX_MSGS", "1000", 1000, &QueueDepth::msgs, &QueueDepth::peak_msgs, 1000},
      {"RT_QUEUE_MAX_BYTES", "300000", 300000, &QueueDepth::bytes, &QueueDepth::peak_bytes, 300000},
  };
  const size_t kUpdates = 20000;
  if (direct_run()) GTEST_SKIP() << "direct delivery queues no data";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    LogCapture log;
    Pylon::set_property(c.property, c.value);
    start(4, 300);
    if (HasFatalFailure()) return;

    ASSERT_EQ(sim->blast(kUpdates), 1);
    ASSERT_TRUE(wait_for([&] { return depth().*c.measure >= c.limit; }));
    ASSERT_TRUE(wait_for([&] { return log.has(kHigh); }));
    EXPECT_TRUE(log.has("reading from the server paused"));
    // Four idle times of silence would drop an unpaused line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(depth().*c.measure, c.limit + c.slack);
    EXPECT_LT(depth().msgs, kUpdates);

    rec.after_data = [](const Seen&) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    ASSERT_TRUE(pump(
        *consumer, [&] { return rec.count(is_update) == kUpdates; }, 60000));
    rec.after_data = nullptr;
    EXPECT_EQ(check_sequences(), kUpdates);
    for (const auto& t : tags)
      EXPECT_EQ(image_of(*consumer, t.first), truth(*sim, "KVN1", t.second));
    EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u);
    EXPECT_EQ(sim->stats().closed, 0u);
    EXPECT_LE(depth().*c.peak, c.limit + c.slack);

    // Every pause ended: one line per crossing, high and low in turn.
    ASSERT_TRUE(wait_for([&] { return crossings(log).size() % 2 == 0; }));
    const std::string seen = crossings(log);
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 ? 'L' : 'H') << seen;
    EXPECT_TRUE(log.has("reading from the server resumed"));

    // The statistics tell the depth, the peak and the crossings.
    std::ostringstream stats;
    connection().on_print_stats(stats, 0, 1);
    EXPECT_NE(stats.str().find("high_marks=" + std::to_string(seen.size() / 2) + " paused=0"),
              std::string::npos)
        << stats.str();
    EXPECT_NE(stats.str().find("queue=0 peak="), std::string::npos) << stats.str();

    TearDown();
    rec.clear();
    last_seq.clear();
    tags.clear();
  }
}

// Without a limit the server is read on: the queue takes everything, and the
// default mark is still reported once each way.
TEST_F(SlowConsumer, WithoutALimitTheDefaultMarkIsOnlyReported) {
  if (direct_run()) GTEST_SKIP() << "direct delivery queues no data";
  LogCapture log;
  start(2, 15000);
  const size_t kUpdates = QueueMarks::DEFAULT_WARN_MSGS + 5000;
  ASSERT_EQ(sim->blast(kUpdates), 1);
  ASSERT_TRUE(wait_for([&] { return depth().msgs == kUpdates; }, 60000))
      << depth().msgs << " queued; simulator: " << sim->stats().updates_sent << " sent, "
      << sim->stats().bytes_written << " bytes";
  EXPECT_EQ(log.count(kHigh), 1u);
  EXPECT_TRUE(log.has("no limit set"));
  EXPECT_EQ(log.count(kLow), 0u);

  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count(is_update) == kUpdates; }, 60000));
  EXPECT_EQ(check_sequences(), kUpdates);
  ASSERT_TRUE(wait_for([&] { return log.has(kLow); }));
  EXPECT_EQ(crossings(log), "HL");
  EXPECT_EQ(depth().peak_msgs, kUpdates);
}

// Direct delivery: while the application does not dispatch, nothing is read,
// so nothing piles up in the process and the server cannot write its blast
// out (it sees a slow reader); then the consumer catches up with nothing lost
// or out of order. The default idle time leaves the simulator the silence of
// building the blast (seconds under the sanitizers).
TEST_F(SlowConsumer, DirectDeliveryLeavesTheBacklogWithTheServer) {
  if (!direct_run()) GTEST_SKIP() << "the queue tests cover the hand-off";
  LogCapture log;
  start(4, ConnectionTiming().max_idle_ms);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(connection().direct_delivery());
  // More than the socket buffers of both ends hold.
  const size_t kUpdates = 200000;
  ASSERT_EQ(sim->blast(kUpdates), 1);
  ASSERT_TRUE(wait_for([&] { return sim->stats().updates_sent > 0; }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(sim->stats().blasts_done, 0u) << sim->stats().bytes_written << " bytes written";
  EXPECT_EQ(depth().msgs, 0u);
  EXPECT_FALSE(log.has(kHigh));

  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count(is_update) == kUpdates; }, 120000));
  EXPECT_EQ(check_sequences(), kUpdates);
  for (const auto& t : tags) EXPECT_EQ(image_of(*consumer, t.first), truth(*sim, "KVN1", t.second));
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u);
  EXPECT_EQ(sim->stats().closed, 0u);
  EXPECT_EQ(sim->stats().blasts_done, 1u);
  // Only connection events went through the queue.
  EXPECT_LT(depth().peak_msgs, 100u);
}

// Direct delivery: silence while the stream holds bytes the application has
// not read is the application's, so it does not drop the line, however much
// longer than four idle times it lasts.
TEST_F(SlowConsumer, DirectDeliveryUnreadStreamIsNotSilence) {
  if (!direct_run()) GTEST_SKIP() << "the queue tests cover the hand-off";
  start(4, 300);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(connection().direct_delivery());
  ASSERT_EQ(sim->tick(), 4);
  // Over twice the 1.2 s after which a silent line is dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(depth().msgs, 0u) << "a connection event was queued";
  EXPECT_EQ(sim->stats().closed, 0u);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.count(is_update) == 4; }));
  EXPECT_EQ(check_sequences(), 4u);
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u);
}

}  // namespace
}  // namespace kvn_e2e
