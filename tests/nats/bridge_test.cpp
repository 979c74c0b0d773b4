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

#include <bus_frame.h>
#include <nats_subject.h>

#include <tavo/sys/networking>

#include <gtest/gtest.h>

#include <chrono>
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

  // Reads frames until every record has `count` more of them (bounded).
  void collect(size_t count) {
    std::map<std::string, size_t> want;
    for (const Record& r : m_records) want[r.subject()] = m_frames[r.subject()].size() + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto done = [&] {
      for (const auto& w : want)
        if (m_frames[w.first].size() < w.second) return false;
      return true;
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      NatsMsgPtr msg = next_msg(m_sub.get(), 500);
      if (!msg) continue;
      KVN::natsbus::BusFrame frame;
      std::string error;
      const std::string data = msg_data(msg.get());
      ASSERT_TRUE(KVN::natsbus::decode_frame(data.data(), data.size(), &frame, &error)) << error;
      m_frames[natsMsg_GetSubject(msg.get())].push_back(frame);
    }
    ASSERT_TRUE(done()) << "frames missing; bridge log: " << m_bridge.log();
  }

  // The record's frame in the bucket into *frame: NATS_OK, NATS_NOT_FOUND
  // when there is none, or another error.
  natsStatus read_stored(const Record& r, KVN::natsbus::BusFrame* frame) {
    jsCtx* js = nullptr;
    natsStatus s = natsConnection_JetStream(&js, m_conn.get(), nullptr);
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

// The bridge logs in to NATS as a user allowed no more than it needs: its
// record subjects, the JetStream API and the image bucket, and replies.
class BridgeUserTest : public BridgeTest {
 protected:
  BridgeUserTest() {
    m_bridge_login = {"--nats-user", "bridge", "--nats-password", "bridge-pw"};
    m_user = "test";
    m_password = "test-pw";
  }
  NatsServerOptions nats_options() const override {
    NatsServerOptions opts = BridgeTest::nats_options();
    opts.users = {{"bridge",
                   "bridge-pw",
                   {"kvn.>", "$JS.API.>", "$KV.KVN_IMAGES.>"},
                   {"_INBOX.>", "kvn.~demand.*.*"}},
                  {"test", "test-pw", {}, {}}};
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
