// Requests at the limits of their wire encoding, against the feed
// simulator: a text of 65535 bytes goes out, one byte more is refused by
// request() with RT_E_INVAL, without a tag, without anything reaching the
// server and without disturbing the connection.
#include "e2e_util.h"

#include <net_peers.h>
#include <tavo/Logger>

#include <fstream>
#include <iterator>
#include <sstream>

namespace kvn_e2e {
namespace {

using namespace KVN;
using namespace KVN::kvnfeed;

const size_t kLimit = 0xFFFF;  // what a 16-bit length prefix can state

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The longest text of a request the simulator decoded.
size_t longest_text(const RT_RequestRep& r) {
  return std::max({r.service.size(), r.key.size(), r.options.size(), r.auth_token.size()});
}

TEST(RequestLimits, TextsOverTheirLengthPrefixAreRefusedBeforeATagIsTaken) {
  kvn_test::NetTempDir dir;
  const std::string log = dir.path() + "/limits.log";
  ASSERT_EQ(Logger::open(log, false), 0);
  FeedSimulator sim(quiet_config());
  ASSERT_EQ(sim.start(), 0);
  Recorder rec;
  rt_errno rc = RT_E_UNKNOWN;
  std::unique_ptr<RT_Consumer> consumer = consumer_for(sim, &rec, false, &rc);
  ASSERT_EQ(rc, RT_NO_ERROR);

  struct Case {
    const char* what;
    bool bulk;
    rt_errno at_limit;                       // an unknown service is held, not sent
    std::function<RT_Request(size_t)> make;  // a request with one text of this size
  } cases[] = {
      {"key", false, RT_NO_ERROR,
       [](size_t n) { return RT_Request("KVN1", std::string(n, 'K').c_str()); }},
      {"service", false, RT_E_NO_SERV,
       [](size_t n) { return RT_Request(std::string(n, 'S').c_str(), "SIM0001"); }},
      {"options", false, RT_NO_ERROR,
       [](size_t n) {
         return RT_Request("KVN1", "SIM0001", false, RT_Request::SYMBOL_TYPE_UNKNOWN,
                           std::string(n, 'o').c_str(), nullptr);
       }},
      {"auth token", false, RT_NO_ERROR,
       [](size_t n) {
         return RT_Request("KVN1", "SIM0001", false, RT_Request::SYMBOL_TYPE_UNKNOWN, nullptr,
                           std::string(n, 'a').c_str());
       }},
      {"options of a bulk request", true, RT_NO_ERROR,
       [](size_t n) {
         return RT_Request("KVN1", "SIM0002,SIM0003", false, RT_Request::SYMBOL_TYPE_UNKNOWN,
                           std::string(n, 'o').c_str(), nullptr);
       }},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t size : {kLimit, kLimit + 1}) {
      const bool fits = size == kLimit;
      const unsigned tags_before = consumer->num_tags();
      const size_t events_before = sim.events().size();
      const RT_Request req = c.make(size);
      int tag = -7;
      std::vector<int> tags;
      rc = c.bulk ? consumer->request(req, Recorder::data_cb, &rec, tags)
                  : consumer->request(req, Recorder::data_cb, &rec, &tag);
      if (!fits) {
        EXPECT_EQ(rc, RT_E_INVAL) << size;
        EXPECT_EQ(tag, -7) << "no tag for a refused request";
        EXPECT_TRUE(tags.empty());
        EXPECT_EQ(consumer->num_tags(), tags_before);
        continue;
      }
      EXPECT_EQ(rc, c.at_limit) << size;
      EXPECT_GT(consumer->num_tags(), tags_before);
      if (rc != RT_NO_ERROR) continue;
      ++sent;
      // The request at the limit reaches the server whole.
      EXPECT_GE(sim.wait_event(
                    [&](const SimEvent& e) {
                      return e.kind == SimEvent::REQUEST && longest_text(e.request) == kLimit;
                    },
                    5000, events_before),
                0);
    }
  }
  // Whatever was refused never went out: a request behind them is answered
  // on the same connection, and no request over the limit reached the server.
  int tag = 0;
  ASSERT_EQ(consumer->request(watch("KVN1", "SIM0009"), Recorder::data_cb, &rec, &tag),
            RT_NO_ERROR);
  ASSERT_TRUE(pump(*consumer, [&] {
    return rec.count([&](const Seen& s) { return s.tag == tag && is_image(s); }) == 1;
  }));
  size_t over = 0;
  for (const SimEvent& e : sim.events())
    if (e.kind == SimEvent::REQUEST && longest_text(e.request) > kLimit) ++over;
  EXPECT_EQ(over, 0u);
  EXPECT_EQ(sim.stats().accepted, 1u) << "the connection was never dropped";
  EXPECT_EQ(rec.count_ctrl("DISCONNECTED"), 0u);
  EXPECT_EQ(sent, 4u);

  Logger::close();
  const std::string text = read_all(log);
  // One short line per refusal, showing the start of an oversized text.
  size_t refusals = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("request refused") == std::string::npos) continue;
    ++refusals;
    EXPECT_NE(line.find("of 65536 bytes is over the 65535 a request can carry"), std::string::npos)
        << line.substr(0, 300);
    EXPECT_LT(line.size(), 400u);
  }
  EXPECT_EQ(refusals, 5u);
  EXPECT_NE(text.find("... (65536 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace kvn_e2e
