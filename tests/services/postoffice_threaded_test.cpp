// The post office within one process (and a forked child): the datagram
// codec, subscriptions, addressing, queued and thread-safe delivery, the
// notification socket, the built-in subjects, bad datagrams from a raw
// socket, a flood of thread-safe messages and moving the bus.
#include "po_util.h"

#include <gtest/gtest.h>
#include <tavo/Logger>
#include <tavo/PostOffice>
#include <tavo/private/PostOffice>
#include <tavo/private/logging>
#include <tavo/utils/numeric>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace KVN;
using namespace kvn_test;

namespace {

// Chosen at static initialization, so every test of this program shares one group and port that no
// other run uses.
const std::string g_bus = po_use_private_bus();
// Kept in a variable so SetUp can assert on it, since an ASSERT cannot run at namespace scope; the
// name "PO_Test" appears lower-cased as "po_test" in sender addresses.
const int g_app_set = PostOffice::set_application_name("PO_Test");

std::string self_pid() {
  return std::to_string(getpid());
}

// The sender address of a message this process posts: its pid and the lower-cased application
// name.
std::string self_from() {
  return self_pid() + ":po_test";
}

// A message with every field set, each of a different length, so a codec test sees any field mixed
// up.
PostOffice::Message sample() {
  PostOffice::Message m;
  m.dest_app = "app";
  m.dest_pid = "*";
  m.src_app = "me";
  m.src_pid = "42";
  m.subject = "A.B";
  m.body = "hello";
  return m;
}

// Encodes into a buffer of the largest size and trims it to the length encode returns; a message
// encode refuses thus yields an empty string.
std::string encode(const PostOffice::Message& m) {
  std::string buf(PostOffice::Message::MAX_SIZE, '\0');
  buf.resize(m.encode(&buf[0], buf.size()));
  return buf;
}

// A socket that sends raw datagrams to the test's bus.
class RawSender {
 public:
  // Datagrams leave through the loopback interface with a TTL of 0, so they stay on this host, and
  // go to the group and port the post office listens on at construction.
  RawSender() {
    sys_udp_open(&m_sock, 0, false);
    sys_so_set_mcast_if(m_sock, SYS_LOCALHOST);
    sys_so_set_ttl(m_sock, 0);
    PostOffice::get_listen_address(&m_group, &m_port);
  }
  ~RawSender() { sys_close_socket(m_sock); }
  // Returns sys_sendto's result, which the tests expect to be 0.
  int send(const std::string& bytes) {
    int n = 0;
    return sys_sendto(m_sock, const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), &n,
                      m_group, m_port);
  }

 private:
  sys_socket_t m_sock = SYS_INVALID_SOCKET;
  unsigned m_group = 0;
  unsigned short m_port = 0;
};

// Every test needs the bus open, which the first subscription does.
class PostOfficeTest : public ::testing::Test {
 protected:
  // The "%REPLY.>" subscription opens the bus and catches every ACK and NAK sent back to this
  // process.
  void SetUp() override {
    ASSERT_EQ(g_app_set, 0);
    m_replies = m_box.subscribe("%REPLY.>", false);
    ASSERT_NE(m_replies, PostOffice::INVALID_SUBSCRIPTION_ID);
  }
  // Subscriptions made with sub() go first, then the reply one; the final dispatch runs whatever
  // was still queued.
  void TearDown() override {
    for (unsigned id : m_ids) PostOffice::unsubscribe(id);
    PostOffice::unsubscribe(m_replies);
    PostOffice::dispatch(0);
  }
  // Records the id so TearDown removes it; subscriptions made straight through m_box are not
  // removed there.
  unsigned sub(const std::string& subj, bool mtsafe, bool sends_reply = true) {
    const unsigned id = m_box.subscribe(subj, mtsafe, sends_reply);
    EXPECT_NE(id, PostOffice::INVALID_SUBSCRIPTION_ID);
    m_ids.push_back(id);
    return id;
  }
  // Posts a marker to this process and waits for it: everything posted
  // before it was read by then.
  void sync() {
    // Each call uses a new subject, SYNC.M1, SYNC.M2 and so on, so exactly one delivery is awaited
    // and no marker of an earlier sync can satisfy the wait.
    const std::string marker = "SYNC.M" + std::to_string(++m_syncs);
    sub(marker, false);
    ASSERT_EQ(PostOffice::post("", marker, ""), 0);
    ASSERT_TRUE(po_pump_until([&] { return m_box.count(marker) == 1; }));
  }

  PoMailbox m_box;
  unsigned m_replies = PostOffice::INVALID_SUBSCRIPTION_ID;
  std::vector<unsigned> m_ids;
  int m_syncs = 0;
};

}  // namespace

TEST(PostOfficeCodec, RoundTripAndSizeLimit) {
  const PostOffice::Message m = sample();
  const std::string wire = encode(m);
  // Six two-byte lengths make the 12, and the fields "app", "*", "me", "42", "A.B" and "hello" add
  // 3+1+2+2+3+5, 28 bytes in all; the first five bytes are the big-endian length 3 and then "app".
  ASSERT_EQ(wire.size(), 12u + 3 + 1 + 2 + 2 + 3 + 5);
  EXPECT_EQ(wire.substr(0, 5), std::string("\0\x03"
                                           "app",
                                           5));
  PostOffice::Message back;
  ASSERT_TRUE(PostOffice::Message::decode(wire.data(), wire.size(), &back));
  EXPECT_EQ(back.dest_app, "app");
  EXPECT_EQ(back.dest_pid, "*");
  EXPECT_EQ(back.src_app, "me");
  EXPECT_EQ(back.src_pid, "42");
  EXPECT_EQ(back.subject, "A.B");
  EXPECT_EQ(back.body, "hello");
  // The printed form is dest_app:dest_pid|src_app:src_pid[subject] body.
  std::ostringstream os;
  os << m;
  EXPECT_EQ(os.str(), "app:*|me:42[A.B] hello");

  // Six fields totalling 4988 bytes make 5000; one more byte is refused.
  PostOffice::Message big;
  // The six lengths take 12 bytes, so 4988 bytes of body make exactly the 5000-byte limit.
  big.body.assign(4988, 'x');
  char buf[6000];
  EXPECT_EQ(big.encode(buf, sizeof buf), 5000u);
  big.body += 'x';
  EXPECT_EQ(big.encode(buf, sizeof buf), 0u);
  // A 100-byte body is within the limit, but with its 12 length bytes it does not fit a 100-byte
  // buffer.
  big.body.resize(100);
  EXPECT_EQ(big.encode(buf, 100), 0u) << "a buffer too small is refused too";

  // Empty and binary fields travel unchanged.
  PostOffice::Message bin;
  bin.body = std::string("\0\xff\n\x01", 4);
  const std::string w2 = encode(bin);
  // Five empty fields and the 4-byte body: 12 + 4 = 16 bytes.
  ASSERT_EQ(w2.size(), 16u);
  ASSERT_TRUE(PostOffice::Message::decode(w2.data(), w2.size(), &back));
  EXPECT_EQ(back.body, bin.body);
  EXPECT_TRUE(back.dest_app.empty());
  EXPECT_TRUE(back.subject.empty());
}

TEST(PostOfficeCodec, MalformedDatagramsAreRefused) {
  const std::string wire = encode(sample());
  PostOffice::Message m;
  // Every truncation, however short, fails.
  for (size_t n = 0; n < wire.size(); ++n)
    EXPECT_FALSE(PostOffice::Message::decode(wire.data(), n, &m)) << n;

  std::string longer = wire + 'x';
  std::string past_end = wire;
  // The body "hello" is the last 5 bytes, after its two-byte length; size()-6 is that length's low
  // byte, and 9 claims four bytes more than remain.
  past_end[wire.size() - 6] = 9;  // the body's length runs past the end
  std::string huge = wire;
  huge[0] = '\xff';
  huge[1] = '\xff';
  // Trailing bytes after the last field, a body length past the end, a first length of 65535, and
  // ten zero bytes, which hold five empty fields and no sixth.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one byte over", longer},
      {"length past the end", past_end},
      {"first length 65535", huge},
      {"only five fields", std::string(10, '\0')},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(PostOffice::Message::decode(c.bytes.data(), c.bytes.size(), &m)) << c.what;

  // Over 5000 bytes is refused even when the fields consume it exactly.
  PostOffice::Message big;
  big.body.assign(4995, 'y');
  std::string w(5007, '\0');
  // Five empty fields take 2 bytes each and the body 2 + 4995, filling all 5007 bytes exactly, yet
  // the total is over the 5000 limit.
  size_t off = 0;
  for (int i = 0; i < 5; ++i) off += setstringbe(&w[off], std::string());
  setstringbe(&w[off], big.body);
  EXPECT_FALSE(PostOffice::Message::decode(w.data(), w.size(), &m));
}

TEST(PostOfficeSource, OnlyLoopbackSendersAreRead) {
  const struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"127.0.0.1", true}, {"127.255.255.254", true}, {"127.1.2.3", true},
      {"10.0.0.1", false}, {"128.0.0.1", false},      {"126.255.255.255", false},
      {"0.0.0.0", false},  {"224.0.76.30", false},    {"192.168.1.127", false},
  };
  for (const auto& c : cases) {
    unsigned ip = 0;
    ASSERT_EQ(sys_name_to_ip(c.addr, &ip), 0);
    EXPECT_EQ(po_source_is_local(ip), c.local) << c.addr;
  }
}

TEST_F(PostOfficeTest, QueuedCallbackWaitsForDispatchAndNotifies) {
  sys_socket_t fd = SYS_INVALID_SOCKET;
  ASSERT_EQ(PostOffice::get_notify_socket(&fd), 0);
  ASSERT_NE(fd, SYS_INVALID_SOCKET);
  // Runs anything still queued and empties the notification socket, so the poll below can only be
  // woken by this test's message.
  PostOffice::dispatch(0);
  const unsigned id = sub("QUEUED.ONE", false);
  // Posted lower case to this process; the subscription "QUEUED.ONE" still matches, and the
  // mailbox records the subject upper-cased.
  ASSERT_EQ(PostOffice::post("", "queued.one", "body 1"), 0);

  // The notification arrives, and still nothing ran.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // The reader only queued the callback: a subscription made with mtsafe false runs its callback
  // inside dispatch.
  EXPECT_EQ(m_box.count("QUEUED.ONE"), 0u);

  ASSERT_EQ(PostOffice::dispatch(0), 0);
  const std::vector<PoReceived> got = m_box.with("QUEUED.ONE");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sid, id);
  EXPECT_EQ(got[0].from, self_from());
  EXPECT_EQ(got[0].body, "body 1");
  // dispatch drained the notification socket.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(PostOfficeTest, ThreadSafeCallbackRunsWithoutDispatch) {
  struct Seen {
    std::atomic<bool> ran{false};
    std::thread::id thread;
    static void cb(unsigned, const std::string&, const std::string&, const std::string&, void* c) {
      Seen* s = static_cast<Seen*>(c);
      s->thread = std::this_thread::get_id();
      s->ran = true;
    }
  } seen;
  unsigned id = 0;
  // The last argument, mtsafe true, has the post office run the callback on a thread of its own,
  // so it runs without dispatch and off the test thread.
  ASSERT_EQ(PostOffice::subscribe("MT.ONE", "", Seen::cb, &seen, &id, true, true), 0);
  m_ids.push_back(id);
  ASSERT_EQ(PostOffice::post("", "MT.ONE", ""), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 seconds, checking every 2 ms.
  while (!seen.ran && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(seen.ran);
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

TEST_F(PostOfficeTest, SubjectsMatchPatternsWhateverTheirCase) {
  // "case.*" and "CASE.>" both match "case.debug" whatever the case, "OTHER.X" does not; each
  // match records the subject upper-cased.
  sub("case.*", false);
  sub("CASE.>", false);
  sub("OTHER.X", false);
  ASSERT_EQ(PostOffice::post("", "case.debug", "b"), 0);
  ASSERT_TRUE(po_pump_until([&] { return m_box.count("CASE.DEBUG") == 2; }));
  // After the sync everything posted before was read, so the count staying at 2 shows there was no
  // third call.
  sync();
  EXPECT_EQ(m_box.count("CASE.DEBUG"), 2u) << "one call per matching subscription";
}

TEST_F(PostOfficeTest, AddressingByPidAndName) {
  sub("ADDR.X", false);
  char hex[32];
  // The pid in hexadecimal with a 0x prefix, such as 0x4d2 for 1234, also addresses this process.
  snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(getpid()));
  const struct {
    std::string to;
    bool reaches;
  } cases[] = {
      {"*:*", true},
      {"*:PO_TEST", true},
      {"*:po_test", true},
      {"*:other", false},
      {self_pid() + ":any name", true},
      {std::string(hex) + ":", true},
      {std::to_string(getpid() + 1) + ":po_test", false},
      {":po_test", false},
      {self_pid() + "x:*", false},
  };
  // Each case is synced before counting, so the difference shows whether that one post arrived; a
  // target with no colon is refused by post with 22.
  for (const auto& c : cases) {
    const size_t before = m_box.count("ADDR.X");
    ASSERT_EQ(PostOffice::post(c.to, "ADDR.X", c.to), 0) << c.to;
    sync();
    EXPECT_EQ(m_box.count("ADDR.X") - before, c.reaches ? 1u : 0u) << c.to;
  }
  EXPECT_EQ(PostOffice::post("no colon", "ADDR.X", ""), 22);
}

TEST_F(PostOfficeTest, NaksAndTheSubjectsNeverAnswered) {
  // With sends_reply false the message is delivered, yet a NAK with an empty body goes back.
  sub("NOREPLY.X", false, false);
  ASSERT_EQ(PostOffice::post("", "NOBODY.HOME", "x"), 0);
  ASSERT_EQ(PostOffice::post("", "NOREPLY.X", "y"), 0);
  // A subject starting with "%" is never answered, neither by ACK nor NAK, which the loop below
  // checks after the sync.
  ASSERT_EQ(PostOffice::post("", "%NOBODY.EITHER", "z"), 0);
  ASSERT_TRUE(po_pump_until([&] {
    return m_box.count("%REPLY.NAK.NOBODY.HOME") == 1 && m_box.count("%REPLY.NAK.NOREPLY.X") == 1;
  }));
  sync();
  const std::vector<PoReceived> nak = m_box.with("%REPLY.NAK.NOBODY.HOME");
  ASSERT_EQ(nak.size(), 1u);
  EXPECT_EQ(nak[0].body, "ERROR: No subscriptions for this subject");
  // The answer comes from the address the message was sent to.
  EXPECT_EQ(nak[0].from, self_from());
  EXPECT_EQ(m_box.with("%REPLY.NAK.NOREPLY.X")[0].body, "");
  EXPECT_EQ(m_box.count("NOREPLY.X"), 1u);
  for (const PoReceived& r : m_box.got())
    EXPECT_EQ(r.subj.find("NOBODY.EITHER"), std::string::npos);
}

TEST_F(PostOfficeTest, BuiltInSubjects) {
  // Subscribed thread-safe and without replies, so its line in the _HELP answer shows "<reply:
  // false mt: true>" and the mailbox's description.
  sub("HELP.ME", true, false);
  // The built-in subjects match whatever their case; "_heartbeat" goes to every process, and its
  // answer comes from "*:*".
  ASSERT_EQ(PostOffice::post("*:*", "_heartbeat", ""), 0);
  ASSERT_EQ(PostOffice::post("", "_HELP", ""), 0);
  ASSERT_EQ(PostOffice::post("", "_WHAT", "b"), 0);
  ASSERT_TRUE(po_pump_until([&] {
    return m_box.count("%REPLY.ACK._HEARTBEAT") == 1 && m_box.count("%REPLY.ACK._HELP") == 1 &&
           m_box.count("%REPLY.ACK._WHAT") == 1;
  }));
  const PoReceived hb = m_box.with("%REPLY.ACK._HEARTBEAT")[0];
  EXPECT_EQ(hb.body, "I am alive\n");
  EXPECT_EQ(hb.from, "*:*") << "an answer to every process comes from '*'";
  const std::string help = m_box.with("%REPLY.ACK._HELP")[0].body;
  EXPECT_EQ(
      help.find("Application [po_test] with pid [" + self_pid() + "] subscribed to subjects: \n"),
      0u)
      << help;
  EXPECT_NE(help.find("\nHELP.ME              <reply: false mt: true>\ntest mailbox\n"),
            std::string::npos)
      << help;
  // An unknown subject starting with "_" gets an ACK naming the subject, the body and the sender.
  EXPECT_EQ(m_box.with("%REPLY.ACK._WHAT")[0].body,
            "PO: Unknown internal message: _WHAT,b from " + self_from() + "\n");
}

// Freed ids are reused as a stack: after freeing a and then c, the next subscription gets c and
// the one after it gets a.
TEST_F(PostOfficeTest, IdsAreReusedLastFreedFirst) {
  const unsigned a = m_box.subscribe("IDS.A", false);
  const unsigned b = m_box.subscribe("IDS.B", false);
  const unsigned c = m_box.subscribe("IDS.C", false);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  ASSERT_EQ(PostOffice::unsubscribe(a), 0);
  ASSERT_EQ(PostOffice::unsubscribe(c), 0);
  // Freeing an id twice, or one never given, returns 22.
  EXPECT_EQ(PostOffice::unsubscribe(c), 22) << "already free";
  EXPECT_EQ(PostOffice::unsubscribe(std::max(a, c) + 100), 22) << "never given";
  EXPECT_EQ(sub("IDS.D", false), c);
  EXPECT_EQ(sub("IDS.E", false), a);
  EXPECT_EQ(PostOffice::unsubscribe(b), 0);
}

TEST_F(PostOfficeTest, UnsubscribeDropsQueuedCallbacks) {
  // The notification socket exists before the message arrives, so the
  // reader announces it once queued.
  sys_socket_t fd = SYS_INVALID_SOCKET;
  // Asking for the notification socket first makes the reader signal it when it queues the
  // message; the dispatch empties what was signalled before.
  ASSERT_EQ(PostOffice::get_notify_socket(&fd), 0);
  PostOffice::dispatch(0);
  const unsigned id = m_box.subscribe("DROP.X", false);
  ASSERT_EQ(PostOffice::post("", "DROP.X", ""), 0);
  pollfd p{fd, POLLIN, 0};
  // The poll proves the callback is queued; unsubscribing then removes it, so the dispatch runs
  // nothing for DROP.X.
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(PostOffice::unsubscribe(id), 0);
  PostOffice::dispatch(0);
  EXPECT_EQ(m_box.count("DROP.X"), 0u);
}

TEST_F(PostOfficeTest, MailBoxForwardsToItsObject) {
  struct Target : PostOffice::MessageVirtualCB {
    std::vector<std::string> seen;
    void onMessage(const std::string& from, const std::string& subj,
                   const std::string& body) override {
      seen.push_back(from + "|" + subj + "|" + body);
    }
  } target;
  // The MailBox is the closure and its sub_id receives the id; its on_message forwards to cb only
  // for that id.
  PostOffice::MailBox mb;
  mb.cb = &target;
  ASSERT_EQ(PostOffice::subscribe("BOX.X", "", PostOffice::MailBox::on_message, &mb, &mb.sub_id,
                                  true, false),
            0);
  m_ids.push_back(mb.sub_id);
  ASSERT_EQ(PostOffice::post("", "BOX.X", "b"), 0);
  ASSERT_TRUE(po_pump_until([&] { return !target.seen.empty(); }));
  EXPECT_EQ(target.seen[0], self_from() + "|BOX.X|b");
  // A message for another id is not forwarded.
  PostOffice::MailBox::on_message(mb.sub_id + 1, "x", "y", "z", &mb);
  // The direct call with sub_id + 1 was ignored, so only the posted message reached the target.
  EXPECT_EQ(target.seen.size(), 1u);
}

TEST_F(PostOfficeTest, BadDatagramsAreDroppedAndLoggedWithinLimits) {
  char tmpl[] = "/tmp/kvn_po_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/bad.log";
  ASSERT_EQ(Logger::open(log, false), 0);
  sub("BAD.>", false);

  PostOffice::Message cut;
  cut.dest_app = "*";
  cut.dest_pid = "*";
  cut.subject = "BAD.CUT";
  // Twelve length bytes, the two one-byte destinations and the 7-byte subject leave 4979 bytes of
  // body, so the encoded message is exactly 5000 bytes, the largest allowed.
  cut.body.assign(5000 - 12 - 2 - 7, 'c');
  const std::string full = encode(cut);
  ASSERT_EQ(full.size(), 5000u);
  PostOffice::Message ok = cut;
  ok.subject = "BAD.AFTER";
  ok.body = "fine";

  RawSender raw;
  // All six are bad; the first holds a valid 5000-byte message but as one datagram it is 6000
  // bytes, over the limit.
  const std::string cases[] = {
      full + std::string(1000, 'z'),       // a valid 5000-byte message, then more
      full.substr(0, 17),                  // truncated
      encode(ok) + "!",                    // one byte over
      std::string("\x00\x05*", 3),         // a length past the end
      std::string(),                       // empty
      std::string("\xff\xfe\x00\x01", 4),  // binary junk
  };
  // The lines are limited per window of the logger's window clock: 60 bad
  // datagrams in one window, then one more in the next.
  // Read by the post office's reader thread through the logger.
  static std::atomic<int64_t> now_ms;
  now_ms = 0;
  const Logger::WindowClock old_clock = Logger::set_window_clock([] { return now_ms.load(); });
  // Ten rounds send 60 bad datagrams in window 0; the good one after them, once delivered, shows
  // the reader has read them all.
  for (int round = 0; round < 10; ++round)
    for (const std::string& c : cases) ASSERT_EQ(raw.send(c), 0);
  ASSERT_EQ(raw.send(encode(ok)), 0);
  ASSERT_TRUE(po_pump_until([&] { return m_box.count("BAD.AFTER") == 1; }));
  // In the next window a bad datagram is logged again, after the count of what the last window
  // left out; the good one after it again shows it was read.
  now_ms = TAVO_WINDOW_LOG_MS;
  ASSERT_EQ(raw.send(cases[1]), 0);
  ASSERT_EQ(raw.send(encode(ok)), 0);
  ASSERT_TRUE(po_pump_until([&] { return m_box.count("BAD.AFTER") == 2; }));
  Logger::set_window_clock(old_clock);
  EXPECT_EQ(m_box.count("BAD.CUT"), 0u);
  // Only the two BAD.AFTER messages arrived: no bad datagram was delivered or answered.
  EXPECT_EQ(m_box.got().size(), 2u) << "nothing bad was delivered, and nothing answered";

  Logger::close();
  std::ifstream in(log);
  std::string line;
  int bad_lines = 0;
  int decode_lines = 0;
  int left_out = 0;
  while (std::getline(in, line)) {
    if (line.find("PO: Bad packet from 127.") != std::string::npos) ++bad_lines;
    if (line.find("PostOfffice: decode msg:") != std::string::npos) ++decode_lines;
    if (line.find("Left out 50 occurrences of this statement in the last window") !=
        std::string::npos)
      ++left_out;
  }
  // Each bad datagram makes two lines, the "Bad packet" one and the "decode msg" one; each is
  // logged 10 times of 60 in the first window, once in the next, with its "Left out 50" count
  // once.
  EXPECT_EQ(bad_lines, 11) << "60 bad datagrams in one window, logged 10 times; one in the next";
  EXPECT_EQ(decode_lines, 11);
  EXPECT_EQ(left_out, 2) << "one count for each of the two lines";
  std::remove(log.c_str());
  rmdir(tmpl);
}

// Any local user can send "_HELP" requests and datagrams to the notify port:
// the lines they make are limited per window of the logger's window clock,
// and the next window starts with the count of what was left out.
TEST_F(PostOfficeTest, HelpRequestsAndBadNotifyPacketsAreLoggedWithinWindows) {
  char tmpl[] = "/tmp/kvn_po_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string log = std::string(tmpl) + "/window.log";
  ASSERT_EQ(Logger::open(log, false), 0);
  // Far past any window an earlier test of this program opened, on the real
  // clock or on this one.
  static std::atomic<int64_t> now_ms{int64_t(1) << 60};
  // Moving ten windows on places the first requests in a window no earlier line of this program
  // used.
  now_ms += 10 * TAVO_WINDOW_LOG_MS;
  const Logger::WindowClock old_clock = Logger::set_window_clock([] { return now_ms.load(); });
  sub("HELP.ME", true, false);

  sys_socket_t notify = SYS_INVALID_SOCKET;
  ASSERT_EQ(PostOffice::get_notify_socket(&notify), 0);
  unsigned ip = 0;
  unsigned short port = 0;
  // The port of the notification socket, which the raw socket sends junk to on the loopback
  // address.
  ASSERT_EQ(sys_getsockname(notify, &ip, &port), 0);
  sys_socket_t raw = SYS_INVALID_SOCKET;
  ASSERT_EQ(sys_udp_open(&raw, 0, false), 0);
  char junk[3] = {'b', 'a', 'd'};
  const auto send_junk = [&](int times) {
    for (int i = 0; i < times; ++i) {
      int n = 0;
      ASSERT_EQ(sys_sendto(raw, junk, sizeof junk, &n, SYS_LOCALHOST, port), 0);
    }
  };
  // Posts the requests, then waits until all their ACKs arrived, so every line they log was
  // written.
  const auto ask_help = [&](size_t times) {
    const size_t before = m_box.count("%REPLY.ACK._HELP");
    for (size_t i = 0; i < times; ++i) ASSERT_EQ(PostOffice::post("", "_HELP", ""), 0);
    ASSERT_TRUE(po_pump_until([&] { return m_box.count("%REPLY.ACK._HELP") == before + times; }));
  };

  const size_t kHelps = 12;
  // In the first window, 30 junk packets and 12 help requests; each request logs one line per
  // subscription it lists.
  send_junk(30);
  ask_help(kHelps);
  // One INFO line per subscription (the test's and the logger's) for each
  // request.
  const std::string help = m_box.with("%REPLY.ACK._HELP")[0].body;
  size_t subs = 0;
  // Counts the subscriptions in the help answer by their " <reply: " markers.
  for (size_t p = help.find(" <reply: "); p != std::string::npos; p = help.find(" <reply: ", p + 1))
    ++subs;
  ASSERT_GE(subs, 2u);
  // The next window: one more junk packet and one more request, each logged in full after the
  // left-out counts.
  now_ms += TAVO_WINDOW_LOG_MS;
  send_junk(1);
  ask_help(1);
  Logger::set_window_clock(old_clock);
  Logger::close();

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  };
  // 10 of the 30 junk lines in the first window plus the one in the next make 11, and 20 were left
  // out.
  EXPECT_EQ(count("PostOffice: dispatcher received malformed notify packet."), 11u);
  EXPECT_EQ(count("Left out 20 occurrences of this statement in the last window; key=[bad_notify]"),
            1u);
  // The help lines: "PO:" and a subject (other lines have "PO: "). The
  // malformed notify line ends without a line break, so one may follow it on
  // its line.
  size_t help_lines = 0;
  // A help line has "PO:" followed directly by the subject, other lines "PO: ", so the character
  // after the colon tells them apart.
  for (size_t p = text.find("PO:"); p != std::string::npos; p = text.find("PO:", p + 1))
    help_lines += p + 3 < text.size() && text[p + 3] != ' ';
  // With 2 subscriptions, for example, 12 requests make 24 lines: 10 are logged and 14 left out,
  // and the next window adds 2, 12 in all.
  EXPECT_EQ(help_lines, 10 + subs) << "the next window: one request, all its lines";
  EXPECT_EQ(count("Left out " + std::to_string(kHelps * subs - 10) +
                  " occurrences of this statement in the last window; key=[help]"),
            1u)
      << text;
  sys_close_socket(raw);
  std::remove(log.c_str());
  rmdir(tmpl);
}

TEST_F(PostOfficeTest, FloodOfThreadSafeMessagesIsCapped) {
  struct Flood {
    std::atomic<int> active{0};
    std::atomic<int> max_active{0};
    std::atomic<int> entered{0};
    static void cb(unsigned, const std::string&, const std::string&, const std::string&, void* c) {
      Flood* f = static_cast<Flood*>(c);
      ++f->entered;
      // active counts the callbacks running at once; the loop raises max_active to it unless
      // another thread already raised it as high or higher.
      const int now = ++f->active;
      for (int m = f->max_active; now > m && !f->max_active.compare_exchange_weak(m, now);) {
      }
      // The 1 ms sleep keeps each callback running long enough for others to overlap it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --f->active;
    }
  } flood;
  unsigned id = 0;
  ASSERT_EQ(PostOffice::subscribe("FLOOD.X", "", Flood::cb, &flood, &id, true, true), 0);
  m_ids.push_back(id);

  std::atomic<bool> sampling{true};
  std::atomic<int> max_threads{0};
  // Samples the process's thread count every millisecond while the flood lasts.
  std::thread sampler([&] {
    while (sampling) {
      max_threads = std::max(max_threads.load(), po_thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int total = 3000;
  for (int sent = 0; sent < total;) {
    for (int i = 0; i < 100; ++i, ++sent) ASSERT_EQ(PostOffice::post("", "FLOOD.X", ""), 0);
    // Keep the socket's buffer from overflowing: what is in flight stays a
    // few hundred datagrams, always more than the threads take.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Posts in batches of 100 and waits, up to 20 seconds a batch, until no more than 400 posted
    // messages have not yet entered the callback.
    while (flood.entered < sent - 400 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (flood.entered < total && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  sampling = false;
  sampler.join();
  EXPECT_EQ(flood.entered, total) << "the flood drains";
  // The callbacks run side by side but never more than MAX_MT_CALLBACKS at once, and the thread
  // count stays at 40 or below.
  EXPECT_LE(flood.max_active, static_cast<int>(PostOffice::MAX_MT_CALLBACKS));
  EXPECT_GE(flood.max_active, 2) << "callbacks do run side by side";
  EXPECT_LE(max_threads, 40);

  // After the flood the post office still answers a heartbeat within 2 seconds.
  ASSERT_EQ(PostOffice::post("", "_HEARTBEAT", ""), 0);
  EXPECT_TRUE(po_pump_until([&] { return m_box.count("%REPLY.ACK._HEARTBEAT") == 1; }, 2000));
}

TEST_F(PostOfficeTest, ForkedChildTakesItsOwnPidAndReader) {
  sub("FORK.HELLO", false);
  // Once the bus is quiet the reader waits without the lock, and nothing
  // logs: the child finds every lock free.
  sync();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child keeps the bus but takes its own pid: it subscribes, greets the parent by pid, and
  // exits 0 once FORK.BYE reaches it within 10 seconds, else 3.
  if (child == 0) {
    PoMailbox box;
    box.subscribe("FORK.BYE", false);
    PostOffice::post(std::to_string(getppid()) + ":*", "FORK.HELLO", "");
    _exit(po_pump_until([&] { return box.count("FORK.BYE") == 1; }, 10000) ? 0 : 3);
  }
  const std::string child_pid = std::to_string(child);
  EXPECT_TRUE(po_pump_until([&] { return m_box.count("FORK.HELLO") == 1; }));
  if (m_box.count("FORK.HELLO") == 1) {
    // The greeting's sender carries the child's pid, not the parent's.
    EXPECT_EQ(m_box.with("FORK.HELLO")[0].from, child_pid + ":po_test");
  }
  // The child's own reader answers a heartbeat addressed to its pid, from child_pid:*.
  ASSERT_EQ(PostOffice::post(child_pid + ":*", "_HEARTBEAT", ""), 0);
  EXPECT_TRUE(po_pump_until([&] {
    for (const PoReceived& r : m_box.with("%REPLY.ACK._HEARTBEAT"))
      if (r.from == child_pid + ":*") return true;
    return false;
  }));
  ASSERT_EQ(PostOffice::post(child_pid + ":*", "FORK.BYE", ""), 0);
  int status = -1;
  // Polls waitpid for up to 15 seconds; a child that has not exited is then killed and reaped.
  for (int waited = 0; waited < 15000 && waitpid(child, &status, WNOHANG) != child; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PostOfficeTest, OversizedPostIsRefused) {
  sub("BIG.X", false);
  // To this process: both addresses are the pid and "po_test".
  const size_t fixed = 12 + 2 * (self_pid().size() + 7) + 5;
  // fixed counts the 12 length bytes, the two addresses of pid plus "po_test" and the 5-byte
  // subject; with a 4-digit pid that is 12 + 22 + 5 = 39, so a 4962-byte body is refused with -1
  // and 4961 bytes fit exactly.
  EXPECT_EQ(PostOffice::post("", "BIG.X", std::string(5001 - fixed, 'b')), -1);
  ASSERT_EQ(PostOffice::post("", "BIG.X", std::string(5000 - fixed, 'b')), 0);
  ASSERT_TRUE(po_pump_until([&] { return m_box.count("BIG.X") == 1; }));
  EXPECT_EQ(m_box.with("BIG.X")[0].body.size(), 5000 - fixed);
}

// Last: moves this program's bus elsewhere.
TEST_F(PostOfficeTest, SetListenAddressMovesTheRunningBus) {
  sub("MOVE.X", false);
  unsigned ip = 0;
  unsigned short port = 0;
  PostOffice::get_listen_address(&ip, &port);
  EXPECT_EQ(sys_ip_port_to_string(ip, port), g_bus);
  // Sets the listen address again, with a newly found free port, while the bus is running;
  // get_listen_address then reports the new value.
  const std::string moved = po_use_private_bus();
  PostOffice::get_listen_address(&ip, &port);
  EXPECT_EQ(sys_ip_port_to_string(ip, port), moved);
  // The reader follows: a message on the new bus arrives.
  ASSERT_EQ(PostOffice::post("", "MOVE.X", ""), 0);
  // Posted after the move, the message arrives only if the reader listens on the new address.
  EXPECT_TRUE(po_pump_until([&] { return m_box.count("MOVE.X") == 1; }));
}
