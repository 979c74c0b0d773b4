// Lines a peer controls are limited per time window with a count of what
// was left out, through the logger's window clock (set by the tests, so no
// test waits a minute); and text from a peer is escaped. Against the bus:
// a flood of bad "LOGGER.DEBUG" commands from this process writes a bounded
// log, and a command with a line break in it writes one line, not a forged
// second one. Threaded: the post office runs the commands on its threads.
#include "../services/po_util.h"
#include "log_fixture.h"

#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/private/logging>

#include <atomic>
#include <chrono>
#include <thread>

namespace KVN {
namespace {

std::atomic<int64_t> g_now_ms{0};
int64_t test_clock() {
  return g_now_ms;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class WindowedLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    g_now_ms = 1000000;
    m_prev = Logger::set_window_clock(test_clock);
  }
  void TearDown() override {
    Logger::set_window_clock(m_prev);
    LogFixture::TearDown();
  }
  Logger::WindowClock m_prev = nullptr;
};

TEST_F(WindowedLog, AtMostTheLimitPerWindowThenTheCountLeftOut) {
  ASSERT_EQ(Logger::open(path("log"), false), 0);
  const auto say = [](int times) {
    for (int i = 0; i < times; ++i)
      TAVO_LOG_WINDOWED(TAVO_LOG_WARN, "w", "peer line " << i << "\n");
  };
  say(25);                 // 10 written, 15 left out
  g_now_ms += 59999;       // still the same window
  say(3);                  // 3 more left out
  g_now_ms += 1;           // a new window
  say(12);                 // the count of 18, then 10 lines, 2 left out
  g_now_ms += 60000 * 10;  // long after: the 2 are still reported
  say(1);
  Logger::close();
  const std::string log = read_file(path("log"));
  EXPECT_EQ(count_of(log, "peer line "), 21u);
  EXPECT_EQ(count_of(log,
                     "Left out 18 occurrences of this statement in the last window; key=[w] "
                     "limit=[10 per 60000 ms]"),
            1u);
  EXPECT_EQ(count_of(log, "Left out 2 occurrences"), 1u);
  EXPECT_EQ(count_of(log, "Left out"), 2u);
  // The count comes right before the line that follows the window.
  EXPECT_LT(log.find("Left out 18"), log.find("peer line 0", log.find("peer line 9") + 1));
}

TEST_F(WindowedLog, EscapesControlCharactersAndBackslashes) {
  EXPECT_EQ(log_escape("a\nb\r\x01\x7f\\c\tz"), "a\\x0Ab\\x0D\\x01\\x7F\\\\c\\x09z");
  EXPECT_EQ(log_escape("plain text: 100%"), "plain text: 100%");
}

TEST_F(WindowedLog, BusCommandFloodWritesABoundedLogAndForgesNoLine) {
  kvn_test::po_use_private_bus();
  ASSERT_EQ(Logger::open(path("log"), false), 0);
  kvn_test::PoMailbox replies;
  const unsigned sid = replies.subscribe("%REPLY.ACK.LOGGER.>", true);
  ASSERT_NE(sid, PostOffice::INVALID_SUBSCRIPTION_ID);

  const int kFlood = 5000;
  // Sent in groups, each sent once most replies of the one before are in,
  // so that a slow receiver (a sanitizer build) does not lose most of them
  // to a full socket buffer; a group waits two seconds at most.
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(PostOffice::post("", "LOGGER.DEBUG", "NOSUCH"), 0);
    if (i % 50 != 49) continue;
    const auto group_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (replies.count("%REPLY.ACK.LOGGER.DEBUG") + 10 < static_cast<size_t>(i) &&
           std::chrono::steady_clock::now() < group_end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A forged line: the body carries a line break and a log line of its own.
  ASSERT_EQ(PostOffice::post("", "LOGGER.DEBUG", "MAIN\nERROR[01/01 00:00:00] forged line"), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (replies.count("%REPLY.ACK.LOGGER.DEBUG") < static_cast<size_t>(kFlood) + 1 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  PostOffice::unsubscribe(sid);
  Logger::close();
  // The bus may drop datagrams under the flood; most arrive.
  EXPECT_GT(replies.count("%REPLY.ACK.LOGGER.DEBUG"), static_cast<size_t>(kFlood) / 2);

  const std::vector<std::string> lines = read_lines(path("log"));
  size_t errors = 0, commands = 0;
  for (const std::string& l : lines) {
    if (l.find("Invalid debug category: NOSUCH") != std::string::npos) ++errors;
    if (l.find("LOGGER.DEBUG NOSUCH <") != std::string::npos) ++commands;
    EXPECT_NE(l.compare(0, 13, "ERROR[01/01 0"), 0) << "a forged line: " << l;
  }
  EXPECT_LE(errors, 10u);
  EXPECT_GE(errors, 1u);
  EXPECT_LE(commands, 10u);
  EXPECT_LT(lines.size(), 100u);
  const std::string log = read_file(path("log"));
  EXPECT_EQ(count_of(log, "forged line"),
            0u + count_of(log, "MAIN\\x0AERROR[01/01 00:00:00] forged line"));
}

}  // namespace
}  // namespace KVN
