// Log lines a server or a caller can repeat without bound stay few: a
// compressed block of zeros from the feed simulator (a million empty
// messages of an unknown kind) and two threads calling dispatch at once
// each write a handful of lines, then only how many were left out; a flood
// of control messages writes its lines up to the larger limit for those.
#include "e2e_util.h"

#include <net_peers.h>
#include <tavo/Logger>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const unsigned kLimit = 10;        // the library's limit for such statements
const unsigned kCtrlLimit = 1000;  // ... and for the lines of control messages

struct LogLines {
  size_t total = 0;
  size_t with_text = 0;         // lines holding the statement's text
  size_t left_out_lines = 0;    // its left-out lines
  unsigned long last_left = 0;  // the count of the last one
};

// What the log says about the statement whose lines hold text.
LogLines read_log(const std::string& path, const std::string& text, unsigned limit = kLimit) {
  LogLines r;
  std::ifstream in(path);
  const std::regex left_out(
      "Left out (\\d+) occurrences of this statement so far; key=\\[.*\\] "
      "limit=\\[" +
      std::to_string(limit) + "\\]");
  std::string line;
  std::string statement_at;  // "file:line " of the statement, from its first line
  while (std::getline(in, line)) {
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

// After n occurrences in this test the statement wrote its text limit times
// and a left-out line at each count of 2, 4, 8 ... times limit. Statement
// counts last as long as the process: when other tests of this program ran
// first, the few occurrences they had count too.
void expect_bounded(const LogLines& l, unsigned long n, unsigned limit = kLimit) {
  ASSERT_LE(l.with_text, limit);
  const unsigned long before = limit - l.with_text;
  ASSERT_LT(before, 50u) << "earlier tests of this program wrote a few lines at most";
  unsigned long at = limit;
  size_t notices = 0;
  while (at * 2 <= before + n) {
    at *= 2;
    ++notices;
  }
  EXPECT_EQ(l.left_out_lines, notices);
  EXPECT_EQ(l.last_left, at - limit) << "the last line counts what was left out up to then";
}

class LogFloods : public ::testing::Test {
 protected:
  void SetUp() override {
    log = dir.path() + "/flood.log";
    ASSERT_EQ(Logger::open(log, false), 0);
  }
  void TearDown() override {
    consumer.reset();
    if (sim) sim->stop();
    Logger::close();
  }
  void start(const FeedConfig& cfg) {
    sim.reset(new FeedSimulator(cfg));
    ASSERT_EQ(sim->start(), 0);
    rt_errno rc = RT_E_UNKNOWN;
    consumer = consumer_for(*sim, &rec, false, &rc);
    ASSERT_EQ(rc, RT_NO_ERROR);
  }

  kvn_test::NetTempDir dir;
  std::string log;
  std::unique_ptr<FeedSimulator> sim;
  Recorder rec;
  std::unique_ptr<RT_Consumer> consumer;
};

TEST_F(LogFloods, ZeroBlocksInflatingToAMillionEmptyMessages) {
  start(quiet_config());
  const unsigned long messages = 1ul << 20;
  ASSERT_EQ(sim->execute("send-bomb " + std::to_string(messages * 4) + " empty"), "OK 1");
  // The keepalive request behind the zeros is answered once they are read.
  ASSERT_EQ(sim->execute("keepalive"), "OK 1");
  ASSERT_TRUE(pump(
      *consumer, [&] { return sim->stats().ka_resp_in >= 1; }, 60000));
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u) << "empty messages are dropped, not the line";

  Logger::close();
  const LogLines l = read_log(log, "Bad Protocol; Dropping Msg");
  expect_bounded(l, messages);
  EXPECT_LT(l.total, 100u);
}

TEST_F(LogFloods, TwoThreadsCallingDispatchAtOnce) {
  start(quiet_config());
  // Each thread waits in dispatch; the other's calls meanwhile are refused.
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
  // consumer logs and answers by recovering the service.
  const unsigned long n = 4 * kCtrlLimit + 100;
  for (unsigned long i = 0; i < n; ++i) ASSERT_EQ(sim->execute("service-enable KVN1"), "OK 1");
  ASSERT_TRUE(pump(
      *consumer, [&] { return rec.count_ctrl("SERVICE_ENABLE") >= n; }, 60000));

  Logger::close();
  const LogLines ctrl = read_log(log, "CTRL message: ", kCtrlLimit);
  expect_bounded(ctrl, n + 1, kCtrlLimit);  // the login's "CONNECTED" came first
  // None of these recovers a subscription: the service's return is then
  // no line of the default log at all.
  const LogLines back = read_log(log, "DEBUG: server reconnect: ", kCtrlLimit);
  EXPECT_EQ(back.with_text, 0u);
  // A control message is printed over a few lines; without the limit the
  // flood would write some 30,000.
  EXPECT_LT(ctrl.total, 10 * kCtrlLimit);
}

}  // namespace
}  // namespace kvn_e2e
