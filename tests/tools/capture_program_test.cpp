// Captures end to end, with the real programs on 127.0.0.1: kvnwatch
// exports what it receives from a live kvnfeed; a second kvnfeed serves
// that capture; consumers in this process, two at once with their own
// start, get exactly the captured image and then the captured messages,
// field for field, at the recorded pace (and, at full speed, at once); a
// snapshot gets the image and an unknown key the simulator's "not found".
// A stale notice and the recovery after it are replayed in place. A Level 2
// book replayed from a capture is the book that was captured.
// And the errors: an export that cannot be written, a capture cut short.
#include <book_ladder.h>
#include <capture_format.h>
#include <feed_sim.h>
#include <net_peers.h>

#include <Level2Feature>

#include <tavo/detail/RT_Consumer>
#include <tavo/detail/RT_Message>
#include <tavo/detail/RT_Request>
#include <tavo/rt_fields>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace KVN;
using Clock = std::chrono::steady_clock;

const std::string kWatch = std::string(KVN_BINARY_DIR) + "/tools/kvnwatch/kvnwatch";
const std::string kFeed = std::string(KVN_BINARY_DIR) + "/tools/kvnfeed/kvnfeed";

// Runs argv to its end with its output in log; its exit status, or -1 when
// it was still running after timeout_ms (it is then killed).
int exit_status(const std::vector<std::string>& argv, const std::string& log, int timeout_ms) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) != pid) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

using Fields = std::vector<std::pair<int, std::string>>;

Fields fields_of(const RT_Message& m) {
  Fields f;
  for (const RT_FidField& x : m) f.emplace_back(x.fid, x.data.to_string());
  return f;
}

RT_Message decode(const std::string& body) {
  RT_Message m;
  EXPECT_EQ(m.deserialize(body.data(), static_cast<unsigned>(body.size())), RT_NO_ERROR);
  return m;
}

// Whether a received message is the captured one: key, flags, texts and
// fields in order.
::testing::AssertionResult same_message(const RT_Message& got, const RT_Message& want) {
  const auto flags = [](const RT_Message& m) {
    return std::to_string(m.is_response()) + std::to_string(m.is_complete()) +
           std::to_string(m.is_closed()) + std::to_string(m.is_stale()) +
           std::to_string(m.is_error());
  };
  if (std::string(got.get_key()) != want.get_key())
    return ::testing::AssertionFailure() << "key " << got.get_key() << ", want " << want.get_key();
  if (flags(got) != flags(want))
    return ::testing::AssertionFailure() << "flags " << flags(got) << ", want " << flags(want);
  if (fields_of(got) != fields_of(want))
    return ::testing::AssertionFailure() << "fields differ: " << got << "want " << want;
  return ::testing::AssertionSuccess();
}

// One consumer in this process, keeping every message with its tag.
struct Client {
  struct Got {
    RT_Message msg;
    uint64_t time_us;  // its arrival, as the library stamped it
  };
  RT_Consumer consumer;
  std::map<int, std::vector<Got>> got;
  std::function<void(const RT_Message&)> also;

  static void on_data(int tag, const RT_Message* msg, const RT_Record*, void* closure) {
    Client* self = static_cast<Client*>(closure);
    self->got[tag].push_back(Got{*msg, kvnfeed::capture_time_from_stamp(msg->get_msg_time())});
    if (self->also) self->also(*msg);
  }
  ::testing::AssertionResult connect(unsigned short port) {
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    if (consumer.set_connection_info(addr.c_str(), "demo", "demo") != RT_NO_ERROR ||
        consumer.connect(false) != RT_NO_ERROR)
      return ::testing::AssertionFailure() << "no login at " << addr;
    return ::testing::AssertionSuccess();
  }
  int request(const std::string& service, const std::string& key, bool snapshot = false) {
    int tag = 0;
    RT_Request req(service.c_str(), key.c_str(), snapshot);
    EXPECT_EQ(consumer.request(req, on_data, this, &tag), RT_NO_ERROR) << key;
    return tag;
  }
  size_t count(int tag) const {
    auto it = got.find(tag);
    return it == got.end() ? 0 : it->second.size();
  }
};

// Dispatches the clients in turn until done() holds or timeout_ms passed.
bool pump(const std::vector<Client*>& clients, const std::function<bool()>& done,
          int timeout_ms = 20000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= end) return false;
    for (Client* c : clients) c->consumer.dispatch(5);
  }
  return true;
}

// The captured messages of record (service, key), decoded, with times.
struct Captured {
  std::vector<RT_Message> msgs;
  std::vector<uint64_t> times;
};

Captured captured(const kvnfeed::Capture& cap, const std::string& service, const std::string& key) {
  Captured c;
  for (const kvnfeed::CaptureMessage& m : cap.messages) {
    const kvnfeed::CaptureRecord& r = cap.records[m.record];
    if (r.service != service || r.key != key) continue;
    c.msgs.push_back(decode(m.body));
    c.times.push_back(m.time_us);
  }
  return c;
}

::testing::AssertionResult load(const std::string& path, kvnfeed::Capture* cap) {
  const std::string bytes = kvn_test::net_read_file(path);
  std::string error;
  if (!kvnfeed::decode_capture(bytes.data(), bytes.size(), cap, &error))
    return ::testing::AssertionFailure() << path << ": " << error;
  return ::testing::AssertionSuccess();
}

class CaptureProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kWatch)) << "not built: " << kWatch;
    ASSERT_TRUE(std::filesystem::exists(kFeed)) << "not built: " << kFeed;
  }
  // A kvnfeed on a free port; its port.
  unsigned short start_feed(kvn_test::NetChildProcess* feed, std::vector<std::string> args,
                            const std::string& log) {
    const unsigned short port = kvn_test::net_free_port();
    std::vector<std::string> argv = {kFeed, "--port", std::to_string(port), "--keepalive-idle",
                                     "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string err = feed->start(argv, port, dir.path() + "/" + log);
    EXPECT_EQ(err, "");
    return port;
  }
  static std::string connection(unsigned short port) {
    return "demo:demo@127.0.0.1:" + std::to_string(port);
  }

  kvn_test::NetTempDir dir;
};

const char* const kRecords[][2] = {{"KVN1", "SIM0001"}, {"KVN1", "SIM0002"}, {"KVN2", "SIM0003"}};

// The received messages of a record equal its captured ones, in order;
// at the recorded pace none comes early (against its image, both stamped
// on arrival) nor much late.
void expect_replayed(const Client& c, int tag, const Captured& want, bool paced,
                     const std::string& what) {
  const auto it = c.got.find(tag);
  ASSERT_NE(it, c.got.end()) << what;
  const std::vector<Client::Got>& got = it->second;
  ASSERT_EQ(got.size(), want.msgs.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same_message(got[i].msg, want.msgs[i])) << what << " message " << i;
  if (!paced) return;
  for (size_t i = 1; i < got.size(); ++i) {
    const double recorded = (static_cast<double>(want.times[i]) - want.times[0]) / 1000.0;
    const double replayed = (static_cast<double>(got[i].time_us) - got[0].time_us) / 1000.0;
    // The image's arrival stamp may lag its sending when the reader thread
    // is held up on a busy machine: the bound allows for that.
    EXPECT_GE(replayed, recorded - 250) << what << " message " << i << " came early (ms)";
    EXPECT_LE(replayed, recorded + 1500) << what << " message " << i << " came late (ms)";
  }
}

TEST_F(CaptureProgram, ExportedFromALiveFeedAndReplayedToTwoConsumers) {
  const std::string file = dir.path() + "/live.cap";
  {
    kvn_test::NetChildProcess source;
    const unsigned short port = start_feed(
        &source, {"--service", "KVN1:20", "--service", "KVN2:5", "--rate", "10"}, "source.log");
    ASSERT_EQ(exit_status({kWatch, "-c", connection(port), "-q", "--duration", "2", "--export",
                           file, "-s", "KVN1", "SIM0001", "SIM0002", "NOPE", "KVN2::SIM0003"},
                          dir.path() + "/watch.log", 20000),
              0)
        << kvn_test::net_read_file(dir.path() + "/watch.log");
  }
  kvnfeed::Capture cap;
  ASSERT_TRUE(load(file, &cap));
  ASSERT_EQ(cap.records.size(), 4u);
  std::map<std::string, Captured> want;
  for (const auto& r : kRecords) {
    Captured c = captured(cap, r[0], r[1]);
    ASSERT_GE(c.msgs.size(), 10u) << r[1] << ": two seconds at 10 updates per second";
    EXPECT_TRUE(c.msgs[0].is_response() && c.msgs[0].is_complete()) << r[1];
    EXPECT_GT(c.times.back() - c.times.front(), 1000000u) << r[1] << ": recorded times";
    want[std::string(r[0]) + " " + r[1]] = std::move(c);
  }
  const Captured nope = captured(cap, "KVN1", "NOPE");
  ASSERT_EQ(nope.msgs.size(), 1u);
  ASSERT_EQ(nope.msgs[0].get_error(), RT_E_NOT_FOUND);

  // The capture at its recorded pace: two consumers, the second starting
  // half a second after the first, each on its own clock.
  {
    kvn_test::NetChildProcess replay;
    const unsigned short port = start_feed(&replay, {"--capture", file}, "replay.log");
    Client a, b;
    ASSERT_TRUE(a.connect(port));
    std::map<std::string, int> ta, tb;
    for (const auto& r : kRecords) ta[std::string(r[0]) + " " + r[1]] = a.request(r[0], r[1]);
    const int snap = a.request("KVN1", "sim0002", true);
    pump(
        {&a}, [] { return false; }, 500);
    ASSERT_TRUE(b.connect(port));
    for (const auto& r : kRecords) tb[std::string(r[0]) + " " + r[1]] = b.request(r[0], r[1]);
    const int nope_tag = b.request("KVN1", "NOPE");
    const int unknown_tag = b.request("KVN1", "SIM0019");
    ASSERT_TRUE(pump({&a, &b}, [&] {
      for (const auto& w : want)
        if (a.count(ta[w.first]) < w.second.msgs.size() ||
            b.count(tb[w.first]) < w.second.msgs.size())
          return false;
      return b.count(nope_tag) > 0 && b.count(unknown_tag) > 0;
    })) << kvn_test::net_read_file(dir.path() + "/replay.log");
    pump(
        {&a, &b}, [] { return false; }, 200);  // nothing more comes
    for (const auto& w : want) {
      expect_replayed(a, ta[w.first], w.second, true, "first consumer, " + w.first);
      expect_replayed(b, tb[w.first], w.second, true, "second consumer, " + w.first);
    }
    // The snapshot: the image, closed, and nothing after it.
    ASSERT_EQ(a.count(snap), 1u);
    const RT_Message& s = a.got[snap][0].msg;
    EXPECT_TRUE(s.is_response() && s.is_complete() && s.is_closed());
    EXPECT_EQ(fields_of(s), fields_of(want["KVN1 SIM0002"].msgs[0]));
    // Not served: the simulator's "not found", as the source answered NOPE.
    for (int t : {nope_tag, unknown_tag}) {
      ASSERT_EQ(b.count(t), 1u);
      const RT_Message& m = b.got[t][0].msg;
      EXPECT_TRUE(m.is_closed());
      EXPECT_EQ(m.get_error(), RT_E_NOT_FOUND);
      EXPECT_EQ(std::string(m.get_error_description()), nope.msgs[0].get_error_description());
    }
  }

  // At full speed the same messages come at once.
  {
    kvn_test::NetChildProcess replay;
    const unsigned short port =
        start_feed(&replay, {"--capture", file, "--capture-speed", "0"}, "fast.log");
    Client c;
    ASSERT_TRUE(c.connect(port));
    std::map<std::string, int> tags;
    for (const auto& r : kRecords) tags[std::string(r[0]) + " " + r[1]] = c.request(r[0], r[1]);
    ASSERT_TRUE(pump({&c}, [&] {
      for (const auto& w : want)
        if (c.count(tags[w.first]) < w.second.msgs.size()) return false;
      return true;
    }));
    uint64_t first = UINT64_MAX, last = 0;
    for (const auto& w : want) {
      expect_replayed(c, tags[w.first], w.second, false, "full speed, " + w.first);
      for (const Client::Got& g : c.got[tags[w.first]]) {
        first = std::min(first, g.time_us);
        last = std::max(last, g.time_us);
      }
    }
    EXPECT_LT(last - first, 700000u) << "a capture of two seconds, as fast as possible";
  }
}

// A service outage during the export: the record's stale notice (made by
// the library, stamped when handed over) and its fresh image afterwards
// are captured and replayed in place, as a consumer saw them.
TEST_F(CaptureProgram, AStaleNoticeAndTheRecoveryReplayed) {
  const std::string file = dir.path() + "/outage.cap";
  {
    kvn_test::NetChildProcess source;
    const unsigned short port =
        start_feed(&source, {"--rate", "10", "--outage", "KVN1:0.8:0.3"}, "source.log");
    ASSERT_EQ(exit_status({kWatch, "-c", connection(port), "-q", "--duration", "2", "--export",
                           file, "SIM0001"},
                          dir.path() + "/watch.log", 20000),
              0)
        << kvn_test::net_read_file(dir.path() + "/watch.log");
  }
  kvnfeed::Capture cap;
  ASSERT_TRUE(load(file, &cap));
  const Captured want = captured(cap, "KVN1", "SIM0001");
  size_t stale = 0, images = 0;
  for (size_t i = 0; i < want.msgs.size(); ++i) {
    if (want.msgs[i].is_stale() && want.msgs[i].count() == 0) {
      ++stale;
      // Stamped when handed over: among its neighbours' times, not 0.
      EXPECT_GE(want.times[i], want.times.front());
      EXPECT_LE(want.times[i], want.times.back());
    }
    images += want.msgs[i].is_response();
  }
  ASSERT_EQ(stale, 1u);
  ASSERT_EQ(images, 2u);

  kvn_test::NetChildProcess replay;
  const unsigned short port =
      start_feed(&replay, {"--capture", file, "--capture-speed", "0"}, "replay.log");
  Client c;
  ASSERT_TRUE(c.connect(port));
  const int tag = c.request("KVN1", "SIM0001");
  ASSERT_TRUE(pump({&c}, [&] { return c.count(tag) >= want.msgs.size(); }));
  pump(
      {&c}, [] { return false; }, 200);
  expect_replayed(c, tag, want, false, "after an outage");
}

// The order book price of hundredths, as the simulator writes it.
std::string price_text(int64_t hundredths) {
  char buf[32];
  snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(hundredths / 100),
           static_cast<long long>(hundredths % 100));
  return buf;
}

TEST_F(CaptureProgram, Level2BookReplayedIsTheBookCaptured) {
  kvn_test::NetScratchCwd cwd;  // no Level 2 market settings: the default rules
  const std::string key = "VOD-XLON:L2";
  kvnfeed::FeedConfig config;
  config.update_rate = 0;
  config.keepalive_idle_ms = 0;
  config.idle_timeout_ms = 0;
  config.services = {{"KVN1", 5, {}}};
  config.level2.rate = 0;  // the book moves by tick() alone
  config.level2.depth = 8;
  config.seed = 5;
  kvnfeed::FeedSimulator source(config);
  ASSERT_EQ(source.start(), 0);
  // Someone watches the book already, so that the export joins a book with
  // resting orders: after its image come one "A" message per order.
  Client early;
  ASSERT_TRUE(early.connect(source.port()));
  const int early_tag = early.request("KVN1", key);
  ASSERT_TRUE(pump({&early}, [&] { return early.count(early_tag) > 0; }));
  source.tick(150);

  const std::string file = dir.path() + "/book.cap";
  kvn_test::NetChildProcess watch;
  ASSERT_EQ(watch.start_until_logged({kWatch, "-c", connection(source.port()), "--raw", "--export",
                                      file, "-s", "KVN1", key},
                                     dir.path() + "/watch.log", "IMAGE KVN1 " + key),
            "");
  source.tick(100);
  source.tick(100);
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (watch.log().find(key + " 2=350 ") == std::string::npos && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(watch.log().find(key + " 2=350 "), std::string::npos) << watch.log();
  // SIGTERM: kvnwatch ends and finishes the capture.
  const int status = watch.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << watch.log();
  std::map<std::string, kvnfeed::Level2Order> truth;
  ASSERT_TRUE(source.level2_orders("KVN1", key, &truth));
  ASSERT_FALSE(truth.empty());
  source.stop();

  kvnfeed::Capture cap;
  ASSERT_TRUE(load(file, &cap));
  const Captured c = captured(cap, "KVN1", key);
  ASSERT_GT(c.msgs.size(), 200u);
  ASSERT_TRUE(c.msgs[0].is_response() && c.msgs[0].is_complete());
  EXPECT_EQ(c.msgs[1].get(FIDS::MSG_TYPE).to_string(), "A") << "resting orders after the image";
  EXPECT_EQ(c.msgs.back().get(FIDS::SEQUENCE).to_string(), "350");

  kvn_test::NetChildProcess replay;
  const unsigned short port =
      start_feed(&replay, {"--capture", file, "--capture-speed", "0"}, "replay.log");
  Client book;
  kvnwatch::BookLadder ladder;
  bool out_of_step = false;
  book.also = [&](const RT_Message& m) { out_of_step = !ladder.apply(m) || out_of_step; };
  Level2Feature feature;
  ASSERT_TRUE(book.connect(port));
  ASSERT_TRUE(feature.enable(book.consumer));
  const int tag = book.request("KVN1", key);
  ASSERT_TRUE(pump({&book}, [&] { return book.count(tag) >= c.msgs.size(); }))
      << book.count(tag) << " of " << c.msgs.size();
  pump(
      {&book}, [] { return false; }, 200);
  EXPECT_FALSE(out_of_step);
  // The ladder holds exactly the captured book: each resting order on its
  // sides with its price and size.
  std::map<std::string, std::pair<std::string, std::string>> have[2], want[2];
  for (int s = 0; s < 2; ++s)
    for (const kvnwatch::BookLadder::Level& l :
         ladder.side(static_cast<kvnwatch::BookLadder::Side>(s)))
      have[s][l.id] = {l.price, l.size};
  for (const auto& o : truth) {
    const kvnfeed::Level2Order& x = o.second;
    if (x.bid)
      want[0][o.first] = {x.priced ? price_text(x.bid_price) : "", std::to_string(x.bid_size)};
    if (x.ask)
      want[1][o.first] = {x.priced ? price_text(x.ask_price) : "", std::to_string(x.ask_size)};
  }
  EXPECT_EQ(have[0], want[0]) << "bids";
  EXPECT_EQ(have[1], want[1]) << "asks";
}

TEST_F(CaptureProgram, ErrorsAndEnds) {
  const std::string log = dir.path() + "/run.log";
  // An export that cannot be written stops kvnwatch before it connects.
  EXPECT_EQ(exit_status({kWatch, "-c", "demo:demo@127.0.0.1:1", "--export",
                         dir.path() + "/no/such/dir/x.cap", "SIM0001"},
                        log, 10000),
            1);
  EXPECT_NE(kvn_test::net_read_file(log).find("cannot write the capture " + dir.path() +
                                              "/no/such/dir/x.cap: No such file or directory"),
            std::string::npos)
      << kvn_test::net_read_file(log);
  EXPECT_EQ(exit_status({kWatch, "-c", "x", "--export", "f", "--book", "VOD-XLON:L2"}, log, 10000),
            2);
  EXPECT_NE(kvn_test::net_read_file(log).find("not both"), std::string::npos);

  // --count ends the watch with a whole capture.
  const std::string file = dir.path() + "/count.cap";
  {
    kvn_test::NetChildProcess source;
    const unsigned short port = start_feed(&source, {"--rate", "50"}, "source.log");
    ASSERT_EQ(exit_status({kWatch, "-c", connection(port), "-q", "--count", "8", "--export", file,
                           "SIM0001"},
                          log, 20000),
              0)
        << kvn_test::net_read_file(log);
  }
  kvnfeed::Capture cap;
  ASSERT_TRUE(load(file, &cap));
  EXPECT_GE(cap.messages.size(), 8u);

  // kvnfeed refuses a capture it cannot serve, saying why.
  const std::string whole = kvn_test::net_read_file(file);
  const std::string cut = dir.write_file("cut.cap", whole.substr(0, whole.size() - 3));
  const std::string port = std::to_string(kvn_test::net_free_port());
  const struct {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"--capture", cut}, 1, "cut short"},
      {{"--capture", dir.path() + "/none.cap"}, 1, "cannot open"},
      {{"--capture", file, "--service", "KVN9"}, 2, "no --service"},
      {{"--capture", file, "--capture-speed", "-1"}, 2, "bad speed"},
      {{"--capture-speed", "2"}, 2, "goes with --capture"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kFeed, "--port", port};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(exit_status(argv, log, 10000), c.status) << c.said;
    EXPECT_NE(kvn_test::net_read_file(log).find(c.said), std::string::npos)
        << kvn_test::net_read_file(log);
  }
}

}  // namespace
