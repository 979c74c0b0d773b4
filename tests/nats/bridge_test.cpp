// kvnbridge against real peers: the kvnfeed program as the feed server and a
// nats-server with JetStream. A libnats subscriber sees every record's frames
// in order with consecutive sequences; the image bucket holds each record's
// image as the simulator has it, numbered with the last frame it includes;
// a restarted bridge continues each record's sequence; the bridge works as a
// NATS user allowed only what it needs, and a wrong password stops it.
// Records on demand: the test plays a consumer publishing joins, keeps and
// drops, and sees the bridge subscribe and cancel at kvnfeed, answer joins
// with images, give records up after the grace time, and beat.
#include "nats_util.h"

#include <bus_control.h>
#include <bus_frame.h>
#include <nats_subject.h>

#include <tavo/sys/networking>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kvn_nats_test;
using kvn_test::NatsServer;
using kvn_test::NatsServerOptions;
using kvn_test::NetChildProcess;

namespace {

using Fields = std::map<int, std::string>;

const std::string kFeedPath = std::string(KVN_BINARY_DIR) + "/tools/kvnfeed/kvnfeed";
const std::string kBridgePath = std::string(KVN_BINARY_DIR) + "/tools/kvnbridge/kvnbridge";

// The port a program printed after text on its log, 0 when it did not.
unsigned short port_after(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  return at == std::string::npos
             ? 0
             : static_cast<unsigned short>(std::atoi(log.c_str() + at + text.size()));
}

// The kvnfeed program, told what to do through its control port.
class Feed {
 public:
  std::string start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {kFeedPath, "--port", "0", "--control-port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string error =
        m_child.start_until_logged(argv, m_dir.path() + "/kvnfeed.log", "kvnfeed control on");
    if (!error.empty()) return error;
    m_port = port_after(m_child.log(), "kvnfeed listening on 127.0.0.1:");
    const unsigned short control = port_after(m_child.log(), "kvnfeed control on 127.0.0.1:");
    if (KVN::sys_tcp_connect(&m_control, KVN::SYS_LOCALHOST, control, 5000, 0, 0) != 0)
      return "no control connection: " + m_child.log();
    return std::string();
  }
  ~Feed() { KVN::sys_close_socket(m_control); }
  void stop() { m_child.stop(); }
  unsigned short port() const { return m_port; }

  // One control line and its answer line ("" when none came within 10 s).
  std::string ask(const std::string& line) {
    const std::string out = line + "\n";
    int n = 0;
    if (KVN::sys_write_socket_complete(m_control, out.data(), static_cast<int>(out.size()), &n,
                                       5000) != 0)
      return std::string();
    std::string answer;
    char c = 0;
    while (KVN::sys_read_complete(m_control, &c, 1, &n, 10000) == 0 && c != '\n') answer += c;
    return answer;
  }

  // The simulator's image of a record: the fields of "OK key=KEY FID=VALUE...".
  Fields image(const std::string& service, const std::string& key) {
    std::istringstream in(ask("image " + service + " " + key));
    std::string word;
    Fields f;
    if (!(in >> word) || word != "OK") return f;
    while (in >> word)
      if (word.compare(0, 4, "key=") != 0)
        f[std::stoi(word.substr(0, word.find('=')))] = word.substr(word.find('=') + 1);
    return f;
  }

  // A counter of the simulator's "stats" line, -1 when missing.
  long stat(const std::string& name) {
    const std::string line = ask("stats");
    const size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + name.size() + 2);
  }

 private:
  kvn_test::NetTempDir m_dir;
  NetChildProcess m_child;
  unsigned short m_port = 0;
  KVN::sys_socket_t m_control = KVN::SYS_INVALID_SOCKET;
};

Fields fields_of(const KVN::RT_Message& m) {
  Fields f;
  for (const KVN::RT_FidField& x : m) f[x.fid] = x.data.to_string();
  return f;
}

struct Record {
  std::string service, key;
  std::string subject() const { return record_subject("kvn", service, key); }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVN_SKIP_WITHOUT_NATS_SERVER();
    ASSERT_EQ(m_nats.start(nats_options()), "");
    std::vector<std::string> feed = {"--service", "KVN1:5",         "--service", "KVN2",
                                     "--keys",    "KVN2=IBM,BRK.A", "--rate",    "0"};
    feed.insert(feed.end(), m_feed_options.begin(), m_feed_options.end());
    ASSERT_EQ(m_feed.start(feed), "");
    std::string error;
    m_conn = nats_connect(login_to(m_nats, m_user, m_password), &error);
    ASSERT_TRUE(m_conn) << error;
    // Record subjects only: the control subjects have more or fewer tokens.
    m_sub = subscribe(m_conn.get(), "kvn.*.*");
  }

  // The bridge as a NATS user allowed no more than it needs: its record
  // subjects and heartbeat, the JetStream API, the image and lease buckets,
  // replies, and the demands.
  static kvn_test::NatsUser bridge_user() {
    return {"bridge",
            "bridge-pw",
            {"kvn.>", "$JS.API.>", "$KV.KVN_IMAGES.>", "$KV.KVN_BRIDGES.>"},
            {"_INBOX.>", "kvn.~demand.*.*"}};
  }

  virtual NatsServerOptions nats_options() const {
    NatsServerOptions opts;
    opts.jetstream = true;
    return opts;
  }

  std::vector<std::string> bridge_argv() const {
    std::vector<std::string> argv = {kBridgePath,
                                     "--host",
                                     "127.0.0.1:" + std::to_string(m_feed.port()),
                                     "--user",
                                     "demo",
                                     "--password",
                                     "demo",
                                     "--nats",
                                     m_nats.url(),
                                     "--records",
                                     "KVN1=SIM0001,SIM0002",
                                     "--records",
                                     "KVN2=BRK.A"};
    argv.insert(argv.end(), m_bridge_login.begin(), m_bridge_login.end());
    return argv;
  }

  std::string start_bridge() {
    return m_bridge.start_until_logged(bridge_argv(), m_dir.path() + "/kvnbridge.log",
                                       "kvnbridge carrying 3 records");
  }

  // Reads frames into m_frames until done() (bounded: 15 s).
  void read_frames_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      NatsMsgPtr msg = next_msg(m_sub.get(), 200);
      if (!msg) continue;
      KVN::natsbus::BusFrame frame;
      std::string error;
      const std::string data = msg_data(msg.get());
      ASSERT_TRUE(KVN::natsbus::decode_frame(data.data(), data.size(), &frame, &error)) << error;
      m_frames[natsMsg_GetSubject(msg.get())].push_back(frame);
    }
  }

  // Reads frames until every record has `count` more of them (bounded).
  void collect(size_t count) {
    std::map<std::string, size_t> want;
    for (const Record& r : m_records) want[r.subject()] = m_frames[r.subject()].size() + count;
    auto done = [&] {
      for (const auto& w : want)
        if (m_frames[w.first].size() < w.second) return false;
      return true;
    };
    ASSERT_NO_FATAL_FAILURE(read_frames_until(done));
    ASSERT_TRUE(done()) << "frames missing; bridge log: " << m_bridge.log();
  }

  // The record's frame in the bucket into *frame, read on conn:
  // NATS_OK, NATS_NOT_FOUND when there is none, or another error (a read
  // the server refuses times out, after 1 s).
  static natsStatus read_stored(natsConnection* conn, const Record& r,
                                KVN::natsbus::BusFrame* frame) {
    jsOptions js_opts;
    jsOptions_Init(&js_opts);
    js_opts.Wait = 1000;
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, conn, &js_opts);
    if (s != NATS_OK) return s;
    JsContextPtr js_ptr(js);
    kvStore* kv = nullptr;
    if ((s = js_KeyValue(&kv, js, "KVN_IMAGES")) != NATS_OK) return s;
    KvStorePtr kv_ptr(kv);
    kvEntry* entry = nullptr;
    if ((s = kvStore_Get(&entry, kv, bucket_key(r.subject()).c_str())) != NATS_OK) return s;
    KvEntryPtr entry_ptr(entry);
    std::string error;
    EXPECT_TRUE(KVN::natsbus::decode_frame(
        kvEntry_Value(entry), static_cast<size_t>(kvEntry_ValueLen(entry)), frame, &error))
        << error;
    return NATS_OK;
  }
  natsStatus read_stored(const Record& r, KVN::natsbus::BusFrame* frame) {
    return read_stored(m_conn.get(), r, frame);
  }

  KVN::natsbus::BusFrame stored(const Record& r) {
    KVN::natsbus::BusFrame frame;
    const natsStatus s = read_stored(r, &frame);
    EXPECT_EQ(s, NATS_OK) << r.subject() << ": " << nats_error_text(s);
    return frame;
  }

  // Waits (bounded) until the bucket holds the record's image of the
  // sequence given, or nothing for sequence 0: it is written behind the
  // frames. What it holds in the end.
  KVN::natsbus::BusFrame stored_at(const Record& r, uint64_t sequence) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    KVN::natsbus::BusFrame frame;
    for (;;) {
      frame = KVN::natsbus::BusFrame();
      const natsStatus s = read_stored(r, &frame);
      if ((s == NATS_OK && frame.sequence == sequence) || (s == NATS_NOT_FOUND && sequence == 0) ||
          std::chrono::steady_clock::now() >= deadline)
        return frame;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The NATS login of the bridge's command line, and of the test's own
  // connection; none by default.
  std::vector<std::string> m_bridge_login;
  std::vector<std::string> m_feed_options;  // added to the simulator's
  std::string m_user, m_password;
  const std::vector<Record> m_records = {
      {"KVN1", "SIM0001"}, {"KVN1", "SIM0002"}, {"KVN2", "BRK.A"}};
  kvn_test::NetTempDir m_dir;
  NatsServer m_nats;
  Feed m_feed;
  NetChildProcess m_bridge;  // stopped before the servers it talks to
  NatsConnectionPtr m_conn;
  NatsSubscriptionPtr m_sub;
  std::map<std::string, std::vector<KVN::natsbus::BusFrame>> m_frames;  // by subject
};

}  // namespace

TEST(BridgeProgram, HelpBadLinesAndNoNatsServer) {
  kvn_test::NetTempDir dir;
  const std::string log = dir.path() + "/kvnbridge.log";
  EXPECT_EQ(kvn_test::net_run({kBridgePath, "--help"}, log, 10000), "");
  EXPECT_NE(kvn_test::net_read_file(log).find("Usage: kvnbridge"), std::string::npos);

  const std::string bad = kvn_test::net_run({kBridgePath, "--bogus"}, log, 10000);
  EXPECT_NE(bad.find("status " + std::to_string(2 << 8)), std::string::npos) << bad;
  EXPECT_NE(bad.find("kvnbridge: unknown option '--bogus'"), std::string::npos) << bad;

  // Nothing listens on the NATS port: the program ends with status 1.
  const std::string nats = "nats://127.0.0.1:" + std::to_string(kvn_test::net_free_port());
  const std::string down = kvn_test::net_run(
      {kBridgePath, "-H", "127.0.0.1:1", "--nats", nats, "-r", "KVN1=IBM"}, log, 20000);
  EXPECT_NE(down.find("status " + std::to_string(1 << 8)), std::string::npos) << down;
  EXPECT_NE(down.find("kvnbridge: cannot connect to NATS"), std::string::npos) << down;
}

uint64_t micros_now() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST_F(BridgeTest, PublishesEveryRecordInOrderAndStoresItsImage) {
  const uint64_t started = micros_now();
  ASSERT_EQ(start_bridge(), "");
  ASSERT_NO_FATAL_FAILURE(collect(1));
  EXPECT_EQ(m_feed.ask("tick 3"), "OK 3") << "the three records watched";
  ASSERT_NO_FATAL_FAILURE(collect(3));
  EXPECT_EQ(m_frames.size(), m_records.size()) << "frames on other subjects";

  for (const Record& r : m_records) {
    SCOPED_TRACE(r.subject());
    const auto& frames = m_frames[r.subject()];
    ASSERT_EQ(frames.size(), 4u);
    // What a receiver holds: the image, then each update applied in turn.
    Fields held;
    // Numbered on from the time the record started being carried.
    EXPECT_GT(frames[0].sequence, started);
    EXPECT_LT(frames[0].sequence, micros_now());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].sequence, frames[0].sequence + i);
      EXPECT_EQ(frames[i].kind,
                i == 0 ? KVN::natsbus::FrameKind::IMAGE : KVN::natsbus::FrameKind::UPDATE);
      EXPECT_EQ(std::string(frames[i].message.get_key()), r.key);
      EXPECT_EQ(frames[i].message.get_tag(), 0);
      EXPECT_FALSE(frames[i].message.empty());
      for (const auto& f : fields_of(frames[i].message)) held[f.first] = f.second;
    }
    const KVN::natsbus::BusFrame image = stored_at(r, frames[3].sequence);
    EXPECT_EQ(image.kind, KVN::natsbus::FrameKind::IMAGE);
    EXPECT_EQ(image.sequence, frames[3].sequence);
    EXPECT_TRUE(image.message.is_response());
    EXPECT_EQ(std::string(image.message.get_key()), r.key);
    const Fields truth = m_feed.image(r.service, r.key);
    EXPECT_FALSE(truth.empty());
    EXPECT_EQ(fields_of(image.message), truth);
    EXPECT_EQ(held, truth);
  }
}

TEST_F(BridgeTest, RestartContinuesEachRecordsSequence) {
  ASSERT_EQ(start_bridge(), "");
  ASSERT_NO_FATAL_FAILURE(collect(1));
  EXPECT_EQ(m_feed.ask("tick 2"), "OK 3") << "the three records watched";
  ASSERT_NO_FATAL_FAILURE(collect(2));
  m_bridge.stop();
  // The last image reached the bucket before the bridge ended.
  for (const Record& r : m_records)
    EXPECT_EQ(stored(r).sequence, m_frames[r.subject()].back().sequence) << r.subject();
  ASSERT_EQ(start_bridge(), "");
  ASSERT_NO_FATAL_FAILURE(collect(1));
  for (const Record& r : m_records) {
    SCOPED_TRACE(r.subject());
    const auto& frames = m_frames[r.subject()];
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].kind, KVN::natsbus::FrameKind::IMAGE);
    EXPECT_GT(frames[3].sequence, frames[2].sequence) << "the new image follows the stored one";
    EXPECT_EQ(stored_at(r, frames[3].sequence).sequence, frames[3].sequence);
  }
}

// The bridge logs in to NATS as bridge_user(); the test as a user allowed
// everything.

class BridgeUserTest : public BridgeTest {
 protected:
  BridgeUserTest() {
    m_bridge_login = {"--nats-user", "bridge", "--nats-password", "bridge-pw"};
    m_user = "test";
    m_password = "test-pw";
  }
  NatsServerOptions nats_options() const override {
    NatsServerOptions opts = BridgeTest::nats_options();
    opts.users = {bridge_user(), {"test", "test-pw", {}, {}}};
    return opts;
  }
};

TEST_F(BridgeUserTest, PublishesAsItsUser) {
  std::vector<std::string> wrong = bridge_argv();
  wrong.back() = "not-the-password";
  const std::string refused = kvn_test::net_run(wrong, m_dir.path() + "/refused.log", 20000);
  EXPECT_NE(refused.find("kvnbridge: cannot connect to NATS"), std::string::npos) << refused;

  ASSERT_EQ(start_bridge(), "");
  ASSERT_NO_FATAL_FAILURE(collect(1));
  EXPECT_EQ(m_feed.ask("tick 1"), "OK 3") << "the three records watched";
  ASSERT_NO_FATAL_FAILURE(collect(1));
  for (const Record& r : m_records) {
    SCOPED_TRACE(r.subject());
    const auto& frames = m_frames[r.subject()];
    EXPECT_EQ(frames.back().sequence, frames.front().sequence + 1);
    EXPECT_EQ(stored_at(r, frames.back().sequence).sequence, frames.back().sequence);
  }
}

class BridgeImagePartsTest : public BridgeTest {
 protected:
  BridgeImagePartsTest() { m_feed_options = {"--image-parts", "3"}; }
};

// An image the feed sends in three parts travels as three image frames, each
// the whole image so far, flagged incomplete until the last.
TEST_F(BridgeImagePartsTest, ImageInPartsBecomesWholeImages) {
  ASSERT_EQ(start_bridge(), "");
  ASSERT_NO_FATAL_FAILURE(collect(3));
  for (const Record& r : m_records) {
    SCOPED_TRACE(r.subject());
    const auto& frames = m_frames[r.subject()];
    ASSERT_EQ(frames.size(), 3u);
    int fields = 0;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i].kind, KVN::natsbus::FrameKind::IMAGE);
      EXPECT_EQ(frames[i].sequence, frames[0].sequence + i);
      EXPECT_EQ(frames[i].message.is_complete(), i == 2);
      EXPECT_GT(frames[i].message.count(), fields) << "the image grows: " << frames[i].message;
      fields = frames[i].message.count();
    }
    const KVN::natsbus::BusFrame image = stored_at(r, frames[2].sequence);
    EXPECT_EQ(image.sequence, frames[2].sequence);
    EXPECT_TRUE(image.message.is_complete());
    EXPECT_EQ(fields_of(image.message), m_feed.image(r.service, r.key));
  }
}

// A bridge with no fixed records: it carries what the test, as a consumer,
// asks for.
class BridgeDemandTest : public BridgeTest {
 protected:
  std::string start_demand_bridge(const std::vector<std::string>& options) {
    std::vector<std::string> argv;
    const std::vector<std::string> all = bridge_argv();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == "--records")
        ++i;  // and its value
      else
        argv.push_back(all[i]);
    argv.insert(argv.end(), options.begin(), options.end());
    return m_bridge.start_until_logged(argv, m_dir.path() + "/kvnbridge.log",
                                       "kvnbridge carrying 0 records");
  }

  void send(const Record& r, KVN::natsbus::DemandVerb verb, uint64_t consumer) {
    const std::string body = encode_demand(KVN::natsbus::Demand{verb, consumer});
    send_raw(demand_subject("kvn", r.service, r.key), body);
  }
  void send_raw(const std::string& subject, const std::string& body) {
    ASSERT_EQ(natsConnection_Publish(m_conn.get(), subject.c_str(), body.data(),
                                     static_cast<int>(body.size())),
              NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(m_conn.get(), 5000), NATS_OK);
  }

  // The next frame on the record's subject not taken yet (bounded).
  void next_frame(const Record& r, KVN::natsbus::BusFrame* out) {
    const std::string subject = r.subject();
    const size_t taken = m_taken[subject]++;
    ASSERT_NO_FATAL_FAILURE(read_frames_until([&] { return m_frames[subject].size() > taken; }));
    ASSERT_GT(m_frames[subject].size(), taken)
        << "no frame on " << subject << "; bridge log: " << m_bridge.log();
    *out = m_frames[subject][taken];
  }

  // Whether the simulator's counter reaches value within 10 s.
  bool feed_stat_reaches(const std::string& name, long value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_feed.stat(name) < value && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return m_feed.stat(name) == value;
  }

  // The record's next frame is a status marking it no longer carried, one
  // after the sequence given; the simulator saw the cancel and the bucket
  // no longer has the record.
  void expect_given_up(const Record& r, uint64_t after, long cancels) {
    KVN::natsbus::BusFrame status;
    ASSERT_NO_FATAL_FAILURE(next_frame(r, &status));
    EXPECT_EQ(status.kind, KVN::natsbus::FrameKind::STATUS);
    EXPECT_EQ(status.sequence, after + 1);
    EXPECT_TRUE(status.message.is_stale());
    EXPECT_EQ(std::string(status.message.get_stale_reason()), "Not carried by the bridge");
    EXPECT_EQ(std::string(status.message.get_key()), r.key);
    EXPECT_TRUE(feed_stat_reaches("cancels", cancels)) << m_feed.ask("stats");
    KVN::natsbus::BusFrame left;
    EXPECT_EQ(read_stored_eventually_gone(r, &left), NATS_NOT_FOUND)
        << "still stored: sequence " << left.sequence;
  }

  natsStatus read_stored_eventually_gone(const Record& r, KVN::natsbus::BusFrame* left) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    natsStatus s = read_stored(r, left);
    while (s == NATS_OK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = read_stored(r, left);
    }
    return s;
  }

  std::map<std::string, size_t> m_taken;  // frames of each subject looked at
};

using KVN::natsbus::DemandVerb;
using KVN::natsbus::FrameKind;

TEST_F(BridgeDemandTest, JoinCarriesSecondJoinGetsTheImageDropGivesUpAfterGrace) {
  ASSERT_EQ(start_demand_bridge({"--grace-ms", "300", "--store-ms", "50"}), "");
  const Record r = {"KVN1", "SIM0001"};
  EXPECT_EQ(m_feed.stat("watches"), 0) << "nothing asked for, nothing carried";

  send(r, DemandVerb::JOIN, 1);
  KVN::natsbus::BusFrame image;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_TRUE(feed_stat_reaches("watches", 1)) << m_feed.ask("stats");
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  EXPECT_TRUE(image.message.is_complete());
  EXPECT_EQ(fields_of(image.message), m_feed.image(r.service, r.key));
  const uint64_t m = image.sequence;

  // A second consumer's join: the image again, at the same sequence, and
  // no second subscription upstream.
  send(r, DemandVerb::JOIN, 2);
  KVN::natsbus::BusFrame again;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &again));
  EXPECT_EQ(again.kind, FrameKind::IMAGE);
  EXPECT_EQ(again.sequence, m);
  EXPECT_EQ(fields_of(again.message), fields_of(image.message));

  EXPECT_EQ(m_feed.ask("tick 1"), "OK 1");
  KVN::natsbus::BusFrame update;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &update));
  EXPECT_EQ(update.kind, FrameKind::UPDATE);
  EXPECT_EQ(update.sequence, m + 1);
  EXPECT_EQ(stored_at(r, m + 1).sequence, m + 1);
  EXPECT_EQ(m_feed.stat("watches"), 1);

  // One consumer drops: the other still wants it. Then the last drops: after
  // the grace time the record is given up.
  send(r, DemandVerb::DROP, 1);
  EXPECT_EQ(m_feed.ask("tick 1"), "OK 1") << "still carried";
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &update));
  EXPECT_EQ(update.sequence, m + 2);
  const auto dropped = std::chrono::steady_clock::now();
  send(r, DemandVerb::DROP, 2);
  ASSERT_NO_FATAL_FAILURE(expect_given_up(r, m + 2, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, std::chrono::milliseconds(300))
      << "given up before the grace ran out";
  EXPECT_EQ(m_feed.ask("tick 1"), "OK 0") << "nothing watched any more";

  // Carried again: numbered on from above everything before.
  send(r, DemandVerb::JOIN, 3);
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  EXPECT_GT(image.sequence, m + 3);
  EXPECT_TRUE(feed_stat_reaches("watches", 2)) << m_feed.ask("stats");
}

TEST_F(BridgeDemandTest, LapsedLeaseGivesUpAndKeepOfAnUncarriedRecordCarriesIt) {
  ASSERT_EQ(start_demand_bridge({"--lease-ms", "200", "--grace-ms", "100"}), "");
  const Record r = {"KVN2", "BRK.A"};
  send(r, DemandVerb::KEEP, 7);
  KVN::natsbus::BusFrame image;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  // No keep follows: the lease lapses, and the grace after it.
  ASSERT_NO_FATAL_FAILURE(expect_given_up(r, image.sequence, 1));
}

TEST_F(BridgeDemandTest, IgnoresBadDemandsAndLogsThemOnce) {
  ASSERT_EQ(start_demand_bridge({}), "");
  const Record r = {"KVN1", "SIM0002"};
  const std::string good = demand_subject("kvn", r.service, r.key);
  const std::string join = encode_demand(KVN::natsbus::Demand{DemandVerb::JOIN, 5});
  const struct {
    std::string subject, body;
  } bad[] = {
      {good, ""},
      {good, "join"},
      {good, "join 5"},
      {good, "JOIN 0000000000000005"},
      {good, "leave 0000000000000005"},
      {good, join + " "},
      {good, std::string("join 000000000000000\0", 20)},
      {"kvn.~demand.KVN~1S.SIM0002", join},  // '~' not followed by two hex digits
      {"kvn.~demand.KVN1.SIM000~32", join},  // a '2' escaped: not the canonical token
  };
  for (const auto& b : bad) ASSERT_NO_FATAL_FAILURE(send_raw(b.subject, b.body));
  // A good demand after them is served, and only it made the bridge ask.
  send(r, DemandVerb::JOIN, 5);
  KVN::natsbus::BusFrame image;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  EXPECT_EQ(m_feed.stat("watches"), 1) << "only the good demand was served";
  const std::string log = m_bridge.log();
  const size_t first = log.find("kvnbridge: ignored a demand on ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("ignored a demand", first + 20), std::string::npos) << "one line: " << log;
}

// The heartbeats on kvn.~bridge: with the interval and lease given, the
// instance kept while the bridge runs, up while logged in to the feed, down
// once the feed is gone; a restarted bridge beats with a new instance and
// numbers a record it carries again above what the first one published.
TEST_F(BridgeDemandTest, HeartbeatsTellUpstreamStateAndRestartsKeepSequencesGrowing) {
  NatsSubscriptionPtr beats = subscribe(m_conn.get(), "kvn.~bridge");
  ASSERT_EQ(start_demand_bridge({"--heartbeat-ms", "100", "--lease-ms", "900"}), "");
  // The next heartbeat within 5 s, decoded.
  const auto next_beat = [&](KVN::natsbus::Heartbeat* h) {
    NatsMsgPtr msg = next_msg(beats.get(), 5000);
    ASSERT_TRUE(msg) << "no heartbeat; bridge log: " << m_bridge.log();
    const std::string data = msg_data(msg.get());
    std::string error;
    ASSERT_TRUE(KVN::natsbus::decode_heartbeat(data.data(), data.size(), h, &error)) << error;
  };
  // Heartbeats until one with upstream state up (bounded).
  const auto beat_until = [&](bool up, KVN::natsbus::Heartbeat* h) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_NO_FATAL_FAILURE(next_beat(h));
      if (h->upstream_up == up) return;
    }
    FAIL() << "no heartbeat with upstream " << (up ? "up" : "down");
  };
  KVN::natsbus::Heartbeat first, h;
  ASSERT_NO_FATAL_FAILURE(beat_until(true, &first));
  EXPECT_EQ(first.interval_ms, 100u);
  EXPECT_EQ(first.lease_ms, 900u);
  const auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(next_beat(&h));
    EXPECT_EQ(h.instance, first.instance);
    EXPECT_TRUE(h.upstream_up);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(150))
      << "three beats 100 ms apart";

  const Record r = {"KVN1", "SIM0001"};
  send(r, DemandVerb::JOIN, 1);
  KVN::natsbus::BusFrame image;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_EQ(m_feed.ask("tick 2"), "OK 1");
  KVN::natsbus::BusFrame last;
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &last));
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &last));
  EXPECT_EQ(last.sequence, image.sequence + 2);

  m_bridge.stop();
  EXPECT_EQ(stored(r).sequence, last.sequence) << "the last image written before the end";
  ASSERT_EQ(start_demand_bridge({"--heartbeat-ms", "100", "--lease-ms", "900"}), "");
  ASSERT_NO_FATAL_FAILURE(beat_until(true, &h));
  EXPECT_NE(h.instance, first.instance) << "a new instance after a restart";
  send(r, DemandVerb::JOIN, 1);
  ASSERT_NO_FATAL_FAILURE(next_frame(r, &image));
  EXPECT_EQ(image.kind, FrameKind::IMAGE);
  EXPECT_GT(image.sequence, last.sequence);

  m_feed.stop();
  ASSERT_NO_FATAL_FAILURE(beat_until(false, &h));
  EXPECT_EQ(h.interval_ms, 100u);
}

// Access by the NATS server's own authorization: two users, each allowed
// one service (its record subjects, its demand subjects, the heartbeat, its
// own reply inbox and key-value reads of its service's keys only), with
// the bridge as a third user. Neither user gets anything of the other's
// service: no frame, no demand reaches the bridge, no image from the bucket.
class BridgeAccessTest : public BridgeDemandTest {
 protected:
  BridgeAccessTest() {
    m_bridge_login = {"--nats-user", "bridge", "--nats-password", "bridge-pw"};
    m_user = "bridge";  // the test's own connection, for the bucket reads of the fixture
    m_password = "bridge-pw";
  }
  // A consumer's permissions for one service, as written in
  // docs/nats-access.conf.example.
  static kvn_test::NatsUser service_user(const std::string& name, const std::string& service) {
    return {name,
            name + "-pw",
            {"kvn.~demand." + service + ".*", "$JS.API.STREAM.INFO.KV_KVN_IMAGES",
             "$JS.API.DIRECT.GET.KV_KVN_IMAGES.$KV.KVN_IMAGES.kvn." + service + ".*"},
            {"kvn." + service + ".*", "kvn.~bridge", "_INBOX_" + name + ".>"}};
  }
  NatsServerOptions nats_options() const override {
    NatsServerOptions opts = BridgeTest::nats_options();
    opts.users = {bridge_user(), service_user("alice", "KVN1"), service_user("bob", "KVN2")};
    return opts;
  }

  // A connection as the user, its replies on the user's own inbox prefix
  // (the only inbox its permissions let it read).
  NatsConnectionPtr connect_as(const std::string& user) {
    natsOptions* raw = nullptr;
    EXPECT_EQ(natsOptions_Create(&raw), NATS_OK);
    NatsOptionsPtr opts(raw);
    EXPECT_EQ(natsOptions_SetURL(raw, m_nats.url().c_str()), NATS_OK);
    EXPECT_EQ(natsOptions_SetUserInfo(raw, user.c_str(), (user + "-pw").c_str()), NATS_OK);
    EXPECT_EQ(natsOptions_SetCustomInboxPrefix(raw, ("_INBOX_" + user).c_str()), NATS_OK);
    natsConnection* conn = nullptr;
    const natsStatus s = natsConnection_Connect(&conn, raw);
    EXPECT_EQ(s, NATS_OK) << nats_error_text(s);
    return NatsConnectionPtr(conn);
  }
};

TEST_F(BridgeAccessTest, EachUserGetsItsServiceOnly) {
  ASSERT_EQ(start_demand_bridge({}), "");
  const Record a = {"KVN1", "SIM0001"};  // alice's service
  const Record b = {"KVN2", "BRK.A"};    // bob's service
  NatsConnectionPtr alice = connect_as("alice");
  NatsConnectionPtr bob = connect_as("bob");
  ASSERT_TRUE(alice && bob);

  // Bob subscribes to alice's record and to everything: the server refuses
  // both (asynchronously: nothing can arrive on them).
  NatsSubscriptionPtr bob_on_a = subscribe(bob.get(), a.subject());
  NatsSubscriptionPtr bob_all = subscribe(bob.get(), "kvn.>");
  NatsSubscriptionPtr alice_on_a = subscribe(alice.get(), a.subject());

  // Bob's demand for a record of alice's service is refused by the server:
  // the bridge never sees it, so the feed is never asked for it.
  const std::string join = encode_demand(KVN::natsbus::Demand{DemandVerb::JOIN, 0xb0b});
  const std::string bob_demand = demand_subject("kvn", a.service, "SIM0002");
  natsConnection_Publish(bob.get(), bob_demand.c_str(), join.data(), static_cast<int>(join.size()));
  natsConnection_FlushTimeout(bob.get(), 5000);
  // Alice's own demand, later, is the first the bridge carries.
  const std::string alice_join = encode_demand(KVN::natsbus::Demand{DemandVerb::JOIN, 0xa11ce});
  const std::string alice_demand = demand_subject("kvn", a.service, a.key);
  ASSERT_EQ(natsConnection_Publish(alice.get(), alice_demand.c_str(), alice_join.data(),
                                   static_cast<int>(alice_join.size())),
            NATS_OK);
  NatsMsgPtr got = next_msg(alice_on_a.get(), 10000);
  ASSERT_TRUE(got) << "alice got no image; bridge log: " << m_bridge.log();
  EXPECT_EQ(m_feed.stat("watches"), 1) << "bob's demand never reached the bridge";
  EXPECT_EQ(m_bridge.log().find("carrying kvn.KVN1.SIM0002"), std::string::npos);

  // Updates of alice's record reach alice and never bob.
  EXPECT_EQ(m_feed.ask("tick 1"), "OK 1");
  EXPECT_TRUE(next_msg(alice_on_a.get(), 10000));
  EXPECT_FALSE(next_msg(bob_on_a.get(), 300));
  EXPECT_FALSE(next_msg(bob_all.get(), 10));

  // The bucket: alice reads her record's image; bob cannot, though a read
  // of his own service's key is allowed (not found: nobody asked for it).
  KVN::natsbus::BusFrame frame;
  natsStatus s = NATS_ERR;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((s = read_stored(alice.get(), a, &frame)) != NATS_OK &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s, NATS_OK) << "alice reads her image: " << nats_error_text(s);
  EXPECT_EQ(frame.kind, FrameKind::IMAGE);
  EXPECT_EQ(std::string(frame.message.get_key()), a.key);
  s = read_stored(bob.get(), a, &frame);
  EXPECT_NE(s, NATS_OK) << "bob read alice's image";
  EXPECT_EQ(s, NATS_TIMEOUT) << "refused, not missing: " << nats_error_text(s);
  // Bob may read his own service's keys (none there: nobody asked for his
  // record). He has no right to the stream's message get API: this answer
  // came by direct get, the only read his permissions allow.
  EXPECT_EQ(read_stored(bob.get(), b, &frame), NATS_NOT_FOUND);
}
