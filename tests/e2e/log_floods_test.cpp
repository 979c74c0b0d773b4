// Log lines a server or a caller can repeat without bound stay few. Lines a
// server controls are limited per time window (the window clock is set by the
// tests, so none waits a minute): a compressed block of zeros from the feed
// simulator (a million empty messages of an unknown kind), a flood of control
// messages, and a queue limit of 100 crossed again and again by a blast
// against a consumer that keeps up in bursts each write their lines up to the
// window's limit, then, in the next window, how many were left out. Text from
// the server with a line break in it writes one line, not a forged second one.
// Two threads calling dispatch at once (the application's own calls) write a
// handful of lines for the process's life.
#include "e2e_util.h"

#include <net_peers.h>
#include <tavo/Logger>
#include <tavo/rt_api>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const unsigned kLimit = 10;       // the library's limit for such statements (per life or window)
const unsigned kCtrlLimit = 100;  // ... and for the lines of control messages, per window
const int64_t kWindowMs = 60000;  // the window

// The window clock the tests move on.
std::atomic<int64_t> g_now_ms{0};
int64_t test_clock() {
  return g_now_ms;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// The counts of the left-out lines the windowed statement with key wrote.
std::vector<unsigned long> window_left_outs(const std::vector<std::string>& lines,
                                            const std::string& key, unsigned limit) {
  const std::regex left_out(
      "Left out (\\d+) occurrences of this statement in the last window; "
      "key=\\[" +
      key + "\\] limit=\\[" + std::to_string(limit) + " per 60000 ms\\]");
  std::vector<unsigned long> counts;
  std::smatch m;
  for (const std::string& l : lines)
    if (std::regex_search(l, m, left_out)) counts.push_back(std::stoul(m[1]));
  return counts;
}

struct LogLines {
  size_t total = 0;
  size_t with_text = 0;         // lines holding the statement's text
  size_t left_out_lines = 0;    // its left-out lines
  unsigned long last_left = 0;  // the count of the last one
};

// What the log says about the per-life statement whose lines hold text.
LogLines read_log(const std::string& path, const std::string& text) {
  LogLines r;
  const std::regex left_out(
      "Left out (\\d+) occurrences of this statement so far; key=\\[.*\\] "
      "limit=\\[" +
      std::to_string(kLimit) + "\\]");
  std::string statement_at;  // "file:line " of the statement, from its first line
  for (const std::string& line : lines_of(path)) {
    ++r.total;
    if (line.find(text) != std::string::npos) {
      ++r.with_text;
      const size_t t = line.find(" t:0x");
      const size_t b = line.find("] ");
      if (statement_at.empty() && t != std::string::npos && b != std::string::npos)
        statement_at = line.substr(b + 2, t - b - 2);
    }
    std::smatch m;
    if (!statement_at.empty() && line.find(statement_at) != std::string::npos &&
        std::regex_search(line, m, left_out)) {
      ++r.left_out_lines;
      r.last_left = std::stoul(m[1]);
    }
  }
  return r;
}

// After n occurrences in this test the per-life statement wrote its text
// limit times and a left-out line at each count of 2, 4, 8 ... times limit.
// Statement counts last as long as the process: when other tests of this
// program ran first, the few occurrences they had count too.
void expect_bounded(const LogLines& l, unsigned long n) {
  ASSERT_LE(l.with_text, kLimit);
  const unsigned long before = kLimit - l.with_text;
  ASSERT_LT(before, 50u) << "earlier tests of this program wrote a few lines at most";
  unsigned long at = kLimit;
  size_t notices = 0;
  while (at * 2 <= before + n) {
    at *= 2;
    ++notices;
  }
  EXPECT_EQ(l.left_out_lines, notices);
  EXPECT_EQ(l.last_left, at - kLimit) << "the last line counts what was left out up to then";
}

class LogFloods : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts in windows of its own.
    g_now_ms += 10 * kWindowMs;
    m_clock = Logger::set_window_clock(test_clock);
    log = dir.path() + "/flood.log";
    ASSERT_EQ(Logger::open(log, false), 0);
  }
  void TearDown() override {
    consumer.reset();
    if (sim) sim->stop();
    Logger::close();
    Logger::set_window_clock(m_clock);
    Pylon::set_property("RT_QUEUE_MAX_MSGS", "");
  }
  void start(const FeedConfig& cfg) {
    sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
  }
  // Dispatches until the log holds n lines with text.
  bool pump_until_lines(const std::string& text, size_t n) {
    return pump(
        *consumer, [&] { return count_lines(lines_of(log), text) >= n; }, 20000);
  }

  kvn_test::NetTempDir dir;
  std::string log;
  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
  Logger::WindowClock m_clock = nullptr;
};

TEST_F(LogFloods, ZeroBlocksInflatingToAMillionEmptyMessages) {
  const char* const kDropped = "RT: Bad Protocol; Dropping Msg. mtype: ";
  start(quiet_config());
  const unsigned long messages = 1ul << 20;
  ASSERT_EQ(sim->execute("send-bomb " + std::to_string(messages * 4) + " empty"), "OK 1");
  // The keepalive request behind the zeros is answered once they are read.
  ASSERT_EQ(sim->execute("keepalive"), "OK 1");
  ASSERT_TRUE(pump(
      *consumer, [&] { return sim->stats().ka_resp_in >= 1; }, 60000));
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u) << "empty messages are dropped, not the line";
  std::vector<std::string> lines = lines_of(log);
  EXPECT_EQ(count_lines(lines, kDropped), kLimit) << "one window: its limit";
  EXPECT_TRUE(window_left_outs(lines, "bad_msg_type", kLimit).empty());
  EXPECT_LT(lines.size(), 100u);

  // The next window starts with the count of what the last one left out.
  g_now_ms += kWindowMs;
  ASSERT_EQ(sim->execute("send-unknown-type"), "OK 1");
  ASSERT_TRUE(pump_until_lines(kDropped, kLimit + 1));
  Logger::close();
  lines = lines_of(log);
  EXPECT_EQ(count_lines(lines, std::string(kDropped) + "X"), 1u);
  EXPECT_EQ(window_left_outs(lines, "bad_msg_type", kLimit),
            std::vector<unsigned long>{messages - kLimit});
}

TEST_F(LogFloods, TwoThreadsCallingDispatchAtOnce) {
  start(quiet_config());
  // Each thread waits in dispatch; the other's calls meanwhile are refused.
  // These lines are the application's own doing: limited for the process's
  // life.
  const unsigned long enough = 20000;
  std::atomic<unsigned long> refused{0};
  std::atomic<bool> stop{false};
  auto run = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (consumer->dispatch(5) == RT_E_INVAL && ++refused >= enough) stop = true;
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  ASSERT_GE(refused.load(), enough);

  Logger::close();
  const LogLines l = read_log(log, "Only a single thread is allowed to call dispatch()");
  expect_bounded(l, refused.load());
  EXPECT_LT(l.total, 100u);
}

TEST_F(LogFloods, ControlMessagesWithoutEnd) {
  start(quiet_config());
  // Every command sends the connection a "SERVICE_ENABLE", which the
  // consumer logs (the message and its service) and answers by recovering
  // the service. The login's reply came first, naming both services (a
  // connect that waits for the login takes them from it: no control message).
  const unsigned long n = 4 * kCtrlLimit;
  for (unsigned long i = 0; i < n; ++i) ASSERT_EQ(sim->execute("service-enable KVN1"), "OK 1");
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count_ctrl("SERVICE_ENABLE") >= n; }, 60000));
  std::vector<std::string> lines = lines_of(log);
  EXPECT_EQ(count_lines(lines, "CTRL message: "), kCtrlLimit);
  EXPECT_EQ(count_lines(lines, "connected and ready"), kCtrlLimit);
  // A control message is printed over a few lines; without the limit the
  // flood would write some 2,400.
  EXPECT_LT(lines.size(), 8 * kCtrlLimit);
  // None of these recovers a subscription: the service's return is then
  // no line of the default log at all.
  EXPECT_EQ(count_lines(lines, "DEBUG: server reconnect: "), 0u);

  g_now_ms += kWindowMs;
  ASSERT_EQ(sim->execute("service-enable KVN1"), "OK 1");
  ASSERT_TRUE(pump_until_lines("CTRL message: ", kCtrlLimit + 1));
  Logger::close();
  lines = lines_of(log);
  EXPECT_EQ(window_left_outs(lines, "ctrl", kCtrlLimit),
            std::vector<unsigned long>{n - kCtrlLimit});
  EXPECT_EQ(window_left_outs(lines, "service_ready", kCtrlLimit),
            std::vector<unsigned long>{n + 2 - kCtrlLimit});
}

// A server that asks for a reconnect at once after every login: the lines
// of each connection's life are limited like those of control messages.
TEST_F(LogFloods, ReconnectAtOnceAfterEveryLogin) {
  start(quiet_config());
  const size_t cycles = kCtrlLimit + 50;
  for (size_t i = 0; i < cycles; ++i) {
    const uint64_t logins = sim->stats().logins_accepted;
    ASSERT_EQ(sim->send_reconnect(0), 1);
    ASSERT_TRUE(
        pump(*consumer,
             [&] { return sim->stats().logins_accepted > logins && sim->logged_in().size() == 1; }))
        << "cycle " << i;
  }
  const std::vector<std::string> lines = lines_of(log);
  EXPECT_EQ(count_lines(lines, "Received a Reconnect request"), kCtrlLimit);
  // With the first connect, 151 of each in one window.
  EXPECT_EQ(count_lines(lines, "Connect attempt demo@"), kCtrlLimit);
  EXPECT_EQ(count_lines(lines, "RT: connected to server "), kCtrlLimit);
}

// A queue limit of 100 and a consumer that keeps up in bursts: the queue
// passes its high mark and falls below its low mark again and again while
// the simulator blasts. Each mark writes its limit of lines in a window,
// then, in the next, how many crossings it left out.
TEST_F(LogFloods, QueueMarksOfASmallLimitCrossedAgainAndAgain) {
  if (std::getenv("KVN_TEST_DIRECT_DELIVERY"))
    GTEST_SKIP() << "direct delivery queues no data; its slow reader has a test of its own";
  const char* const kHigh = "Message queue passed its high mark";
  const char* const kLow = "Message queue fell below its low mark";
  Pylon::set_property("RT_QUEUE_MAX_MSGS", "100");
  start(quiet_config(4));
  size_t images = 0;
  for (const std::string& k : sim->keys("KVN1")) {
    int tag = 0;
    ASSERT_EQ(consumer->request(watch("KVN1", k), Recorder::data_cb, &rec, &tag), RT_NO_ERROR);
    ++images;
  }
  ASSERT_TRUE(pump(*consumer, [&] { return rec.count(is_image) == images; }));
  ConsumerConnection& connection = consumer->impl->connection;
  const auto stats = [&] {
    std::ostringstream os;
    connection.on_print_stats(os, 0, 1);
    return os.str();
  };
  const auto crossings = [&] {
    std::smatch m;
    const std::string text = stats();
    return std::regex_search(text, m, std::regex("high_marks=(\\d+)")) ? std::stoul(m[1]) : 0ul;
  };
  // The simulator sends 20,000 updates a second, a few per read; the
  // consumer waits for the queue to reach its limit (or for the last
  // updates), then empties it in one burst of dispatch.
  const auto blast_and_keep_up = [&](size_t updates, size_t before) {
    ASSERT_EQ(sim->blast(updates, 20000), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rec.count(is_update) < before + updates && std::chrono::steady_clock::now() < end) {
      while (connection.queue_depth().msgs < 100 &&
             rec.count(is_update) + connection.queue_depth().msgs < before + updates &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      consumer->dispatch(0);
    }
    ASSERT_EQ(rec.count(is_update), before + updates);
    // The communication thread has seen the queue below its low mark (and
    // written that line) once reading is no longer paused.
    ASSERT_TRUE(pump(*consumer, [&] { return stats().find(" paused=0") != std::string::npos; }));
  };

  // Blasts of 2,000 until the marks were crossed more often than a window
  // writes (how often a blast crosses them depends on the machine's speed).
  size_t sent = 0;
  for (int round = 0; round < 20 && crossings() <= 2 * kLimit; ++round) {
    blast_and_keep_up(2000, sent);
    if (HasFatalFailure()) return;
    sent += 2000;
  }
  const unsigned long crossed = crossings();
  ASSERT_GT(crossed, 2 * kLimit) << "the bursts cross the marks many times";
  std::vector<std::string> lines = lines_of(log);
  EXPECT_EQ(count_lines(lines, kHigh), kLimit);
  EXPECT_EQ(count_lines(lines, kLow), kLimit);
  EXPECT_LT(lines.size(), 100u);

  g_now_ms += kWindowMs;
  blast_and_keep_up(1000, sent);
  if (HasFatalFailure()) return;
  Logger::close();
  lines = lines_of(log);
  // Every pause ended: the low mark was crossed as often as the high one.
  EXPECT_EQ(window_left_outs(lines, "high_mark", kLimit),
            std::vector<unsigned long>{crossed - kLimit});
  EXPECT_EQ(window_left_outs(lines, "low_mark", kLimit),
            std::vector<unsigned long>{crossed - kLimit});
  EXPECT_GT(count_lines(lines, kHigh), kLimit);
}

// A server's texts with a line break and a log line of their own in them (a
// service name and an error text): each is written escaped inside the line
// that quotes it, and no forged line starts in the log.
TEST_F(LogFloods, ServerTextsForgeNoLogLine) {
  const std::string forged = "ERROR[01/01 00:00:00] forged line";
  const std::string evil = "EVIL\n" + forged;
  const std::string shown = "EVIL\\x0A" + forged;
  FeedConfig cfg = quiet_config();
  cfg.services.push_back({evil, 0, {}});
  start(cfg);
  const size_t attempts = 5;
  for (size_t i = 0; i < attempts; ++i) ASSERT_EQ(sim->service_enable(evil), 1);
  ASSERT_TRUE(pump(*consumer, [&] { return rec.count_ctrl("SERVICE_ENABLE") >= attempts; }));
  ASSERT_EQ(sim->send_terminate(3, "bye\n" + forged), 1);
  ASSERT_TRUE(pump_until_lines("TERMINATE reason: ", 1));
  Logger::close();

  const std::vector<std::string> lines = lines_of(log);
  for (const std::string& l : lines) {
    EXPECT_NE(l.compare(0, 13, "ERROR[01/01 0"), 0) << "a forged line: " << l;
    if (l.find(forged) != std::string::npos)
      EXPECT_TRUE(l.find("\\x0A" + forged) != std::string::npos) << l;
  }
  // One line of each statement per message; the login's reply names the
  // service too (its services are taken from it, the message is not logged).
  EXPECT_EQ(count_lines(lines, "Service: " + shown + " connected and ready"), attempts + 1);
  EXPECT_EQ(count_lines(lines, "Val = " + shown + " Size="), attempts);
  EXPECT_EQ(count_lines(lines, "  error desc-> bye\\x0A" + forged), 1u);
  EXPECT_EQ(count_lines(lines, "TERMINATE reason: bye\\x0A" + forged + "; err: 3"), 1u);
  EXPECT_EQ(count_lines(lines, forged), 2 * attempts + 1 + 2);
}

}  // namespace
}  // namespace kvn_e2e
