// The hand-off queues and the wake-up bytes: batches, the byte per empty to
// non-empty transition, the notify function, the queue-age average and the
// ownership rules of QueuedMsg.
#include "conn_util.h"

#include <tavo/detail/RT_Message>
#include <tavo/private/ConsumerConnection>
#include <tavo/private/MessageQueue>
#include <tavo/rt_api>

#include <string>
#include <vector>

using namespace KVN;
using kvn_conn_test::LogCapture;
using kvn_conn_test::wait_for;

namespace {

struct NotifyCount {
  int calls = 0;
};
void count_notify(void* closure) {
  ++static_cast<NotifyCount*>(closure)->calls;
}

QueuedMsgs_t make_batch(size_t n, const std::string& prefix) {
  QueuedMsgs_t batch;
  for (size_t i = 0; i < n; ++i) {
    RT_Message* m = new RT_Message();
    m->set_key((prefix + std::to_string(i)).c_str());
    batch.emplace_back(m, clock_type::current());
  }
  return batch;
}

// Every byte waiting on the application's end of the wake-up pair.
std::vector<int> wake_bytes(ConsumerConnection& c) {
  std::vector<int> out;
  unsigned char buf[512];
  int n = 0;
  while (sys_read(c.getFD(), buf, sizeof(buf), &n) == 0)
    for (int i = 0; i < n; ++i) out.push_back(buf[i]);
  return out;
}

// An open connection whose thread has nothing to connect to: an adopted
// socket without a descriptor fails at once, and the next series is an hour
// away. Its one "DISCONNECTED" is taken, so the queue starts empty.
class IdleConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(conn.set_connection_info(ATTACH_SOCKET_HOST, "", ""), RT_NO_ERROR);
    ConnectionTiming t;
    t.connect_retry_ms = 3600 * 1000;
    conn.set_timing(t);
    ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
    ASSERT_TRUE(wait_for([&] { return conn.get_num_messages() == 1; }));
    QueuedMsgs_t first;
    conn.get_messages(first);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_STREQ(first.front()->get_key(), "DISCONNECTED");
    EXPECT_EQ(first.front()->get_error(), RT_E_INVAL);
    EXPECT_STREQ(first.front()->get_error_description(), "waiting for new socket attachment");
    wake_bytes(conn);
  }
  void TearDown() override { conn.close(false); }

  ConsumerConnection conn;
};

}  // namespace

TEST_F(IdleConnection, OneByteAndOneNotifyPerTransition) {
  NotifyCount nc;
  EXPECT_EQ(conn.set_notify_function(count_notify, &nc, nullptr, nullptr, nullptr), nullptr);

  QueuedMsgs_t batch = make_batch(300, "a");
  conn.push_messages_and_notify(batch, 300);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(wake_bytes(conn), std::vector<int>{44});  // 300 modulo 256
  EXPECT_EQ(nc.calls, 1);

  // The application has not taken the first batch: no byte, no call.
  QueuedMsgs_t second = make_batch(5, "b");
  conn.push_messages_and_notify(second, 5);
  EXPECT_TRUE(wake_bytes(conn).empty());
  EXPECT_EQ(nc.calls, 1);

  // An empty batch does nothing at all.
  QueuedMsgs_t none;
  conn.push_messages_and_notify(none, 0);
  EXPECT_EQ(nc.calls, 1);

  QueuedMsgs_t got;
  conn.get_messages(got);
  ASSERT_EQ(got.size(), 305u);
  EXPECT_STREQ(got.front()->get_key(), "a0");
  EXPECT_STREQ(got.back()->get_key(), "b4");
  EXPECT_EQ(conn.msg_count(), 306u);  // with the one the fixture took

  // Empty again: the next message wakes the application again.
  conn.post_control_msg(ConsumerConnection::make_control_msg("X", RT_NO_ERROR, nullptr));
  EXPECT_EQ(wake_bytes(conn), std::vector<int>{1});
  EXPECT_EQ(nc.calls, 2);
}

TEST_F(IdleConnection, AgeAverageOverAllTakenMessages) {
  // Ages are measured on the process clock; those made here are far larger
  // than the processor time the test itself uses.
  auto aged = [](std::initializer_list<long> ages_us) {
    QueuedMsgs_t l;
    for (long age : ages_us)
      l.emplace_back(new RT_Message(), clock_type(clock() - age * (CLOCKS_PER_SEC / 1000000)));
    return l;
  };
  // The fixture took one message (the DISCONNECTED) since open reset the
  // statistics.
  ASSERT_EQ(conn.msg_count(), 1u);
  const double a0 = conn.avg_msg_age();

  QueuedMsgs_t first = aged({5000000, 5000000});
  conn.push_messages_and_notify(first, 2);
  QueuedMsgs_t got;
  conn.get_messages(got);
  EXPECT_EQ(conn.msg_count(), 3u);
  EXPECT_NEAR(conn.avg_msg_age(), (10000000.0 + a0) / 3, 50000.0);

  // 2 messages aged 10 s and 30 s after 3 averaging a1: (40 s + 3 a1) / 5.
  const double a1 = conn.avg_msg_age();
  QueuedMsgs_t second = aged({10000000, 30000000});
  conn.push_messages_and_notify(second, 2);
  conn.get_messages(got);
  EXPECT_EQ(conn.msg_count(), 5u);
  EXPECT_NEAR(conn.avg_msg_age(), (40000000.0 + 3 * a1) / 5, 50000.0);

  // Taking nothing changes nothing.
  const double avg = conn.avg_msg_age();
  QueuedMsgs_t nothing;
  conn.get_messages(nothing);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(conn.msg_count(), 5u);
  EXPECT_EQ(conn.avg_msg_age(), avg);
}

TEST_F(IdleConnection, ClearedQueueWakesAgain) {
  QueuedMsgs_t batch = make_batch(3, "c");
  conn.push_messages_and_notify(batch, 3);
  EXPECT_EQ(wake_bytes(conn), std::vector<int>{3});
  // Closing empties the queue; after reopening, the first message wakes.
  conn.close(false);
  EXPECT_EQ(conn.get_num_messages(), 0u);
  ConnectionTiming t;
  t.connect_retry_ms = 3600 * 1000;
  conn.set_timing(t);
  ASSERT_EQ(conn.open(true, nullptr), RT_NO_ERROR);
  // open starts the statistics again.
  EXPECT_EQ(conn.msg_count(), 0u);
  EXPECT_EQ(conn.avg_msg_age(), 0.0);
  ASSERT_TRUE(wait_for([&] { return conn.get_num_messages() == 1; }));
  EXPECT_EQ(wake_bytes(conn), std::vector<int>{1});
}

TEST_F(IdleConnection, NotifyFunctionReplacement) {
  NotifyCount a, b;
  EXPECT_EQ(conn.set_notify_function(count_notify, &a, nullptr, nullptr, nullptr), nullptr);
  void* old = nullptr;
  EXPECT_EQ(conn.set_notify_function(nullptr, &b, nullptr, nullptr, &old), &count_notify);
  EXPECT_EQ(old, &a);
  // A null old_closure still replaces the closure.
  EXPECT_EQ(conn.set_notify_function(count_notify, &b, nullptr, nullptr, nullptr), nullptr);
  conn.post_control_msg(ConsumerConnection::make_control_msg("Y", RT_NO_ERROR, nullptr));
  EXPECT_EQ(a.calls, 0);
  EXPECT_EQ(b.calls, 1);
}

TEST(MessageQueue, ClearAndSizes) {
  MessageQueue q;
  QueuedMsgs_t batch = make_batch(4, "q");
  EXPECT_EQ(q.push_all(batch, 4), 4u);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_FALSE(q.empty());
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());
  QueuedMsgs_t more = make_batch(2, "r");
  // push_all returning the batch size is what tells the pusher to wake.
  EXPECT_EQ(q.push_all(more, 2), 2u);
  QueuedMsgs_t out;
  const auto taken = q.pop_all(out);
  EXPECT_EQ(taken.first, 2u);
  EXPECT_GE(taken.second, 0.0);
  EXPECT_STREQ(out.front()->get_key(), "r0");
}

// pop_all sums the ages of what it takes at one instant: now minus the
// enqueue time for an entry with a message, -1 for one without; pushes and
// clears in between count only what is still queued.
TEST(MessageQueue, PopAllSumsTheAgesOfWhatItTakes) {
  const clock_t us = CLOCKS_PER_SEC / 1000000;
  MessageQueue q;
  QueuedMsgs_t doomed;
  doomed.emplace_back(new RT_Message(), clock_type(clock() - 7000000 * us));
  q.push_all(doomed, 1);
  q.clear();
  QueuedMsgs_t batch;
  batch.emplace_back(new RT_Message(), clock_type(clock() - 2000000 * us));
  batch.emplace_back();  // no message: aged -1
  q.push_all(batch, 2);
  QueuedMsgs_t more;
  more.emplace_back(new RT_Message(), clock_type(clock() - 3000000 * us));
  q.push_all(more, 1);
  QueuedMsgs_t out;
  const auto taken = q.pop_all(out);
  EXPECT_EQ(taken.first, 3u);
  // 2 s + 3 s - 1 us, and the processor time the test itself took.
  EXPECT_NEAR(taken.second, 5000000.0 - 1, 50000.0);
  EXPECT_EQ(q.pop_all(out).second, 0.0);
}

// Delivered entries come back as spares, up to MAX_SPARES; the rest stays
// with the caller. Spares are not messages: they neither count nor wake.
TEST(MessageQueue, SparesAreKeptUpToTheirBound) {
  MessageQueue q;
  const size_t max = MessageQueue::MAX_SPARES;
  QueuedMsgs_t spent = make_batch(max - 10, "s");
  q.recycle(spent);
  EXPECT_TRUE(spent.empty());
  QueuedMsgs_t more = make_batch(30, "t");
  q.recycle(more);
  EXPECT_EQ(more.size(), 20u);  // no room for these
  EXPECT_STREQ(more.front()->get_key(), "t10");
  EXPECT_EQ(q.size(), 0u);
  QueuedMsgs_t batch = make_batch(1, "q");
  EXPECT_EQ(q.push_all(batch, 1), 1u);

  // The reading thread takes a reserve's worth at a time, oldest first.
  QueuedMsgs_t spares;
  q.take_spares(spares);
  ASSERT_EQ(spares.size(), MessageQueue::SPARE_RESERVE);
  EXPECT_STREQ(spares.front()->get_key(), "s0");
  while (spares.size() < max + 1) {
    const size_t before = spares.size();
    q.take_spares(spares);
    if (spares.size() == before) break;
  }
  ASSERT_EQ(spares.size(), max);
  EXPECT_STREQ(spares.back()->get_key(), "t9");
  // clear() drops the spares with the messages.
  QueuedMsgs_t again = make_batch(3, "u");
  q.recycle(again);
  q.clear();
  q.take_spares(spares);
  EXPECT_EQ(spares.size(), max);
}

// Once the queue drains after holding TRIM_AFTER_BYTES or TRIM_AFTER_MSGS
// at once, the spares above the reserve are given back; a queue that never
// held that much keeps them all.
TEST(MessageQueue, SparesAboveTheReserveGoBackAfterAFlood) {
  const auto spares_of = [](MessageQueue& q) {
    QueuedMsgs_t all;
    for (;;) {
      const size_t before = all.size();
      q.take_spares(all);
      if (all.size() == before) return all.size();
    }
  };
  const size_t kSpent = 1000;
  struct Case {
    const char* what;
    size_t messages;  // queued at once
    bool large;       // 250 fields of 250 bytes each
    bool trimmed;
  };
  const Case cases[] = {
      {"no flood", 1, false, false},
      // 300 messages near the most a message holds: more than TRIM_AFTER_BYTES.
      {"large messages", 300, true, true},
      {"many messages", MessageQueue::TRIM_AFTER_MSGS, false, true},
      {"one message short of many", MessageQueue::TRIM_AFTER_MSGS - 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageQueue q;
    QueuedMsgs_t batch = make_batch(c.messages, "big");
    const std::string value(250, 'x');
    if (c.large) {
      for (QueuedMsg& e : batch)
        for (int fid = 1; fid <= 250; ++fid) ASSERT_EQ(e->append(fid, value.c_str()), RT_NO_ERROR);
    }
    q.push_all(batch, c.messages);
    QueuedMsgs_t out;
    q.pop_all(out);
    // While messages wait, nothing is trimmed.
    QueuedMsgs_t waiting = make_batch(1, "w");
    q.push_all(waiting, 1);
    QueuedMsgs_t spent = make_batch(kSpent, "s");
    q.recycle(spent);
    q.pop_all(out);
    spent = make_batch(kSpent, "t");
    q.recycle(spent);
    EXPECT_TRUE(spent.empty());
    EXPECT_EQ(spares_of(q), c.trimmed ? MessageQueue::SPARE_RESERVE : 2 * kSpent);
  }
}

TEST(QueuedMsg, Ownership) {
  RT_Message* raw = new RT_Message();
  QueuedMsg a(raw, clock_type::current());
  EXPECT_TRUE(static_cast<bool>(a));
  EXPECT_GE(a.age(clock_type::current()), 0.0);

  // A copy takes the message; the source then owns nothing.
  QueuedMsg b(a);
  EXPECT_FALSE(static_cast<bool>(a));
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(a.age(clock_type::current()), -1.0);

  QueuedMsg c;
  c = b;
  EXPECT_EQ(static_cast<RT_Message*>(c), raw);
  EXPECT_EQ(b.get(), nullptr);

  // Released: the caller owns it, the entry has none.
  RT_Message* mine = c.release();
  EXPECT_EQ(mine, raw);
  EXPECT_EQ(c.age(clock_type::current()), -1.0);
  delete mine;

  QueuedMsg d(new RT_Message(), clock_type::current());
  d.clear();
  EXPECT_FALSE(static_cast<bool>(d));
  EXPECT_EQ(d.enqueue_time(), clock_type(-1));
  EXPECT_EQ(d.age(clock_type::current()), -1.0);
  // Destroying a, b, c and d deletes nothing twice (checked by the sanitizer
  // build) and leaks nothing.
}

TEST(DrainNotify, EmptyAndClosedPeer) {
  LogCapture log;
  sys_socket_t s1 = SYS_INVALID_SOCKET, s2 = SYS_INVALID_SOCKET;
  ASSERT_EQ(sys_tcp_pipe_open(&s1, &s2, false), 0);
  EXPECT_EQ(drain_notify_sock(s2), std::make_pair(size_t(0), size_t(0)));
  EXPECT_FALSE(log.has("something strange"));

  send_notify(s1, 7);
  send_notify(s1, 250);
  ASSERT_TRUE(wait_for([&] {
    int ev = 0;
    sys_poll1(s2, SYS_POLL_READ, &ev, 0);
    return ev != 0;
  }));
  // Both bytes may need a moment to arrive together; drain until both seen.
  std::pair<size_t, size_t> total(0, 0);
  ASSERT_TRUE(wait_for([&] {
    const auto got = drain_notify_sock(s2);
    total.first += got.first;
    total.second += got.second;
    return total.second == 2;
  }));
  EXPECT_EQ(total, std::make_pair(size_t(257), size_t(2)));

  // After the peer closed: what was still there is read, the close is
  // logged once.
  send_notify(s1, 3);
  sys_close_socket(s1);
  ASSERT_TRUE(wait_for([&] {
    int ev = 0;
    sys_poll1(s2, SYS_POLL_READ, &ev, 0);
    return ev != 0;
  }));
  EXPECT_EQ(drain_notify_sock(s2), std::make_pair(size_t(3), size_t(1)));
  EXPECT_EQ(log.count("RT: something strange is happening e:32 nb:0"), 1u);
  sys_close_socket(s2);

  // A failed wake-up write is logged and otherwise ignored.
  send_notify(SYS_INVALID_SOCKET, 1);
  EXPECT_TRUE(log.has("Could not send notify e:9"));
}

// The marks between the crossings: a queue between the low and the high
// mark changes nothing, whichever way it came; each limit counts on its own;
// reading pauses only with a limit. Each row is one depth taken in turn.
TEST(QueueMarks, CrossingsWithHysteresis) {
  const struct {
    size_t max_msgs, max_bytes;
    std::vector<std::pair<size_t, size_t>> depths;  // (messages, bytes), in turn
    std::string lines;                              // 'H' high, 'L' low, '.' none
    std::string paused;                             // '1' pause, '0' read
  } cases[] = {
      // Messages: up to the limit, down to just above half, up again (no
      // second line), down to half.
      {1000, 0, {{999, 0}, {1000, 0}, {501, 0}, {1200, 0}, {500, 0}, {0, 0}}, ".H..L.", "011100"},
      // Messages alone: the default byte bound applies too.
      {1000,
       0,
       {{10, QueueMarks::DEFAULT_MAX_BYTES}, {10, QueueMarks::DEFAULT_MAX_BYTES / 2}},
       "HL",
       "10"},
      // Bytes alone; the message count does not matter.
      {0, 4000, {{5000, 3999}, {1, 4000}, {1, 2001}, {1, 2000}}, ".H.L", "0110"},
      // Both: either passes the high mark; both must be down at their half.
      {100,
       4000,
       {{100, 0}, {10, 2500}, {10, 2000}, {1, 4001}, {60, 10}, {50, 10}},
       "H.LH.L",
       "110110"},
      // No limit: the default mark is reported, reading never pauses.
      {0,
       0,
       {{QueueMarks::DEFAULT_WARN_MSGS, 0}, {QueueMarks::DEFAULT_WARN_MSGS / 2, 0}},
       "HL",
       "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_msgs) + "/" + std::to_string(c.max_bytes));
    LogCapture log;
    QueueMarks marks;
    marks.configure(c.max_msgs, c.max_bytes);
    std::string lines, paused;
    for (const auto& d : c.depths) {
      QueueDepth depth;
      depth.msgs = d.first;
      depth.bytes = d.second;
      const size_t highs = log.count("passed its high mark"), lows = log.count("fell below");
      paused += marks.update(depth) ? '1' : '0';
      lines += log.count("passed its high mark") > highs ? 'H'
               : log.count("fell below") > lows          ? 'L'
                                                         : '.';
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(paused, c.paused);
  }
}

// The limits come from the global properties; anything but a decimal number
// is logged and sets no limit.
TEST(QueueMarks, LimitsFromTheProperties) {
  const struct {
    const char* msgs;
    const char* bytes;
    bool limited;
    size_t high_msgs, high_bytes;
    bool logged;
  } cases[] = {
      {"", "", false, QueueMarks::DEFAULT_WARN_MSGS, 0, false},
      // A message limit alone also bounds the bytes.
      {"250", "", true, 250, QueueMarks::DEFAULT_MAX_BYTES, false},
      {"", "1048576", true, 0, 1048576, false},
      {"0", "0", false, QueueMarks::DEFAULT_WARN_MSGS, 0, false},
      {"12k", "", false, QueueMarks::DEFAULT_WARN_MSGS, 0, true},
      {"-5", "99999999999999999999999", false, QueueMarks::DEFAULT_WARN_MSGS, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msgs) + "/" + c.bytes);
    LogCapture log;
    Pylon::set_property("RT_QUEUE_MAX_MSGS", c.msgs);
    Pylon::set_property("RT_QUEUE_MAX_BYTES", c.bytes);
    QueueMarks marks;
    marks.load_properties();
    EXPECT_EQ(marks.limited(), c.limited);
    EXPECT_EQ(marks.high_msgs(), c.high_msgs);
    EXPECT_EQ(marks.high_bytes(), c.high_bytes);
    EXPECT_EQ(log.has("Ignoring RT_QUEUE_MAX_"), c.logged);
  }
  Pylon::set_property("RT_QUEUE_MAX_MSGS", "");
  Pylon::set_property("RT_QUEUE_MAX_BYTES", "");
}
