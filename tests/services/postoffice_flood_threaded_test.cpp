// A flood of large messages to a subscription whose callbacks wait for
// dispatch(), with nobody calling dispatch: the queue stops at its bound,
// what it drops is counted in a limited warning, the process's memory stays
// bounded, and dispatch() later delivers what was kept, in order.
// Threaded: the post office's reader thread queues while the test posts.
#include "memory_held.h"
#include "po_util.h"

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/private/logging>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../logger/log_fixture.h"

namespace KVN {
namespace {

class PostOfficeFlood : public LogFixture {};

TEST_F(PostOfficeFlood, QueueForDispatchIsBoundedAndKeepsItsOrder) {
  kvn_test::po_use_private_bus();
  ASSERT_EQ(Logger::open(path("log"), false), 0);
  kvn_test::PoMailbox box;
  const unsigned sid = box.subscribe("FLOOD.>", false);
  ASSERT_NE(sid, PostOffice::INVALID_SUBSCRIPTION_ID);
  const size_t held_before = kvn_test::memory_held();
  // The drop line is limited per window of the logger's window clock: the
  // whole flood falls in one window.
  // Read by the post office's reader thread through the logger.
  static std::atomic<int64_t> now_ms;
  now_ms = 0;
  const Logger::WindowClock old_clock = Logger::set_window_clock([] { return now_ms.load(); });

  const int kPosts = 40000;
  const std::string pad(4000, 'x');
  for (int i = 0; i < kPosts; ++i) {
    char seq[16];
    std::snprintf(seq, sizeof seq, "%08d", i);
    ASSERT_EQ(PostOffice::post("", "FLOOD.DATA", seq + pad), 0);
    // Paced so that the reader keeps up and the datagrams reach the queue
    // (a full socket buffer would drop them before it).
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last datagrams reach the reader a moment after the last post. In
  // the next window, the next drop is written after the count of those left
  // out in the last.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  now_ms = TAVO_WINDOW_LOG_MS;
  ASSERT_EQ(PostOffice::post("", "FLOOD.DATA", "99999999"), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (read_file(path("log")).find("Left out") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Logger::set_window_clock(old_clock);
  const size_t held_flood = kvn_test::memory_held();

  // The queue held 8192 messages of about 4 KB: some 40 MB, where the
  // flood would need 160 MB.
  EXPECT_LT(held_flood, held_before + (size_t(100) << 20)) << "bytes held during the flood";
  ASSERT_TRUE(
      kvn_test::po_pump_until([&] { return box.got().size() >= PostOffice::MAX_SYNC_QUEUED; }));
  PostOffice::dispatch(0);
  const std::vector<kvn_test::PoReceived> got = box.got();
  EXPECT_EQ(got.size(), PostOffice::MAX_SYNC_QUEUED);
  for (size_t i = 1; i < got.size(); ++i)
    ASSERT_LT(got[i - 1].body.substr(0, 8), got[i].body.substr(0, 8)) << "in order at " << i;
  Logger::close();
  PostOffice::unsubscribe(sid);

  // Dropped messages are counted in a few lines, not one each.
  const std::string log = read_file(path("log"));
  size_t lines = 0;
  for (size_t p = log.find("PostOffice: too many callbacks waiting for dispatch");
       p != std::string::npos;
       p = log.find("PostOffice: too many callbacks waiting for dispatch", p + 1))
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(TAVO_WINDOW_LOG_LIMIT) + 1);
  EXPECT_NE(log.find("Left out"), std::string::npos);
}

}  // namespace
}  // namespace KVN
